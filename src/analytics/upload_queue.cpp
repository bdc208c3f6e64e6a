/*
 * Keeps analytics record lines in a JSON-lines file under the cache folder between runs. The
 * constructor finds the folder and takes the exclusive lock, and it sets file_ only when both
 * succeed; without file_, Load returns nothing, Save fails and Clear succeeds at once. Load reads
 * the whole file, checks it with ParseQueue and trims it with BoundQueue, which drops lines by age
 * (read through RecordDate) and then by count. Save applies the same bound before writing. Lines
 * pass through as text: records are parsed only to check them and to read their dates.
 */
#include "analytics/upload_queue.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/text_kit.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

// Each line is parsed only to accept or reject it, and the original bytes are what is kept, so a
// loaded queue is written back byte for byte. An empty line does not parse as an object, so
// "{}\n\n" is damaged.
std::optional<std::vector<std::string>> ParseQueue(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string line(text.substr(start, end - start));
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// With exceptions off, text that does not parse gives a discarded value, which is not an object
// and so yields nothing here.
std::optional<std::time_t> RecordDate(const std::string& line) {
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto date = record.find("date");
  if (date == record.end() || !date->is_string()) return std::nullopt;
  // "2024-03-05T09:04:01Z", as the records are stamped.
  const std::optional<int64_t> seconds = ParseUtcTime(date->get_ref<const std::string&>());
  if (!seconds) return std::nullopt;
  return static_cast<std::time_t>(*seconds);
}

// Example: kQueueMaxAge is 2,592,000 s. With now = 3,000,000, a line dated 300,000 is 2,700,000 s
// old and is dropped, while one dated 500,000 is kept. A date later than now gives a negative age
// and is kept.
std::vector<std::string> BoundQueue(const std::vector<std::string>& lines, std::time_t now) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const auto date = RecordDate(line);
    if (date && now - *date > kQueueMaxAge.count()) continue;
    kept.push_back(line);
  }
  // Lines are oldest first, so erasing from the front keeps the newest: 503 kept lines lose their
  // first 3.
  if (kept.size() > kQueueMaxRecords) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kQueueMaxRecords));
  }
  return kept;
}

UploadQueue::UploadQueue(spdlog::logger& logger) : logger_(logger) {
  const auto cache = GetCacheFolder();
  if (!cache) {
    logger_.warn("No cache folder: analytics records that cannot be sent are not kept");
    return;
  }
  const fs::path folder = *cache / "Nuvak" / "Zelk";
  std::error_code error;
  fs::create_directories(folder, error);
  // Checking is_directory, not the result of create_directories, covers both a new folder and one
  // that already existed. A plain file at that path fails here.
  if (!fs::is_directory(folder, error)) {
    logger_.warn("Cannot create the analytics queue folder {}: analytics records that cannot be "
                 "sent are not kept", folder.string());
    return;
  }
  // Another launcher holds it only while it sends (3 s at most) and writes the queue.
  lock_.emplace(folder / "analytics_queue.lock", kQueueLockWait);
  // On failure lock_ is cleared and file_ stays empty, so usable() is false.
  if (!lock_->held()) {
    logger_.warn("Cannot lock the analytics queue in {}: {}", folder.string(), std::strerror(errno));
    lock_.reset();
    return;
  }
  file_ = folder / "analytics_queue.jsonl";
}

std::vector<std::string> UploadQueue::Load(std::time_t now) {
  if (!file_) return {};
  std::error_code error;
  // A missing file is an empty queue, and nothing is logged.
  if (!fs::exists(*file_, error)) return {};
  const std::uintmax_t size = fs::file_size(*file_, error);
  std::optional<std::vector<std::string>> lines;
  // A failed file_size, a file over kQueueMaxFileSize or a bad read all leave lines empty and
  // reach the removal below.
  if (!error && size <= kQueueMaxFileSize) {
    std::ifstream stream(*file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream.bad()) lines = ParseQueue(text);
  }
  if (!lines) {
    logger_.warn("Discarded the damaged analytics queue {}", file_->string());
    // The removal's own error is not checked, so a damaged file that cannot be removed is met
    // again on the next Load.
    fs::remove(*file_, error);
    return {};
  }
  // The trimmed list is only returned. The file itself shrinks at the next Save.
  std::vector<std::string> kept = BoundQueue(*lines, now);
  if (kept.size() < lines->size()) {
    logger_.info("Dropped {} queued analytics records older than 30 days or beyond the last {}",
                 lines->size() - kept.size(), kQueueMaxRecords);
  }
  return kept;
}

bool UploadQueue::Save(const std::vector<std::string>& lines, std::time_t now) {
  if (!file_) return false;
  const std::vector<std::string> kept = BoundQueue(lines, now);
  if (kept.size() < lines.size()) {
    logger_.warn("Dropped the {} oldest analytics records: the queue keeps the last {} of 30 days",
                 lines.size() - kept.size(), kQueueMaxRecords);
  }
  std::string text;
  // Every line gets its line feed, the last one included, so ParseQueue accepts the text. An empty
  // list writes an empty file, which loads as an empty queue.
  for (const std::string& line : kept) text += line + '\n';
  if (!WriteFileDurably(*file_, text, 0600)) {
    logger_.error("Could not keep the analytics records in {}: {}", file_->string(),
                  std::strerror(errno));
    return false;
  }
  logger_.info("Kept {} analytics records in {} for the next run", kept.size(), file_->string());
  return true;
}

bool UploadQueue::Clear() {
  if (!file_) return true;
  std::error_code error;
  // fs::remove returns false without setting error when the file is absent, so clearing a missing
  // queue succeeds.
  fs::remove(*file_, error);
  if (error) {
    logger_.error("Could not clear the analytics queue {}: {}", file_->string(), error.message());
    return false;
  }
  return true;
}
