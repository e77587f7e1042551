/*
 * Opens and closes two TCP listeners served by one handler: a plain one for sharing and a TLS one
 * that handleSecure offers once sharing is on. The accept loop of each runs in a background task
 * that clears the listener's members if it fails. Tasks and request handlers share those members,
 * so they change only under their mutex, and shareMu_ comes first where both are taken. Stopping
 * closes the listener, which ends its task without an error.
 */
#include "sharing/sharing.h"

#include <boost/json.hpp>

#include <cstdio>
#include <ctime>
#include <thread>

#include "http/reply.h"
#include "http/server.h"
#include "platform/system.h"
#include "util/strings.h"

namespace fh::sharing {

using Clock = std::chrono::system_clock;

namespace {

constexpr int kSharePorts = 59;

}  // namespace

void Sharing::serveInBackground(std::shared_ptr<http::Listener> listener, http::ServeOptions opts, bool secure) {
  // The task holds its own reference, so the listener outlives a stopShare or stopSecure that
  // resets the member while serve is still returning.
  tasks_.run([this, listener, opts = std::move(opts), secure](const Cancel&) mutable {
    Status s = http::serve(*listener, handler_, std::move(opts));
    if (s) return;  // closed on purpose
    std::fprintf(stderr, "Sharing: %s listener stopped: %s\n", secure ? "the secure" : "the", s.error().c_str());
    if (secure) {
      std::lock_guard lock(secureMu_);
      // A stop and a new start may have put another listener here by now; without this test the
      // failed one's task would drop its successor.
      if (secure_ == listener) {
        secure_.reset();
        securePort_ = 0;
      }
      return;
    }
    std::lock_guard lock(shareMu_);
    if (share_ == listener) {
      share_.reset();
      sharePort_ = 0;
      shareError_ = "Sharing stopped because the network port failed (" + s.error() + ").";
    }
  });
}

Sharing::Sharing(http::Handler& handler, int mainPort, std::function<void(bool)> onChoice)
    : handler_(handler), mainPort_(mainPort), onChoice_(std::move(onChoice)) {}

Sharing::~Sharing() {
  stopShare();
  // The serving tasks ignore their Cancel, so it is the closing above that lets them end.
  tasks_.stop();
}

Status Sharing::startShare() {
  std::lock_guard lock(shareMu_);
  if (share_) return {};
  for (int port = mainPort_ + 1; port <= mainPort_ + kSharePorts; port++) {
    auto l = http::listenTCP("0.0.0.0", port);
    if (!l) continue;
    share_ = std::shared_ptr<http::Listener>(std::move(l.value()));
    sharePort_ = port;
    shareError_.clear();
    serveInBackground(share_, http::ServeOptions{}, false);
    std::printf("Sharing with other devices on this network:\n");
    for (const auto& a : platform::lanAddresses()) std::printf("   http://%s:%d/\n", a.c_str(), port);
    std::fflush(stdout);
    return {};
  }
  shareError_ = "No free network port to share on.";
  return fail(shareError_);
}

void Sharing::stopShare() {
  std::lock_guard lock(shareMu_);
  if (share_) {
    share_->close();
    std::printf("Sharing stopped.\n");
    std::fflush(stdout);
  }
  share_.reset();
  sharePort_ = 0;
  stopSecure();
}

boost::json::object Sharing::sharePayload(const http::Request& r) {
  std::lock_guard lock(shareMu_);
  boost::json::array links;
  if (share_)
    for (const auto& a : platform::lanAddresses())
      links.push_back(boost::json::value("http://" + a + ":" + std::to_string(sharePort_) + "/"));
  return boost::json::object{{"on", share_ != nullptr}, {"links", std::move(links)}, {"error", shareError_},
                             {"local", http::isLocal(r)}};
}

void Sharing::handleShare(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "POST") {
    if (!http::isLocal(r)) return http::writeError(w, 403, "only the device running the library can change this");
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    const boost::json::value* on = !ec && v.is_object() ? v.get_object().if_contains("on") : nullptr;
    // A body of null, {} or {"on": null} passes and counts as off; {"on": 1} is refused.
    if (ec || !(v.is_object() || v.is_null()) || (on && !on->is_bool() && !on->is_null()))
      return http::writeError(w, 400, "bad request");
    const bool want = on && on->is_bool() && on->get_bool();
    // The result can be dropped because sharePayload below reports shareError_; onChoice_ still
    // gets the wanted state when no port was free.
    if (want) (void)startShare();
    else stopShare();
    if (onChoice_) onChoice_(want);
  }
  http::writeJSON(w, sharePayload(r));
}

