// Delta-update faults: an application installed by the launcher (so its install index is in
// place), then a release whose end record, central directory or entry data the server bends. Each ends on
// the full download, with the log line saying why the delta was not taken, and then on what the
// full install makes of the archive; never a write outside the launcher's folders.
#include <functional>
#include <mutex>

#include "fault_matrix.h"
#include "network/manifest_text.h"
#include "publish.h"
#include "support/flaky_file.h"

namespace fault_matrix {
namespace {

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct DeltaRow {
  std::string fault;
  // Bends the bytes of release 2.0.0's archive (Info-ZIP's, no comment: the end record is the
  // last 22 bytes; with -fz the ZIP64 locator is the 20 bytes before it).
  std::function<void(std::string&)> bend;
  bool zip64 = false;
  std::string reason;  // in the "Delta update not possible" line
  Outcome expected;
};
void PrintTo(const DeltaRow& row, std::ostream* out) { *out << row.fault; }

const Outcome kUnpackFails{"UpdateZelkStep", "UpdateFailed", "Update failed: Failed extracting new zelk version",
                           "", 0, false, "1.1.0"};

// The directory record whose name is `name` (the last occurrence of the name is in the directory).
size_t RecordOf(const std::string& archive, const std::string& name) { return archive.rfind(name) - 46; }

const DeltaRow kDeltaRows[] = {
    {"directory offset past the end of the archive",
     [](std::string& a) { Put32(a, a.size() - 22 + 16, static_cast<uint32_t>(a.size())); }, false,
     "the directory lies past the end of the archive", kUnpackFails},
    {"two entries claiming one local record",
     [](std::string& a) { Put32(a, RecordOf(a, "version.txt") + 42, Get32(a, RecordOf(a, "Zelk.exe") + 42)); },
     false, "entry Zelk.exe overlaps another entry or the directory", kUnpackFails},
    {"ZIP64 locator pointing past the archive",
     [](std::string& a) { Put32(a, a.size() - 22 - 20 + 8, static_cast<uint32_t>(a.size() + 4096)); }, true,
     "the ZIP64 locator points outside the archive's tail", kUnpackFails},
    {"entry whose data does not match its CRC-32",
     [](std::string& a) {
       const size_t crc = RecordOf(a, "version.txt") + 16;
       Put32(a, crc, ~Get32(a, crc));
     },
     false, "the data of version.txt does not match its CRC-32",
     {"UpdateZelkStep", "UpdateFailed", "Update failed: Failed extracting new zelk version",
      "Failed to unpack version.txt", 0, false, "1.1.0"}},
};

// A row whose first run has the launcher itself install an application, which writes the
// install index that the delta path needs.
class DeltaRowTest : public FaultRowTest {
 protected:
  // Publishes application `version` and runs the launcher to install it; the next run's launch
  // then counts alone.
  void InstallThroughTheLauncher(const std::string& version) {
    Publish(version);
    RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "", 0, true, version});
    ASSERT_TRUE(fs::exists(sandbox.installed_folder() / "Zelk.index"));
    fs::remove(sandbox.fixture_record());
    NextRun();
  }
};

class DeltaFaultTest : public DeltaRowTest, public testing::WithParamInterface<DeltaRow> {};

TEST_P(DeltaFaultTest, Row) {
  const DeltaRow& row = GetParam();
  Row("input: delta update, " + row.fault, "");
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheLauncher("1.1.0"));
  const auto before = Snapshot(sandbox.application_folder());

  const fs::path release = scratch_ / "release-2.0.0";
  CopyExecutable(ZELK_FIXTURE_APP_EXE, release / "Zelk.exe");
  WriteFile(release / "version.txt", "2.0.0\n");
  const fs::path archive = scratch_ / "bent.zip";
  std::vector<std::string> zip = {"zip", "-q"};
  if (row.zip64) zip.push_back("-fz");
  zip.insert(zip.end(), {archive.string(), "Zelk.exe", "version.txt"});
  ASSERT_EQ(RunCommand(zip, {}, 60, release).exit_code, 0);
  std::string bytes = ReadFile(archive);
  row.bend(bytes);
  WriteFile(archive, bytes);
  release_server.ServeFile(kArchivePath, archive);
  PublishManifest("2.0.0", release_server.Url(kArchivePath));

  auto launcher = RunExpecting(row.expected);
  EXPECT_THAT(launcher->Log(), testing::HasSubstr("Delta update not possible: " + row.reason));
  if (row.expected.version == "1.1.0") {
    EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the old application, byte for byte";
  }
  EXPECT_TRUE(NoInstallLeftovers());
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip"));
}

INSTANTIATE_TEST_SUITE_P(Faults, DeltaFaultTest, testing::ValuesIn(kDeltaRows),
                         [](const auto& info) { return CaseName(info.param.fault); });

