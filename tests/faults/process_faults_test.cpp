// Process faults: the launcher killed with SIGKILL during the download, during the staging unpack
// and between the renames of the swap, then started again: the next run ends with a complete
// application started. The window closed during a download and during an unpack: a prompt exit
// with the application untouched. A running Zelk.exe whose file was deleted: still running.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "fault_matrix.h"
#include "support/flaky_file.h"
#include "support/running_zelk.h"

namespace fault_matrix {
namespace {

using namespace std::chrono_literals;

class ProcessFaultTest : public FaultRowTest {
 protected:
  ~ProcessFaultTest() override { stop_ = true; }

  // Kills the run at once; no exit code to wait for.
  void Kill(std::unique_ptr<LauncherProcess>& launcher) {
    ::kill(launcher->pid(), SIGKILL);
    launcher.reset();
  }

  // Runs the installed launcher into the swap, holds it between the two renames (the preloaded
  // hold_swap_shim) and kills it there.
  void KillBetweenTheRenames() {
    const fs::path hold = scratch_ / "holding-swap";
    auto launcher = StartLauncher(
        installed_launcher_, {}, {},
        Environment({{"LD_PRELOAD", ZELK_HOLD_SWAP_SHIM}, {"ZELK_TEST_HOLD_SWAP", hold.string()}}));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(hold); }, 60s));
    Kill(launcher);
  }

  std::atomic<bool> stop_{false};
  // Stopped after stop_ is set, so that a handler holding a connection lets go.
  std::unique_ptr<HttpsServer> server_;
};

// The first run's bytes are kept with their side file; the next run's manifest names another
// URL, so they are discarded and the new archive downloaded whole.
TEST_F(ProcessFaultTest, KilledDuringTheDownloadThenRepairedOnTheNextRun) {
  Row("process: SIGKILL during the download, then a new run naming a new URL", "");
  const std::string content = ReadFile(PackRelease("2.0.0"));
  server_ = MakeServer();
  server_->server().Get(kArchivePath, [this, content](const httplib::Request&, httplib::Response& response) {
    response.set_header("ETag", "\"first\"");
    response.set_content_provider(content.size(), "application/zip",
                                  [this, content](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write(content.data(), content.size() / 2);
                                    while (!stop_) std::this_thread::sleep_for(50ms);
                                    return false;
                                  });
  });
  server_->Start();
  PublishManifest("2.0.0", server_->base_url() + kArchivePath);
  auto first = StartLauncher(installed_launcher_, {}, {}, Environment());
  const fs::path partial = sandbox.installed_folder() / "Zelk.zip.partial";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(partial.string() + ".info") && fs::exists(partial) &&
                                     fs::file_size(partial) >= content.size() / 2; },
                        60s));
  Kill(first);
  EXPECT_EQ(InstalledVersion(), "1.0.0") << "a killed download leaves the application alone";
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip")) << "only a complete download is Zelk.zip";

  Publish("2.0.0");
  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded",
                "Discarding the partial download " + partial.string() + ": the manifest names another URL",
                0, true, "2.0.0"});
  EXPECT_FALSE(fs::exists(partial));
}

// The next run asks only for the bytes the killed one did not get.
TEST_F(ProcessFaultTest, KilledDuringTheDownloadThenResumedOnTheNextRun) {
  Row("process: SIGKILL during the download, then a new run resumes it", "");
  FlakyFile archive;
  archive.content = std::make_shared<const std::string>(ReadFile(PackRelease("2.0.0")));
  const size_t size = archive.content->size();
  archive.cut = FlakyFile::FirstCutAt(size / 2);
  archive.at_cut = [this] {  // holds the first answer open until the test ends
    while (!stop_) std::this_thread::sleep_for(50ms);
  };
  server_ = MakeServer();
  server_->server().Get(kArchivePath, FlakyFileHandler(archive));
  server_->Start();
  PublishManifest("2.0.0", server_->base_url() + kArchivePath);
  auto first = StartLauncher(installed_launcher_, {}, {}, Environment());
  const fs::path partial = sandbox.installed_folder() / "Zelk.zip.partial";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(partial.string() + ".info") && fs::exists(partial) &&
                                     fs::file_size(partial) >= size / 2; },
                        60s));
  Kill(first);

  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded",
                "Resuming the partial download " + partial.string() + " at " +
                    std::to_string(size / 2) + " of " + std::to_string(size) + " bytes",
                0, true, "2.0.0"});
  EXPECT_LE(archive.sent.load(), size * 105 / 100) << "bytes sent twice";
  EXPECT_FALSE(fs::exists(partial));
  stop_ = true;
  server_.reset();
}

