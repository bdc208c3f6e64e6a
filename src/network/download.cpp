#include "network/download.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/options.h"
#include "base/stop_request.h"
#include "network/answer_head.h"
#include "network/trailing_sha256.h"
#include "network/transfer.h"
#include "platform/files.h"
#include "platform/proxy_settings.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// The destination of one Download call and what its writes found, across its attempts.
struct DestinationFile {
  WrittenFile& out;
  CURL* handle = nullptr;
  const std::string& path;
  spdlog::logger& logger;
  DownloadCheck* check = nullptr;
  DownloadProgress& progress;
  ResumeState& resume;        // the file's validator and whole length as last announced
  TrailingSha256* digest = nullptr;  // told of every write when the check asks for the hash
  int64_t written = 0;        // bytes in the file
  bool answer_begun = false;  // this attempt's answer has been looked at
  bool body_dropped = false;  // an error answer to a range request: its body is not the file's
  AnswerHead head;
};

// Empties the file to write it again from its start.
bool StartAgain(DestinationFile& file) {
  if (file.digest != nullptr) file.digest->Emptying();
  if (!file.out.Restart()) return false;
  file.written = 0;
  return true;
}

// Is there room for the bytes still to come? A download that cannot fit fails at once instead of
// filling the disk first.
bool HasRoomFor(DestinationFile& file, int64_t announced) {
  if (announced <= 0) return true;
  const std::optional<uintmax_t> free = FreeSpace(fs::path(file.path).parent_path());
  if (!free || static_cast<uintmax_t>(announced) <= *free) return true;
  file.logger.error("Not enough disk space for {}: {} bytes needed, {} bytes free", file.path,
                    announced, *free);
  return false;
}

