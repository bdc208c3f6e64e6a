// The uninstall step in-process: this test program's folder holds no installed_zelk, so it is
// no installed launcher folder and nothing may be removed.
#include "steps/uninstall_step.h"

#include <gtest/gtest.h>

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

TEST(UninstallZelkStep, RefusesAFolderWithoutTheMarkerAndDeletesNothing) {
  TempFolder home;
  ScopedEnvironment environment;
  // Home and config point into the temp folder, so the desktop entry made below stands for what an
  // uninstall would remove; it must survive every case.
  environment.Set("HOME", home.path());
  environment.Set("XDG_CONFIG_HOME", home / ".config");
  fs::create_directories(home / "Desktop");
  WriteFile(home / "Desktop" / "Zelk Go.desktop", "entry");
  // Precondition: if this folder carried the marker, the step could remove the real launcher
  // folder.
  ASSERT_FALSE(IsInstalledLauncherFolder(GetLauncherFolder()));

  for (const bool silent : {true, false}) {
    // SilentMode is global state that changes how the step reports its refusal; it is reset after
    // the loop so later tests see the default.
    SilentMode = silent;
    StepFrames frames;
    ProgressBar progress_bar(500, 200);
    UninstallZelkStep step(progress_bar);
    step.Start();
    CaptureStdout();
    const int first = frames.Run(step);
    // A second frame runs only while the first returned Running, to show the refusal screen does
    // not end on its own; in silent mode second just copies QuitWithError.
    const int second = first == Running ? frames.Run(step) : first;
    const std::string output = GetCapturedStdout();
    if (silent) {
      EXPECT_EQ(first, QuitWithError);
      EXPECT_EQ(output, "Uninstall failed. Only an installed Zelk Launcher can be uninstalled");
    } else {
      EXPECT_EQ(first, Running);  // the refusal screen waits for "Exit"
      EXPECT_EQ(second, Running);
      EXPECT_EQ(output, "");
    }
    EXPECT_TRUE(fs::exists(home / "Desktop" / "Zelk Go.desktop"));
    EXPECT_TRUE(fs::exists(GetLauncherPath()));
    const auto record = step.GetAnalyticsRecord();
    EXPECT_EQ(record["step_type"], "class UninstallZelkStep");
    EXPECT_EQ(record["result"], "succeeded");
    EXPECT_FALSE(record.contains("final_state"));
  }
  SilentMode = false;
}

}  // namespace
