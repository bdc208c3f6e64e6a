// Reading parts of one file on the release server by byte ranges, all over one connection (the
// handle is kept between requests). The first read learns the file's length and validator; every
// later request carries the validator in If-Range, so a file replaced meanwhile answers with a
// whole body, which is refused. Trust settings, proxy discovery (once for the reader), the stall
// and stop rules and the attempts of a read that breaks off are those of every release-server
// transfer (network/transfer.h).
#pragma once

#include <curl/curl.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/transfer.h"

class RangeReader {
 public:
  // Receives the bytes of a read in order; false ends the read.
  using Sink = std::function<bool(std::string_view)>;

  // `stop` is the run's stop token (base/stop_request.h): once it is stopped, a request ends at
  // its next progress call and a read is not resumed.
  RangeReader(std::string url, spdlog::logger& logger, std::stop_token stop = {});
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // The file's last `count` bytes (all of it when it is shorter), which also tells its length.
  // Nothing when the transfer fails, the answer is not a 206 with a range that ends the file
  // (ranges_ignored() is set when the server answered with the whole file), or the file is
  // empty.
  std::optional<std::string> ReadTail(uint64_t count);
  // Bytes [first, first + count) of the file, after ReadTail. A transfer that breaks off is
  // resumed from the bytes received, as a download is. False when the server does not answer
  // with exactly that range, the transfer fails, or `sink` refuses.
  bool Read(uint64_t first, uint64_t count, const Sink& sink);
  // Read into memory.
  std::optional<std::string> ReadAll(uint64_t first, uint64_t count);

  uint64_t length() const { return length_; }
  bool ranges_ignored() const { return ranges_ignored_; }

 private:
  // One request for [first, last] (first == UINT64_MAX: the last `last` + 1 bytes); the bytes
  // handed on so far are counted in `delivered`.
  CURLcode Request(uint64_t first, uint64_t last, const Sink& sink, uint64_t& delivered,
                   bool& refused);

  std::string url_;
  spdlog::logger& logger_;
  std::stop_token stop_;
  Transfer transfer_;
  uint64_t length_ = 0;
  std::string validator_;
  bool ranges_ignored_ = false;
};
