// The records of failed uploads: kept in the cache folder, sent first by the next run, cleared
// once the service has taken them, bounded in count and age, and a damaged file is dropped.
#include "analytics/upload_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "analytics/analytics_manager.h"
#include "analytics_test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "2024-03-05T09:04:01Z" for `time`.
std::string DateText(std::time_t time) {
  char text[32];
  std::tm utc{};
  gmtime_r(&time, &utc);
  std::strftime(text, sizeof text, "%FT%TZ", &utc);
  return text;
}

std::string Line(int number, std::time_t date) {
  return json{{"date", DateText(date)}, {"n", number}}.dump();
}

std::vector<std::string> Lines(int first, int count, std::time_t date) {
  std::vector<std::string> lines;
  for (int i = first; i < first + count; ++i) lines.push_back(Line(i, date));
  return lines;
}

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  return text;
}

constexpr std::time_t kNow = 1'800'000'000;
constexpr std::time_t kDay = 24 * 60 * 60;

}  // namespace

TEST(UploadQueueText, DamagedTextIsRefusedWhole) {
  const struct {
    std::string text;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"", std::vector<std::string>{}},
      {"{\"a\":1}\n{\"b\":\"x\\ny\"}\n", std::vector<std::string>{"{\"a\":1}", "{\"b\":\"x\\ny\"}"}},
      {"{\"a\":1}\n{\"b\":2}", std::nullopt},    // cut short: the last line has no line feed
      {"{\"a\":1}\n\n{\"b\":2}\n", std::nullopt},  // an empty line
      {"{\"a\":1}\n[1,2]\n", std::nullopt},        // JSON, but not a record
      {"{\"a\":1}\n{\"a\":\n", std::nullopt},      // half a record
      {std::string("\0\0\0\0\n", 5), std::nullopt},  // zeroes from a crash of the file system
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseQueue(c.text), c.expected);
  }
}

