// The install step's unattended runs, in-process: the running executable is this test program,
// installed into a sandboxed profile. What the record says after each outcome.
#include "steps/install_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/install_layout.h"
#include "base/options.h"
#include "platform/paths.h"
#include "steps/step_frame.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Fixture: global `SilentMode` makes the step unattended, and the destructor resets it so other
// tests are unaffected. XDG_DATA_HOME decides where `launcher_folder_` lands.
class SilentInstall : public testing::Test {
 protected:
  SilentInstall() {
    SilentMode = true;
    environment_.Set("HOME", home_.path());
    environment_.Set("XDG_DATA_HOME", data_home_);
    environment_.Set("XDG_CONFIG_HOME", home_ / ".config");
    fs::create_directories(desktop_);
  }
  ~SilentInstall() override { SilentMode = false; }

  // Starts the step and runs frames until it ends; standard output of the run in `output`.
  int RunToEnd(InstallStep& step) {
    CaptureStdout();
    step.Start();
    int status = Running;
    // It runs frames while the step is still running or its status compares above
    // `QuitWithoutReport`. The cap of 10 frames ends a step that never finishes.
    for (int frame = 0; frame < 10 && (status == Running || status > QuitWithoutReport); ++frame) {
      status = frames_.Run(step);
    }
    output = GetCapturedStdout();
    return status;
  }

  ScopedEnvironment environment_;
  TempFolder home_;
  const fs::path data_home_ = home_ / ".local/share";
  const fs::path desktop_ = home_ / "Desktop";
  const fs::path launcher_folder_ = data_home_ / kInstallBaseFolderName / kLauncherFolderName;
  std::string output;
  StepFrames frames_;
};

// The first frame does the whole install and prints nothing. The second frame prints the outcome
// and quits, and the two 0.25 s frames give the 0.5 s duration.
TEST_F(SilentInstall, InstallsInTheFirstFrameAndQuitsInTheSecond) {
  InstallStep step;
  step.Start();
  CaptureStdout();
  EXPECT_EQ(frames_.Run(step, 0.25f), Running);
  EXPECT_EQ(GetCapturedStdout(), "");
  // The installed executable must be a byte-for-byte copy of the running test program.
  EXPECT_EQ(ReadFile(launcher_folder_ / kLauncherExecutableName), ReadFile(GetLauncherPath()));
  EXPECT_TRUE(IsInstalledLauncherFolder(launcher_folder_));
  EXPECT_TRUE(fs::exists(desktop_ / "Zelk Go.desktop"));

  CaptureStdout();
  EXPECT_EQ(frames_.Run(step, 0.25f), Quit);
  EXPECT_EQ(GetCapturedStdout(), "Install success");

  const auto record = step.GetAnalyticsRecord();
  EXPECT_EQ(record["final_state"], "InstallationSuccessful");
  EXPECT_EQ(record["result"], "succeeded");
  EXPECT_EQ(record["step_type"], "class InstallStep");
  EXPECT_DOUBLE_EQ(record["step_duration"].get<double>(), 0.5);
}

// A taken desktop name leaves the user's entry untouched. The install still counts as successful,
// and only `result` names the shortcut failure.
TEST_F(SilentInstall, ExistingDesktopEntryStillInstalls) {
  WriteFile(desktop_ / "Zelk Go.desktop", "the user's entry");
  InstallStep step;
  EXPECT_EQ(RunToEnd(step), Quit);
  EXPECT_EQ(output, "Install success");
  EXPECT_EQ(ReadFile(desktop_ / "Zelk Go.desktop"), "the user's entry");
  const auto record = step.GetAnalyticsRecord();
  EXPECT_EQ(record["final_state"], "InstallationSuccessful");
  EXPECT_EQ(record["result"], "Failed to create one or more shortcuts");
}

TEST_F(SilentInstall, ReinstallReplacesTheExecutableAndTheMarker) {
  fs::create_directories(launcher_folder_);
  WriteFile(launcher_folder_ / kLauncherExecutableName, "an older launcher");
  WriteFile(launcher_folder_ / kInstalledMarkerName, "left-over");
  InstallStep step;
  EXPECT_EQ(RunToEnd(step), Quit);
  EXPECT_EQ(ReadFile(launcher_folder_ / kLauncherExecutableName), ReadFile(GetLauncherPath()));
  // The old marker content is replaced by an empty file, and the older launcher by the running
  // executable.
  EXPECT_EQ(fs::file_size(launcher_folder_ / kInstalledMarkerName), 0u);
}

// Unattended, a failure ends the run with an error instead of waiting (or retrying for ever, for
// an install folder that cannot be had); the record says where it failed.
TEST_F(SilentInstall, FailuresEndWithAnError) {
  // The cases run one after another in the same fixture. The second case moves XDG_DATA_HOME, so
  // the file left by the first case is not in its way.
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* final_state;
    const char* result;
  } cases[] = {
      {"a file where the launcher folder belongs",
       [&] {
         fs::create_directories(launcher_folder_.parent_path());
         WriteFile(launcher_folder_, "not a folder");
       },
       "InstallationFailed", "Failed copying files"},
      {"a data folder that cannot be made",
       [&] {
         // A regular file used as the data folder means no folder can be created below it. The
         // record then stops at "InstallationRequired" instead of "InstallationFailed".
         WriteFile(home_ / "not a folder", "");
         environment_.Set("XDG_DATA_HOME", home_ / "not a folder");
       },
       "InstallationRequired", "Failed creating the install folder"},
  };
  for (const auto& c : cases) {
    // The case name is added to any failure message, so it shows which arrangement broke.
    SCOPED_TRACE(c.name);
    c.arrange();
    InstallStep step;
    EXPECT_EQ(RunToEnd(step), QuitWithError);
    EXPECT_EQ(output, "Install failure. Check the launcher log file for further error information");
    const auto record = step.GetAnalyticsRecord();
    EXPECT_EQ(record["final_state"], c.final_state);
    EXPECT_EQ(record["result"], c.result);
  }
}

}  // namespace
