#include "core/status.h"

#include <boost/json.hpp>

#include <filesystem>
#include <map>

#include "archives/archives.h"
#include "http/client.h"
#include "http/reply.h"
#include "platform/pi.h"

namespace fh::core {

void handleStatus(const Library& lib, http::ResponseWriter& w, const http::Request&) {
  // Keys go out in sorted order.
  std::map<std::string, boost::json::value> out;

  ai::Engine::Snapshot ai = lib.engine ? lib.engine->currentLLM() : ai::Engine::Snapshot{"", "off", {}, "", ""};
  std::string llm = ai.state;
  if (lib.engine && lib.engine->external()) {
    auto health = archives::archiveClient().get(ai.address + "/health", 0);
    llm = health && health->status == 200 ? "ready" : "starting";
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
  if (!lib.kiwixAddress.empty()) {
    auto up = archives::archiveClient().get(lib.kiwixAddress + "/kiwix/catalog/v2/entries?count=1", 0);
    out["kiwix"] = up && up->status == 200 ? "ready" : "starting";
  }
  boost::json::object reply;
  for (auto& [k, v] : out) reply[k] = std::move(v);
  http::writeJSON(w, reply);
}

}  // namespace fh::core
