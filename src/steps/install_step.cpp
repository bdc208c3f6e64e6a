/*
 * Drives the launcher's first-run install as a per-frame state machine. Start stops when another
 * launcher process is counted and otherwise chooses between the already-installed and
 * install-required states; Update dispatches each frame to the current state's screen. An install
 * makes a base folder under the local application data folder, copies the launcher executable and
 * a marker file into its launcher folder, creates shortcuts, then offers to start the installed
 * copy. In SilentMode every button a user would click is taken as clicked, and the outcome is
 * written before the step quits.
 */
#include "steps/install_step.h"

#include <imgui.h>

#include <system_error>

#include "base/console.h"
#include "base/install_layout.h"
#include "base/options.h"
#include "base/screen_kit.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "steps/install_step_shortcuts.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMultipleLaunchersText =
    "Multiple zelk launchers cannot run at the same time.\n"
    "Make sure to exit any existing launchers before trying again";
constexpr const char* kInstallFailureText =
    "Install failure. Check the launcher log file for further error information";

}  // namespace

const char* InstallStep::StateName(State state) {
  switch (state) {
    case AnotherInstanceRunning: return "";
    case AlreadyInstalled: return "AlreadyInstalled";
    case InstallationRequired: return "InstallationRequired";
    case InstallationSuccessful: return "InstallationSuccessful";
    case InstallationFailed: return "InstallationFailed";
  }
  return "";
}

void InstallStep::Start() {
  BeginStart();
  logger_->debug("Starting install step");
  // This launcher counts as one of them.
  if (CountRunningInstances(kLauncherExecutableName, true) >= 2) {
    logger_->error("Launcher instance is already running");
    state_ = AnotherInstanceRunning;
    return;
  }
  // Whether the running launcher sits in an installed folder decides between refreshing shortcuts
  // and offering the install.
  state_ = IsInstalledLauncherFolder(GetLauncherFolder()) ? AlreadyInstalled : InstallationRequired;
}

int InstallStep::Update(float dt) {
  AddTime(dt);
  switch (state_) {
    case AlreadyInstalled:
      logger_->debug("Already installed");
      RefreshShortcuts();
      // Each time this state is reached, shortcuts are refreshed without creating a desktop
      // shortcut; unattended, the run then quits.
      return SilentMode ? Quit : Done;
    case InstallationRequired:
      return UpdateInstallationRequired();
    case InstallationSuccessful:
      return UpdateInstallationSuccessful();
    case InstallationFailed:
      return UpdateInstallationFailed();
    case AnotherInstanceRunning:
      return UpdateAnotherInstanceRunning();
  }
  // Reached only for a value outside the listed states; the step keeps running.
  return Running;
}

nlohmann::json InstallStep::GetAnalyticsRecord() {
  auto& record = CompleteRecord();
  record["final_state"] = StateName(state_);
  return record;
}

int InstallStep::UpdateInstallationRequired() {
  DrawCentredText("Hi");
  ImGui::NewLine();
  DrawCentredText("Let's install the Zelk Launcher");

  const ImVec2 window = ImGui::GetWindowSize();
  ImGui::SetCursorPosY(window.y - 75);
  // Unattended, the install is attempted in the first frame without a button.
  bool install = SilentMode;
  if (!SilentMode) {
    ImGui::SetCursorPosX(100);
    install = ImGui::Button("Install", ImVec2(100, 30));
    // Places Exit on the Install button's row at window.x - 200, the same x the unattended branch
    // sets directly.
    ImGui::SameLine(window.x - 200, -1.0f);
  } else {
    ImGui::SetCursorPosX(window.x - 200);
  }
  // The attempt changes the state; the new screen shows from the next frame on.
  const State state_before = state_;
  if (install) AttemptInstall();
  const bool exit = ImGui::Button("Exit", ImVec2(100, 30));
  if (exit) {
    logger_->debug("User exit");
    return Quit;
  }
  // Unattended, an install folder that cannot be had would be tried again in every frame, for
  // ever, with nothing said: the run ends as a failed installation instead.
  if (SilentMode && install && state_ == state_before) {
    record_["result"] = "Failed creating the install folder";
    WriteOutcome(kInstallFailureText);
    return QuitWithError;
  }
  return Running;
}

void InstallStep::AttemptInstall() {
  logger_->debug("User selects install");
  base_folder_ = GetInstallBaseFolder();
  // Leaves state_ unchanged, so the install screen stays; unattended, UpdateInstallationRequired
  // turns that into a failed run.
  if (base_folder_.empty()) return;
  installed_executable_ = CopyLauncherFiles();
  // CopyLauncherFiles returns an empty path for any failure, having already set "result".
  state_ = installed_executable_.empty() ? InstallationFailed : InstallationSuccessful;
}

