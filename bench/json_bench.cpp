// JSON replies: our encoder (with its escaping and number rules) against
// Boost.JSON's own serializer on the same value. The "ratio" counter of the
// "Ours" run is its speed relative to the peer measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <chrono>

#include "util/json.h"

namespace {

boost::json::value sampleReply() {
  boost::json::array results;
  for (int i = 0; i < 20; i++) {
    results.push_back(boost::json::object{
        {"title", "Water storage & purification <chapter " + std::to_string(i) + ">"},
        {"path", "Guides/Water/chapter-" + std::to_string(i) + ".html"},
        {"page", i + 1},
        {"score", 12.5 / (i + 1)},
        {"text", std::string(600, 'w')},
    });
  }
  return boost::json::object{{"results", results}, {"took", 0.0123}};
}

double peerNanos = 0;

void BM_Peer_BoostSerialize(benchmark::State& state) {
  auto v = sampleReply();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  peerNanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_Peer_BoostSerialize);

void BM_Ours_Encode(benchmark::State& state) {
  auto v = sampleReply();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out;
    (void)fh::json::encodeTo(v, out);
    benchmark::DoNotOptimize(out);
  }
  double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                static_cast<double>(state.iterations());
  if (peerNanos > 0) state.counters["ratio"] = peerNanos / ours;
}
BENCHMARK(BM_Ours_Encode);

}  // namespace
