// Windows clocks: the performance counter for the process clock, the system time as a FILETIME
// for the wall clock.
#include "platform/clock.h"

#include <windows.h>

namespace {

int64_t PerformanceCounter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// Taken during static initialisation, before main: as close to the process start as the
// program itself can see.
const int64_t process_start = PerformanceCounter();
const int64_t counts_per_second = PerformanceFrequency();

// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

}  // namespace

int64_t ProcessClockMs() {
  const int64_t elapsed = PerformanceCounter() - process_start;
  // Whole seconds and the rest apart, so that the product cannot overflow.
  return elapsed / counts_per_second * 1000 + elapsed % counts_per_second * 1000 / counts_per_second;
}

int64_t WallClockMs() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t intervals =
      (static_cast<int64_t>(now.dwHighDateTime) << 32) | static_cast<int64_t>(now.dwLowDateTime);
  return (intervals - kUnixEpochAsFileTime) / 10000;
}
