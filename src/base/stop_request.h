// The run's stop request: the user closed the window while background work still runs. The
// entry raises it once, before it builds the records; a transfer then ends at its next progress
// call and an unpack before its next entry, so that the run can end promptly. Never lowered in a
// run; any thread may read it.
#pragma once

void RequestStop();
bool StopRequested();
// Waits `seconds` (before a transfer's next attempt); false, at once, when the run is asked to
// stop meanwhile.
bool WaitUnlessStopped(int seconds);
// For tests that run several launcher runs in one process.
void ClearStopRequest();
