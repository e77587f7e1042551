#include "ai/engine.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../http/recording_writer.h"
#include "support/program.h"

namespace fh::ai {
namespace {

// A fixed device description, so the results do not depend on the memory or processor of the
// machine running the tests.
platform::Device bigMachine() {
  platform::Device d;
  d.OS = "linux";
  d.Arch = "amd64";
  d.RAMGB = 16;
  d.Cores = 4;
  return d;
}

// An engine with the stand-in model server, checking health every 50 ms.
// Engines own their threads: each test's engine ends with the test.
std::unique_ptr<Engine> newEngine(Settings& s, int tries) {
  // The number of tries times 50 ms is the time a server gets to load: 4 tries are about 0.2 s, 60
  // are 3 s.
  return std::make_unique<Engine>(
      s, EngineOptions{std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers/fake-llama-server", tries,
                       std::chrono::milliseconds(50)});
}

// The folder is declared before the settings because members are built in that order and the
// settings need its path. Tests declare this before their engine, so the engine is destroyed
// first.
struct QuickSetup {
  QuickSetup() : settings(root.path(), bigMachine()) {
    root.write("AI-Offline/models/Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", "");
    settings.load(root.path() + "/settings.json");
    // Set after load, so nothing load does can replace it.
    settings.modelOverride = "quick";
  }
  test::TempDir root;
  Settings settings;
};

TEST(EngineTest, GivesUpOnAServerThatNeverLoads) {
  QuickSetup q;
  // A child process gets a copy of the environment as it starts, so the variable is needed only
  // around applySettings. Removing it afterwards keeps it from later tests in this process.
  setenv("FAKE_LLAMA_LOAD", "1000", 1);
  auto engine = newEngine(q.settings, 4);
  Engine& e = *engine;
  e.applySettings();
  unsetenv("FAKE_LLAMA_LOAD");
  EXPECT_EQ(e.currentLLM().state, "starting");
  EXPECT_EQ(e.currentLLM().label, "Quick — Qwen 2.5 1.5B (small AI)");
  // Waits up to 5 s for something due after about 0.2 s, which leaves room for a busy machine, and
  // ends as soon as the state changes.
  for (int i = 0; i < 100 && e.currentLLM().state == "starting"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto now = e.currentLLM();
  EXPECT_EQ(now.state, "failed");
  EXPECT_EQ(now.failure, "The AI took too long to load on this device. Try a smaller AI in More > Offline AI settings.");
  EXPECT_EQ(now.address, "");
  EXPECT_EQ(now.tier.Key, "quick");
  e.stopLLM();
}

TEST(EngineTest, AServerThatDiesWhileLoadingKeepsItsMessage) {
  QuickSetup q;
  setenv("FAKE_LLAMA_LOAD", "1000", 1);
  setenv("FAKE_LLAMA_EXIT", "3:0.2", 1);
  // Checks for 3 seconds: the server dies well inside them, however slowly
  // it starts on a busy machine.
  auto engine = newEngine(q.settings, 60);
  // Capture ends before the expectations below, so that their own failure messages still reach the
  // console.
  testing::internal::CaptureStdout();
  engine->applySettings();
  unsetenv("FAKE_LLAMA_LOAD");
  unsetenv("FAKE_LLAMA_EXIT");
  // Past the time the readiness checks would have given up.
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  auto now = engine->currentLLM();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(now.state, "failed");
  // Searching backwards from position 0 can only match at the start, so this checks a prefix. The
  // 3 is the one given in FAKE_LLAMA_EXIT.
  EXPECT_EQ(now.failure.rfind("The AI stopped on this device (exit status 3)", 0), 0u) << now.failure;
  EXPECT_EQ(console.find("took too long"), std::string::npos) << console;
}

TEST(EngineTest, AnEngineGoingAwayEndsItsServerAndThreads) {
  QuickSetup q;
  setenv("FAKE_LLAMA_LOAD", "1000", 1);
  // 1000 checks at 50 ms last 50 s, so a destructor that waited for them to run out would miss the
  // 5 s limit below.
  auto engine = newEngine(q.settings, 1000);
  engine->applySettings();
  unsetenv("FAKE_LLAMA_LOAD");
  ASSERT_EQ(engine->currentLLM().state, "starting");
  auto started = std::chrono::steady_clock::now();
  engine.reset();  // joins the watcher and the readiness checks
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A library root and a model server named relative to our working folder:
// the server runs in its own folder, so it is started by its full path and
// given the model's full path.
TEST(EngineTest, RelativeNamesReachTheModelServerAsFullPaths) {
  namespace fs = std::filesystem;
  test::TempDir root;
  const std::string model = root.write("AI-Offline/models/Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", "");
  Settings settings(fs::relative(root.path()).string(), bigMachine());
  settings.load(root.path() + "/settings.json");
  settings.modelOverride = "quick";
  const std::string record = root.path() + "/starts.jsonl";
  setenv("FAKE_LLAMA_RECORD", record.c_str(), 1);
  Engine e(settings, EngineOptions{fs::relative(std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers/fake-llama-server")
                                       .string(),
                                   400, std::chrono::milliseconds(50)});
  e.applySettings();
  unsetenv("FAKE_LLAMA_RECORD");
  // Allows 20 s, the same as the engine's own 400 checks at 50 ms.
  for (int i = 0; i < 400 && e.currentLLM().state == "starting"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(e.currentLLM().state, "ready") << e.currentLLM().failure;
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "the model server did not start";
  const boost::json::array argv = boost::json::parse(line).at("argv").as_array();
  ASSERT_GE(argv.size(), 3u);
  const std::string m(argv[2].as_string());
  EXPECT_EQ(argv[1], "-m");
  EXPECT_EQ(m.front(), '/') << m;
  // Compares the files themselves rather than the spelling of their paths; the check before it is
  // what demands a full path.
  EXPECT_TRUE(fs::equivalent(m, model)) << m;
  e.stopLLM();
}

TEST(EngineTest, OffAndRefusalsFromOtherDevices) {
  QuickSetup q;
  q.settings.modelOverride = "off";
  auto engine = newEngine(q.settings, 4);
  Engine& e = *engine;
  e.applySettings();
  auto now = e.currentLLM();
  EXPECT_EQ(now.state, "off");
  EXPECT_EQ(now.label, "");
  EXPECT_EQ(now.tier.Key, "off");

  http::RecordingWriter w;
  http::Request r = http::makeRequest("POST", "/api/settings");
  r.remoteAddr = "192.0.2.7:5000";
  r.body = R"({"mode":"quick"})";
  // The request asks for a mode the other tests use, so the refusal is about the sender's address.
  e.handleSettings(w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "only the device running the library can change this\n");

  http::RecordingWriter proxy;
  e.llmProxy(proxy, http::makeRequest("GET", "/llm/health"));
  EXPECT_EQ(proxy.status, 503);
}

}  // namespace
}  // namespace fh::ai
