// Downloads that go on after a dropped connection: within one call by range requests guarded by
// If-Range, and across runs from the partial file and its side file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "network/download.h"
#include "network/partial_download.h"
#include "network/release_signature.h"
#include "network_fixture.h"
#include "base/log.h"
#include "support/flaky_file.h"

namespace fs = std::filesystem;

namespace {

// Samples a percentage while a download runs: did it ever move backwards (other than to 0)?
class PercentWatch {
 public:
  // Polls percent every 200 µs on its own thread and records any drop, except a drop to 0, which a
  // download that starts again may make. A change that comes and goes between two polls is not
  // seen.
  explicit PercentWatch(std::atomic<int32_t>& percent)
      : thread_([this, &percent] {
          int32_t last = 0;
          while (!done_) {
            const int32_t now = percent.load();
            if (now < last && now != 0) backwards_ = true;
            last = now;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // Joining here keeps the thread from outliving percent and this object when a test returns
  // before calling Stop.
  ~PercentWatch() { Stop(); }
  // Stop can be called more than once: a second call finds the thread already joined and returns
  // the same flag.
  bool Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return backwards_;
  }

 private:
  // These members are declared before thread_, so they are constructed before the thread starts
  // reading them.
  std::atomic<bool> done_{false};
  std::atomic<bool> backwards_{false};
  std::thread thread_;
};

class ResumeTest : public NetworkTest {
 protected:
  // Searches the whole captured log, so tests that loop clear it before each case.
  bool Logged(const std::string& text) const { return log_.Contains(text); }
};

// 4 MiB, so a cut at 30 % falls at byte 1258291.
constexpr size_t kSize = 4 * 1024 * 1024;

// Cut at 30 % and at 70 %: the second and third requests ask for the rest, guarded by the first
// answer's strong ETag (else its Last-Modified), and the file arrives whole with next to no byte twice.
TEST_F(ResumeTest, ADroppedConnectionGoesOnWhereTheFileEnds) {
  struct Case {
    const char* name;
    std::string etag;
    std::string last_modified;
    std::string validator;  // what If-Range carries
  };
  const std::string date = "Sat, 12 Dec 2026 10:00:00 GMT";
  // A weak ETag cannot guard a range request, so If-Range then carries Last-Modified, just as in
  // the case with no ETag.
  for (const Case& c : {Case{"etag", "\"abc\"", date, "\"abc\""},
                        Case{"last-modified only", "", date, date},
                        Case{"weak etag", "W/\"abc\"", date, date}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    FlakyFile file;
    file.content = std::make_shared<const std::string>(RandomBytes(kSize));
    file.etag = c.etag;
    file.last_modified = c.last_modified;
    const size_t cuts[] = {kSize * 3 / 10, kSize * 7 / 10};
    // The callback receives the request's index. Requests 0 and 1 are cut at 30 % and 70 %, which
    // is 1258291 and 2936012 bytes, and later requests run to the end.
    file.cut = [&](size_t n) -> std::optional<size_t> {
      if (n < 2) return cuts[n];
      return std::nullopt;
    };
    HttpsServer server(certificate_);
    Serve(server, "/Zelk.zip", file);
    server.Start();
    const fs::path destination = folder_ / "Zelk.zip";

    std::atomic<int32_t> percent = 0;
    PercentWatch watch(percent);
    EXPECT_TRUE(Download(server.base_url() + "/Zelk.zip", destination.string(),
                          &percent));
    // Progress may only climb across resumed attempts, and it must end at 100.
    EXPECT_FALSE(watch.Stop());
    EXPECT_EQ(percent.load(), 100);
    EXPECT_TRUE(ReadFile(destination) == *file.content);
    // At most 5 % of the file, here 209715 bytes, may travel twice.
    EXPECT_LE(file.sent.load(), kSize * 105 / 100);
    const std::string& validator = c.validator;
    ASSERT_EQ(file.requests(), 3u);
    // asked records each request's Range and If-Range values, and the first request carries
    // neither.
    EXPECT_EQ(file.asked[0], std::make_pair(std::string(), std::string()));
    EXPECT_EQ(file.asked[1], std::make_pair("bytes=" + std::to_string(cuts[0]) + "-", validator));
    EXPECT_EQ(file.asked[2], std::make_pair("bytes=" + std::to_string(cuts[1]) + "-", validator));
    // The interruption log gives the byte count reached, and the resume log numbers the third
    // request as attempt 3 of 5.
    EXPECT_TRUE(Logged("Download of " + destination.string() + " interrupted at " +
                       std::to_string(cuts[0]) + " of " + std::to_string(kSize) + " bytes"));
    EXPECT_TRUE(Logged("Resuming download of " + destination.string() + " from " +
                       std::to_string(cuts[1]) + " bytes (attempt 3 of 5)"));
  }
}

// A server without ranges answers every resumed request with the whole file: it starts again,
// and once an attempt gets no further than the one before, the download fails.
TEST_F(ResumeTest, AServerWithoutRangesThatDropsEveryTimeFails) {
  FlakyFile file;
  file.content = std::make_shared<const std::string>(RandomBytes(kSize));
  file.ranges = false;
  // Every request is cut at 40 %. Without range support the second attempt restarts from 0 and
  // reaches the same byte, which counts as no progress and ends the download.
  file.cut = [](size_t) -> std::optional<size_t> { return kSize * 4 / 10; };
  HttpsServer server(certificate_);
  Serve(server, "/Zelk.zip", file);
  server.Start();
  const fs::path destination = folder_ / "Zelk.zip";

  std::atomic<int32_t> percent = 0;
  EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_EQ(file.requests(), 2u);
  // The bytes of the last attempt stay in the destination when the download fails.
  EXPECT_TRUE(ReadFile(destination) == file.content->substr(0, kSize * 4 / 10));
  EXPECT_TRUE(Logged("The server ignored the range for " + destination.string() +
                     ": the download starts again from 0 of " + std::to_string(kSize) + " bytes"));
  EXPECT_TRUE(Logged("Download of " + destination.string() + " brought no new bytes: giving up"));
}

// The file changed between attempts: the server's If-Range check answers with the whole new
// file, which replaces the old bytes.
TEST_F(ResumeTest, AFileThatChangedBetweenAttemptsStartsAgain) {
  FlakyFile file;
  file.content = std::make_shared<const std::string>(RandomBytes(kSize, 1));
  // The changed file is 100 bytes longer than the first, so a result that mixed the two files or
  // kept the old length would not match.
  file.changed = std::make_shared<const std::string>(RandomBytes(kSize + 100, 2));
  file.changed_etag = "\"v2\"";
  // From request 1 on, the server holds the changed file under ETag "v2". A resume guarded by the
  // older validator therefore receives the whole new file.
  file.change_at = 1;
  file.cut = FlakyFile::FirstCutAt(kSize / 2);
  HttpsServer server(certificate_);
  Serve(server, "/Zelk.zip", file);
  server.Start();
  const fs::path destination = folder_ / "Zelk.zip";

  std::atomic<int32_t> percent = 0;
  EXPECT_TRUE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_TRUE(ReadFile(destination) == *file.changed);
  EXPECT_EQ(percent.load(), 100);
  ASSERT_EQ(file.requests(), 2u);
  // The resume still carries the validator from the first answer.
  EXPECT_EQ(file.asked[1].second, "\"v1\"");
  EXPECT_TRUE(Logged("The server ignored the range for " + destination.string()));
}

// An answer to a resumed request that does not continue the file is never appended.
TEST_F(ResumeTest, AResumedAnswerThatDoesNotFitFails) {
  struct Case {
    FlakyFile::Resumed resumed;
    std::string logged;
  };
  // kFromTheStart answers the range with bytes that begin at 0 instead of at the cut, and
  // kAs200WithRange gives status 200 to a ranged answer. The 1048576 in the log is kSize / 4, the
  // cut.
  for (const Case& c :
       {Case{FlakyFile::Resumed::kFromTheStart, "does not start at byte 1048576"},
        Case{FlakyFile::Resumed::kAs200WithRange, "with status 200 and the range"}}) {
    SCOPED_TRACE(c.logged);
    log_.Clear();
    FlakyFile file;
    file.content = std::make_shared<const std::string>(RandomBytes(kSize));
    file.resumed = c.resumed;
    file.cut = FlakyFile::FirstCutAt(kSize / 4);
    HttpsServer server(certificate_);
    Serve(server, "/Zelk.zip", file);
    server.Start();
    const fs::path destination = folder_ / "Zelk.zip";
    std::atomic<int32_t> percent = 0;
    EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination.string(),
                           &percent));
    EXPECT_EQ(file.requests(), 2u);
    EXPECT_TRUE(Logged(c.logged));
    // Nothing past the cut was written, so none of the unfitting bytes were appended.
    EXPECT_FALSE(ReadFile(destination).size() > kSize / 4);
  }
}

// Closing the window while a download waits to resume ends it at once, without another request.
TEST_F(ResumeTest, AStopRequestEndsTheDownloadBeforeItResumes) {
  std::stop_source stop;
  FlakyFile file;
  file.content = std::make_shared<const std::string>(RandomBytes(kSize));
  // The stop is requested while the first answer is still being sent, so the download sees it
  // where it would wait before resuming, and no second request follows.
  file.cut = [&stop](size_t n) -> std::optional<size_t> {
    if (n == 0) {
      stop.request_stop();
      return kSize / 3;
    }
    return std::nullopt;
  };
  HttpsServer server(certificate_);
  Serve(server, "/Zelk.zip", file);
  server.Start();
  std::atomic<int32_t> percent = 0;
  EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", (folder_ / "Zelk.zip").string(),
                         &percent, {.stop = stop.get_token()}));
  EXPECT_EQ(file.requests(), 1u);
}

