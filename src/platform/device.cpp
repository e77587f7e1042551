/*
 * Describes the machine the program runs on: system, processor type, memory, cores and a display
 * name. detectDevice gathers the values from the other functions, and toJSON turns the result into
 * an object. Memory and the board's name are read under sysRoot, so another directory tree can
 * stand in for them; the rest comes from the running system.
 */
#include "platform/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/strings.h"
#include "util/files.h"

namespace fh::platform {

namespace {

// Both "" and "/" as root give "/proc/meminfo" for "proc/meminfo".
std::string joinRoot(const std::string& root, std::string_view rel) {
  std::string r = root;
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/" + std::string(rel);
}

std::string readSmallFile(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "";
}

}  // namespace

boost::json::value toJSON(const Device& d) {
  boost::json::object o;
  o["os"] = d.OS;
  o["arch"] = d.Arch;
  o["ramGB"] = d.RAMGB;
  o["cores"] = d.Cores;
  o["name"] = d.Name;
  return o;
}

// Returns bytes, or 0 when the file, the line or its number is missing. "MemTotal: 16303428 kB"
// gives 16303428 * 1024 = 16694710272, which roundGB turns into 15.5.
uint64_t totalRAM(const std::string& sysRoot) {
  std::ifstream in(joinRoot(sysRoot, "proc/meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream ls(line.substr(9));
    uint64_t kb = 0;
    std::string unit;
    if (!(ls >> kb)) return 0;
    ls >> unit;
    return unit == "kB" || unit.empty() ? kb * 1024 : kb;
  }
  return 0;
}

double roundGB(uint64_t bytes) {
  double gb = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  return std::round(gb * 10) / 10;  // std::round rounds half away from zero
}

bool isAndroid() {
  const char* tv = std::getenv("TERMUX_VERSION");
  if (tv && *tv) return true;
  const char* prefix = std::getenv("PREFIX");
  if (prefix && std::string_view(prefix).find("com.termux") != std::string_view::npos) return true;
  return access("/system/build.prop", F_OK) == 0;
}

std::string archName() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  // Catches 32-bit names such as "armv7l". The "arm64" test must come first, since that name has
  // the same prefix.
  if (m.rfind("arm", 0) == 0) return "arm";
  if (m == "riscv64") return "riscv64";
  return m;
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name cut to fit still ends properly.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Device detectDevice(const std::string& sysRoot) {
  Device d;
  d.OS = isAndroid() ? "android" : "linux";
  d.Arch = archName();
  d.RAMGB = roundGB(totalRAM(sysRoot));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the fallback may itself give 0 when the count is unknown.
  d.Cores = n > 0 ? static_cast<int>(n) : static_cast<int>(std::thread::hardware_concurrency());
  // The device tree's model string ends in a NUL byte.
  std::string model = readSmallFile(joinRoot(sysRoot, "proc/device-tree/model"));
  while (!model.empty() && (model.back() == '\0' || model.back() == '\n')) model.pop_back();
  model = std::string(trimSpace(model));
  d.Name = model.rfind("Raspberry Pi", 0) == 0 ? model : "Linux computer";
  return d;
}

}  // namespace fh::platform
