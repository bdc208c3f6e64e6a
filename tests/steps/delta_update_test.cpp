// The update that fetches only the changed entries, against a real HTTPS server that answers
// byte ranges (or ignores them), from an application installed by a real install: what it
// fetches, the tree it leaves, and each way it falls back to the full download, hostile archives
// among them. In a launcher that checks signed releases (the test release key), with releases
// packed and signed by the release tool's own pack: the delta is taken only with the signed
// entry list, every fetched entry and kept file is checked against it, and each way the list or
// the line can be wrong falls back.
#include "steps/delta_update.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "network/entry_digests.h"
#include "network/manifest_text.h"
#include "publish.h"
#include "base/options.h"
#include "signing.h"
#include "steps/application_install.h"
#include "support/https_server.h"
#include "support/release_fixture.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchivePath = "/files/Zelk.zip";

// 1.0: 30 files of 2 KiB that compress poorly; 1.1 changes three, adds one and drops one.
const DataFiles kData{30, 2048, [](int i) { return "data/file" + std::to_string(i) + ".bin"; }};

ReleaseFiles Release10() { return FirstRelease(kData, "the 1.0 program"); }
ReleaseFiles Release11() { return NextRelease(Release10(), kData, kSomeChanges); }

// Public: the rows of a table arrange the fixture through lambdas.
class DeltaUpdateTest : public testing::Test {
 public:
  DeltaUpdateTest()
      : logger_("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        context_{logger_, record_, extract_percent_} {
    logger_.set_pattern("[%l] %v");
    for (const char* name : kProxyEnvironmentVariables) environment_.Unset(name);
    environment_.Set("CURL_CA_BUNDLE", ca_.ca_file().string());
    // The accepted release sequences of signed releases live in the per-user value store.
    environment_.Set("XDG_CONFIG_HOME", (folder_ / "config").string());
    SkipAutoProxy = true;
    fs::create_directories(folder_ / "launcher");
    server_.server().Get(kArchivePath, [this](const httplib::Request& request, httplib::Response& response) {
      // Without ranges the whole file goes out, as from a server that does not know them.
      if (!ranges_) const_cast<httplib::Request&>(request).ranges.clear();
      response.set_content(ReadFile(served_), "application/zip");
    });
    // A release folder as the release tool writes it, served as it is.
    server_.server().Get(R"(/zelk/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      const fs::path file = release_ / request.path.substr(1);
      if (!fs::is_regular_file(file)) {
        response.status = 404;
        return;
      }
      response.set_content(ReadFile(file), "application/octet-stream");
    });
    server_.Start();
  }
  ~DeltaUpdateTest() override { SkipAutoProxy = false; }

  fs::path Application() const { return folder_ / "launcher" / "Zelk"; }
  std::string Url() const { return server_.base_url() + kArchivePath; }

  // Installs `files` as a full install does, which writes the index.
  void Install(const ReleaseFiles& files) {
    const fs::path archive = folder_ / "launcher" / "Zelk.zip";
    PackRelease(files, archive);
    ASSERT_TRUE(InstallApplication(archive, Application(), context_)) << log_.str();
  }
  // Serves `files` packed as the new release; returns the archive's length.
  uint64_t Serve(const ReleaseFiles& files) {
    PackRelease(files, served_);
    return fs::file_size(served_);
  }
  uint64_t Served() const { return fs::file_size(served_); }

  // Fetch and, when it holds, install; "fell back" when the fetch did not hold.
  std::string Update() {
    DeltaUpdate delta(Application(), logger_);
    ReleaseVerifier verifier({}, logger_);
    if (!delta.Fetch(Url(), verifier, download_percent_)) return "fell back";
    return delta.Install(context_) ? "installed" : "failed";
  }

  std::string Log() const { return log_.str(); }

  // The log says the delta was not taken, for `reason`, and 1.0 is in place with nothing staged.
  void ExpectFellBackSaying(const std::string& reason) {
    const std::string log = Log();
    const size_t line = log.find("[info] Delta update not possible: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(reason, line), std::string::npos) << log;
    EXPECT_NE(log.find(". Downloading the whole archive", line), std::string::npos) << log;
    EXPECT_EQ(TreeOf(Application()), Release10());
    EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
  }

  ScopedEnvironment environment_;
  TempFolder folder_;
  TestCa ca_;
  HttpsServer server_{ca_.Issue()};
  fs::path served_ = folder_ / "served.zip";
  fs::path release_ = folder_ / "release";
  bool ranges_ = true;
  std::ostringstream log_;
  spdlog::logger logger_;
  nlohmann::json record_;
  std::atomic<int32_t> download_percent_{0};
  std::atomic<int32_t> extract_percent_{0};
  ArchiveInstallContext context_;
};

