// Plain (not TLS) connections. Each is held by one of a few event loops (as
// many as the processor has cores for us), which read its requests without
// blocking. A request that its route serves from memory and disk alone (a
// file, a tile, a page of the web app; see Handler::servesInline) is
// answered on the loop itself: the reply is gathered in memory, with large
// files left on disk and read piece by piece as the socket takes them, and
// sent as the client reads it, so one loop serves many connections without
// a thread switch between them. Any other request (one with a body, one that
// may wait on a child program, a model or the network, or one the loop
// cannot make sense of) hands its connection to a worker thread, which
// serves it with blocking reads and writes as before and gives it back to
// its loop when it waits for its next request. Workers grow while requests
// block, up to a cap; extra ones end after a while with nothing to do.
//
// Time-outs run through the watchdog as for every connection: one that
// sends no request header in time, idles too long, or stops reading its
// reply is shut down, which the loop sees and closes it.
#pragma once

#include <memory>
#include <string>

#include "http/connection.h"

namespace fh::http {

class PlainServer {
 public:
  // maxWorkers: the most threads serving blocking requests at once.
  PlainServer(std::shared_ptr<Listener::Impl> impl, std::shared_ptr<const ServeOptions> opts, Handler& handler,
              size_t maxWorkers);
  ~PlainServer();
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // Takes a connection the listener accepted (already on its books); it is
  // served when its first request comes.
  void adopt(tcp::socket sock, std::string remote, std::shared_ptr<Connection> conn);

  // Waits until every connection has closed (the caller has shut their
  // sockets down), then ends the loops and workers.
  void drainAndStop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fh::http
