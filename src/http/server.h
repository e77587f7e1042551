// Listeners and serving. Requests on a connection are served one after
// another (HTTP/1.1 keep-alive). A plain connection is held by an event
// loop, which answers the requests its route serves inline (files, pages,
// tiles) without blocking and hands any other to a worker thread that
// serves it with blocking I/O (see plain.h); a TLS connection keeps a
// thread of its own. A connection is closed when it sends no complete request header
// within 30 seconds, sits idle between requests for more than 120 seconds,
// or lets a read of its body or a write of its reply go 30 seconds without
// progress; a handler that is working (an answer being written, however
// slowly) is never timed out. Connections are capped per listener and per
// client address; at a cap the oldest idle kept-alive connection is closed
// to make room, and when none is idle the newcomer is answered 503 and
// closed. Any failure while serving a connection closes
// that connection only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/request.h"
#include "util/result.h"

namespace fh::http {

// A certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// Called at every TLS handshake to pick the certificate; serverName is the
// name the client asked for (SNI), possibly "".
using TlsIdentitySource = std::function<Result<TlsIdentity>(const std::string& serverName)>;

struct ServeOptions {
  // On the loopback listener, only requests naming this machine in their
  // Host header are answered (a defence against DNS rebinding).
  bool checkHost = false;
  // When set, the listener speaks TLS only.
  TlsIdentitySource tls;
  // How long a client may take to send a request header, and to start the
  // next request on a kept-alive connection.
  std::chrono::milliseconds headerTimeout{30'000};
  std::chrono::milliseconds idleTimeout{120'000};
  // How long reading a body or writing a reply may go without progress.
  std::chrono::milliseconds stallTimeout{30'000};
  // Open connections at most, in all and from one client address (both
  // also bounded by the open-file limit). A waiting connection costs a
  // socket and a few hundred bytes, so the total is generous.
  size_t maxConnections = 16384;
  size_t maxPerClient = 1024;
};

// A listening TCP socket and the connections accepted from it.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const;

  // Stops accepting, ends every open connection and makes serve() return.
  // Safe from any thread.
  void close();

  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Listens on host:port ("127.0.0.1", "0.0.0.0"); port 0 lets the system choose.
Result<std::unique_ptr<Listener>> listenTCP(const std::string& host, int port);

struct Listening {
  std::unique_ptr<Listener> listener;
  int port = 0;
};

// Tries 127.0.0.1 on ports start, start+1, ... start+49 and takes the first
// that works; when all 50 are taken, a port the system chooses.
Result<Listening> listenFrom(int startPort);

// The port listenFrom would take now (free at this moment only).
Result<int> freePort(int startPort);

// Serves handler on the listener until it is closed (returns ok) or
// accepting fails (returns the error).
Status serve(Listener& listener, Handler& handler, ServeOptions options = {});

// Whether the request comes from the device running the library: a loopback
// address, or one of this machine's own LAN addresses.
bool isLocal(const Request& r);

// Whether a Host header names this machine (loopback, "localhost", a LAN
// address, the host name or host name + ".local"; any port).
bool hostNamesThisMachine(const std::string& host);

}  // namespace fh::http
