// Servers that stop sending: Fetch gives up after its 20-second limit, Download after 30 seconds
// without a new byte. Each case takes that long.
#include <gtest/gtest.h>

#include "network/download.h"
#include "network/utility.h"
#include "network_fixture.h"

namespace {

using StallTest = NetworkTest;
using Clock = std::chrono::steady_clock;

// Elapsed time from `start` in fractional seconds, read from the steady clock so a change to the
// system clock cannot shorten or stretch it.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(StallTest, FetchGivesUpOnASilentServerAfter20Seconds) {
  Gate gate;
  HttpsServer server(certificate_);
  server.server().Get("/core/LauncherRelease.txt",
                      [&](const httplib::Request&, httplib::Response& response) {
                        // The handler blocks here, so the client receives neither a status line
                        // nor a byte while the gate stays shut.
                        gate.Wait();
                        response.set_content("5\n", "text/plain");
                      });
  server.Start();
  // Locals are destroyed in reverse order, so the opener goes before the server, while a handler
  // may still be waiting on the gate.
  const GateOpener opener(gate);

  const auto start = Clock::now();
  EXPECT_EQ(Fetch(server.base_url() + "/core/LauncherRelease.txt"), "");
  // Only a lower bound is checked: the limit must not fire early, and how late it fires is left
  // open.
  EXPECT_GE(SecondsSince(start), 20.0);
  const auto messages = Messages("utility(Fetch())");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "libcurl result code: (28)");
  EXPECT_TRUE(messages[1].starts_with("Operation timed out after ")) << messages[1];
  // One request only: Fetch did not retry after the timeout.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(StallTest, DownloadAbandonsAServerThatSendsNothingFor30Seconds) {
  Gate gate;
  HttpsServer server(certificate_);
  server.server().Get("/Zelk.zip", [&](const httplib::Request&, httplib::Response& response) {
    gate.Wait();
    response.set_content("zip", "application/octet-stream");
  });
  server.Start();
  const GateOpener opener(gate);

  // Starts at 64 rather than 0, so the check below shows that Download left the progress value
  // alone when no byte arrived.
  std::atomic<int32_t> percent = 64;
  const auto destination = folder_ / "Zelk.zip";
  const auto start = Clock::now();
  EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_GE(SecondsSince(start), 30.0);
  EXPECT_EQ(Messages("download(Download())"),
            (std::vector<std::string>{"libcurl result code: (42)", "Callback aborted\n"}));
  EXPECT_EQ(percent.load(), 64);
  // Nothing reached the destination file.
  EXPECT_EQ(ReadFile(destination), "");
}

TEST_F(StallTest, DownloadAbandonsAServerThatStopsMidBody) {
  Gate gate;
  // One million bytes are announced but only the first 250,000 are served; 250,000 of 1,000,000 is
  // the 25 percent expected below.
  const std::string content(1000 * 1000, 'z');
  const size_t sent = 250 * 1000;
  HttpsServer server(certificate_);
  server.server().Get("/Zelk.zip", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    // The first call, at offset 0, writes all `sent` bytes at
                                    // once; the next call comes at offset 250,000, stalls until
                                    // the gate opens, then ends the stream.
                                    if (offset >= sent) {
                                      gate.Wait();
                                      return false;
                                    }
                                    return sink.write(content.data() + offset, sent);
                                  });
  });
  server.Start();
  const GateOpener opener(gate);

  std::atomic<int32_t> percent = 0;
  const auto destination = folder_ / "Zelk.zip";
  EXPECT_FALSE(Download(server.base_url() + "/Zelk.zip", destination.string(), &percent));
  EXPECT_EQ(Messages("download(Download())"),
            (std::vector<std::string>{"libcurl result code: (42)", "Callback aborted\n"}));
  EXPECT_EQ(percent.load(), 25);
  // The bytes received before the stall stay in the file.
  EXPECT_EQ(ReadFile(destination).size(), sent);
}

}  // namespace
