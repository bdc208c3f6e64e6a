// The install step as a user meets it: a launcher started from a download folder installs itself
// into the sandboxed profile with its marker and desktop entries, and "Launch" starts the
// installed copy; an installed launcher passes on; a second launcher from the same file is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/child_process.h"
#include "support/launcher_test.h"
#include "support/run_command.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

// Counts matches that may overlap, since each search restarts one character after the last hit:
// "aa" occurs 3 times in "aaaa". An empty part matches at every position, giving text.size() + 1.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class InstallStepTest : public LauncherTest {
 protected:
  // Runs after every test, passed or failed, so an installed copy started by "Launch" cannot
  // outlive its test and hold the sandbox's files.
  ~InstallStepTest() override {
    // The installed copy that "Launch" started is no child of this test.
    for (const pid_t pid : ProcessesOf(installed_launcher())) kill(pid, SIGKILL);
  }

  // All four paths are built from the sandbox's folders, so they follow the profile each test's
  // sandbox sets up.
  fs::path installed_launcher() const { return sandbox.installed_folder() / "ZelkLauncher.exe"; }
  fs::path repair() const { return sandbox.installed_folder() / "Repair.desktop"; }
  fs::path uninstall() const { return sandbox.installed_folder() / "Uninstall.desktop"; }
  fs::path desktop_entry() const { return sandbox.desktop() / "Zelk Go.desktop"; }

  // A silent install from the download folder; its standard output.
  std::string InstallSilently() {
    // Uses EXPECT rather than ASSERT so a bad exit code is reported and the caller still gets the
    // output and log to check.
    auto launcher = StartLauncher(sandbox.PlaceDownload(), {"-silent"});
    EXPECT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
    // Kept in a member because the launcher object is gone once this returns, and tests still
    // inspect its log.
    last_log = launcher->Log();
    return launcher->StandardOutput();
  }

  void ExpectValidEntry(const fs::path& entry) {
    const CommandResult validation = RunCommand({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validation.exit_code, 0) << entry << ": " << validation.output;
    // Masking with perms::all drops the special bits, so the entry must be exactly 0755: owner
    // rwx, group and others r-x.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }

  // Empty until InstallSilently has run.
  std::string last_log;
};

TEST_F(InstallStepTest, FirstRunInstallsAndLaunchStartsTheInstalledCopy) {
  const fs::path download = sandbox.PlaceDownload();
  auto launcher = StartLauncher(download);
  // "Hi", an empty line, "Let's install the Zelk Launcher", then "Install" and "Exit", as soon as
  // the window has drawn its first full frame.
  Screenshot install_screen;
  // Stores each screenshot outside the lambda so the failure message below can report the last
  // one. The empty line must be wholly background, and the lines around it must have enough drawn
  // pixels, so a half-drawn or shifted frame does not pass.
  const auto shows_install_screen = [&] {
    install_screen = launcher->TakeScreenshot();
    return install_screen.CountOtherThan(kWindowBackground, 230, 44, 270, 62) > 10 &&
           install_screen.CountOtherThan(kWindowBackground, 0, 66, 500, 82) == 0 &&
           install_screen.CountOtherThan(kWindowBackground, 130, 84, 370, 102) > 100 &&
           install_screen.At(105, 130) == kButtonColour && install_screen.At(305, 130) == kButtonColour;
  };
  // On timeout the pixel counts of the last screenshot are printed. The test then stops, since
  // clicking a screen that never appeared would only add unrelated failures.
  if (!WaitUntil(shows_install_screen)) {
    ADD_FAILURE() << "no install screen; the last one: \"Hi\" "
                  << install_screen.CountOtherThan(kWindowBackground, 230, 44, 270, 62)
                  << " pixels, the empty line " << install_screen.CountOtherThan(kWindowBackground, 0, 66, 500, 82)
                  << ", the next line " << install_screen.CountOtherThan(kWindowBackground, 130, 84, 370, 102)
                  << ", buttons " << install_screen.At(105, 130) << " " << install_screen.At(305, 130);
    return;
  }
  // Showing the install screen alone must not create the installed folder.
  EXPECT_FALSE(fs::exists(sandbox.installed_folder()));

  launcher->Click(kLeftButton);
  ASSERT_TRUE(launcher->WaitForLog("Installed " + installed_launcher().string() + " and " +
                                   (sandbox.installed_folder() / "installed_zelk").string()));
  // The installed launcher is a byte-for-byte copy of the downloaded file, and the marker file
  // beside it is empty.
  EXPECT_EQ(ReadFile(installed_launcher()), ReadFile(download));
  EXPECT_EQ(fs::file_size(sandbox.installed_folder() / "installed_zelk"), 0u);
  for (const fs::path& entry : {desktop_entry(), repair(), uninstall()}) ExpectValidEntry(entry);
  // The Exec value is the bare installed path between two newlines, so it carries no options and
  // no added quoting.
  EXPECT_THAT(ReadFile(desktop_entry()), HasSubstr("\nExec=" + installed_launcher().string() + "\n"));
  EXPECT_THAT(ReadFile(repair()), HasSubstr(" -repair\n"));
  EXPECT_THAT(ReadFile(uninstall()), HasSubstr(" -uninstall\n"));

  // The success screen: its one "Launch" button at the bottom centre.
  ASSERT_TRUE(launcher->ClickButton(kCentreButton));
  EXPECT_EQ(launcher->WaitForExit(), 0);
  // Standard output must be exactly this text, with no trailing newline.
  EXPECT_EQ(launcher->StandardOutput(), "Install success");
  EXPECT_THAT(launcher->Log(), HasSubstr("Created restart process " + installed_launcher().string() +
                                         " " + sandbox.installed_folder().string()));

  // The installed copy runs, without options, in the launcher folder.
  std::vector<pid_t> installed;
  // The assignment inside the lambda keeps the pid list found by the successful check for use
  // below.
  ASSERT_TRUE(WaitUntil([&] { return !(installed = ProcessesOf(installed_launcher())).empty(); }));
  const std::string proc = "/proc/" + std::to_string(installed[0]);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), sandbox.installed_folder());
  // /proc cmdline holds NUL-separated arguments, so the path followed by a single NUL means the
  // copy was started with no options.
  EXPECT_EQ(ReadFile(proc + "/cmdline"), installed_launcher().string() + std::string(1, '\0'));
}