int InstallStep::UpdateInstallationSuccessful() {
  ImGui::NewLine();
  DrawCentredText("Zelk Launcher installation successful");
  DrawCentredText("Start Zelk Launcher");
  const bool launch = SilentMode || DrawBottomButton("Launch");
  if (!launch) return Running;
  WriteOutcome("Install success");
  if (SilentMode) return Quit;
  // If the process cannot be started, the success screen stays so the user can press Launch again.
  // Unattended, nothing is started and the run just quits.
  return StartInstalledLauncher(installed_executable_, base_folder_) ? Quit : Running;
}

int InstallStep::UpdateInstallationFailed() {
  ImGui::NewLine();
  DrawCentredText("Zelk Launcher installation failed");
  const bool exit = SilentMode || DrawBottomButton("Exit");
  if (!exit) return Running;
  WriteOutcome(kInstallFailureText);
  logger_->debug("User exit");
  return QuitWithError;
}

int InstallStep::UpdateAnotherInstanceRunning() {
  ImGui::NewLine();
  DrawCentredText(kMultipleLaunchersText);
  const bool exit = SilentMode || DrawBottomButton("Exit");
  if (!exit) return Running;
  WriteOutcome(kMultipleLaunchersText);
  return QuitWithError;
}

fs::path InstallStep::GetInstallBaseFolder() {
  const std::optional<fs::path> data_folder = GetLocalAppDataFolder();
  if (!data_folder) {
    logger_->debug("Could not get appdata folder");
    return {};
  }
  // The base folder is created one level below the data folder; the launcher folder goes inside it
  // later.
  const fs::path base = *data_folder / kInstallBaseFolderName;
  std::error_code error;
  const fs::file_status status = fs::status(base, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    // The folder cannot even be looked at (no permission on the data folder): as good as missing
    // and not creatable.
    logger_->debug("Could not get create programs folder {}", base.string());
    return {};
  }
  // An entry of that name that is not a folder makes the copy fail, with the failure screen.
  if (fs::exists(status)) return base;
  // One level only: the data folder itself exists by now.
  if (!fs::create_directory(base, error)) {
    logger_->debug("Could not get create programs folder {}", base.string());
    return {};
  }
  return base;
}

fs::path InstallStep::CopyLauncherFiles() {
  const fs::path launcher_folder = base_folder_ / kLauncherFolderName;
  std::error_code error;
  // The error is ignored: an existing folder is fine, and a folder that could not be made makes
  // the copy below fail and report it.
  fs::create_directory(launcher_folder, error);

  const fs::path source = GetLauncherPath();
  const fs::path target = launcher_folder / kLauncherExecutableName;
  const fs::path marker = launcher_folder / kInstalledMarkerName;
  const bool copied = !source.empty() && CopyFileReplacing(source, target);
  // The marker is written only once the executable has been copied; either failing gives the same
  // error and an empty path.
  if (copied && CreateEmptyFile(marker)) {
    logger_->debug("Installed {} and {}", target.string(), marker.string());
    // true adds the desktop shortcut, which only a fresh install creates.
    CreateShortcuts(target, launcher_folder, true);
    return target;
  }
  logger_->error("Failed copying files {} and {}", target.string(), marker.string());
  record_["result"] = "Failed copying files";
  return {};
}

bool InstallStep::StartInstalledLauncher(const fs::path& installed_executable,
                                         const fs::path& base_folder) {
  // The installed launcher starts with its own folder as the working folder.
  const fs::path working_folder = base_folder / kLauncherFolderName;
  if (StartProcess(installed_executable, {}, working_folder)) {
    logger_->debug("Created restart process {} {}", installed_executable.string(),
                   working_folder.string());
    return true;
  }
  logger_->error("Failed creating restart process {} {}", installed_executable.string(),
                 working_folder.string());
  record_["result"] = "Failed creating the restart process";
  return false;
}

void InstallStep::RefreshShortcuts() {
  // base_folder_ must be set first, because CreateShortcuts passes it on to
  // CreateLauncherShortcuts.
  base_folder_ = GetLauncherParentFolder();
  const fs::path launcher_folder = base_folder_ / kLauncherFolderName;
  CreateShortcuts(launcher_folder / kLauncherExecutableName, launcher_folder, false);
}

void InstallStep::CreateShortcuts(const fs::path& target, const fs::path& working_folder,
                                  bool create_desktop_shortcut) {
  // A shortcut failure only sets "result"; the step goes on as if it had succeeded.
  if (!CreateLauncherShortcuts(target, working_folder, create_desktop_shortcut, base_folder_,
                               *logger_)) {
    record_["result"] = "Failed to create one or more shortcuts";
  }
}
