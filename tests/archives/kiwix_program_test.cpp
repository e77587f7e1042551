// The encyclopedia archives through the real program and a real kiwix-serve.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "archives/archives.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/zim.h"

namespace fh::test {
namespace {

// The title goes into both the head and a heading; the body is inserted as it is and must already
// be HTML.
std::string article(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>" + body + "</body></html>";
}

// The kiwix-serve child of parent, or 0.
pid_t kiwixChildOf(pid_t parent) {
  DIR* d = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d && !found ? readdir(d) : nullptr) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(kiwix-serve)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found = std::stoi(pid);
  }
  if (d) closedir(d);
  return found;
}

// The command line of the kiwix-serve child of parent, NUL-separated parts;
// empty while it has none (or it has ended and is not yet waited for).
std::vector<std::string> childCommandLine(pid_t parent) {
  std::vector<std::string> out;
  const pid_t child = kiwixChildOf(parent);
  if (!child) return out;
  std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
  for (std::string part; std::getline(cmd, part, '\0');) out.push_back(part);
  return out;
}

// The child's command line once the parent's child has become kiwix-serve:
// under emulation, beside other emulated tests, that can take seconds.
// Empty after 30 s.
std::vector<std::string> awaitChild(pid_t parent) {
  auto cmd = childCommandLine(parent);
  for (int i = 0; i < 600 && cmd.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cmd = childCommandLine(parent);
  }
  return cmd;
}

// The archive hits for "boiling water" once the archive server answers
// (it needs a moment to open its archives); empty after about 30 s.
boost::json::array awaitHits(int port) {
  boost::json::array hits;
  for (int i = 0; i < 300 && hits.empty(); i++) {
    hits = boost::json::parse(get(port, "/api/kiwix?q=boiling+water&n=2").body).as_array();
    if (hits.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return hits;
}

// The lines of text that contain a or b, each ended by "; ".
std::string linesWith(const std::string& text, std::string_view a, std::string_view b) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(a) != std::string::npos || line.find(b) != std::string::npos) out += line + "; ";
  return out;
}

std::vector<std::string> launchArgs(const std::string& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-nobrowser",
                                   "-root",
                                   root,
                                   "-index",
                                   root + "/index",
                                   "-port",
                                   std::to_string(unusedPort()),
                                   "-llama-server",
                                   "/nonexistent/llama-server"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class KiwixProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new TempDir;
    const std::string water =
        "<p>Water purification removes germs and dirt from water so that it is safe to drink.<sup>[1]</sup></p>"
        "<p>Boiling water for one full minute kills the germs that cause most illness from drinking water.[2]</p>";
    ok_ = makeZim(
              lib_->path() + "/Encyclopedia/wiki.zim", "Demo Wikipedia", "demo_wikipedia",
              {{"Water_purification.html", article("Water purification", water)},
               {"Hypothermia.html",
                article("Hypothermia", "<p>Hypothermia is a dangerous drop in body temperature in the cold.</p>")}}) &&
          makeZim(
              lib_->path() + "/Medical/med.zim", "WikiMed Medical Encyclopedia", "wikimed",
              {{"Water_purification.html", article("Water purification", water)},
               {"Snakebite.html",
                article("Snakebite",
                        "<p>A snakebite is an injury caused by the bite of a snake, treated with antivenom.</p>")}}) &&
          makeZim(lib_->path() + "/Small/tiny.zim", "Tiny Wikipedia", "tiny",
                  {{"Tiny.html", article("Tiny", "<p>Too small to be served by the library at all.</p>")}}, false);
  }
  static void TearDownTestSuite() { delete lib_; }

  static TempDir* lib_;
  // Checked at the start of the first test, so that a missing archive tool isn't mistaken for a
  // fault in the program.
  static bool ok_;
};
TempDir* KiwixProgramTest::lib_ = nullptr;
bool KiwixProgramTest::ok_ = false;

