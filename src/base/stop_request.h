// How background work learns that the run is ending: the run owns a std::stop_source and
// requests a stop once, when the user closes the window while work still runs, before it builds
// the records. The steps hand its std::stop_token to what they start; a transfer then ends at its
// next progress call and an unpack before its next entry, so that the run can end promptly. A
// default-constructed token (a caller without a run: a test, a benchmark) is never stopped.
#pragma once

#include <stop_token>

// Waits `seconds` (before a transfer's next attempt); false, at once, when `stop` is requested
// meanwhile or already was.
bool WaitUnlessStopped(int seconds, const std::stop_token& stop);
