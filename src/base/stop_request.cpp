#include "base/stop_request.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<bool> stop_requested{false};
}  // namespace

void RequestStop() { stop_requested.store(true); }
bool StopRequested() { return stop_requested.load(); }
void ClearStopRequest() { stop_requested.store(false); }

bool WaitUnlessStopped(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (StopRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !StopRequested();
}
