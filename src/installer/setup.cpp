/*
 * Serves the installer page and its JSON requests, and runs the kit's script as a child process. A
 * plan request runs the script to its end and keeps the answer per destination. A start request
 * launches a download and leaves two threads behind: one collects the output, the other waits for
 * the exit and records the result in job_, which the progress request reports. jobMu_ guards job_,
 * planMu_ the kept plans and threadsMu_ the thread list. Where both are held, jobMu_ is taken
 * before threadsMu_, and threads are joined without jobMu_ because they need it to finish.
 */
#include "installer/setup.h"

#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "assets/embedded.h"
#include "http/reply.h"
#include "platform/drives.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::installer {

namespace {

// Checked against the unfinished rest of the buffer after each read, so the buffer stays below
// about 1 MiB plus one 64 KiB chunk.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kOutLines = 60;
constexpr std::chrono::seconds kPlanFresh(600);

// Adds a slash only where one is missing: "/media/usb" and "/media/usb/" both give
// "/media/usb/Mosswell" for "Mosswell". An empty a gives b alone, a relative path, so callers
// check for an empty destination themselves.
std::string joinPath(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return a.back() == '/' ? a + std::string(b) : a + "/" + std::string(b);
}

std::string libraryFolderOf(const std::string& dest) { return joinPath(dest, kLibraryFolder); }

// Reads fd line by line, calling each for every line (without its "\n").
// Ends at the end of the output, at a line longer than kMaxLine, or at the
// deadline; says which.
enum class LinesEnd { kEnd, kTooLong, kTimeOut };
template <typename Each>
LinesEnd forEachLine(int fd, std::optional<std::chrono::steady_clock::time_point> deadline, Each each) {
  std::string buf;
  char chunk[64 * 1024];
  for (;;) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return LinesEnd::kTimeOut;
      pollfd p{fd, POLLIN, 0};
      // Waiting at most a second at a time keeps the cast to int in range, and the loop then looks
      // at the deadline again even if no output comes.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return LinesEnd::kEnd;
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // With "ab\ncd\nef" in the buffer, each gets "ab" and "cd", and "ef" stays for the next read.
    // The views point into buf, so each must copy what it wants to keep.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      each(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    if (buf.size() > kMaxLine) return LinesEnd::kTooLong;
  }
  // A last line without a newline still counts at the end of the output; after a timeout or an
  // overlong line the unfinished rest is dropped.
  if (!buf.empty()) each(std::string_view(buf));
  return LinesEnd::kEnd;
}

std::string lastBytes(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // strftime's own offset has no colon, so the zone is built by hand: -12600 seconds gives 12600 /
  // 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  return out + zone;
}

Installer::Installer(std::string kitFolder, std::string token, InstallerOptions options)
    : kit_(std::move(kitFolder)), token_(std::move(token)), options_(std::move(options)) {}

// The worker threads use this object's members, so they must be joined before those are destroyed.
Installer::~Installer() { shutdown(); }

