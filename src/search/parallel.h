// Work spread over the cores while an index is loaded or its saved copy
// checked.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace fh::search {

// Runs fn(0), ..., fn(n - 1) on every core at once (the calling thread
// among them) and returns when all are done.
template <class Fn>
void inParallel(size_t n, Fn&& fn) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  const size_t threads = std::min<size_t>(n, platform::usableCores());
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; t++) helpers.emplace_back(run);
  run();
  for (auto& h : helpers) h.join();
}

}  // namespace fh::search
