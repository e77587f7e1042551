/*
 * Tests the indexer from its parts up to whole libraries: reading HTML into sections, cutting text
 * into passages, then building an index on disk, loading it and searching it. The library tests
 * lay out small folders in a TempDir and compare what was indexed, skipped or left out. The last
 * test builds the demo library's index afresh and compares it with the stored one, so a change in
 * the indexer's output also calls for a new demo index.
 */
#include "indexer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "search/index.h"
#include "search/ranking.h"
#include "support/program.h"
#include "util/strings.h"

namespace fh::indexer {
namespace {

std::string words(size_t n) {
  std::string s;
  // The words are numbered, words(3) being "w0 w1 w2", so no word repeats and a lost, doubled or
  // misplaced one shows up.
  for (size_t i = 0; i < n; i++) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(IndexerTest, HtmlSectionsTitleAndText) {
  HtmlText h = readHtml(R"(<!doctype html><html><head><title> Safe &amp; Sound </title>
      <style>p { color: red }</style><script>var x = "<h2 id='no'>";</script></head>
      <body><h1>Ignored heading</h1><p>Intro text&nbsp;here &#8212; &#x41;&unknown; a<b>c</b></p>
      <!-- <h2 id="commented"> -->
      <h2 id="boil">Boiling</h2><p>Boil it.<br>Then cool.</p>
      <h3>No id</h3><p>Still boiling.</p>
      <section id='store'><p>Keep it</p><h2 id=store>Same anchor</h2><p>covered.</p></section>
      <h2 id="empty"></h2><H2 ID="last">Last</H2>trailing < text</body></html>)");
  EXPECT_EQ(h.title, "Safe & Sound");
  // The four are the text before the first anchor, then boil, store and last. The h2 tags in the
  // script and in the comment open no section, the heading without text leaves none, and the
  // second "store" stays within the section of that name.
  ASSERT_EQ(h.sections.size(), 4u);
  EXPECT_EQ(h.sections[0].anchor, "");
  // An inline tag adds no space, so a<b>c</b> reads "ac", and an unknown entity stays as written.
  // The three escaped bytes are &#8212; in UTF-8.
  EXPECT_EQ(h.sections[0].text, "Ignored heading Intro text here \xE2\x80\x94 A&unknown; ac");
  EXPECT_EQ(h.sections[1].anchor, "boil");
  // A heading without an id gives nothing to link to, so its text stays in the section before it.
  EXPECT_EQ(h.sections[1].text, "Boiling Boil it. Then cool. No id Still boiling.");
  EXPECT_EQ(h.sections[2].anchor, "store");
  EXPECT_EQ(h.sections[2].text, "Keep it Same anchor covered.");
  EXPECT_EQ(h.sections[3].anchor, "last");
  EXPECT_EQ(h.sections[3].text, "Last trailing < text");
  EXPECT_EQ(readHtml("<h1>Only <i>a</i> heading</h1>").title, "Only a heading");
  EXPECT_TRUE(readHtml("<p unclosed=\"").sections.empty());
}

TEST(IndexerTest, PassagesOverlapAndCoverTheText) {
  // 200 words still fit one passage, while 201 is the smallest count that must be split.
  for (size_t n : {0u, 1u, 150u, 200u, 201u, 341u, 1000u}) {
    auto ps = cutPassages(words(n));
    SCOPED_TRACE(n);
    if (n == 0) {
      EXPECT_TRUE(ps.empty());
      continue;
    }
    std::vector<std::string_view> all;
    for (size_t i = 0; i < ps.size(); i++) {
      auto w = fields(ps[i]);
      EXPECT_LE(w.size(), 200u);
      if (ps.size() > 1) {
        // The lower bound rules out a scrap at the end: 201 words may not be cut into 200 and,
        // with the 20 repeated ones, 21.
        EXPECT_GE(w.size(), 61u);
      }
      size_t skip = 0;
      if (i > 0) {
        // The words repeated from the passage before are dropped, so that the remaining ones
        // joined together must give the original text.
        skip = search::overlap(fields(ps[i - 1]), w);
        EXPECT_EQ(skip, 20u);
      }
      all.insert(all.end(), w.begin() + static_cast<std::ptrdiff_t>(skip), w.end());
    }
    EXPECT_EQ(all, fields(words(n)));  // every word once, in order
  }
}

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IndexerTest, ALibraryIndexLoadsAndSearches) {
  test::TempDir lib;
  lib.write("index.html", "<title>Front page</title><a href=x>links only</a>");
  // With the heading, 250 words and the closing "boil", this section has 252 words, too many for
  // one passage.
  lib.write("Guides/Water Guide.html",
            "<title>Water</title><h2 id=\"boil\">Boiling</h2><p>" + words(250) + " boil</p><h2 id=\"store\">Store</h2><p>jugs</p>");
  lib.write("Notes/Deep/list.txt", "Shopping list\n\nrice beans salt\n");
  lib.write("Notes/.hidden.txt", "secret");
  lib.write("Notes/picture.jpg", "not indexed");
  lib.write("Books/broken.pdf", "not a pdf");
  // The drive's own machinery is not reading matter.
  lib.write("Map/index.html", "<title>Map</title><p>Where am I</p>");
  lib.write("Map/maplibre/LICENSE.txt", "Copyright");
  lib.write("AI-Offline/models/README.txt", "model notes");
  lib.write("Fernhold/bin/notes.txt", "program notes");
  std::filesystem::copy_file(std::string(FERNHOLD_SOURCE_DIR) + "/demo/Books/Home Safety Handbook.pdf",
                             lib.path() + "/Books/Home Safety Handbook.pdf");
  auto sum = buildLibraryIndex(lib.path(), lib.path() + "/index");
  ASSERT_TRUE(sum.ok()) << sum.error();
  // The handbook, the water guide and the shopping list. The front page, the hidden file, the
  // picture and the machinery folders are neither counted nor reported as skipped; the unreadable
  // PDF is reported.
  EXPECT_EQ(sum->documents, 3u);
  ASSERT_EQ(sum->skipped.size(), 1u);
  EXPECT_TRUE(sum->skipped[0].rfind("Books/broken.pdf: pdftotext ended with status", 0) == 0) << sum->skipped[0];

  auto idx = search::LoadIndex(lib.path() + "/index");
  ASSERT_TRUE(idx.ok()) << idx.error();
  ASSERT_EQ(idx->Docs.size(), 3u);
  // The checks by position rely on the documents coming in path order: Books, Guides, Notes.
  EXPECT_EQ(idx->Docs[0].Title, "Home Safety Handbook");
  EXPECT_EQ(idx->Docs[0].Desc, "PDF, 4 pages");
  EXPECT_EQ(idx->Docs[1].Path, "Guides/Water Guide.html");
  EXPECT_EQ(idx->Docs[1].Desc, "Guide");
  EXPECT_EQ(idx->Docs[2].Title, "Shopping list");
  // Folder joins its names with a backslash, while Path above keeps the forward slash.
  EXPECT_EQ(idx->Docs[2].Folder, "Notes\\Deep");
  EXPECT_EQ(idx->Chunks[0].P, 1);
  EXPECT_EQ(idx->Chunks[3].P, 4);

  auto hits = search::SearchIn(*idx, "carbon monoxide generator", 3, "");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].Link, "/lib/Books/Home%20Safety%20Handbook.pdf#page=2");
  EXPECT_EQ(hits[0].Where, "Books — page 2");
  // The word "boil" itself ends the long section, so the best hit is its last passage, which has
  // one before it. The folder is given in lower case and still matches "Guides".
  auto boil = search::SearchIn(*idx, "boil", 1, "guides");
  ASSERT_EQ(boil.size(), 1u);
  EXPECT_EQ(boil[0].Link, "/lib/Guides/Water%20Guide.html#boil");
  EXPECT_FALSE(boil[0].Prev.empty());  // the section's first passage, its repeated words removed
  // With the 20 repeated words removed it ends at w138, so the whole first passage ran to w158:
  // the heading and 159 words, 160 in all.
  EXPECT_TRUE(iendsWith(boil[0].Prev, " w138")) << boil[0].Prev;
}

