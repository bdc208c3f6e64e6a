#include "steps/application_install.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <functional>
#include <set>
#include <sstream>

#include "steps/install_index.h"
#include "support/run_command.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;

namespace {

// WriteFile, creating the folders on the way.
void Put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  WriteFile(path, content);
}

// Every path under `root`, relative, folders with a trailing "/".
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    tree.insert(entry.is_directory() && !entry.is_symlink() ? relative + "/" : relative);
  }
  return tree;
}

// When the file's data or metadata last changed, in nanoseconds.
int64_t ChangeTime(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  return int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
}

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest()
      : logger_("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        context_{logger_, record_, percent_} {
    logger_.set_pattern("[%l] %v");
    record_["result"] = "succeeded";
  }

  fs::path Application() const { return folder_ / "launcher" / "Zelk"; }
  fs::path Archive() const { return folder_ / "launcher" / "Zelk.zip"; }
  bool Install() { return InstallApplication(Archive(), Application(), context_); }
  std::string Log() const { return log_.str(); }
  void InstallOldApplication() {
    fs::remove_all(Application());
    fs::create_directories(Application() / "bin");
    WriteFile(Application() / "bin" / "app.dll", "old application");
    WriteFile(Application() / "version.txt", "6");
  }

  TempFolder folder_;
  std::ostringstream log_;
  spdlog::logger logger_;
  nlohmann::json record_;
  std::atomic<int32_t> percent_{0};
  ArchiveInstallContext context_;

  void SetUp() override { fs::create_directories(folder_ / "launcher"); }
};

}  // namespace

TEST_F(ArchiveTest, UnpacksTreesAndReportsTheIndexPercentage) {
  const struct {
    const char* name;
    ZipBuilder archive;
    std::set<std::string> tree;
    int percent;
  } cases[] = {
      {"one entry", ZipBuilder().File("Zelk.exe", "exe", 0755), {"Zelk.exe"}, 0},
      {"folder entry", ZipBuilder().Folder("bin/").File("bin/x.dll", "dll"), {"bin/", "bin/x.dll"}, 50},
      {"implied folder", ZipBuilder().File("bin/x.dll", "dll"), {"bin/", "bin/x.dll"}, 0},
      {"three entries",
       ZipBuilder().File("version.txt", "7\r\n").File("Zelk.exe", "exe", 0755).File("a/b/c.txt", "c"),
       {"version.txt", "Zelk.exe", "a/", "a/b/", "a/b/c.txt"},
       66},
  };
  for (const auto& c : cases) {
    c.archive.Write(Archive());
    percent_ = 0;
    EXPECT_TRUE(Install()) << c.name;
    EXPECT_EQ(Tree(Application()), c.tree) << c.name;
    EXPECT_EQ(percent_.load(), c.percent) << c.name;
    EXPECT_FALSE(fs::exists(Archive())) << c.name;
  }
  EXPECT_EQ(ReadFile(Application() / "a/b/c.txt"), "c");
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "7\r\n");
  EXPECT_EQ(record_["result"], "succeeded");
  EXPECT_EQ(Log(), "");
}

TEST_F(ArchiveTest, AHundredEntriesEndAtNinetyNine) {
  ZipBuilder archive;
  for (int i = 0; i < 100; ++i) archive.File("f" + std::to_string(i), "x");
  archive.Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_EQ(percent_.load(), 99);
}

TEST_F(ArchiveTest, ReplacesTheOldApplicationEntirely) {
  fs::create_directories(Application() / "old");
  WriteFile(Application() / "old" / "stale.dll", "old");
  WriteFile(Application() / "version.txt", "6");
  ZipBuilder().File("version.txt", "7").Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_EQ(Tree(Application()), (std::set<std::string>{"version.txt"}));
}

