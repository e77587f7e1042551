// libFuzzer: any bytes from a client, read by the server's own connection
// loop (request line, headers, bodies, chunks and trailers, under the
// header and body limits) and answered by a small route table. Each input
// is one connection; it ends, with no exception and no crash, however the
// bytes are cut into reads.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The connection loop is internal to the server: it is built into this
// target with it.
#include "http/mux.h"
#include "http/connection.h"

namespace {

// A client connection that delivers the input in reads of sizes taken from
// the input itself, and takes whatever is written back.
class FeedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  FeedStream(const uint8_t* d, size_t n, boost::asio::io_context& ioc) : d_(d), n_(n), ioc_(ioc) {}
  executor_type get_executor() { return ioc_.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (pos_ >= n_) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t step = 1 + (d_[pos_] * 131u) % 4096;
    size_t want = std::min(step, n_ - pos_);
    size_t got = boost::asio::buffer_copy(buffers, boost::asio::buffer(d_ + pos_, want));
    pos_ += got;
    return got;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    return boost::asio::buffer_size(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return boost::asio::buffer_size(buffers);
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
  boost::asio::io_context& ioc_;
};

fh::http::Mux& routes() {
  static fh::http::Mux* m = [] {
    auto* mux = new fh::http::Mux();
    mux->handle("/", [](fh::http::ResponseWriter& w, fh::http::Request& r) { w.write(std::to_string(r.body.size())); });
    mux->handle(
        "/small", [](fh::http::ResponseWriter& w, fh::http::Request& r) { w.write(r.body); }, 1024);
    mux->handle("/stream", [](fh::http::ResponseWriter& w, fh::http::Request&) {
      w.write("piece");
      w.flush();
      w.write("end");
    });
    return mux;
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context ioc;
  FeedStream s(data, size, ioc);
  fh::http::ServeOptions opts;
  fh::http::Watchdog::Slot slot;  // never registered: deadlines are only stored
  // As a TLS connection, so that replies are written through the stream
  // rather than sent from files by descriptor.
  boost::beast::flat_buffer buf(64 * 1024 + 16 * 1024);
  bool first = true;
  fh::http::serveRequests(s, -1, "127.0.0.1:5000", true, routes(), opts, &slot, nullptr, buf, first, false);
  return 0;
}
