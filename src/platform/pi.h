// Raspberry Pi health from the Linux system files: the firmware's throttle
// report, temperature, processor clock and memory, and whether this machine
// is the library's own Pi box. sysRoot stands for "/" (tests use fake files).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fh::platform {

// The firmware's throttle bits (0 none), 65537 from the voltage monitor's
// alarm, or -1 when the machine has no such report.
int64_t piThrottled(const std::string& sysRoot = "");

// CAIRN=y (quotes allowed) in /etc/hollowmere-library.conf.
bool inCairnCan(const std::string& sysRoot = "");

// "tempC", "cpuMHz", "cpuMaxMHz", "memFreeMB", "swapFreeMB", "swapMB":
// each present only when its reading worked.
std::map<std::string, double> piHealth(const std::string& sysRoot = "");

}  // namespace fh::platform