TEST_F(ArchiveTest, AnArchiveMadeWithZipKeepsModesAndTimes) {
  const auto source = folder_ / "source";
  fs::create_directories(source / "data");
  WriteFile(source / "Zelk.exe", "#!/bin/sh\n");
  WriteFile(source / "data" / "notes.txt", "n");
  fs::permissions(source / "Zelk.exe", fs::perms(0755));
  fs::permissions(source / "data" / "notes.txt", fs::perms(0640));
  const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                                        std::chrono::hours{13} + std::chrono::minutes{7} +
                                                        std::chrono::seconds{10});
  fs::last_write_time(source / "Zelk.exe", when);
  ASSERT_EQ(RunCommand({"zip", "-q", "-r", Archive().string(), "Zelk.exe", "data"}, {}, 60, source).exit_code, 0);

  EXPECT_TRUE(Install());
  EXPECT_EQ(fs::status(Application() / "Zelk.exe").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(Application() / "data" / "notes.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(Application() / "Zelk.exe"), when);
}

TEST_F(ArchiveTest, ModesNeverCarrySpecialBitsAndTheApplicationIsAlwaysStartable) {
  ZipBuilder()
      .File("Zelk.exe", "exe", std::nullopt)  // made where there are no Unix modes
      .File("setuid", "x", 06755)
      .File("sticky", "x", 01777)
      .Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_EQ(fs::status(Application() / "Zelk.exe").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(Application() / "setuid").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(Application() / "sticky").permissions(), fs::perms(0777));
}

TEST_F(ArchiveTest, EncryptedEntriesAreSkippedSilently) {
  const auto source = folder_ / "source";
  fs::create_directories(source);
  WriteFile(source / "secret.txt", "secret");
  WriteFile(source / "plain.txt", "plain");
  ASSERT_EQ(RunCommand({"zip", "-q", "-P", "password", Archive().string(), "secret.txt"}, {}, 60, source).exit_code, 0);
  ASSERT_EQ(RunCommand({"zip", "-q", Archive().string(), "plain.txt"}, {}, 60, source).exit_code, 0);
  EXPECT_TRUE(Install());
  EXPECT_EQ(Tree(Application()), (std::set<std::string>{"plain.txt"}));
  EXPECT_EQ(Log(), "");
}

// Whatever is wrong with the archive, the installed application stays exactly as it was and
// nothing of the attempt is left beside it.
TEST_F(ArchiveTest, ArchivesThatCannotBeUnpackedFailAndKeepTheOldApplication) {
  std::string whole;
  {
    ZipBuilder().File("Zelk.exe", std::string(100'000, 'e'), 0755).File("version.txt", "7").Write(Archive());
    whole = ReadFile(Archive());
  }
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string log;
    std::string result;
  } cases[] = {
      {"empty archive",  // only the end-of-central-directory record
       [](const fs::path& p) { WriteFile(p, std::string("PK\x05\x06", 4) + std::string(18, '\0')); },
       "[error] Downloaded zip contains no files\n", "Downloaded zip contains no files"},
      {"an HTML page", [](const fs::path& p) { WriteFile(p, "<html><body>404 Not Found</body></html>"); },
       "", "succeeded"},
      {"a truncated archive", [&whole](const fs::path& p) { WriteFile(p, whole.substr(0, whole.size() * 2 / 3)); },
       "", "succeeded"},
      {"missing archive", [](const fs::path&) {}, "", "succeeded"},
  };
  for (const auto& c : cases) {
    InstallOldApplication();
    const std::set<std::string> old_tree = Tree(Application());
    log_.str("");
    record_["result"] = "succeeded";
    fs::remove(Archive());
    c.make(Archive());
    EXPECT_FALSE(Install()) << c.name;
    EXPECT_EQ(Log(), c.log) << c.name;
    EXPECT_EQ(record_["result"], c.result) << c.name;
    EXPECT_FALSE(fs::exists(Archive())) << c.name;
    EXPECT_EQ(Tree(Application()), old_tree) << c.name;
    EXPECT_EQ(ReadFile(Application() / "bin" / "app.dll"), "old application") << c.name;
    EXPECT_EQ(Tree(folder_ / "launcher"), (std::set<std::string>{"Zelk/", "Zelk/bin/", "Zelk/bin/app.dll",
                                                                  "Zelk/version.txt"}))
        << c.name;
  }
}

// A first install that fails leaves nothing, as before.
TEST_F(ArchiveTest, AFailedFirstInstallLeavesNoApplicationFolder) {
  WriteFile(Archive(), "<html>502</html>");
  EXPECT_FALSE(Install());
  EXPECT_TRUE(fs::is_empty(folder_ / "launcher"));
}

TEST_F(ArchiveTest, HostileEntriesChangeNothingOutsideTheApplicationFolder) {
  const auto outside = folder_ / "outside";
  fs::create_directories(outside);
  ZipBuilder()
      .File("../evil", "x")
      .File("a/../../../evil", "x")
      .File((outside / "absolute").string(), "x")
      .Symlink("link", outside.string())
      .File("link/through-link", "x")
      .File("Zelk.exe", "exe", 0755)
      .Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(folder_ / "launcher" / "evil"));
  EXPECT_FALSE(fs::exists(folder_ / "evil"));
  EXPECT_FALSE(fs::is_symlink(Application() / "link"));
  EXPECT_TRUE(fs::exists(Application() / "Zelk.exe"));
  const std::string log = Log();
  for (const char* name : {"../evil", "a/../../../evil", "link"}) {
    EXPECT_NE(log.find(std::string("[error] Skipping archive entry ") + name + ":"), std::string::npos) << log;
  }
}

TEST_F(ArchiveTest, AnEntryThatCannotBeCreatedFailsTheUnpackAndKeepsTheOldApplication) {
  InstallOldApplication();
  // "a" is a file, so the folder for "a/b" cannot be made.
  ZipBuilder().File("version.txt", "7").File("a", "file").File("a/b", "x").File("z", "z").Write(Archive());
  EXPECT_FALSE(Install());
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "6");
  EXPECT_FALSE(fs::exists(Application() / "z"));
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_NE(Log().find("[error] Failed to create folder"), std::string::npos) << Log();
}

