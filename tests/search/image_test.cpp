// The saved copy of the index: made from a loaded index, mapped at the next
// start with the same answers, and never used when it belongs to other
// index files, is damaged, cut short or from another version.
#include "search/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "search/ranking.h"
#include "support/program.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::search {
namespace {

// A small library: documents, passages with pages and anchors.
void writeLibrary(const test::TempDir& dir, int passages) {
  // The order matters: "d" in each passage is an index into this array. The doubled backslash is
  // JSON's escape, so that folder is Books\Health with a single one.
  dir.write("docs.json", R"([{"title":"Water","path":"Guides/water.html","folder":"Guides","desc":"Guide"},
                              {"title":"First Aid","path":"Books/aid.pdf","folder":"Books\\Health","w":1.5},
                              {"title":"Garden","path":"Books/garden.pdf","folder":"Books"}])");
  const char* words[] = {"boil", "water", "wound", "bandage", "seed", "soil", "compost", "filter", "bleach",
                         "fever", "child", "splint", "tomato", "bean", "rain", "barrel"};
  // The fixed seed gives the same words on each run. A library of 701 passages is therefore the
  // one of 700 plus a single passage at the end.
  std::mt19937 rng(3);
  std::string lines;
  for (int i = 0; i < passages; i++) {
    std::string t;
    for (int k = 0; k < 20 + i % 30; k++) t += std::string(k ? " " : "") + words[rng() % std::size(words)];
    const int d = i % 3;
    // Passage 12 belongs to document 0, so it has page 0 and anchor section-1, shared with 15 and
    // 18. Passage 10 belongs to document 1 and has page 1 + 10 % 9 = 2 and no anchor.
    lines += "{\"d\":" + std::to_string(d) + ",\"p\":" + std::to_string(d ? 1 + i % 9 : 0) + ",\"t\":\"" + t + "\"" +
             (d == 0 ? ",\"a\":\"section-" + std::to_string(i / 10) + "\"" : "") + "}\n";
  }
  dir.write("chunks.jsonl.gz", gzipBytes(lines));
}

// Compares the stored tables first, then the answers to searches. Sizes are asserted before the
// loops index both sides; a failed ASSERT ends only this helper, and the calling test goes on.
void expectSame(const Index& a, const Index& b) {
  ASSERT_EQ(a.Docs.size(), b.Docs.size());
  for (size_t d = 0; d < a.Docs.size(); d++) {
    EXPECT_EQ(a.Docs[d].Title, b.Docs[d].Title);
    EXPECT_EQ(a.Docs[d].Path, b.Docs[d].Path);
    EXPECT_EQ(a.Docs[d].Folder, b.Docs[d].Folder);
    EXPECT_EQ(a.Docs[d].W, b.Docs[d].W);
  }
  ASSERT_EQ(a.Chunks.size(), b.Chunks.size());
  for (size_t c = 0; c < a.Chunks.size(); c++) {
    EXPECT_EQ(a.Chunks[c].D, b.Chunks[c].D);
    EXPECT_EQ(a.Chunks[c].P, b.Chunks[c].P);
    EXPECT_EQ(a.Chunks[c].T, b.Chunks[c].T);
    EXPECT_EQ(a.Chunks[c].A, b.Chunks[c].A);
  }
  EXPECT_EQ(a.lens, b.lens);
  EXPECT_DOUBLE_EQ(a.avgLen, b.avgLen);
  ASSERT_EQ(a.post.size(), b.post.size());
  for (size_t i = 0; i < a.post.size(); i++) {
    ASSERT_EQ(a.post.token(i), b.post.token(i));
    // Posting lists are compared entry by entry after decoding, so a difference in passage or
    // count shows up even if the tokens agree.
    auto la = a.post.list(i).decode(), lb = b.post.list(i).decode();
    ASSERT_EQ(la.size(), lb.size());
    for (size_t k = 0; k < la.size(); k++) EXPECT_TRUE(la[k].c == lb[k].c && la[k].tf == lb[k].tf);
  }
  EXPECT_EQ(a.aids.anchors, b.aids.anchors);
  // "first aid" and "section" are not among the words of the passages; they occur only in a title
  // and in the anchors, so the queries reach beyond passage text.
  for (const char* q : {"boil water", "wound bandage fever", "compost soil", "first aid", "section"}) {
    auto ra = SearchIn(a, q, 6, ""), rb = SearchIn(b, q, 6, "");
    ASSERT_EQ(ra.size(), rb.size()) << q;
    for (size_t i = 0; i < ra.size(); i++) {
      EXPECT_EQ(ra[i].Link, rb[i].Link) << q;
      EXPECT_EQ(ra[i].Text, rb[i].Text) << q;
      EXPECT_DOUBLE_EQ(ra[i].Score, rb[i].Score) << q;
    }
  }
}

