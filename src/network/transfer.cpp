/*
 * Carries out the libcurl wrapper, progress callback, retry bookkeeping and proxy discovery
 * declared in transfer.h. A Transfer registers its error buffer and applies the trust settings
 * when it is made and again after each Reset, and a trust failure kept from then is returned by
 * PerformUnlogged before curl_easy_perform runs. WatchProgress points libcurl's progress calls at
 * OnTransferProgress, which carries its counters from one call to the next in the caller's
 * TransferProgress record. UseSystemProxy runs SetProxyIfNeeded at most once per handle until
 * Reset clears its flag, and SetProxyIfNeeded passes a ";"-separated list to ChooseProxy.
 */
#include "network/transfer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/options.h"
#include "base/stop_request.h"
#include "platform/proxy_settings.h"

CURLcode ApplyTrustSettings(CURL* handle) {
  // The protocol limit's result is kept as the first failure; the CA bundle result replaces it
  // only when this one succeeded.
  CURLcode result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  if (bundle != nullptr && *bundle != '\0') {
    const CURLcode bundle_result = curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    if (result == CURLE_OK) result = bundle_result;
  }
  return result;
}

void LogTransferError(spdlog::logger& logger, CURLcode code, const char* error_buffer) {
  logger.error("libcurl result code: ({})", static_cast<int>(code));
  if (error_buffer != nullptr && *error_buffer != '\0') {
    std::string text = error_buffer;
    if (text.back() != '\n') text += '\n';
    logger.error("{}", text);
  } else {
    logger.error("{}\n", curl_easy_strerror(code));
  }
}

Transfer::Transfer() : handle_(curl_easy_init()) {
  // With a null handle nothing is prepared; valid() then reports false.
  if (handle_ != nullptr) Prepare();
}

Transfer::~Transfer() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

void Transfer::Reset() {
  // curl_easy_reset also drops the error buffer, protocol and CA options, so Prepare must run
  // again; clearing proxy_applied_ lets UseSystemProxy look the proxy up anew.
  curl_easy_reset(handle_);
  proxy_applied_ = false;
  Prepare();
}

void Transfer::Prepare() {
  // Emptied before registering so a message from an earlier attempt on this handle is never
  // logged.
  error_buffer_[0] = '\0';
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_);
  trust_result_ = ApplyTrustSettings(handle_);
}

CURLcode Transfer::Perform(spdlog::logger& logger) {
  const CURLcode result = PerformUnlogged();
  if (result != CURLE_OK) LogFailure(logger, result);
  return result;
}

CURLcode Transfer::PerformUnlogged() {
  // Cleared before each run so LogFailure shows only this run's text; an empty buffer makes
  // LogTransferError fall back to curl_easy_strerror.
  error_buffer_[0] = '\0';
  return trust_result_ != CURLE_OK ? trust_result_ : curl_easy_perform(handle_);
}

void Transfer::LogFailure(spdlog::logger& logger, CURLcode result) const {
  LogTransferError(logger, result, error_buffer_);
}

