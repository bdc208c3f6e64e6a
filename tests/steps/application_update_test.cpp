// The application update task against a real HTTPS server: the delta first, the full download
// when the delta does not hold (or never, for a repair), then the install; the stages it answers
// and the time it counts for each.
#include "steps/application_update.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "base/options.h"
#include "steps/application_install.h"
#include "support/https_server.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using Stage = ApplicationUpdate::Stage;

namespace {

// Both the server route and ArchiveRequests use this path, and every offer points at it, so the
// three stay in step.
constexpr const char* kArchivePath = "/files/Zelk.zip";

class ApplicationUpdateTest : public testing::Test {
 protected:
  ApplicationUpdateTest()
      : logger_("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)) {
    logger_.set_pattern("[%l] %v");
    // With the proxy variables unset and CURL_CA_BUNDLE pointing at the test CA, a curl download
    // goes straight to the local server and accepts its certificate.
    for (const char* name : kProxyEnvironmentVariables) environment_.Unset(name);
    environment_.Set("CURL_CA_BUNDLE", ca_.ca_file().string());
    // SkipAutoProxy is a global, so the destructor resets it; otherwise it would carry over into
    // later tests.
    SkipAutoProxy = true;
    fs::create_directories(folder_ / "launcher");
    // The route answers 404 while served_ does not exist; the DownloadFailed case depends on this.
    // Otherwise it sends the file's current bytes.
    server_.server().Get(kArchivePath, [this](const httplib::Request&, httplib::Response& response) {
      if (!fs::exists(served_)) {
        response.status = 404;
        return;
      }
      response.set_content(ReadFile(served_), "application/zip");
    });
    server_.Start();
  }
  ~ApplicationUpdateTest() override { SkipAutoProxy = false; }

  fs::path Application() const { return folder_ / "launcher" / "Zelk"; }
  fs::path Archive() const { return folder_ / "launcher" / "Zelk.zip"; }
  ReleaseOffer Offer(const std::string& version) const {
    return {server_.base_url() + kArchivePath, version, ""};
  }
  ZipBuilder Release(const std::string& version) const {
    ZipBuilder release;
    release.File("Zelk.exe", "the program", 0755);
    // Each release has ten entries: the program, eight 4096-byte files of one letter each, and
    // version.txt. From 1.0 to 1.1 only version.txt differs, which is why the delta test expects
    // "1 of 10 entries".
    for (int i = 0; i < 8; ++i) release.File("data/" + std::to_string(i) + ".bin", std::string(4096, 'a' + i));
    return release.File("version.txt", version);
  }
  // Installs `version` as a full install does, which writes the index a delta needs.
  void InstallRelease(const std::string& version) {
    // The release is written to the same Archive() path the update is given.
    Release(version).Write(Archive());
    std::atomic<int32_t> percent{0};
    // On failure, ASSERT_TRUE ends only this helper, and the calling test goes on.
    ASSERT_TRUE(InstallApplication(Archive(), Application(), {logger_, record_, percent}));
  }

  // Polls every 2 ms until the update has ended; the distinct stages answered, in order.
  std::vector<Stage> Run(ApplicationUpdate& update) {
    std::vector<Stage> stages;
    // The loop runs at most 10,000 frames of 2 ms, about 20 seconds, and passes each Poll the same
    // 0.002 it sleeps. Repeated stages are collapsed: Downloading ×50, Installing ×20, Installed
    // gives {Downloading, Installing, Installed}. The loop stops at the first stage that is
    // neither Downloading nor Installing, so back() is the final stage.
    for (int frame = 0; frame < 10'000; ++frame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const Stage stage = update.Poll(0.002f);
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      if (stage != Stage::Downloading && stage != Stage::Installing) break;
    }
    return stages;
  }
  size_t ArchiveRequests() const {
    size_t count = 0;
    // The bool adds 0 or 1 per request, so only requests for the archive are counted.
    for (const auto& request : server_.requests()) count += request.path == kArchivePath;
    return count;
  }