// A many-entry release with version.txt first, published as 2.0.0.
fs::path PublishManyEntries(const fs::path& scratch, ReleaseServer& server, int entries) {
  ZipBuilder builder;
  builder.File("version.txt", "2.0.0\n").File("Zelk.exe", ReadFile(ZELK_FIXTURE_APP_EXE), 0755);
  for (int i = 0; i < entries; ++i) builder.File("data/" + std::to_string(i) + ".bin", std::string(4096, 'a' + i % 26));
  const fs::path archive = scratch / "many.zip";
  builder.Write(archive);
  server.ServeFile(kArchivePath, archive);
  server.SetZelkManifest("2.0.0\n" + server.Url(kArchivePath) + "\n");
  return archive;
}

// The unpack goes into a staging folder beside the application: a kill there leaves the old
// application whole, and the next run removes the half-staged tree and installs.
TEST_F(ProcessFaultTest, KilledDuringTheStagingUnpackThenInstalledOnTheNextRun) {
  Row("process: SIGKILL during the staging unpack, then a new run", "");
  constexpr int kEntries = 4000;
  PublishManyEntries(scratch_.path(), release_server, kEntries);
  const auto before = Snapshot(sandbox.application_folder());

  auto first = StartLauncher(installed_launcher_, {}, {}, Environment());
  const fs::path staged = sandbox.installed_folder() / "Zelk.new" / "data";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(staged / "10.bin"); }, 60s, 1ms));
  Kill(first);
  if (!fs::exists(staged)) GTEST_SKIP() << "the unpack and the swap ended before the kill";
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the old application, whole";

  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Extraction completed", 0, true,
                "2.0.0"});
  size_t unpacked = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sandbox.application_folder() / "data")) ++unpacked;
  EXPECT_EQ(unpacked, static_cast<size_t>(kEntries));
  EXPECT_TRUE(NoInstallLeftovers());
}

// Killed between the two renames of the swap (held there by the test seam): no application
// folder, the old one aside. The next run puts it back, then installs the new one.
TEST_F(ProcessFaultTest, KilledBetweenTheRenamesThenACompleteApplicationOnTheNextRun) {
  Row("process: SIGKILL between the renames of the swap, then a new run", "");
  Publish("2.0.0");
  ASSERT_NO_FATAL_FAILURE(KillBetweenTheRenames());
  EXPECT_FALSE(fs::exists(sandbox.application_folder()));
  EXPECT_EQ(ReadFile(sandbox.installed_folder() / "Zelk.old" / "version.txt"), "1.0.0\n");

  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Restored the application from ",
                0, true, "2.0.0"});
  EXPECT_TRUE(NoInstallLeftovers());
}

// The same kill, and the next run finds the release withdrawn: the restored old application starts.
TEST_F(ProcessFaultTest, KilledBetweenTheRenamesThenTheOldApplicationStarts) {
  Row("process: SIGKILL between the renames, release withdrawn, then a new run", "");
  Publish("2.0.0");
  ASSERT_NO_FATAL_FAILURE(KillBetweenTheRenames());
  PublishManifest("1.0.0", release_server.Url(kArchivePath));
  RunExpecting({"UpdateZelkStep", "CheckingForUpdate", "succeeded", "Restored the application from ", 0,
                true, "1.0.0"});
}

// Closing the window while an update runs: the window goes at once, the work stops, the records
// keep what they held (no new "result"), the report is sent, exit code 0, and the application is
// untouched. The row reports the close-to-hidden and close-to-exit times.
class CloseFaultTest : public ProcessFaultTest {
 protected:
  void CloseAndExpect(std::unique_ptr<LauncherProcess> launcher, const std::string& final_state) {
    const auto before = Snapshot(sandbox.application_folder());
    ASSERT_TRUE(launcher->WaitForWindow());
    ASSERT_TRUE(launcher->WindowShown());
    const auto closed = std::chrono::steady_clock::now();
    launcher->RequestClose();
    double hidden_seconds = -1;
    const auto give_up = closed + 60s;
    while (launcher->Running() && std::chrono::steady_clock::now() < give_up) {
      if (hidden_seconds < 0 && !launcher->WindowShown()) {
        hidden_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
      }
      std::this_thread::sleep_for(5ms);
    }
    const int exit_code = launcher->WaitForExit(30s);
    if (launcher->Log().find("Extraction completed") != std::string::npos) {
      GTEST_SKIP() << "the install ended before the close";
    }
    const double exit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    const json record = LatestRecord("UpdateZelkStep");
    EXPECT_EQ(exit_code, 0);
    ASSERT_TRUE(record.is_object()) << "the report was sent";
    EXPECT_EQ(record.value("final_state", ""), final_state);
    EXPECT_EQ(record.value("result", ""), "succeeded");
    EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the application is untouched";
    EXPECT_TRUE(NoInstallLeftovers());
    EXPECT_TRUE(ReadFixtureRecord(sandbox.fixture_record()).empty()) << "nothing was launched";
    std::ostringstream observed;
    observed << "exit " << exit_code << "; " << record.value("final_state", "(no record)") << " \""
             << record.value("result", "") << "\"; application "
             << (Snapshot(sandbox.application_folder()) == before ? "untouched" : "changed") << "; hidden after "
             << (hidden_seconds < 0 ? std::string("(not seen)") : std::to_string(hidden_seconds)) << " s, exit after "
             << exit_seconds << " s";
    Row(RowFault(), "exit 0; " + final_state + " \"succeeded\"; application untouched; hidden, then exit");
    Observed(observed.str());
  }
  std::string RowFault() const { return fault_name_; }
  std::string fault_name_;
};

