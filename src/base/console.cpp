/*
 * Writes a run's outcome text to standard output and flushes it at once.
 */
#include "base/console.h"

#include <cstdio>

void WriteOutcome(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
