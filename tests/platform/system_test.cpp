/*
 * Checks how home network addresses are ranked and listed, and where the settings file is placed.
 * The address list comes from the machine running the test, so only its rules are checked, and an
 * empty list passes.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/program.h"

namespace fh::platform {
namespace {

TEST(SystemTest, LanRank) {
  // Lower ranks come first. 172.15 and 172.32 lie just outside the private range 172.16 to 172.31;
  // other valid addresses, IPv6 included, get 3, and text that is no address gets 9.
  static const struct {
    const char* address;
    int want;
  } cases[] = {
      {"192.168.1.20", 0}, {"10.0.0.5", 1},   {"172.16.0.1", 2}, {"172.31.255.255", 2}, {"172.32.0.1", 3},
      {"172.15.0.1", 3},   {"8.8.8.8", 3},    {"fe80::1", 3},    {"not an address", 9}, {"", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(lanRank(c.address), c.want) << c.address;
}

TEST(SystemTest, LanAddressesAreIPv4NotLoopbackHomeRangesFirst) {
  auto list = lanAddresses();
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_LT(lanRank(list[i]), 9) << list[i];
    // With a start of 0, rfind only looks at the beginning of the text.
    EXPECT_NE(list[i].rfind("127.", 0), 0u) << list[i];
    EXPECT_NE(list[i].rfind("169.254.", 0), 0u) << list[i];
    if (i > 0) {
      EXPECT_LE(lanRank(list[i - 1]), lanRank(list[i]));
    }
  }
}

TEST(SystemTest, SettingsLiveBesideTheProgramWhenTheDriveIsWritable) {
  test::TempDir dir;
  std::string p = settingsPath(dir.path());
  EXPECT_EQ(p, dir.path() + "/settings.json");
  EXPECT_TRUE(std::filesystem::exists(p));  // created empty on first run
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
}

TEST(SystemTest, SettingsMoveToTheConfigFolderWhenTheDriveIsReadOnly) {
  test::TempDir dir;
  const char* old = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. The old value is put back at the
  // end for later tests in this process.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
  // A program folder that cannot hold files, whoever runs the test.
  std::string p = settingsPath("/dev/null/drive");
  EXPECT_EQ(p, dir.path() + "/cfg/hollowmere/settings.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/cfg/hollowmere"));
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace fh::platform
