#include "search/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "search/chunk_line.h"
#include "search/words.h"
#include "support/program.h"
#include "util/gzip.h"
#include "util/gzip_members.h"

namespace fh::search {
namespace {

// The raw string keeps both backslashes, so the JSON escape yields the single one in the folder
// name. Two documents make 0 and 1 the only valid values of "d".
const char* kDocs = R"([{"title":"Water","path":"Guides/water.html","folder":"Guides","desc":"Guide","x":1},
                        {"title":"First Aid","path":"Books/aid.pdf","folder":"Books\\Health","w":1.5}])";

TEST(IndexTest, LoadsConcatenatedMembersAndSkipsBadLines) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string first =
      "{\"d\":0,\"p\":0,\"t\":\"Boil water for one minute\",\"a\":\"boiling\"}\n"
      "not json at all\n"
      "{\"d\":-1,\"t\":\"dropped\"}\n";
  std::string second =
      "{\"d\":2,\"t\":\"dropped: no such document\"}\r\n"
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
  EXPECT_EQ(idx->lens[0], 3);                            // boil, water, minute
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
  // How much of the damaged member comes out before the error is left open, so only the passage
  // from the first member is certain.
  ASSERT_GE(idx->Chunks.size(), 1u);
  EXPECT_EQ(idx->Chunks[0].T, "kept passage");

  std::string huge = "{\"d\":0,\"t\":\"" + std::string(9 << 20, 'w') + "\"}\n";
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":1,\"t\":\"before\"}\n" + huge + "{\"d\":1,\"t\":\"after\"}\n"));
  auto idx2 = LoadIndex(dir.path());
  ASSERT_TRUE(idx2.ok()) << idx2.error();
  // "after" is a good line, yet it is missing too: reading stops for good at the over-long line,
  // and the load still succeeds.
  ASSERT_EQ(idx2->Chunks.size(), 1u);
  EXPECT_EQ(idx2->Chunks[0].T, "before");
}

TEST(IndexTest, TheQuickLineReaderAgreesWithJSON) {
  struct {
    const char* line;
    bool quick;  // the quick reader answers (else the general reader decides)
  } cases[] = {
      {R"({"d":1,"p":2,"t":"Boil water","a":"boiling"})", true},
      {R"( { "a" : "x" ,"t" : "tab\there \"quoted\" \\ \/ \u00e9\u4e2d" , "d" : 0 } )", true},
      {R"({})", true},
      {"{\"d\":0,\"t\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
      {R"({"d":-12,"t":"negative document"})", true},
      {R"({"d":0,"t":"surrogates \ud83d\ude00"})", false},
      {R"({"d":0,"t":"lone \ud83d"})", false},
      {"{\"d\":0,\"t\":\"overlong \xc0\xaf\"}", false},
      {"{\"d\":0,\"t\":\"surrogate bytes \xed\xa0\x80\"}", false},
      {"{\"d\":0,\"t\":\"cut \xe2\x82\"}", false},
      {"{\"d\":0,\"t\":\"control \x01\"}", false},
      {R"({"d":1.0,"t":"x"})", false},
      {R"({"d":1e2,"t":"x"})", false},
      {R"({"d":01,"t":"x"})", false},
      {R"({"d":-0,"t":"x"})", false},
      {R"({"d":3000000000,"t":"x"})", false},
      {R"({"d":null,"t":"x"})", false},
      {R"({"d":"1","t":"x"})", false},
      {R"({"d":1,"t":"x","d":2})", false},
      {R"({"d":1,"t":"x","extra":[1,2]})", false},
      {R"({"d":1,"t":"x"} trailing)", false},
      {R"({"d":1,"t":"x",})", false},
      {R"({"d":1,"t":"unterminated)", false},
      {R"([1,2])", false},
  };
  boost::json::parser parser;
  for (const auto& c : cases) {
    Chunk quick, general;
    // False means that the quick reader leaves the line to the general one, not that the line is
    // bad: an escaped surrogate pair is valid JSON and still gets false.
    const bool answered = quickChunk(c.line, quick);
    EXPECT_EQ(answered, c.quick) << c.line;
    const bool ok = parseChunk(parser, c.line, general);
    if (answered) {
      ASSERT_TRUE(ok) << c.line;
      EXPECT_EQ(quick.D, general.D) << c.line;
      EXPECT_EQ(quick.P, general.P) << c.line;
      EXPECT_EQ(quick.T, general.T) << c.line;
      EXPECT_EQ(quick.A, general.A) << c.line;
    }
  }
}