long Transfer::Status() const {
  long status = 0;
  // If the query fails, status stays 0, the same value as for no answer.
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void Transfer::UseSystemProxy(const std::string& url) {
  if (proxy_applied_) return;
  SetProxyIfNeeded(handle_, url);
  proxy_applied_ = true;
}

void Transfer::WatchProgress(TransferProgress& record) {
  // The callback reads elapsed time through this handle; libcurl keeps the record's address, so
  // the record must not move while transfers run.
  record.handle = handle_;
  Set(CURLOPT_XFERINFOFUNCTION, OnTransferProgress);
  Set(CURLOPT_XFERINFODATA, &record);
  // libcurl makes no progress calls while CURLOPT_NOPROGRESS keeps its default of 1.
  Set(CURLOPT_NOPROGRESS, 0L);
}

int OnTransferProgress(void* record, curl_off_t expected, curl_off_t received, curl_off_t,
                       curl_off_t) {
  auto& progress = *static_cast<TransferProgress*>(record);
  // The window was closed: the transfer ends now, as an aborted one.
  if (progress.stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  // Microseconds, the unit of kTransferStallLimitUs and of the record's time fields.
  curl_off_t elapsed = 0;
  if (const CURLcode result = curl_easy_getinfo(progress.handle, CURLINFO_TOTAL_TIME_T, &elapsed);
      result != CURLE_OK) {
    return result;
  }

  // Measured against the previous call; a fresh record starts at zero, so the time before the
  // first call counts toward a stall too.
  const int64_t growth = received - progress.last_received;
  const int64_t time_passed = elapsed - progress.last_total_time;
  progress.last_received = received;
  progress.last_total_time = elapsed;

  // A resumed attempt publishes once its answer says where its bytes go (offset >= 0), so that
  // the value never moves backwards meanwhile.
  if (expected != 0 && progress.percent != nullptr && progress.offset >= 0) {
    // Example: offset 1000, expected 3000, received 500 gives 1500 / 4000 * 100 = 37.5, stored as
    // 37.
    const float percent = static_cast<float>(progress.offset + received) /
                          static_cast<float>(progress.offset + expected) * 100.0f;
    // Clamped only so that the conversion is defined; 99.9 % reads 99.
    progress.percent->store(static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f)),
                            std::memory_order_seq_cst);
  }

  // Only a call with no new bytes adds time; the limit trips once the sum exceeds 30,000,000 µs,
  // so exactly the limit still goes on.
  if (growth == 0) {
    progress.stalled_time += time_passed;
    if (progress.stalled_time > kTransferStallLimitUs) {
      progress.stalled = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
  } else {
    progress.stalled_time = 0;
  }
  return 0;
}

TransferAttempts::TransferAttempts(std::stop_token stop, uint64_t position)
    : stop_(std::move(stop)), furthest_(position) {}

TransferAttempts::Verdict TransferAttempts::Judge(uint64_t position) {
  // An attempt that reached only as far as the best so far ends the retries even with attempts
  // left.
  if (position <= furthest_) return Verdict::kNoProgress;
  furthest_ = position;
  // number_ is the attempt that just ended: after the fifth, 5 >= 5 gives kAttemptsUsed.
  return number_ >= kTransferAttempts ? Verdict::kAttemptsUsed : Verdict::kRetry;
}

bool TransferAttempts::WaitForNext() {
  // 1 << (number_ - 1) gives 1, 2, 4, 8 after attempts 1 to 4; the counter rises only when the
  // wait was not stopped.
  if (!WaitUnlessStopped(1 << (number_ - 1), stop_)) return false;
  ++number_;
  return true;
}

std::string ChooseProxy(std::string_view proxy_list) {
  // std::getline's splitting: each ";" ends a piece; what follows the last one is a piece only
  // when it is not empty.
  size_t start = 0;
  while (start < proxy_list.size()) {
    // With no further ";", find gives npos and min clamps it to the size, so the last piece runs
    // to the end.
    const size_t end = std::min(proxy_list.find(';', start), proxy_list.size());
    const std::string_view piece = proxy_list.substr(start, end - start);
    if (piece.find(".local") == std::string_view::npos) return std::string(piece);
    // When end is the size, start passes it and the loop stops, which is why a trailing ";" adds
    // no empty piece.
    start = end + 1;
  }
  return {};
}

void SetProxyIfNeeded(CURL* handle, const std::string& url) {
  const Logger logger = CreateLogger("download(SetProxyIfNeeded())");
  if (SkipAutoProxy) {
    logger->info("Skipping auto proxy checking due to command line argument");
    return;
  }

  std::string error;
  const std::unique_ptr<ProxyLookup> lookup = GetProxySettingsSource().Open(error);
  if (lookup == nullptr) {
    logger->error("Failed to use WinHttpOpen. Skipping proxy step. Error: {}", error);
    return;
  }

  ProxySettings settings;
  // Whether to ask for an automatic proxy: set by a script URL or auto-detect, and forced on when
  // the user settings cannot be read.
  bool query = false;
  std::optional<std::string> script_url;
  if (lookup->ReadUserSettings(url, settings, error)) {
    script_url = settings.script_url;
    query = script_url.has_value() || settings.auto_detect;
  } else {
    logger->error("Failed to check for IE proxy configuration. Error: {}", error);
    // Cleared so that a partly filled static proxy is not used as the fallback below.
    settings = ProxySettings{};  // no static proxy is known
    query = true;
  }

  std::string proxy;
  if (query) {
    const AutoProxyAnswer answer = lookup->QueryProxyForUrl(url, script_url);
    if (answer.succeeded && answer.proxy.has_value()) {
      proxy = *answer.proxy;
      logger->info("Proxy auto-detected: {}", proxy);
    } else if (answer.succeeded) {
      logger->error("Received a NULL proxy back from the Windows API when auto-detecting");
    }
  }

  // The static proxy is the fallback both when auto-detection gave none and when it was not asked.
  if (proxy.empty()) {
    logger->info("Proxy auto-detection failed. Checking IE settings for proxy information");
    if (settings.proxy.has_value()) proxy = *settings.proxy;
  }

  // Only a list with ";" goes through ChooseProxy; if every piece is dropped the result is empty
  // and no proxy is set below.
  if (!proxy.empty() && proxy.find(';') != std::string::npos) {
    logger->info("Multiple proxies found. Attempting to choose one");
    proxy = ChooseProxy(proxy);
  } else {
    logger->info("Did not find multiple proxies");
  }

  if (proxy.empty()) {
    logger->info("No proxy was found");
    return;
  }
  logger->info("Proxy was found and set");
  if (const CURLcode result = curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
      result != CURLE_OK) {
    logger->error("Failed to set proxy for proxy: {}. Reason: {}\n", proxy,
                  curl_easy_strerror(result));
    // An empty proxy text makes libcurl go direct (a null one would bring back its environment
    // defaults, which may name the very proxy that was rejected).
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
}