TEST_F(DeltaUpdateTest, FetchesOnlyTheChangedEntriesAndLeavesTheNewTreeExactly) {
  Install(Release10());
  EXPECT_TRUE(fs::exists(folder_ / "launcher" / "Zelk.index"));
  const uint64_t length = Serve(Release11());

  ASSERT_EQ(Update(), "installed") << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
  EXPECT_EQ(download_percent_.load(), 100);
  EXPECT_GE(extract_percent_.load(), 90);
  // Four entries changed or added: about 4 of 32 files, nowhere near the whole archive.
  EXPECT_LT(BytesSent(server_.requests(), kArchivePath, length), length / 5) << Log();
  EXPECT_NE(Log().find("[info] Delta update: 4 of 32 entries, "), std::string::npos) << Log();
  EXPECT_NE(Log().find(" of " + std::to_string(length) + " bytes"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
  EXPECT_FALSE(fs::exists(AsideFolderFor(Application())));

  // The index now describes 1.1: a second update to 1.1 fetches only what differs (nothing).
  log_.str("");
  ASSERT_EQ(Update(), "installed") << Log();
  EXPECT_NE(Log().find("Delta update: 0 of 32 entries, 0 of "), std::string::npos) << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
}

TEST_F(DeltaUpdateTest, AFileTheUserChangedIsFetchedAgain) {
  Install(Release10());
  Serve(Release10());
  // Same size, new time: the index no longer vouches for it, and its CRC-32 shows the change.
  std::string changed = ReadFile(Application() / "data/file5.bin");
  changed[0] = static_cast<char>(~changed[0]);
  WriteFile(Application() / "data/file5.bin", changed);
  fs::remove(Application() / "data/file6.bin");

  ASSERT_EQ(Update(), "installed") << Log();
  EXPECT_NE(Log().find("Delta update: 2 of 32 entries"), std::string::npos) << Log();
  EXPECT_EQ(TreeOf(Application()), Release10());
}

TEST_F(DeltaUpdateTest, FallsBackToTheFullDownloadSayingWhy) {
  const struct Case {
    const char* what;
    std::function<void(DeltaUpdateTest&)> arrange;
    const char* reason;
  } cases[] = {
      {"a server without ranges", [](DeltaUpdateTest& t) { t.ranges_ = false; },
       "the server does not answer byte ranges"},
      {"no index", [](DeltaUpdateTest& t) { fs::remove(t.folder_ / "launcher" / "Zelk.index"); },
       "there is no index of the installed application"},
      {"a damaged index",
       [](DeltaUpdateTest& t) { WriteFile(t.folder_ / "launcher" / "Zelk.index", "ZelkInstallIndex 1\nnonsense\n"); },
       "there is no index of the installed application"},
      {"most entries changed",
       [](DeltaUpdateTest& t) {
         ReleaseFiles files = Release10();
         for (auto& [name, content] : files) content += "x";
         t.Serve(files);
       },
       "the changed entries make up more than half of the archive"},
      {"a name leading outside",
       [](DeltaUpdateTest& t) {
         ZipBuilder().File("Zelk.exe", "x").File("../outside.txt", "x").Write(t.served_);
       },
       "leads outside the application folder"},
      {"a symbolic link",
       [](DeltaUpdateTest& t) { ZipBuilder().File("Zelk.exe", "x").Symlink("link", "/etc").Write(t.served_); },
       "is a symbolic link"},
      {"a file that is also a folder",
       [](DeltaUpdateTest& t) { ZipBuilder().File("a", "x").File("a/b", "y").Write(t.served_); },
       "as a file and as a folder"},
      {"not an archive", [](DeltaUpdateTest& t) { WriteFile(t.served_, std::string(5000, 'h')); },
       "no end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ranges_ = true;
    log_.str("");
    Install(Release10());
    Serve(Release11());
    c.arrange(*this);
    EXPECT_EQ(Update(), "fell back");
    ExpectFellBackSaying(c.reason);
    EXPECT_FALSE(fs::exists(folder_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(folder_ / "launcher" / "outside.txt"));
  }
}

// The directory vouches for data the server then sends otherwise: the fetched entry does not
// match the CRC-32 its directory record gives, and nothing of it stays.
TEST_F(DeltaUpdateTest, AnEntryWhoseDataDoesNotMatchItsCrcFallsBack) {
  Install(Release10());
  Serve(Release11());
  std::string archive = ReadFile(served_);
  // The last "version.txt" is the name in its directory record, 46 bytes after the record's
  // start; the CRC-32 sits 16 bytes after it.
  const size_t name = archive.rfind("version.txt");
  ASSERT_NE(name, std::string::npos);
  archive[name - 30] = static_cast<char>(~archive[name - 30]);
  WriteFile(served_, archive);

  EXPECT_EQ(Update(), "fell back");
  EXPECT_NE(Log().find("the data of version.txt does not match its CRC-32"), std::string::npos) << Log();
  EXPECT_EQ(TreeOf(Application()), Release10());
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
}

TEST_F(DeltaUpdateTest, AnUnchangedFileChangedAfterTheComparisonFailsTheInstallNotTheApplication) {
  Install(Release10());
  Serve(Release11());
  DeltaUpdate delta(Application(), logger_);
  ReleaseVerifier verifier({}, logger_);
  ASSERT_TRUE(delta.Fetch(Url(), verifier, download_percent_)) << Log();
  WriteFile(Application() / "data/file0.bin", "changed by the user meanwhile");
  EXPECT_FALSE(delta.Install(context_));
  EXPECT_NE(Log().find("changed during the update"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.0\r\n");
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
}

// An entry of a release in the table below: a file with its content and Unix mode (none: packed
// where there are no Unix modes), or a folder for a name that ends with "/".
struct ReleaseEntry {
  std::string name;
  std::string content;
  std::optional<unsigned> mode = 0644;
};
using Release = std::vector<ReleaseEntry>;

void PackEntries(const Release& release, const fs::path& archive) {
  ZipBuilder builder;
  for (const ReleaseEntry& entry : release) {
    if (entry.name.ends_with('/')) {
      builder.Folder(entry.name);
    } else {
      builder.File(entry.name, entry.content, entry.mode);
    }
  }
  builder.Write(archive);
}

// Every file and folder under `root`, by relative path, with its mode and, for a file, the
// SHA-256 of its bytes: "644 file 9f86d081..." or "755 folder".
std::map<std::string, std::string> TreeWithModes(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const auto mode = static_cast<unsigned>(item.symlink_status().permissions() & fs::perms::mask);
    std::ostringstream text;
    text << std::oct << mode;
    text << (item.is_directory() ? " folder" : " file " + Sha256HexOf(ReadFile(item.path())));
    tree[fs::relative(item.path(), root).generic_string()] = text.str();
  }
  return tree;
}

// Files that no update changes and that make the changed entries a small part of each archive,
// so that every pair below takes the delta path.
Release WithUnchangedBulk(Release release) {
  const DataFiles bulk{6, 4096, [](int i) { return "bulk/" + std::to_string(i) + ".bin"; }};
  for (int i = 0; i < bulk.count; ++i) release.push_back({bulk.name(i), bulk.Content(i)});
  return release;
}

// After an update through the delta path the tree is exactly what a full install of the new
// archive leaves: the same files and folders, bytes and modes. The installed files' own modes
// (which a hard link shares with the old tree) are never changed on the way.
TEST_F(DeltaUpdateTest, TheTreeADeltaLeavesIsTheTreeAFullInstallLeaves) {
  const struct Case {
    const char* what;
    Release old_release;
    Release new_release;
    std::function<void(const fs::path&)> user_change;  // on the installed tree, before the update
  } cases[] = {
      {"a mode-only change",
       {{"Zelk.exe", "the program", 0644}, {"tools/run.sh", "#!/bin/sh\n", 0755}, {"version.txt", "1.0.2\n"}},
       {{"Zelk.exe", "the program", 0755}, {"tools/run.sh", "#!/bin/sh\n", 0644}, {"version.txt", "1.0.3\n"}},
       {}},
      {"modes the user changed",
       {{"Zelk.exe", "the program", 0755}, {"data/a.bin", "a", 0644}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", 0755}, {"data/a.bin", "a", 0644}, {"version.txt", "1.1\n"}},
       [](const fs::path& installed) {
         fs::permissions(installed / "Zelk.exe", fs::perms(0600));
         fs::permissions(installed / "data/a.bin", fs::perms(04777));
       }},
      {"an archive without Unix modes after one with them",
       {{"Zelk.exe", "the program", 0700}, {"data/a.bin", "a", 0600}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", std::nullopt},
        {"data/a.bin", "a", std::nullopt},
        {"version.txt", "1.1\n", std::nullopt}},
       {}},
      {"a file that becomes a folder",
       {{"Zelk.exe", "the program", 0755}, {"plugins", "one file"}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", 0755}, {"plugins/", ""}, {"plugins/a.so", "a", 0755},
        {"version.txt", "1.1\n"}},
       {}},
      {"a folder that becomes a file",
       {{"Zelk.exe", "the program", 0755}, {"lib/one.so", "1"}, {"lib/two.so", "2"}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", 0755}, {"lib", "now a file"}, {"version.txt", "1.1\n"}},
       {}},
      {"empty files",
       {{"Zelk.exe", "the program", 0755}, {"empty.cfg", ""}, {"cache.db", "data"}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", 0755}, {"empty.cfg", "", 0600}, {"cache.db", ""}, {"logs/.keep", ""},
        {"version.txt", "1.1\n"}},
       {}},
      {"names with spaces and non-ASCII letters",
       {{"Zelk.exe", "the program", 0755}, {"Données de test/résumé été.txt", "ancien"},
        {"Ünïcödé space.bin", "kept"}, {"日本語 フォルダ/説明.txt", "説明", 0600}, {"version.txt", "1.0\n"}},
       {{"Zelk.exe", "the program", 0755}, {"Données de test/résumé été.txt", "nouveau"},
        {"Ünïcödé space.bin", "kept"}, {"日本語 フォルダ/説明.txt", "説明", 0644}, {"Ελληνικά ονόματα.txt", "νέο"},
        {"version.txt", "1.1\n"}},
       {}},
  };
  const fs::path full = folder_ / "full" / "Zelk";
  const fs::path witness = folder_ / "witness";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.str("");
    fs::remove_all(witness);
    fs::remove_all(full.parent_path());
    fs::create_directories(full.parent_path());

    const fs::path archive = folder_ / "launcher" / "Zelk.zip";
    PackEntries(WithUnchangedBulk(c.old_release), archive);
    ASSERT_TRUE(InstallApplication(archive, Application(), context_)) << Log();
    if (c.user_change) c.user_change(Application());
    // A second name for each installed file: its inode's mode, as the update leaves it.
    std::map<std::string, fs::perms> modes_before;
    for (const auto& item : fs::recursive_directory_iterator(Application())) {
      if (!item.is_regular_file()) continue;
      const std::string relative = fs::relative(item.path(), Application()).generic_string();
      fs::create_directories((witness / relative).parent_path());
      fs::create_hard_link(item.path(), witness / relative);
      modes_before[relative] = item.symlink_status().permissions();
    }

    PackEntries(WithUnchangedBulk(c.new_release), served_);
    ASSERT_EQ(Update(), "installed") << Log();
    PackEntries(WithUnchangedBulk(c.new_release), full.parent_path() / "Zelk.zip");
    ASSERT_TRUE(InstallApplication(full.parent_path() / "Zelk.zip", full, context_)) << Log();

    EXPECT_EQ(TreeWithModes(Application()), TreeWithModes(full));
    for (const auto& [relative, mode] : modes_before) {
      EXPECT_EQ(fs::status(witness / relative).permissions(), mode) << relative;
    }
    // An unchanged file whose mode is already right is still kept by a link, not copied.
    EXPECT_TRUE(fs::equivalent(witness / "bulk/0.bin", Application() / "bulk/0.bin"));
  }
}

// The same in a launcher that checks signed releases.
class SignedDeltaUpdateTest : public DeltaUpdateTest {
 public:
  fs::path Archive(const std::string& version) const { return release_ / "zelk" / ("Zelk-" + version + ".zip"); }
  fs::path List(const std::string& version) const {
    return Archive(version).string() + std::string(kEntryDigestsSuffix);
  }
  std::string UrlOf(const std::string& version) const {
    return server_.base_url() + "/zelk/Zelk-" + version + ".zip";
  }

  // Packs `files` as application `version`, signed with the test key; what its manifest says.
  ExpectedRelease Publish(const std::string& version, const ReleaseFiles& files) {
    fs::remove_all(app_);
    WriteTree(files, app_);
    const Published published =
        PackApplication({app_, version, release_, server_.base_url(), key_, std::nullopt});
    return {kZelkManifestPath, version, std::string(TrimAsciiWhitespace(ManifestLine3(published.manifest_text)))};
  }

  // Installs the published `version` as a full install does, which writes the index.
  void InstallPublished(const std::string& version) {
    ASSERT_TRUE(InstallApplication(Archive(version), Application(), context_)) << log_.str();
  }

  // Update() in a launcher with the test release key.
  std::string UpdateSigned(const ExpectedRelease& expected) {
    DeltaUpdate delta(Application(), logger_);
    ReleaseVerifier verifier(expected, logger_, public_key_);
    if (!delta.Fetch(UrlOf(expected.version), verifier, download_percent_)) return "fell back";
    return delta.Install(context_) ? "installed" : "failed";
  }

  // Writes `list` as the entry list of `expected`'s archive and gives the line signed for it.
  void SignList(ExpectedRelease& expected, const std::string& list) {
    WriteFile(List(expected.version), list);
    SignedRelease release = ParseSignatureLine(expected.signature_line)->release;
    release.entries_sha256_hex = Sha256HexOf(list);
    expected.signature_line = FormatSignatureLine(
        release, SignWithKeyFile(key_, ReleaseStatement(expected.manifest_path, expected.version, release)));
  }

  fs::path app_ = folder_ / "app";
  fs::path key_ = ZELK_TEST_RELEASE_KEY;
  std::string public_key_ = PublicKeyOf(key_);
};

TEST_F(SignedDeltaUpdateTest, FetchesOnlyTheChangedEntriesOfASignedReleaseAndAcceptsItsSequence) {
  Publish("1.0", Release10());
  InstallPublished("1.0");
  const ExpectedRelease release = Publish("1.1", Release11());
  ASSERT_EQ(ParseSignatureLine(release.signature_line)->release.sequence, 2u);

  ASSERT_EQ(UpdateSigned(release), "installed") << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
  EXPECT_NE(Log().find("[info] Delta update: 4 of 33 entries, "), std::string::npos) << Log();
  EXPECT_NE(Log().find("[info] Release signature verified for version 1.1 (sequence 2)"), std::string::npos)
      << Log();
  EXPECT_EQ(AcceptedReleaseSequence(kZelkManifestPath, logger_), 2u);
}

// The index vouches for a file by its size and time; a file whose data changed under the same
// size and time (a disk fault, a tool that keeps times) is read by a launcher that checks signed
// releases, found not to be the signed file, and fetched.
TEST_F(SignedDeltaUpdateTest, AKeptFileThatIsNotTheSignedFileIsFetched) {
  Publish("1.0", Release10());
  InstallPublished("1.0");
  const fs::path file = Application() / "data/file12.bin";
  const auto modified = fs::last_write_time(file);
  std::string content = ReadFile(file);
  content[100] ^= 1;
  WriteFile(file, content);
  fs::last_write_time(file, modified);

  ASSERT_EQ(UpdateSigned(Publish("1.1", Release11())), "installed") << Log();
  EXPECT_NE(Log().find("[info] Delta update: 5 of 33 entries, "), std::string::npos) << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
}

TEST_F(SignedDeltaUpdateTest, FallsBackToTheFullDownloadSayingWhy) {
  const struct Case {
    const char* what;
    std::function<void(SignedDeltaUpdateTest&, ExpectedRelease&)> arrange;
    const char* reason;
  } cases[] = {
      {"no list beside the archive", [](SignedDeltaUpdateTest& t, ExpectedRelease& r) { fs::remove(t.List(r.version)); },
       "the signed entry list could not be read"},
      {"a list that is not the signed one",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         WriteFile(t.List(r.version), ReadFile(t.List(r.version)) + std::string(64, 'a') + " 1 extra\n");
       },
       "the entry list does not match its signed digest"},
      {"a list longer than the archive's entries allow",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) { WriteFile(t.List(r.version), std::string(1 << 20, 'x')); },
       "the signed entry list is longer than the archive's entries allow"},
      {"a signed list that is malformed",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) { t.SignList(r, "Zelk entry digests v1\nnonsense\n"); },
       "the signed entry list is malformed"},
      {"a signed list without a file",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         std::string list = ReadFile(t.List(r.version));
         const size_t line = list.find(" data/new.bin\n");
         list.erase(list.rfind('\n', line) + 1, list.find('\n', line) - list.rfind('\n', line));
         t.SignList(r, list);
       },
       "the signed entry list does not name data/new.bin"},
      {"a signed list with a file the archive lacks",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         t.SignList(r, ReadFile(t.List(r.version)) + Sha256HexOf("") + " 0 data/ghost.bin\n");
       },
       "the signed entry list names files the archive does not hold"},
      {"a signed list giving another size",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         std::string list = ReadFile(t.List(r.version));
         list.replace(list.find(" 12 data/new.bin"), 16, " 13 data/new.bin");
         t.SignList(r, list);
       },
       "the signed entry list gives data/new.bin another size"},
      {"a fetched entry that is not the signed data",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         // The archive is replaced by one whose changed file has other bytes of the same size,
         // consistent with its own CRC-32.
         ReleaseFiles files = Release11();
         files["data/file3.bin"][1] ^= 1;
         PackRelease(files, t.Archive(r.version));
       },
       "the data of data/file3.bin does not match its signed digest"},
      {"a line without an entry list",
       [](SignedDeltaUpdateTest& t, ExpectedRelease& r) {
         SignedRelease release = ParseSignatureLine(r.signature_line)->release;
         release.entries_sha256_hex.reset();
         r.signature_line = FormatSignatureLine(
             release, SignWithKeyFile(t.key_, ReleaseStatement(r.manifest_path, r.version, release)));
       },
       "this launcher checks signed releases, and the release lists no signed entries"},
      {"a line changed after signing",
       [](SignedDeltaUpdateTest&, ExpectedRelease& r) {
         r.signature_line.replace(r.signature_line.find(" sequence=2 "), 12, " sequence=7 ");
       },
       "the release's signature does not hold (forged)"},
      {"an older release than one accepted",
       [](SignedDeltaUpdateTest& t, ExpectedRelease&) { StoreAcceptedReleaseSequence(kZelkManifestPath, 9, t.logger_); },
       "the release's signature does not hold (replayed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.str("");
    fs::remove_all(release_);
    fs::remove_all(folder_ / "config");
    Publish("1.0", Release10());
    InstallPublished("1.0");
    ExpectedRelease release = Publish("1.1", Release11());
    c.arrange(*this, release);
    EXPECT_EQ(UpdateSigned(release), "fell back");
    ExpectFellBackSaying(c.reason);
    EXPECT_EQ(Log().find("Release signature verified"), std::string::npos) << Log();
  }
}

