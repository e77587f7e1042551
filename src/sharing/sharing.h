// Sharing the library with phones and tablets on the same network: a second
// listener on every interface serving the same routes, and on request a
// secure (HTTPS) listener with a certificate made on this device, so that
// the map page on a phone may ask for its position.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/request.h"
#include "http/server.h"
#include "util/result.h"
#include "util/tasks.h"

namespace fh::http {
class Listener;
}

namespace fh::sharing {

// A self-signed certificate and its key, in PEM form.
struct Certificate {
  std::string certPEM;
  std::string keyPEM;
  std::chrono::system_clock::time_point notBefore, notAfter;
};

// A P-256 certificate valid from now - 24 hours to now + 395 days, naming
// localhost, this host (and host.local), 127.0.0.1 and the LAN addresses.
Result<Certificate> makeCert(std::chrono::system_clock::time_point now);

class Sharing {
 public:
  // handler serves every listener; mainPort is the option "port" (the
  // sharing port is searched above it); onChoice records the user's choice.
  Sharing(http::Handler& handler, int mainPort, std::function<void(bool on)> onChoice);
  ~Sharing();

  // Listens on the first free port of mainPort + 1 ... mainPort + 59 on every
  // interface; an error when none is free.
  Status startShare();
  // Closes the sharing listener and the secure one.
  void stopShare();
  boost::json::object sharePayload(const http::Request& r);
  void handleShare(http::ResponseWriter& w, const http::Request& r);

  // The secure listener's port, starting it (and making or replacing the
  // certificate) as needed for a client whose clock reads now.
  Result<int> secureFor(std::chrono::system_clock::time_point now);
  void stopSecure();
  void handleSecure(http::ResponseWriter& w, const http::Request& r);

  // Ports searched, for tests.
  static constexpr int kSecureFirst = 8443, kSecureLast = 8482;

 private:
  // Serves on listener from one of tasks_; a listener that fails (rather
  // than being closed) is logged, dropped, and for sharing, its error shown
  // in the share reply.
  void serveInBackground(std::shared_ptr<http::Listener> listener, http::ServeOptions opts, bool secure);

  http::Handler& handler_;
  const int mainPort_;
  std::function<void(bool)> onChoice_;

  std::mutex shareMu_;  // the share mutex; guards the three below. Taken before secureMu_.
  std::shared_ptr<http::Listener> share_;
  int sharePort_ = 0;
  std::string shareError_;

  std::mutex secureMu_;  // the secure mutex; guards the members below
  std::shared_ptr<const Certificate> cert_;
  std::chrono::system_clock::time_point certMade_;
  std::shared_ptr<http::Listener> secure_;
  int securePort_ = 0;

  // The listeners' serving threads; joined when the sharing goes away
  // (never from a request, which may be served by one of them).
  TaskGroup tasks_;
};

}  // namespace fh::sharing
