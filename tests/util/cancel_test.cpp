#include "util/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace fh {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, DerivedCancellationsAndWaits) {
  Cancel job;
  Cancel cut = job.derive();
  Cancel fetch = cut.derive();
  int calls = 0;
  OnCancel counted(fetch, [&] { calls++; });

  fetch.cancel("one fetch failed");  // alone: the parents go on
  EXPECT_TRUE(fetch.fired());
  EXPECT_FALSE(cut.fired());
  EXPECT_EQ(fetch.error(), "one fetch failed");
  EXPECT_EQ(calls, 1);

  Cancel other = cut.derive();
  std::thread([job] {
    std::this_thread::sleep_for(50ms);
    job.cancel();
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(other.sleepFor(10s));  // woken by the grandparent
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(other.error(), "stopped");
  job.cancel("again");  // the first reason stays
  EXPECT_EQ(job.error(), "stopped");

  // Derived from, or hooked on, a fired one: fired at once.
  EXPECT_TRUE(job.derive().fired());
  bool ran = false;
  job.onFire([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Cancel().sleepFor(1ms));
}

}  // namespace
}  // namespace fh