// Kills the running script first so that the waiter's wait can return, then joins. The list is
// swapped out so that threadsMu_ is not held during the joins; a second call finds it empty and
// does nothing more.
void Installer::shutdown() {
  stopJob();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(threadsMu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void Installer::stopJob() {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(jobMu_);
    if (job_.running) {
      // Set before the kill, so that waitFor() reports a stop and not a failure. running stays
      // true until waitFor() has seen the exit, and until then a new start is refused.
      job_.stopped = true;
      proc = job_.proc;
    }
  }
  // Outside the lock: the waiter records the end under it.
  if (proc) platform::killTree(*proc);
}

void Installer::joinFinished() {
  std::lock_guard lock(threadsMu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is the last thing a worker sets, so this join hardly waits; workers still busy are
    // left in the list.
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<ScriptCommand> Installer::installerCmd(const std::vector<std::string>& args) const {
  // A shell given with a slash is used as it stands; a bare name is looked up, and an empty result
  // means it was not found.
  std::string shell = options_.shell.find('/') == std::string::npos ? platform::lookPath(options_.shell) : options_.shell;
  if (shell.empty())
    return fail("the installer script needs PowerShell, and it is not on this computer. Install PowerShell (the "
                "\"" + options_.shell + "\" program), then start the installer again.");
  ScriptCommand c{shell, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", joinPath(kit_, kScriptName)}, kit_};
  // PowerShell hands everything after the -File script to that script, so args must come last.
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

// The returned handler keeps a pointer to this Installer, which must outlive the server's use of
// it.
http::HandlerFunc Installer::guarded(http::HandlerFunc h) const {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!guardPasses(r, token_)) return http::writeError(w, 403, "forbidden");
    h(w, r);
  };
}

void Installer::handlePage(http::ResponseWriter& w, http::Request& r) {
  // Only the Host is checked here, not the token: this page is what gives the browser the token in
  // the first place.
  if (!localHost(r)) return http::writeError(w, 403, "forbidden");
  if (r.path != "/") return http::writeError(w, 404, "404 page not found");
  std::string page(assets::find("installer/index.html").value_or(""));
  // 15 is the length of the placeholder, and only its first occurrence is replaced. This comes
  // before the area words go in, so nothing in those words can be taken for the placeholder.
  if (size_t at = page.find("__SETUP_TOKEN__"); at != std::string::npos) page.replace(at, 15, token_);
  page = areaPage(page, areaWords(kit_));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page carries the token, so browsers are told to keep no copy.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(page);
}

void Installer::handleDrives(http::ResponseWriter& w, http::Request&) {
  boost::json::array drives;
  for (platform::Drive d : platform::listDrives()) {
    d.HasLibrary = platform::isDir(libraryFolderOf(d.Path));
    drives.push_back(platform::toJSON(d));
  }
  http::writeJSON(w, boost::json::object{{"drives", std::move(drives)}, {"os", "linux"}});
}

// Answers with the script's size plan, the drive's file system and the choices saved there
// earlier. planMu_ is held only to look up and to store, not while the script runs, so a slow
// check does not block others. Two requests for the same new destination may therefore both run
// the script, and the later answer is kept.
void Installer::handlePlan(http::ResponseWriter& w, http::Request& r) {
  const std::string dest(trimSpace(r.queryValue("dest")));
  if (dest.empty()) return http::writeError(w, 400, "choose a drive or folder first");
  if (!platform::isDir(dest))
    return http::writeError(w, 400, "That folder doesn't exist. Plug the drive in, or type a folder that exists.");

  std::optional<std::string> plan;
  {
    std::lock_guard lock(planMu_);
    auto it = plans_.find(dest);
    if (it != plans_.end() && std::chrono::steady_clock::now() - it->second.at < kPlanFresh) plan = it->second.data;
  }
  if (!plan) {
    const std::string couldNot = "The installer could not check the sizes. Is this computer online?\n\n";
    auto cmd = installerCmd({"-Destination", dest, "-PlanJson"});
    if (!cmd) return http::writeError(w, 502, couldNot + cmd.error());
    auto started = platform::startPiped(cmd->program, cmd->args, cmd->workDir);
    if (!started) return http::writeError(w, 502, couldNot + "could not start the installer: " + started.error());
    std::string tail;  // the output's trimmed lines, the newest 64 KiB
    std::optional<std::string> last;
    LinesEnd end = forEachLine(started->out, std::chrono::steady_clock::now() + options_.planTimeout,
                               [&](std::string_view raw) {
                                 std::string_view line = trimSpace(raw);
                                 // The prefix is 9 characters long; if the script prints several
                                 // such lines, the last one wins.
                                 if (line.rfind("PLANJSON:", 0) == 0) last = std::string(line.substr(9));
                                 tail.append(line).append("\n");
                                 // Cutting only beyond 128 KiB, back to 64 KiB, avoids moving the
                                 // text at every line.
                                 if (tail.size() > 128 * 1024) tail.erase(0, tail.size() - 64 * 1024);
                               });
    ::close(started->out);
    if (end == LinesEnd::kEnd) {
      started->proc->wait();
    } else {
      platform::killTree(*started->proc);
      tail += end == LinesEnd::kTimeOut ? "(the installer took too long and was stopped)"
                                        : "(the installer wrote a line too long to read and was stopped)";
    }
    boost::system::error_code ec;
    // Parsed here only to check it: a plan enters plans_ only after passing, so the parse in the
    // reply below cannot fail on it. A good plan line counts even if the script was stopped
    // afterwards.
    if (last) (void)boost::json::parse(*last, ec);
    if (!last || ec) return http::writeError(w, 502, couldNot + lastBytes(trimSpace(tail), 600));
    plan = *last;
    std::lock_guard lock(planMu_);
    // Failures are not kept, so the next request runs the script again.
    plans_[dest] = PlanEntry{std::chrono::steady_clock::now(), *plan};
  }

  // Stays null when there is no choices file or it is not valid JSON; neither is an error for the
  // page.
  boost::json::value saved = nullptr;
  if (auto text = readFile(joinPath(libraryFolderOf(dest), "_choices.json"))) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*text, ec);
    if (!ec) saved = std::move(v);
  }
  http::writeJSON(w, boost::json::object{
                         {"fs", platform::fsTypeOf(dest)}, {"plan", boost::json::parse(*plan)}, {"saved", saved}});
}

// Checks the request, saves the choices, starts the script, then fills job_ and starts its two
// threads. Each step that can fail comes before job_ is touched, so a refused start leaves the
// last job's result readable.
void Installer::handleStart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::writeError(w, 405, "POST only");
  StartRequest s;
  {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return http::writeError(w, 400, "bad request");
    const boost::json::object& o = v.as_object();
    bool ok = true;
    // A missing or null key leaves the default; a value of another type makes the whole request
    // bad.
    auto text = [&](const char* key, std::string& into) {
      if (const boost::json::value* x = o.if_contains(key)) {
        if (x->is_string()) into = std::string(x->as_string());
        else if (!x->is_null()) ok = false;
      }
    };
    auto number = [&](const char* key, double& into) {
      if (const boost::json::value* x = o.if_contains(key)) {
        if (x->is_number()) into = x->to_number<double>();
        else if (!x->is_null()) ok = false;
      }
    };
    text("dest", s.Dest);
    text("wiki", s.Wiki);
    text("region", s.Region);
    number("totalGB", s.TotalGB);
    number("reserveGB", s.ReserveGB);
    if (const boost::json::value* x = o.if_contains("parts")) {
      if (x->is_array()) {
        for (const boost::json::value& p : x->as_array()) {
          if (p.is_string()) s.Parts.emplace_back(p.as_string());
          else ok = false;
        }
      } else if (!x->is_null()) {
        ok = false;
      }
    }
    // Sizes are what the page works out from the plan: never negative, never
    // beyond any drive.
    for (double gb : {s.TotalGB, s.ReserveGB})
      if (!std::isfinite(gb) || gb < 0 || gb > 1e6) ok = false;
    if (!ok || s.Dest.empty() || !platform::isDir(s.Dest)) return http::writeError(w, 400, "bad request");
  }

  // Must come before jobMu_ is taken, and clears out the threads of earlier downloads so that they
  // do not pile up.
  joinFinished();
  // Held to the end of the handler: two starts cannot both find no job running, and the new
  // threads cannot touch job_ until it is filled in.
  std::lock_guard lock(jobMu_);
  if (job_.running) return http::writeError(w, 409, "a download is already running");

  const std::vector<std::string> parts = scriptParts(s.Parts);
  const std::vector<std::string> args = downloadArgs(s);
  const std::string library = libraryFolderOf(s.Dest);
  auto cmd = installerCmd(args);
  if (!cmd) return http::writeError(w, 500, "could not start the installer: " + cmd.error());
  {
    // Writing the choices first also shows whether the drive accepts files, before a script is
    // started that would need it to.
    std::error_code ec;
    std::filesystem::create_directories(library, ec);
    Status saved = ec ? fail(ec.message())
                      : writeStateFile(joinPath(library, "_choices.json"),
                                       choicesJSON(s, rfc3339Local(std::chrono::system_clock::now())), 0644);
    if (!saved)
      return http::writeError(
          w, 400,
          "Nothing can be saved on this drive - it may be locked or read-only. (SD cards have a small lock switch on "
          "the side; Macs can't save onto drives formatted NTFS.) Choose a different drive.\n\n" +
              saved.error());
  }

  auto started = platform::startPiped(cmd->program, cmd->args, cmd->workDir);
  if (!started) return http::writeError(w, 500, "could not start the installer: " + started.error());

  // A fresh Job clears the previous run's output, error and measured size.
  job_ = Job{};
  job_.proc = started->proc;
  job_.dest = s.Dest;
  job_.totalGB = s.TotalGB;
  job_.reserveGB = s.ReserveGB;
  job_.running = true;
  job_.started = std::chrono::steady_clock::now();

  std::string partsText;
  for (const std::string& p : parts) partsText += (partsText.empty() ? "" : ", ") + p;
  std::printf("Downloading to %s - parts: %s | Wikipedia: %s | maps: %s\n", library.c_str(), partsText.c_str(),
              s.Wiki.c_str(), s.Region.c_str());

  {
    std::lock_guard threads(threadsMu_);
    // Shared by the thread and its Worker entry; joinFinished() reads it to tell which threads can
    // be joined without a wait.
    auto readerDone = std::make_shared<std::atomic<bool>>(false);
    auto waiterDone = std::make_shared<std::atomic<bool>>(false);
    auto outputEnd = std::make_shared<OutputEnd>();
    int fd = started->out;
    workers_.push_back({std::thread([this, fd, outputEnd, readerDone] {
                          readOutput(fd, outputEnd);
                          readerDone->store(true);
                        }),
                        readerDone});
    workers_.push_back({std::thread([this, proc = started->proc, outputEnd, waiterDone] {
                          waitFor(proc, outputEnd);
                          waiterDone->store(true);
                        }),
                        waiterDone});
  }
  http::writeJSON(w, boost::json::object{{"ok", true}});
}

