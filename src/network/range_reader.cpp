/*
 * Runs ranged GET requests through one reused curl handle and feeds each body to a caller's sink,
 * checking that the answer is exactly the range asked for. Request sets up an Answer, and Receive
 * checks it on the first chunk through BeginAnswer and then caps the byte count. ReadTail must
 * succeed first: it stores the total length and validator that Read requires and that every later
 * request sends in If-Range. Read resumes an interrupted range from the bytes already delivered.
 */
#include "network/range_reader.h"

#include <algorithm>
#include <limits>

#include "network/answer_head.h"
#include "network/transfer.h"

namespace {

// The largest uint64_t marks a suffix request; no real first byte can equal it, since first is
// below a length that is itself a uint64_t.
constexpr uint64_t kSuffix = std::numeric_limits<uint64_t>::max();

// One answer as it arrives.
struct Answer {
  CURL* handle = nullptr;
  const RangeReader::Sink* sink = nullptr;
  uint64_t first = 0;  // kSuffix: the tail of `count` bytes
  uint64_t count = 0;
  uint64_t known_length = 0;  // 0 until the tail was read
  bool begun = false;
  bool refused = false;
  bool whole_file = false;  // a 200 answer: the server ignores ranges
  uint64_t delivered = 0;
  ContentRange range;
  AnswerHead head;
};

// Is this the range asked for, of the file read before?
bool BeginAnswer(Answer& answer) {
  long status = 0;
  curl_easy_getinfo(answer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) answer.whole_file = true;
  if (status != 206) return false;
  const std::optional<ContentRange> range = ParseContentRange(answer.head.content_range);
  if (!range || !range->total) return false;
  answer.range = *range;
  const uint64_t total = *range->total;
  if (answer.first == kSuffix) {
    // A tail of 100 bytes of a 60-byte file must come as 0-59/60; of a 1000-byte file, as
    // 900-999/1000.
    return range->last + 1 == total && range->first == total - std::min(total, answer.count);
  }
  // A ranged answer must match exactly and name the total learned by the tail read, so a file
  // whose length changed is refused.
  return range->first == answer.first && range->last == answer.first + answer.count - 1 &&
         total == answer.known_length;
}

size_t Receive(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const size_t bytes = size * count;
  if (!answer.begun) {
    answer.begun = true;
    if (!BeginAnswer(answer)) {
      answer.refused = true;
      // Returning 0 makes curl abort with a write error, which Request treats as refused and does
      // not log.
      return 0;
    }
  }
  const uint64_t expected = answer.range.last - answer.range.first + 1;
  // A server sending more than its Content-Range announced is cut off; `expected -
  // answer.delivered` cannot underflow, because delivered never passes expected.
  if (bytes > expected - answer.delivered || !(*answer.sink)(std::string_view(data, bytes))) {
    answer.refused = true;
    return 0;
  }
  answer.delivered += bytes;
  return bytes;
}

}  // namespace

RangeReader::RangeReader(std::string url, spdlog::logger& logger, std::stop_token stop)
    : url_(std::move(url)), logger_(logger), stop_(std::move(stop)) {}

CURLcode RangeReader::Request(uint64_t first, uint64_t last, const Sink& sink, uint64_t& delivered,
                              bool& refused) {
  if (!transfer_.valid()) return CURLE_FAILED_INIT;
  Answer answer;
  answer.handle = transfer_.handle();
  answer.sink = &sink;
  answer.first = first;
  // For a tail read `last` holds count - 1, so ReadTail(100) sends the range "-100".
  answer.count = first == kSuffix ? last + 1 : last - first + 1;
  answer.known_length = length_;
  const std::string range = first == kSuffix ? "-" + std::to_string(last + 1)
                                             : std::to_string(first) + "-" + std::to_string(last);
  curl_slist* headers = nullptr;
  if (!validator_.empty()) headers = curl_slist_append(headers, ("If-Range: " + validator_).c_str());

  transfer_.Set(CURLOPT_URL, url_.c_str());
  transfer_.Set(CURLOPT_RANGE, range.c_str());
  transfer_.Set(CURLOPT_HTTPHEADER, headers);
  transfer_.Set(CURLOPT_WRITEFUNCTION, Receive);
  transfer_.Set(CURLOPT_WRITEDATA, &answer);
  transfer_.Set(CURLOPT_HEADERFUNCTION, ReadAnswerHeadLine);
  transfer_.Set(CURLOPT_HEADERDATA, &answer.head);
  TransferProgress progress{.stop = stop_};
  transfer_.WatchProgress(progress);
  transfer_.UseSystemProxy(url_);
  CURLcode result = transfer_.PerformUnlogged();
  // The progress data refers to a local that ends with this call, and the header list is freed
  // below, so both are detached from the kept handle first.
  transfer_.Set(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  transfer_.Set(CURLOPT_NOPROGRESS, 1L);
  transfer_.Set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);

  if (result == CURLE_OK && !answer.begun) {
    // An empty body never reaches the write function: no range came.
    answer.whole_file = transfer_.Status() == 200;
    answer.refused = true;
  }
  if (answer.whole_file) ranges_ignored_ = true;
  refused = answer.refused;
  delivered = answer.delivered;
  if (result != CURLE_OK && !refused) transfer_.LogFailure(logger_, result);
  if (first == kSuffix && answer.begun && !refused) {
    length_ = *answer.range.total;
    validator_ = ResumeValidator(answer.head);
  }
  // A body that ended early with CURLE_OK becomes a partial-file failure, so Read retries from the
  // bytes delivered.
  if (result == CURLE_OK && delivered != answer.range.last - answer.range.first + 1) {
    result = CURLE_PARTIAL_FILE;
  }
  return result;
}

std::optional<std::string> RangeReader::ReadTail(uint64_t count) {
  if (count == 0) return std::nullopt;
  std::string bytes;
  const Sink sink = [&bytes](std::string_view piece) {
    bytes += piece;
    return true;
  };
  uint64_t delivered = 0;
  bool refused = false;
  const CURLcode result = Request(kSuffix, count - 1, sink, delivered, refused);
  if (result != CURLE_OK || refused || length_ == 0) return std::nullopt;
  return bytes;
}

bool RangeReader::Read(uint64_t first, uint64_t count, const Sink& sink) {
  if (count == 0) return true;
  // `count > length_ - first` avoids overflowing first + count; for a 1000-byte file, Read(900,
  // 100) passes and Read(900, 101) fails.
  if (length_ == 0 || first >= length_ || count > length_ - first) return false;
  uint64_t done = 0;
  TransferAttempts attempts(stop_, first);
  do {
    uint64_t delivered = 0;
    bool refused = false;
    // Each retry asks from first + done up to the same last byte, so the sink gets one continuous
    // stream without repeated bytes.
    const CURLcode result = Request(first + done, first + count - 1, sink, delivered, refused);
    done += delivered;
    if (result == CURLE_OK && !refused) return true;
    // A refused answer, a stop request or a transfer that brought nothing new ends the read.
    if (refused || stop_.stop_requested() ||
        attempts.Judge(first + done) != TransferAttempts::Verdict::kRetry) {
      break;
    }
    logger_.warn("Reading {} interrupted at byte {}: resuming", url_, first + done);
  } while (attempts.WaitForNext());
  return false;
}

std::optional<std::string> RangeReader::ReadAll(uint64_t first, uint64_t count) {
  std::string bytes;
  if (!Read(first, count, [&bytes](std::string_view piece) {
        bytes += piece;
        return true;
      })) {
    return std::nullopt;
  }
  return bytes;
}
