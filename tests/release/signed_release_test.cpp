// Signed releases with the real launcher. The keyed launcher (built with the test public key)
// installs a release whose manifest signature verifies, and refuses a tampered file, a signature
// made with another key, a signature replayed from another version, a missing or malformed
// signature line, an older release replayed after a newer one was accepted, an expired release
// and a body longer than the signed length: the download fails with the step's own failure
// screen, the downloaded file is removed and the installed application or launcher stays as it
// was. A rollback published with a new sequence is taken. An update of an installed application
// fetches only the changed entries when the signed entry list is beside the archive. The launcher
// built without a key ignores line 3 altogether.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "network/release_check.h"
#include "serve_process.h"
#include "support/launcher_test.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

constexpr const char* kDownloadFailed = "Update failed Download of new version failed, try again later";

std::string Line(const std::string& manifest, int number) {
  if (number == 1) return std::string(TrimAsciiWhitespace(ManifestLine1(manifest)));
  if (number == 2) return std::string(TrimAsciiWhitespace(ManifestLine2(manifest)));
  return std::string(TrimAsciiWhitespace(ManifestLine3(manifest)));
}

class SignedReleaseTest : public LauncherTest {
 protected:
  // Publishes the fixture program as application `version` with `key` into `release`, and
  // returns the manifest text; the archive is served at its manifest URL.
  std::string PackSigned(const std::string& version, const fs::path& key,
                         const std::vector<std::string>& extra = {}) {
    const fs::path app = folder / ("app-" + version);
    CopyExecutable(ZELK_FIXTURE_APP_EXE, app / "Zelk.exe");
    WriteFile(app / "notes.txt", "version " + version);
    std::vector<std::string> arguments{"pack", "--app", app.string(), "--version", version, "--release",
                                       release.string(), "--base-url", release_server.base_url(), "--key",
                                       key.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ToolResult result = RunReleaseTool(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const std::string relative = "/zelk/Zelk-" + version + ".zip";
    release_server.ServeFile(relative, release / fs::path(relative).relative_path());
    if (serve_entry_list) {
      release_server.ServeFile(relative + ".digests", release / fs::path(relative + ".digests").relative_path());
    }
    return ReadFile(release / "core" / "ZelkRelease.txt");
  }

  // Publishes the fixture program as launcher `version`, signed with the test key, into `release`:
  // launcher/ZelkLauncher-<version>.exe and core/LauncherRelease.txt. False (and a test failure)
  // when the tool fails.
  bool PackSignedLauncher(const std::string& version) {
    const fs::path new_launcher = folder / "new" / "ZelkLauncher.exe";
    CopyExecutable(ZELK_FIXTURE_APP_EXE, new_launcher);
    const ToolResult result =
        RunReleaseTool({"launcher", "--exe", new_launcher.string(), "--version", version, "--release",
                        release.string(), "--base-url", release_server.base_url(), "--key", key.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.exit_code == 0;
  }

  fs::path Archive(const std::string& version) const { return release / "zelk" / ("Zelk-" + version + ".zip"); }

  // The installed layout at version 1.0.0, with `launcher_exe` as the installed launcher.
  fs::path PlaceInstalled(const char* launcher_exe) {
    const fs::path launcher = sandbox.PlaceInstalled(kInstalledVersion);
    CopyExecutable(launcher_exe, launcher);
    return launcher;
  }

  fs::path OtherKey() {
    const fs::path prefix = folder / "other";
    EXPECT_EQ(RunReleaseTool({"keygen", "--out", prefix.string()}).exit_code, 0);
    return prefix.string() + ".key";
  }

  // Runs the installed launcher to the application update's failure screen, leaves it with Exit.
  void ExpectRefusedUpdate(const fs::path& launcher_path, const std::string& refusal) {
    const std::string zelk_before = ReadFile(sandbox.application_folder() / "Zelk.exe");
    const std::string version_before = ReadFile(sandbox.application_folder() / "version.txt");
    auto launcher = StartLauncher(launcher_path);
    ASSERT_TRUE(launcher->WaitForLog(refusal));
    ASSERT_TRUE(launcher->WaitForLog("[class UpdateZelkStep] [info] Downloading new version"));
    ASSERT_TRUE(launcher->WaitForFirstFrame());
    EXPECT_EQ(launcher->LeaveFailureScreen(), 0);
    EXPECT_THAT(launcher->Log(), HasSubstr(kDownloadFailed));
    EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip")) << "the refused file is removed";
    EXPECT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), version_before);
    EXPECT_EQ(ReadFile(sandbox.application_folder() / "Zelk.exe"), zelk_before);
    EXPECT_TRUE(ReadFixtureRecord(sandbox.fixture_record()).empty()) << "nothing was launched";
  }

  TempFolder folder;
  fs::path release = folder / "release";
  fs::path key = ZELK_TEST_RELEASE_KEY;
  bool serve_entry_list = true;  // the signed list of the archive's entry digests beside it
};

TEST_F(SignedReleaseTest, KeyedLauncherInstallsAReleaseWhoseSignatureVerifies) {
  release_server.SetZelkManifest(PackSigned("2.0", key));
  auto launcher = StartLauncher(PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE));
  ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), "2.0\n");
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "notes.txt"), "version 2.0");
  EXPECT_NE(launcher->Log().find("Release signature verified for version 2.0"), std::string::npos);
}

