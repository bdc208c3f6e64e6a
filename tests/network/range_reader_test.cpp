// Reading parts of a release file by byte ranges, from a server that answers them as the release
// tool's server does (ChooseByteRange), and from servers that do not: one without ranges, one
// that stalls, one whose answers end short, and a read stopped by the run's stop token.
#include "network/range_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "byte_range.h"
#include "network_fixture.h"
#include "support/flaky_file.h"

namespace {

constexpr size_t kSize = 256 * 1024;

// A release file answered by the release tool's range rules. Answer n (from 0) may be cut after
// `cut(n)` bytes of its body (the connection closes), after `at_cut` ran. The fields a test
// changes are read and written under `mutex`.
struct RangedFile {
  std::string content = RandomBytes(kSize);
  std::string etag = "\"v1\"";
  bool ranges = true;
  std::function<std::optional<size_t>(size_t)> cut;
  std::function<void()> at_cut;

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> asked;  // Range, If-Range of each request
};

void ServeRanged(HttpsServer& server, const std::string& path, RangedFile& file) {
  server.server().Get(path, [&file](const httplib::Request& request, httplib::Response& response) {
    const std::string range = request.get_header_value("Range");
    const std::string if_range = request.get_header_value("If-Range");
    std::unique_lock lock(file.mutex);
    const size_t n = file.asked.size();
    file.asked.emplace_back(range, if_range);
    const std::string etag = file.etag;
    const bool ranges = file.ranges;
    const std::optional<size_t> cut = file.cut ? file.cut(n) : std::nullopt;
    const std::function<void()> at_cut = file.at_cut;
    lock.unlock();
    // cpp-httplib would answer the range itself; the release tool's rules decide here.
    const_cast<httplib::Request&>(request).ranges.clear();
    const ByteRangeAnswer answer =
        ChooseByteRange(ranges ? range : "", if_range, etag, "", file.content.size());
    response.status = answer.status;
    response.set_header("ETag", etag);
    const uint64_t first = answer.status == 206 ? answer.first : 0;
    const uint64_t length = answer.status == 206 ? answer.length : file.content.size();
    if (answer.status == 206) {
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(first + length - 1) + "/" +
                                               std::to_string(file.content.size()));
    }
    response.set_content_provider(
        length, "application/octet-stream",
        [&file, first, cut, at_cut](size_t offset, size_t length, httplib::DataSink& sink) {
          if (cut && offset >= *cut) {
            if (at_cut) at_cut();
            return false;  // closes the connection
          }
          size_t piece = std::min<size_t>(length, 16 * 1024);
          if (cut) piece = std::min(piece, *cut - offset);
          return sink.write(file.content.data() + first + offset, piece);
        });
  });
}

class RangeReaderTest : public NetworkTest {
 protected:
  RangeReaderTest() { Serve(); }
  // A handler held at the gate lets go before the server stops.
  ~RangeReaderTest() override { gate_.Open(); }

  void Serve() {
    ServeRanged(server_, "/zelk/Zelk-2.0.zip", file_);
    server_.Start();
  }
  std::string Url() const { return server_.base_url() + "/zelk/Zelk-2.0.zip"; }
  std::vector<std::pair<std::string, std::string>> Asked() {
    std::lock_guard lock(file_.mutex);
    return file_.asked;
  }
  void Change(const std::function<void(RangedFile&)>& change) {
    std::lock_guard lock(file_.mutex);
    change(file_);
  }

  RangedFile file_;
  Gate gate_;  // outlives the server, whose handlers may wait at it
  HttpsServer server_{certificate_};
  Logger logger_ = CreateLogger("test");
};

TEST_F(RangeReaderTest, ReadsTheTailThenRangesGuardedByTheValidator) {
  RangeReader reader(Url(), *logger_);
  EXPECT_EQ(reader.ReadTail(100), file_.content.substr(kSize - 100));
  EXPECT_EQ(reader.length(), kSize);
  EXPECT_EQ(reader.ReadAll(1000, 50'000), file_.content.substr(1000, 50'000));
  EXPECT_EQ(reader.ReadAll(kSize - 1, 1), file_.content.substr(kSize - 1));
  // A tail longer than the file is the whole file.
  RangeReader whole(Url(), *logger_);
  EXPECT_EQ(whole.ReadTail(kSize * 2), file_.content);
  EXPECT_FALSE(reader.ranges_ignored());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bytes=-100", ""},
      {"bytes=1000-50999", "\"v1\""},
      {"bytes=" + std::to_string(kSize - 1) + "-" + std::to_string(kSize - 1), "\"v1\""},
      {"bytes=-" + std::to_string(kSize * 2), ""},
  };
  EXPECT_EQ(Asked(), expected);
  EXPECT_EQ(Messages("test"), std::vector<std::string>{});

  // Ranges past the file's end are not asked for.
  EXPECT_EQ(reader.ReadAll(kSize - 10, 11), std::nullopt);
  EXPECT_EQ(reader.ReadAll(kSize, 1), std::nullopt);
  EXPECT_EQ(Asked().size(), expected.size());
}

