// The installer's rules that need no running job.
#include <gtest/gtest.h>

#include <filesystem>

#include "installer/installer.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::installer {
namespace {

// An empty host or token leaves its header out altogether, so a case with "" stands for a missing
// header, not an empty one.
http::Request withHeaders(const std::string& host, const std::string& token) {
  http::Request r;
  if (!host.empty()) r.headers.add("Host", host);
  if (!token.empty()) r.headers.add("X-Setup-Token", token);
  return r;
}

TEST(InstallerRulesTest, OnlyThisComputerWithTheToken) {
  const std::string token = newSetupToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(newSetupToken(), token);
  struct {
    const char* host;
    bool local;
  } hosts[] = {
      {"127.0.0.1", true},  {"127.0.0.1:8097", true},     {"localhost", true},     {"localhost:8097", true},
      {"LOCALHOST", false}, {"[::1]:8097", false},        {"[::1]", false},        {"192.168.1.20:8097", false},
      {"", false},          {"127.0.0.1.evil:80", false}, {"localhost.:80", false}};
  // Each host is tried twice: localHost judges the name even without a token, and with the right
  // token guardPasses must give the same verdict.
  for (const auto& h : hosts) {
    EXPECT_EQ(localHost(withHeaders(h.host, "")), h.local) << h.host;
    EXPECT_EQ(guardPasses(withHeaders(h.host, token), token), h.local) << h.host;
  }
  // A missing token and one with an extra character both fail. The last check matters most: an
  // empty expected token must not be met by a request that sends none.
  EXPECT_FALSE(guardPasses(withHeaders("127.0.0.1:8097", ""), token));
  EXPECT_FALSE(guardPasses(withHeaders("127.0.0.1:8097", token + "0"), token));
  EXPECT_FALSE(guardPasses(withHeaders("127.0.0.1:8097", ""), ""));
}

TEST(InstallerRulesTest, AreaWordsAndThePage) {
  test::TempDir kit;
  // No region.env exists yet, so both words come from the defaults.
  auto words = areaWords(kit.path());
  EXPECT_EQ(words["LIBRARY_NAME"], "the Hollowmere Library");
  EXPECT_EQ(words["AREA_NAME"], "Local");
  // The later AREA_NAME wins over the empty first one. LIBRARY_NAME is cut at its first = only, so
  // "= home" stays while the \r goes, and OTHER is not taken in, which keeps the size at 2.
  kit.write("local/region.env",
            "AREA_NAME=\r\nLIBRARY_NAME=Fern & <Hold> = home\r\n OTHER=x\nAREA_NAME=Valley <Falls>\n");
  words = areaWords(kit.path());
  EXPECT_EQ(words["LIBRARY_NAME"], "Fern & <Hold> = home");
  EXPECT_EQ(words["AREA_NAME"], "Valley <Falls>");
  EXPECT_EQ(words.size(), 2u);
  kit.write("local/region.env", "AREA_NAME=\n");
  EXPECT_EQ(areaWords(kit.path())["AREA_NAME"], "Local");

  const std::string page =
      areaPage("<h1>__LIBRARY_NAME__</h1><script>var a=\"__AREA_NAME__\", b=\"__AREA_NAME__\";</script>",
               {{"LIBRARY_NAME", "Fern & <Hold>"}, {"AREA_NAME", "Valley \"<Falls>\""}});
  EXPECT_EQ(page,
            "<h1>Fern &amp; &lt;Hold&gt;</h1><script>var a=\"Valley \\\"\\u003cFalls\\u003e\\\"\", "
            "b=\"Valley \\\"\\u003cFalls\\u003e\\\"\";</script>");
}

TEST(InstallerRulesTest, TheScriptsArguments) {
  // "wiki" and "evil;rm" are not passed on as parts, core is put in front, the repeated ai stays,
  // and the region loses its outer spaces.
  StartRequest s{"/media/stick", {"viewer", "wiki", "ai", "ai", "evil;rm"}, "maxi", "  us-ca  ", 40, 2};
  EXPECT_EQ(downloadArgs(s), (std::vector<std::string>{"-Destination", "/media/stick", "-Parts", "core,viewer,ai,ai",
                                                       "-WikipediaSize", "maxi", "-Region", "us-ca"}));
  struct {
    std::string wiki, region;
    std::vector<std::string> tail;
  } cases[] = {
      {"none", "", {"-SkipWikipedia", "-SkipMaps"}},
      {"", "eu", {"-SkipWikipedia", "-Region", "eu"}},
      {"MAXI", "eu;x", {"-SkipWikipedia", "-SkipMaps"}},
      {"nopic", "$HOME", {"-WikipediaSize", "nopic", "-SkipMaps"}},
      {"mini", "a`b", {"-WikipediaSize", "mini", "-SkipMaps"}},
  };
  // The first four arguments are -Destination, /d, -Parts and core, so begin() + 4 leaves just the
  // Wikipedia and map choices. An unaccepted size or region, such as MAXI or $HOME, turns into a
  // skip switch.
  for (const auto& c : cases) {
    StartRequest r{"/d", {}, c.wiki, c.region, 0, 0};
    auto args = downloadArgs(r);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()), c.tail) << c.wiki << " " << c.region;
  }
  // The choices keep the region as sent.
  StartRequest odd{"/d", {"local"}, "mini", " eu;x ", 12.5, 0};
  EXPECT_EQ(choicesJSON(odd, "2026-12-16T02:20:00+00:00"),
            "{\n  \"parts\": [\n    \"core\",\n    \"local\"\n  ],\n  \"region\": \" eu;x \",\n  \"reserveGB\": 0,\n"
            "  \"started\": \"2026-12-16T02:20:00+00:00\",\n  \"totalGB\": 12.5,\n  \"wiki\": \"mini\"\n}\n");
}

TEST(InstallerRulesTest, WhatComesBackFromTheDrive) {
  test::TempDir dir;
  // A drive without _failed.txt gives no value.
  EXPECT_FALSE(readFailed(dir.path()).has_value());
  std::string lines = "FAILED: Maps - will retry on the next run\nMaps - FAILED (timeout)\n\n  FAILED: Maps  \nBooks\n";
  // The five lines before these yield three items, since the blank line and the second plain Maps
  // are dropped. With 80 more there are 83, and the list is cut at 60.
  for (int i = 0; i < 80; i++) lines += "Item " + std::to_string(i) + "\n";
  dir.write("_failed.txt", lines);
  auto items = readFailed(dir.path());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 60u);
  EXPECT_EQ((*items)[0], "Maps");
  EXPECT_EQ((*items)[1], "Maps (timeout)");
  EXPECT_EQ((*items)[2], "Books");
  EXPECT_EQ((*items)[3], "Item 0");

  // A missing folder counts as 0 bytes; below, nested files add up to 1000 + 234 and the empty
  // folder adds nothing.
  EXPECT_EQ(dirBytes(dir.path() + "/none"), 0);
  dir.write("lib/a.bin", std::string(1000, 'a'));
  dir.write("lib/deep/b.bin", std::string(234, 'b'));
  std::filesystem::create_directories(dir.path() + "/lib/empty");
  EXPECT_EQ(dirBytes(dir.path() + "/lib"), 1234);
}

}  // namespace
}  // namespace fh::installer
