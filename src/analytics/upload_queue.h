// The records of runs whose upload failed, kept in the user's cache folder until an upload that
// the service accepts carries them:
//
//   $XDG_CACHE_HOME/Nuvak/Zelk/analytics_queue.jsonl   (default ~/.cache/...)
//
// The file holds the lines of the bulk body as they were sent: one compact JSON object per line,
// each ended by a line feed, oldest first. It is replaced in one step (a temporary file, flushed
// to disk, renamed over it), so a reader sees the old queue or the new one, never half of one.
// A launcher holds analytics_queue.lock beside it from reading the queue until it has been cleared
// or rewritten, so that two launchers finishing at once never send the same queued record twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/files.h"

// At most this many records are kept: the newest ones.
inline constexpr size_t kQueueMaxRecords = 500;
// Records whose "date" is older than this are dropped.
inline constexpr std::chrono::seconds kQueueMaxAge = std::chrono::hours(24 * 30);
// How long a launcher waits for another one that holds the queue; after that it sends its own
// records alone, and loses them if that fails.
inline constexpr std::chrono::milliseconds kQueueLockWait = std::chrono::seconds(6);
// A larger queue file is taken as damaged: 500 records stay far below it.
inline constexpr std::uintmax_t kQueueMaxFileSize = 8 * 1024 * 1024;

// The record lines of a queue file's text, without their line feeds. Nothing when the text is
// damaged: a line that is not a JSON object, an empty line, or a last line without its line feed
// (a file cut short). Empty text is an empty queue.
std::optional<std::vector<std::string>> ParseQueue(std::string_view text);

// The lines a queue keeps at `now`: those whose "date" ("2024-03-05T09:04:01Z") is at most
// kQueueMaxAge old, then the last kQueueMaxRecords of them. A line whose date cannot be read is
// kept: its age is unknown, and the count bound still holds it in.
std::vector<std::string> BoundQueue(const std::vector<std::string>& lines, std::time_t now);

// The "date" of a record line as seconds since the epoch; nothing when it has none or it is not
// in the form above.
std::optional<std::time_t> RecordDate(const std::string& line);

// The queue in the cache folder, held locked from construction to destruction.
class UploadQueue {
 public:
  // Creates the folder and takes the lock; with no cache folder, or one that cannot be created,
  // the queue is unusable (usable() false, logged) and the upload goes on without it.
  explicit UploadQueue(spdlog::logger& logger);

  bool usable() const { return file_.has_value(); }
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // The queued lines, bounded (BoundQueue). A missing file is an empty queue; a damaged one is
  // removed and logged, and is an empty queue.
  std::vector<std::string> Load(std::time_t now);
  // Replaces the queue with `lines`, bounded; false (logged) when it cannot be written, which
  // leaves the old file in place.
  bool Save(const std::vector<std::string>& lines, std::time_t now);
  // Removes the queue file; false (logged) when it stays.
  bool Clear();

 private:
  spdlog::logger& logger_;
  std::optional<std::filesystem::path> file_;
  std::optional<ExclusiveFileLock> lock_;
};
