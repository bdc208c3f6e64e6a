// What the head of an HTTP answer says about the file it carries, as a download and the range
// reads of an update read it: the validators to resume with and the byte range of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct AnswerHead {
  std::string etag;
  std::string last_modified;
  std::string content_range;
};

// libcurl's header function (CURLOPT_HEADERFUNCTION) with an AnswerHead as its CURLOPT_HEADERDATA.
// It sees each head line of each answer (a proxy's, an interim one, the final one): a status line
// starts the head again.
size_t ReadAnswerHeadLine(char* data, size_t size, size_t count, void* head);

// The validator an If-Range can carry: the ETag when it is strong, else Last-Modified (a weak ETag
// would always fail the match); empty when the answer gave neither.
std::string ResumeValidator(const AnswerHead& head);

// A Content-Range value. "bytes 100-199/1000" -> {100, 199, 1000}; "bytes 100-199/*" -> {100,
// 199, no total}; nothing when malformed: another unit, a missing or non-decimal number (at most
// 18 digits), last before first, or a total not beyond last.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> ParseContentRange(std::string_view text);