// Owns fd and closes it. Keeps the newest 60 lines that are not blank, then tells the waiter that
// the output has ended.
void Installer::readOutput(int fd, std::shared_ptr<OutputEnd> end) {
  forEachLine(fd, std::nullopt, [this](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) return;
    std::lock_guard lock(jobMu_);
    job_.out.emplace_back(line);
    while (job_.out.size() > kOutLines) job_.out.pop_front();
  });
  ::close(fd);
  {
    // Set under the mutex, so the waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(end->mu);
    end->ended = true;
  }
  end->cv.notify_all();
}

void Installer::waitFor(std::shared_ptr<platform::Process> proc, std::shared_ptr<OutputEnd> end) {
  const int status = proc->wait();
  {
    // The script's last lines may still be in the pipe. A program it left
    // running may hold the pipe open, so wait for them only a while.
    std::unique_lock lock(end->mu);
    end->cv.wait_for(lock, std::chrono::seconds(2), [&] { return end->ended; });
  }
  std::string said;
  {
    std::lock_guard lock(jobMu_);
    if (job_.proc != proc) return;
    job_.running = false;
    job_.ended = std::chrono::steady_clock::now();
    // A stop takes precedence: a script that was stopped is not done, even if it exits with 0.
    job_.done = status == 0 && !job_.stopped;
    // A status above 128 is read as 128 plus a signal number: 137 gives "signal 9", while 1 gives
    // "exit status 1".
    if (status != 0 && !job_.stopped)
      job_.error = status > 128 ? "the installer was ended by signal " + std::to_string(status - 128)
                                : "exit status " + std::to_string(status);
    said = job_.done ? "Finished." : job_.stopped ? "The installer stopped: stopped on the installer page."
                                                  : "The installer stopped: " + job_.error;
  }
  std::printf("%s\n", said.c_str());
}