TEST(IndexerTest, EachRealFolderIsReadOnce) {
  test::TempDir lib;
  lib.write("Notes/a.txt", "Garden notes\n\nbeans\n");
  lib.write("Other/b.txt", "Kitchen notes\n\nrice\n");
  // A link back up to the top, a loop between two folders, and a second
  // name for a folder.
  std::filesystem::create_directory_symlink("..", lib.path() + "/Notes/up");
  std::filesystem::create_directory_symlink("../Notes", lib.path() + "/Other/notes-again");
  auto sum = buildLibraryIndex(lib.path(), lib.path() + "/index");
  ASSERT_TRUE(sum.ok()) << sum.error();
  // a.txt can also be reached as Other/notes-again/a.txt and through Notes/up, yet it counts once;
  // following the links blindly would go round without end.
  EXPECT_EQ(sum->documents, 2u);
}

TEST(IndexerTest, TheDemoIndexIsUpToDate) {
  test::TempDir out;
  std::string demo = std::string(FERNHOLD_SOURCE_DIR) + "/demo";
  // The new index goes to a temporary folder, so the stored one stays as it was for the
  // comparison.
  auto sum = buildLibraryIndex(demo, out.path());
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_TRUE(sum->skipped.empty());
  EXPECT_EQ(slurp(out.path() + "/docs.json"), slurp(demo + "/index/docs.json")) << "run build/bin/fernhold-index demo";
  // The text is compared unpacked, since different zlib versions may compress the same text to
  // different bytes.
  EXPECT_EQ(gunzip(out.path() + "/chunks.jsonl.gz"), gunzip(demo + "/index/chunks.jsonl.gz"));
}

}  // namespace
}  // namespace fh::indexer