// With an install index in place, a keyed launcher updates through the signed list of the
// archive's entry digests: only the changed entries are fetched, each checked against the list.
TEST_F(SignedReleaseTest, KeyedLauncherFetchesOnlyTheChangedEntriesOfASignedRelease) {
  release_server.SetZelkManifest(PackSigned("2.0", key));
  const fs::path launcher_path = PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE);
  ASSERT_EQ(StartLauncher(launcher_path)->WaitForExit(), 0);
  ASSERT_TRUE(fs::exists(sandbox.installed_folder() / "Zelk.index"));

  release_server.SetZelkManifest(PackSigned("2.1", key));
  auto launcher = StartLauncher(launcher_path);
  ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "notes.txt"), "version 2.1");
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), "2.1\n");
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "Zelk.exe"), ReadFile(ZELK_FIXTURE_APP_EXE));
  const std::string log = launcher->Log();
  // notes.txt and version.txt of three files; the program is kept.
  EXPECT_THAT(log, HasSubstr("[class UpdateZelkStep] [info] Delta update: 2 of 3 entries, "));
  EXPECT_THAT(log, HasSubstr("Release signature verified for version 2.1 (sequence 2)"));
  EXPECT_EQ(log.find("Delta update not possible", log.find("available 2.1")), std::string::npos) << log;
}

// Without the list beside the archive, it downloads and checks the whole archive, saying why.
TEST_F(SignedReleaseTest, KeyedLauncherWithoutTheSignedEntryListDownloadsTheWholeArchive) {
  release_server.SetZelkManifest(PackSigned("2.0", key));
  const fs::path launcher_path = PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE);
  ASSERT_EQ(StartLauncher(launcher_path)->WaitForExit(), 0);
  ASSERT_TRUE(fs::exists(sandbox.installed_folder() / "Zelk.index"));

  serve_entry_list = false;
  release_server.SetZelkManifest(PackSigned("2.1", key));
  auto launcher = StartLauncher(launcher_path);
  ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "notes.txt"), "version 2.1");
  const std::string log = launcher->Log();
  EXPECT_THAT(log, HasSubstr("[class UpdateZelkStep] [info] Delta update not possible: the signed entry list "
                             "could not be read. Downloading the whole archive"));
  EXPECT_THAT(log, HasSubstr("Release signature verified for version 2.1"));
}

