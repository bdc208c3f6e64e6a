#include "network/download.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "network/answer_head.h"
#include "network/trailing_sha256.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// The destination of one Download call and what its writes found, across its attempts.
struct DestinationFile {
  WrittenFile& out;
  CURL* handle = nullptr;
  const std::string& path;
  spdlog::logger& logger;
  const DownloadOptions& options;
  TransferProgress& progress;
  DownloadResult& result;     // result.file: the validator and whole length as last announced
  TrailingSha256* digest = nullptr;  // told of every write when the options ask for the hash
  int64_t written = 0;        // bytes in the file
  bool answer_begun = false;  // this attempt's answer has been looked at
  bool body_dropped = false;  // an error answer to a range request: its body is not the file's
  AnswerHead head;
};

// Does a body of `length` bytes pass the options' limit?
bool Exceeds(const DestinationFile& file, int64_t length) {
  return file.options.max_bytes >= 0 && length > file.options.max_bytes;
}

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
    file.result.file.length = range->total ? static_cast<int64_t>(*range->total)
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
    file.result.file.length = announced;
  }
  file.progress.offset = file.written;
  if (Exceeds(file, file.result.file.length)) {
    file.result.exceeded = true;
    return false;
  }
  if (!HasRoomFor(file, announced)) return false;
  file.result.file.validator = ResumeValidator(file.head);
  if (!file.result.file.validator.empty() && file.options.on_answer) {
    file.options.on_answer(file.result.file);
  }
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
  if (Exceeds(file, file.written + static_cast<int64_t>(bytes))) {
    file.result.exceeded = true;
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
  return file.result.file.length < 0 || file.written >= file.result.file.length;
}

// Sets up one attempt's request on the freshly reset `transfer`: the rest of the file after the
// bytes kept, guarded by their validator, or the whole file. `range_headers` gets the headers to
// free after the transfer. False when the file could not be emptied to start again.
bool PrepareAttempt(Transfer& transfer, DestinationFile& file, const std::string& url,
                    int attempt, curl_slist*& range_headers) {
  const ResumeState& state = file.result.file;
  file.progress = TransferProgress{.percent = file.progress.percent,
                                   .offset = file.written > 0 ? -1 : 0,
                                   .stop = file.options.stop};
  file.answer_begun = false;
  file.body_dropped = false;
  file.head = AnswerHead{};
  range_headers = nullptr;
  if (file.written > 0 && !state.validator.empty()) {
    file.logger.info("Resuming download of {} from {} bytes (attempt {} of {})", file.path,
                     file.written, attempt, kTransferAttempts);
    range_headers = curl_slist_append(range_headers, ("If-Range: " + state.validator).c_str());
  } else if (file.written > 0) {
    // Without a validator a range could join two different files: the file starts again.
    file.logger.warn("No validator to resume {} with: the download starts again", file.path);
    if (!StartAgain(file)) {
      file.logger.error("Failed to write {}: {}", file.path, GetLastErrorText());
      return false;
    }
    file.progress.offset = 0;
    if (file.progress.percent != nullptr) file.progress.percent->store(0);
  }

  transfer.Set(CURLOPT_URL, url.c_str());
  transfer.Set(CURLOPT_WRITEFUNCTION, WriteToFile);
  transfer.Set(CURLOPT_WRITEDATA, &file);
  transfer.Set(CURLOPT_HEADERFUNCTION, ReadAnswerHeadLine);
  transfer.Set(CURLOPT_HEADERDATA, &file.head);
  if (range_headers != nullptr) {
    transfer.Set(CURLOPT_RANGE, (std::to_string(file.written) + "-").c_str());
    transfer.Set(CURLOPT_HTTPHEADER, range_headers);
  } else if (file.options.max_bytes >= 0) {
    // An announced length over the limit fails before any byte of the body.
    transfer.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(file.options.max_bytes));
  }
  transfer.WatchProgress(file.progress);
  transfer.UseSystemProxy(url);
  return true;
}

