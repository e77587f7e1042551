/*
 * Runs the local model server as a child process and keeps one picture of it under mu_. A restart
 * resolves the tier, starts the child and leaves two tasks in tasks_: one waits for the child to
 * exit, the other polls its health and then measures its speed, which can lead to another restart
 * with a smaller tier. Request handlers work from a copy of that picture. Each task carries the
 * generation number of its start and has it compared before it changes the state. settings_.mu and
 * mu_ are taken one after the other, never together.
 */
#include "ai/engine.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "http/client.h"
#include "http/reply.h"
#include "http/server.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::ai {

namespace {

constexpr int kFirstPort = 8081;
constexpr std::string_view kSpeedPrompt =
    "{\"prompt\":\"In one short sentence, why should creek water be boiled before drinking?\",\"n_predict\":40,"
    "\"cache_prompt\":false}";

// What a wait for a child reports, in the words users see in the log line.
std::string endText(int status) {
  // An empty text tells the caller to leave out the bracketed reason. A status above 128 is read
  // as 128 plus a signal number, so 139 means signal 11, while 1 becomes "exit status 1".
  if (status == 0) return "";
  if (status > 128) {
    std::string s = strsignal(status - 128);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(status);
}

// File and Ctx are left out, so the browser sees neither the model's path nor its context size.
boost::json::object tierJSON(const Tier& t) {
  return boost::json::object{{"key", t.Key},         {"name", t.Name},   {"model", t.Model},
                             {"hint", t.Hint},       {"minGB", t.MinGB}, {"sources", t.Sources},
                             {"words", t.Words},     {"gpu", t.GPU},     {"have", t.Have}};
}

}  // namespace

Engine::Engine(Settings& settings, EngineOptions opts) : settings_(settings), opts_(std::move(opts)) {}
// Tasks end first, so that no background restart can put a new child into process_ after stopLLM
// has emptied it.
Engine::~Engine() {
  tasks_.stop();
  stopLLM();
}

void Engine::applySettingsInBackground() {
  tasks_.run([this](const Cancel&) { applySettings(); });
}

// The answer can be out of date once the lock is released, so waitReady checks again under the
// lock before it sets "ready".
bool Engine::stillStarting(uint64_t g) {
  std::lock_guard lock(mu_);
  return g == generation_ && state_ == "starting";
}

void Engine::useExternal(const std::string& address) {
  // Written without a lock, so this must be called before other threads use the engine. The state
  // stays "starting" because no task polls this server; llmProxy accepts that state and passes
  // requests on.
  external_ = true;
  std::lock_guard lock(mu_);
  tier_ = *findTier("standard");
  address_ = address;
  state_ = "starting";
  label_ = "AI at " + address;
}

void Engine::stopLLM() {
  std::lock_guard lock(mu_);
  // The number changes under the same lock as the kill, so the exit watcher woken by it finds its
  // own number stale and reports no failure. The watcher holds its own shared_ptr, so the reset
  // doesn't destroy the process it is waiting on.
  generation_++;
  if (process_) process_->kill();
  process_.reset();
}

void Engine::failLLM(uint64_t g, const std::string& message, bool whileStarting) {
  std::lock_guard lock(mu_);
  // With whileStarting, a timeout can't overwrite "ready" or an exit message that was recorded
  // first.
  if (g != generation_ || (whileStarting && state_ != "starting")) return;
  state_ = "failed";
  failure_ = message;
  // Without an address llmProxy answers 503 instead of trying a dead port.
  address_.clear();
  std::printf("AI: %s\n", message.c_str());
  std::fflush(stdout);
}

Engine::Snapshot Engine::currentLLM() {
  std::lock_guard lock(mu_);
  return Snapshot{address_, state_, tier_, label_, failure_};
}

void Engine::applySettings() {
  std::lock_guard restart(restartMu_);
  stopLLM();
  // stopLLM changes only the generation and process_, so the external server's address and state
  // survive this call.
  if (external_) return;

  Tier tier;
  {
    std::lock_guard lock(settings_.mu);
    auto [t, message] = settings_.resolve();
    tier = t;
    // An empty message leaves the old note alone, so the note speedTest writes before it restarts
    // the engine isn't wiped by that restart.
    if (!message.empty()) settings_.mine().Note = message;
  }
  uint64_t g;
  {
    std::lock_guard lock(mu_);
    // stopLLM has already raised the number once; this second step gives the new start a number of
    // its own, which a later stop will make stale.
    g = ++generation_;
    tier_ = tier;
    failure_.clear();
    address_.clear();
    if (tier.Key == "off") {
      state_ = "off";
      label_.clear();
      std::printf("AI: off (search only)\n");
      std::fflush(stdout);
      return;
    }
    state_ = "starting";
  }

  const std::string engineFolder = settings_.root + "/AI-Offline/engine";
  std::vector<std::string> subFolders = tier.GPU ? std::vector<std::string>{"vulkan-x64", "x64"}
                                                 : std::vector<std::string>{"x64"};
  std::string program = platform::findProgram("llama-server", opts_.programOverride, engineFolder, subFolders);
  if (program.empty()) {
    failLLM(g, "The AI program for this kind of device isn't on the drive (see START-ON-ANY-DEVICE). Search still works.");
    return;
  }
  auto port = http::freePort(kFirstPort);
  if (!port) {
    failLLM(g, "The AI program could not start on this device (" + port.error() + "). Search still works.");
    return;
  }
  // A full path: the model server runs in its own folder.
  const std::string model =
      absolutePath(tier.Key == "custom" ? tier.File : settings_.root + "/AI-Offline/models/" + tier.File);
  // Bound to loopback, so other devices on the network reach the model through llmProxy and not
  // directly.
  std::vector<std::string> args = {"-m", model, "-c", std::to_string(tier.Ctx), "-np", "1", "--timeout", "3600",
                                   "--host", "127.0.0.1", "--port", std::to_string(*port)};
  if (tier.GPU) {
    args.push_back("-ngl");
    args.push_back("99");
  }
  // Started without holding mu_, so status requests aren't held up while the system creates the
  // process.
  auto proc = platform::startProc(program, "llama-server.log", args);
  if (!proc) {
    failLLM(g, "The AI program could not start on this device (" + proc.error() + "). Search still works.");
    return;
  }
  std::shared_ptr<platform::Process> p = proc.value();
  const std::string address = "http://127.0.0.1:" + std::to_string(*port);
  std::string label = tier.Name + " — " + tier.Model;
  {
    std::lock_guard lock(mu_);
    if (g != generation_) {  // stopped while it started (the program is ending)
      // This child was never stored in process_, so the stopLLM that overtook it could not kill
      // it; it has to be ended and waited for here.
      p->kill();
      p->wait();
      return;
    }
    process_ = p;
    address_ = address;
    label_ = label;
  }
  std::printf("Starting the AI: %s\n", label.c_str());
  std::fflush(stdout);

  // An exit counts as a failure both while loading and when ready, even with status 0, so
  // whileStarting is not passed. On shutdown the kill makes wait() return, which lets this thread
  // finish.
  tasks_.run([this, g, p](const Cancel& cancel) {
    int status;
    {
      OnCancel end(cancel, [p] { p->kill(); });  // the engine is going away
      status = p->wait();
    }
    if (cancel.fired()) return;
    std::string why = endText(status);
    failLLM(g, "The AI stopped on this device" + (why.empty() ? "" : " (" + why + ")") +
                   ". Try a smaller AI in More > Offline AI settings, or use search only. Details: logs/llama-server.log");
  });
  tasks_.run([this, g, address, tier](const Cancel& cancel) { waitReady(g, address, tier, cancel); });
}

void Engine::waitReady(uint64_t g, std::string address, Tier tier, const Cancel& cancel) {
  http::Client client(std::chrono::seconds(5));
  // Ends as soon as this start is replaced or is no longer starting (the
  // server died, say): its message must stay.
  for (int i = 0; i < opts_.readyTries; i++) {
    // The pause comes before each check, so the defaults of 900 tries and 1000 ms give a model at
    // least 15 minutes to load.
    if (cancel.sleepFor(opts_.readyEvery) || !stillStarting(g)) return;
    auto health = client.get(address + "/health", 0);
    if (!health || health->status != 200) continue;
    {
      std::lock_guard lock(mu_);
      // Asked again because the health request ran without the lock, and a stop or a failure may
      // have come in meanwhile.
      if (g != generation_ || state_ != "starting") return;
      state_ = "ready";
    }
    std::printf("AI ready: %s\n", tier.Name.c_str());
    std::fflush(stdout);
    speedTest(g, address, tier);
    return;
  }
  failLLM(g, "The AI took too long to load on this device. Try a smaller AI in More > Offline AI settings.", true);
}

// A failed request or an unusable reply just ends the test: the AI stays ready and no speed is
// recorded.
void Engine::speedTest(uint64_t g, const std::string& address, const Tier& tier) {
  http::Client client(std::chrono::seconds(240));
  auto reply = client.post(address + "/completion", "application/json", kSpeedPrompt, 1 << 20);
  if (!reply) return;
  boost::system::error_code ec;
  auto v = boost::json::parse(reply->body, ec);
  if (ec || !v.is_object()) return;
  const auto* timings = v.get_object().if_contains("timings");
  const auto* pps = timings && timings->is_object() ? timings->get_object().if_contains("predicted_per_second") : nullptr;
  if (!pps || !pps->is_number()) return;
  const double tokens = pps->to_number<double>();
  if (!(tokens > 0)) return;
  {
    // The test can take minutes. If the server was replaced meanwhile, the figure must not trigger
    // a switch on the new start's behalf.
    std::lock_guard lock(mu_);
    if (g != generation_) return;
  }
  // Counts three quarters of a word per token: 4 tokens a second give 3 words, which is just
  // enough to keep Standard.
  const double w = 0.75 * tokens;
  bool switchToQuick = false;
  {
    std::lock_guard lock(settings_.mu);
    MachineSettings& m = settings_.mine();
    // Cut, not rounded, to one decimal: 2.99 is stored as 2.9. The limits below use the uncut
    // value.
    m.Speed[tier.Key] = std::trunc(10 * w) / 10;
    // The command-line choice outranks the saved mode. Only an automatic choice is stepped down or
    // advised against; a tier picked by hand stays.
    const bool onAuto = !settings_.modelOverride.empty() ? settings_.modelOverride == "auto"
                                                         : (m.Mode == "auto" || m.Mode.empty());
    char note[300];
    if (onAuto && tier.Key == "standard" && w < 3 && settings_.haveModel(*findTier("quick"))) {
      m.AutoTier = "quick";
      std::snprintf(note, sizeof note,
                    "Standard wrote only about %.1f words a second on this device, so the Quick AI was chosen. "
                    "You can change this in More > Offline AI settings.",
                    w);
      m.Note = note;
      switchToQuick = true;
    } else if (onAuto && tier.Key == "quick" && w < 1) {
      std::snprintf(note, sizeof note,
                    "The AI is very slow on this device (about %.1f words a second). Search-only (AI Off, in More > "
                    "Offline AI settings) may suit it better.",
                    w);
      m.Note = note;
    }
    // A failed save is only logged, so the new speed and any step-down still hold in memory for
    // this run.
    if (Status saved = settings_.save(); !saved) std::fprintf(stderr, "Settings: %s\n", saved.error().c_str());
  }
  std::printf("AI speed on this device: about %.1f words a second (%s)\n", w, tier.Name.c_str());
  std::fflush(stdout);
  // Called after the settings lock is released, because applySettings takes that lock itself and a
  // std::mutex can't be locked twice by one thread. Only Standard sets this flag, so Quick's own
  // test can't cause a further switch.
  if (switchToQuick) applySettings();
}

void Engine::llmProxy(http::ResponseWriter& w, const http::Request& r) {
  Snapshot s = currentLLM();
  // "starting" is let through once there is an address, so the browser can ask a loading server
  // for its health.
  if (s.address.empty() || s.state == "off" || s.state == "failed")
    return http::writeError(w, 503, "the AI is not running");
  // The min keeps substr from throwing when the path is shorter than four characters.
  std::string path = r.rawPath.substr(std::min<size_t>(4, r.rawPath.size()));  // "/llm/x" → "/x"
  http::ProxyOptions opts;
  opts.flushEachPiece = true;
  http::reverseProxy(w, r, s.address, path, opts);
}

boost::json::object Engine::settingsPayload(const http::Request& r) {
  std::string mode, note;
  boost::json::value speed = nullptr;
  bool fixed;
  {
    std::lock_guard lock(settings_.mu);
    const MachineSettings& m = settings_.mine();
    mode = !settings_.modelOverride.empty() ? settings_.modelOverride : m.Mode;
    note = m.Note;
    fixed = !settings_.modelOverride.empty();
    if (!m.Speed.empty()) {
      boost::json::object o;
      for (const auto& [k, v] : m.Speed) o[k] = v;
      speed = std::move(o);
    }
  }
  // Taken after the settings lock is released, as the two mutexes must not be nested. The mode and
  // the state may therefore come from slightly different moments.
  Snapshot s = currentLLM();
  boost::json::array list;
  for (Tier t : tiers()) {
    t.Have = settings_.haveModel(t);
    list.push_back(tierJSON(t));
  }
  boost::json::object out;
  out["mode"] = mode;
  out["tier"] = s.tier.Key;
  out["state"] = s.state;
  out["device"] = platform::toJSON(settings_.device);
  out["tiers"] = std::move(list);
  out["recommended"] = memoryPick(settings_.device);
  out["note"] = note;
  out["wordsPerSecond"] = std::move(speed);
  out["fixedByCommandLine"] = fixed;
  out["local"] = http::isLocal(r);
  // Calling an unset std::function would throw, so the reply carries null when no sharing part was
  // set.
  out["share"] = sharePayload ? sharePayload(r) : boost::json::value(nullptr);
  return out;
}

void Engine::handleSettings(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") return http::writeJSON(w, settingsPayload(r));
  if (!http::isLocal(r)) return http::writeError(w, 403, "only the device running the library can change this");
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !(v.is_object() || v.is_null())) return http::writeError(w, 400, "bad request");
  const boost::json::value* m = v.is_object() ? v.get_object().if_contains("mode") : nullptr;
  if (m && !m->is_string() && !m->is_null()) return http::writeError(w, 400, "bad request");
  const std::string mode = m && m->is_string() ? std::string(m->get_string()) : "";
  if (mode != "auto" && (!findTier(mode))) return http::writeError(w, 400, "unknown AI choice");
  std::string notKept;  // why the choice was not kept; the reply is written after the lock
  {
    std::lock_guard lock(settings_.mu);
    MachineSettings& mine = settings_.mine();
    // Both old values are kept so that a failed save can be undone completely, the command-line
    // override included.
    const MachineSettings before = mine;
    const std::string overrideBefore = settings_.modelOverride;
    mine.Mode = mode;
    mine.Note.clear();
    // Choosing "auto" forgets an earlier step-down, so the automatic choice begins afresh.
    if (mode == "auto") mine.AutoTier.clear();
    settings_.modelOverride.clear();
    if (Status saved = settings_.save(); !saved) {
      // Not kept, so not used either: the choice would be gone at the next start.
      mine = before;
      settings_.modelOverride = overrideBefore;
      std::fprintf(stderr, "Settings: %s\n", saved.error().c_str());
      notKept = saved.error();
    }
  }
  if (!notKept.empty())
    return http::writeError(w, 500, "This device's settings file could not be saved (" + notKept +
                                        "), so the AI choice was not changed.");
  applySettingsInBackground();
  // Gives the background restart a moment, so the reply often shows the new state already; nothing
  // depends on it having finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  http::writeJSON(w, settingsPayload(r));
}

}  // namespace fh::ai
