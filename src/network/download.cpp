#include "network/download.h"

#include <algorithm>

#include "network/transfer.h"
#include "platform/files.h"
#include "platform/proxy_settings.h"
#include "platform/text.h"
#include "shell/log.h"
#include "shell/options.h"
#include "shell/stop_request.h"

namespace fs = std::filesystem;

namespace {

// The destination of one Download call and what its writes found.
struct DestinationFile {
  WrittenFile& out;
  CURL* handle = nullptr;
  const std::string& path;
  spdlog::logger& logger;
  DownloadCheck* check = nullptr;
  int64_t written = 0;
  bool space_checked = false;
};

// Before the first byte of a 200 answer whose length is announced: is there room for it? A
// download that cannot fit fails at once instead of filling the disk first.
bool HasRoomFor(DestinationFile& file) {
  long status = 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(file.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(file.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (status != 200 || announced <= 0) return true;
  const std::optional<uintmax_t> free = FreeSpace(fs::path(file.path).parent_path());
  if (!free || static_cast<uintmax_t>(announced) <= *free) return true;
  file.logger.error("Not enough disk space for {}: {} bytes needed, {} bytes free", file.path,
                    static_cast<int64_t>(announced), *free);
  return false;
}

// Every byte is handed to the file system and checked: a short count (a full disk, a write
// error) makes libcurl end the transfer with its write error.
size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto& file = *static_cast<DestinationFile*>(user);
  const size_t bytes = size * count;
  if (!file.space_checked) {
    file.space_checked = true;
    if (!HasRoomFor(file)) return 0;
  }
  if (file.check != nullptr && file.check->max_bytes >= 0 &&
      static_cast<int64_t>(bytes) > file.check->max_bytes - file.written) {
    file.check->exceeded = true;
    return 0;
  }
  if (!file.out.Write(data, bytes)) {
    file.logger.error("Failed to write {}: {}", file.path, GetLastErrorText());
    return 0;
  }
  file.written += static_cast<int64_t>(bytes);
  return bytes;
}

// After a transfer that reported success: all the announced bytes arrived, and they are on the
// disk, not in a cache that a crash or a full disk could still lose.
bool Complete(DestinationFile& file) {
  curl_off_t announced = -1;
  curl_easy_getinfo(file.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && file.written < announced) {
    file.logger.error("Download of {} ended after {} of {} announced bytes", file.path,
                      file.written, static_cast<int64_t>(announced));
    return false;
  }
  if (!file.out.Sync()) {
    file.logger.error("Failed to write {}: {}", file.path, GetLastErrorText());
    return false;
  }
  return true;
}

}  // namespace

int OnDownloadProgress(void* record, curl_off_t expected, curl_off_t received, curl_off_t,
                       curl_off_t) {
  // The window was closed: the transfer ends now, as an aborted one.
  if (StopRequested()) return CURLE_ABORTED_BY_CALLBACK;
  auto& progress = *static_cast<DownloadProgress*>(record);
  curl_off_t elapsed = 0;
  if (const CURLcode result = curl_easy_getinfo(progress.handle, CURLINFO_TOTAL_TIME_T, &elapsed);
      result != CURLE_OK) {
    return result;
  }

  const int64_t growth = received - progress.last_received;
  const int64_t time_passed = elapsed - progress.last_total_time;
  progress.last_received = received;
  progress.last_total_time = elapsed;

  if (expected != 0 && progress.percent != nullptr) {
    const float percent = static_cast<float>(received) / static_cast<float>(expected) * 100.0f;
    // Clamped only so that the conversion is defined; 99.9 % reads 99.
    progress.percent->store(static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f)),
                            std::memory_order_seq_cst);
  }

  if (growth == 0) {
    progress.stalled_time += time_passed;
    if (progress.stalled_time > kDownloadStallLimitUs) return CURLE_OPERATION_TIMEDOUT;
  } else {
    progress.stalled_time = 0;
  }
  return 0;
}

bool Download(const std::string& url, const std::string& destination, ProgressFunction progress,
              std::atomic<int32_t>* percent, DownloadCheck* check) {
  const Logger logger = CreateLogger("download(Download())");

  CURL* handle = curl_easy_init();
  if (handle == nullptr) return false;

  DownloadProgress record{handle, 0, 0, 0, percent};

  WrittenFile out;
  if (!out.Open(destination)) {
    curl_easy_cleanup(handle);
    return false;
  }
  DestinationFile file{out, handle, destination, *logger, check};

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &file);
  // An announced length over a check's limit fails before any byte of the body.
  if (check != nullptr && check->max_bytes >= 0) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(check->max_bytes));
  }
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &record);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  ApplyTrustSettings(handle);

  SetProxyIfNeeded(handle, url);

  bool succeeded = false;
  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_FILESIZE_EXCEEDED && check != nullptr) check->exceeded = true;
  if (result != CURLE_OK) {
    LogTransferError(*logger, result, error_buffer);
  } else {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    succeeded = status == 200 && Complete(file);
  }

  curl_easy_cleanup(handle);
  if (!out.Close() && succeeded) {
    logger->error("Failed to write {}: {}", destination, GetLastErrorText());
    succeeded = false;
  }
  return succeeded;
}

std::string ChooseProxy(std::string_view proxy_list) {
  // std::getline's splitting: each ";" ends a piece; what follows the last one is a piece only
  // when it is not empty.
  size_t start = 0;
  while (start < proxy_list.size()) {
    const size_t end = std::min(proxy_list.find(';', start), proxy_list.size());
    const std::string_view piece = proxy_list.substr(start, end - start);
    if (piece.find(".local") == std::string_view::npos) return std::string(piece);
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
  bool query = false;
  std::optional<std::string> script_url;
  if (lookup->ReadUserSettings(url, settings, error)) {
    script_url = settings.script_url;
    query = script_url.has_value() || settings.auto_detect;
  } else {
    logger->error("Failed to check for IE proxy configuration. Error: {}", error);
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

  if (proxy.empty()) {
    logger->info("Proxy auto-detection failed. Checking IE settings for proxy information");
    if (settings.proxy.has_value()) proxy = *settings.proxy;
  }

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
