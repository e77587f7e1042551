// The command line: Go-style flags ("-name value", "-name=value", "--name",
// bare booleans, "-name=false"). Parsing stops at the first argument that is
// not an option; "--" ends the options and is dropped.
#pragma once

#include <string>
#include <vector>

namespace fh::core {

struct Options {
  std::string root;
  std::string index;
  int port = 8095;
  std::string model;
  std::string llamaServer;
  std::string kiwixServe;
  std::string llm;
  std::string kiwix;
  bool nolaunch = false;
  bool nobrowser = false;
  bool share = false;
  std::string plantid;
  std::string mesh;
  std::string printer;
  std::string saved;
  std::string photos;
  bool setup = false;
};

struct ParsedOptions {
  enum Outcome { kRun, kHelp, kError } outcome = kRun;
  Options options;
  std::string error;              // for kError: the line printed before the usage
  std::vector<std::string> rest;  // arguments after the options (ignored)
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// Every option with its help text, sorted by name.
std::string usage(const std::string& program);

}  // namespace fh::core
