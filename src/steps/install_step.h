// The first step of every run but an uninstall. An installed launcher (installed_zelk beside it)
// refreshes its repair and uninstall shortcuts and passes on without drawing anything. Any other
// copy shows the install screen: "Install" copies it into Programs/ZelkGoLauncher in the user's
// data folder with the marker and the shortcuts, and "Launch" starts the installed copy and ends
// the run. A second launcher started from the same file is refused.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/step.h"

class InstallStep final : public StepBase {
 public:
  enum State : int32_t {
    AnotherInstanceRunning = 0,  // a second launcher from the same file: refused
    AlreadyInstalled = 1,        // an installed launcher: shortcuts refreshed, nothing drawn
    InstallationRequired = 2,    // the install screen
    InstallationSuccessful = 3,  // installed: the Launch screen
    InstallationFailed = 4,      // the copy failed: the Exit screen
  };
  // The record's "final_state": the enumerator's name, empty for AnotherInstanceRunning.
  static const char* StateName(State state);

  InstallStep() : StepBase("class InstallStep") {}

  int Update(float dt) override;
  void Start() override;
  nlohmann::json GetAnalyticsRecord() override;

 private:
  int UpdateInstallationRequired();
  int UpdateInstallationSuccessful();
  int UpdateInstallationFailed();
  int UpdateAnotherInstanceRunning();
  void AttemptInstall();

  // "Programs" in the user's data folder, created (one level) when missing; empty on failure.
  std::filesystem::path GetInstallBaseFolder();
  // Copies the running executable and writes the marker into ZelkGoLauncher in the base folder,
  // then the shortcuts; the installed executable, or empty on failure.
  std::filesystem::path CopyLauncherFiles();
  bool StartInstalledLauncher(const std::filesystem::path& installed_executable,
                              const std::filesystem::path& base_folder);
  void RefreshShortcuts();
  void CreateShortcuts(const std::filesystem::path& target,
                       const std::filesystem::path& working_folder, bool create_desktop_shortcut);

  State state_ = InstallationRequired;
  std::filesystem::path base_folder_;
  std::filesystem::path installed_executable_;
};
