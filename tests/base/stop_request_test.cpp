#include "base/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A wait that nothing stops lasts its time and says so.
TEST(WaitUnlessStoppedTest, AnUnstoppedWaitLastsItsTime) {
  for (const bool stoppable : {false, true}) {
    SCOPED_TRACE(stoppable ? "a run's token" : "a token without a run");
    std::stop_source source;
    const std::stop_token stop = stoppable ? source.get_token() : std::stop_token();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUnlessStopped(1, stop));
    EXPECT_GE(SecondsSince(start), 1.0);
  }
}

// The wait before a transfer's next attempt ends as soon as the run is asked to stop, also when
// it was asked before the wait began. The bound is far below the wait, well above any scheduling
// delay of a loaded machine.
TEST(WaitUnlessStoppedTest, AStopEndsTheWaitAtOnce) {
  {
    std::stop_source source;
    source.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitUnlessStopped(60, source.get_token()));
    EXPECT_LT(SecondsSince(start), 30.0);
  }
  {
    std::stop_source source;
    std::jthread stopper([&source] {
      std::this_thread::sleep_for(50ms);
      source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitUnlessStopped(60, source.get_token()));
    EXPECT_LT(SecondsSince(start), 30.0);
  }
}
