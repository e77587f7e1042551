// "/api/search" and "/api/docs" through the real program.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/http_client.h"
#include "support/program.h"

namespace fh::test {
namespace {

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A wrong status
// or content type is therefore recorded and the body is still parsed; a body that isn't JSON makes
// boost::json::parse throw, which fails the calling test.
boost::json::value getJSON(int port, const std::string& target) {
  Reply r = get(port, target);
  EXPECT_EQ(r.status, 200) << target;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  return boost::json::parse(r.body);
}

// A library of 25 guides and a book, each guide with one passage on boiling water.
void writeLibrary(const TempDir& lib) {
  // The array stays open through the loop: each guide ends in a comma, and the book added last
  // closes the list. A document's position here is the number its passages give as "d", so guide i
  // is 0 to 24 and the book is 25.
  std::string docs = "[";
  std::string chunks;
  for (int i = 0; i < 25; i++) {
    docs += "{\"title\":\"Guide " + std::to_string(i) + "\",\"path\":\"Guides/g" + std::to_string(i) +
            ".html\",\"folder\":\"Guides\",\"desc\":\"Guide\"},";
    chunks += "{\"d\":" + std::to_string(i) + ",\"p\":0,\"t\":\"Boil water " + std::string(i % 3 + 1, 'x') +
              " for one minute.\",\"a\":\"boil\"}\n";
  }
  // In a raw string both backslashes reach the file, where JSON reads them as one. The search test
  // expects that folder to be shown as "Books / Outdoors".
  docs += R"({"title":"Camp Book","path":"Books/Camp Book.pdf","folder":"Books\\Outdoors","desc":"A book","w":1.5}])";
  chunks += "{\"d\":25,\"p\":12,\"t\":\"Boiling water kills germs.\"}\n";
  lib.write("index/docs.json", docs);
  std::string plain = lib.write("index/chunks.jsonl", chunks);
  // gzip replaces chunks.jsonl with chunks.jsonl.gz, and -n keeps the name and time out of its
  // header. A failed ASSERT here returns from this helper only; the calling test carries on.
  ASSERT_EQ(std::system(("gzip -n " + plain).c_str()), 0);
}

TEST(SearchApiTest, SearchAndDocsThroughTheProgram) {
  TempDir lib;
  writeLibrary(lib);
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();

  // An n of 0, 21 or "abc" gives the default six hits instead of being clamped, while 20 is still
  // honoured. A question made only of common words, or no question at all, gives an empty list,
  // not an error. "boil" with in=books finds the book's "Boiling", so word endings don't have to
  // match.
  static const struct {
    const char* query;
    size_t count;
  } cases[] = {
      {"q=boil+water", 6},       {"q=boil+water&n=0", 6},  {"q=boil+water&n=21", 6}, {"q=boil+water&n=abc", 6},
      {"q=boil+water&n=20", 20}, {"q=boil+water&n=+3", 3}, {"q=how+do+I", 0},        {"n=5", 0},
      {"q=boil&in=books", 1},    {"q=germs&in=guides", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getJSON(port, std::string("/api/search?") + c.query).as_array().size(), c.count) << c.query;

  // "germs" stands in the book's passage alone, so exactly one hit can come back and each field
  // can be checked against known input.
  auto book = getJSON(port, "/api/search?q=germs").as_array();
  ASSERT_EQ(book.size(), 1u);
  const auto& hit = book[0].as_object();
  EXPECT_EQ(hit.at("kind"), "doc");
  EXPECT_EQ(hit.at("title"), "Camp Book");
  EXPECT_EQ(hit.at("where"), "Books / Outdoors — page 12");
  EXPECT_EQ(hit.at("link"), "/lib/Books/Camp%20Book.pdf#page=12");
  EXPECT_EQ(hit.at("snippet"), "Boiling water kills germs.");
  EXPECT_FALSE(hit.contains("more"));
  EXPECT_FALSE(hit.contains("prev"));
  // as_double throws unless the number was parsed as floating point, so the score has to be
  // written with a fraction or an exponent.
  EXPECT_GT(hit.at("score").as_double(), 0);
  // Key order as the app and the chat expect it.
  std::string body = get(port, "/api/search?q=germs").body;
  EXPECT_LT(body.find("\"kind\""), body.find("\"title\""));
  EXPECT_LT(body.find("\"text\""), body.find("\"score\""));

  auto docs = getJSON(port, "/api/docs").as_array();
  ASSERT_EQ(docs.size(), 26u);
  EXPECT_NE(
      get(port, "/api/docs")
          .body.find(
              R"({"title":"Camp Book","path":"Books/Camp Book.pdf","folder":"Books\\Outdoors","desc":"A book","w":1.5}])"),
      std::string::npos);
  // Guides were written without "w", and the answer doesn't add a default for it.
  EXPECT_FALSE(docs[0].as_object().contains("w"));
  EXPECT_EQ(request(port, "POST", "/api/docs").status, 200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// A second start maps the copy of the index the first one saved beside the
// settings, with the same answers; a damaged copy is made again.
TEST(SearchApiTest, TheSecondStartUsesTheSavedCopy) {
  DriveCopy drive;
  writeLibrary(drive.dir);
  const std::string image = drive.root() + "/Fernhold/bin/search-index.img";
  std::string answer, docs;
  // Size of the first complete copy; 0 means it isn't known yet.
  uintmax_t whole = 0;
  // Start 0 reads the files and saves a copy, start 1 uses that copy, and start 2 meets the copy
  // that was cut short at the end of start 1.
  for (int start = 0; start < 3; start++) {
    Program p(drive.program(), libraryArgs(drive.root(), unusedPort()));
    int port = p.port();
    ASSERT_GT(port, 0) << p.err();
    EXPECT_NE(p.out().find("Document index: 26 documents, 26 passages ("), std::string::npos) << p.out();
    const bool damaged = start == 2;
    EXPECT_EQ(
        p.out().find("The saved copy of the search index was not used (it is damaged); a new one is being made.") !=
            std::string::npos,
        damaged)
        << p.out();
    const std::string got = get(port, "/api/search?q=boil+water&n=20").body;
    if (start == 0) {
      answer = got;
      docs = get(port, "/api/docs").body;
    } else {
      EXPECT_EQ(got, answer);
      EXPECT_EQ(get(port, "/api/docs").body, docs);
    }
    // The copy is saved in the background after a start that read the files.
    auto saved = [&] {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(image, ec);
      // On the first start a file of whatever size will do. Later the size must equal the first
      // one, so on start 2 the shortened file doesn't count and the loop waits for its
      // replacement.
      return !ec && (whole == 0 || size == whole);
    };
    // Waits at most 100 times 50 ms, about five seconds.
    for (int i = 0; i < 100 && !saved(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(saved());
    if (start == 0) whole = std::filesystem::file_size(image);
    EXPECT_EQ(std::filesystem::file_size(image), whole) << "start " << start;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    // Cut only after wait() has returned, so no running program has the file mapped while it
    // shrinks.
    if (start == 1) std::filesystem::resize_file(image, whole - 3);
  }
}

TEST(SearchApiTest, TheDemoLibraryAnswers) {
  std::string demo = std::string(FERNHOLD_SOURCE_DIR) + "/demo";
  // Without the archive server: the demo's encyclopedia would start a
  // kiwix-serve that races the archive tests' own for the first free port.
  Program p(fernholdPath(), {"-nobrowser", "-nolaunch", "-root", demo, "-index", demo + "/index", "-port",
                             std::to_string(unusedPort()), "-kiwix-serve", "/nonexistent"});
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  // The text stops after the comma, leaving the passage count open.
  EXPECT_NE(p.out().find("Document index: 6 documents, "), std::string::npos) << p.out();
  auto water = getJSON(port, "/api/search?q=how+long+should+I+boil+water&n=3").as_array();
  ASSERT_FALSE(water.empty());
  EXPECT_EQ(water[0].at("link"), "/lib/Guides/water.html#boiling");
  auto co = getJSON(port, "/api/search?q=generator+fumes+headache&in=books").as_array();
  ASSERT_FALSE(co.empty());
  EXPECT_EQ(co[0].at("link"), "/lib/Books/Home%20Safety%20Handbook.pdf#page=2");
  // The hit's link opens the book itself.
  Reply book = get(port, "/lib/Books/Home%20Safety%20Handbook.pdf");
  EXPECT_EQ(book.status, 200);
  EXPECT_EQ(book.header("content-type"), "application/pdf");
  // A hit in the e-book opens it in the reader.
  auto seed = getJSON(port, "/api/search?q=save+seed+bean+pods+paper+bag&in=books").as_array();
  ASSERT_FALSE(seed.empty());
  EXPECT_EQ(seed[0].at("link"), "/lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub");
  Reply reader = get(port, "/lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub");
  EXPECT_EQ(reader.status, 302);
  EXPECT_EQ(reader.header("location"), "/lib/Books/A%20Kitchen%20Garden%20in%20Four%20Seasons.epub/");
}

// Three ways to fail: a document list cut off in the middle, a valid empty list beside passages
// that aren't gzip, and no index folder at all. In each case the program must still start, warn
// and answer both addresses with an empty array.
TEST(SearchApiTest, ADamagedOrMissingIndexAnswersWithEmptyLists) {
  TempDir damaged;
  damaged.write("index/docs.json", "[{\"title\":\"x\"");
  damaged.write("index/chunks.jsonl.gz", "junk");
  TempDir notGzip;
  notGzip.write("index/docs.json", "[]");
  notGzip.write("index/chunks.jsonl.gz", "not gzip at all");
  TempDir missing;
  for (const TempDir* lib : {&damaged, &notGzip, &missing}) {
    Program p(fernholdPath(), libraryArgs(lib->path(), unusedPort()));
    int port = p.port();
    ASSERT_GT(port, 0) << p.err();
    EXPECT_NE(p.out().find("WARNING: document search index not loaded: "), std::string::npos) << p.out();
    EXPECT_EQ(get(port, "/api/search?q=water").body, "[]\n");
    EXPECT_EQ(get(port, "/api/docs").body, "[]\n");
  }
}

}  // namespace
}  // namespace fh::test
