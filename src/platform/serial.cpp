/*
 * Switches a serial device to raw mode at 115200 baud by running the stty found on the search
 * path, trying a second set of arguments when the first fails.
 */
#include "platform/serial.h"

#include "platform/process.h"
#include "util/strings.h"

namespace fh::platform {

Status setupSerial(const std::string& path) {
  std::string program = lookPath("stty");
  if (program.empty()) return fail("could not set up " + path + ": stty is not installed");
  auto run = [&](const std::vector<std::string>& args, std::string& output) -> std::string {
    auto ran = runCollect(program, args, true);
    if (!ran) return ran.error();
    output = ran->output;
    return ran->status == 0 ? "" : "exit status " + std::to_string(ran->status);
  };
  std::string out1, out2;
  std::string err1 = run({"-F", path, "raw", "-echo", "-echoe", "-echok", "-hupcl", "115200"}, out1);
  if (err1.empty()) return {};
  // GNU stty names the device with -F and BSD stty with -f, so the second try covers the other
  // kind.
  if (run({"-f", path, "raw", "-echo", "115200"}, out2).empty()) return {};
  return fail("could not set up " + path + ": " + err1 + " (" + std::string(trimSpace(out1 + out2)) + ")");
}

}  // namespace fh::platform
