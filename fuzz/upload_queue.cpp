// The analytics queue file as the next run reads it: any bytes are either refused whole or split
// into record lines that give back the text exactly, and the bounds keep at most the last 500 of
// them, in their order.
#include <string>
#include <string_view>

#include "analytics/upload_queue.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = ParseQueue(text);
  if (!lines) return 0;
  std::string joined;
  for (const std::string& line : *lines) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
    joined += line + '\n';
  }
  FUZZ_CHECK(joined == text);

  const std::time_t now = 1'800'000'000;
  const auto kept = BoundQueue(*lines, now);
  FUZZ_CHECK(kept.size() <= kQueueMaxRecords && kept.size() <= lines->size());
  // A subsequence of the lines, in order.
  size_t at = 0;
  for (const std::string& line : kept) {
    while (at < lines->size() && (*lines)[at] != line) ++at;
    FUZZ_CHECK(at < lines->size());
    if (const auto date = RecordDate(line)) FUZZ_CHECK(now - *date <= kQueueMaxAge.count());
    ++at;
  }
  return 0;
}
