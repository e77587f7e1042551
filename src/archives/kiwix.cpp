/*
 * Starts the archive server as a child, searches it through its XML feed and routes the browser's
 * article requests to it. A watcher thread follows the child until it listens on its port, and
 * only then publishes the address; mu_ guards what the watcher shares with callers. A search goes
 * from the query to the feed, from each feed item to a passage cut out of its article, and from
 * there into the result list. The handlers are given the address as a plain string, and an empty
 * one means that there is no server to ask.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "archives/archives.h"
#include "http/client.h"
#include "http/reply.h"
#include "http/server.h"
#include "platform/process.h"
#include "search/api.h"
#include "search/ranking.h"
#include "search/words.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::archives {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes. The comparison is strict, so a file of exactly this size is skipped.
constexpr uint64_t kMinArchive = 1 << 20;
constexpr size_t kFeedLimit = 4 << 20;
constexpr int kFirstPort = 8091;

// All text inside a node, nested elements included (the feed's
// descriptions carry the matching words in <b> elements).
std::string allText(const pugi::xml_node& n) {
  // Pieces are joined in document order: "boil <b>creek</b> water" becomes "boil creek water".
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    else if (c.type() == pugi::node_element) out += allText(c);
  }
  return out;
}

}  // namespace

http::Client& archiveClient() {
  // Created on first use; the language guarantees that two threads arriving together still make
  // only one.
  static http::Client client(std::chrono::seconds(25));
  return client;
}

std::vector<std::string> findArchives(const std::string& root) {
  std::vector<std::string> found;
  platform::walkFiles(root, [&](const std::string& path) {
    if (!iendsWith(path, ".zim")) return;
    // The error_code form doesn't throw, so a file that vanishes or can't be read during the walk
    // is passed over.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > kMinArchive) found.push_back(path);
  });
  return found;
}

// No child and no watcher thread: the address counts as running at once and isn't checked here.
ArchiveServer::ArchiveServer(std::string address) : address_(std::move(address)), state_(State::kRunning) {}

ArchiveServer::ArchiveServer(std::string program, std::vector<std::string> archives)
    : program_(std::move(program)), archives_(std::move(archives)) {}

ArchiveServer::~ArchiveServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the watcher can't miss it between testing stop_ and going to sleep.
    // The join below is needed because the watcher uses this object through a plain pointer.
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::string ArchiveServer::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

ArchiveServer::State ArchiveServer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<std::shared_ptr<platform::Process>> ArchiveServer::launch(int port) const {
  // The search limit grows with the archives, so 3 of them give 8. The archive paths follow the
  // options as plain arguments.
  std::vector<std::string> args = {"--address=127.0.0.1", "--port=" + std::to_string(port), "--urlRootLocation=/kiwix",
                                   "--searchLimit=" + std::to_string(archives_.size() + 5)};
  args.insert(args.end(), archives_.begin(), archives_.end());
  auto proc = platform::startProc(program_, "kiwix-serve.log", args);
  if (proc) platform::addChild(proc.value());
  return proc;
}

Result<std::shared_ptr<ArchiveServer>> ArchiveServer::startOwn(const std::string& program,
                                                               const std::vector<std::string>& archives,
                                                               int firstPort) {
  // make_shared can't reach the private constructor, hence the plain new.
  std::shared_ptr<ArchiveServer> server(new ArchiveServer(program, archives));
  auto port = http::freePort(firstPort);
  if (!port) return fail(port.error());
  auto child = server->launch(*port);
  if (!child) return fail(child.error());
  // These fields are set without the lock because the watcher, the only other thread to use them,
  // doesn't exist yet.
  server->child_ = std::move(child.value());
  server->port_ = *port;
  server->starts_ = 1;
  // The thread gets a plain pointer: a shared_ptr would let the watcher keep its own server alive,
  // and the destructor that stops it would not run.
  server->watcher_ = std::thread([s = server.get()] { s->watch(); });
  return server;
}

void ArchiveServer::watch() {
  constexpr int kStarts = 3;
  std::unique_lock lock(mu_);
  // Wakes every 100 ms to look at the child, or at once when stop_ is set, which ends the loop.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
    // Copied so that the slow system queries run unlocked and address() and state() never wait for
    // them.
    std::shared_ptr<platform::Process> child = child_;
    const int port = port_;
    lock.unlock();
    const bool ended = child->poll();
    // Where the socket tables cannot be read, a running child is taken to
    // be the one on its port, as nothing better can be known.
    const bool ours = !ended && platform::listensOn(child->pid(), port).value_or(true);
    lock.lock();
    if (stop_) return;
    if (ours) {
      // Address and state change under one lock. The thread then ends, so neither changes again
      // afterwards.
      address_ = "http://127.0.0.1:" + std::to_string(port);
      state_ = State::kRunning;
      return;
    }
    // Alive but not listening yet means that it is still opening its archives; there is no time
    // limit on this.
    if (!ended) continue;
    // startOwn counts as the first start, so at most two more happen here before the state becomes
    // failed.
    if (starts_ >= kStarts) {
      std::printf("WARNING: kiwix-serve ended as it started, %d times - Wikipedia/WikiMed/iFixit won't be searched "
                  "(its messages are in kiwix-serve.log in the logs folder).\n",
                  starts_);
      state_ = State::kFailed;
      return;
    }
    // A fresh start, outside the lock: under emulation it can take seconds.
    lock.unlock();
    // Looks from the next port up, so after trouble on 8091 the search begins at 8092. A failed
    // search is turned into a failed start, and both end in the same branch below.
    auto next = http::freePort(port + 1);
    auto started = next ? launch(*next) : Result<std::shared_ptr<platform::Process>>(fail(next.error()));
    lock.lock();
    if (!started) {
      std::printf("WARNING: could not start kiwix-serve: %s\n", started.error().c_str());
      state_ = State::kFailed;
      return;
    }
    std::printf("NOTE: kiwix-serve ended as it started on port %d (another program may have taken the port); "
                "starting it again on port %d.\n",
                port, *next);
    // If stop_ was set during the launch, the new child is still stored, and the wait at the top
    // of the loop then returns at once.
    child_ = std::move(started.value());
    port_ = *next;
    starts_++;
  }
}

StartResult startKiwix(const std::string& root, const std::string& programOverride) {
  StartResult out;
  std::string program = platform::findProgram("kiwix-serve", programOverride, root + "/Kiwix-Reader/tools", {"."});
  if (program.empty()) {
    std::printf("NOTE: kiwix-serve for this kind of device was not found - Wikipedia/WikiMed/iFixit won't be searched.\n");
    return out;
  }
  // Full paths: the server runs in its own folder.
  std::vector<std::string> zims = findArchives(root);
  for (std::string& zim : zims) zim = absolutePath(zim);
  if (zims.empty()) {
    std::printf("NOTE: no .zim archives found - only the PDFs and guides will be searched.\n");
    return out;
  }
  // Set before the start is tried, so the caller learns how many archives there are even when the
  // server fails.
  out.archives = static_cast<int>(zims.size());
  auto server = ArchiveServer::startOwn(program, zims, kFirstPort);
  if (!server) {
    std::printf("WARNING: could not start kiwix-serve: %s\n", server.error().c_str());
    return out;
  }
  std::printf("Starting archive search over %d .zim files\n", out.archives);
  // The server is usually still starting here, with an empty address until the watcher has seen it
  // listen.
  out.server = std::move(server.value());
  return out;
}

std::vector<FeedItem> parseFeed(std::string_view xml) {
  std::vector<FeedItem> items;
  pugi::xml_document doc;
  // pugixml keeps the part of the tree it built before an error, which is what makes the rescue
  // below possible.
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node channel = doc.child("rss").child("channel");
  for (pugi::xml_node item = channel.child("item"); item; item = item.next_sibling("item")) {
    if (!res) {
      // Damaged XML: keep only items whose end came before the damage.
      auto start = static_cast<size_t>(item.offset_debug());
      size_t end = xml.find("</item>", start);
      // With damage at offset 1200, an item closed at 900 is kept and one closed at 1300 is
      // dropped. Items come in document order, so the first one dropped ends the loop.
      if (end == std::string_view::npos || static_cast<ptrdiff_t>(end) >= res.offset) break;
    }
    items.push_back(FeedItem{allText(item.child("title")), allText(item.child("link")),
                             allText(item.child("description")), allText(item.child("book").child("title"))});
  }
  return items;
}

std::vector<FeedItem> kiwixSearch(const std::string& address, std::string_view query, int pageLength) {
  auto reply = archiveClient().get(address + "/kiwix/search?pattern=" + queryEscape(query) +
                                       "&books.filter.lang=eng&format=xml&pageLength=" + std::to_string(pageLength),
                                   kFeedLimit);
  // The HTTP status isn't looked at: an error page has no rss channel and so yields no items.
  if (!reply) return {};
  return parseFeed(reply->body);
}

void handleKiwix(const std::string& address, http::ResponseWriter& w, const http::Request& r) {
  std::vector<search::Result> results;
  const std::string q(trimSpace(r.queryValue("q")));
  const int n = search::atoiDef(r.queryValue("n"), 3);
  // A blank query or an absent server gets an empty result list, not an error.
  if (q.empty() || address.empty()) return search::writeResults(w, results);

  const auto terms = search::Tokenize(q);
  auto words = search::rawWords(q);
  auto join = [](const std::vector<std::string>& v, size_t count) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < count; i++) s += (i ? " " : "") + v[i];
    return s;
  };
  // Asking for three times n, 9 for the default of 3, leaves room for links dropped as duplicates
  // below.
  auto items = kiwixSearch(address, join(words, words.size()), 3 * n);
  // With three words or fewer the second query would only repeat the first one's words.
  if (static_cast<int>(items.size()) < n && words.size() > 3) {
    // A second try with the three longest words, which carry the meaning.
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    auto more = kiwixSearch(address, join(words, 3), 3 * n);
    items.insert(items.end(), more.begin(), more.end());
  }

  std::vector<std::string> used;
  for (const auto& it : items) {
    // Tested before anything is fetched, so at most n articles are requested; an n of zero or less
    // gives no results.
    if (static_cast<int>(results.size()) >= n) break;
    if (std::find(used.begin(), used.end(), it.Link) != used.end()) continue;
    used.push_back(it.Link);
    search::Result res;
    res.Kind = "zim";
    res.Title = it.Title;
    res.Where = it.Book.empty() ? "Offline archive" : it.Book;
    res.Link = it.Link;
    // Tags become spaces first, and cleanText then folds the runs of blanks they leave.
    res.Snippet = cleanText(stripTags(it.Description));
    res.Text = fetchPassage(address, it.Link, terms);
    // A page that yields no passage still gives the reader the feed's excerpt.
    if (res.Text.empty()) res.Text = res.Snippet;
    results.push_back(std::move(res));
  }
  search::writeResults(w, results);
}

void handleWiki(const std::string& address, const std::string& onlineBase, http::ResponseWriter& w,
                const http::Request& r) {
  constexpr std::string_view kPrefix = "/wiki/";
  std::string title(trimSpace(r.path.size() >= kPrefix.size() ? std::string_view(r.path).substr(kPrefix.size()) : ""));
  std::string name = title;
  std::replace(name.begin(), name.end(), '_', ' ');
  if (!address.empty() && !title.empty()) {
    // Goes straight to an article only if the title matches apart from case and the book's title
    // contains "wikipedia". Otherwise the browser gets the archive's own search page for that
    // name.
    for (const auto& it : kiwixSearch(address, name, 10)) {
      if (iequals(trimSpace(it.Title), name) && asciiLower(it.Book).find("wikipedia") != std::string::npos)
        return http::redirect(w, r, it.Link, 302);
    }
    return http::redirect(w, r, "/kiwix/search?books.filter.lang=eng&pattern=" + queryEscape(name), 302);
  }
  // Reached without a server or without a title. Spaces turn back into underscores, so "Creek
  // water" asks for "Creek_water".
  std::string online = title;
  std::replace(online.begin(), online.end(), ' ', '_');
  http::redirect(w, r, onlineBase + percentEscape(online, "-_.~$&+,;=:@"), 302);
}

bool isArticlePath(std::string_view rawPath) {
  constexpr std::string_view kPrefix = "/kiwix/";
  if (rawPath.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = rawPath.substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Needs a book and something after it: "/kiwix/book" and "/kiwix/book/" are both refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  std::string_view first = rest.substr(0, slash);
  // Here the book is the second part, so "/kiwix/content/book" is refused and
  // "/kiwix/content/book/page" accepted.
  if (first == "content") return rest.find('/', slash + 1) != std::string_view::npos;
  for (std::string_view own : {"skin", "search", "catalog", "random", "suggest", "meta", "catch", "raw", "viewer",
                               "nojs"})
    if (first == own) return false;
  return true;
}

void handleKiwixProxy(const std::string& address, const std::function<std::string(std::string)>& addToPage,
                      http::ResponseWriter& w, const http::Request& r) {
  // Only paths under "/kiwix/" go on, and only to the archive server: the
  // target is never taken from the request.
  if (r.rawPath.rfind("/kiwix/", 0) != 0) return http::writeError(w, 404, "404 page not found");
  http::ProxyOptions opts;
  // Without this header the archive server is not invited to compress its replies, which addToPage
  // could not read as text.
  opts.dropHeaders = {"Accept-Encoding"};
  if (addToPage && r.method == "GET" && isArticlePath(r.rawPath)) {
    // addToPage is held by reference, so it must outlive the proxying.
    opts.rewrite = [&addToPage](const http::Request&, int status, http::Headers& head)
        -> std::function<std::string(std::string)> {
      // A prefix test, because the type often carries a charset, as in "text/html; charset=utf-8".
      // Returning nullptr leaves the reply as it is.
      if (status != 200 || !istartsWith(head.get("Content-Type"), "text/html") || head.has("Content-Encoding"))
        return nullptr;
      return addToPage;
    };
  }
  http::reverseProxy(w, r, address, r.rawPath, opts);
}

}  // namespace fh::archives