TEST_F(KiwixProgramTest, SearchesPassagesLinksAndPages) {
  ASSERT_TRUE(ok_) << "zimwriterfs could not make the test archives";
  Program p(fernholdPath(), launchArgs(lib_->path()));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  EXPECT_NE(p.out().find("Starting archive search over 2 .zim files\n"), std::string::npos) << p.out();

  // The child is started as the line is printed.
  auto cmd = awaitChild(p.pid());
  ASSERT_EQ(cmd.size(), 7u);
  EXPECT_EQ(cmd[1], "--address=127.0.0.1");
  EXPECT_EQ(cmd[2].rfind("--port=", 0), 0u);
  EXPECT_GE(std::stoi(cmd[2].substr(7)), 8091);
  EXPECT_EQ(cmd[3], "--urlRootLocation=/kiwix");
  EXPECT_EQ(cmd[4], "--searchLimit=7");
  EXPECT_EQ(cmd[5], lib_->path() + "/Encyclopedia/wiki.zim");
  EXPECT_EQ(cmd[6], lib_->path() + "/Medical/med.zim");

  boost::json::array hits = awaitHits(port);
  const std::string bin = fernholdPath().substr(0, fernholdPath().rfind('/'));
  // What tells most comes first: the test runner shows the first lines.
  ASSERT_FALSE(hits.empty()) << "archive lines: " << linesWith(p.out(), "kiwix-serve", "archive")
                             << "status: " << get(port, "/api/status").body << "\n"
                             << p.out() << p.err() << "kiwix-serve.log:\n"
                             << std::ifstream(bin + "/logs/kiwix-serve.log").rdbuf();
  EXPECT_LE(hits.size(), 2u);
  const auto& hit = hits[0].as_object();
  EXPECT_EQ(hit.at("kind"), "zim");
  EXPECT_EQ(hit.at("title"), "Water purification");
  std::string where(hit.at("where").as_string());
  EXPECT_TRUE(where == "Demo Wikipedia" || where == "WikiMed Medical Encyclopedia") << where;
  std::string text(hit.at("text").as_string());
  EXPECT_NE(text.find("Boiling water for one full minute kills the germs"), std::string::npos) << text;
  EXPECT_EQ(text.find("[2]"), std::string::npos);
  EXPECT_EQ(hit.at("score").to_number<double>(), 0);
  EXPECT_EQ(std::string(hit.at("link").as_string()).rfind("/kiwix/", 0), 0u);
  EXPECT_EQ(get(port, "/api/kiwix?q=").body, "[]\n");

  // Article links: the Wikipedia archive's article, else the server's own search.
  Reply wiki = get(port, "/wiki/Water_purification");
  EXPECT_EQ(wiki.status, 302);
  std::string location = wiki.header("location");
  EXPECT_EQ(location.rfind("/kiwix/", 0), 0u) << location;
  EXPECT_NE(location.find("/wiki/Water_purification"), std::string::npos) << location;  // wiki.zim, not med.zim
  Reply snake = get(port, "/wiki/Snakebite");
  EXPECT_EQ(snake.status, 302);
  EXPECT_EQ(snake.header("location"), "/kiwix/search?books.filter.lang=eng&pattern=Snakebite");

  // The archive page itself, through the pass-through, uncompressed.
  Reply page = get(port, location, "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.has("content-encoding"));
  EXPECT_NE(page.body.find("Boiling water for one full minute"), std::string::npos);
  // Article pages carry the print button, once, before the closing body tag,
  // with the length of what is sent; the server's own pages do not.
  const std::string tag = "<script src=\"/print.js\" defer></script>";
  EXPECT_NE(page.body.find(tag + "</body>"), std::string::npos) << page.body.substr(page.body.size() - 200);
  EXPECT_EQ(page.body.find(tag), page.body.rfind(tag));
  EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
  for (const char* own : {"/kiwix/search?books.filter.lang=eng&pattern=Snakebite", "/kiwix/", "/kiwix/skin/taskbar.css",
                          "/kiwix/catalog/search", "/kiwix/random?content=wiki"}) {
    Reply r = get(port, own);
    EXPECT_LT(r.status, 400) << own;
    EXPECT_EQ(r.body.find(tag), std::string::npos) << own;
  }

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(childCommandLine(p.pid()).empty());  // the archive server went with it
}

// Started from a folder inside the library, with the library named from
// there ("..") and the archive server found on the drive: the server runs
// in its own folder, so it is started by its full path and given the
// archives' full paths.
TEST_F(KiwixProgramTest, RelativeNamesStillReachTheArchives) {
  ASSERT_TRUE(ok_) << "zimwriterfs could not make the test archives";
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/kiwix-serve")) GTEST_SKIP() << "kiwix-serve is not in /usr/bin";
  struct Undo {
    fs::path was = fs::current_path();
    std::string tools;
    ~Undo() {
      fs::current_path(was);
      fs::remove_all(tools);
    }
  } undo{fs::current_path(), lib_->path() + "/Kiwix-Reader"};
  fs::create_directories(undo.tools + "/tools");
  fs::create_symlink("/usr/bin/kiwix-serve", undo.tools + "/tools/kiwix-serve");
  fs::current_path(lib_->path() + "/Encyclopedia");

  Program p(fernholdPath(), launchArgs(".."));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  auto cmd = awaitChild(p.pid());
  ASSERT_EQ(cmd.size(), 7u) << p.out();
  EXPECT_TRUE(fs::equivalent(cmd[0], undo.tools + "/tools/kiwix-serve")) << cmd[0];
  EXPECT_EQ(cmd[5].front(), '/') << cmd[5];
  EXPECT_TRUE(fs::equivalent(cmd[5], lib_->path() + "/Encyclopedia/wiki.zim")) << cmd[5];
  EXPECT_TRUE(fs::equivalent(cmd[6], lib_->path() + "/Medical/med.zim")) << cmd[6];
  const std::string bin = fernholdPath().substr(0, fernholdPath().rfind('/'));
  EXPECT_FALSE(awaitHits(port).empty()) << p.out() << "kiwix-serve.log:\n"
                                        << std::ifstream(bin + "/logs/kiwix-serve.log").rdbuf();
}

// Which pass-through paths are article pages of the archive server.
TEST(KiwixPathsTest, ArticlePages) {
  struct {
    const char* path;
    bool article;
  } cases[] = {
      {"/kiwix/wiki/Water_purification.html", true},
      {"/kiwix/wiki/A/Water", true},
      {"/kiwix/content/wiki/A/Water", true},
      {"/kiwix/content/wiki", false},
      {"/kiwix/wiki", false},
      {"/kiwix/wiki/", false},
      {"/kiwix/", false},
      {"/kiwix/search", false},
      {"/kiwix/search/x", false},
      {"/kiwix/skin/taskbar.css", false},
      {"/kiwix/catalog/v2/entries", false},
      {"/kiwix/random/x", false},
      {"/kiwix/suggest/x", false},
      {"/kiwix/raw/wiki/content/A", false},
      {"/kiwix/catch/external", false},
      {"/lib/wiki/x.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(archives::isArticlePath(c.path), c.article) << c.path;
}

// A stand-in archive server: HTML pages, one of them compressed.
const char* kPagesPeer = R"(
import gzip, http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<html><body><p>article</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if "/gz/" in self.path:
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)";

TEST_F(KiwixProgramTest, CompressedPagesPassWithoutTheButton) {
  int peerPort = unusedPort();
  Program peer("python3", {"-c", kPagesPeer, std::to_string(peerPort)});
  ASSERT_TRUE(peer.waitFor("ready")) << peer.err();
  Program p(fernholdPath(),
            launchArgs(lib_->path(), {"-nolaunch", "-kiwix", "http://127.0.0.1:" + std::to_string(peerPort)}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  Reply plain = get(port, "/kiwix/content/book/A/Page");
  EXPECT_EQ(plain.body, "<html><body><p>article</p><script src=\"/print.js\" defer></script></body></html>");
  Reply packed = get(port, "/kiwix/content/gz/A/Page");
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.body.find("print.js"), std::string::npos);
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
}

// Stands in for kiwix-serve: each start is noted in "starts"; while the
// number in "squats" is not reached, another program takes the port first
// (a plain file server, listening before this start goes on; its process id
// noted in "squatters") and this start ends as kiwix-serve does when its
// port is taken. Later starts are the real kiwix-serve.
const char* kSquattedServer = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$2" >> "$dir/starts"
if [ "$(wc -l < "$dir/starts")" -le "$(cat "$dir/squats")" ]; then
  port=${2#--port=}
  python3 -c '
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), handler)  # listening from here
pid = os.fork()
if pid:
    with open(sys.argv[2], "a") as f:
        f.write("%d\n" % pid)
    os._exit(0)
os.setsid()
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
keep = server.fileno()
os.closerange(3, keep)
os.closerange(keep + 1, 65536)
server.serve_forever()
' "$port" "$dir/squatters" "$dir/empty"
  echo "Unable to instantiate the HTTP daemon. The port $port is maybe already occupied." >&2
  exit 1
fi
exec kiwix-serve "$@"
)sh";

struct Squatted {
  explicit Squatted(int squats) {
    program = tools.write("kiwix-serve", kSquattedServer);
    ::chmod(program.c_str(), 0755);
    tools.write("squats", std::to_string(squats) + "\n");
    tools.write("empty/.keep", "");
  }
  ~Squatted() {
    std::ifstream pids(tools.path() + "/squatters");
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  }
  std::vector<std::string> starts() const {
    std::ifstream in(tools.path() + "/starts");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir tools;
  std::string program;
};

TEST_F(KiwixProgramTest, APortTakenBeforeTheServerOpensItIsLeftForTheNextFreeOne) {
  ASSERT_TRUE(ok_) << "zimwriterfs could not make the test archives";
  Squatted squatted(1);
  Program p(fernholdPath(), launchArgs(lib_->path(), {"-kiwix-serve", squatted.program}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  ASSERT_TRUE(p.waitFor("starting it again on port", 30000)) << p.out();
  // The second start notes itself once its script runs, which may be a
  // moment after the line. (Beside other tests starting archive servers,
  // it may meet a taken port too, and a third start follows.)
  auto starts = squatted.starts();
  for (int i = 0; i < 300 && starts.size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    starts = squatted.starts();
  }
  ASSERT_GE(starts.size(), 2u);
  const int taken = std::stoi(starts[0].substr(7)), next = std::stoi(starts[1].substr(7));
  EXPECT_GT(next, taken);
  EXPECT_NE(p.out().find("NOTE: kiwix-serve ended as it started on port " + std::to_string(taken) +
                         " (another program may have taken the port); starting it again on port " +
                         std::to_string(next) + ".\n"),
            std::string::npos)
      << p.out();

  // Searches and pages come from our own server, never from the one on the taken port.
  boost::json::array hits = awaitHits(port);
  ASSERT_FALSE(hits.empty()) << p.out();
  EXPECT_EQ(hits[0].as_object().at("title"), "Water purification");
  Reply page = get(port, std::string(hits[0].as_object().at("link").as_string()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Boiling water for one full minute"), std::string::npos);
  EXPECT_EQ(boost::json::parse(get(port, "/api/status").body).as_object().at("kiwix"), "ready");
}

TEST_F(KiwixProgramTest, AServerThatEndsAsItStartsIsTriedThreeTimes) {
  ASSERT_TRUE(ok_) << "zimwriterfs could not make the test archives";
  Squatted squatted(3);
  Program p(fernholdPath(), launchArgs(lib_->path(), {"-kiwix-serve", squatted.program}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  ASSERT_TRUE(p.waitFor("WARNING: kiwix-serve ended as it started, 3 times - Wikipedia/WikiMed/iFixit won't be "
                        "searched (its messages are in kiwix-serve.log in the logs folder).\n",
                        30000))
      << p.out();
  EXPECT_EQ(squatted.starts().size(), 3u);
  EXPECT_EQ(boost::json::parse(get(port, "/api/status").body).as_object().at("kiwix"), "off");
  EXPECT_EQ(get(port, "/api/kiwix?q=boiling+water").body, "[]\n");
  EXPECT_EQ(get(port, "/kiwix/content/wiki/A/Water").status, 502);
}

// Programs started from one folder share its logs folder and the notes
// that name their children; a later start ends only children whose program
// is gone. (Under emulation a program once read its own start time as the
// emulator reports it, a tick off, and the next start ended its children.)
TEST_F(KiwixProgramTest, ALaterStartLeavesARunningLibrarysArchiveServerAlone) {
  ASSERT_TRUE(ok_) << "zimwriterfs could not make the test archives";
  Program first(fernholdPath(), launchArgs(lib_->path()));
  ASSERT_GT(first.port(), 0) << first.err();
  // Once it answers: beside other tests starting archive servers, the first
  // one may meet a taken port and be started again on the next.
  ASSERT_FALSE(awaitHits(first.port()).empty()) << first.out();
  const pid_t child = kiwixChildOf(first.pid());
  ASSERT_GT(child, 0) << first.out();
  TempDir empty;
  Program later(fernholdPath(), launchArgs(empty.path()));
  ASSERT_GT(later.port(), 0) << later.err();
  EXPECT_EQ(later.out().find("left running by an earlier start"), std::string::npos) << later.out();
  EXPECT_EQ(kiwixChildOf(first.pid()), child) << "the first library's archive server was ended\n" << first.out();
}

TEST_F(KiwixProgramTest, AnArchiveServerThatDoesNotAnswer) {
  int dead = unusedPort();
  Program p(fernholdPath(),
            launchArgs(lib_->path(), {"-nolaunch", "-kiwix", "http://127.0.0.1:" + std::to_string(dead) + "/"}));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  EXPECT_EQ(p.out().find("Starting archive search"), std::string::npos);
  Reply proxied = get(port, "/kiwix/content/x/A/Water");
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(proxied.body, "");
  EXPECT_EQ(get(port, "/api/kiwix?q=water").body, "[]\n");
  Reply wiki = get(port, "/wiki/Water");
  EXPECT_EQ(wiki.header("location"), "/kiwix/search?books.filter.lang=eng&pattern=Water");
}

TEST_F(KiwixProgramTest, NoArchivesOrNoProgram) {
  TempDir empty;
  Program none(fernholdPath(), launchArgs(empty.path()));
  int port = none.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(none.out().find("NOTE: no .zim archives found - only the PDFs and guides will be searched.\n"),
            std::string::npos);
  EXPECT_EQ(get(port, "/kiwix/x").status, 404);  // no pass-through without an archive server
  Reply wiki = get(port, "/wiki/Water_purification");
  EXPECT_EQ(wiki.header("location"), "https://en.wikipedia.org/wiki/Water_purification");

  Program noProgram(fernholdPath(), launchArgs(lib_->path()), {"PATH=/nonexistent"});
  ASSERT_GT(noProgram.port(), 0);
  EXPECT_NE(noProgram.out().find("NOTE: kiwix-serve for this kind of device was not found - "
                                 "Wikipedia/WikiMed/iFixit won't be searched.\n"),
            std::string::npos)
      << noProgram.out();
}

}  // namespace
}  // namespace fh::test
