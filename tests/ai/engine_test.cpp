#include "ai/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../http/recording_writer.h"
#include "support/program.h"

namespace fh::ai {
namespace {

platform::Device bigMachine() {
  platform::Device d;
  d.OS = "linux";
  d.Arch = "amd64";
  d.RAMGB = 16;
  d.Cores = 4;
  return d;
}

// Engines and what they use live to the end of the test program: their
// background threads may still be finishing when a test ends.
template <class T>
T* kept(T* p) {
  static auto* all = new std::vector<const void*>;
  all->push_back(p);
  return p;
}

Engine& newEngine(Settings& s, int tries) {
  return *kept(new Engine(s, EngineOptions{std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers/fake-llama-server",
                                           tries, std::chrono::milliseconds(50)}));
}

TEST(EngineTest, GivesUpOnAServerThatNeverLoads) {
  auto* root = kept(new test::TempDir);
  root->write("AI-Offline/models/Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", "");
  auto* s = kept(new Settings(root->path(), bigMachine()));
  s->load(root->path() + "/settings.json");
  s->modelOverride = "quick";
  setenv("FAKE_LLAMA_LOAD", "1000", 1);
  Engine& e = newEngine(*s, 4);
  e.applySettings();
  unsetenv("FAKE_LLAMA_LOAD");
  EXPECT_EQ(e.currentLLM().state, "starting");
  EXPECT_EQ(e.currentLLM().label, "Quick — Qwen 2.5 1.5B (small AI)");
  for (int i = 0; i < 100 && e.currentLLM().state == "starting"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto now = e.currentLLM();
  EXPECT_EQ(now.state, "failed");
  EXPECT_EQ(now.failure, "The AI took too long to load on this device. Try a smaller AI in More > Offline AI settings.");
  EXPECT_EQ(now.address, "");
  EXPECT_EQ(now.tier.Key, "quick");
  e.stopLLM();
}

TEST(EngineTest, OffAndRefusalsFromOtherDevices) {
  auto* root = kept(new test::TempDir);
  auto* s = kept(new Settings(root->path(), bigMachine()));
  s->load(root->path() + "/settings.json");
  s->modelOverride = "off";
  Engine& e = newEngine(*s, 4);
  e.applySettings();
  auto now = e.currentLLM();
  EXPECT_EQ(now.state, "off");
  EXPECT_EQ(now.label, "");
  EXPECT_EQ(now.tier.Key, "off");

  http::RecordingWriter w;
  http::Request r = http::makeRequest("POST", "/api/settings");
  r.remoteAddr = "192.0.2.7:5000";
  r.body = R"({"mode":"quick"})";
  e.handleSettings(w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "only the device running the library can change this\n");

  http::RecordingWriter proxy;
  e.llmProxy(proxy, http::makeRequest("GET", "/llm/health"));
  EXPECT_EQ(proxy.status, 503);
}

}  // namespace
}  // namespace fh::ai