TEST(InstallIndexTest, ParsesOnlyWhatItFormats) {
  const InstallIndex index = {{"Zelk.exe", {0x1c291ca3, 5, 1700000000123456789}},
                              {"data/a b.bin", {0, 0, -5}}};
  const std::string text = FormatInstallIndex(index);
  EXPECT_EQ(text,
            "ZelkInstallIndex 1\n1c291ca3 5 1700000000123456789 Zelk.exe\n00000000 0 -5 data/a b.bin\n");
  EXPECT_EQ(ParseInstallIndex(text), index);
  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"", "no header"},
      {"ZelkInstallIndex 2\n", "another format"},
      {"ZelkInstallIndex 1\n1c291ca3 5 1 a", "a line cut short"},
      {"ZelkInstallIndex 1\n1c291ca 5 1 a\n", "seven hex digits"},
      {"ZelkInstallIndex 1\n1c291ca3 -5 1 a\n", "a negative size"},
      {"ZelkInstallIndex 1\n1c291ca3 5 1 \n", "an empty path"},
      {"ZelkInstallIndex 1\n1c291ca3 5 1 a\tb\n", "a control character"},
      {"ZelkInstallIndex 1\n1c291ca3 5 1 a\n1c291ca3 5 1 a\n", "a path twice"},
      {"ZelkInstallIndex 1\n1c291ca3 5 x a\n", "a time that is no number"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ParseInstallIndex(c.text)) << c.why;
}

}  // namespace
