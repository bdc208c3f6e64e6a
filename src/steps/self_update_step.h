// Keeps the launcher itself current: checks the launcher manifest and, when it names another
// version, downloads the new executable into ZelkLauncher.tmp, starts a detached helper that
// swaps it in after this process has gone and restarts it with "-updated", and ends the run
// without a report. A run started with "-updated" never updates again; a manifest that cannot be
// read, a failed download or a helper that cannot start end on a failure screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "base/screen_kit.h"
#include "base/step.h"
#include "network/release_check.h"
#include "platform/restart.h"
#include "steps/download_task.h"

// The command as it will run, for the log: each argument quoted for a POSIX shell.
std::string DescribeCommand(const std::vector<std::string>& command);
// Logs the command and starts the helper detached, in `launcher_folder`; true when its process
// exists. False, with the cause logged at error level, for an empty `launcher` or a helper that
// cannot start (a missing folder, no shell).
bool RestartAfterUpdate(const std::filesystem::path& download, const std::filesystem::path& launcher,
                        const std::filesystem::path& launcher_folder, bool skip_auto_proxy,
                        spdlog::logger& logger);

class SelfUpdateStep final : public StepBase {
 public:
  enum State : int32_t {
    CheckingForUpdate = 0,      // the launcher manifest is being read
    DownloadingNewVersion = 1,  // the new executable is being downloaded into ZelkLauncher.tmp
    Updated = 2,                // downloaded: the restart helper starts in this frame
    UpdateFailed = 3,           // the failure screen, until its Exit
  };
  // The record's "final_state": the enumerator's name.
  static const char* StateName(State state);

  // `stop`, the run's stop token, ends the version check and the download when it is stopped.
  SelfUpdateStep(bool allow_update, ProgressBar& progress_bar, std::stop_token stop = {})
      : StepBase("class SelfUpdateStep"),
        stop_(std::move(stop)),
        allow_update_(allow_update),
        progress_bar_(progress_bar) {}
  ~SelfUpdateStep() override = default;  // the futures of std::async wait for their tasks

  int Update(float dt) override;
  void Start() override;
  // Waits for a task that still runs before reading what it writes.
  nlohmann::json GetAnalyticsRecord() override;

 private:
  int UpdateCheckingForUpdate();
  int UpdateDownloading(float dt);
  bool HoldsDownloadedLauncher();
  int UpdateRestart();
  int UpdateFailedScreen();

  const std::stop_token stop_;
  const std::string fetch_failed_marker_{kCouldNotFetchUpdate};
  // In the launcher folder, whatever the working folder of the run.
  std::filesystem::path download_path_;
  State state_ = CheckingForUpdate;
  // Written by the version check task; holds available_version. Declared before the task, so that
  // a step destroyed while the check runs waits for the task before this goes.
  LauncherReleaseCheck release_check_;
  std::future<std::string> version_check_;
  std::string download_url_;
  std::string message_;
  bool allow_update_;
  ProgressBar& progress_bar_;
  DownloadTask download_;
};