// What a killed run left (a half-unpacked staging folder, an old application its swap did not
// remove) goes before the next install, which then succeeds.
TEST_F(ArchiveTest, LeftoversOfAnEarlierRunAreRemovedFirst) {
  InstallOldApplication();
  Put(StagingFolderFor(Application()) / "half.bin", "half");
  Put(AsideFolderFor(Application()) / "older.bin", "older");
  ZipBuilder().File("version.txt", "7").Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_EQ(Tree(folder_ / "launcher"), (std::set<std::string>{"Zelk.index", "Zelk/", "Zelk/version.txt"}));
}

// The install records the tree it put in place beside it: every file unpacked, with the CRC-32
// and size the archive gave and the size and time the file has; nothing for skipped entries.
TEST_F(ArchiveTest, AnInstallRecordsItsTreeInTheIndex) {
  Put(InstallIndexFileFor(Application()), "ZelkInstallIndex 1\n00000000 1 1 stale.bin\n");
  ZipBuilder()
      .File("Zelk.exe", "program", 0755)
      .Folder("data/")
      .File("data/a.bin", "alpha")
      .File("../outside.txt", "out")
      .Symlink("link", "/etc")
      .File("version.txt", "7")
      .Write(Archive());
  ASSERT_TRUE(Install()) << Log();
  const std::optional<InstallIndex> index = ReadInstallIndex(InstallIndexFileFor(Application()));
  ASSERT_TRUE(index);
  std::set<std::string> paths;
  for (const auto& [path, file] : *index) {
    paths.insert(path);
    const std::string content = ReadFile(Application() / path);
    EXPECT_EQ(file.size, content.size()) << path;
    EXPECT_EQ(file.crc32, crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size())) << path;
    EXPECT_EQ(CurrentCrc32(Application() / path, nullptr), file.crc32) << path;
    EXPECT_EQ(IndexFile(Application() / path, file.crc32, file.size), file) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"Zelk.exe", "data/a.bin", "version.txt"}));
}