// Before the first byte of an answer: does it continue the file, start it again, or is it an
// error answer? False ends the transfer.
bool BeginAnswer(DestinationFile& file) {
  long status = 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(file.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(file.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (status != 200 && status != 206) {
    // The answer to a first request is kept as the server sent it; to a range request it would
    // spoil the bytes already kept.
    file.body_dropped = file.written > 0;
    return true;
  }
  if (status == 206) {
    const std::optional<ContentRange> range = ParseContentRange(file.head.content_range);
    if (!range || range->first != static_cast<uint64_t>(file.written)) {
      // The kept bytes cannot be trusted to fit with what this server sends: none are kept.
      file.logger.error("The server's range \"{}\" for {} does not start at byte {}: the partial file is discarded",
                        file.head.content_range, file.path, file.written);
      StartAgain(file);
      return false;
    }
    file.resume.length = range->total ? static_cast<int64_t>(*range->total)
                         : announced >= 0 ? file.written + announced
                                          : -1;
  } else {
    if (!file.head.content_range.empty()) {
      // Part of a file passed off as the whole of it.
      file.logger.error("The server answered {} with status 200 and the range \"{}\"", file.path,
                        file.head.content_range);
      return false;
    }
    if (file.written > 0) {
      file.logger.warn("The server ignored the range for {}: the download starts again from 0 of {} bytes",
                       file.path, static_cast<int64_t>(announced));
      if (!StartAgain(file)) {
        file.logger.error("Failed to write {}: {}", file.path, GetLastErrorText());
        return false;
      }
      if (file.progress.percent != nullptr) file.progress.percent->store(0);
    }
    file.resume.length = announced;
  }
  file.progress.offset = file.written;
  if (file.check != nullptr && file.check->max_bytes >= 0 && file.resume.length > file.check->max_bytes) {
    file.check->exceeded = true;
    return false;
  }
  if (!HasRoomFor(file, announced)) return false;
  file.resume.validator = ResumeValidator(file.head);
  if (!file.resume.validator.empty() && file.resume.on_answer) file.resume.on_answer(file.resume);
  return true;
}

// Every byte is handed to the file system and checked: a short count (a full disk, a write
// error) makes libcurl end the transfer with its write error.
size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto& file = *static_cast<DestinationFile*>(user);
  const size_t bytes = size * count;
  if (!file.answer_begun) {
    file.answer_begun = true;
    if (!BeginAnswer(file)) return 0;
  }
  if (file.body_dropped) return bytes;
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
  if (file.digest != nullptr) file.digest->Written(file.written);
  return bytes;
}

// A 200 or 206 answer that reported success: did all the announced bytes arrive?
bool AllArrived(const DestinationFile& file) {
  if (!file.answer_begun) {
    // An empty body never reaches the write function.
    curl_off_t announced = -1;
    curl_easy_getinfo(file.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return announced <= 0;
  }
  return file.resume.length < 0 || file.written >= file.resume.length;
}

}  // namespace

int OnDownloadProgress(void* record, curl_off_t expected, curl_off_t received, curl_off_t,
                       curl_off_t) {
  auto& progress = *static_cast<DownloadProgress*>(record);
  // The window was closed: the transfer ends now, as an aborted one.
  if (progress.stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  curl_off_t elapsed = 0;
  if (const CURLcode result = curl_easy_getinfo(progress.handle, CURLINFO_TOTAL_TIME_T, &elapsed);
      result != CURLE_OK) {
    return result;
  }

  const int64_t growth = received - progress.last_received;
  const int64_t time_passed = elapsed - progress.last_total_time;
  progress.last_received = received;
  progress.last_total_time = elapsed;

  // A resumed attempt publishes once its answer says where its bytes go (offset >= 0), so that
  // the value never moves backwards meanwhile.
  if (expected != 0 && progress.percent != nullptr && progress.offset >= 0) {
    const float percent = static_cast<float>(progress.offset + received) /
                          static_cast<float>(progress.offset + expected) * 100.0f;
    // Clamped only so that the conversion is defined; 99.9 % reads 99.
    progress.percent->store(static_cast<int32_t>(std::clamp(percent, 0.0f, 100.0f)),
                            std::memory_order_seq_cst);
  }

  if (growth == 0) {
    progress.stalled_time += time_passed;
    if (progress.stalled_time > kDownloadStallLimitUs) {
      progress.stalled = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
  } else {
    progress.stalled_time = 0;
  }
  return 0;
}

bool Download(const std::string& url, const std::string& destination, ProgressFunction progress,
              std::atomic<int32_t>* percent, DownloadCheck* check, ResumeState* resume,
              std::stop_token stop) {
  const Logger logger = CreateLogger("download(Download())");
  if (check != nullptr) check->sha256_hex.clear();

  Transfer transfer;
  if (!transfer.valid()) return false;
  CURL* const handle = transfer.handle();

  DownloadProgress record{handle, 0, 0, 0, percent, 0, false, stop};
  ResumeState own_state;
  ResumeState& state = resume != nullptr ? *resume : own_state;

  WrittenFile out;
  const bool opened =
      state.offset > 0 ? out.OpenAt(destination, state.offset) : out.Open(destination);
  if (!opened) return false;
  DestinationFile file{out, handle, destination, *logger, check, record, state,
                       nullptr, 0, false, false, {}};
  file.written = std::max<int64_t>(state.offset, 0);
  std::optional<TrailingSha256> digest;
  if (check != nullptr && check->hash) {
    digest.emplace(destination);
    digest->Written(file.written);
    file.digest = &*digest;
  }

  bool succeeded = false;
  int64_t furthest = file.written;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    transfer.Reset();
    record = DownloadProgress{handle, 0, 0, 0, percent, 0, false, stop};
    record.offset = file.written > 0 ? -1 : 0;
    file.answer_begun = false;
    file.body_dropped = false;
    file.head = AnswerHead{};

    curl_slist* range_headers = nullptr;
    if (file.written > 0 && !state.validator.empty()) {
      logger->info("Resuming download of {} from {} bytes (attempt {} of {})", destination,
                   file.written, attempt, kDownloadAttempts);
      range_headers = curl_slist_append(range_headers, ("If-Range: " + state.validator).c_str());
    } else if (file.written > 0) {
      // Without a validator a range could join two different files: the file starts again.
      logger->warn("No validator to resume {} with: the download starts again", destination);
      if (!StartAgain(file)) {
        logger->error("Failed to write {}: {}", destination, GetLastErrorText());
        break;
      }
      record.offset = 0;
      if (percent != nullptr) percent->store(0);
    }

    transfer.Set(CURLOPT_URL, url.c_str());
    transfer.Set(CURLOPT_WRITEFUNCTION, WriteToFile);
    transfer.Set(CURLOPT_WRITEDATA, &file);
    transfer.Set(CURLOPT_HEADERFUNCTION, ReadAnswerHeadLine);
    transfer.Set(CURLOPT_HEADERDATA, &file.head);
    if (range_headers != nullptr) {
      transfer.Set(CURLOPT_RANGE, (std::to_string(file.written) + "-").c_str());
      transfer.Set(CURLOPT_HTTPHEADER, range_headers);
    } else if (check != nullptr && check->max_bytes >= 0) {
      // An announced length over a check's limit fails before any byte of the body.
      transfer.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(check->max_bytes));
    }
    transfer.Set(CURLOPT_XFERINFOFUNCTION, progress);
    transfer.Set(CURLOPT_XFERINFODATA, &record);
    transfer.Set(CURLOPT_NOPROGRESS, 0L);
    SetProxyIfNeeded(handle, url);

    const CURLcode result = transfer.Perform(*logger);
    curl_slist_free_all(range_headers);
    const long status = transfer.Status();
    const bool file_answer = status == 200 || status == 206;
    if (result == CURLE_FILESIZE_EXCEEDED && check != nullptr) check->exceeded = true;

    bool resumable = false;
    if (result != CURLE_OK) {
      // The stall rule, a stop request and a failed or refused write end the download.
      resumable = !record.stalled && !stop.stop_requested() && result != CURLE_WRITE_ERROR &&
                  result != CURLE_ABORTED_BY_CALLBACK && result != CURLE_FILESIZE_EXCEEDED &&
                  !(check != nullptr && check->exceeded) && !file.body_dropped;
    } else if (!file_answer || file.body_dropped) {
      break;  // an error status, not logged
    } else if (AllArrived(file)) {
      if (!out.Sync()) {
        logger->error("Failed to write {}: {}", destination, GetLastErrorText());
      } else {
        succeeded = true;
      }
      break;
    } else {
      logger->error("Download of {} ended after {} of {} announced bytes", destination,
                    file.written, state.length);
      resumable = true;
    }
    if (!resumable || !file_answer) break;
    logger->warn("Download of {} interrupted at {} of {} bytes", destination, file.written,
                 state.length);
    if (file.written <= furthest) {
      logger->error("Download of {} brought no new bytes: giving up", destination);
      break;
    }
    furthest = file.written;
    if (attempt == kDownloadAttempts) {
      logger->error("Download of {} failed after {} attempts", destination, kDownloadAttempts);
      break;
    }
    if (!WaitUnlessStopped(1 << (attempt - 1), stop)) break;
  }

  if (!out.Close() && succeeded) {
    logger->error("Failed to write {}: {}", destination, GetLastErrorText());
    succeeded = false;
  }
  state.offset = file.written;
  if (succeeded && digest) check->sha256_hex = digest->Finish().value_or("");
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
