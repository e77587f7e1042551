/*
 * Holds the table of AI sizes, keeps the choices of every machine that shares the drive, and
 * decides which size this machine runs. load fills a map keyed by a description of the hardware
 * and sets the path that save later writes the whole map to. resolve turns this machine's entry,
 * the override and the model files present into one tier.
 */
#include "ai/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/json.h"
#include "util/strings.h"
#include "util/files.h"

namespace fh::ai {

namespace fs = std::filesystem;

// Rows follow the member order of Tier. The list is built once and stays, so pointers from
// findTier remain valid. memoryPick repeats the 3.2 and 6 GB limits in its own code, so the two
// change together.
const std::vector<Tier>& tiers() {
  static const std::vector<Tier> kTiers = {
      {"off", "Off", "Search only", "Works on any device. You read the matching pages yourself.", "", 0, 0, 0, 0,
       false, false},
      {"quick", "Quick", "Qwen 2.5 1.5B (small AI)",
       "Phones, tablets and older computers (4 GB+ memory). Short, simple answers — check the sources.",
       "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", 3.2, 4096, 3, 120, false, false},
      {"standard", "Standard", "Llama 3.2 3B",
       "Most laptops and good tablets (8 GB+ memory). Good answers in about a minute.",
       "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 6, 8192, 6, 220, false, false},
      {"smart", "Smart", "Llama 3.1 8B", "Computers with 16 GB+ memory. Better answers, about 3 times slower.",
       "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 12, 8192, 6, 220, false, false},
      {"gpu", "Graphics card", "Qwen 2.5 7B on the graphics card",
       "Only for computers with a graphics card that has 6 GB+ of its own memory. Fastest when it works.",
       "Qwen2.5-7B-Instruct-Q4_K_M.gguf", 8, 8192, 6, 220, true, false},
  };
  return kTiers;
}

const Tier* findTier(std::string_view key) {
  for (const auto& t : tiers())
    if (t.Key == key) return &t;
  return nullptr;
}

Tier customTier(const std::string& path) {
  std::error_code ec;
  return Tier{"custom", "Custom", fs::path(path).filename().string(), "", path, 0, 8192, 6, 220, false,
              fs::exists(path, ec)};
}

std::string machineKey(const platform::Device& d) {
  char buf[512];
  // Saved entries are found by this text, so a change of format would orphan them. Memory is
  // rounded: 15.6 becomes 16GB.
  std::snprintf(buf, sizeof buf, "%s|%s|%s|%.0fGB|%d", platform::hostName().c_str(), d.OS.c_str(), d.Arch.c_str(),
                d.RAMGB, d.Cores);
  return buf;
}

std::string memoryPick(const platform::Device& d) {
  if (d.RAMGB != 0) return d.RAMGB >= 6 ? "standard" : d.RAMGB >= 3.2 ? "quick" : "off";
  return d.OS == "android" ? "quick" : "standard";
}

// key is built from the member device, since the parameter has been moved from; this relies on
// device being declared before key.
Settings::Settings(std::string r, platform::Device d)
    : root(std::move(r)), device(std::move(d)), key(machineKey(device)) {}

namespace {

std::string stringOf(const boost::json::object& o, std::string_view k) { return json::textAt(o, k).value_or(""); }

MachineSettings decodeMachine(const boost::json::value& v) {
  MachineSettings m;
  // Replaces the default "auto", so an entry without a mode reads as empty, which resolve treats
  // as auto.
  m.Mode = "";
  if (!v.is_object()) return m;
  const auto& o = v.get_object();
  m.Mode = stringOf(o, "mode");
  m.AutoTier = stringOf(o, "autoTier");
  m.Note = stringOf(o, "note");
  if (auto* s = o.if_contains("wordsPerSecond"); s && s->is_object())
    for (const auto& [tier, speed] : s->get_object())
      if (speed.is_number()) m.Speed[std::string(tier)] = speed.to_number<double>();
  if (auto* s = o.if_contains("share"); s && s->is_bool()) m.Share = s->get_bool();
  return m;
}

}  // namespace

void Settings::load(const std::string& file) {
  path = file;
  machines.clear();
  if (auto read = readFile(file)) {
    const std::string& text = *read;
    if (!trimSpace(text).empty()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(text, ec);
      const boost::json::value* list = !ec && v.is_object() ? v.get_object().if_contains("machines") : nullptr;
      if (list && list->is_object())
        for (const auto& [k, entry] : list->get_object()) machines[std::string(k)] = decodeMachine(entry);
    }
  }
  if (!machines.count(key)) machines[key] = MachineSettings{};
}

Status Settings::save() {
  // Keys in sorted order throughout.
  boost::json::object all;
  // The JSON object keeps insertion order, so members are added alphabetically and a new one
  // belongs at its place. It also needs reading in decodeMachine, or the next load and save would
  // lose it.
  for (const auto& [k, m] : machines) {
    boost::json::object o;
    if (!m.AutoTier.empty()) o["autoTier"] = m.AutoTier;
    o["mode"] = m.Mode;
    if (!m.Note.empty()) o["note"] = m.Note;
    if (m.Share) o["share"] = true;
    if (!m.Speed.empty()) {
      boost::json::object speed;
      for (const auto& [tier, w] : m.Speed) speed[tier] = w;
      o["wordsPerSecond"] = std::move(speed);
    }
    all[k] = std::move(o);
  }
  boost::json::object top;
  top["machines"] = std::move(all);
  auto text = json::encodeIndented(top, "  ");
  if (!text) return fail(text.error());

  return writeStateFile(path, *text + "\n", 0644);
}

bool Settings::haveModel(const Tier& t) const {
  if (t.Key == "off") return true;
  std::error_code ec;
  return fs::exists(root + "/AI-Offline/models/" + t.File, ec);
}

std::pair<Tier, std::string> Settings::resolve() {
  const MachineSettings& m = mine();
  std::string choice = !modelOverride.empty() ? modelOverride : m.Mode;
  if (choice == "fast") choice = "standard";
  // Returned before the loop below, whose haveModel would look for the path inside the models
  // folder.
  if (iendsWith(choice, ".gguf")) return {customTier(choice), ""};
  if (choice == "auto" || choice.empty()) choice = !m.AutoTier.empty() ? m.AutoTier : memoryPick(device);
  const Tier* t = findTier(choice);
  if (!t) t = findTier(memoryPick(device));
  std::string message;
  // Steps down until a model file is found: with only Quick present, gpu goes to smart, standard,
  // then quick. "off" needs no file, so the loop ends.
  while (!haveModel(*t)) {
    std::string next = t->Key == "gpu" ? "smart" : t->Key == "smart" ? "standard" : t->Key == "standard" ? "quick" : "off";
    // The one step up: a 5.5 GB machine is offered Quick, but if only Standard is on the drive it
    // gets that rather than off. Standard's file is checked first, so the two cannot alternate.
    if (t->Key == "quick" && device.RAMGB >= 5 && haveModel(*findTier("standard"))) next = "standard";
    const Tier* n = findTier(next);
    message = "The " + t->Name + " AI isn't on this drive, so " + n->Name + " is used instead.";
    t = n;
  }
  return {*t, message};
}

}  // namespace fh::ai
