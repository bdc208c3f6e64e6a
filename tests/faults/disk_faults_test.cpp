// Disk faults: a full file system during the download and during the unpack (a small tmpfs
// mounted over the launcher folder), a launcher folder and an application folder that refuse
// writes.
#include <unistd.h>

#include "fault_matrix.h"
#include "support/unwritable_folder.h"

namespace fault_matrix {
namespace {

// A tmpfs of `size` bytes mounted over `folder`, keeping what the folder held; unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(fs::path folder, uintmax_t size, const fs::path& scratch) : folder_(std::move(folder)) {
    if (geteuid() != 0) return;
    const fs::path saved = scratch / "saved";
    fs::copy(folder_, saved, fs::copy_options::recursive);
    if (RunCommand({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(size), "tmpfs", folder_.string()})
            .exit_code != 0) {
      return;
    }
    mounted_ = true;
    fs::copy(saved, folder_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  ~SmallFileSystem() {
    if (mounted_) RunCommand({"umount", "-l", folder_.string()});
  }
  bool mounted() const { return mounted_; }
  bool Grow(uintmax_t size) {
    return RunCommand({"mount", "-o", "remount,size=" + std::to_string(size), folder_.string()}).exit_code == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// Bytes in use below `folder`.
uintmax_t UsedBytes(const fs::path& folder) {
  uintmax_t used = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) used += entry.file_size();
  }
  return used;
}

class DiskFaultTest : public FaultRowTest {};

// The archive's announced length does not fit: the download fails before it fills the disk.
TEST_F(DiskFaultTest, AnnouncedArchiveLargerThanTheFreeSpace) {
  Row("disk: archive announced larger than the free space", "");
  const uintmax_t used = UsedBytes(sandbox.installed_folder());
  SmallFileSystem small(sandbox.installed_folder(), used + (1 << 20), scratch_.path());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a mount namespace)";
  const fs::path archive = scratch_ / "big.zip";
  std::string content(4 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  WriteFile(archive, content);
  release_server.ServeFile(kArchivePath, archive);
  PublishManifest("2.0.0", release_server.Url(kArchivePath));
  const auto before = Snapshot(sandbox.application_folder());
  auto launcher = RunExpecting({"UpdateZelkStep", "UpdateFailed",
                                "Update failed: Download of new version failed, try again later",
                                "bytes needed, ", 0, false, "1.0.0"});
  EXPECT_THAT(launcher->Log(), testing::HasSubstr("[download(Download())] [error] Not enough disk space for "));
  EXPECT_THAT(launcher->Log(), testing::HasSubstr(": 4194304 bytes needed, "));
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the application is kept";
}

// The unpacked size does not fit beside the installed application: the unpack does not start,
// the application stays; with space, the next run installs.
TEST_F(DiskFaultTest, UnpackLargerThanTheFreeSpaceThenInstalledWithSpace) {
  Row("disk: unpacked size larger than the free space, next run with space installs", "");
  const uintmax_t used = UsedBytes(sandbox.installed_folder());
  SmallFileSystem small(sandbox.installed_folder(), used + (2 << 20), scratch_.path());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a mount namespace)";
  const fs::path archive = scratch_ / "large-unpacked.zip";
  ZipBuilder()
      .File("Zelk.exe", ReadFile(ZELK_FIXTURE_APP_EXE), 0755)
      .File("data/big.bin", std::string(8 << 20, '\0'))
      .File("version.txt", "2.0.0\n")
      .Write(archive);
  release_server.ServeFile(kArchivePath, archive);
  PublishManifest("2.0.0", release_server.Url(kArchivePath));
  const auto before = Snapshot(sandbox.application_folder());
  RunExpecting({"UpdateZelkStep", "UpdateFailed", "Update failed: Failed extracting new zelk version",
                "[error] Not enough disk space to unpack ", 0, false, "1.0.0"});
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before) << "the application is kept";
  EXPECT_TRUE(NoInstallLeftovers());
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip")) << "the archive is deleted";

