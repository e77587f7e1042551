#include "search/index.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/program.h"
#include "util/gzip.h"

namespace fh::search {
namespace {

const char* kDocs = R"([{"title":"Water","path":"Guides/water.html","folder":"Guides","desc":"Guide","x":1},
                        {"title":"First Aid","path":"Books/aid.pdf","folder":"Books\\Health","w":1.5}])";

TEST(IndexTest, LoadsConcatenatedMembersAndSkipsBadLines) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string first = "{\"d\":0,\"p\":0,\"t\":\"Boil water for one minute\",\"a\":\"boiling\"}\n"
                      "not json at all\n"
                      "{\"d\":-1,\"t\":\"dropped\"}\n";
  std::string second = "{\"d\":2,\"t\":\"dropped: no such document\"}\r\n"
                       "{\"d\":1,\"p\":12,\"t\":\"Press on the wound; press firmly\"}\n"
                       "{\"d\":\"one\",\"t\":\"bad type\"}\n"
                       "{\"d\":0,\"t\":\"water water water\"}";  // no final line end
  dir.write("chunks.jsonl.gz", gzipBytes(first) + gzipBytes(second));
  auto idx = LoadIndex(dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error();
  ASSERT_EQ(idx->Docs.size(), 2u);
  EXPECT_EQ(idx->Docs[1].Folder, "Books\\Health");
  EXPECT_EQ(idx->Docs[1].W, 1.5);
  ASSERT_EQ(idx->Chunks.size(), 3u);
  EXPECT_EQ(idx->Chunks[0].A, "boiling");
  EXPECT_EQ(idx->Chunks[1].P, 12);
  EXPECT_EQ(idx->Chunks[2].T, "water water water");
  // Postings: ascending chunk order, one per chunk, with counts.
  const auto& water = idx->post.at("water");
  ASSERT_EQ(water.size(), 2u);
  EXPECT_EQ(water[0].c, 0);
  EXPECT_EQ(water[0].tf, 1);
  EXPECT_EQ(water[1].c, 2);
  EXPECT_EQ(water[1].tf, 3);
  EXPECT_EQ(idx->post.at("press")[0].tf, 2);
  EXPECT_EQ(idx->lens[0], 3);  // boil, water, minute
  EXPECT_DOUBLE_EQ(idx->avgLen, (3.0 + 4.0 + 3.0) / 3);  // press, wound, press, firmly
  EXPECT_TRUE(idx->titleTok[1].count("health"));
  EXPECT_TRUE(idx->titleTok[1].count("aid"));
}

TEST(IndexTest, KeepsWhatWasReadBeforeDamageOrAnOverlongLine) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string good = gzipBytes("{\"d\":0,\"t\":\"kept passage\"}\n");
  std::string broken = gzipBytes("{\"d\":0,\"t\":\"lost passage\"}\n{\"d\":1,\"t\":\"also lost\"}\n");
  broken[broken.size() / 2] ^= 0x55;
  broken.resize(broken.size() - 4);
  dir.write("chunks.jsonl.gz", good + broken);
  auto idx = LoadIndex(dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error();
  ASSERT_GE(idx->Chunks.size(), 1u);
  EXPECT_EQ(idx->Chunks[0].T, "kept passage");

  std::string huge = "{\"d\":0,\"t\":\"" + std::string(9 << 20, 'w') + "\"}\n";
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":1,\"t\":\"before\"}\n" + huge + "{\"d\":1,\"t\":\"after\"}\n"));
  auto idx2 = LoadIndex(dir.path());
  ASSERT_TRUE(idx2.ok()) << idx2.error();
  ASSERT_EQ(idx2->Chunks.size(), 1u);
  EXPECT_EQ(idx2->Chunks[0].T, "before");
}

TEST(IndexTest, ZeroPassagesAndCappedLengths) {
  test::TempDir dir;
  dir.write("docs.json", "[]");
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":0,\"t\":\"no documents, so dropped\"}\n"));
  auto empty = LoadIndex(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Chunks.empty());
  EXPECT_EQ(empty->avgLen, 0);

  dir.write("docs.json", kDocs);
  std::string many;
  for (int i = 0; i < 70000; i++) many += "ab ";
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":0,\"t\":\"" + many + "\"}\n"));
  auto big = LoadIndex(dir.path());
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->lens[0], 65535);
  EXPECT_EQ(big->avgLen, 65535);
  EXPECT_EQ(big->post.at("ab")[0].tf, 65535);
}

TEST(IndexTest, ReportsMissingOrBrokenFiles) {
  test::TempDir dir;
  auto none = LoadIndex(dir.path());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("docs.json"), std::string::npos) << none.error();
  dir.write("docs.json", "{broken");
  EXPECT_FALSE(LoadIndex(dir.path()).ok());
  dir.write("docs.json", "[]");
  EXPECT_NE(LoadIndex(dir.path()).error().find("chunks.jsonl.gz"), std::string::npos);
  dir.write("chunks.jsonl.gz", "plain text, not gzip\n");
  EXPECT_EQ(LoadIndex(dir.path()).error(), "gzip: invalid header");
}

}  // namespace
}  // namespace fh::search