// The old application cannot be moved aside (its folder is pinned): nothing changes, the
// staged tree goes.
TEST_F(ArchiveTest, AnOldApplicationThatCannotBeMovedAsideStopsTheInstall) {
  InstallOldApplication();
  ZipBuilder().File("version.txt", "7").Write(Archive());
  if (geteuid() != 0 || RunCommand({"chattr", "+i", Application().string()}).exit_code != 0) {
    GTEST_SKIP() << "needs root and a file system that can mark a folder immutable";
  }
  const bool installed = Install();
  RunCommand({"chattr", "-i", Application().string()});
  EXPECT_FALSE(installed);
  EXPECT_EQ(record_["result"], "Failed to delete old installation: Operation not permitted");
  EXPECT_EQ(Log(), "[error] Failed to delete old installation: Operation not permitted\n");
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "6");
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
}

// A file of the old application that cannot be removed (in use) no longer stops the install: the
// old tree is already aside, the new one is in place, and the next install removes the rest.
TEST_F(ArchiveTest, AnOldApplicationThatCannotBeRemovedIsLeftAsideForTheNextInstall) {
  InstallOldApplication();
  ZipBuilder().File("version.txt", "7").Write(Archive());
  const auto pinned = Application() / "bin" / "app.dll";
  if (geteuid() != 0 || RunCommand({"chattr", "+i", pinned.string()}).exit_code != 0) {
    GTEST_SKIP() << "needs root and a file system that can mark a file immutable";
  }
  const bool installed = Install();
  RunCommand({"chattr", "-i", (AsideFolderFor(Application()) / "bin" / "app.dll").string()});
  EXPECT_TRUE(installed);
  EXPECT_EQ(record_["result"], "succeeded");
  EXPECT_EQ(Log(), "[error] Failed to delete old installation: Operation not permitted\n");
  EXPECT_EQ(Tree(Application()), (std::set<std::string>{"version.txt"}));

  ZipBuilder().File("version.txt", "8").Write(Archive());
  EXPECT_TRUE(Install());
  EXPECT_FALSE(fs::exists(AsideFolderFor(Application())));
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "8");
}

// The window was closed: the unpack stops before its next entry and takes its staging folder
// with it; the application and the record stay as they were.
TEST_F(ArchiveTest, AStopRequestEndsTheUnpackAndKeepsTheOldApplication) {
  InstallOldApplication();
  ZipBuilder().File("a", "x").File("b", "y").File("version.txt", "7").Write(Archive());
  std::stop_source stop;
  context_.stop = stop.get_token();
  stop.request_stop();
  EXPECT_FALSE(Install());
  EXPECT_EQ(record_["result"], "succeeded");
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "6");
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
}

// A run killed between the two renames left the old application aside and none in place: it
// goes back. In every other layout nothing moves.
TEST_F(ArchiveTest, RecoveryPutsBackAnApplicationLeftAsideAndNothingElse) {
  const struct {
    const char* name;
    bool application, aside;
    std::string version_after;  // "-" for no application folder
  } cases[] = {
      {"killed between the renames", false, true, "6"},
      {"killed before removing the old one", true, true, "7"},
      {"nothing to recover", true, false, "7"},
      {"first install", false, false, "-"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_ / "launcher");
    fs::create_directories(folder_ / "launcher");
    if (c.application) Put(Application() / "version.txt", "7");
    if (c.aside) Put(AsideFolderFor(Application()) / "version.txt", "6");
    log_.str("");
    RecoverApplicationFolder(Application(), logger_);
    const std::string version =
        fs::exists(Application()) ? ReadFile(Application() / "version.txt") : std::string("-");
    EXPECT_EQ(version, c.version_after) << c.name;
    EXPECT_EQ(Log().empty(), !(c.aside && !c.application)) << c.name << Log();
  }
}

