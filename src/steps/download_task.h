// A release file downloaded on a background task for a step's frame loop: started once, polled
// without waiting each frame, its percentage read every frame. The self-update and the
// application update share it. The transfer is DownloadRelease's: durable, checked against the
// free space and, with a release key, against the manifest's signature; it ends early when the
// run is asked to stop (the window was closed).
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "network/release_download.h"

class DownloadTask {
 public:
  // `percent` is the step's own progress value, written by the transfer; the step outlives the
  // task.
  explicit DownloadTask(std::atomic<int32_t>& percent) : percent_(percent) {}
  // Waits for a download that still runs (the future of std::async does).
  ~DownloadTask() = default;

  // Starts downloading `url` into `destination` on a thread of its own; `expected` and `logger`
  // as DownloadRelease takes them. Call once.
  void Start(std::string url, std::filesystem::path destination, ExpectedRelease expected,
             spdlog::logger& logger);
  // The download's result once it has ended, taken once; nothing while it runs or before Start.
  // Never blocks.
  std::optional<bool> TakeResult();
  // Blocks until a started download has ended; for the end of a run only, never in a frame.
  void Wait() const;

 private:
  std::atomic<int32_t>& percent_;
  std::future<bool> result_;
};