// How a passages file is written: as gzip writes it (read as one stream), as
// fernhold-index writes it (members that name their length, read on every
// core at once), or members followed by a member made elsewhere (read in
// parallel up to it, then as a stream).
enum class Written { kPlain, kMembers, kMembersThenPlain };

std::string membersOf(const std::string& text, size_t memberBytes) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  {
    GzipMembersWriter w(f, 6, memberBytes);
    for (std::string_view rest = text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      w.writeLine(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    w.finish();
  }
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

std::string writtenAs(Written how, const std::string& text) {
  switch (how) {
    case Written::kPlain:
      return gzipBytes(text.substr(0, text.size() / 3)) + gzipBytes(text.substr(text.size() / 3));
    case Written::kMembers:
      return membersOf(text, 64 << 10);
    case Written::kMembersThenPlain: {
      const size_t cut = text.find('\n', text.size() / 3) + 1;
      return membersOf(text.substr(0, cut), 64 << 10) + gzipBytes(text.substr(cut));
    }
  }
  return "";
}

class ReadTest : public ::testing::TestWithParam<Written> {};
INSTANTIATE_TEST_SUITE_P(Ways, ReadTest,
                         ::testing::Values(Written::kPlain, Written::kMembers, Written::kMembersThenPlain));

// Large files are read in blocks on every core: the passages, their order
// and the stop at an over-long line must be those of reading line by line.
TEST_P(ReadTest, ManyBlocksReadAsOneStream) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string text;
  std::vector<std::string> expected, anchors;
  for (int i = 0; text.size() < (5u << 20); i++) {
    std::string t = "passage " + std::to_string(i) + " boil water " + std::string(i % 500, 'x');
    // Counts in a passage that take one, two and three bytes in the lists.
    const int stirs = i == 1000 ? 17000 : i % 389 == 0 ? 300 : i % 13 == 0 ? 130 : i % 5;
    for (int s = 0; s < stirs; s++) t += " stir";
    if (i % 97 == 0) t += " salt";  // gaps that take one byte, or two
    anchors.push_back(i % 7 == 6 ? "sec-" + std::to_string(i) : "");
    switch (i % 7) {
      case 3:
        text += "not json\n";
        break;
      case 4:
        text += "{\"d\":9,\"t\":\"no such document\"}\r\n";
        break;
      case 5:
        text += "{\"t\":\"" + t + " \\ud83d\\ude00\",\"d\":1}\r\n";
        expected.push_back(t + " \xf0\x9f\x98\x80");
        break;
      case 6:  // escapes the quick reader decodes itself, and an anchor
        text += "{\"d\":0,\"t\":\"" + t + " \\\"q\\\" caf\\u00e9\",\"a\":\"" + anchors.back() + "\"}\n";
        expected.push_back(t + " \"q\" caf\xc3\xa9");
        break;
      default:
        text += "{\"d\":" + std::to_string(i % 2) + ",\"t\":\"" + t + "\"}\n";
        expected.push_back(t);
    }
  }
  const std::string tail = "{\"d\":1,\"t\":\"last, without a line end\"}";
  // (Members end at line ends: the last line keeps its missing end only
  // when it is the file's last.)
  dir.write("chunks.jsonl.gz", writtenAs(GetParam(), text + tail));
  expected.push_back("last, without a line end");
  auto idx = LoadIndex(dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error();
  ASSERT_EQ(idx->Chunks.size(), expected.size());
  for (size_t i = 0, line = 0; i < expected.size(); i++, line++) {
    while (line % 7 == 3 || line % 7 == 4) line++;  // the lines that are not kept
    ASSERT_EQ(idx->Chunks[i].T, expected[i]) << i;
    if (i + 1 < expected.size()) {
      ASSERT_EQ(idx->Chunks[i].A, anchors[line]) << i;
    }
  }
  EXPECT_EQ(idx->post.at("boil").size(), expected.size() - 1);

  // Every posting list as the plain rules make it, whichever block and
  // thread each passage went through, and the vocabulary in order.
  std::map<std::string, std::vector<std::pair<int32_t, uint16_t>>> want;
  for (size_t i = 0; i < expected.size(); i++) {
    std::map<std::string, int> counts;
    for (const auto& t : Tokenize(expected[i])) counts[t]++;
    for (const auto& [t, n] : counts)
      want[t].emplace_back(static_cast<int32_t>(i), static_cast<uint16_t>(std::min(n, 65535)));
  }
  ASSERT_EQ(idx->post.size(), want.size());
  size_t k = 0;
  for (const auto& [t, list] : want) {
    ASSERT_EQ(idx->post.token(k), t) << k;
    std::vector<std::pair<int32_t, uint16_t>> got;
    idx->post.list(k).forEach([&](int32_t c, uint16_t tf) { got.emplace_back(c, tf); });
    ASSERT_EQ(got, list) << t;
    k++;
  }

  // An over-long line in a later block: everything before it, nothing after.
  const std::string huge = "{\"d\":0,\"t\":\"" + std::string(9 << 20, 'w') + "\"}\n";
  dir.write("chunks.jsonl.gz", writtenAs(GetParam(), text + huge + text));
  auto cut = LoadIndex(dir.path());
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->Chunks.size(), expected.size() - 1);
  EXPECT_EQ(cut->Chunks.back().T, expected[expected.size() - 2]);
}

// A passage with more distinct tokens than a reading thread's table holds
// (a table of numbers, say; the largest table has 2^19 slots, filled to
// 80%): the table makes room instead of filling up.
TEST(IndexTest, APassageOfManyDistinctTokensLoads) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string numbers;
  for (int i = 10; i < 450010; i++) numbers += std::to_string(i) + " ";
  const std::string text = "{\"d\":0,\"t\":\"" + numbers + "\"}\n{\"d\":1,\"t\":\"boil 10 water\"}\n";
  for (Written how : {Written::kPlain, Written::kMembers}) {
    dir.write("chunks.jsonl.gz", writtenAs(how, text));
    auto idx = LoadIndex(dir.path());
    ASSERT_TRUE(idx.ok()) << idx.error();
    ASSERT_EQ(idx->Chunks.size(), 2u);
    EXPECT_EQ(idx->post.size(), 450000u + 2);
    EXPECT_EQ(idx->lens[0], 65535) << "capped";
    const auto& ten = idx->post.at("10");
    ASSERT_EQ(ten.size(), 2u);
    EXPECT_EQ(ten[0].tf, 1);
    EXPECT_EQ(idx->post.at("450009").size(), 1u);
  }
}

