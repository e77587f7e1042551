// "/api/status" through the real program.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "support/http_client.h"
#include "support/program.h"
#include "support/web_server.h"

namespace fh::test {
namespace {

// Starts the real program on small temporary libraries and compares the JSON of "/api/status" with
// what the files and arguments should give. The tests make their files first, start the program,
// check its port and then ask through this helper. It records a failure on any status but 200 and
// returns the parsed object, with the raw text too when a pointer is given.
boost::json::object status(int port, std::string* raw = nullptr) {
  Reply r = get(port, "/api/status");
  EXPECT_EQ(r.status, 200);
  if (raw) *raw = r.body;
  return boost::json::parse(r.body).as_object();
}

TEST(StatusTest, ReportsIndexMapAIAndArchives) {
  TempDir lib;
  lib.write("index/docs.json", R"([{"title":"Water","path":"water.html"}])");
  lib.write("index/chunks.jsonl", "{\"d\":0,\"t\":\"Boil water\"}\n{\"d\":0,\"t\":\"Cool it\"}\n");
  // gzip puts chunks.jsonl.gz in place of the plain file, so the two chunks counted below must
  // come from the compressed one.
  ASSERT_EQ(std::system(("gzip -n " + lib.path() + "/index/chunks.jsonl").c_str()), 0);
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0);
  std::string raw;
  auto s = status(port, &raw);
  EXPECT_EQ(s.at("docs"), 1);
  EXPECT_EQ(s.at("chunks"), 2);
  EXPECT_EQ(s.at("llm"), "off");
  EXPECT_EQ(s.at("llmError"), "");
  EXPECT_EQ(s.at("model"), "");
  EXPECT_EQ(s.at("tier"), "");
  EXPECT_EQ(s.at("sources"), 0);
  EXPECT_EQ(s.at("kiwix"), "off");
  EXPECT_EQ(s.at("zims"), 0);
  EXPECT_EQ(s.at("map"), false);
  EXPECT_EQ(s.at("cairn"), false);
  // These depend on the machine running the test, so only type and presence are checked.
  EXPECT_TRUE(s.at("throttled").is_int64());
  EXPECT_TRUE(s.at("device").as_object().contains("cores"));
  // Keys in sorted order.
  std::vector<std::string> keys;
  // Boost.JSON keeps an object's keys in the order they were parsed, so this sees the order the
  // program wrote.
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << raw;

  // Written while the program runs: the map has to be noticed without a restart.
  lib.write("Map/data/index.json", "{}");
  EXPECT_EQ(status(port).at("map"), true);
}

TEST(StatusTest, AFailedAIAndAnArchiveServerThatIsNotUp) {
  TempDir lib;
  lib.write("AI-Offline/models/Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", "");
  Program p(fernholdPath(), {"-nobrowser", "-root", lib.path(), "-port", std::to_string(unusedPort()), "-model",
                             "quick", "-llama-server", "/nonexistent/llama-server", "-kiwix",
                             "http://127.0.0.1:" + std::to_string(unusedPort())});
  int port = p.port();
  ASSERT_GT(port, 0);
  // Wait for the printed failure first; asked sooner, the status might not hold the error yet.
  ASSERT_TRUE(p.waitFor("AI: The AI program could not start on this device (")) << p.out();
  auto s = status(port);
  EXPECT_EQ(s.at("llm"), "off");
  std::string error(s.at("llmError").as_string());
  EXPECT_EQ(error.rfind("The AI program could not start on this device (", 0), 0u) << error;
  EXPECT_NE(error.find(". Search still works."), std::string::npos);
  EXPECT_EQ(s.at("tier"), "quick");
  EXPECT_EQ(s.at("sources"), 3);
  EXPECT_EQ(s.at("words"), 120);
  // An address was given but nothing answers there, which is "starting" and not "off".
  EXPECT_EQ(s.at("kiwix"), "starting");
}

TEST(StatusTest, AnExternalAI) {
  int aiPort = unusedPort();
  auto fake = std::make_unique<Program>(std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers/fake-llama-server",
                                        std::vector<std::string>{"--port", std::to_string(aiPort)});
  ASSERT_TRUE(fake->waitFor("listening")) << fake->err();
  TempDir lib;
  std::string address = "http://127.0.0.1:" + std::to_string(aiPort);
  // The trailing slash is on purpose: the model's name below must come out without it.
  Program p(fernholdPath(), {"-nobrowser", "-root", lib.path(), "-port", std::to_string(unusedPort()), "-llm",
                             address + "/"});
  int port = p.port();
  ASSERT_GT(port, 0);
  auto s = status(port);
  EXPECT_EQ(s.at("llm"), "ready");
  EXPECT_EQ(s.at("model").as_string(), "AI at " + address);
  EXPECT_EQ(s.at("tier"), "standard");
  EXPECT_EQ(s.at("sources"), 6);
  EXPECT_EQ(s.at("words"), 220);
  EXPECT_EQ(p.out().find("Starting the AI"), std::string::npos);
  fake.reset();  // the external AI goes away; readiness is kept for a second
  // Polls every 100 ms for at most 3 seconds; the check after the loop turns a timeout into a
  // failure.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (status(port).at("llm") != "starting" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status(port).at("llm"), "starting");
}

TEST(StatusTest, PollingAsksTheArchiveServerAtMostOnceASecond) {
  TempDir site;
  site.write("kiwix/catalog/v2/entries", "<feed/>");
  WebServer archives(site.path());
  ASSERT_TRUE(archives.ok());
  TempDir lib;
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort(),
                                        {"-kiwix", "http://127.0.0.1:" + std::to_string(archives.port())}));
  int port = p.port();
  ASSERT_GT(port, 0);
  // Requests made during start-up must not count against the limit below.
  archives.clearLog();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; i++) EXPECT_EQ(status(port).at("kiwix"), "ready");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The cast drops the fraction: 40 polls in 0.4 s may cause 1 + 0 + 1 = 2 requests, in 2.5 s 1 +
  // 2 + 1 = 4.
  EXPECT_LE(archives.requests("catalog"), 1 + static_cast<int>(seconds) + 1) << archives.log();
}

}  // namespace
}  // namespace fh::test