  ScopedEnvironment environment_;
  TempFolder folder_;
  TestCa ca_;
  // Members are built in declaration order: server_ needs ca_, served_ needs folder_, and logger_
  // needs log_, all declared above them.
  HttpsServer server_{ca_.Issue()};
  fs::path served_ = folder_ / "served.zip";
  std::ostringstream log_;
  spdlog::logger logger_;
  // The record starts as succeeded, so a test can check that the update leaves it that way.
  nlohmann::json record_ = {{"result", "succeeded"}};
};

TEST_F(ApplicationUpdateTest, TakesTheDeltaWhenItHolds) {
  // Installing 1.0 first writes the index, which the delta needs to hold.
  InstallRelease("1.0");
  Release("1.1").Write(served_);
  ApplicationUpdate update;
  update.Start(Offer("1.1"), Archive(), Application(), false, logger_, record_, {});
  const std::vector<Stage> stages = Run(update);
  EXPECT_EQ(stages.back(), Stage::Installed) << log_.str();
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.1");
  EXPECT_NE(log_.str().find("[info] Delta update: 1 of 10 entries"), std::string::npos) << log_.str();
  // With no archive left at Archive(), the update took the delta path.
  EXPECT_FALSE(fs::exists(Archive())) << "nothing downloaded whole";
  EXPECT_EQ(update.download_percent(), 100);
  EXPECT_EQ(record_["result"], "succeeded");
}

// No index: the delta does not hold, and the whole archive is downloaded and installed; the log
// says so in that order.
TEST_F(ApplicationUpdateTest, FallsBackToTheFullDownloadThenInstalls) {
  // Nothing is installed beforehand, so there is no index and the delta cannot hold.
  Release("1.1").Write(served_);
  ApplicationUpdate update;
  update.Start(Offer("1.1"), Archive(), Application(), false, logger_, record_, {});
  const std::vector<Stage> stages = Run(update);
  EXPECT_EQ(stages.back(), Stage::Installed) << log_.str();
  EXPECT_EQ(stages.front(), Stage::Downloading);
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.1");
  const std::string log = log_.str();
  const size_t fell_back = log.find("[info] Delta update not possible: there is no index");
  const size_t downloaded = log.find("[info] Download completed");
  const size_t installed = log.find("[info] Extraction completed");
  // fell_back and installed are each checked against npos. A missing "Download completed" gives
  // npos, and that fails the second EXPECT_LT.
  ASSERT_NE(fell_back, std::string::npos) << log;
  EXPECT_LT(fell_back, downloaded) << log;
  EXPECT_LT(downloaded, installed) << log;
  EXPECT_NE(installed, std::string::npos) << log;
  EXPECT_EQ(update.download_percent(), 100);
  EXPECT_GT(update.download_seconds(), 0);
}

// A repair installs afresh: the delta is never tried, though it would hold.
TEST_F(ApplicationUpdateTest, AWholeArchiveUpdateNeverTriesTheDelta) {
  InstallRelease("1.0");
  Release("1.1").Write(served_);
  ApplicationUpdate update;
  // true asks for the whole archive, so the delta is skipped even though the installed 1.0 has an
  // index.
  update.Start(Offer("1.1"), Archive(), Application(), true, logger_, record_, {});
  EXPECT_EQ(Run(update).back(), Stage::Installed) << log_.str();
  EXPECT_EQ(log_.str().find("Delta update"), std::string::npos) << log_.str();
  // Exactly one request for the archive means one whole download and no range requests.
  EXPECT_EQ(ArchiveRequests(), 1u);
  EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.1");
}

TEST_F(ApplicationUpdateTest, AFailedDownloadOrInstallEndsThereAndKeepsTheApplication) {
  const struct {
    const char* what;
    std::string served;  // empty: nothing served (404)
    Stage end;
  } cases[] = {
      {"no archive on the server", "", Stage::DownloadFailed},
      {"an archive that is no ZIP file", "<html>503</html>", Stage::InstallFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reinstalls 1.0 and clears served_, so nothing carries over from the case before.
    InstallRelease("1.0");
    fs::remove(served_);
    // The HTML bytes download without error but are no ZIP file, so the failure comes at install.
    if (!c.served.empty()) WriteFile(served_, c.served);
    ApplicationUpdate update;
    update.Start(Offer("1.1"), Archive(), Application(), false, logger_, record_, {});
    const std::vector<Stage> stages = Run(update);
    EXPECT_EQ(stages.back(), c.end) << log_.str();
    EXPECT_EQ(ReadFile(Application() / "version.txt"), "1.0");
    EXPECT_FALSE(fs::exists(StagingFolderFor(Application())));
    // Download time is counted even when the update ends in failure.
    EXPECT_GT(update.download_seconds(), 0);
  }
}

}  // namespace
