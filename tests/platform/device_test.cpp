/*
 * Checks what detectDevice reads below a temporary root, and roundGB by itself. Cores,
 * architecture and system are only checked loosely, since they differ between test machines.
 */
#include "platform/device.h"

#include <gtest/gtest.h>

#include "support/program.h"

namespace fh::platform {
namespace {

TEST(DeviceTest, ReadsMemoryAndModelFromTheSystemFiles) {
  test::TempDir root;
  // 8e9 bytes of memory is 7.45 GB, shown as 7.5.
  root.write("proc/meminfo", "MemTotal:        7812500 kB\nMemFree:  100 kB\n");
  // The length of 31 keeps the closing NUL in the file; the name expected below has 30 characters,
  // without it.
  root.write("proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  Device d = detectDevice(root.path());
  EXPECT_EQ(d.RAMGB, 7.5);
  EXPECT_EQ(d.Name, "Raspberry Pi 5 Model B Rev 1.0");
  EXPECT_GT(d.Cores, 0);
  EXPECT_TRUE(d.Arch == "amd64" || d.Arch == "arm64") << d.Arch;
  EXPECT_TRUE(d.OS == "linux" || d.OS == "android");
}

TEST(DeviceTest, UnreadableMemoryIsZeroAndOtherBoardsAreLinuxComputers) {
  test::TempDir root;
  root.write("proc/device-tree/model", "Some Other Board\n");
  Device d = detectDevice(root.path());
  EXPECT_EQ(d.RAMGB, 0);
  EXPECT_EQ(d.Name, "Linux computer");
}

TEST(DeviceTest, RoundsHalfAwayFromZero) {
  EXPECT_EQ(roundGB(8000000000ULL), 7.5);
  EXPECT_EQ(roundGB(0), 0);
  EXPECT_EQ(roundGB(1024ULL * 1024 * 1024 * 16), 16.0);
  // A quarter lies midway between 0.2 and 0.3; rounding half to even would give 0.2.
  EXPECT_EQ(roundGB(static_cast<uint64_t>(0.25 * 1024 * 1024 * 1024)), 0.3);
}

}  // namespace
}  // namespace fh::platform
