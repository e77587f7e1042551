/*
 * Tests the way from a search result to a quotable passage, on plain strings and without a server.
 * parseFeed() splits the archive server's answer into items, stripTags() and cleanText() turn
 * markup into plain text, and passageFromPage() picks the paragraph that best fits the search
 * terms and lengthens it with its neighbours. The last tests cover which files count as archives
 * and what the request handlers answer when no archive server is set.
 */
#include "archives/archives.h"

#include <gtest/gtest.h>

#include "../http/recording_writer.h"
#include "search/words.h"
#include "support/program.h"
#include "util/strings.h"

namespace fh::archives {
namespace {

// The first item mixes real tags with escaped ones and has a second title inside its book, which
// must not replace the item's own. The second item has no book at all.
const char* kFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0">
  <channel>
    <title>Search: water</title>
    <item>
      <title>Water purification</title>
      <link>/kiwix/wikipedia/A/Water_purification</link>
      <description><b>Water</b> purification is the process of making &lt;i&gt;water&lt;/i&gt; safe...</description>
      <book><title>Wikipedia (English)</title></book>
      <wordCount>52</wordCount>
    </item>
    <item>
      <title>Boiling</title>
      <link>/kiwix/content/wikipedia/Boiling</link>
      <description>Boiling point</description>
    </item>
  </channel>
</rss>)";

TEST(ArchivesTest, Feed) {
  auto items = parseFeed(kFeed);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Title, "Water purification");
  EXPECT_EQ(items[0].Link, "/kiwix/wikipedia/A/Water_purification");
  // The real tags are dropped and their text kept. The escaped ones become literal tags at this
  // stage, so stripTags() is still needed afterwards.
  EXPECT_EQ(items[0].Description, "Water purification is the process of making <i>water</i> safe...");
  EXPECT_EQ(items[0].Book, "Wikipedia (English)");
  EXPECT_EQ(items[1].Book, "");
  EXPECT_EQ(cleanText(stripTags(items[0].Description)), "Water purification is the process of making water safe...");

  // Cut off inside the second item: the first is kept.
  std::string feed = kFeed;
  // The cut falls inside the description, so the second item is never closed and is dropped.
  auto damaged = parseFeed(feed.substr(0, feed.find("Boiling point")));
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].Title, "Water purification");
  EXPECT_TRUE(parseFeed("not xml at all").empty());
  EXPECT_TRUE(parseFeed("").empty());
}

TEST(ArchivesTest, TextCleaning) {
  // Each tag leaves a space behind, which keeps words on either side of it apart; cleanText()
  // removes the surplus.
  EXPECT_EQ(stripTags("<p class=x>Salt &amp; sugar</p>"), " Salt & sugar ");
  EXPECT_EQ(cleanText("  one\n two\t\tthree \r\f\v four  "), "one two three four");
}

// Numbered words, such as "intro0 intro1", give an exact word count and don't match the search
// terms.
std::string para(int words, const std::string& word) {
  std::string s;
  for (int i = 0; i < words; i++) s += (i ? " " : "") + word + std::to_string(i);
  return s;
}

TEST(ArchivesTest, PassageFromAnArticle) {
  auto terms = search::Tokenize("boiling water");
  // The table repeats "water" more often than the right paragraph does, and the script holds a
  // paragraph tag inside a string. Neither may end up in the passage.
  std::string page = "<html><head><style>p { x }</style><script>var a = '<p>no</p>';</script></head><body>"
                     "<table class=\"infobox\"><tr><td>water water water water water water water water</td></tr></table>"
                     "<p>" + para(10, "intro") + "</p>"
                     "<p>Short line here.</p>"
                     "<p>Bring the water to a boiling point for one whole minute<sup>[3]</sup> to kill germs.[12] "
                     "Water boiling water.</p>"
                     "<h2>After</h2><p>" + para(150, "after") + "</p><p>" + para(150, "tail") + "</p></body></html>";
  std::string passage = passageFromPage(page, terms);
  // The boiling paragraph wins; it grows forwards to at least 180 words and stops at 220.
  EXPECT_TRUE(passage.rfind("Bring the water to a boiling point for one whole minute to kill germs. Water", 0) == 0)
      << passage;
  EXPECT_EQ(passage.find("[12]"), std::string::npos);
  EXPECT_EQ(passage.find("var a"), std::string::npos);
  // The chosen paragraph has 17 words once the reference marks are gone. With the 150 that follow
  // it is still short of 180, so the next 150 are added too, and the result is cut to 220.
  EXPECT_EQ(fields(passage).size(), 220u);

  // At the end of the article it grows backwards.
  std::string last = "<p>" + para(30, "first") + "</p><p>boiling water is the last paragraph of this page</p>";
  // The best paragraph has 9 words and nothing after it, so the 30 before it are put in front.
  std::string back = passageFromPage(last, terms);
  EXPECT_TRUE(back.rfind("first0 ", 0) == 0) << back;
  EXPECT_TRUE(iendsWith(back, "of this page"));

  // Nothing of 8 words or more: no passage.
  EXPECT_EQ(passageFromPage("<p>Too short to use.</p><p>Seven words are not enough here.</p>", terms), "");
}

TEST(ArchivesTest, ArchivesOverOneMebibyte) {
  test::TempDir lib;
  // Exactly one mebibyte is still too small; one byte more is enough. The ending may be in
  // capitals but must come last in the name. The result is sorted by path, not by the order of
  // writing.
  lib.write("b/exact.zim", std::string(1 << 20, 'x'));
  lib.write("b/bigger.ZIM", std::string((1 << 20) + 1, 'x'));
  lib.write("a/first.zim", std::string((1 << 20) + 1, 'x'));
  lib.write("a/notes.zim.txt", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(findArchives(lib.path()),
            (std::vector<std::string>{lib.path() + "/a/first.zim", lib.path() + "/b/bigger.ZIM"}));
}

TEST(ArchivesTest, ArticleLinksWithoutAnArchiveServer) {
  http::RecordingWriter w;
  // The empty first argument means that there is no archive server, so the link leads to the
  // online encyclopedia, with the space turned into an underscore.
  handleWiki("", std::string(kOnlineEncyclopedia), w, http::makeRequest("GET", "/wiki/Water purification"));
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.get("Location"), "https://en.wikipedia.org/wiki/Water_purification");
  http::RecordingWriter empty;
  // Without a server the search answers with an empty list, not an error.
  handleKiwix("", empty, http::makeRequest("GET", "/api/kiwix", "q=water"));
  EXPECT_EQ(empty.body, "[]\n");
}

}  // namespace
}  // namespace fh::archives
