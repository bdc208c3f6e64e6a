// Streaming a release-server resource into a file with a published percentage, and the proxy
// discovery that runs before every release-server transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

// A transfer that receives no new byte for longer than this, counted from its start (so the
// connection and the wait for the first byte count too), is abandoned.
inline constexpr int64_t kDownloadStallLimitUs = 30'000'000;

// What a signed release's download checks while the bytes arrive.
struct DownloadCheck {
  int64_t max_bytes = -1;  // a body longer than this ends the transfer (-1: no limit)
  bool exceeded = false;   // set when it did, announced or on the wire
  // Computes the file's SHA-256 beside the transfer, from the bytes read back as they are
  // written (TrailingSha256): a successful download sets sha256_hex to it; it is empty after a
  // failed one and when the file could not be read back.
  bool hash = false;
  std::string sha256_hex;
};

// A transfer that ends early (a dropped connection, a body shorter than announced) is resumed
// after 1 s, 2 s, 4 s ... for at most this many attempts in all, as long as each attempt takes
// the file further than any before it.
inline constexpr int kDownloadAttempts = 5;

// The progress function's per-transfer record: one per Download call, on its stack. A resumed
// attempt starts the first four fields again; `offset` keeps the percentage about the whole file.
struct DownloadProgress {
  CURL* handle = nullptr;       // queried for the transfer's elapsed time
  int64_t last_total_time = 0;  // microseconds, at the previous progress call
  int64_t last_received = 0;    // bytes, at the previous progress call
  int64_t stalled_time = 0;     // microseconds since the received count last grew
  std::atomic<int32_t>* percent = nullptr;  // the caller's target
  int64_t offset = 0;           // bytes already in the file before this attempt's answer
  bool stalled = false;         // set when the stall rule ended the transfer
  std::stop_token stop = {};    // the run's; once it is stopped the transfer ends
};

// A download that goes on from bytes an earlier run left in the destination. In: `offset`, the
// bytes to keep, and `validator`, the ETag or Last-Modified they came with; the first request
// asks for the rest with a range guarded by that validator, so the server itself answers with
// the whole file again (200) when it changed. Out: the validator and whole length of the file
// as the last answer announced them (-1 while unknown). `on_answer`, when set, is called each
// time an answer with a validator begins to fill the file, so that the caller can note what a
// later run needs to resume.
struct ResumeState {
  int64_t offset = 0;
  std::string validator;
  int64_t length = -1;
  std::function<void(const ResumeState&)> on_answer;
};

// libcurl's transfer-information callback: `record` is the transfer's DownloadProgress.
using ProgressFunction = curl_xferinfo_callback;

// Publishes received / expected * 100 (single precision, truncated) into record->percent with a
// sequentially consistent store while the size is known (expected != 0), and leaves it alone
// otherwise. Returns 0 to go on; 28 (CURLE_OPERATION_TIMEDOUT) once the stall limit is passed,
// which makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK (42, "Callback aborted");
// or the non-zero result of the elapsed-time query when that fails. Once record->stop is stopped
// (the run is ending) it returns non-zero at once, which ends the transfer the same way.
int OnDownloadProgress(void* record, curl_off_t expected, curl_off_t received,
                       curl_off_t upload_expected, curl_off_t uploaded);

// GETs `url` (UTF-8) into the file `destination` (created or truncated), calling `progress`
// (every caller passes OnDownloadProgress) with a DownloadProgress that publishes into
// `percent`. `percent` belongs to the caller and is never reset here: it changes only while a
// transfer of known size runs. Blocks until the transfer ends (no overall timeout; the stall rule
// bounds it); call it from a background task. Runs proxy discovery first (SetProxyIfNeeded).
// Only http:// and https:// URLs are transferred; certificates are always verified
// (ApplyTrustSettings).
// True for a transfer that succeeds with HTTP status 200, delivers every byte the server
// announced, and whose every write, final sync to the disk and close succeeded: a true result
// means the whole file is on the disk. A 200 answer whose announced length does not fit into the
// destination's free space fails before the first byte is written ("Not enough disk space ..."
// with the bytes needed and free). Otherwise false, and the file stays with whatever arrived (the
// server's error body after a non-200 status, a partial body after a failed transfer): removing
// it is the caller's business. Not logged: a destination that cannot be opened (no request is
// sent then) and a non-200 status. A failed transfer is logged with the transfer-error lines, a
// failed write, sync or close and a short body with their own line, through the logger
// "download(Download())".
// With `check`, a body announced or arriving longer than its max_bytes fails the transfer as soon
// as that shows (the file then holds at most max_bytes; bytes kept from earlier attempts count).
// A transfer that ends early for any other reason than the stall rule, a stop request or a
// failed write is resumed from the bytes on disk, after 1 s, 2 s, 4 s ..., up to
// kDownloadAttempts attempts in all and while each gets further than any before it: a
// range request guarded by If-Range (the strong ETag of the first answer, else its
// Last-Modified). A 206 answer whose range starts where the file ends is appended; a 200 answer
// (a server without ranges, or a changed file) fills the file again from its start; a 206
// answer starting elsewhere, or a 200 answer with a Content-Range, ends the transfer; any other
// status fails as above (without touching the bytes kept). The percentage never moves backwards
// while resuming and falls to 0 only when the file starts again. The waits between attempts end
// at once on a stop request.
// With `resume`, the destination's first resume->offset bytes are kept and the download goes on
// after them (see ResumeState).
// `stop` is the run's stop token (base/stop_request.h), handed to `progress` in its record: once
// it is stopped the transfer ends and is not resumed.
bool Download(const std::string& url, const std::string& destination, ProgressFunction progress,
              std::atomic<int32_t>* percent, DownloadCheck* check = nullptr,
              ResumeState* resume = nullptr, std::stop_token stop = {});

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
