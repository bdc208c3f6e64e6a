// A release file served as a static file server serves it, with byte ranges and validators,
// whose answers a test can cut short, refuse or change from a given request on; it counts the
// body bytes it sent and keeps the Range and If-Range of every request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/https_server.h"

// `size` bytes of noise from `seed`.
std::string RandomBytes(size_t size, unsigned seed = 1);

struct FlakyFile {
  // How a request with a matching If-Range is answered: as asked, with the whole file under a
  // 206 that claims the range, or with 200 and a Content-Range.
  enum class Resumed { kHonestly, kFromTheStart, kAs200WithRange };
  std::shared_ptr<const std::string> content;
  std::string etag = "\"v1\"";
  std::string last_modified;
  bool ranges = true;
  Resumed resumed = Resumed::kHonestly;
  // Where answer n (from 0) closes the connection; none when it returns nothing.
  std::function<std::optional<size_t>(size_t)> cut;
  // A `cut` that closes the first answer after `at` bytes and lets every later one through.
  static std::function<std::optional<size_t>(size_t)> FirstCutAt(size_t at) {
    return [at](size_t n) -> std::optional<size_t> {
      if (n == 0) return at;
      return std::nullopt;
    };
  }
  std::atomic<size_t> refuse_from{SIZE_MAX};  // answers from this one on are 503
  size_t change_at = SIZE_MAX;    // from this answer on the file is `changed`, with `changed_etag`
  std::shared_ptr<const std::string> changed;
  // Called when an answer reaches its cut, before the connection closes (it may hold it open).
  std::function<void()> at_cut;
  std::string changed_etag;

  std::atomic<size_t> sent{0};
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> asked;  // Range, If-Range of each request

  size_t requests() const {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// The handler of GETs answered from `file`, which outlives the server.
httplib::Server::Handler FlakyFileHandler(FlakyFile& file);
// GET `path` of `server` answers from `file`, which outlives the server.
void Serve(HttpsServer& server, const std::string& path, FlakyFile& file);
