// The program's entry: options, folders, banner, machine facts, routes,
// listening, the browser, then serving until interrupted.
#pragma once

namespace fh::core {

// Runs the program and returns its exit status.
int run(int argc, char** argv);

}  // namespace fh::core
