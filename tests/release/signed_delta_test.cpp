// The update that fetches only the changed entries, in a launcher that checks signed releases:
// releases packed and signed by the release tool's own pack, served with byte ranges by a real
// HTTPS server. The delta path is taken only with the signed entry list, every fetched entry and
// every kept file is checked against it, and each way the list or the line can be wrong ends on
// the full download (which then checks the whole archive), saying why, with the installed
// application as it was.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <map>
#include <sstream>

#include "network/entry_digests.h"
#include "network/manifest_text.h"
#include "publish.h"
#include "shell/options.h"
#include "signing.h"
#include "steps/delta_update.h"
#include "support/https_server.h"
#include "support/release_fixture.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace {

// 1.0: twenty files of 4 KiB that compress poorly; 1.1 changes two, adds one and drops one.
const DataFiles kData{20, 4096, [](int i) { return "data/file" + std::to_string(i) + ".bin"; }};

ReleaseFiles Release10() {
  ReleaseFiles files = FirstRelease(kData);
  files["Zelk.exe"] = "the 1.0 program";
  return files;
}
ReleaseFiles Release11() {
  return NextRelease(Release10(), kData, {.grown = 3, .rewritten = 17, .added = "data/new.bin", .deleted = 9});
}

// Public: the rows of a table arrange the fixture through lambdas.
class SignedDeltaTest : public testing::Test {
 public:
  SignedDeltaTest()
      : logger_("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        context_{logger_, record_, extract_percent_} {
    logger_.set_pattern("[%l] %v");
    for (const char* name : kProxyEnvironmentVariables) environment_.Unset(name);
    environment_.Set("CURL_CA_BUNDLE", ca_.ca_file().string());
    // The accepted release sequences live in the per-user value store.
    environment_.Set("XDG_CONFIG_HOME", (folder_ / "config").string());
    SkipAutoProxy = true;
    fs::create_directories(folder_ / "launcher");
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
  ~SignedDeltaTest() override { SkipAutoProxy = false; }

  fs::path Application() const { return folder_ / "launcher" / "Zelk"; }
  fs::path Archive(const std::string& version) const { return release_ / "zelk" / ("Zelk-" + version + ".zip"); }
  fs::path List(const std::string& version) const {
    return Archive(version).string() + std::string(kEntryDigestsSuffix);
  }
  std::string Url(const std::string& version) const { return server_.base_url() + "/zelk/Zelk-" + version + ".zip"; }

  // Packs `files` as application `version`, signed with the test key; what its manifest says.
  ExpectedRelease Publish(const std::string& version, const ReleaseFiles& files) {
    fs::remove_all(app_);
    WriteTree(files, app_);
    const Published published =
        PackApplication({app_, version, release_, server_.base_url(), key_, std::nullopt});
    return {kZelkManifestPath, version, std::string(TrimAsciiWhitespace(ManifestLine3(published.manifest_text)))};
  }

  // Installs the published `version` as a full install does, which writes the index.
  void Install(const std::string& version) {
    ASSERT_TRUE(InstallApplication(Archive(version), Application(), context_)) << log_.str();
  }

  // Fetch and, when it holds, install; "fell back" when the fetch did not hold.
  std::string Update(const ExpectedRelease& expected) {
    DeltaUpdate delta(Application(), logger_, public_key_);
    if (!delta.Fetch(Url(expected.version), expected, download_percent_)) return "fell back";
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

  static std::string Sha256HexOf(const std::string& bytes) {
    Sha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.FinishHex();
  }

  std::string Log() const { return log_.str(); }

  ScopedEnvironment environment_;
  TempFolder folder_;
  TestCa ca_;
  HttpsServer server_{ca_.Issue()};
  fs::path app_ = folder_ / "app";
  fs::path release_ = folder_ / "release";
  fs::path key_ = ZELK_TEST_RELEASE_KEY;
  std::string public_key_ = PublicKeyOf(key_);
  std::ostringstream log_;
  spdlog::logger logger_;
  nlohmann::json record_;
  std::atomic<int32_t> download_percent_{0};
  std::atomic<int32_t> extract_percent_{0};
  ArchiveInstallContext context_;
};

TEST_F(SignedDeltaTest, FetchesOnlyTheChangedEntriesOfASignedReleaseAndAcceptsItsSequence) {
  Publish("1.0", Release10());
  Install("1.0");
  const ExpectedRelease release = Publish("1.1", Release11());
  ASSERT_EQ(ParseSignatureLine(release.signature_line)->release.sequence, 2u);

  ASSERT_EQ(Update(release), "installed") << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
  EXPECT_NE(Log().find("[info] Delta update: 4 of 23 entries, "), std::string::npos) << Log();
  EXPECT_NE(Log().find("[info] Release signature verified for version 1.1 (sequence 2)"), std::string::npos)
      << Log();
  EXPECT_EQ(AcceptedReleaseSequence(kZelkManifestPath, logger_), 2u);
}

// The index vouches for a file by its size and time; a file whose data changed under the same
// size and time (a disk fault, a tool that keeps times) is read by a launcher that checks signed
// releases, found not to be the signed file, and fetched.
TEST_F(SignedDeltaTest, AKeptFileThatIsNotTheSignedFileIsFetched) {
  Publish("1.0", Release10());
  Install("1.0");
  const fs::path file = Application() / "data/file12.bin";
  const auto modified = fs::last_write_time(file);
  std::string content = ReadFile(file);
  content[100] ^= 1;
  WriteFile(file, content);
  fs::last_write_time(file, modified);

  ASSERT_EQ(Update(Publish("1.1", Release11())), "installed") << Log();
  EXPECT_NE(Log().find("[info] Delta update: 5 of 23 entries, "), std::string::npos) << Log();
  EXPECT_EQ(TreeOf(Application()), Release11());
}

TEST_F(SignedDeltaTest, FallsBackToTheFullDownloadSayingWhy) {
  const struct Case {
    const char* what;
    std::function<void(SignedDeltaTest&, ExpectedRelease&)> arrange;
    const char* reason;
  } cases[] = {
      {"no list beside the archive", [](SignedDeltaTest& t, ExpectedRelease& r) { fs::remove(t.List(r.version)); },
       "the signed entry list could not be read"},
      {"a list that is not the signed one",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         WriteFile(t.List(r.version), ReadFile(t.List(r.version)) + std::string(64, 'a') + " 1 extra\n");
       },
       "the entry list does not match its signed digest"},
      {"a list longer than the archive's entries allow",
       [](SignedDeltaTest& t, ExpectedRelease& r) { WriteFile(t.List(r.version), std::string(1 << 20, 'x')); },
       "the signed entry list is longer than the archive's entries allow"},
      {"a signed list that is malformed",
       [](SignedDeltaTest& t, ExpectedRelease& r) { t.SignList(r, "Zelk entry digests v1\nnonsense\n"); },
       "the signed entry list is malformed"},
      {"a signed list without a file",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         std::string list = ReadFile(t.List(r.version));
         const size_t line = list.find(" data/new.bin\n");
         list.erase(list.rfind('\n', line) + 1, list.find('\n', line) - list.rfind('\n', line));
         t.SignList(r, list);
       },
       "the signed entry list does not name data/new.bin"},
      {"a signed list with a file the archive lacks",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         t.SignList(r, ReadFile(t.List(r.version)) + Sha256HexOf("") + " 0 data/ghost.bin\n");
       },
       "the signed entry list names files the archive does not hold"},
      {"a signed list giving another size",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         std::string list = ReadFile(t.List(r.version));
         list.replace(list.find(" 12 data/new.bin"), 16, " 13 data/new.bin");
         t.SignList(r, list);
       },
       "the signed entry list gives data/new.bin another size"},
      {"a fetched entry that is not the signed data",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         // The archive is replaced by one whose changed file has other bytes of the same size,
         // consistent with its own CRC-32.
         ReleaseFiles files = Release11();
         files["data/file3.bin"][1] ^= 1;
         PackRelease(files, t.Archive(r.version));
       },
       "the data of data/file3.bin does not match its signed digest"},
      {"a line without an entry list",
       [](SignedDeltaTest& t, ExpectedRelease& r) {
         SignedRelease release = ParseSignatureLine(r.signature_line)->release;
         release.entries_sha256_hex.reset();
         r.signature_line = FormatSignatureLine(
             release, SignWithKeyFile(t.key_, ReleaseStatement(r.manifest_path, r.version, release)));
       },
       "this launcher checks signed releases, and the release lists no signed entries"},
      {"a line changed after signing",
       [](SignedDeltaTest&, ExpectedRelease& r) {
         r.signature_line.replace(r.signature_line.find(" sequence=2 "), 12, " sequence=7 ");
       },
       "the release's signature does not hold (forged)"},
      {"an older release than one accepted",
       [](SignedDeltaTest& t, ExpectedRelease&) { StoreAcceptedReleaseSequence(kZelkManifestPath, 9, t.logger_); },
       "the release's signature does not hold (replayed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.str("");
    fs::remove_all(release_);
    fs::remove_all(folder_ / "config");
    Publish("1.0", Release10());
    Install("1.0");
    ExpectedRelease release = Publish("1.1", Release11());
    c.arrange(*this, release);
    EXPECT_EQ(Update(release), "fell back");
    const std::string log = Log();
    const size_t line = log.find("[info] Delta update not possible: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, line), std::string::npos) << log;
    EXPECT_NE(log.find(". Downloading the whole archive", line), std::string::npos) << log;
    EXPECT_EQ(TreeOf(Application()), Release10());
    EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
    EXPECT_EQ(log.find("Release signature verified"), std::string::npos) << log;
  }
}

}  // namespace