// A launcher that checks signed releases updates through the signed list of entry digests; the
// server then sends a changed entry whose bytes agree with their own CRC-32 but not with the
// list. The delta is dropped, and the whole archive, not the signed one either, is refused.
class SignedDeltaFaultTest : public FaultRowTest {
 protected:
  // Packs application `version` (the fixture program and version.txt) with the release tool,
  // signed with the test key, serves its archive and list and publishes its manifest.
  fs::path PublishSigned(const std::string& version) {
    const fs::path app = scratch_ / ("app-" + version);
    CopyExecutable(ZELK_FIXTURE_APP_EXE, app / "Zelk.exe");
    WriteFile(app / "version.txt", version + "\n");
    const Published published = PackApplication(
        {app, version, scratch_ / "release", release_server.base_url(), fs::path(ZELK_TEST_RELEASE_KEY), std::nullopt,
         std::nullopt});
    const std::string url_path = std::string(TrimAsciiWhitespace(ManifestLine2(published.manifest_text)))
                                     .substr(release_server.base_url().size());
    release_server.ServeFile(url_path, published.file);
    release_server.ServeFile(url_path + ".digests", published.file.string() + ".digests");
    release_server.SetZelkManifest(published.manifest_text);
    return published.file;
  }
};

TEST_F(SignedDeltaFaultTest, EntryWhoseDataDoesNotMatchItsSignedDigest) {
  Row("input: delta update, entry whose data does not match its signed digest", "");
  CopyExecutable(ZELK_KEYED_LAUNCHER_EXE, installed_launcher_);
  PublishSigned("1.1.0");
  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "", 0, true, "1.1.0"});
  ASSERT_TRUE(fs::exists(sandbox.installed_folder() / "Zelk.index"));
  const auto before = Snapshot(sandbox.application_folder());
  fs::remove(sandbox.fixture_record());
  NextRun();

  // The same program and a version.txt of the same size with other bytes, packed by Info-ZIP.
  const fs::path archive = PublishSigned("2.0.0");
  const fs::path bent = scratch_ / "bent";
  CopyExecutable(ZELK_FIXTURE_APP_EXE, bent / "Zelk.exe");
  WriteFile(bent / "version.txt", "2.0.9\n");
  fs::remove(archive);
  ASSERT_EQ(RunCommand({"zip", "-q", archive.string(), "Zelk.exe", "version.txt"}, {}, 60, bent).exit_code, 0);

  auto launcher = RunExpecting({"UpdateZelkStep", "UpdateFailed",
                                "Update failed: Download of new version failed, try again later", "", 0,
                                false, "1.1.0"});
  EXPECT_THAT(launcher->Log(), testing::HasSubstr("Delta update not possible: the data of version.txt does not "
                                                  "match its signed digest"));
  EXPECT_THAT(launcher->Log(), testing::HasSubstr("Refusing downloaded release"));
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the old application, byte for byte";
  EXPECT_TRUE(NoInstallLeftovers());
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip"));
}

// Modes: the delta path keeps a Zelk.exe whose bytes did not change, and must leave it with the
// mode a full install of the new archive gives it, or the application does not start.
struct ModeRow {
  std::string fault;
  fs::perms first_mode;                  // Zelk.exe's mode in 1.0.2
  std::optional<fs::perms> user_mode;    // what the user then made of the installed one
  Outcome first;                         // how the run that installs 1.0.2 ends
};
void PrintTo(const ModeRow& row, std::ostream* out) { *out << row.fault; }

const ModeRow kModeRows[] = {
    {"delta update, Zelk.exe whose only change is its mode (0644, then 0755)", fs::perms(0644), std::nullopt,
     {"LaunchZelkStep", "", "Could not start Zelk", "", 0, false, "1.0.2"}},
    {"delta update, a kept Zelk.exe whose mode the user changed (0644)", fs::perms(0755), fs::perms(0644),
     {"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "", 0, true, "1.0.2"}},
};

class DeltaModeFaultTest : public FaultRowTest, public testing::WithParamInterface<ModeRow> {
 protected:
  // Publishes application `version`, packed by Info-ZIP's zip (which records each file's mode),
  // with the fixture program as Zelk.exe in `mode`.
  void PublishWithMode(const std::string& version, fs::perms mode) {
    const fs::path release = scratch_ / ("release-" + version);
    CopyExecutable(ZELK_FIXTURE_APP_EXE, release / "Zelk.exe");
    fs::permissions(release / "Zelk.exe", mode);
    WriteFile(release / "version.txt", version + "\n");
    const fs::path archive = scratch_ / ("Zelk-" + version + ".zip");
    const std::vector<std::string> zip = {"zip", "-q", archive.string(), "Zelk.exe", "version.txt"};
    ASSERT_EQ(RunCommand(zip, {}, 60, release).exit_code, 0);
    release_server.ServeFile(kArchivePath, archive);
    PublishManifest(version, release_server.Url(kArchivePath));
  }
};

TEST_P(DeltaModeFaultTest, Row) {
  const ModeRow& row = GetParam();
  Row("input: " + row.fault, "");
  PublishWithMode("1.0.2", row.first_mode);
  RunExpecting(row.first);
  ASSERT_TRUE(fs::exists(sandbox.installed_folder() / "Zelk.index"));
  const fs::path zelk = sandbox.application_folder() / "Zelk.exe";
  if (row.user_mode) fs::permissions(zelk, *row.user_mode);
  fs::remove(sandbox.fixture_record());  // the second run's launch counts alone
  NextRun();

  // The same program at 0755 and a new version.txt: the delta fetches version.txt alone.
  PublishWithMode("1.0.3", fs::perms(0755));
  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Delta update: 1 of 2 entries", 0, true,
                "1.0.3"});
  EXPECT_EQ(fs::status(zelk).permissions(), fs::perms(0755));
  EXPECT_TRUE(NoInstallLeftovers());
}

