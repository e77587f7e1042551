// Serves a mux on a system-chosen loopback port for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/mux.h"
#include "http/server.h"

namespace fh::http {

class Served {
 public:
  explicit Served(Mux& mux, ServeOptions opts = {}) {
    auto l = listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(l.value());
    thread_ = std::thread([this, &mux, opts] { result_ = serve(*listener_, mux, opts); });
  }
  ~Served() {
    listener_->close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Status result_;
};

}  // namespace fh::http