TEST_F(CloseFaultTest, CloseDuringATrickledDownload) {
  fault_name_ = "process: window closed during a trickled download";
  Row(fault_name_, "");
  const std::string content = ReadFile(PackRelease("2.0.0"));
  server_ = MakeServer();
  server_->server().Get(kArchivePath, [this, content](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(content.size(), "application/zip",
                                  [this, content](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (stop_) return false;
                                    std::this_thread::sleep_for(100ms);
                                    return sink.write(content.data() + offset, 64);
                                  });
  });
  server_->Start();
  PublishManifest("2.0.0", server_->base_url() + kArchivePath);
  auto launcher = StartLauncher(installed_launcher_, {}, {}, Environment());
  const fs::path partial = sandbox.installed_folder() / "Zelk.zip.partial";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 60s));
  CloseAndExpect(std::move(launcher), "DownloadingNewVersion");
}

TEST_F(CloseFaultTest, CloseDuringAManyEntryUnpack) {
  fault_name_ = "process: window closed during a many-entry unpack";
  Row(fault_name_, "");
  PublishManyEntries(scratch_.path(), release_server, 4000);
  auto launcher = StartLauncher(installed_launcher_, {}, {}, Environment());
  const fs::path staged = sandbox.installed_folder() / "Zelk.new" / "data";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(staged / "10.bin"); }, 60s, 1ms));
  CloseAndExpect(std::move(launcher), "ExtractingNewVersion");
}

// A Zelk.exe whose file was deleted while it runs (an update or an uninstall of another copy) is
// still the application running: the update and the uninstall refuse as for any running one.
class RunningDeletedZelkTest : public FaultRowTest {
 protected:
  RunningDeletedZelkTest() {
    zelk_ = std::make_unique<RunningZelk>(scratch_ / "running");
    fs::remove(scratch_ / "running" / "Zelk.exe");
  }
  ~RunningDeletedZelkTest() override { zelk_.reset(); }
  std::unique_ptr<RunningZelk> zelk_;
};

TEST_F(RunningDeletedZelkTest, TheUpdateWaitsForIt) {
  Row("process: a running Zelk.exe whose file was deleted, an update waiting", "");
  Publish("2.0.0");
  const auto before = Snapshot(sandbox.application_folder());
  auto launcher = StartLauncher(installed_launcher_, {}, {}, Environment());
  // The running screen: Retry and Exit; Exit is the right one.
  ASSERT_TRUE(launcher->ClickButton(kRightButton));
  const int exit_code = launcher->WaitForExit();
  const json record = LatestRecord("UpdateZelkStep");
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(record.value("final_state", ""), "ZelkIsRunning");
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before);
  EXPECT_EQ(release_server.CountRequests(kArchivePath), 0u);
  Row("process: a running Zelk.exe whose file was deleted, an update waiting",
      "exit 0; UpdateZelkStep ZelkIsRunning; application untouched");
  Observed("exit " + std::to_string(exit_code) + "; UpdateZelkStep " + record.value("final_state", "(no record)") +
           "; application " + (Snapshot(sandbox.application_folder()) == before ? "untouched" : "changed"));
}

TEST_F(RunningDeletedZelkTest, TheUninstallRefuses) {
  Row("process: a running Zelk.exe whose file was deleted, a silent uninstall", "");
  auto launcher = StartLauncher(installed_launcher_, {"-uninstall", "-silent"}, {}, Environment());
  const int exit_code = launcher->WaitForExit();
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(launcher->StandardOutput(), "Failed to uninstall because zelk is currently running");
  EXPECT_TRUE(fs::exists(installed_launcher_));
  EXPECT_EQ(launcher->Log().find("Scheduled the removal"), std::string::npos);
  Row("process: a running Zelk.exe whose file was deleted, a silent uninstall",
      "exit 1; \"Failed to uninstall because zelk is currently running\"; nothing deleted");
  Observed("exit " + std::to_string(exit_code) + "; \"" + launcher->StandardOutput() + "\"; " +
           (fs::exists(installed_launcher_) ? "nothing deleted" : "launcher deleted"));
}

}  // namespace
}  // namespace fault_matrix