// Takes jobMu_ twice, once to see what is needed and once to store and report. The slow work
// between, adding up the folder and reading its files, runs without the lock so that the script's
// output and a stop are not held up.
void Installer::handleProgress(http::ResponseWriter& w, http::Request& r) {
  std::string dest;
  bool measure = false, done = false;
  {
    std::lock_guard lock(jobMu_);
    // A job's own destination wins; the query's counts only while no job has set one.
    dest = job_.dest.empty() ? std::string(trimSpace(r.queryValue("dest"))) : job_.dest;
    // Adding up a large library is slow, so it is done at most once per measureEvery; replies in
    // between repeat the stored figure.
    measure = !job_.measured || std::chrono::steady_clock::now() - *job_.measured > options_.measureEvery;
    done = job_.done;
  }
  const std::string library = dest.empty() ? std::string() : libraryFolderOf(dest);
  std::optional<int64_t> bytes;
  if (!dest.empty() && measure) bytes = dirBytes(library);

  boost::json::value log = nullptr;
  if (!dest.empty()) {
    if (auto text = readFile(joinPath(library, "_download.log"))) {
      std::string_view tail = std::string_view(*text).substr(text->size() > 12000 ? text->size() - 12000 : 0);
      std::vector<std::string_view> lines = split(trimSpace(tail), '\n');
      boost::json::array keep;
      // Of 20 lines, i starts at 6 and the last 14 are kept.
      for (size_t i = lines.size() > 14 ? lines.size() - 14 : 0; i < lines.size(); i++)
        keep.push_back(boost::json::string(lines[i]));
      log = std::move(keep);
    }
  }
  boost::json::value failed = nullptr;
  if (done && !dest.empty()) {
    if (auto items = readFailed(library)) {
      boost::json::array list;
      for (const std::string& item : *items) list.push_back(boost::json::string(item));
      failed = std::move(list);
    }
  }

  std::lock_guard lock(jobMu_);
  if (bytes) {
    job_.bytes = *bytes;
    job_.measured = std::chrono::steady_clock::now();
  }
  boost::json::value out = nullptr;
  if (!job_.out.empty()) {
    boost::json::array lines;
    for (const std::string& l : job_.out) lines.push_back(boost::json::string(l));
    out = std::move(lines);
  }
  int64_t seconds = 0;
  if (job_.started) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *job_.started).count();
  }
  http::writeJSON(w, boost::json::object{{"dest", job_.dest},
                                         {"running", job_.running},
                                         {"done", job_.done},
                                         {"stopped", job_.stopped},
                                         {"error", job_.error},
                                         {"started", job_.started.has_value()},
                                         {"seconds", seconds},
                                         {"bytes", job_.bytes},
                                         {"totalGB", job_.totalGB},
                                         {"reserveGB", job_.reserveGB},
                                         {"log", log},
                                         {"out", out},
                                         {"failed", failed}});
}

// Does not wait for the script to end; the page learns of that when the progress reply turns
// running to false. With no job running it changes nothing and still answers ok.
void Installer::handleStop(http::ResponseWriter& w, http::Request&) {
  stopJob();
  http::writeJSON(w, boost::json::object{{"ok", true}});
}

void Installer::handleOpen(http::ResponseWriter& w, http::Request& r) {
  std::string dest;
  {
    std::lock_guard lock(jobMu_);
    dest = job_.dest;
  }
  if (dest.empty()) dest = r.queryValue("dest");
  std::string target = libraryFolderOf(dest);
  // "folder" asks for the library folder itself; any other value, or none, means its start page.
  if (r.queryValue("what") != "folder") target = joinPath(target, "START-HERE.html");
  std::error_code ec;
  // With an empty dest the target would be a relative path, so that case is refused before
  // looking. The error_code form does not throw, and a path that cannot be examined counts as not
  // found.
  if (dest.empty() || !std::filesystem::exists(target, ec)) return http::writeError(w, 404, "not found yet");
  if (options_.open) options_.open(target);
  http::writeJSON(w, boost::json::object{{"ok", true}});
}

}  // namespace fh::installer
