// The update that fetches only the changed entries, against a real HTTPS server that answers
// byte ranges (or ignores them), from an application installed by a real install: what it
// fetches, the tree it leaves, and each way it falls back to the full download, hostile archives
// among them.
#include "steps/delta_update.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <set>
#include <sstream>

#include "shell/options.h"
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

ReleaseFiles Release10() {
  ReleaseFiles files = FirstRelease(kData);
  files["Zelk.exe"] = "the 1.0 program";
  return files;
}
ReleaseFiles Release11() {
  return NextRelease(Release10(), kData, {.grown = 3, .rewritten = 17, .added = "data/new.bin", .deleted = 9});
}

// Public: the rows of a table arrange the fixture through lambdas.
class DeltaUpdateTest : public testing::Test {
 public:
  DeltaUpdateTest()
      : logger_("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        context_{logger_, record_, extract_percent_} {
    logger_.set_pattern("[%l] %v");
    for (const char* name : kProxyEnvironmentVariables) environment_.Unset(name);
    environment_.Set("CURL_CA_BUNDLE", ca_.ca_file().string());
    SkipAutoProxy = true;
    fs::create_directories(folder_ / "launcher");
    server_.server().Get(kArchivePath, [this](const httplib::Request& request, httplib::Response& response) {
      // Without ranges the whole file goes out, as from a server that does not know them.
      if (!ranges_) const_cast<httplib::Request&>(request).ranges.clear();
      response.set_content(ReadFile(served_), "application/zip");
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
    if (!delta.Fetch(Url(), {}, download_percent_)) return "fell back";
    return delta.Install(context_) ? "installed" : "failed";
  }

  std::string Log() const { return log_.str(); }

  ScopedEnvironment environment_;
  TempFolder folder_;
  TestCa ca_;
  HttpsServer server_{ca_.Issue()};
  fs::path served_ = folder_ / "served.zip";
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
    const std::string log = Log();
    const size_t line = log.find("[info] Delta update not possible: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, line), std::string::npos) << log;
    EXPECT_NE(log.find(". Downloading the whole archive", line), std::string::npos) << log;
    EXPECT_EQ(TreeOf(Application()), Release10());
    EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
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
  ASSERT_TRUE(delta.Fetch(Url(), {}, download_percent_)) << Log();
  WriteFile(Application() / "data/file0.bin", "changed by the user meanwhile");
  EXPECT_FALSE(delta.Install(context_));
  EXPECT_NE(Log().find("changed during the update"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.0\r\n");
  EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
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
