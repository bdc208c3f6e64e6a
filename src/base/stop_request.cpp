#include "base/stop_request.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

bool WaitUnlessStopped(int seconds, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies `woken` but the stop request itself (through the token).
  return !woken.wait_for(lock, stop, std::chrono::seconds(seconds),
                         [&stop] { return stop.stop_requested(); });
}