INSTANTIATE_TEST_SUITE_P(Faults, DeltaModeFaultTest, testing::ValuesIn(kModeRows),
                         [](const auto& info) { return CaseName(info.param.fault); });

// A download kept for the next run: a run whose delta reads and then full download were cut keeps
// Zelk.zip.partial with its side file; the next run installs through the delta path, and the
// kept bytes go with a log line, whether they are of the release it installs or of another.
struct KeptPartialRow {
  std::string fault;
  std::string next_path;  // where the release the next run installs lies on the server
  std::string next_version;
};
void PrintTo(const KeptPartialRow& row, std::ostream* out) { *out << row.fault; }

const KeptPartialRow kKeptPartialRows[] = {
    {"delta update, a partial download of the release it installs kept", kArchivePath, "2.0.0"},
    {"delta update, a partial download of an older release kept", "/files/Zelk-2.0.1.zip", "2.0.1"},
};

class KeptPartialFaultTest : public DeltaRowTest, public testing::WithParamInterface<KeptPartialRow> {
 protected:
  // GET /files/<name> answers from files_: while cutting_, as a server that ignores ranges
  // without If-Range and drops every answer half-way through the first file; then whole, or in
  // the range asked for.
  void StartServer() {
    server_ = MakeServer();
    const auto cut = FlakyFileHandler(flaky_);
    server_->server().Get(R"(/files/.*)", [this, cut](const httplib::Request& request,
                                                      httplib::Response& response) {
      std::string content;
      {
        std::lock_guard lock(mutex_);
        if (cutting_) return cut(request, response);
        const auto file = files_.find(request.path);
        if (file == files_.end()) {
          response.status = 404;
          return;
        }
        content = file->second;
      }
      response.set_header("ETag", flaky_.etag);
      response.set_content(content, "application/zip");
    });
    server_->Start();
  }
  void Serve(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
  }
  void StopCutting() {
    std::lock_guard lock(mutex_);
    cutting_ = false;
  }

  FlakyFile flaky_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  bool cutting_ = true;
  std::unique_ptr<HttpsServer> server_;  // last: it stops before what its handler reads goes
};

TEST_P(KeptPartialFaultTest, Row) {
  const KeptPartialRow& row = GetParam();
  Row("network: " + row.fault, "");
  ASSERT_NO_FATAL_FAILURE(InstallThroughTheLauncher("1.1.0"));

  const std::string first = ReadFile(PackRelease("2.0.0"));
  const size_t half = first.size() / 2;
  flaky_.content = std::make_shared<const std::string>(first);
  flaky_.cut = [half](size_t) -> std::optional<size_t> { return half; };
  StartServer();
  PublishManifest("2.0.0", server_->base_url() + kArchivePath);
  const fs::path partial = sandbox.installed_folder() / "Zelk.zip.partial";
  RunExpecting({"UpdateZelkStep", "UpdateFailed", "Update failed: Download of new version failed, try again later",
                "Keeping " + std::to_string(half) + " of " + std::to_string(first.size()) + " bytes in " +
                    partial.string() + " for the next run",
                0, false, "1.1.0"});
  ASSERT_TRUE(fs::exists(partial));
  ASSERT_TRUE(fs::exists(partial.string() + ".info"));
  NextRun();

  Serve(kArchivePath, first);
  if (row.next_path != kArchivePath) Serve(row.next_path, ReadFile(PackRelease(row.next_version)));
  StopCutting();
  PublishManifest(row.next_version, server_->base_url() + row.next_path);
  const std::string why = row.next_path == kArchivePath
                              ? "its release is installed"
                              : "it is of another release (" + server_->base_url() + kArchivePath +
                                    ") than the one installed";
  auto launcher = RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded",
                                "Discarding the partial download " + partial.string() + ": " + why, 0, true,
                                row.next_version});
  EXPECT_THAT(launcher->Log(), testing::HasSubstr("Delta update: 1 of 2 entries"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial.string() + ".info"));
  EXPECT_TRUE(NoInstallLeftovers());
}

INSTANTIATE_TEST_SUITE_P(Faults, KeptPartialFaultTest, testing::ValuesIn(kKeptPartialRows),
                         [](const auto& info) { return CaseName(info.param.fault); });

}  // namespace
}  // namespace fault_matrix
