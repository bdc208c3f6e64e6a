// The application update's background work, as one task for the update step's frame loop (like
// DownloadTask for the self-update): it tries the update that fetches only the changed entries
// (steps/delta_update.h), falls back to the full download of the archive (DownloadRelease,
// resumable), then installs what it got (the delta's staged tree, or the archive through
// InstallApplication) and discards a partial download an earlier run kept. One release verifier
// (network/release_download.h), made from the release check's offer, holds the signature policy
// for both ways. Started once, polled without waiting each frame.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "network/release_check.h"

class ApplicationUpdate {
 public:
  // Where the update is.
  enum class Stage {
    Downloading,     // the changed entries, or the whole archive, are being fetched
    Installing,      // the new tree is being put in place
    Installed,       // the new application is in place
    DownloadFailed,  // nothing could be downloaded (logged); the application is as it was
    InstallFailed,   // the install failed (logged, in "result"); the application is as it was
  };

  ApplicationUpdate() = default;
  // Waits for an update that still runs (the future of std::async does).
  ~ApplicationUpdate() = default;
  ApplicationUpdate(const ApplicationUpdate&) = delete;
  ApplicationUpdate& operator=(const ApplicationUpdate&) = delete;

  // Starts updating to `offer` on a thread of its own: unless `whole_archive` (a repair
  // installs afresh) the delta update is tried first; otherwise, or when it does not hold, the
  // archive is downloaded into `archive`; then the new tree goes into `application_folder`.
  // `logger`, `record` and `stop` (the run's stop token) are the step's, which outlives the task;
  // a failed install writes its text into `record`'s "result". Logs "Download completed" once the
  // download holds and "Extraction completed" once the new application is in place. Call once.
  void Start(ReleaseOffer offer, std::filesystem::path archive,
             std::filesystem::path application_folder, bool whole_archive, spdlog::logger& logger,
             nlohmann::json& record, std::stop_token stop);
  // One frame of the update: the stage it has reached. The frame's `dt` counts as download time
  // while the answer before was Downloading, else as install time. Never blocks.
  Stage Poll(float dt);
  // The percentage the transfer has reached (of the changed entries, or of the archive), 0 to 100.
  int32_t download_percent() const { return download_percent_.load(); }
  // The percentage the install has reached, 0 to 100.
  int32_t install_percent() const { return install_percent_.load(); }
  // The frames' time spent downloading and installing, for the record.
  float download_seconds() const { return download_seconds_; }
  float install_seconds() const { return install_seconds_; }
  // Blocks until a started update has ended; for the end of a run only, never in a frame.
  void Wait() const;

 private:
  std::atomic<Stage> stage_{Stage::Downloading};
  Stage polled_ = Stage::Downloading;  // what the last Poll answered
  std::atomic<int32_t> download_percent_{0};
  std::atomic<int32_t> install_percent_{0};
  float download_seconds_ = 0;
  float install_seconds_ = 0;
  std::future<void> task_;
};
