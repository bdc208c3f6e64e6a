/*
 * Runs one release download on a std::async thread for a frame loop: Start launches
 * DownloadRelease, which writes its progress into percent_; Poll adds frame time and takes the
 * bool result once the future is ready; Wait blocks at the end of a run.
 */
#include "steps/download_task.h"

#include "base/screen_kit.h"
#include "network/download.h"
#include "steps/background_task.h"

void DownloadTask::Start(std::string url, std::filesystem::path destination,
                         ExpectedRelease expected, spdlog::logger& logger,
                         std::stop_token stop) {
  // The lambda owns moved copies of url, destination, expected and stop; only logger is held by
  // reference, so it must outlive the download.
  result_ = std::async(std::launch::async, [this, url = std::move(url),
                                            destination = std::move(destination),
                                            expected = std::move(expected), &logger,
                                            stop = std::move(stop)] {
    return DownloadRelease(url, destination.string(), &percent_, expected, logger, stop);
  });
}

std::optional<bool> DownloadTask::Poll(float dt) {
  seconds_ += dt;
  if (!IsReady(result_)) return std::nullopt;
  return result_.get();
}

void DownloadTask::Wait() const { WaitUntilFinished(result_); }

bool FailureScreenExited(const std::string& message, spdlog::logger& logger) {
  if (!DrawBottomButton("Exit")) return false;
  logger.error("Update failed {}", message);
  return true;
}