// A flipped byte inside an entry's compressed data (a damaged download that still opens as a ZIP
// file): the unpack stops there instead of leaving a broken program behind a version file.
TEST_F(ArchiveTest, ADamagedEntryFailsTheUnpackBeforeTheVersionFile) {
  std::string program(200'000, '\0');
  uint32_t seed = 12345;
  for (char& byte : program) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  ZipBuilder().File("version.txt", "7").File("Zelk.exe", program, 0755).Write(Archive());
  std::string bytes = ReadFile(Archive());
  bytes[bytes.size() / 2] ^= 0x5a;
  WriteFile(Archive(), bytes);

  EXPECT_FALSE(Install());
  EXPECT_FALSE(fs::exists(Application()));
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_NE(Log().find("[error] Failed to unpack Zelk.exe into " +
                       (StagingFolderFor(Application()) / "Zelk.exe").string() +
                       ": cannot read it from the archive: "),
            std::string::npos)
      << Log();
}

// Many entries across folders, unpacked by the pool of workers: every file whole and in its
// place, "version.txt" (stored first) written after all of them, and the percentage, watched
// while the workers run, never going back.
TEST_F(ArchiveTest, APoolOfWorkersUnpacksEveryEntryAndTheVersionFileLast) {
  ZipBuilder archive;
  archive.File("version.txt", "9");
  std::set<std::string> tree = {"version.txt"};
  for (int i = 0; i < 400; ++i) {
    const std::string folder = "d" + std::to_string(i % 7) + "/";
    if (i < 7) tree.insert(folder);
    archive.File(folder + "f" + std::to_string(i), std::string(size_t(i) * 97, char('a' + i % 26)));
    tree.insert(folder + "f" + std::to_string(i));
  }
  archive.Write(Archive());

  std::atomic<bool> unpacking{true};
  std::vector<int32_t> seen;
  std::thread watcher([&] {
    while (unpacking) {
      const int32_t percent = percent_.load();
      if (seen.empty() || seen.back() != percent) seen.push_back(percent);
    }
  });
  const bool installed = Install();
  unpacking = false;
  watcher.join();

  ASSERT_TRUE(installed) << Log();
  EXPECT_EQ(Tree(Application()), tree);
  for (int i = 0; i < 400; ++i) {
    const fs::path file = Application() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    ASSERT_EQ(ReadFile(file), std::string(size_t(i) * 97, char('a' + i % 26))) << file;
    EXPECT_LE(ChangeTime(file), ChangeTime(Application() / "version.txt")) << file;
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(percent_.load(), 99);
  EXPECT_EQ(Log(), "");
}

// Two entries with one name (an archive libzip's writer cannot make: the second name is patched
// into the first): the last one is unpacked, as one unpack after the other would leave it, and
// no two workers write the same file.
TEST_F(ArchiveTest, OfEntriesWithOneNameTheLastIsUnpacked) {
  ZipBuilder archive;
  archive.File("Zelk.exe", std::string(300'000, 'a'), 0755);
  for (int i = 0; i < 20; ++i) archive.File("pad" + std::to_string(i), "p");
  archive.File("Zelk.exY", std::string(200'000, 'b'), 0755).File("version.txt", "7");
  archive.Write(Archive());
  std::string bytes = ReadFile(Archive());
  for (size_t at = bytes.find("Zelk.exY"); at != std::string::npos; at = bytes.find("Zelk.exY", at)) {
    bytes[at + 7] = 'e';
  }
  WriteFile(Archive(), bytes);

  ASSERT_TRUE(Install()) << Log();
  EXPECT_EQ(ReadFile(Application() / "Zelk.exe"), std::string(200'000, 'b'));
  EXPECT_EQ(Tree(Application()).size(), 22u);
}
