// Encyclopedia archives (.zim files): the archive server (kiwix-serve) run
// as a child program, searching it through its XML feed, cutting readable
// passages out of its articles, article links, and the pass-through of the
// browser's archive pages.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/request.h"
#include "platform/process.h"
#include "util/result.h"

namespace fh::http {
class Client;
}

namespace fh::archives {

// The one client every request to the archive server (and the status
// reply's readiness checks) goes through: 25 seconds per request, kept
// connections, safe across threads.
http::Client& archiveClient();

// The archive server the library talks to: one already running elsewhere,
// taken as it is, or our own kiwix-serve child. A port found free can be
// taken by another program before our child opens it (the child then ends
// at once, and the other program's server answers on that port), so our
// own is used only once it is the very process listening on its port; a
// child that ends before it listens is started again on the next free
// port, three starts in all.
class ArchiveServer {
 public:
  enum class State { kStarting, kRunning, kFailed };

  // One running elsewhere at address, used as it is.
  explicit ArchiveServer(std::string address);
  // Stops watching our child's start; the child itself ends with the program.
  ~ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  // "http://127.0.0.1:<port>" once it can be used, "" before and after a failed start.
  std::string address() const;
  State state() const;

  // Our own child, started on the first free loopback port from firstPort
  // with kiwix-serve's arguments before and after the port; an error when
  // no port is free or the first start fails.
  static Result<std::shared_ptr<ArchiveServer>> startOwn(const std::string& program,
                                                         const std::vector<std::string>& archives,
                                                         int firstPort = 8091);

 private:
  ArchiveServer(std::string program, std::vector<std::string> archives);
  Result<std::shared_ptr<platform::Process>> launch(int port) const;
  void watch();

  const std::string program_;
  const std::vector<std::string> archives_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::string address_;                       // guarded by mu_
  State state_ = State::kStarting;            // guarded by mu_
  std::shared_ptr<platform::Process> child_;  // guarded by mu_
  int port_ = 0;                              // guarded by mu_
  int starts_ = 0;                            // guarded by mu_
  bool stop_ = false;                         // guarded by mu_
  std::thread watcher_;
};

struct StartResult {
  std::shared_ptr<ArchiveServer> server;  // null when none was started
  int archives = 0;                       // .zim files found
};

// Finds kiwix-serve and every .zim file over 1 MiB under root, and starts
// the server on a free loopback port from 8091. Prints a note when there is
// no program, no archive, or the start failed.
StartResult startKiwix(const std::string& root, const std::string& programOverride);

// Every file under root whose name ends in ".zim" (any case) and which is
// larger than 1 MiB, in walk order.
std::vector<std::string> findArchives(const std::string& root);

// One item of the server's search feed.
struct FeedItem {
  std::string Title;
  std::string Link;         // a path beginning with "/kiwix/"
  std::string Description;  // an HTML excerpt
  std::string Book;         // the archive's title
};

// Decodes a search feed; on damaged XML the items completed before the
// damage are kept.
std::vector<FeedItem> parseFeed(std::string_view xml);

// Searches the archive server at address; empty on any failure.
std::vector<FeedItem> kiwixSearch(const std::string& address, std::string_view query, int pageLength);

// Tags replaced by spaces, then character references decoded.
std::string stripTags(std::string_view html);
// Line ends and runs of blanks made single spaces; trimmed.
std::string cleanText(std::string_view text);

// The most relevant stretch (about 180 to 220 words) of an article page for
// the query's tokens; "" when the page has no paragraph of 8 words or more.
std::string passageFromPage(std::string_view html, const std::vector<std::string>& terms);
// Fetches link from the archive server and cuts the passage out of it.
std::string fetchPassage(const std::string& address, const std::string& link, const std::vector<std::string>& terms);

// The request handlers; address is the archive server's, "" when none runs.
void handleKiwix(const std::string& address, http::ResponseWriter& w, const http::Request& r);
// onlineBase is the online encyclopedia's article address without the title.
void handleWiki(const std::string& address, const std::string& onlineBase, http::ResponseWriter& w,
                const http::Request& r);
// The pass-through of the browser's archive pages; article pages (status
// 200, HTML, not compressed) are read whole (at most 16 MiB) and sent
// through addToPage, which adds the print button.
void handleKiwixProxy(const std::string& address, const std::function<std::string(std::string)>& addToPage,
                      http::ResponseWriter& w, const http::Request& r);

// Whether a path under "/kiwix/" is an article page of the archive server:
// "/kiwix/content/<book>/..." or "/kiwix/<book>/<article...>", and not one
// of the server's own pages (its search results, skin, catalogue, random
// and suggestion requests, raw entries, or its library page).
bool isArticlePath(std::string_view rawPath);

// Where article links go when no archive server runs.
inline constexpr std::string_view kOnlineEncyclopedia = "https://en.wikipedia.org/wiki/";

}  // namespace fh::archives