  NextRun();
  ASSERT_TRUE(small.Grow(64 << 20));
  RunExpecting({"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "Extraction completed", 0, true,
                "2.0.0"});
  EXPECT_EQ(fs::file_size(sandbox.application_folder() / "data" / "big.bin"), uintmax_t{8} << 20);
  EXPECT_TRUE(NoInstallLeftovers());
}

// The launcher download has no announced length and the file system fills up at its last
// writes: the download fails (every write, the sync and the close are checked), the launcher
// stays as it was and is not replaced by a cut copy.
TEST_F(DiskFaultTest, FullFileSystemAtTheLastWritesOfTheLauncherDownload) {
  Row("disk: file system full at the last writes of the launcher download (no length announced)", "");
  const uintmax_t used = UsedBytes(sandbox.installed_folder());
  // Room for the log's growth and about 1 MiB of the download; the body is 1.25 MiB.
  SmallFileSystem small(sandbox.installed_folder(), used + (1 << 20) + (256 << 10), scratch_.path());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a mount namespace)";
  const std::string launcher_before = ReadFile(installed_launcher_);
  const std::string body((1 << 20) + (256 << 10) + 4096, 'L');
  release_server.ServeHandler("/files/ZelkLauncher-6.exe", [body](const httplib::Request&,
                                                                   httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [body](size_t offset, httplib::DataSink& sink) {
                                            if (offset >= body.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            return sink.write(body.data() + offset,
                                                              std::min<size_t>(64 << 10, body.size() - offset));
                                          });
  });
  release_server.SetLauncherManifest("6\n" + release_server.Url("/files/ZelkLauncher-6.exe") + "\n");
  // The log shares the full file system, so the failure's own lines may be lost; the record and
  // the files tell how the run ended.
  RunExpecting({"SelfUpdateStep", "UpdateFailed", "Update Failed!", "Downloading new version", 0, false,
                "1.0.0"});
  const json record = LatestRecord("SelfUpdateStep");
  EXPECT_EQ(record.value("new_version", ""), "6");
  EXPECT_GT(record.value("download_time", 0.0), 0.0);
  EXPECT_TRUE(ReadFile(installed_launcher_) == launcher_before) << "the launcher is untouched";
}

TEST_F(DiskFaultTest, ReadOnlyLauncherFolder) {
  Row("disk: read-only launcher folder with an update waiting", "");
  Publish("2.0.0");
  WriteFile(sandbox.installed_folder() / "Repair.desktop", "[Desktop Entry]\n");
  WriteFile(sandbox.installed_folder() / "Uninstall.desktop", "[Desktop Entry]\n");
  UnwritableFolder locked(sandbox.installed_folder());
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder";
  RunExpecting({"UpdateZelkStep", "UpdateFailed",
                "Update failed: Download of new version failed, try again later",
                "Cannot open the log file", 0, false, "1.0.0"});
  EXPECT_FALSE(fs::exists(sandbox.installed_folder() / "Zelk.zip"));
}

TEST_F(DiskFaultTest, ReadOnlyApplicationFolder) {
  Row("disk: read-only application folder with an update waiting", "");
  // Without root a read-only folder can still be renamed within its parent.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to pin the application folder";
  Publish("2.0.0");
  UnwritableFolder locked(sandbox.application_folder());
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder";
  const auto before = Snapshot(sandbox.application_folder());
  RunExpecting({"UpdateZelkStep", "UpdateFailed", "Update failed: Failed extracting new zelk version",
                "[error] Failed to delete old installation: ", 0, false, "1.0.0"});
  // The new tree was staged, but the old one cannot be moved aside: it stays, whole.
  EXPECT_TRUE(Snapshot(sandbox.application_folder()) == before);
  EXPECT_TRUE(NoInstallLeftovers());
}

}  // namespace
}  // namespace fault_matrix
