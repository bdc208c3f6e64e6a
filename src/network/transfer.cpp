#include "network/transfer.h"

#include <cstdlib>
#include <string>

CURLcode ApplyTrustSettings(CURL* handle) {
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
  if (handle_ != nullptr) Prepare();
}

Transfer::~Transfer() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

void Transfer::Reset() {
  curl_easy_reset(handle_);
  Prepare();
}

void Transfer::Prepare() {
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
  error_buffer_[0] = '\0';
  return trust_result_ != CURLE_OK ? trust_result_ : curl_easy_perform(handle_);
}

void Transfer::LogFailure(spdlog::logger& logger, CURLcode result) const {
  LogTransferError(logger, result, error_buffer_);
}

long Transfer::Status() const {
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}