TEST(UploadQueueText, RecordDatesAreReadInTheirOwnFormOnly) {
  const struct {
    std::string line;
    std::optional<std::time_t> expected;
  } cases[] = {
      {Line(0, kNow), kNow},
      {"{\"date\":\"1970-01-02T00:00:01Z\",\"n\":1}", kDay + 1},
      {"{\"date\":\"2024-02-30T00:00:00Z\"}", std::nullopt},  // no such day
      {"{\"date\":\"2024-03-05T25:04:01Z\"}", std::nullopt},  // no such hour
      {"{\"date\":\"2024-03-05 09:04:01\"}", std::nullopt},
      {"{\"date\":\"2024-03-05T09:04:01Zjunk\"}", std::nullopt},
      {"{\"date\":20240305}", std::nullopt},
      {"{\"n\":1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordDate(c.line), c.expected) << c.line;
}

TEST(UploadQueueText, KeepsTheLast500OfThirtyDays) {
  // Age: exactly 30 days is kept, a second more is not; an unreadable or future date is kept.
  const std::vector<std::string> aged = {
      Line(1, kNow - 30 * kDay - 1), Line(2, kNow - 30 * kDay), "{\"n\":3}", Line(4, kNow),
      Line(5, kNow + kDay)};
  EXPECT_EQ(BoundQueue(aged, kNow), (std::vector<std::string>{aged[1], aged[2], aged[3], aged[4]}));

  // Count: the oldest go first.
  const auto many = Lines(0, 503, kNow);
  EXPECT_EQ(BoundQueue(many, kNow), std::vector<std::string>(many.begin() + 3, many.end()));
  EXPECT_EQ(BoundQueue(Lines(0, 500, kNow), kNow), Lines(0, 500, kNow));
}

class UploadQueueTest : public AnalyticsTest {
 protected:
  // One run's report: `count` records marked with `run`.
  void Report(const std::string& run, int count = 2) {
    AnalyticsManager manager;
    for (int i = 0; i < count; ++i) manager.AddRecord(json{{"run", run}, {"i", i}});
    manager.SendRecords();
  }
  // "run/i" of every record in the last upload.
  std::vector<std::string> LastUploadMarks() const {
    std::vector<std::string> marks;
    for (const auto& record : LastUpload()) {
      marks.push_back(record.value("run", "?") + "/" + std::to_string(record.value("i", -1)));
    }
    return marks;
  }
  std::vector<std::string> QueuedLines() const {
    const auto lines = ParseQueue(ReadFile(queue_file()));
    EXPECT_TRUE(lines.has_value());
    return lines.value_or(std::vector<std::string>{});
  }
  void Unreachable() { environment_.Set("ZELK_ANALYTICS_PROXY_URL", "https://127.0.0.1:1"); }
  void Reachable() { environment_.Set("ZELK_ANALYTICS_PROXY_URL", receiver_->base_url()); }
};

// Two runs with the service out of reach, then one that reaches it: every record arrives once, in
// the order the runs made them, and nothing is left queued.
TEST_F(UploadQueueTest, RunsThatCouldNotReachTheServiceAreSentByTheNextOne) {
  Unreachable();
  Report("first");
  ASSERT_EQ(QueuedLines().size(), 2u);
  EXPECT_NE(log_.Find("[class AnalyticsManager] [info] Kept 2 analytics records in " +
                      queue_file().string() + " for the next run"),
            -1);
  Report("second");
  ASSERT_EQ(QueuedLines().size(), 4u);
  EXPECT_NE(log_.Find("Sending 2 queued analytics records before this run's 2"), -1);
  EXPECT_EQ(receiver_->request_count(), 0u);

  Reachable();
  const int first_line = static_cast<int>(log_.lines().size());
  Report("third");
  ASSERT_EQ(receiver_->request_count(), 1u);
  EXPECT_EQ(LastUploadMarks(), (std::vector<std::string>{"first/0", "first/1", "second/0", "second/1",
                                                         "third/0", "third/1"}));
  EXPECT_NE(log_.Find("[class AnalyticsManager] [info] Sending 4 queued analytics records before "
                      "this run's 2", first_line),
            -1);
  EXPECT_NE(log_.Find("[class AnalyticsManager] [info] Sent 4 queued analytics records", first_line), -1);
  EXPECT_FALSE(fs::exists(queue_file()));

  Report("fourth");
  EXPECT_EQ(LastUploadMarks(), (std::vector<std::string>{"fourth/0", "fourth/1"}));
  // Only the lock is left behind: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(queue_file().parent_path()), fs::directory_iterator()), 1);
}

// A refusal keeps the records; an answer the upload counts as success clears them. The table
// walks one profile through the answers in turn.
TEST_F(UploadQueueTest, OnlyAnAcceptedUploadClearsTheQueue) {
  const struct {
    int status;
    std::vector<std::string> sent;
    size_t queued_after;
  } answers[] = {
      {500, {"a/0", "a/1"}, 2},
      {202, {"a/0", "a/1", "b/0", "b/1"}, 4},  // 202 is not success
      {201, {"a/0", "a/1", "b/0", "b/1", "c/0", "c/1"}, 0},
      {201, {"d/0", "d/1"}, 0},  // never twice
      {500, {"e/0", "e/1"}, 2},
      {200, {"e/0", "e/1", "f/0", "f/1"}, 0},
  };
  std::string run = "a";
  for (const auto& answer : answers) {
    SCOPED_TRACE(run + " answered " + std::to_string(answer.status));
    SetResponse(answer.status, "{}");
    Report(run);
    EXPECT_EQ(LastUploadMarks(), answer.sent);
    if (answer.queued_after == 0) {
      EXPECT_FALSE(fs::exists(queue_file()));
    } else {
      EXPECT_EQ(QueuedLines().size(), answer.queued_after);
      struct stat info {};
      ASSERT_EQ(stat(queue_file().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    run[0]++;
  }
}

TEST_F(UploadQueueTest, AFullQueueDropsItsOldestRecords) {
  const std::time_t now = std::time(nullptr);
  fs::create_directories(queue_file().parent_path());
  WriteFile(queue_file(), Text(Lines(0, kQueueMaxRecords, now)));
  Unreachable();
  Report("new", 3);

  const auto queued = QueuedLines();
  ASSERT_EQ(queued.size(), kQueueMaxRecords);
  EXPECT_EQ(json::parse(queued.front())["n"], 3) << "records 0 to 2 made room";
  EXPECT_EQ(json::parse(queued[kQueueMaxRecords - 4])["n"], kQueueMaxRecords - 1);
  EXPECT_EQ(json::parse(queued.back())["run"], "new");
  EXPECT_NE(log_.Find("[class AnalyticsManager] [warning] Dropped the 3 oldest analytics records"), -1);

  Reachable();
  Report("next", 1);
  const auto sent = LastUpload();
  ASSERT_EQ(sent.size(), kQueueMaxRecords + 1);
  EXPECT_EQ(sent.front()["n"], 3);
  EXPECT_EQ(sent.back()["run"], "next");
}

TEST_F(UploadQueueTest, RecordsOlderThanThirtyDaysAreNotSent) {
  const std::time_t now = std::time(nullptr);
  fs::create_directories(queue_file().parent_path());
  WriteFile(queue_file(), Text({Line(1, now - 45 * kDay), Line(2, now - 31 * kDay),
                                Line(3, now - 29 * kDay), Line(4, now - 60)}));
  Report("now", 1);

  const auto sent = LastUpload();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["n"], 3);
  EXPECT_EQ(sent[1]["n"], 4);
  EXPECT_EQ(sent[2]["run"], "now");
  EXPECT_NE(log_.Find("Dropped 2 queued analytics records older than 30 days"), -1);
  EXPECT_NE(log_.Find("Sending 2 queued analytics records before this run's 1"), -1);
  EXPECT_FALSE(fs::exists(queue_file()));
}

// A damaged queue is dropped with a log line; the run's own records go out (or are kept) as if
// there had been none.
TEST_F(UploadQueueTest, ADamagedQueueIsDiscarded) {
  const struct {
    std::string name;
    std::string content;
    bool reachable;
  } cases[] = {
      {"cut short, then sent", "{\"n\":1}\n{\"n\":2", true},
      {"garbage, then kept", "\x89PNG\r\n\x1a\n", false},
      {"too large", std::string(kQueueMaxFileSize + 1, '\n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(queue_file().parent_path());
    WriteFile(queue_file(), c.content);
    const int first_line = static_cast<int>(log_.lines().size());
    const size_t requests_before = receiver_->request_count();
    c.reachable ? Reachable() : Unreachable();
    Report("own");

    EXPECT_NE(log_.Find("[class AnalyticsManager] [warning] Discarded the damaged analytics queue " +
                            queue_file().string(),
                        first_line),
              -1);
    EXPECT_EQ(log_.Find("queued analytics records", first_line), -1);
    if (c.reachable) {
      ASSERT_EQ(receiver_->request_count(), requests_before + 1);
      EXPECT_EQ(LastUploadMarks(), (std::vector<std::string>{"own/0", "own/1"}));
      EXPECT_FALSE(fs::exists(queue_file()));
    } else {
      EXPECT_EQ(QueuedLines().size(), 2u);
      fs::remove(queue_file());
    }
  }
}

// Without a usable cache folder the upload goes on as before, and says why nothing is kept.
TEST_F(UploadQueueTest, AnUnusableCacheFolderCostsOnlyTheKeeping) {
  WriteFile(home_ / "cache", "a file where the cache folder should be");
  Unreachable();
  Report("lost");
  EXPECT_NE(log_.Find("[class AnalyticsManager] [warning] Cannot create the analytics queue folder"), -1);
  EXPECT_NE(log_.Find("Could not send analytics data!"), -1);
  Reachable();
  Report("sent");
  EXPECT_EQ(LastUploadMarks(), (std::vector<std::string>{"sent/0", "sent/1"}));
}

// Another launcher that holds the queue (here: stopped in the middle of its upload) delays this
// one only for the lock's wait: it sends its own records alone and leaves the queue to the holder.
TEST_F(UploadQueueTest, AQueueHeldByAnotherLauncherIsLeftToIt) {
  const std::time_t now = std::time(nullptr);
  fs::create_directories(queue_file().parent_path());
  WriteFile(queue_file(), Text({Line(1, now)}));
  ExclusiveFileLock other(queue_file().parent_path() / "analytics_queue.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(other.held());

  Report("alone");
  EXPECT_EQ(LastUploadMarks(), (std::vector<std::string>{"alone/0", "alone/1"}));
  EXPECT_NE(log_.Find("[class AnalyticsManager] [warning] Cannot lock the analytics queue in " +
                      queue_file().parent_path().string()),
            -1);
  EXPECT_EQ(QueuedLines(), std::vector<std::string>{Line(1, now)});
}
