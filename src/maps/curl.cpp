// The world maps and photo servers are reached only through the curl
// program: range requests for pieces of a world map, header requests to
// find a dated one. Running curls are killed when the job is stopped.
// Addresses come from the library's index file: they are passed with
// --url (never read as an option) and only http and https are allowed.
#include <atomic>
#include <chrono>

#include "maps/cut.h"
#include "platform/process.h"
#include "util/strings.h"

namespace fh::maps {

namespace {

std::atomic<int64_t> gWaitUnitMs{1000};

// One curl run: its body, or the text for the failure message.
struct Attempt {
  bool ran = false;  // false when curl could not be started at all
  bool tooLong = false;  // more arrived than the body may hold (curl was stopped)
  int status = 0;
  std::string body, err;
};

// Runs curl, keeping at most maxBody bytes of what it fetches.
Attempt runCurl(const Cancel& cancel, const std::vector<std::string>& args, size_t maxBody = 1 << 20) {
  Attempt a;
  auto w = platform::runWatched("curl", args, cancel, maxBody);
  if (!w) return a;
  a.ran = true;
  a.tooLong = w->tooLong;
  a.status = w->tooLong ? 0 : w->status;
  a.body = std::move(w->out);
  a.err = w->tooLong ? "" : std::string(trimSpace(w->err));
  return a;
}

std::string failureText(const std::string& what, const Attempt& a, const std::string& otherwise) {
  std::string inside;
  if (a.status != 0) inside = "exit status " + std::to_string(a.status);
  std::string more = a.err.empty() && a.status == 0 ? otherwise : a.err;
  if (!more.empty()) inside += (inside.empty() ? "" : " ") + more;
  return what + " (" + inside + ")";
}

// Up to attempts tries of args, each keeping at most maxBody bytes; after
// the n-th failure waits 2·n seconds. bad judges a body (and whether more
// came than it may hold): "" when it is good, else why not.
Result<std::string> withRetries(const Cancel& cancel, const std::vector<std::string>& args, int attempts,
                                const std::string& what, size_t maxBody,
                                const std::function<std::string(std::string&, bool tooLong)>& bad) {
  if (platform::lookPath("curl").empty()) return fail(kNoCurl);
  std::string last;
  for (int n = 1; n <= attempts; n++) {
    if (cancel.fired()) return fail(cancel.error());
    Attempt a = runCurl(cancel, args, maxBody);
    if (!a.ran) return fail(kNoCurl);
    if (cancel.fired()) return fail(cancel.error());
    std::string why = a.status == 0 ? bad(a.body, a.tooLong) : "";
    if (a.status == 0 && why.empty()) return std::move(a.body);
    last = failureText(what, a, why);
    if (n < attempts && cancel.sleepFor(2 * n * retryWaitUnit())) return fail(cancel.error());
  }
  return fail(last);
}

}  // namespace

void setRetryWaitUnit(std::chrono::milliseconds unit) { gWaitUnitMs = unit.count(); }
std::chrono::milliseconds retryWaitUnit() { return std::chrono::milliseconds(gWaitUnitMs.load()); }

Result<std::string> curlRange(const Cancel& cancel, const std::string& url, uint64_t start, uint64_t length) {
  if (length == 0) return std::string();
  std::string range = std::to_string(start) + "-" + std::to_string(start + length - 1);
  // One byte more than asked for tells a server that sent too much.
  return withRetries(cancel, {"-sSf", "--max-time", "900", "-r", range, "--proto", "=http,https", "--url", url}, 5,
                     "download failed", static_cast<size_t>(length) + 1, [&](std::string& body, bool tooLong) {
                       if (tooLong) return "the server sent more than the " + std::to_string(length) + " bytes asked for";
                       return body.size() == length ? std::string()
                                                    : "got " + std::to_string(body.size()) + " of " +
                                                          std::to_string(length) + " bytes";
                     });
}

Result<std::string> curlStart(const Cancel& cancel, const std::string& url, uint64_t n) {
  std::string range = "0-" + std::to_string(n - 1);
  // A server that ignores the range sends the whole map: its first n bytes
  // are the same, and the rest is not waited for.
  return withRetries(cancel, {"-sSf", "--max-time", "120", "-r", range, "--proto", "=http,https", "--url", url}, 4,
                     "could not reach the world map", static_cast<size_t>(n),
                     [](std::string& body, bool) { return body.empty() ? std::string("got nothing") : std::string(); });
}

bool curlHead(const Cancel& cancel, const std::string& url, int timeout) {
  Attempt a = runCurl(cancel, {"-sfI", "--max-time", std::to_string(timeout), "--proto", "=http,https", "--url", url});
  return a.ran && a.status == 0 && !cancel.fired();
}

}  // namespace fh::maps
