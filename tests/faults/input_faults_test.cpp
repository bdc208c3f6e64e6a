// Input faults: manifests that are huge or malformed, an archive with hostile entries, a
// registry-file stand-in holding binary junk, and a desktop folder that is a file.
#include <functional>

#include "fault_matrix.h"

namespace fault_matrix {
namespace {

// One row of the manifest table: the exact text served as the application manifest and the end of
// the run it must lead to.
struct ManifestRow {
  std::string fault;
  std::string manifest;  // the application manifest; "@" stands for the archive's URL
  Outcome expected;
};
// Lets googletest print a row as its fault text rather than as raw bytes, so failures and
// parameter listings name the row.
void PrintTo(const ManifestRow& row, std::ostream* out) { *out << row.fault; }

const Outcome kNoUpdate{"UpdateZelkStep", "CheckingForUpdate", "succeeded", "", 0, true, "1.0.0"};
// The end of a run that installs and starts the 2.0.0 archive this test publishes.
const Outcome kInstalled{"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Extraction completed",
                         0, true, "2.0.0"};

std::string TenThousandLines() {
  std::string text = "2.0.0\n@\n";
  for (int i = 2; i < 10'000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The explicit length 10 keeps both NUL bytes of the first manifest, since building from the
// literal alone would stop at the first NUL. The rows expect NULs inside the version still to
// install 2.0.0, while a manifest of NULs only or with lone CR line ends records "Update needed,
// url" yet keeps 1.0.0.
const ManifestRow kManifestRows[] = {
    {"application manifest with NUL bytes in its version", std::string("2.0.0\0\0\n@\n", 10),
     {"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Extraction completed", 0, true, "2.0.0"}},
    {"application manifest of NUL bytes only", std::string(64, '\0'),
     {"UpdateZelkStep", "CheckingForUpdate", "succeeded", "Update needed, url", 0, true, "1.0.0"}},
    {"application manifest with lone CR line ends", "2.0.0\r@\r",
     {"UpdateZelkStep", "CheckingForUpdate", "succeeded", "Update needed, url", 0, true, "1.0.0"}},
    {"application manifest without a line feed", "1.0.0",
     {"UpdateZelkStep", "CheckingForUpdate", "succeeded", "Update not needed", 0, true, "1.0.0"}},
    {"application manifest of 10,000 lines", TenThousandLines(), kInstalled},
};

class ManifestFaultTest : public FaultRowTest, public testing::WithParamInterface<ManifestRow> {};

TEST_P(ManifestFaultTest, Row) {
  const ManifestRow& row = GetParam();
  // The expected text stays empty here; RunExpecting fills it in from the row's Outcome.
  Row("input: " + row.fault, "");
  // A real 2.0.0 archive is served before the manifest is set, so any row whose manifest is read
  // as naming 2.0.0 has something to install.
  release_server.ServeFile(kArchivePath, PackRelease("2.0.0"));
  std::string manifest = row.manifest;
  // Only the first "@" is replaced with the archive's URL; a manifest without one, such as the
  // NUL-only row, is served unchanged.
  if (const size_t at = manifest.find('@'); at != std::string::npos) {
    manifest.replace(at, 1, release_server.Url(kArchivePath));
  }
  release_server.SetZelkManifest(manifest);
  RunExpecting(row.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, ManifestFaultTest, testing::ValuesIn(kManifestRows));

// A release whose archive cannot be installed, over an installed older version: the failure
// screen, the old application byte for byte, and a next run (the release withdrawn) starts it.
struct ArchiveRow {
  std::string fault;
  // Writes the archive the release server hands out into the given path.
  std::function<void(FaultRowTest&, const fs::path&)> make;
  // A text the launcher's log must contain; an empty text is not checked.
  std::string log;
};
void PrintTo(const ArchiveRow& row, std::ostream* out) { *out << row.fault; }

// Re-declares PackRelease as public so the row lambdas, which receive only a FaultRowTest&, can
// reach it through a cast.
class ArchiveFaultTest : public FaultRowTest, public testing::WithParamInterface<ArchiveRow> {
 public:
  using FaultRowTest::PackRelease;
};

std::string ProgramBytes() { return ReadFile(ZELK_FIXTURE_APP_EXE); }

const ArchiveRow kArchiveRows[] = {
    {"archive that is an HTML error page",
     [](FaultRowTest&, const fs::path& archive) {
       WriteFile(archive, "<html><body><h1>502 Bad Gateway</h1></body></html>\n");
     },
     ""},
    {"archive truncated to two thirds",
     [](FaultRowTest& test, const fs::path& archive) {
       // The cast holds because every row runs inside an ArchiveFaultTest; a 900-byte archive is
       // cut to 900 * 2 / 3 = 600 bytes.
       const std::string whole = ReadFile(static_cast<ArchiveFaultTest&>(test).PackRelease("2.0.0"));
       WriteFile(archive, whole.substr(0, whole.size() * 2 / 3));
     },
     ""},
    {"archive with a damaged entry",
     [](FaultRowTest&, const fs::path& archive) {
       // The archive is built whole first; then only the byte at its middle has bits flipped by
       // the XOR, with nothing else changed.
       ZipBuilder().File("version.txt", "2.0.0\n").File("Zelk.exe", ProgramBytes(), 0755).Write(archive);
       std::string bytes = ReadFile(archive);
       bytes[bytes.size() / 2] ^= 0x5a;
       WriteFile(archive, bytes);
     },
     "Failed to unpack Zelk.exe"},
    {"archive without entries",
     [](FaultRowTest&, const fs::path& archive) {
       // 22 bytes in all: the 4-byte literal followed by 18 zero bytes, with no entry before them.
       WriteFile(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
     },
     "Downloaded zip contains no files"},
};

TEST_P(ArchiveFaultTest, Row) {
  const ArchiveRow& row = GetParam();
  Row("input: " + row.fault + " over an installed older version", "");
  const fs::path archive = scratch_ / "bad.zip";
  row.make(*this, archive);
  release_server.ServeFile(kArchivePath, archive);
  PublishManifest("2.0.0", release_server.Url(kArchivePath));
  // Every file of the installed application with its bytes, to compare against after the failed
  // run.
  const auto before = Snapshot(sandbox.application_folder());

  // Every archive row must end at the download step's failure screen with 1.0.0 kept and nothing
  // launched; only the log line differs.
  RunExpecting({"UpdateZelkStep", "UpdateFailed", "Update failed: Failed extracting new zelk version",
                row.log, 0, false, "1.0.0"});
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the old application, byte for byte";
  EXPECT_TRUE(NoInstallLeftovers());
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip"));

  NextRun();
  // The release withdrawn: the manifest names 1.0.0 again, so the second run finds no update and
  // must start the kept application.
  PublishManifest("1.0.0", release_server.Url(kArchivePath));
  RunExpecting({"UpdateZelkStep", "CheckingForUpdate", "succeeded", "", 0, true, "1.0.0"});
}

INSTANTIATE_TEST_SUITE_P(Faults, ArchiveFaultTest, testing::ValuesIn(kArchiveRows));

class InputFaultTest : public FaultRowTest {};

// 1 GiB generated as it is sent, never stored: Fetch gives up after its cap.
TEST_F(InputFaultTest, OneGibibyteLauncherManifest) {
  Row("input: 1 GiB launcher manifest", "");
  auto server = MakeServer();
  server->server().Get("/core/LauncherRelease.txt", [](const httplib::Request&, httplib::Response& response) {
    // 2^30 = 1,073,741,824 bytes are announced and handed out as 16,384 blocks of 64 KiB, each
    // write clipped to what remains of kSize.
    constexpr size_t kSize = size_t{1} << 30;
    response.set_content_provider(kSize, "text/plain",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    // One block shared by every call, so the server never holds
                                    // more than 64 KiB of the body.
                                    static const std::string block(64 * 1024, '5');
                                    return sink.write(block.data(), std::min(block.size(), kSize - offset));
                                  });
  });
  server->Start();
  auto launcher = RunExpecting({"SelfUpdateStep", "UpdateFailed", "Update Failed!",
                                "Update info for launcher not available", 0, false, "1.0.0"},
                               {{"ZELK_RELEASE_SERVER_URL", server->base_url()}});
  // Peak resident memory is in KiB: 200 * 1024 KiB is 200 MiB, under a fifth of the announced
  // body.
  EXPECT_LT(launcher->PeakResidentKib(), 200 * 1024) << "memory stays bounded";
}

TEST_F(InputFaultTest, ArchiveWithHostileEntries) {
  Row("input: archive with hostile entries (.., absolute, symlink out)", "");
  const fs::path archive = scratch_ / "hostile.zip";
  // Five entries aim outside the application folder: a parent step, an absolute path, a nested
  // parent step, a symlink to the sandbox root and a file written through it; Zelk.exe and
  // version.txt are ordinary.
  ZipBuilder()
      .File("Zelk.exe", ReadFile(ZELK_FIXTURE_APP_EXE), 0755)
      .File("../escaped.txt", "out")
      .File("/tmp/zelk-fault-absolute.txt", "out")
      .File("data/../../escaped2.txt", "out")
      .Symlink("link", sandbox.root().string())
      .File("link/through-link.txt", "out")
      .File("version.txt", "2.0.0\n")
      .Write(archive);
  release_server.ServeFile(kArchivePath, archive);
  PublishManifest("2.0.0", release_server.Url(kArchivePath));
  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Skipping archive entry", 0,
                true, "2.0.0"});
  // Each check looks where one hostile entry would land if written as named.
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "escaped2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/zelk-fault-absolute.txt"));
  EXPECT_FALSE(fs::exists(sandbox.root() / "through-link.txt"));
  EXPECT_FALSE(fs::is_symlink(sandbox.application_folder() / "link"));
}

TEST_F(InputFaultTest, RegistryValueHoldingBinaryJunk) {
  Row("input: ZELK_MACHINE_GUID file holding binary junk", "");
  std::string junk;
  // 256 bytes counting down from 255 to 0, so every byte value, NUL included, appears once.
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(255 - i);
  const fs::path value = sandbox.config_home() / "Nuvak" / "Zelk" / "ZELK_MACHINE_GUID";
  WriteFile(value, junk);
  RunExpecting({"LaunchZelkStep", "", "succeeded", "", 0, true, "1.0.0"});
  const json record = LatestRecord("LaunchZelkStep");
  ASSERT_TRUE(record.is_object()) << "the report was sent";
  // Whatever the junk, the report must carry an installation id as a JSON string.
  EXPECT_TRUE(record["installation_id"].is_string());
}

TEST_F(InputFaultTest, DesktopFolderThatIsAFile) {
  Row("input: desktop folder that is a file (silent install)", "");
  // The desktop path becomes an ordinary file, and the installed folder is removed so the
  // downloaded launcher does a fresh silent install.
  fs::remove_all(sandbox.desktop());
  WriteFile(sandbox.desktop(), "not a folder");
  fs::remove_all(sandbox.installed_folder());
  // Started directly instead of through RunExpecting, as the checks here are on standard output
  // and files, not on a step record.
  auto launcher = StartLauncher(sandbox.PlaceDownload(), {"-silent"}, {}, Environment());
  const int exit_code = launcher->WaitForExit();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(launcher->StandardOutput(), "Install success");
  EXPECT_EQ(ReadFile(sandbox.desktop()), "not a folder");
  EXPECT_TRUE(fs::exists(sandbox.installed_folder() / "installed_zelk"));
  EXPECT_TRUE(fs::exists(sandbox.installed_folder() / "Repair.desktop"));
  // Only after the checks are the row's texts set, built from the same values the checks used.
  Row("input: desktop folder that is a file (silent install)",
      "exit 0; \"Install success\"; desktop file untouched; launcher folder entries written");
  Observed("exit " + std::to_string(exit_code) + "; \"" + launcher->StandardOutput() + "\"; desktop file " +
           (ReadFile(sandbox.desktop()) == "not a folder" ? "untouched" : "changed") +
           "; launcher folder entries " +
           (fs::exists(sandbox.installed_folder() / "Repair.desktop") ? "written" : "missing"));
}

}  // namespace
}  // namespace fault_matrix