// A run that fails keeps the bytes; the next one asks only for the rest.
TEST_F(ResumeTest, APartialDownloadIsKeptForTheNextRun) {
  FlakyFile file;
  file.content = std::make_shared<const std::string>(RandomBytes(kSize));
  file.cut = FlakyFile::FirstCutAt(kSize / 2);
  // Every request after the first is refused, so the first run fails with half the file kept.
  file.refuse_from = 1;
  HttpsServer server(certificate_);
  Serve(server, "/Zelk.zip", file);
  server.Start();
  const std::string url = server.base_url() + "/Zelk.zip";
  const fs::path destination = folder_ / "Zelk.zip";
  // The .partial file holds the bytes received so far. The .partial.info side file names the URL,
  // validator and total length, which a later run checks before it trusts those bytes.
  const fs::path partial = folder_ / "Zelk.zip.partial";
  const Logger logger = CreateLogger("test");
  std::atomic<int32_t> percent = 0;

  EXPECT_FALSE(DownloadKeepingPartial(url, destination.string(), &percent, {}, *logger));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(ReadFile(partial) == file.content->substr(0, kSize / 2));
  const auto record = ParsePartialRecord(ReadFile(folder_ / "Zelk.zip.partial.info"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->url, url);
  EXPECT_EQ(record->validator, "\"v1\"");
  EXPECT_EQ(record->length, static_cast<int64_t>(kSize));

  // Requests are served again. before marks where the second run's requests start in asked.
  file.refuse_from = SIZE_MAX;
  const size_t before = file.requests();
  EXPECT_TRUE(DownloadKeepingPartial(url, destination.string(), &percent, {}, *logger));
  EXPECT_TRUE(ReadFile(destination) == *file.content);
  // Success puts the finished file in place and removes both the partial file and its side file.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(folder_ / "Zelk.zip.partial.info"));
  EXPECT_EQ(file.asked[before].first, "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_LE(file.sent.load(), kSize * 105 / 100);
  EXPECT_TRUE(Logged("Resuming the partial download " + partial.string() + " at " +
                     std::to_string(kSize / 2) + " of " + std::to_string(kSize) + " bytes"));
}

// A download that computes its SHA-256 beside the transfer reads the bytes back as they are
// written: the digest is the finished file's, across resumed attempts, a file that starts
// again, and bytes kept from an earlier run.
TEST_F(ResumeTest, TheDigestComputedWhileTheFileArrivesIsTheFinishedFiles) {
  // Each case arranges the server differently. With hash set, the result carries the SHA-256 of
  // the finished file, and it must equal a fresh digest of what is on disk.
  const struct Case {
    const char* what;
    std::function<void(FlakyFile&)> arrange;
    bool earlier_run;  // a first run fails and leaves its partial file
  } cases[] = {
      {"dropped twice, resumed by ranges",
       [](FlakyFile& f) {
         f.cut = [](size_t n) -> std::optional<size_t> {
           // Requests 0 and 1 are cut at 30 % and 70 %, as in the first test.
           if (n < 2) return kSize * (3 + 4 * n) / 10;
           return std::nullopt;
         };
       },
       false},
      {"changed between attempts, written again",
       [](FlakyFile& f) {
         f.changed = std::make_shared<const std::string>(RandomBytes(kSize + 100, 2));
         f.changed_etag = "\"v2\"";
         f.change_at = 1;
         f.cut = FlakyFile::FirstCutAt(kSize / 2);
       },
       false},
      {"half kept by an earlier run",
       [](FlakyFile& f) {
         f.cut = FlakyFile::FirstCutAt(kSize / 2);
         f.refuse_from = 1;
       },
       true},
  };
  const Logger logger = CreateLogger("test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlakyFile file;
    file.content = std::make_shared<const std::string>(RandomBytes(kSize));
    c.arrange(file);
    HttpsServer server(certificate_);
    Serve(server, "/Zelk.zip", file);
    server.Start();
    const std::string url = server.base_url() + "/Zelk.zip";
    const fs::path destination = folder_ / "Zelk.zip";
    // Removing the destination stops one case's finished file from counting for the next.
    fs::remove(destination);
    std::atomic<int32_t> percent = 0;
    const DownloadOptions options{.hash = true};
    if (c.earlier_run) {
      const DownloadResult failed =
          DownloadKeepingPartial(url, destination.string(), &percent, options, *logger);
      // A failed result converts to false and has no digest, even though its bytes were kept.
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.sha256_hex, "") << "no digest of a failed download";
      file.refuse_from = SIZE_MAX;
    }
    const DownloadResult done =
        DownloadKeepingPartial(url, destination.string(), &percent, options, *logger);
    ASSERT_TRUE(done);
    EXPECT_EQ(done.sha256_hex, Sha256HexOf(ReadFile(destination)));
    // When the file changed on the server, the finished download must be the changed content.
    EXPECT_TRUE(ReadFile(destination) == (file.changed ? *file.changed : *file.content));
  }
}

// Bytes whose side file does not vouch for them are discarded before anything is asked for.
TEST_F(ResumeTest, APartialThatCannotBeTrustedIsDiscarded) {
  FlakyFile file;
  file.content = std::make_shared<const std::string>(RandomBytes(kSize));
  HttpsServer server(certificate_);
  Serve(server, "/Zelk.zip", file);
  server.Start();
  const std::string url = server.base_url() + "/Zelk.zip";
  const std::string length = std::to_string(kSize);
  struct Case {
    std::optional<std::string> side_file;
    size_t partial_bytes;
    std::string reason;
  };
  // Each side file fails in exactly one way: another URL, a missing final line break, no side file
  // at all, or a total of 999 bytes that the 1000 kept bytes already exceed.
  const Case cases[] = {
      {"ZelkPartialDownload 1\nhttps://127.0.0.1:1/Old.zip\n\"v1\"\n" + length + "\n", 1000,
       "the manifest names another URL"},
      {"ZelkPartialDownload 1\n" + url + "\n\"v1\"\n" + length, 1000, "its side file is damaged"},
      {std::nullopt, 1000, "it has no side file"},
      {"ZelkPartialDownload 1\n" + url + "\n\"v1\"\n999\n", 1000, "it does not fit its side file"},
  };
  const fs::path destination = folder_ / "Zelk.zip";
  const fs::path partial = folder_ / "Zelk.zip.partial";
  const Logger logger = CreateLogger("test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    log_.Clear();
    WriteFile(partial, std::string(c.partial_bytes, 'x'));
    if (c.side_file) WriteFile(folder_ / "Zelk.zip.partial.info", *c.side_file);
    const size_t before = file.requests();
    std::atomic<int32_t> percent = 0;
    EXPECT_TRUE(DownloadKeepingPartial(url, destination.string(), &percent, {}, *logger));
    EXPECT_TRUE(ReadFile(destination) == *file.content);
    // The first request after the discard asks for the whole file, with no Range.
    EXPECT_EQ(file.asked[before].first, "");
    EXPECT_TRUE(Logged("Discarding the partial download " + partial.string() + ": " + c.reason));
    EXPECT_FALSE(fs::exists(partial));
  }
}

// A side file is a format header, the URL, the validator and the length, each ending in a line
// feed, and a parse accepts only that shape.
TEST(PartialRecordTest, OnlyWhatTheLauncherWritesIsRead) {
  const PartialRecord record{"https://example.test/files/Zelk.zip", "\"5-abc\"", 1234};
  const std::string text = FormatPartialRecord(record);
  EXPECT_EQ(text, "ZelkPartialDownload 1\nhttps://example.test/files/Zelk.zip\n\"5-abc\"\n1234\n");
  const auto parsed = ParsePartialRecord(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->url, record.url);
  EXPECT_EQ(parsed->validator, record.validator);
  EXPECT_EQ(parsed->length, 1234);

  // Each text below breaks one rule. The cases are a missing final line feed, another format
  // number, a URL that is not HTTP or HTTPS, an empty validator, a carriage return or tab in a
  // field, and an extra or missing line. The rest are a length that is zero, negative, has a
  // leading zero or has 19 digits, and a very long URL.
  const std::string refused[] = {
      "",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n12",            // no final line break
      "ZelkPartialDownload 2\nhttps://a/Z.zip\n\"v\"\n12\n",          // another format
      "ZelkPartialDownload 1\nftp://a/Z.zip\n\"v\"\n12\n",            // not http(s)
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\n12\n",               // no validator
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\r\nX: y\n12\n",  // a header smuggled in
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n0\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n-5\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n012\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n1234567890123456789\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n12\nmore\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\"\n",
      "ZelkPartialDownload 1\nhttps://a/Z.zip\n\"v\tw\"\n12\n",
      "ZelkPartialDownload 1\nhttps://a/" + std::string(9000, 'z') + "\n\"v\"\n12\n",
  };
  for (const std::string& text : refused) {
    // Only the first 120 characters are printed, so the long-URL case keeps the message short.
    EXPECT_FALSE(ParsePartialRecord(text).has_value()) << text.substr(0, 120);
  }
}

}  // namespace