struct RefusedCase {
  const char* name;
  const char* refusal;  // in the log
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedReleaseTest : public SignedReleaseTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedReleaseTest, KeyedLauncherRefusesTheDownloadAndKeepsTheApplication) {
  const std::string name = GetParam().name;
  std::string manifest = PackSigned("2.0", key);
  if (name == "tampered") {
    std::string bytes = ReadFile(Archive("2.0"));
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(Archive("2.0"), bytes);
  } else if (name == "wrong_key") {
    manifest = PackSigned("2.0", OtherKey());
  } else if (name == "replayed") {
    // Version 2.0's archive and signature, announced as 3.0.
    manifest = "3.0\n" + Line(manifest, 2) + "\n" + Line(manifest, 3) + "\n";
  } else if (name == "missing_line") {
    manifest = Line(manifest, 1) + "\n" + Line(manifest, 2) + "\n";
  } else if (name == "malformed_line") {
    std::string line = Line(manifest, 3);
    line.replace(line.find(" ed25519="), 1, "  ");
    manifest = Line(manifest, 1) + "\n" + Line(manifest, 2) + "\n" + line + "\n";
  }
  release_server.SetZelkManifest(manifest);
  ExpectRefusedUpdate(PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE), GetParam().refusal);
  if (name == "missing_line" || name == "malformed_line") {
    EXPECT_EQ(release_server.CountRequests("/zelk/Zelk-2.0.zip"), 0u) << "refused before the transfer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, RefusedReleaseTest,
    ::testing::Values(RefusedCase{"tampered", "is not the manifest's"},
                      RefusedCase{"wrong_key", "the signature does not verify for version 2.0"},
                      RefusedCase{"replayed", "the signature does not verify for version 3.0"},
                      RefusedCase{"missing_line", "the manifest has no signature line"},
                      RefusedCase{"malformed_line", "the manifest's signature line is malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tampered new launcher is refused too: ZelkLauncher.tmp is removed, no swap is started, and
// the installed launcher stays byte for byte.
TEST_F(SignedReleaseTest, KeyedLauncherRefusesATamperedLauncherUpdate) {
  ASSERT_TRUE(PackSignedLauncher("6"));
  const fs::path served = release / "launcher" / "ZelkLauncher-6.exe";
  WriteFile(served, ReadFile(served) + "appended");
  release_server.ServeFile("/launcher/ZelkLauncher-6.exe", served);
  release_server.SetLauncherManifest(ReadFile(release / "core" / "LauncherRelease.txt"));

  const fs::path launcher_path = PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE);
  auto launcher = StartLauncher(launcher_path);
  ASSERT_TRUE(launcher->WaitForLog("Refusing downloaded release"));
  EXPECT_EQ(launcher->LeaveFailureScreen(), 0);
  EXPECT_THAT(launcher->Log(), HasSubstr(kDownloadFailed));
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "ZelkLauncher.tmp"));
  EXPECT_EQ(ReadFile(launcher_path), ReadFile(ZELK_KEYED_LAUNCHER_EXE));
  EXPECT_EQ(launcher->Log().find("Restarting after update"), std::string::npos);
}

// The highest sequence this user's launcher accepted for the application manifest.
std::string AcceptedSequence(const LauncherSandbox& sandbox) {
  const fs::path value = sandbox.config_home() / "Nuvak" / "Zelk" / "ZelkReleaseSequence";
  return fs::exists(value) ? ReadFile(value) : "";
}

// 1.5 and 2.0 are published (sequences 1 and 2) and 2.0 is installed. The signed 1.5 manifest
// served again (a replay by whoever controls the server or the network) is refused; the
// publisher's rollback to 1.5 (sequence 3) is installed.
TEST_F(SignedReleaseTest, KeyedLauncherRefusesAReplayedOlderReleaseAndTakesARollback) {
  const std::string older = PackSigned("1.5", key);
  const std::string newer = PackSigned("2.0", key);
  const fs::path launcher_path = PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE);
  release_server.SetZelkManifest(newer);
  {
    auto launcher = StartLauncher(launcher_path);
    ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  }
  ASSERT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), "2.0\n");
  EXPECT_EQ(AcceptedSequence(sandbox), "2");
  WriteFile(sandbox.fixture_record(), "");  // forget the launch of 2.0

  release_server.SetZelkManifest(older);
  ExpectRefusedUpdate(launcher_path,
                      "Refusing replayed release " + Line(older, 2) +
                          ": its sequence 1 is lower than 2, already accepted for /core/ZelkRelease.txt");
  EXPECT_EQ(release_server.CountRequests("/zelk/Zelk-1.5.zip"), 0u) << "refused before the transfer";

  const ToolResult rollback = RunReleaseTool({"rollback", "--to", "1.5", "--release", release.string(),
                                              "--base-url", release_server.base_url(), "--key", key.string()});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.output;
  release_server.SetZelkManifest(ReadFile(release / "core" / "ZelkRelease.txt"));
  auto launcher = StartLauncher(launcher_path);
  ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), "1.5\n");
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "notes.txt"), "version 1.5");
  EXPECT_EQ(AcceptedSequence(sandbox), "3");
}

// A mirror frozen on a release whose signed expiry has passed serves it in vain.
TEST_F(SignedReleaseTest, KeyedLauncherRefusesAnExpiredRelease) {
  release_server.SetZelkManifest(PackSigned("2.0", key, {"--expires", "2001-02-03T04:05:06Z"}));
  ExpectRefusedUpdate(PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE),
                      "Refusing expired release " + release_server.base_url() +
                          "/zelk/Zelk-2.0.zip: it expired at 2001-02-03T04:05:06Z");
  EXPECT_EQ(release_server.CountRequests("/zelk/Zelk-2.0.zip"), 0u) << "refused before the transfer";
  EXPECT_EQ(AcceptedSequence(sandbox), "");
}