Result<int> Sharing::secureFor(Clock::time_point now) {
  std::lock_guard lock(secureMu_);
  // makeCert dates a certificate from 24 hours before to 395 days after the time given, so with
  // these margins it suits clocks from 23 hours behind that time to 388 days ahead.
  const bool fits = cert_ && now > cert_->notBefore + std::chrono::hours(1) && now < cert_->notAfter - std::chrono::hours(24 * 7);
  // Clients whose clocks disagree could have the certificate remade on each request, so an
  // unfitting one stays in use until it is a minute old. That age is measured on this device's
  // clock, not the client's.
  if (!cert_ || (!fits && Clock::now() - certMade_ > std::chrono::seconds(60))) {
    auto made = makeCert(now);
    if (!made) return fail(made.error());
    cert_ = std::make_shared<const Certificate>(std::move(made.value()));
    certMade_ = Clock::now();
  }
  if (secure_) return securePort_;
  for (int port = kSecureFirst; port <= kSecureLast; port++) {
    auto l = http::listenTCP("0.0.0.0", port);
    if (!l) continue;
    secure_ = std::shared_ptr<http::Listener>(std::move(l.value()));
    securePort_ = port;
    http::ServeOptions opts;
    // The certificate is looked up at every handshake, so a replaced one
    // is used at once.
    opts.tls = [this](const std::string&) -> Result<http::TlsIdentity> {
      std::lock_guard l(secureMu_);
      if (!cert_) return fail("no certificate");
      return http::TlsIdentity{cert_->certPEM, cert_->keyPEM};
    };
    serveInBackground(secure_, std::move(opts), true);
    auto lan = platform::lanAddresses();
    std::printf("Secure address (for the map's \"where am I\"): https://%s:%d/\n",
                lan.empty() ? "localhost" : lan.front().c_str(), port);
    std::fflush(stdout);
    return port;
  }
  return fail("no free network port for the secure address");
}

void Sharing::stopSecure() {
  std::lock_guard lock(secureMu_);
  // cert_ is kept, so a later start can use it again without making a new one.
  if (secure_) secure_->close();
  secure_.reset();
  securePort_ = 0;
}

void Sharing::handleSecure(http::ResponseWriter& w, const http::Request& r) {
  bool sharing;
  {
    std::lock_guard lock(shareMu_);
    sharing = share_ != nullptr;
  }
  if (!sharing)
    return http::writeJSON(w, boost::json::object{{"ok", false}, {"why", "The library isn't being shared with other devices."}});
  Clock::time_point now = Clock::now();
  std::string given = r.queryValue("now");
  // Seventeen digits at most keep stoll within 64 bits, so it can't throw.
  if (!given.empty() && given.find_first_not_of("0123456789") == std::string::npos && given.size() < 18) {
    long long ms = std::stoll(given);
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    // Milliseconds outside the years 2024 to 2199 leave now at this device's own time; the upper
    // bound also keeps the conversion from overflowing a clock that counts nanoseconds in 64 bits.
    if (localtime_r(&secs, &local) && local.tm_year + 1900 > 2023 && local.tm_year + 1900 < 2200)
      now = Clock::time_point(std::chrono::milliseconds(ms));
  }
  auto port = secureFor(now);
  if (!port) return http::writeJSON(w, boost::json::object{{"ok", false}, {"why", port.error()}});
  http::writeJSON(w, boost::json::object{{"ok", true}, {"port", *port}});
}

}  // namespace fh::sharing
