// libFuzzer: any byte stream on the serial line, cut into reads of sizes
// taken from the input; every payload returned must be a whole frame's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/wire.h"

namespace {

class Feed : public fh::mesh::Port {
 public:
  Feed(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  fh::Result<size_t> read(char* buf, size_t cap) override {
    if (pos_ >= n_) return size_t{0};
    size_t step = 1 + d_[pos_] % 37;  // read sizes from the data itself
    size_t k = std::min({step, cap, n_ - pos_});
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>(d_[pos_ + i]);
    pos_ += k;
    return k;
  }
  fh::Status write(std::string_view) override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feed feed(data, size);
  fh::mesh::FrameReader reader(feed);
  size_t frames = 0;
  for (;;) {
    auto payload = reader.next();
    if (!payload) break;
    if (payload->size() > fh::mesh::kMaxPayload) std::abort();
    if (++frames > size) std::abort();  // more frames than bytes: a loop
  }
  return 0;
}
