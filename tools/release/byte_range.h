// Byte ranges of the release files: which part of a file a GET answers with, given its Range and
// If-Range headers and the file's validators, so that an interrupted download can go on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ByteRangeAnswer {
  int status = 200;   // 200 (the whole file), 206 (`first`, `length` bytes) or 416
  uint64_t first = 0;
  uint64_t length = 0;
};

// `range` and `if_range` are the request's headers (empty when absent); `etag` and
// `last_modified` the file's validators. One range "bytes=a-b", "bytes=a-" or "bytes=-n" is
// answered with 206, its last position cut to the end of the file however big; it starts past the
// end: 416. The whole file (200) answers everything else:
// no Range, one that does not parse or names several ranges, an If-Range that is neither the ETag
// nor the Last-Modified text, and an empty file.
ByteRangeAnswer ChooseByteRange(std::string_view range, std::string_view if_range,
                                std::string_view etag, std::string_view last_modified,
                                uint64_t size);

// A strong ETag from the file's identity: its inode, size and change time in nanoseconds.
std::string FileETag(uint64_t inode, uint64_t size, int64_t modified_ns);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(int64_t seconds);
