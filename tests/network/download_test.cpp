/*
 * Drives Download(url, destination, &percent) against a local HTTPS server. The tests cover whole
 * and chunked bodies, non-200 answers, bad destinations, a dropped connection, refused writes and
 * non-HTTP schemes, and check the file left behind, the percentage and the logged messages. The
 * progress tests call OnTransferProgress directly with a TransferProgress record and a real easy
 * handle. They check the truncated percentage, the stop token and the stall limit.
 */
#include "network/download.h"

#include <gtest/gtest.h>

#include <random>

#include "network_fixture.h"

namespace {

using DownloadTest = NetworkTest;

// Seeding with the size makes each size's content repeatable between runs. The cast keeps only the
// low byte of each 32-bit draw.
std::string RandomBytes(size_t size) {
  std::mt19937 generator(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Serves `content` in 64 KiB pieces, with its length announced or (chunked) not.
void ServeInPieces(HttpsServer& server, const std::string& path, const std::string& content,
                   bool announce_length) {
  // A chunked provider must call sink.done() to end the body. The length-announced provider below
  // needs no such call, since the announced size ends the body.
  auto provider = [&content](size_t offset, httplib::DataSink& sink) {
    if (offset >= content.size()) {
      sink.done();
      return true;
    }
    // The last piece is the remainder. For 3 MiB + 7 bytes, that is a final piece of 7 bytes.
    const size_t piece = std::min<size_t>(64 * 1024, content.size() - offset);
    return sink.write(content.data() + offset, piece);
  };
  // The content is captured by reference, so the string must outlive every request the server
  // handles.
  server.server().Get(path, [&content, provider, announce_length](const httplib::Request&,
                                                                  httplib::Response& response) {
    if (announce_length) {
      response.set_content_provider(content.size(), "application/octet-stream",
                                    [&content](size_t offset, size_t, httplib::DataSink& sink) {
                                      const size_t piece =
                                          std::min<size_t>(64 * 1024, content.size() - offset);
                                      return sink.write(content.data() + offset, piece);
                                    });
    } else {
      response.set_chunked_content_provider("application/octet-stream", provider);
    }
  });
}

TEST_F(DownloadTest, AFileOfKnownSizeArrivesWholeAndEndsAt100) {
  const std::string content = RandomBytes(3 * 1024 * 1024 + 7);
  HttpsServer server(certificate_);
  ServeInPieces(server, "/Zelk.zip", content, true);
  server.Start();
  const auto destination = folder_ / "Zelk.zip";
  // The destination is first filled with a longer file, so a download that overwrote in place
  // without truncating would fail the comparison.
  WriteFile(destination, std::string(5 * 1024 * 1024, 'o'));  // an older, longer file is replaced

  std::atomic<int32_t> percent = 0;
  EXPECT_TRUE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_EQ(percent.load(), 100);
  EXPECT_TRUE(ReadFile(destination) == content);
  EXPECT_EQ(Messages("download(Download())"), std::vector<std::string>{});
}

TEST_F(DownloadTest, ABodyWithoutLengthLeavesThePercentageAlone) {
  const std::string content = RandomBytes(2 * 1024 * 1024);
  HttpsServer server(certificate_);
  ServeInPieces(server, "/ZelkLauncher.exe", content, false);
  server.Start();
  const auto destination = folder_ / "ZelkLauncher.tmp";

  // With no announced length the percentage cannot be computed. Starting at 37 shows it was not
  // touched, not even reset to 0.
  std::atomic<int32_t> percent = 37;
  EXPECT_TRUE(Download(server.base_url() + "/ZelkLauncher.exe", destination.string(),
                        &percent));
  EXPECT_EQ(percent.load(), 37);
  EXPECT_TRUE(ReadFile(destination) == content);
}

TEST_F(DownloadTest, ANon200StatusFailsQuietlyAndLeavesTheErrorBody) {
  HttpsServer server(certificate_);
  server.server().Get("/missing.zip", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("<h1>Not Found</h1>", "text/html");
  });
  server.server().Get("/moved.zip", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/missing.zip");
  });
  server.Start();

  std::atomic<int32_t> percent = 0;
  const auto destination = folder_ / "Zelk.zip";
  EXPECT_FALSE(Download(server.base_url() + "/missing.zip", destination.string(),
                         &percent));
  // The 404 body is still written to the destination.
  EXPECT_EQ(ReadFile(destination), "<h1>Not Found</h1>");
  EXPECT_FALSE(Download(server.base_url() + "/moved.zip", destination.string(),
                         &percent));
  // The 302 answer has no body, so the destination ends empty. It does not hold the 404 page the
  // redirect points to.
  EXPECT_EQ(ReadFile(destination), "");
  EXPECT_EQ(server.request_count(), 2u);  // the redirect was not followed
  EXPECT_EQ(Messages("download(Download())"), std::vector<std::string>{});
}

TEST_F(DownloadTest, AnUnwritableDestinationFailsBeforeAnyRequest) {
  HttpsServer server(certificate_);
  server.ServeText("/Zelk.zip", "zip");
  server.Start();
  // The three destinations are a missing parent folder, an existing folder and an empty path. Each
  // must be refused before any network work.
  const std::string destinations[] = {
      (folder_ / "no such folder" / "Zelk.zip").string(),
      folder_.path().string(),  // a folder
      "",
  };
  for (const auto& destination : destinations) {
    std::atomic<int32_t> percent = 12;
    EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination, &percent))
        << destination;
    EXPECT_EQ(percent.load(), 12);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "no such folder"));
  EXPECT_EQ(log_.lines(), std::vector<LogLine>{});  // not even proxy discovery ran
}

