// The server against hostile and careless clients: oversized trailers and
// chunk lines, bodies that never come, replies nobody reads, and more
// connections than there is room for; many connections kept open, and
// requests that block.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/mux.h"
#include "http/served.h"
#include "http/server.h"
#include "http/static_files.h"
#include "platform/system.h"
#include "support/http_client.h"
#include "support/program.h"

namespace fh::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a new client may wait: a second, and longer in builds that run
// several times slower (the sanitizers).
#if defined(__SANITIZE_THREAD__)
constexpr auto kAnswerWithin = 10s;
#elif defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerWithin = 3s;
#else
constexpr auto kAnswerWithin = 1s;
#endif

// Reads and drops whatever comes until the server ends the connection;
// false when it is still open after waitMs.
bool ends(test::Conn& c, int waitMs) {
  auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  char sink[65536];
  while (Clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    if (::recv(c.fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

std::string chunkLine(size_t size, const std::string& ext = "") {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", size);
  return std::string(hex) + ext + "\r\n";
}

const std::string kChunkedGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Writes bytes until the server stops taking them; false when it took all.
bool sendUntilRefused(test::Conn& c, const std::string& head, const std::string& piece, size_t pieces) {
  if (!c.send(head)) return true;
  for (size_t i = 0; i < pieces; i++)
    if (!c.send(piece)) return true;
  return false;
}

TEST(ServerLimitsTest, BytesAfterTheHeaderCountAgainstTheBodyLimit) {
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request& r) { w.write("ok " + std::to_string(r.body.size())); });
  Served s(mux);

  static const struct {
    const char* name;
    std::string head;   // request header and the start of its body
    std::string piece;  // then this, over and over
    size_t pieces;
  } cases[] = {
      // A trailer field longer than any header field may be.
      {"one long trailer field", kChunkedGet + "1\r\nx\r\n0\r\nX-Long: ", std::string(4096, 'a'), 40},
      // Thousands of trailer fields.
      {"many trailer fields", kChunkedGet + "1\r\nx\r\n0\r\n", "X-T: " + std::string(60'000, 'b') + "\r\n", 6000},
      // Chunks of one byte carrying long extensions: a small body, many bytes.
      {"long chunk extensions", kChunkedGet, chunkLine(1, ";e=" + std::string(60'000, 'c')) + "x\r\n", 100},
  };
  for (const auto& c : cases) {
    test::Conn conn(s.port());
    sendUntilRefused(conn, c.head, c.piece, c.pieces);
    test::Reply r = conn.read();
    EXPECT_TRUE(r.status == 413 || r.status == 0) << c.name << ": " << r.status;
    EXPECT_TRUE(ends(conn, 5000)) << c.name;
    // The program is still there for everyone else.
    EXPECT_EQ(test::get(s.port(), "/").body, "ok 0") << c.name;
  }

  // A trailer within bounds is fine.
  test::Conn ok(s.port());
  ok.send(kChunkedGet + "3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n");
  EXPECT_EQ(ok.read().body, "ok 3");
}

TEST(ServerLimitsTest, StalledClientsAreClosedButSlowAnswersGoOn) {
  std::atomic<bool> bigReplyCut{false};
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request& r) { w.write("ok"); });
  mux.handle("/huge", [&](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'h');
    for (int i = 0; i < 1024; i++)
      if (!w.write(piece)) {
        bigReplyCut = true;
        return;
      }
  });
  mux.handle("/stream", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 3; i++) {
      w.write("data: " + std::to_string(i) + "\n\n");
      w.flush();
      std::this_thread::sleep_for(700ms);  // longer than the stall time, between pieces
    }
  });
  ServeOptions opts;
  opts.stallTimeout = 400ms;
  Served s(mux, opts);

  test::Conn noBody(s.port());
  noBody.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8000\r\n\r\nonly this");
  test::Conn noReader(s.port());
  int small = 4096;
  setsockopt(noReader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  noReader.send("GET /huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  EXPECT_TRUE(ends(noBody, 5000));
  auto until = Clock::now() + 10s;
  while (!bigReplyCut && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bigReplyCut) << "a reply nobody reads must not hold its thread";
  EXPECT_TRUE(ends(noReader, 5000));

  test::Conn reader(s.port());
  reader.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reader.read().body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(ServerLimitsTest, ConnectionsAreCappedAndIdleOnesGiveWay) {
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request&) { w.write("ok"); });
  ServeOptions opts;
  opts.maxConnections = 8;
  opts.maxPerClient = 3;
  Served s(mux, opts);
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Three busy connections (a header still coming) from one address: the
  // fourth from there is turned away; another address is not.
  std::vector<std::unique_ptr<test::Conn>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", "127.0.0.2"));
    busy.back()->send("GET / HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(300ms);  // accepted by now, even on a busy machine
  {
    test::Conn extra(s.port(), "127.0.0.1", "127.0.0.2");
    test::Reply r = extra.read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Too many connections; try again shortly.\n");
  }
  EXPECT_EQ(test::get(s.port(), "/").status, 200);

  // Kept-alive idle connections make room for a newcomer, oldest first.
  std::vector<std::unique_ptr<test::Conn>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", "127.0.0.3"));
    idle.back()->send(get);
    EXPECT_EQ(idle.back()->read().status, 200);
  }
  std::this_thread::sleep_for(300ms);  // back to waiting, idle, by now, even on a busy machine
  test::Conn newcomer(s.port(), "127.0.0.1", "127.0.0.3");
  newcomer.send(get);
  EXPECT_EQ(newcomer.read().status, 200);
  EXPECT_TRUE(ends(*idle[0], 2000)) << "the oldest idle connection gives way";
  EXPECT_FALSE(ends(*idle[1], 200));

  // The listener's own cap: 3 busy + 3 idle-or-new + 2 more busy = 8.
  std::vector<std::unique_ptr<test::Conn>> more;
  for (int i = 0; i < 2; i++) {
    more.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", "127.0.0.4"));
    more.back()->send("GET / HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(300ms);  // accepted by now, even on a busy machine
  newcomer.send(get);  // busy again... and then idle
  EXPECT_EQ(newcomer.read().status, 200);
  test::Conn last(s.port(), "127.0.0.1", "127.0.0.5");
  last.send(get);
  EXPECT_EQ(last.read().status, 200) << "an idle connection was closed to make room";
}

// The proof that a crowd of stalled clients cannot lock anyone out: 1,100
// connections that send a header and no body, and 200 that never read a
// large reply. A new client is still answered within a second, and the
// crowd is closed once the stall time has passed.
TEST(ServerLimitsTest, ACrowdOfStalledClientsLocksNobodyOut) {
  if (platform::raiseOpenFileLimit() < 4000) GTEST_SKIP() << "this test needs 4,000 open files";
  std::atomic<int> cut{0};
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux.handle("/huge", [&](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'h');
    for (int i = 0; i < 1024; i++)
      if (!w.write(piece)) {
        cut++;
        return;
      }
  });
  ServeOptions opts;
  opts.stallTimeout = 3s;
  Served s(mux, opts);

  std::vector<std::unique_ptr<test::Conn>> crowd;
  for (int i = 0; i < 1100; i++) {
    // Spread over addresses, as a crowd of devices would be.
    std::string from = "127.0.1." + std::to_string(1 + i / 200);
    crowd.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", from));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    crowd.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8000\r\n\r\n");
  }
  for (int i = 0; i < 200; i++) {
    std::string from = "127.0.2." + std::to_string(1 + i / 100);
    crowd.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", from));
    int small = 4096;
    setsockopt(crowd.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    crowd.back()->send("GET /huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  auto t0 = Clock::now();
  test::Reply r = test::get(s.port(), "/");
  EXPECT_EQ(r.status, 200);
  const auto answered = Clock::now() - t0;
  EXPECT_LT(answered, kAnswerWithin);

  size_t closed = 0;
  auto until = Clock::now() + 20s;
  for (auto& c : crowd)
    if (ends(*c, static_cast<int>(std::max<int64_t>(
                     1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()))))
      closed++;
  EXPECT_EQ(closed, crowd.size()) << "cut " << cut.load();
  EXPECT_EQ(cut.load(), 200);
  std::printf("new client answered in %.1f ms; the crowd of %zu closed %.1f s after it stalled\n",
              std::chrono::duration<double, std::milli>(answered).count(), crowd.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());
}

// Files answered on the event loops go out as their readers take them: a
// reader that stops is cut off after the stall time and holds up nobody
// meanwhile; one that reads late gets the file whole; requests sent at once
// are answered in order, a request with a body among them (which goes to a
// worker and back).
TEST(ServerLimitsTest, RepliesOnTheLoopGoOutAsTheirReadersTakeThem) {
  test::TempDir dir;
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7919 / 4096) % 26);
  dir.write("big.bin", big);
  auto tree = std::make_shared<DiskTree>(dir.path());
  Mux mux;
  mux.handleInline("/", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux.handleInline("/files/", [tree](ResponseWriter& w, Request& r) { serveFiles(w, r, *tree, r.path.substr(6)); });
  mux.handle("/post", [](ResponseWriter& w, Request& r) { w.write("posted " + r.body); });
  ServeOptions opts;
  opts.stallTimeout = 400ms;
  Served s(mux, opts);
  const std::string getBig = "GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // More readers that stop than there are loops.
  std::vector<std::unique_ptr<test::Conn>> stopped;
  const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * loops + 2; i++) {
    stopped.push_back(std::make_unique<test::Conn>(s.port()));
    int small = 4096;
    setsockopt(stopped.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stopped.back()->send(getBig));
  }
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  EXPECT_EQ(test::get(s.port(), "/").body, "ok");
  EXPECT_LT(Clock::now() - t0, kAnswerWithin);
  for (auto& c : stopped) EXPECT_TRUE(ends(*c, 5000));

  test::Conn late(s.port());
  ASSERT_TRUE(late.send(getBig + "POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" +
                        "GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000000-1000099\r\n\r\n"));
  std::this_thread::sleep_for(250ms);  // within the stall time
  test::Reply whole = late.read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(late.read().body, "posted hello");
  test::Reply part = late.read();
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(1000000, 100));
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  if (auto* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

TEST(ServerLimitsTest, KeptAliveConnectionsWaitWithoutAThreadEach) {
  if (platform::raiseOpenFileLimit() < 1200) GTEST_SKIP() << "this test needs 1,200 open files";
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request& r) { w.write("hello " + r.rawQuery); });
  Served s(mux);
  const size_t before = threadCount();
  std::vector<std::unique_ptr<test::Conn>> idle;
  for (int i = 0; i < 500; i++) {
    idle.push_back(std::make_unique<test::Conn>(s.port(), "127.0.0.1", "127.0.3." + std::to_string(1 + i / 200)));
    ASSERT_TRUE(idle.back()->send("GET /?" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(idle.back()->read().body, "hello " + std::to_string(i));
  }
  // Five hundred connections open and waiting: a handful of threads serve
  // them all (before, each held one): an event loop a core, and a few more.
  EXPECT_LT(threadCount(), before + platform::usableCores() + 20);
  // Every one of them is still served, in any order, and a new client too.
  for (int i = 499; i >= 0; i -= 7) {
    ASSERT_TRUE(idle[static_cast<size_t>(i)]->send("GET /?again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(idle[static_cast<size_t>(i)]->read().body, "hello again") << i;
  }
  EXPECT_EQ(test::get(s.port(), "/?new").body, "hello new");
}

TEST(ServerLimitsTest, RequestsThatBlockHoldUpNoOther) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Mux mux;
  mux.handle("/", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux.handle("/block", [&](ResponseWriter& w, Request&) {
    waiting++;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.write("released");
  });
  Served s(mux);
  // More blocked requests than the processor has cores (an answer from the
  // model streaming, a child program running).
  const int blocked = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) * 3;
  std::vector<std::unique_ptr<test::Conn>> slow;
  for (int i = 0; i < blocked; i++) {
    slow.push_back(std::make_unique<test::Conn>(s.port()));
    ASSERT_TRUE(slow.back()->send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (auto until = Clock::now() + 10s; waiting.load() < blocked && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting.load(), blocked);
  const auto t0 = Clock::now();
  EXPECT_EQ(test::get(s.port(), "/").body, "ok");
  EXPECT_LT(Clock::now() - t0, kAnswerWithin);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : slow) EXPECT_EQ(c->read().body, "released");
}

}  // namespace
}  // namespace fh::http
