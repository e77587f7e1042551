// Facts about the machine, gathered once at start-up.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>

namespace fh::platform {

// The machine facts carried by the status and settings replies.
struct Device {
  std::string OS;      // "os": "linux", "android" (or "windows")
  std::string Arch;    // "arch": "amd64", "arm64", ...
  double RAMGB = 0;    // "ramGB": physical memory in GB (2^30), one decimal; 0 when unknown
  int Cores = 0;       // "cores": logical processors
  std::string Name;    // "name": "Raspberry Pi 5 Model B Rev 1.0", "Linux computer", ...
};

boost::json::value toJSON(const Device& d);

// Reads the facts. sysRoot is the folder that holds "proc" and friends:
// "/" on a real machine, a folder of fake files in tests.
Device detectDevice(const std::string& sysRoot = "/");

// Physical memory in bytes from sysRoot/proc/meminfo; 0 when it cannot be read.
uint64_t totalRAM(const std::string& sysRoot = "/");

// Rounds bytes to GB with one decimal, half away from zero.
double roundGB(uint64_t bytes);

// True in an Android terminal environment (Termux).
bool isAndroid();

// The processor architecture under its Go-style name ("amd64", "arm64").
std::string archName();

// This machine's host name, or "" when the system does not tell.
std::string hostName();

}  // namespace fh::platform