TEST_F(DownloadTest, AConnectionDroppedMidBodyFailsAndKeepsThePart) {
  const std::string content = RandomBytes(1024 * 1024);
  const size_t sent = 256 * 1024;
  HttpsServer server(certificate_);
  server.server().Get("/Zelk.zip", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    // Returning false makes httplib drop the connection after 256
                                    // KiB of the 1 MiB body.
                                    if (offset >= sent) return false;  // closes the connection
                                    return sink.write(content.data() + offset, 64 * 1024);
                                  });
  });
  server.Start();

  std::atomic<int32_t> percent = 0;
  const auto destination = folder_ / "Zelk.zip";
  EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_TRUE(ReadFile(destination) == content.substr(0, sent));
  // At most 256 KiB of 1024 KiB has arrived, which is 25 percent.
  EXPECT_LE(percent.load(), 25);
  // Without a validator the second attempt starts again, gets no further, and ends the download.
  EXPECT_EQ(server.request_count(), 2u);
  const auto messages = Messages("download(Download())");
  ASSERT_GE(messages.size(), 3u);
  // Code 18 is libcurl's CURLE_PARTIAL_FILE. The remaining count is 1048576 − 262144 = 786432.
  EXPECT_EQ(messages[0], "libcurl result code: (18)");
  EXPECT_EQ(messages[1], "transfer closed with 786432 bytes remaining to read\n");
  EXPECT_EQ(messages.back(), "Download of " + destination.string() + " brought no new bytes: giving up");
}

// Every write is checked: a device that refuses them (/dev/full answers ENOSPC, as a full disk
// does) fails the download, with or without an announced length, and names the cause.
TEST_F(DownloadTest, AWriteThatFailsFailsTheDownload) {
  const std::string content = RandomBytes(200 * 1024);
  HttpsServer server(certificate_);
  ServeInPieces(server, "/known.zip", content, true);
  ServeInPieces(server, "/chunked.zip", content, false);
  server.Start();
  // Both paths are checked because the length-announced and chunked bodies reach the write through
  // different amounts of known size.
  for (const std::string path : {"/known.zip", "/chunked.zip"}) {
    log_.Clear();
    std::atomic<int32_t> percent = 0;
    EXPECT_FALSE(Download(server.base_url() + path, "/dev/full", &percent))
        << path;
    const auto messages = Messages("download(Download())");
    ASSERT_EQ(messages.size(), 3u) << path;
    // The write failure is logged with its errno text before libcurl's code 23, CURLE_WRITE_ERROR.
    EXPECT_EQ(messages[0], "Failed to write /dev/full: No space left on device");
    EXPECT_EQ(messages[1], "libcurl result code: (23)");
  }
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreSpoken) {
  const auto secret = folder_ / "secret.txt";
  WriteFile(secret, "local file");
  const auto destination = folder_ / "ZelkLauncher.tmp";
  std::atomic<int32_t> percent = 0;
  EXPECT_FALSE(Download("file://" + secret.string(), destination.string(), &percent));
  EXPECT_EQ(ReadFile(destination), "");
  // Code 1 is CURLE_UNSUPPORTED_PROTOCOL.
  EXPECT_EQ(Messages("download(Download())"),
            (std::vector<std::string>{"libcurl result code: (1)",
                                      "Protocol \"file\" not supported or disabled in libcurl\n"}));
}