// A damaged member in a file of members: the members before it are kept,
// and the rest is read as a stream would read it, which ends at the damage.
TEST(IndexTest, ADamagedMemberKeepsTheMembersBefore) {
  test::TempDir dir;
  dir.write("docs.json", kDocs);
  std::string text;
  for (int i = 0; i < 2000; i++) text += "{\"d\":0,\"t\":\"passage " + std::to_string(i) + " about water\"}\n";
  std::string file = membersOf(text, 4 << 10);
  std::vector<GzipMember> chain;
  for (uint64_t at = 0; at < file.size(); at += chain.back().length) {
    auto m = readGzipMemberHeader({reinterpret_cast<const unsigned char*>(file.data()) + at, file.size() - at}, at,
                                  file.size());
    ASSERT_TRUE(m);
    chain.push_back(*m);
  }
  ASSERT_GT(chain.size(), 10u);
  // Passages up to the end of the damaged member: the stream gives its
  // lines before it finds the bad CRC-32 at the member's end.
  size_t upTo = 0;
  for (size_t k = 0; k <= 5; k++) upTo += chain[k].inflated;
  const auto lines =
      static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(upTo), '\n'));
  file[chain[5].offset + chain[5].length - 6] ^= 0x40;  // its CRC-32
  dir.write("chunks.jsonl.gz", file);
  auto idx = LoadIndex(dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error();
  ASSERT_EQ(idx->Chunks.size(), lines);
  for (size_t i = 0; i < idx->Chunks.size(); i++)
    ASSERT_EQ(idx->Chunks[i].T, "passage " + std::to_string(i) + " about water") << i;
}

TEST(IndexTest, ZeroPassagesAndCappedLengths) {
  test::TempDir dir;
  dir.write("docs.json", "[]");
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":0,\"t\":\"no documents, so dropped\"}\n"));
  auto empty = LoadIndex(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Chunks.empty());
  // Without passages the average is 0, not the result of 0 / 0.
  EXPECT_EQ(empty->avgLen, 0);

  dir.write("docs.json", kDocs);
  std::string many;
  for (int i = 0; i < 70000; i++) many += "ab ";
  dir.write("chunks.jsonl.gz", gzipBytes("{\"d\":0,\"t\":\"" + many + "\"}\n"));
  auto big = LoadIndex(dir.path());
  ASSERT_TRUE(big.ok());
  // 70000 words exceed 65535, the largest 16-bit value; the length stops there instead of wrapping
  // round to 4464. The average below is taken from the capped length.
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
  // Nothing was read before this error, so it fails the load, unlike damage that follows a good
  // member.
  EXPECT_EQ(LoadIndex(dir.path()).error(), "gzip: invalid header");
}

}  // namespace
}  // namespace fh::search
