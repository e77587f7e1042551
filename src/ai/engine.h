// The offline AI: the model server (llama-server) run as a child program
// for the chosen tier, its loading watched, its writing speed measured, its
// failures told in plain sentences, and the browser's requests passed to it.
//
// Every stop and start is numbered (a generation); work started for one
// generation gives up as soon as another has begun, so late news of a
// replaced start never overwrites the current state.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ai/settings.h"
#include "http/request.h"
#include "platform/process.h"
#include "util/tasks.h"

namespace fh::ai {

struct EngineOptions {
  std::string programOverride;  // the option "llama-server"
  int readyTries = 900;         // health checks before giving up
  std::chrono::milliseconds readyEvery{1000};
};

class Engine {
 public:
  Engine(Settings& settings, EngineOptions opts);
  ~Engine();

  // Uses a model server that already runs at address (never started or
  // stopped here); its readiness is asked by the status reply.
  void useExternal(const std::string& address);
  bool external() const { return external_; }

  // (Re)starts the model server for the current choice. Whole restarts are
  // serialised, so a server started by a superseded restart is always stopped.
  void applySettings();
  // The same on a thread of the engine's own.
  void applySettingsInBackground();
  // Stops the model server (if any) and starts a new generation.
  void stopLLM();
  // Records a failure of generation g, unless a newer one has begun (or,
  // with whileStarting, unless it is no longer starting).
  void failLLM(uint64_t g, const std::string& message, bool whileStarting = false);

  struct Snapshot {
    std::string address;
    std::string state;  // "off", "starting", "ready", "failed"
    Tier tier;
    std::string label;
    std::string failure;
  };
  Snapshot currentLLM();

  // "/llm/": the model server's own requests, answers streamed piece by piece.
  void llmProxy(http::ResponseWriter& w, const http::Request& r);
  // "/api/settings".
  void handleSettings(http::ResponseWriter& w, const http::Request& r);
  boost::json::object settingsPayload(const http::Request& r);

  // The sharing part of the settings reply ("share"); set by whoever runs sharing.
  std::function<boost::json::value(const http::Request&)> sharePayload;

 private:
  void waitReady(uint64_t g, std::string address, Tier tier, const Cancel& cancel);
  void speedTest(uint64_t g, const std::string& address, const Tier& tier);
  // Whether generation g is current and still starting.
  bool stillStarting(uint64_t g);

  Settings& settings_;
  const EngineOptions opts_;
  bool external_ = false;  // fixed before any other thread runs

  std::mutex restartMu_;  // held through a whole applySettings; taken before either mutex below

  std::mutex mu_;  // the AI state mutex; guards the members below
  uint64_t generation_ = 0;
  std::string state_ = "off";
  std::string address_;
  Tier tier_;
  std::string label_;
  std::string failure_;
  std::shared_ptr<platform::Process> process_;

  // The engine's threads (watching the server, waiting for it, restarts);
  // declared last, so they are stopped and joined before anything above goes.
  TaskGroup tasks_;
};

}  // namespace fh::ai
