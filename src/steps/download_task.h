// What the self-update and the application update share: the release file downloaded on a
// background task for a step's frame loop (started once, polled without waiting each frame, its
// percentage and time read every frame) and the failure screen both end on. The transfer is
// DownloadRelease's: durable, checked against the free space and, with a release key, against the
// manifest's signature; it ends early when the run is asked to stop (the window was closed).
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "network/release_download.h"

class DownloadTask {
 public:
  DownloadTask() = default;
  // Waits for a download that still runs (the future of std::async does).
  ~DownloadTask() = default;
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  // Starts downloading `url` into `destination` on a thread of its own; `expected`, `logger` and
  // `stop` (the run's stop token) as DownloadRelease takes them. Call once.
  void Start(std::string url, std::filesystem::path destination, ExpectedRelease expected,
             spdlog::logger& logger, std::stop_token stop);
  // One frame of the download: its time grows by `dt`, and once it has ended its result is
  // taken (once); nothing while it runs or before Start. Never blocks.
  std::optional<bool> Poll(float dt);
  // The percentage the transfer has reached, 0 to 100.
  int32_t percent() const { return percent_.load(); }
  // The frames' time spent downloading, for the record's "download_time".
  float seconds() const { return seconds_; }
  // Blocks until a started download has ended; for the end of a run only, never in a frame.
  void Wait() const;

 private:
  std::atomic<int32_t> percent_{0};
  float seconds_ = 0;
  std::future<bool> result_;
};

// The failure screen's "Exit" under the step's message: true in the frame it is clicked, with
// "Update failed <message>" logged at error level; the step then sets its "result" and quits.
bool FailureScreenExited(const std::string& message, spdlog::logger& logger);