TEST_F(InstallStepTest, ExitOnTheInstallScreenInstallsNothing) {
  auto launcher = StartLauncher(sandbox.PlaceDownload());
  ASSERT_TRUE(launcher->ClickButton(kRightButton));
  EXPECT_EQ(launcher->WaitForExit(), 0);
  EXPECT_THAT(launcher->Log(), HasSubstr("[class InstallStep] [debug] User exit"));
  // Declining must leave no install folder under the data home and no entry on the desktop.
  EXPECT_FALSE(fs::exists(sandbox.data_home() / "Programs"));
  EXPECT_TRUE(fs::is_empty(sandbox.desktop()));
}

TEST_F(InstallStepTest, InstalledRunPassesOnAndKeepsItsEntries) {
  const fs::path installed = sandbox.PlaceInstalled(kInstalledVersion);
  auto first = StartLauncher(installed);
  EXPECT_EQ(first->WaitForExit(), 0);
  const std::string first_log = first->Log();
  EXPECT_THAT(first_log, HasSubstr("[class InstallStep] [debug] Already installed"));
  EXPECT_THAT(first_log, HasSubstr("Created shortcut " + repair().string()));
  EXPECT_THAT(first_log, HasSubstr("Created shortcut " + uninstall().string()));
  EXPECT_THAT(first_log, Not(HasSubstr("[error]")));
  EXPECT_FALSE(fs::exists(desktop_entry())) << "an installed run writes no desktop entry";
  // One fixture record means the run went past the install step and started Zelk once.
  ASSERT_EQ(ReadFixtureRecord(sandbox.fixture_record()).size(), 1u) << "it went on to launch Zelk";
  ExpectValidEntry(repair());
  ExpectValidEntry(uninstall());

  const std::string repair_text = ReadFile(repair());
  const auto repair_time = fs::last_write_time(repair());
  auto second = StartLauncher(installed);
  EXPECT_EQ(second->WaitForExit(), 0);
  // Skips the first run's text, which assumes the second run's log starts with it. Each warning
  // must then appear exactly once, and the entries' text and modification time show they were left
  // untouched.
  const std::string second_log = second->Log().substr(first_log.size());
  EXPECT_EQ(Occurrences(second_log, "[warning] Failed creating shortcut " + repair().string()), 1u);
  EXPECT_EQ(Occurrences(second_log, "[warning] Failed creating shortcut " + uninstall().string()),
            1u);
  EXPECT_EQ(ReadFile(repair()), repair_text);
  EXPECT_EQ(fs::last_write_time(repair()), repair_time);
}

TEST_F(InstallStepTest, SecondLauncherFromTheSameFileIsRefused) {
  const fs::path download = sandbox.PlaceDownload();
  auto first = StartLauncher(download);
  ASSERT_TRUE(first->WaitForFirstFrame());

  auto second = StartLauncher(download);
  // The refusal is logged before its window draws, so the frame wait follows the log wait.
  ASSERT_TRUE(second->WaitForLog("Launcher instance is already running"));
  ASSERT_TRUE(second->WaitForFirstFrame());
  // Both windows sit at the centre of the screen: the second one goes on top.
  RunCommand({"xdotool", "windowactivate", "--sync", std::to_string(second->window())},
             XServer::Shared().Environment());
  // Raised, it draws itself anew in its next frame: two lines of text and "Exit".
  EXPECT_TRUE(WaitUntil([&] {
    const Screenshot refused = second->TakeScreenshot();
    return refused.CountOtherThan(kWindowBackground, 0, 60, 500, 100) > 200 && refused.ShowsButtonAt(kCentreButton);
  }));
  // The refused launcher ends with code 1, whereas leaving the failure screen in the other tests
  // gives 0.
  EXPECT_EQ(second->LeaveFailureScreen(), 1);
  EXPECT_THAT(second->StandardOutput(),
              HasSubstr("Multiple zelk launchers cannot run at the same time.\n"));
  EXPECT_TRUE(first->Running()) << "the first launcher is left alone";
  // Nothing is installed by either launcher, since the first still sits on its install screen.
  EXPECT_FALSE(fs::exists(sandbox.installed_folder()));
}

