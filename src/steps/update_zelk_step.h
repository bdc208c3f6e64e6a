// Makes sure the application folder holds the release server's current application before the
// launch step starts it: refuses while Zelk.exe runs (Retry / Exit), deletes the application
// first on "-repair", checks the application manifest and, when the installed version differs,
// downloads the archive and installs it with a progress bar. Ends with Done (the launch step
// follows) or, after a failure or the user's Exit, with Quit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "base/screen_kit.h"
#include "base/step.h"
#include "network/release_check.h"
#include "steps/application_update.h"

class UpdateZelkStep final : public StepBase {
 public:
  enum State : int32_t {
    ZelkIsRunning = 0,          // Zelk.exe runs: the Retry / Exit screen
    CheckForUpdate = 1,         // from Start: the next Update starts the version check
    CheckingForUpdate = 2,      // the application manifest is being read
    DownloadingNewVersion = 3,  // the changed entries, or the archive into Zelk.zip, are downloaded
    ExtractingNewVersion = 4,   // the new tree is being put in place and swapped in
    UpdateFailed = 5,           // the failure screen, until its Exit
    Repairing = 6,              // "-repair", from Start: the next Update clears leftovers, then checks
  };
  // The record's "final_state": the enumerator's name.
  static const char* StateName(State state);

  // `stop`, the run's stop token, ends the version check, the download and the install when it
  // is stopped.
  UpdateZelkStep(ProgressBar& progress_bar, bool repair, std::stop_token stop = {})
      : StepBase("class UpdateZelkStep"),
        stop_(std::move(stop)),
        progress_bar_(progress_bar),
        repair_(repair) {}
  // Waits for a task that still runs, before any member a task uses is destroyed.
  ~UpdateZelkStep() override;

  int Update(float dt) override;
  void Start() override;
  // Waits for a task that still runs before reading what it writes.
  nlohmann::json GetAnalyticsRecord() override;

 private:
  bool ZelkRuns() const;
  int UpdateZelkIsRunning();
  int Repair();
  int StartVersionCheck();
  int UpdateCheckingForUpdate();
  int UpdateDownloading(float dt);
  int UpdateExtracting(float dt);
  int UpdateFailedScreen();
  // Blocks until the version check and the update have ended; never in a frame.
  void WaitForTasks() const;

  const std::stop_token stop_;
  std::filesystem::path application_folder_;
  State state_ = CheckForUpdate;
  std::string message_;
  ProgressBar& progress_bar_;
  bool repair_;
  // Written by the version check task (installed_version and available_version); declared
  // before the task, so that it outlives it.
  std::optional<ZelkReleaseCheck> release_check_;
  std::future<ReleaseOffer> version_check_;
  // Delta or full download, then the install.
  ApplicationUpdate update_;
};