// How one attempt ended.
enum class AttemptEnd { kSucceeded, kFailed, kCutShort };

// Reads the end of an attempt: a whole file synced to the disk, a failure that no later attempt
// mends (the stall rule, a stop request, a failed or refused write, an error status), or a
// transfer cut short that may go on from the bytes on disk.
AttemptEnd EndOfAttempt(DestinationFile& file, CURLcode code, long status) {
  DownloadResult& result = file.result;
  const bool file_answer = status == 200 || status == 206;
  if (code == CURLE_FILESIZE_EXCEEDED && file.options.max_bytes >= 0) result.exceeded = true;
  if (code != CURLE_OK) {
    const bool resumable = file_answer && !file.progress.stalled &&
                           !file.options.stop.stop_requested() && code != CURLE_WRITE_ERROR &&
                           code != CURLE_ABORTED_BY_CALLBACK && code != CURLE_FILESIZE_EXCEEDED &&
                           !result.exceeded && !file.body_dropped;
    return resumable ? AttemptEnd::kCutShort : AttemptEnd::kFailed;
  }
  if (!file_answer || file.body_dropped) return AttemptEnd::kFailed;  // an error status, not logged
  if (AllArrived(file)) {
    if (file.out.Sync()) return AttemptEnd::kSucceeded;
    file.logger.error("Failed to write {}: {}", file.path, GetLastErrorText());
    return AttemptEnd::kFailed;
  }
  file.logger.error("Download of {} ended after {} of {} announced bytes", file.path,
                    file.written, result.file.length);
  return AttemptEnd::kCutShort;
}

}  // namespace

DownloadResult Download(const std::string& url, const std::string& destination,
                        std::atomic<int32_t>* percent, const DownloadOptions& options) {
  const Logger logger = CreateLogger("download(Download())");
  DownloadResult result;
  result.file = options.resume;
  result.file.offset = std::max<int64_t>(options.resume.offset, 0);

  Transfer transfer;
  if (!transfer.valid()) return result;
  WrittenFile out;
  const bool opened = result.file.offset > 0 ? out.OpenAt(destination, result.file.offset)
                                             : out.Open(destination);
  if (!opened) return result;
  TransferProgress record{.percent = percent};
  DestinationFile file{out, transfer.handle(), destination, *logger, options, record, result,
                       nullptr, result.file.offset, false, false, {}};
  std::optional<TrailingSha256> digest;
  if (options.hash) {
    digest.emplace(destination);
    digest->Written(file.written);
    file.digest = &*digest;
  }

  TransferAttempts attempts(options.stop, static_cast<uint64_t>(file.written));
  do {
    transfer.Reset();
    curl_slist* range_headers = nullptr;
    if (!PrepareAttempt(transfer, file, url, attempts.number(), range_headers)) break;
    const CURLcode code = transfer.Perform(*logger);
    curl_slist_free_all(range_headers);
    const AttemptEnd end = EndOfAttempt(file, code, transfer.Status());
    result.succeeded = end == AttemptEnd::kSucceeded;
    if (end != AttemptEnd::kCutShort) break;

    logger->warn("Download of {} interrupted at {} of {} bytes", destination, file.written,
                 result.file.length);
    const TransferAttempts::Verdict verdict = attempts.Judge(static_cast<uint64_t>(file.written));
    if (verdict == TransferAttempts::Verdict::kNoProgress) {
      logger->error("Download of {} brought no new bytes: giving up", destination);
      break;
    }
    if (verdict == TransferAttempts::Verdict::kAttemptsUsed) {
      logger->error("Download of {} failed after {} attempts", destination, kTransferAttempts);
      break;
    }
  } while (attempts.WaitForNext());

  if (!out.Close() && result.succeeded) {
    logger->error("Failed to write {}: {}", destination, GetLastErrorText());
    result.succeeded = false;
  }
  result.file.offset = file.written;
  if (result.succeeded && digest) result.sha256_hex = digest->Finish().value_or("");
  return result;
}