// A server that sends more than the signed length, endlessly or announced: the transfer ends as
// soon as the body passes the signed length.
class EndlessBodyTest : public SignedReleaseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndlessBodyTest, KeyedLauncherStopsAtTheSignedLength) {
  const bool announced = GetParam();
  const std::string manifest = PackSigned("2.0", key);
  const std::string archive = ReadFile(Archive("2.0"));
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  release_server.ServeHandler("/zelk/Zelk-2.0.zip", [=](const httplib::Request&, httplib::Response& response) {
    // The signed archive, then zeros without end.
    auto provide = [=](size_t offset, httplib::DataSink& sink) {
      std::string piece = offset < archive.size() ? archive.substr(offset, 64 * 1024) : std::string(64 * 1024, '\0');
      sent->fetch_add(piece.size());
      return sink.write(piece.data(), piece.size());
    };
    if (announced) {
      response.set_content_provider(size_t{1} << 40, "application/zip",
                                    [=](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      response.set_chunked_content_provider("application/zip", provide);
    }
  });
  release_server.SetZelkManifest(manifest);
  ExpectRefusedUpdate(PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE),
                      "Refusing downloaded release " + Line(manifest, 2) +
                          ": the body is longer than the signed length of " + std::to_string(archive.size()) +
                          " bytes");
  EXPECT_LT(sent->load(), archive.size() + 64 * 1024 * 1024) << "the transfer was not stopped";
}

INSTANTIATE_TEST_SUITE_P(Bodies, EndlessBodyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "announced" : "chunked"; });

// The launcher manifest's sequence is kept apart from the application's: a signed launcher
// release older than the one this user's launcher has accepted is refused before its transfer.
TEST_F(SignedReleaseTest, KeyedLauncherRefusesAReplayedLauncherRelease) {
  ASSERT_TRUE(PackSignedLauncher("6"));
  release_server.ServeFile("/launcher/ZelkLauncher-6.exe", release / "launcher" / "ZelkLauncher-6.exe");
  const std::string manifest = ReadFile(release / "core" / "LauncherRelease.txt");
  release_server.SetLauncherManifest(manifest);
  // Launcher release 4 was accepted earlier; the application's sequence is another value.
  fs::create_directories(sandbox.config_home() / "Nuvak" / "Zelk");
  WriteFile(sandbox.config_home() / "Nuvak" / "Zelk" / "LauncherReleaseSequence", "4");

  const fs::path launcher_path = PlaceInstalled(ZELK_KEYED_LAUNCHER_EXE);
  auto launcher = StartLauncher(launcher_path);
  ASSERT_TRUE(launcher->WaitForLog("Refusing replayed release " + Line(manifest, 2) +
                                   ": its sequence 1 is lower than 4, already accepted for "
                                   "/core/LauncherRelease.txt"));
  EXPECT_EQ(launcher->LeaveFailureScreen(), 0);
  EXPECT_THAT(launcher->Log(), HasSubstr(kDownloadFailed));
  EXPECT_EQ(release_server.CountRequests("/launcher/ZelkLauncher-6.exe"), 0u) << "refused before the transfer";
  EXPECT_EQ(ReadFile(launcher_path), ReadFile(ZELK_KEYED_LAUNCHER_EXE));
  EXPECT_EQ(ReadFile(sandbox.config_home() / "Nuvak" / "Zelk" / "LauncherReleaseSequence"), "4");
}

// The default build never reads line 3: an archive that does not match its signature line
// installs as before.
TEST_F(SignedReleaseTest, LauncherWithoutKeyIgnoresTheSignatureLine) {
  const std::string manifest = PackSigned("2.0", key);
  PackSigned("2.1", key);
  fs::copy_file(Archive("2.1"), Archive("2.0"), fs::copy_options::overwrite_existing);
  release_server.SetZelkManifest(Line(manifest, 1) + "\n" + Line(manifest, 2) + "\nsha256=garbage\n");
  auto launcher = StartLauncher(PlaceInstalled(ZELK_LAUNCHER_EXE));
  ASSERT_EQ(launcher->WaitForExit(), 0) << launcher->Log();
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "notes.txt"), "version 2.1");
  EXPECT_EQ(launcher->Log().find("signature"), std::string::npos);
}

}  // namespace
