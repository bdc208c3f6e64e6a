/*
 * Runs the launcher's self update as a state machine advanced once per frame by Update. Start
 * launches the manifest check on a std::async task; UpdateCheckingForUpdate takes its URL, which
 * is empty when no update is offered and equals the fetch-failed marker when the manifest could
 * not be read, and starts the download task. UpdateDownloading polls the download and rejects an
 * empty file, and UpdateRestart hands the file to a detached restart command and quits without a
 * report. Every failure lands on UpdateFailed, whose Exit ends the run, and GetAnalyticsRecord
 * waits for both tasks before reading what they write.
 */
#include "steps/self_update_step.h"

#include <imgui.h>

#include "base/options.h"
#include "network/release_download.h"
#include "platform/paths.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "steps/background_task.h"

namespace fs = std::filesystem;

// Wraps each argument in single quotes and writes each quote inside as '\'' (close, escaped quote,
// reopen): {"a b", "it's"} becomes 'a b' 'it'\''s'; an empty command gives an empty string.
std::string DescribeCommand(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& argument : command) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (char c : argument) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

bool RestartAfterUpdate(const fs::path& download, const fs::path& launcher,
                        const fs::path& launcher_folder, bool skip_auto_proxy,
                        spdlog::logger& logger) {
  // Without its own path the launcher could neither be replaced nor restarted: the run would
  // end with nothing coming back.
  if (launcher.empty()) {
    logger.error("Could not read the launcher's own path");
    return false;
  }
  // The command is logged before it is started, so the log shows it even when the start fails.
  const std::vector<std::string> command = RestartCommand(download, launcher, skip_auto_proxy);
  logger.info("Restarting after update {}", DescribeCommand(command));
  if (!StartRestartCommand(command, launcher_folder)) {
    logger.error("Could not start the restart command: {}", GetLastErrorText());
    return false;
  }
  return true;
}

const char* SelfUpdateStep::StateName(State state) {
  switch (state) {
    case CheckingForUpdate: return "CheckingForUpdate";
    case DownloadingNewVersion: return "DownloadingNewVersion";
    case Updated: return "Updated";
    case UpdateFailed: return "UpdateFailed";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "";
}

void SelfUpdateStep::Start() {
  BeginStart();
  download_path_ = GetLauncherFolder() / "ZelkLauncher.tmp";
  logger_->debug("Starting self update step");
  logger_->info("Checking for updated launcher");
  if (allow_update_) logger_->debug("Update is allowed");
  // The lambda holds its own copy of the stop token and this; the task writes release_check_ and
  // record_ while frames go on, which is why GetAnalyticsRecord waits for it.
  version_check_ = std::async(std::launch::async, [this, stop = stop_] {
    return release_check_.CheckLauncherRelease(*logger_, record_, stop);
  });
  state_ = CheckingForUpdate;
  message_.clear();
}

int SelfUpdateStep::Update(float dt) {
  AddTime(dt);
  ImGui::NewLine();
  DrawCentredText(message_);
  switch (state_) {
    case CheckingForUpdate:
      return UpdateCheckingForUpdate();
    case DownloadingNewVersion:
      return UpdateDownloading(dt);
    case Updated:
      return UpdateRestart();
    case UpdateFailed:
      return UpdateFailedScreen();
  }
  return Running;
}

int SelfUpdateStep::UpdateCheckingForUpdate() {
  // Polled each frame without blocking; get() is called only once the result is ready, and a
  // future allows only one get().
  if (!IsReady(version_check_)) return Running;
  download_url_ = version_check_.get();
  // The marker is compared before the empty check, so a failed fetch is never taken for "no
  // update".
  if (download_url_ == fetch_failed_marker_) {
    state_ = UpdateFailed;
    message_ = "Failed to update. Please try again later...";
    return Running;
  }
  // An empty URL means no other version is offered, and the step ends with Done.
  if (download_url_.empty()) return Done;
  // When updating is not allowed but a URL still came back, the step ends on the failure screen
  // instead of downloading.
  if (!allow_update_) {
    message_ = "We should already be up to date!!";
    state_ = UpdateFailed;
    return Running;
  }
  state_ = DownloadingNewVersion;
  message_ = "Installing Zelk Launcher";
  logger_->info("Downloading new version {}", download_url_);
  // The download gets the launcher manifest path together with the version and signature line the
  // check read.
  download_.Start(download_url_, download_path_,
                  {kLauncherManifestPath, release_check_.available_version,
                   release_check_.signature_line},
                  *logger_, stop_);
  return Running;
}

int SelfUpdateStep::UpdateDownloading(float dt) {
  // Poll yields nothing while the download runs, then true or false once it has ended.
  if (const std::optional<bool> downloaded = download_.Poll(dt)) {
    if (*downloaded && HoldsDownloadedLauncher()) {
      message_ = "Installing Zelk Launcher";
      state_ = Updated;
    } else {
      message_ = "Download of new version failed, try again later";
      state_ = UpdateFailed;
    }
  }
  // The bar is drawn on every frame of this state, including the one in which the download ends.
  progress_bar_.Draw(download_.percent(), dt);
  return Running;
}

// An empty answer with status 200 (a misconfigured mirror) would leave the user with an empty
// launcher file and nothing to start; it counts as a failed download, and the launcher stays.
// A file that cannot be looked at is left to the helper, whose failed rename keeps the launcher.
bool SelfUpdateStep::HoldsDownloadedLauncher() {
  std::error_code error;
  // On error file_size returns uintmax_t(-1), so the first test already passes; only a file known
  // to hold zero bytes fails.
  if (fs::file_size(download_path_, error) != 0 || error) return true;
  logger_->error("Downloaded launcher {} is empty", download_path_.string());
  return false;
}

int SelfUpdateStep::UpdateRestart() {
  if (RestartAfterUpdate(download_path_, GetLauncherPath(), GetLauncherFolder(), SkipAutoProxy,
                         *logger_)) {
    // The helper takes over, so this run ends without a report.
    return QuitWithoutReport;
  }
  state_ = UpdateFailed;
  message_ = "Could not start the application";
  return Running;
}

int SelfUpdateStep::UpdateFailedScreen() {
  // The step keeps running until the failure screen's Exit is taken; only then is the result
  // written and Quit returned.
  if (!FailureScreenExited(message_, *logger_)) return Running;
  record_["result"] = "Update Failed!";
  return Quit;
}

nlohmann::json SelfUpdateStep::GetAnalyticsRecord() {
  // Both waits come before CompleteRecord, so the version check, which writes record_ and
  // release_check_, has finished when they are read.
  WaitUntilFinished(version_check_);
  download_.Wait();
  auto& record = CompleteRecord();
  record["final_state"] = StateName(state_);
  record["old_version"] = std::string(LauncherVersion);
  record["new_version"] = release_check_.available_version;
  record["allow_update"] = allow_update_;
  record["download_time"] = static_cast<double>(download_.seconds());
  return record;
}
