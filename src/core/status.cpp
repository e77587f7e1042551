#include "core/status.h"

#include <boost/json.hpp>

#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>

#include "archives/archives.h"
#include "http/client.h"
#include "http/reply.h"
#include "platform/pi.h"

namespace fh::core {

namespace {

// Whether a peer answers 200 at url, asked at most once a second however
// often the status is polled; concurrent callers wait for the one probe.
bool peerReady(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::time_point at;
    bool ready = false;
  };
  static std::mutex mu;
  static std::map<std::string, Seen> seen;  // guarded by mu
  std::lock_guard lock(mu);
  auto it = seen.find(url);
  if (it != seen.end() && Clock::now() - it->second.at < std::chrono::seconds(1)) return it->second.ready;
  // Read the (small) answer whole so that the connection can be used again.
  auto up = archives::archiveClient().get(url, 1 << 16);
  bool ready = up && up->status == 200;
  seen[url] = {Clock::now(), ready};
  return ready;
}

}  // namespace

void handleStatus(const Library& lib, http::ResponseWriter& w, const http::Request&) {
  // Keys go out in sorted order.
  std::map<std::string, boost::json::value> out;

  ai::Engine::Snapshot ai = lib.engine ? lib.engine->currentLLM() : ai::Engine::Snapshot{"", "off", {}, "", ""};
  std::string llm = ai.state;
  if (lib.engine && lib.engine->external()) {
    llm = peerReady(ai.address + "/health") ? "ready" : "starting";
  }
  if (llm == "failed") llm = "off";  // llmError says why

  out["docs"] = lib.index ? lib.index->Docs.size() : 0;
  out["chunks"] = lib.index ? lib.index->Chunks.size() : 0;
  out["model"] = ai.label;
  out["zims"] = lib.archiveCount;
  out["llm"] = llm;
  out["llmError"] = ai.failure;
  out["tier"] = ai.tier.Key;
  out["sources"] = ai.tier.Sources;
  out["words"] = ai.tier.Words;
  out["device"] = platform::toJSON(lib.device);
  out["kiwix"] = "off";
  out["throttled"] = platform::piThrottled();
  out["cairn"] = platform::inCairnCan();
  std::error_code ec;
  out["map"] = std::filesystem::exists(lib.root + "/Map/data/index.json", ec);
  for (const auto& [key, value] : platform::piHealth()) {
    if (key == "tempC") out[key] = value;
    else out[key] = static_cast<int64_t>(value);
  }
  if (lib.kiwix) {
    const std::string address = lib.kiwix->address();
    if (!address.empty())
      out["kiwix"] = peerReady(address + "/kiwix/catalog/v2/entries?count=1") ? "ready" : "starting";
    else if (lib.kiwix->state() == archives::ArchiveServer::State::kStarting)
      out["kiwix"] = "starting";
  }
  boost::json::object reply;
  for (auto& [k, v] : out) reply[k] = std::move(v);
  http::writeJSON(w, reply);
}

}  // namespace fh::core
