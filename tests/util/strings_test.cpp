#include "util/strings.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

TEST(StringsTest, CleanPath) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../../etc", "/etc"}, {"a/../..", ".."},    {"../a/../b", "../b"},
      {"/a/b/..", "/a"},  {"./", "."},          {"/a/...", "/a/..."},
      // Paths that are clean already come back as they are; their near misses do not.
      {"/a/b", "/a/b"},   {"/a/.b/c..", "/a/.b/c.."}, {"/a/.", "/a"}, {"/.", "/"}, {"/a/..", "/"}, {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input " << c.in;
}

TEST(StringsTest, CaseHelpers) {
  EXPECT_TRUE(iequals("KIWIX-SERVE", "kiwix-serve"));
  EXPECT_FALSE(iequals("kiwix", "kiwix-serve"));
  EXPECT_TRUE(iendsWith("Book.EPUB", ".epub"));
  EXPECT_EQ(trimRight("http://x//", '/'), "http://x");
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
}

// The dash at the end of the last input shares its first two bytes with the em space, so
// separators must be matched as whole characters, not byte by byte.
TEST(StringsTest, Fields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \t\n "), V{});
  EXPECT_EQ(fields("  boil\twater\r\n now "), (V{"boil", "water", "now"}));
  // No-break, em and ideographic spaces separate; other UTF-8 stays inside words.
  EXPECT_EQ(fields("a\xC2\xA0" "b\xE2\x80\x83" "c\xE3\x80\x80" "d caf\xC3\xA9 \xE2\x80\x94"),
            (V{"a", "b", "c", "d", "caf\xC3\xA9", "\xE2\x80\x94"}));
}

}  // namespace
}  // namespace fh
