/*
 * Runs the server on a loopback port and talks to it through raw connections, so that the tests
 * control each byte and pause. Most of the rules are checked on a mux that echoes the request,
 * once with the echo handler on the event loop and once on a worker. The remaining tests cover
 * streaming, the check for local addresses, the choice of a port and TLS. Handlers run on the
 * server's threads, so what they share with a test is atomic.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "http/mux.h"
#include "http/reply.h"
#include "platform/device.h"
#include "platform/system.h"
#include "support/http_client.h"
#include "support/program.h"
#include "http/served.h"

namespace fh::http {
namespace {

using namespace std::chrono_literals;

// The echo route is answered on the event loop (inlined) or on a worker;
// every rule of the frame holds either way.
Mux echoMux(bool inlined = false) {
  Mux m;
  HandlerFunc echo = [](ResponseWriter& w, Request& r) { w.write(r.method + " " + r.path + " body=" + r.body); };
  if (inlined)
    m.handleInline("/", echo);
  else
    m.handle("/", echo);
  // Takes 800 ms, longer than the header and idle times set in the timeout test, to show that
  // neither one cuts off a running handler.
  m.handle("/slow", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(800ms);
    w.write("done");
  });
  m.handle("/big", [](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); }, 4 << 20);
  return m;
}

std::string get(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The parameter is echoMux's inlined flag, so each TEST_P below runs twice.
class ServedTest : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Ways, ServedTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "OnTheLoop" : "OnAWorker"; });

TEST_P(ServedTest, KeepsConnectionsAliveAndClosesHTTP10) {
  Mux mux = echoMux(GetParam());
  // Declared after the mux so that it is destroyed first: its destructor closes the listener and
  // joins the thread that still uses the mux by reference.
  Served s(mux);
  test::Conn c(s.port());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.send(get("/x" + std::to_string(i), "127.0.0.1")));
    test::Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /x" + std::to_string(i) + " body=");
    EXPECT_FALSE(r.header("date").empty());
  }
  // HTTP/1.0 needs no Host header and has no keep-alive by default, so the server ends the
  // connection after the reply.
  test::Conn old(s.port());
  old.send("GET /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().body, "GET /a body=");
  EXPECT_TRUE(old.closedByPeer(2000));
}

TEST_P(ServedTest, MalformedRequestsGetBadRequest) {
  Mux mux = echoMux(GetParam());
  Served s(mux);
  static const char* requests[] = {
      "garbage\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET relative HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  // Each request needs its own connection, because the server closes it after a 400: once a
  // request can't be parsed, there is no telling where the next would begin.
  for (const char* req : requests) {
    test::Conn c(s.port());
    c.send(req);
    test::Reply r = c.read();
    EXPECT_EQ(r.status, 400) << req;
    EXPECT_TRUE(c.closedByPeer(2000)) << req;
  }
}

// The handler and the client wait for each other: the second piece is sent only once the client
// has seen the first. A server that held back flushed data would fail here.
TEST(ServerTest, StreamsFlushedPiecesBeforeTheHandlerEnds) {
  std::atomic<bool> firstSeen{false};
  Mux mux;
  mux.handle("/stream", [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: first\n\n");
    w.flush();
    // The deadline keeps a failing run from hanging: after 5 s the handler gives up and writes a
    // text that doesn't match the expected body.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!firstSeen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    w.write(firstSeen ? "data: second\n\n" : "data: first piece was held back\n\n");
  });
  Served s(mux);
  test::Conn c(s.port());
  c.send(get("/stream", "127.0.0.1"));
  ASSERT_TRUE(c.waitFor("data: first"));
  firstSeen = true;
  test::Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  // The header leaves with the first flush, when the full length is still unknown, so the body has
  // to be chunked.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "data: first\n\ndata: second\n\n");
}

TEST_P(ServedTest, RefusesOversizedHeadersAndBodies) {
  Mux mux = echoMux(GetParam());
  Served s(mux);
  {
    test::Conn c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status, 431);
  }
  {
    // Announced too large: refused before the body is read.
    test::Conn c(s.port());
    // No body byte is sent, so the 413 can only come from the announced length.
    c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n");
    test::Reply r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
  }
  {
    // Chunked and too large.
    test::Conn c(s.port());
    // Two chunks of 614,400 bytes (96000 in hex) make 1,228,800. No total is announced, so the
    // server has to count as the chunks arrive.
    std::string chunk(600 * 1024, 'x');
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + chunk +
           "\r\n" + size + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().status, 413);
  }
  // A route with a larger limit takes a larger body; Expect: 100-continue is answered.
  test::Conn c(s.port());
  // 3,145,728 bytes: more than the 2,000,000 refused on / above, but within the 4 MiB that /big
  // allows.
  std::string body(3 << 20, 'y');
  c.send("POST /big HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  // The body is held until the interim reply has come, as a client that sends Expect would do.
  ASSERT_TRUE(c.waitFor("100 Continue"));
  c.send(body);
  test::Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(body.size()));
}

TEST_P(ServedTest, ClosesSilentConnectionsButNeverARequestInProgress) {
  Mux mux = echoMux(GetParam());
  ServeOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 500ms;
  Served s(mux, opts);

  test::Conn partial(s.port());
  partial.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  EXPECT_TRUE(partial.closedByPeer(3000));

  // A header that trickles in is held to the header time from its first
  // byte, however often a byte comes (the whole would take 3 s).
  test::Conn trickle(s.port());
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(20, 'a') + "\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; i++) {
    // Either sign counts as cut off: a send that fails, or a close seen within the 50 ms between
    // bytes. With a header time of 300 ms that should come after about six of the 64 bytes.
    cut = !trickle.send(head.substr(i, 1)) || trickle.closedByPeer(50);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  test::Conn idle(s.port());
  idle.send(get("/a", "127.0.0.1"));
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_FALSE(idle.closedByPeer(200));  // still open inside the idle time
  EXPECT_TRUE(idle.closedByPeer(3000));

  test::Conn slow(s.port());
  slow.send(get("/slow", "127.0.0.1"));
  test::Reply r = slow.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
}

// Every connection here comes in over loopback, so only the Host header tells the requests apart.
// The port may be left out and case doesn't matter, but the whole name must match:
// 127.0.0.1.evil.example begins with an accepted address and is still refused.
TEST_P(ServedTest, LoopbackListenerAnswersOnlyRequestsNamingThisMachine) {
  Mux mux = echoMux(GetParam());
  ServeOptions opts;
  opts.checkHost = true;
  Served s(mux, opts);
  std::string port = std::to_string(s.port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"[::1]:" + port, 200},
      {platform::hostName() + ".local:" + port, 200},
      {"evil.example:" + port, 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    test::Conn conn(s.port());
    conn.send(get("/", c.host));
    test::Reply r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  for (const auto& lan : platform::lanAddresses()) {
    test::Conn conn(s.port());
    conn.send(get("/", lan + ":" + port));
    EXPECT_EQ(conn.read().status, 200) << lan;
  }
}

TEST_P(ServedTest, StateChangingRequestsFromOtherSitesAreRefused) {
  Mux mux = echoMux(GetParam());
  Served s(mux);
  std::string port = std::to_string(s.port());
  const struct {
    const char* method;
    std::string origin;
    int status;
  } cases[] = {
      {"POST", "http://evil.example", 403},
      {"POST", "null", 403},
      {"DELETE", "http://127.0.0.1:1", 403},
      {"PUT", "https://127.0.0.1:" + port, 403},
      {"POST", "http://127.0.0.1:" + port, 200},
      {"POST", "", 200},  // no Origin: not a browser's cross-site request
      {"GET", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    std::string extra = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    test::Reply r = test::request(s.port(), c.method, "/x", extra, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.origin;
  }
}

TEST(ServerTest, IsLocal) {
  static const struct {
    std::string remote;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", true}, {"127.8.9.1:1", true}, {"[::1]:5000", true}, {"[::ffff:127.0.0.1]:9", true},
      {"192.0.2.44:5000", false}, {"127.0.0.1", false}, {"localhost:80", false}, {"", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(isLocal(r), c.local) << c.remote;
  }
  // This machine's own LAN addresses are local too, as it may reach itself through one of them.
  for (const auto& lan : platform::lanAddresses()) {
    Request r;
    r.remoteAddr = lan + ":51000";
    EXPECT_TRUE(isLocal(r)) << lan;
  }
}

// While the whole block of 50 ports is taken, listenFrom has to settle for a port outside it. Once
// the port at offset 2 is released, it passes over the first two and takes that one.
TEST(ServerTest, ListenFromTakesTheNextFreePortOrAnyPort) {
  test::PortBlock block(50);
  ASSERT_NE(block.base(), 0);
  {
    auto l = listenFrom(block.base());
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->port < block.base() || l->port >= block.base() + 50) << l->port;
  }
  block.release(2);
  auto l = listenFrom(block.base());
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->port, block.base() + 2);
  // Gives the port back first; freePort would otherwise find it taken and return another.
  l->listener.reset();
  auto p = freePort(block.base());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, block.base() + 2);
}

TEST(ServerTest, ServesTLSWithTheCertificateChosenAtHandshake) {
  test::TempDir dir;
  // A self-signed certificate, with -nodes so that the key is stored without a passphrase and can
  // be handed over as read.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=fernhold "
                    "-keyout " + dir.path() + "/key.pem -out " + dir.path() + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A file that can't be opened reads as an empty string, which then fails the comparisons below.
  auto slurp = [](const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    std::string s;
    char b[4096];
    size_t n;
    while (f && (n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    if (f) std::fclose(f);
    return s;
  };
  TlsIdentity id{slurp(dir.path() + "/cert.pem"), slurp(dir.path() + "/key.pem")};
  std::atomic<int> handshakes{0};
  Mux mux = echoMux();
  ServeOptions opts;
  // Called on the server's side during a handshake. It refers to id and handshakes, which are
  // declared before the server and so outlive it.
  opts.tls = [&](const std::string&) -> Result<TlsIdentity> {
    handshakes++;
    return id;
  };
  Served s(mux, opts);
  std::string out = dir.path() + "/out.txt";
  // -k accepts the self-signed certificate. The body goes to out.txt, while the status code from
  // -w goes to standard output and so to code.txt.
  std::string curl = "curl -sk --max-time 10 -o " + out + " -w '%{http_code}' https://127.0.0.1:" +
                     std::to_string(s.port()) + "/secure > " + dir.path() + "/code.txt";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  EXPECT_EQ(slurp(dir.path() + "/code.txt"), "200");
  EXPECT_EQ(slurp(out), "GET /secure body=");
  EXPECT_GE(handshakes.load(), 1);
}

}  // namespace
}  // namespace fh::http