// The percentage is received × 100 / expected, truncated, so 999 of 1000 gives 99 and 1 of 3 gives
// 33. An expected size of 0 means unknown and leaves the value at 37. last_received is updated on
// every call.
TEST(DownloadProgressTest, PublishesTruncatedPercentagesOnlyForAKnownSize) {
  const struct {
    curl_off_t expected;
    curl_off_t received;
    int32_t percent;
  } cases[] = {
      {1000, 0, 0},      {1000, 999, 99},      {1000, 1000, 100}, {3, 1, 33},
      {3, 2, 66},        {0, 500, 37},  // no size announced: untouched
      {629145600, 629145599, 100},       // single precision rounds 99.99999984 up
      {629145600, 314572800, 50},
  };
  // A real easy handle is created because the callback may query it, for example for elapsed time.
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  for (const auto& c : cases) {
    std::atomic<int32_t> percent = 37;
    TransferProgress record{.handle = handle, .stalled_time = 0, .percent = &percent};
    EXPECT_EQ(OnTransferProgress(&record, c.expected, c.received, 0, 0), 0);
    EXPECT_EQ(percent.load(), c.percent) << c.expected << " " << c.received;
    EXPECT_EQ(record.last_received, c.received);
  }
  curl_easy_cleanup(handle);
}

// Closing the window ends a transfer at its next progress call, whatever it was doing.
TEST(DownloadProgressTest, AStopRequestAbortsTheTransfer) {
  CURL* handle = curl_easy_init();
  std::atomic<int32_t> percent = 0;
  std::stop_source stop;
  TransferProgress record{.handle = handle, .stalled_time = 0, .percent = &percent};
  record.stop = stop.get_token();
  EXPECT_EQ(OnTransferProgress(&record, 100, 10, 0, 0), 0);
  // After the stop request, any nonzero return makes libcurl abort the transfer on that progress
  // call.
  stop.request_stop();
  EXPECT_NE(OnTransferProgress(&record, 100, 20, 0, 0), 0);
  EXPECT_NE(OnTransferProgress(&record, 100, 30, 0, 0), 0) << "a stop is never taken back";
  curl_easy_cleanup(handle);
}

TEST(DownloadProgressTest, BytesArrivingResetTheStalledTime) {
  CURL* handle = curl_easy_init();
  std::atomic<int32_t> percent = 0;
  // Starting at 29 s of stall, new bytes (10 received against a last_received of 0) reset the
  // stall time to 0.
  TransferProgress record{.handle = handle, .stalled_time = 29'000'000, .percent = &percent};
  EXPECT_EQ(OnTransferProgress(&record, 0, 10, 0, 0), 0);
  EXPECT_EQ(record.stalled_time, 0);
  // A handle that has not run reports no elapsed time: the limit is only passed when the record
  // already holds more than 30 s.
  record.stalled_time = kTransferStallLimitUs;
  EXPECT_EQ(OnTransferProgress(&record, 0, 10, 0, 0), 0);
  record.stalled_time = kTransferStallLimitUs + 1;
  // The received count stays at 10, so nothing new arrived. One microsecond past the limit returns
  // 28, CURLE_OPERATION_TIMEDOUT.
  EXPECT_EQ(OnTransferProgress(&record, 0, 10, 0, 0), 28);
  curl_easy_cleanup(handle);
}

}  // namespace
