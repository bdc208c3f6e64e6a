#include "steps/update_zelk_step.h"

#include <imgui.h>

#include <system_error>

#include "base/install_layout.h"
#include "network/partial_download.h"
#include "network/release_download.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "steps/application_install.h"
#include "steps/background_task.h"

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

UpdateZelkStep::~UpdateZelkStep() {
  WaitUntilFinished(version_check_);
  WaitUntilFinished(delta_fetch_);
  download_.Wait();
  WaitUntilFinished(install_);
}

void UpdateZelkStep::Start() {
  BeginStart();
  const fs::path launcher_folder = GetLauncherFolder();
  archive_name_ = launcher_folder / "Zelk.zip";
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
  const std::string url = version_check_.get();
  if (url.empty()) return Done;
  state_ = DownloadingNewVersion;
  message_ = "Installing Zelk";
  logger_->info("Downloading new version {}", url);
  download_url_ = url;
  if (repair_) {
    // A repair installs afresh from the whole archive.
    StartFullDownload(url);
    return Running;
  }
  delta_.emplace(application_folder_, *logger_);
  delta_fetch_ = std::async(std::launch::async, [this, url, stop = stop_] {
    return delta_->Fetch(url,
                         {kZelkManifestPath, release_check_->available_version,
                          release_check_->signature_line},
                         delta_percent_, stop);
  });
  return Running;
}

void UpdateZelkStep::StartFullDownload(const std::string& url) {
  download_.Start(url, archive_name_,
                  {kZelkManifestPath, release_check_->available_version,
                   release_check_->signature_line},
                  *logger_, stop_);
}

// The changed entries fetched count as a completed download; a delta that does not hold starts
// the full download.
std::optional<bool> UpdateZelkStep::TakeDownloadResult(float dt) {
  if (delta_fetch_.valid()) {
    delta_seconds_ += dt;
    if (!IsReady(delta_fetch_)) return std::nullopt;
    delta_fetched_ = delta_fetch_.get();
    if (delta_fetched_) return true;
    StartFullDownload(download_url_);
    return std::nullopt;
  }
  return download_.Poll(dt);
}

int UpdateZelkStep::UpdateDownloading(float dt) {
  if (const std::optional<bool> downloaded = TakeDownloadResult(dt)) {
    if (*downloaded) {
      logger_->info("Download completed");
      message_ = "Installing Zelk";
      state_ = ExtractingNewVersion;
      install_ = std::async(std::launch::async, [this, stop = stop_] {
        const bool installed =
            delta_fetched_ ? delta_->Install({*logger_, record_, extract_percent_, stop})
                           : InstallApplication(archive_name_, application_folder_,
                                                {*logger_, record_, extract_percent_, stop});
        if (installed) {
          DiscardPartialDownloadAfterInstall(archive_name_.string(), download_url_, *logger_);
        }
        return installed;
      });
    } else {
      message_ = "Download of new version failed, try again later";
      state_ = UpdateFailed;
    }
  }
  const bool delta = delta_fetch_.valid() || delta_fetched_;
  progress_bar_.Draw((delta ? delta_percent_.load() : download_.percent()) / 2, dt);
  return Running;
}

int UpdateZelkStep::UpdateExtracting(float dt) {
  extraction_time_ += dt;
  if (IsReady(install_)) {
    if (install_.get()) {
      logger_->info("Extraction completed");
      return Done;
    }
    message_ = "Failed extracting new zelk version";
    state_ = UpdateFailed;
  }
  progress_bar_.Draw(50 + extract_percent_.load() / 2, dt);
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
  WaitUntilFinished(version_check_);
  WaitUntilFinished(delta_fetch_);
  download_.Wait();
  WaitUntilFinished(install_);
  auto& record = CompleteRecord();
  record["final_state"] = StateName(state_);
  record["download_time"] = static_cast<double>(download_.seconds() + delta_seconds_);
  record["extraction_time"] = static_cast<double>(extraction_time_);
  record["old_version"] = release_check_ ? release_check_->installed_version : "";
  record["new_version"] = release_check_ ? release_check_->available_version : "";
  return record;
}
