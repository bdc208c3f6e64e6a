// The one libcurl wrapper of the launcher's transfers (the manifest fetch, the download, the
// range reads of an update and the analytics upload): a handle with its error buffer and trust
// settings, the transfer-error log lines when it fails, and the answer's status.
#pragma once

#include <curl/curl.h>
#include <spdlog/logger.h>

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

 private:
  void Prepare();

  CURL* handle_;
  CURLcode trust_result_ = CURLE_OK;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};
