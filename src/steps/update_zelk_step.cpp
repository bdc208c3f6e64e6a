#include "steps/update_zelk_step.h"

#include <imgui.h>

#include <system_error>

#include "base/install_layout.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "steps/application_install.h"
#include "steps/background_task.h"
#include "steps/download_task.h"

namespace fs = std::filesystem;

const char* UpdateZelkStep::StateName(State state) {
  switch (state) {
    case ZelkIsRunning: return "ZelkIsRunning";
    case CheckForUpdate: return "CheckForUpdate";
    case CheckingForUpdate: return "CheckingForUpdate";
    case DownloadingNewVersion: return "DownloadingNewVersion";
    case ExtractingNewVersion: return "ExtractingNewVersion";
    case UpdateFailed: return "UpdateFailed";
    case Repairing: return "Repairing";
  }
  return "";
}

UpdateZelkStep::~UpdateZelkStep() { WaitForTasks(); }

void UpdateZelkStep::WaitForTasks() const {
  WaitUntilFinished(version_check_);
  update_.Wait();
}

void UpdateZelkStep::Start() {
  BeginStart();
  const fs::path launcher_folder = GetLauncherFolder();
  application_folder_ = launcher_folder / kApplicationFolderName;
  release_check_.emplace(launcher_folder);
  RecoverApplicationFolder(application_folder_, *logger_);
  state_ = ZelkRuns() ? ZelkIsRunning : repair_ ? Repairing : CheckForUpdate;
  if (state_ == ZelkIsRunning) message_ = kApplicationRunningText;
}

bool UpdateZelkStep::ZelkRuns() const {
  return CountRunningInstances(kApplicationExecutableName, false) > 0;
}

int UpdateZelkStep::Update(float dt) {
  AddTime(dt);
  ImGui::NewLine();
  DrawCentredText(message_);
  switch (state_) {
    case ZelkIsRunning:
      return UpdateZelkIsRunning();
    case Repairing:
      return Repair();
    case CheckForUpdate:
      return StartVersionCheck();
    case CheckingForUpdate:
      return UpdateCheckingForUpdate();
    case DownloadingNewVersion:
      return UpdateDownloading(dt);
    case ExtractingNewVersion:
      return UpdateExtracting(dt);
    case UpdateFailed:
      return UpdateFailedScreen();
  }
  return Running;
}

int UpdateZelkStep::UpdateZelkIsRunning() {
  const ButtonPairClicks clicks = DrawButtonPair("Retry", "Exit");
  if (clicks.right) {
    logger_->debug("User exits update");
    return Quit;
  }
  if (!clicks.left) return Running;
  logger_->debug("User retries update");
  if (ZelkRuns()) {
    logger_->debug("Zelk running cant update");
    return Running;
  }
  // The user should not wait another frame for what the Retry asked for: the repair and the
  // version check start in this one.
  message_.clear();
  return repair_ ? Repair() : StartVersionCheck();
}

// The installed tree is not deleted here: it counts as missing, so the update installs afresh,
// and it stays in place until a complete new one replaces it. What earlier installs left beside
// it goes now; the version check then starts in the same frame.
int UpdateZelkStep::Repair() {
  logger_->info("Repairing Zelk");
  release_check_->ignore_installed_version = true;
  std::error_code error;
  for (const fs::path& leftover : InstallLeftoversFor(application_folder_)) {
    if (!error) fs::remove_all(leftover, error);
  }
  if (error) {
    const std::string text = GetErrorText(error.value());
    logger_->error("Failed to repair by deleting old installation: {}", text);
    record_["result"] = "Failed to repair by deleting old installation: " + text;
    state_ = UpdateFailed;
    message_ = "Repair failed! Please try again later";
    return Running;
  }
  return StartVersionCheck();
}

int UpdateZelkStep::StartVersionCheck() {
  logger_->info("Checking for zelk update");
  version_check_ = std::async(std::launch::async, [this, stop = stop_] {
    return release_check_->CheckZelkRelease(*logger_, stop);
  });
  state_ = CheckingForUpdate;
  return Running;
}

int UpdateZelkStep::UpdateCheckingForUpdate() {
  if (!IsReady(version_check_)) return Running;
  ReleaseOffer offer = version_check_.get();
  if (offer.url.empty()) return Done;
  state_ = DownloadingNewVersion;
  message_ = "Installing Zelk";
  logger_->info("Downloading new version {}", offer.url);
  // The archive lands in the launcher folder, whatever the working folder of the run. A repair
  // installs afresh from the whole archive.
  update_.Start(std::move(offer), application_folder_.parent_path() / "Zelk.zip",
                application_folder_, repair_, *logger_, record_, stop_);
  return Running;
}

int UpdateZelkStep::UpdateDownloading(float dt) {
  switch (update_.Poll(dt)) {
    case ApplicationUpdate::Stage::Downloading:
      break;
    case ApplicationUpdate::Stage::DownloadFailed:
      message_ = "Download of new version failed, try again later";
      state_ = UpdateFailed;
      break;
    default:
      state_ = ExtractingNewVersion;
      break;
  }
  progress_bar_.Draw(update_.download_percent() / 2, dt);
  return Running;
}

int UpdateZelkStep::UpdateExtracting(float dt) {
  switch (update_.Poll(dt)) {
    case ApplicationUpdate::Stage::Installed:
      return Done;
    case ApplicationUpdate::Stage::InstallFailed:
      message_ = "Failed extracting new zelk version";
      state_ = UpdateFailed;
      break;
    default:
      break;
  }
  progress_bar_.Draw(50 + update_.install_percent() / 2, dt);
  return Running;
}

int UpdateZelkStep::UpdateFailedScreen() {
  if (!FailureScreenExited(message_, *logger_)) return Running;
  record_["result"] = "Update failed: " + message_;
  return Quit;
}

nlohmann::json UpdateZelkStep::GetAnalyticsRecord() {
  // A run that ends while a task still runs (the window was closed) waits for it here, so that
  // the record never reads a field the task is still writing.
  WaitForTasks();
  auto& record = CompleteRecord();
  record["final_state"] = StateName(state_);
  record["download_time"] = static_cast<double>(update_.download_seconds());
  record["extraction_time"] = static_cast<double>(update_.install_seconds());
  record["old_version"] = release_check_ ? release_check_->installed_version : "";
  record["new_version"] = release_check_ ? release_check_->available_version : "";
  return record;
}
