/*
 * Drives the uninstall through its states, one Update call per frame. Start refuses a folder
 * without the installed marker, and then a running Zelk.exe. Otherwise the confirmation screen
 * asks first, the desktop shortcut is deleted in one frame, a two-second progress phase follows,
 * and on Exit a delayed removal of the launcher folder is started. In silent mode the
 * confirmation, progress phase and Exit wait are skipped, and a refusal ends with a written
 * outcome and QuitWithError.
 */
#include "steps/uninstall_step.h"

#include <imgui.h>

#include <system_error>

#include "base/console.h"
#include "base/install_layout.h"
#include "base/options.h"
#include "platform/delayed_removal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "steps/install_step_shortcuts.h"

namespace fs = std::filesystem;

namespace {

// Length of the progress phase, counted in frame time added only while in Completing.
constexpr float kProgressPhaseSeconds = 2.0f;
// The removal acts this many seconds after it is scheduled, leaving this launcher time to end
// before its folder goes.
constexpr unsigned kRemovalDelaySeconds = 3;

}  // namespace

void UninstallZelkStep::Start() {
  BeginStart();
  message_ = "Uninstalling Zelk...";
  progress_ = 0;
  const fs::path launcher_folder = GetLauncherFolder();
  // Checked first: a folder without the marker is refused whether or not Zelk.exe runs.
  if (!IsInstalledLauncherFolder(launcher_folder)) {
    logger_->warn("Not uninstalling {}: no installed_zelk, so it is no installed launcher folder",
                  launcher_folder.string());
    state_ = NotInstalled;
    message_ = "Only an installed Zelk Launcher can be uninstalled";
    return;
  }
  // Any running Zelk.exe refuses the uninstall; otherwise the state stays AwaitingConfirmation.
  if (CountRunningInstances(kApplicationExecutableName, false) != 0) {
    state_ = ApplicationRunning;
    message_ = kApplicationRunningText;
  }
}

int UninstallZelkStep::Update(float dt) {
  AddTime(dt);
  // Only frames spent in Completing count, and this frame's dt is added before UpdateCompleting
  // reads it; the frame that enters Completing from RemovingShortcut adds nothing.
  if (state_ == Completing) completion_wait_ += dt;
  // The line held at the start of the frame: a change below shows from the next frame on.
  DrawCentredText(message_);
  switch (state_) {
    case AwaitingConfirmation:
      return UpdateAwaitingConfirmation();
    case RemovingShortcut:
      // The shortcut is removed and the state moved in the same frame, with progress at 100 so the
      // bar shows full for the whole phase.
      RemoveDesktopShortcut(*logger_);
      state_ = Completing;
      progress_ = 100;
      return UpdateCompleting(dt);
    case Completing:
      return UpdateCompleting(dt);
    case ApplicationRunning:
      return UpdateApplicationRunning();
    case NotInstalled:
      return UpdateNotInstalled();
  }
  return Running;
}

nlohmann::json UninstallZelkStep::GetAnalyticsRecord() { return CompleteRecord(); }

int UninstallZelkStep::UpdateAwaitingConfirmation() {
  // Silent mode skips the question and removes the shortcut in the next frame.
  if (SilentMode) {
    state_ = RemovingShortcut;
    return Running;
  }
  message_ = "Clicking \"Uninstall\" will delete all files in the following folder:";
  // The folder and the Cancel hint are drawn under the message on every frame of this screen.
  DrawCentredText(GetLauncherFolder().string());
  DrawCentredText("If you do not want this, please click \"Cancel\"");
  const ButtonPairClicks clicks = DrawButtonPair("Uninstall", "Cancel");
  // Both clicks are checked, so a Cancel in the same frame as Uninstall still quits.
  if (clicks.left) state_ = RemovingShortcut;
  if (clicks.right) {
    logger_->debug("User exit");
    return Quit;
  }
  return Running;
}

int UninstallZelkStep::UpdateCompleting(float dt) {
  // At 60 frames a second the bar shows for about 120 frames, until completion_wait_ reaches 2.0;
  // silent mode skips it.
  if (!SilentMode && completion_wait_ < kProgressPhaseSeconds) {
    progress_bar_.Draw(progress_, dt);
    return Running;
  }
  message_ = "Uninstall will complete when you click the \"Exit\" button!";
  // The removal is scheduled only on Exit, or at once in silent mode.
  if (!SilentMode && !DrawBottomButton("Exit")) return Running;
  if (ScheduleFolderRemoval()) {
    WriteOutcome("Uninstall successful");
    return Quit;
  }
  WriteOutcome("Uninstall failed. Check the launcher log file for further details");
  // A failed scheduling leaves the folder in place and ends with QuitWithError.
  return QuitWithError;
}

int UninstallZelkStep::UpdateApplicationRunning() {
  if (SilentMode) {
    WriteOutcome("Failed to uninstall because zelk is currently running");
    return QuitWithError;
  }
  return DrawBottomButton("Exit") ? Quit : Running;
}

int UninstallZelkStep::UpdateNotInstalled() {
  if (SilentMode) {
    WriteOutcome("Uninstall failed. Only an installed Zelk Launcher can be uninstalled");
    return QuitWithError;
  }
  DrawCentredText("This copy is not installed, so nothing was deleted");
  return DrawBottomButton("Exit") ? Quit : Running;
}

bool UninstallZelkStep::ScheduleFolderRemoval() {
  const fs::path launcher_folder = GetLauncherFolder();
  // Checked again right before: the removal takes everything in the folder.
  if (!IsInstalledLauncherFolder(launcher_folder)) {
    logger_->error("Not removing {}: no installed_zelk", launcher_folder.string());
    return false;
  }
  // The removal runs in a process started now that acts after the delay, so it can delete the
  // folder after this launcher has ended.
  if (!StartDelayedTreeRemoval(launcher_folder, kRemovalDelaySeconds)) {
    const std::string error = GetLastErrorText();
    logger_->error("Failed starting the removal of {}. Error: {}", launcher_folder.string(),
                   error);
    return false;
  }
  logger_->debug("Scheduled the removal of {}", launcher_folder.string());
  return true;
}