TEST_F(InstallStepTest, SilentFreshCopyInstallsWithoutStartingAnything) {
  EXPECT_EQ(InstallSilently(), "Install success");
  EXPECT_TRUE(fs::exists(installed_launcher()));
  EXPECT_TRUE(fs::exists(sandbox.installed_folder() / "installed_zelk"));
  for (const fs::path& entry : {desktop_entry(), repair(), uninstall()}) ExpectValidEntry(entry);
  // A silent install never starts the installed copy: no restart process in the log and no process
  // of that path.
  EXPECT_THAT(last_log, Not(HasSubstr("restart process")));
  EXPECT_TRUE(ProcessesOf(installed_launcher()).empty());
}

TEST_F(InstallStepTest, SilentInstalledCopyEndsWithoutUpdatingOrLaunching) {
  auto launcher = StartLauncher(sandbox.PlaceInstalled(kInstalledVersion), {"-silent"});
  EXPECT_EQ(launcher->WaitForExit(), 0);
  EXPECT_EQ(launcher->StandardOutput(), "");
  // A silent installed run stops before the update steps, so no manifest is requested and Zelk is
  // not started.
  EXPECT_EQ(release_server.CountRequests(ReleaseServer::kLauncherManifestPath), 0u);
  EXPECT_EQ(release_server.CountRequests(ReleaseServer::kZelkManifestPath), 0u);
  EXPECT_TRUE(ReadFixtureRecord(sandbox.fixture_record()).empty());
}

TEST_F(InstallStepTest, ExistingDesktopEntryIsLeftAndTheInstallStillSucceeds) {
  WriteFile(desktop_entry(), "the user's own entry");
  EXPECT_EQ(InstallSilently(), "Install success");
  // The user's existing entry wins: its text stays, the failure is logged as an error, and the
  // install still reports success with both launcher-folder entries written.
  EXPECT_EQ(ReadFile(desktop_entry()), "the user's own entry");
  EXPECT_THAT(last_log, HasSubstr("[error] Failed creating shortcut " + desktop_entry().string()));
  EXPECT_TRUE(fs::exists(repair()));
  EXPECT_TRUE(fs::exists(uninstall()));
}

TEST_F(InstallStepTest, OldDesktopEntryTakesTheNewName) {
  WriteFile(sandbox.desktop() / "Zelk Core.desktop", "the old entry");
  EXPECT_EQ(InstallSilently(), "Install success");
  EXPECT_EQ(ReadFile(desktop_entry()), "the old entry");
  // Exactly one file remains on the desktop, so the old-named entry was moved to the new name
  // rather than copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.desktop()), fs::directory_iterator()), 1);
}

TEST_F(InstallStepTest, MissingDesktopStillGetsTheLauncherFolderEntries) {
  fs::remove(sandbox.desktop());
  EXPECT_EQ(InstallSilently(), "Install success");
  // Without a desktop folder only the desktop entry is skipped, and the folder is not created.
  EXPECT_THAT(last_log, HasSubstr("[debug] Could not get desktop path"));
  ExpectValidEntry(repair());
  ExpectValidEntry(uninstall());
  EXPECT_FALSE(fs::exists(sandbox.desktop()));
}

// A profile whose path is shell syntax: the entries still validate and name the installed copy.
TEST_F(InstallStepTest, AwkwardDataFolderInstallsWorkingEntries) {
  // The name holds quotes, $(...) and a backslash. Spliced into shell text it would break the
  // entries or run "touch pwned", which the last check looks for in the home folder.
  const fs::path data_home = sandbox.home() / "data \"q\" 'x' $(touch pwned) \\back";
  auto launcher = StartLauncher(sandbox.PlaceDownload(), {"-silent"}, {},
                                {{"XDG_DATA_HOME", data_home.string()}});
  EXPECT_EQ(launcher->WaitForExit(), 0);
  // Only the install folder follows the overridden data home; the desktop entry is still checked
  // at the sandbox's usual desktop.
  const fs::path folder = data_home / "Programs" / "ZelkGoLauncher";
  EXPECT_TRUE(fs::exists(folder / "ZelkLauncher.exe"));
  for (const fs::path& entry : {desktop_entry(), folder / "Repair.desktop",
                                folder / "Uninstall.desktop"}) {
    ExpectValidEntry(entry);
  }
  EXPECT_FALSE(fs::exists(sandbox.home() / "pwned"));
}

}  // namespace
