/*
 * A process-wide atomic flag that RequestStop raises, StopRequested reads and ClearStopRequest
 * lowers again.
 */
#include "shell/stop_request.h"

#include <atomic>

namespace {
std::atomic<bool> stop_requested{false};
}  // namespace

void RequestStop() { stop_requested.store(true); }
bool StopRequested() { return stop_requested.load(); }
void ClearStopRequest() { stop_requested.store(false); }
