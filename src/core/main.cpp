/*
 * Hands the command line to run and returns its exit code.
 */
#include "core/startup.h"

int main(int argc, char** argv) { return fh::core::run(argc, argv); }
