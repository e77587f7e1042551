// libFuzzer: the saved copy of the search index read from any bytes, and
// from a good copy with bytes changed (the content hash is skipped so that
// the layout checks are what stands between the bytes and the searches):
// each is refused or reads as an index that searches without harm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "search/image.h"
#include "search/ranking.h"

namespace {
const std::string& goodCopy() {
  static const std::string bytes = [] {
    std::vector<fh::search::Chunk> chunks;
    for (int i = 0; i < 40; i++)
      chunks.push_back({i % 2, i % 5, "boil water for one minute, then filter it " + std::to_string(i),
                        i % 2 ? "" : "section-" + std::to_string(i / 7)});
    auto idx = fh::search::buildIndex({{"Water", "Guides/water.html", "Guides", "Guide", 0},
                                       {"Aid", "Books/aid.pdf", "Books", "", 1.5}},
                                      std::move(chunks));
    return fh::search::imageBytes(idx, fh::search::ImageKey{1, 2, 3, 4, 5});
  }();
  return bytes;
}

void tryRead(std::string bytes) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  auto idx = fh::search::readImage(owner, *owner, nullptr, false);
  if (!idx) return;
  (void)fh::search::SearchIn(*idx, "boil water filter section", 6, "");
  (void)fh::search::SearchIn(*idx, "aid", 6, "books");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tryRead(std::string(reinterpret_cast<const char*>(data), size));
  // The input as (place, byte) changes to the good copy.
  std::string changed = goodCopy();
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % changed.size();
    changed[at] = static_cast<char>(data[i + 2]);
  }
  tryRead(std::move(changed));
  return 0;
}