TEST_F(RangeReaderTest, ASinkThatRefusesEndsTheRead) {
  RangeReader reader(Url(), *logger_);
  ASSERT_TRUE(reader.ReadTail(10));
  size_t received = 0;
  EXPECT_FALSE(reader.Read(0, 100'000, [&received](std::string_view piece) {
    received += piece.size();
    return false;
  }));
  EXPECT_GT(received, 0u);
  EXPECT_EQ(Asked().size(), 2u) << "a refusal is not resumed";
}

TEST_F(RangeReaderTest, AServerWithoutRangesIsToldApart) {
  Change([](RangedFile& file) { file.ranges = false; });
  RangeReader reader(Url(), *logger_);
  EXPECT_EQ(reader.ReadTail(100), std::nullopt);
  EXPECT_TRUE(reader.ranges_ignored());
  EXPECT_EQ(reader.length(), 0u);
  EXPECT_FALSE(reader.ReadAll(0, 10)) << "nothing is read before the length is known";
  EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(RangeReaderTest, AFileReplacedAfterTheTailIsRefused) {
  RangeReader reader(Url(), *logger_);
  ASSERT_TRUE(reader.ReadTail(100));
  Change([](RangedFile& file) { file.etag = "\"v2\""; });
  // The server answers the If-Range "v1" with the whole new file (200).
  EXPECT_EQ(reader.ReadAll(0, 1000), std::nullopt);
  EXPECT_TRUE(reader.ranges_ignored());
  EXPECT_EQ(Asked().size(), 2u) << "a refused answer is not resumed";
}

// An answer that ends before its range does: the read goes on from the bytes received, while each
// attempt brings some; one that brings none ends it.
TEST_F(RangeReaderTest, AShortBodyIsResumedWhileItGetsFurther) {
  const struct {
    const char* name;
    std::function<std::optional<size_t>(size_t)> cut;  // of answer n after the tail's (0)
    bool read;
    std::vector<std::string> ranges;  // of the reads after the tail
  } cases[] = {
      {"cut once", [](size_t n) -> std::optional<size_t> {
         if (n == 1) return 30'000;
         return std::nullopt;
       },
       true, {"bytes=1000-100999", "bytes=31000-100999"}},
      {"cut twice", [](size_t n) -> std::optional<size_t> {
         if (n == 1) return 30'000;
         if (n == 2) return 10'000;
         return std::nullopt;
       },
       true, {"bytes=1000-100999", "bytes=31000-100999", "bytes=41000-100999"}},
      {"always cut where it was", [](size_t n) -> std::optional<size_t> {
         if (n == 1) return 30'000;
         if (n >= 2) return 0;
         return std::nullopt;
       },
       false, {"bytes=1000-100999", "bytes=31000-100999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Change([&c](RangedFile& file) {
      file.asked.clear();
      file.cut = c.cut;
    });
    log_.Clear();
    RangeReader reader(Url(), *logger_);
    ASSERT_TRUE(reader.ReadTail(10));
    std::string bytes;
    EXPECT_EQ(reader.Read(1000, 100'000,
                          [&bytes](std::string_view piece) {
                            bytes += piece;
                            return true;
                          }),
              c.read);
    if (c.read) {
      EXPECT_TRUE(bytes == file_.content.substr(1000, 100'000));
    }
    std::vector<std::string> ranges;
    for (const auto& [range, if_range] : Asked()) {
      if (range != "bytes=-10") ranges.push_back(range);
      EXPECT_EQ(if_range, range == "bytes=-10" ? "" : "\"v1\"");
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_GE(log_.Find("[test] [warning] Reading " + Url() + " interrupted at byte 31000: resuming"), 0);
  }
}

// The stop token ends a read whose server holds the connection, at once and for good.
TEST_F(RangeReaderTest, AStopEndsAReadThatWaits) {
  std::stop_source stop;
  Change([&](RangedFile& file) {
    file.cut = [](size_t n) -> std::optional<size_t> {
      if (n == 1) return 20'000;
      return std::nullopt;
    };
    file.at_cut = [this, &stop] {
      stop.request_stop();
      gate_.Wait();
    };
  });
  RangeReader reader(Url(), *logger_, stop.get_token());
  ASSERT_TRUE(reader.ReadTail(10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.ReadAll(0, 100'000), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Asked().size(), 2u) << "a stopped read is not resumed";
  EXPECT_FALSE(log_.Contains("resuming"));
}

// A server that sends part of a range and then nothing: after the stall limit (30 s without a
// byte) the request ends, and the read goes on from the bytes received.
TEST_F(RangeReaderTest, AStalledAnswerIsAbandonedAndResumed) {
  Change([&](RangedFile& file) {
    file.cut = [](size_t n) -> std::optional<size_t> {
      if (n == 1) return 20'000;
      return std::nullopt;
    };
    file.at_cut = [this] { gate_.Wait(); };
  });
  RangeReader reader(Url(), *logger_);
  ASSERT_TRUE(reader.ReadTail(10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.ReadAll(0, 100'000), file_.content.substr(0, 100'000));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(kTransferStallLimitUs));
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].first, "bytes=20000-99999");
  EXPECT_GE(log_.Find("[test] [error] libcurl result code: (42)"), 0);
  EXPECT_GE(log_.Find("[test] [warning] Reading " + Url() + " interrupted at byte 20000: resuming"), 0);
}

}  // namespace
