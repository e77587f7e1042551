/*
 * Reads a Raspberry Pi's condition from small text files under sysRoot, afresh on each call. The
 * two number helpers turn missing or malformed text into an empty optional, which piHealth answers
 * by leaving that key out and piThrottled by trying its next source.
 */
#include "platform/pi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "util/strings.h"
#include "util/files.h"

namespace fh::platform {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be the number: "12 kB" or an empty string gives nothing rather than a
  // partial value.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A file holding one decimal number.
std::optional<double> readNumber(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto v = parseNumber<int64_t>(trimSpace(*text));
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

}  // namespace

int64_t piThrottled(const std::string& sysRoot) {
  for (const char* p : {"/sys/devices/platform/soc/soc:firmware/get_throttled",
                        "/sys/devices/platform/soc:firmware/get_throttled"}) {
    auto text = readFile(sysRoot + p);
    if (!text) continue;
    std::string_view v = trimSpace(*text);
    // from_chars does not accept a "0x" prefix, even in base 16. "0x50005" is read as 50005 hex,
    // which is 327685.
    if (v.substr(0, 2) == "0x") v.remove_prefix(2);
    if (auto bits = parseNumber<uint64_t>(v, 16)) return static_cast<int64_t>(*bits);
  }
  std::vector<fs::path> monitors;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sysRoot + "/sys/class/hwmon", ec))
    if (e.path().filename().string().rfind("hwmon", 0) == 0) monitors.push_back(e.path());
  // Directory order is unspecified; sorting makes the choice repeatable when several monitors
  // match.
  std::sort(monitors.begin(), monitors.end());
  for (const auto& m : monitors) {
    auto name = readFile((m / "name").string());
    if (!name || trimSpace(*name) != "rpi_volt") continue;
    auto alarm = readFile((m / "in0_lcrit_alarm").string());
    // The first matching monitor decides, and a missing alarm file counts as no alarm. 65537 is
    // 0x10001, bits 0 and 16 set.
    return alarm && trimSpace(*alarm) == "1" ? 65537 : 0;
  }
  return -1;
}

bool inCairnCan(const std::string& sysRoot) {
  auto text = readFile(sysRoot + "/etc/hollowmere-library.conf");
  if (!text) return false;
  for (auto line : split(*text, '\n')) {
    auto t = trimSpace(line);
    // A line starting with "#" does not match, and the first CAIRN line settles the answer even if
    // a later one differs.
    if (t.rfind("CAIRN=", 0) != 0) continue;
    std::string_view v = t.substr(6);
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    return v == "y";
  }
  return false;
}

std::map<std::string, double> piHealth(const std::string& sysRoot) {
  std::map<std::string, double> out;
  // Thousandths of a degree become one decimal: 48312 / 100 rounds to 483, giving 48.3.
  if (auto t = readNumber(sysRoot + "/sys/class/thermal/thermal_zone0/temp")) out["tempC"] = std::round(*t / 100) / 10;
  if (auto f = readNumber(sysRoot + "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"))
    out["cpuMHz"] = std::trunc(*f / 1000);
  if (auto f = readNumber(sysRoot + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))
    out["cpuMaxMHz"] = std::trunc(*f / 1000);
  if (auto mem = readFile(sysRoot + "/proc/meminfo")) {
    static const std::pair<const char*, const char*> kKeys[] = {
        {"MemAvailable:", "memFreeMB"}, {"SwapFree:", "swapFreeMB"}, {"SwapTotal:", "swapMB"}};
    for (auto line : split(*mem, '\n')) {
      // Splitting sets the unit apart, so f[1] is a bare number. "MemAvailable: 3906252 kB" gives
      // 3906252 / 1024 = 3814, the fraction dropped by integer division.
      auto f = fields(line);
      if (f.size() < 2) continue;
      for (const auto& [field, key] : kKeys)
        if (f[0] == field)
          if (auto kb = parseNumber<int64_t>(f[1])) out[key] = static_cast<double>(*kb / 1024);
    }
  }
  return out;
}

}  // namespace fh::platform