TEST(IndexImageTest, TheSecondStartMapsTheSavedCopy) {
  test::TempDir dir, settings;
  writeLibrary(dir, 700);
  const std::string image = settings.path() + "/search-index.img";
  auto first = loadWithImage(dir.path(), image);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->fromImage);
  EXPECT_EQ(first->note, "") << "no copy yet is no news";
  // The key is handed to the saver below, so a load without one must stop the test here.
  ASSERT_TRUE(first->keyed);
  {
    ImageSaver saver;
    Status saved;
    // The saver gets its own copy of the index, which leaves first->index free for the comparisons
    // later. The callback writes to a local, so wait() has to come before saved is read or goes
    // out of scope.
    saver.start(std::make_shared<const Index>(first->index), first->key, image, [&](const Status& s) { saved = s; });
    saver.wait();
    ASSERT_TRUE(saved) << saved.error();
  }
  auto second = loadWithImage(dir.path(), image);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->fromImage);
  expectSame(first->index, second->index);
  // The copy outlives moves and copies of the index that maps it.
  Index moved = std::move(second->index);
  Index copied = moved;
  // Drops the result that first held the mapping. Only moved and copied are left to keep the
  // mapped bytes alive while the comparison reads them.
  second = fail("gone");
  expectSame(first->index, copied);

  // The index files change: the copy is stale, the files are read again.
  writeLibrary(dir, 701);
  auto third = loadWithImage(dir.path(), image);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->fromImage);
  EXPECT_EQ(third->note, "it was made from other index files");
  // The one added passage is present, so the answer came from the changed files and not from the
  // stale copy.
  EXPECT_EQ(third->index.Chunks.size(), 701u);
}

TEST(IndexImageTest, DamagedCutOrForeignCopiesAreNeverUsed) {
  test::TempDir dir, settings;
  writeLibrary(dir, 300);
  auto loaded = loadWithImage(dir.path(), "");
  ASSERT_TRUE(loaded.ok());
  const std::string good = imageBytes(loaded->index, loaded->key);
  const std::string image = settings.path() + "/search-index.img";
  // Each case pairs the bytes of a copy with the note it must give. Cut copies are called damaged;
  // the last two keep their length and change only byte 8 or the first six bytes, and are put down
  // to another version or machine.
  struct {
    std::string bytes;
    std::string note;
  } cases[] = {
      {good.substr(0, good.size() - 1), "it is damaged"},
      {good.substr(0, 100), "it is damaged"},
      {"", "it is damaged"},
      {good.substr(0, 8) + "\x02" + good.substr(9), "it was made by another version of the program or another kind of machine"},
      {"GIF89a" + good.substr(6), "it was made by another version of the program or another kind of machine"},
  };
  std::string flipped = good;
  // One flipped bit in the middle, and below 200 zero bytes at the end: length and opening bytes
  // stay right, so only a check of the contents can notice.
  flipped[good.size() / 2] ^= 0x10;
  std::string zeroed = good;
  std::fill(zeroed.end() - 200, zeroed.end(), '\0');
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(image, c.bytes));
    auto r = loadWithImage(dir.path(), image);
    // A refused copy is not an error: the load still succeeds from the index files and only the
    // note tells why.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->fromImage);
    EXPECT_EQ(r->note, c.note) << c.bytes.size();
  }
  for (const std::string& bytes : {flipped, zeroed}) {
    ASSERT_TRUE(writeFile(image, bytes));
    auto r = loadWithImage(dir.path(), image);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->fromImage);
    EXPECT_EQ(r->note, "it is damaged");
  }
  // Without the content hash, the checks of the layout still hold against
  // any change of single bytes: a copy is refused or reads as an index.
  std::mt19937 rng(5);
  int refused = 0;
  for (int i = 0; i < 3000; i++) {
    // Each round starts again from the good bytes and overwrites one to three of them at random
    // places, so damage does not pile up.
    std::string bytes = good;
    for (int k = 0; k < 1 + i % 3; k++) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // The index may point into these bytes, so they are held by a shared owner that is passed
    // along with the view of them.
    auto owner = std::make_shared<std::string>(bytes);
    auto r = readImage(owner, *owner, nullptr, false);
    // Refusal is one allowed outcome. A copy that is accepted is searched straight away, so a bad
    // offset that got past the checks would be followed here.
    if (!r) {
      refused++;
      continue;
    }
    (void)SearchIn(*r, "boil water seed", 6, "");
  }
  // Guards the loop itself: if hardly any round were refused, the changes would not be exercising
  // the checks.
  EXPECT_GT(refused, 100);
}

// A large library's posting lists are checked in pieces at once: a damaged
// list is found in whichever piece it falls.
TEST(IndexImageTest, EveryPieceOfTheListsIsChecked) {
  test::TempDir dir;
  writeLibrary(dir, 40000);
  auto loaded = loadWithImage(dir.path(), "");
  ASSERT_TRUE(loaded.ok());
  const std::string good = imageBytes(loaded->index, loaded->key);
  const auto lists = loaded->index.post.lists();
  const auto ends = loaded->index.post.listEnds();
  // 3 << 18 is 786432 bytes, three times 262144. With fewer, the lists might not be split into
  // enough pieces for this test to mean anything.
  ASSERT_GE(lists.size(), size_t{3} << 18) << "too small for three pieces (of about 256 KB)";
  const std::string_view listBytes(reinterpret_cast<const char*>(lists.data()), lists.size());
  // Finds where the lists lie inside the image by looking for their own bytes, so that offsets
  // within the lists can be turned into offsets within the file.
  const size_t start = good.rfind(listBytes);
  ASSERT_NE(start, std::string::npos);
  auto read = [](const std::string& bytes) {
    auto owner = std::make_shared<std::string>(bytes);
    return readImage(owner, *owner, nullptr, false).ok();
  };
  // The untouched copy must pass, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(read(good));
  // Damages one list at a time, each in a fresh copy, at the first byte of the list. The last
  // entry of ends is left out because no list begins there.
  for (size_t i = 0; i + 1 < ends.size(); i++) {
    std::string bytes = good;
    bytes[start + ends[i]] = '\0';  // a gap of no passages
    EXPECT_FALSE(read(bytes)) << "list " << i << " of " << ends.size() - 1;
  }
}

}  // namespace
}  // namespace fh::search
