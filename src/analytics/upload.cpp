// The bulk upload: one HTTPS POST of newline-delimited records to
// <base>/analytics/v1/indices/<index>/_bulk, tried once with a 3-second limit. The records of
// earlier runs whose upload failed go first in the same body; this run's records join them in the
// queue when the upload fails again (upload_queue.h).
#include "analytics/upload.h"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>

#include "analytics/analytics_manager.h"
#include "analytics/upload_queue.h"
#include "network/transfer.h"

namespace {

constexpr long kTimeoutSeconds = 3;

// The variable's value when it is set, whatever its content; otherwise the fallback.
std::string EnvironmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

size_t AppendResponse(char* data, size_t size, size_t count, void* response) {
  static_cast<std::string*>(response)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string SerializeRecord(const nlohmann::json& record) {
  // A system error text in a legacy encoding must not cost the report: replace, never throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SerializeBulkBody(const std::vector<nlohmann::json>& records) {
  std::string body;
  for (const auto& record : records) {
    body += SerializeRecord(record);
    body += '\n';
  }
  return body;
}

void AnalyticsManager::SendRecords() {
  const std::time_t now = std::time(nullptr);
  UploadQueue queue(*logger_);
  std::vector<std::string> lines = queue.Load(now);
  const size_t queued = lines.size();
  for (const auto& record : records_) lines.push_back(SerializeRecord(record));
  std::string body;
  for (const std::string& line : lines) body += line + '\n';
  if (queued > 0) {
    logger_->info("Sending {} queued analytics records before this run's {}", queued, records_.size());
  }
  if (PostBulk(body)) {
    if (queued > 0) logger_->info("Sent {} queued analytics records", queued);
    // Only now: a queued record goes out until the service has taken it, and then never again.
    queue.Clear();
    return;
  }
  logger_->error("Could not send analytics data!");
  queue.Save(lines, now);
}

bool AnalyticsManager::PostBulk(const std::string& body) {
  Transfer transfer;
  if (!transfer.valid()) return false;

  const std::string base = EnvironmentOr("ZELK_ANALYTICS_PROXY_URL", ZELK_DEFAULT_ANALYTICS_BASE_URL);
  const std::string api_key = EnvironmentOr("ZELK_ANALYTICS_API_KEY", ZELK_DEFAULT_ANALYTICS_API_KEY);
  // An empty key leaves "ApiKey: " with nothing after the colon, which libcurl does not send.
  const std::string api_key_header = "ApiKey: " + api_key;
  // Plain concatenation: a base ending in "/" gives a doubled slash.
  const std::string url = base + "/analytics/v1/indices/" + index_name_ + "/_bulk";

  curl_slist* headers = nullptr;
  for (const char* header : {"Accept: application/json", "Content-Type: application/json",
                             "charset: utf-8", api_key_header.c_str()}) {
    if (curl_slist* appended = curl_slist_append(headers, header)) {
      headers = appended;
    } else {
      curl_slist_free_all(headers);
      return false;
    }
  }

  std::string response;
  transfer.Set(CURLOPT_HTTPHEADER, headers);
  transfer.Set(CURLOPT_URL, url.c_str());
  transfer.Set(CURLOPT_POSTFIELDS, body.c_str());
  transfer.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  transfer.Set(CURLOPT_TIMEOUT, kTimeoutSeconds);
  transfer.Set(CURLOPT_WRITEFUNCTION, AppendResponse);
  transfer.Set(CURLOPT_WRITEDATA, &response);
  // No proxy discovery here.

  bool accepted = false;
  if (transfer.Perform(*logger_) == CURLE_OK) {
    const long status = transfer.Status();
    accepted = status == 200 || status == 201;
    if (!accepted) logger_->error("Unexpected response: {}", response);
  }
  curl_slist_free_all(headers);
  return accepted;
}
