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

}  // namespace
}  // namespace fh
