// The one libcurl wrapper of the launcher's transfers (the manifest fetch, the download, the
// range reads of an update and the analytics upload): a handle with its error buffer and trust
// settings, the transfer-error log lines when it fails, and the answer's status. The rules every
// release-server transfer shares live here too: the proxy policy, the stall and stop rule of
// the progress calls, and the attempts of a transfer that breaks off.
#pragma once

#include <curl/curl.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

// Certificate and host-name verification stay at libcurl's defaults (both on) for every
// transfer. A set, non-empty CURL_CA_BUNDLE environment variable names the CA file to trust
// instead of the system store (CURLOPT_CAINFO); libcurl itself ignores that variable. The
// transfer may only speak HTTP or HTTPS: a URL taken from a manifest cannot make the launcher
// read a local file (file://) or talk another protocol. The result is the first failure of
// setting an option, else CURLE_OK.
CURLcode ApplyTrustSettings(CURL* handle);

// The transfer-error log lines, at error level:
//   "libcurl result code: (<code>)"
//   the error buffer's text with a line break added unless it ends with one, or, when the buffer
//   is empty, curl_easy_strerror(code) followed by a line break.
// `error_buffer` is the CURL_ERROR_SIZE buffer registered with CURLOPT_ERRORBUFFER (may be null).
void LogTransferError(spdlog::logger& logger, CURLcode code, const char* error_buffer);

struct TransferProgress;

// One libcurl easy handle, its error buffer registered and the trust settings applied.
class Transfer {
 public:
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when libcurl could not make a handle; nothing else may then be called.
  bool valid() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_; }

  // Clears every option, for another attempt on the same connection cache; the error buffer and
  // the trust settings are set again.
  void Reset();
  template <typename Value>
  void Set(CURLoption option, Value value) {
    curl_easy_setopt(handle_, option, value);
  }
  // Runs the transfer and logs the transfer-error lines when it fails. A trust setting that
  // could not be applied fails it without a byte sent.
  CURLcode Perform(spdlog::logger& logger);
  // Perform without the log lines, for a caller that decides whether a failure is one (a body
  // its write function refused on purpose is not); LogFailure then writes them.
  CURLcode PerformUnlogged();
  void LogFailure(spdlog::logger& logger, CURLcode result) const;
  // The HTTP status of the last answer; 0 when none came.
  long Status() const;

  // The proxy policy of the release-server transfers: proxy discovery for `url`
  // (SetProxyIfNeeded) once for this handle, again after a Reset.
  void UseSystemProxy(const std::string& url);
  // Hands the transfer's progress calls to OnTransferProgress with `record` (whose handle is set
  // here): the stall rule, the stop rule and the published percentage. `record` must outlive
  // the transfers it watches.
  void WatchProgress(TransferProgress& record);

 private:
  void Prepare();

  CURL* handle_;
  CURLcode trust_result_ = CURLE_OK;
  bool proxy_applied_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// A transfer that receives no new byte for longer than this, counted from its start (so the
// connection and the wait for the first byte count too), is abandoned.
inline constexpr int64_t kTransferStallLimitUs = 30'000'000;

// A transfer's progress record: one per transfer, on its caller's stack. A resumed attempt starts
// it again (TransferProgress{}); `offset` keeps the percentage about the whole file.
struct TransferProgress {
  CURL* handle = nullptr;       // queried for the transfer's elapsed time
  int64_t last_total_time = 0;  // microseconds, at the previous progress call
  int64_t last_received = 0;    // bytes, at the previous progress call
  int64_t stalled_time = 0;     // microseconds since the received count last grew
  std::atomic<int32_t>* percent = nullptr;  // where the percentage goes; none when null
  int64_t offset = 0;  // bytes already in the file before this answer (-1: not known yet)
  bool stalled = false;         // set when the stall rule ended the transfer
  std::stop_token stop = {};    // the run's; once it is stopped the transfer ends
};

// libcurl's transfer-information callback for a TransferProgress `record`. Publishes
// (offset + received) / (offset + expected) * 100 (single precision, truncated) into
// record->percent with a sequentially consistent store while the size is known (expected != 0)
// and the offset is (>= 0), and leaves it alone otherwise. Returns 0 to go on; 28
// (CURLE_OPERATION_TIMEDOUT) once the stall limit is passed, which makes libcurl end the
// transfer with CURLE_ABORTED_BY_CALLBACK (42, "Callback aborted"); or the non-zero result of
// the elapsed-time query when that fails. Once record->stop is stopped (the run is ending) it
// returns non-zero at once, which ends the transfer the same way.
int OnTransferProgress(void* record, curl_off_t expected, curl_off_t received,
                       curl_off_t upload_expected, curl_off_t uploaded);

// A transfer that ends early (a dropped connection, a body shorter than announced) is resumed
// after 1 s, 2 s, 4 s ... for at most this many attempts in all, as long as each attempt takes
// it further than any before it.
inline constexpr int kTransferAttempts = 5;

// The attempts of one resumable transfer (a download, a range read), by the rule above:
//   TransferAttempts attempts(stop, position);
//   do { ...one attempt...; if (done or not resumable) break;
//        if (attempts.Judge(position) != TransferAttempts::Verdict::kRetry) break; ...log...
//   } while (attempts.WaitForNext());
class TransferAttempts {
 public:
  enum class Verdict { kRetry, kNoProgress, kAttemptsUsed };

  // `position`: how far the transfer is before its first attempt (bytes kept, or its start).
  TransferAttempts(std::stop_token stop, uint64_t position);

  // The attempt under way, from 1.
  int number() const { return number_; }
  // After an attempt that ended early at `position`: another one may follow when it got
  // further than any before it (else kNoProgress) and attempts are left (else kAttemptsUsed).
  Verdict Judge(uint64_t position);
  // Waits 1 s, 2 s, 4 s ... before the next attempt and counts it; false, at once, on a stop.
  bool WaitForNext();

 private:
  std::stop_token stop_;
  uint64_t furthest_;
  int number_ = 1;
};

// Looks up the proxy the system would use for `url` and sets it on `handle` (CURLOPT_PROXY, the
// text unchanged), or leaves the handle without one. Logs each step through the logger
// "download(SetProxyIfNeeded())". With SkipAutoProxy set it only logs that it skips, and the
// handle keeps libcurl's own default proxy behaviour. Never fails the transfer: a lookup error or
// a rejected proxy leaves the transfer going direct. The facts come from
// GetProxySettingsSource() (platform/proxy_settings.h); nothing is cached between calls.
void SetProxyIfNeeded(CURL* handle, const std::string& url);

// The choice among several proxies in a ";"-separated list: the list is split as a stream splits
// delimited lines (an empty piece at the front or between separators counts, a trailing
// separator adds none), pieces containing ".local" (case-sensitive) are dropped, and the first
// piece kept wins; empty when none is kept.
//   "a.local:80;b:80" -> "b:80"    ";b:80" -> ""    "a:80;" -> "a:80"    "A.LOCAL:80;b" -> "A.LOCAL:80"
std::string ChooseProxy(std::string_view proxy_list);
