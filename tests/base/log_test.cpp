/*
 * These tests cover the logging setup. CreateLogFileSink writes lines in a fixed pattern with CRLF
 * endings, appends to an earlier file and rotates it at a size limit, and still gives a usable
 * sink when the file cannot be opened. CreateLogger returns unregistered debug-level loggers on
 * the shared sinks, and LogCapture adds a listener only while it exists. LoggerOn puts a logger on
 * one chosen sink so the file behaviour can be checked on its own.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <regex>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Sets level and flush threshold to debug, so every line at debug or above is on disk before
// ReadFile, and trace lines are dropped.
Logger LoggerOn(const spdlog::sink_ptr& sink, const std::string& name) {
  auto logger = std::make_unique<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

}  // namespace

TEST(LogTest, LinesUseTheDefaultPatternWithCrLfAndUtf8) {
  TempFolder folder;
  const auto path = folder / "zelk_launcher.txt";
  auto sink = CreateLogFileSink(path);
  auto logger = LoggerOn(sink, "class InstallStep");
  logger->info("Copying to {}", "/home/jürgen/Programs");
  logger->warn("careful");
  logger->debug("details");
  logger->trace("dropped");

  const std::string content = ReadFile(path);
  // The level appears as "warning", not "warn", and each line ends in CRLF.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[class InstallStep\] \[(info|warning|debug)\] [^\r\n]*\r\n)");
  std::string rest = content;
  int lines = 0;
  // Every match must begin at position 0, so the three lines must be back to back with nothing
  // between them. An empty rest afterwards rules out any trailing partial line.
  for (std::smatch match; std::regex_search(rest, match, line) && match.position() == 0;
       rest = match.suffix()) {
    ++lines;
  }
  EXPECT_EQ(lines, 3) << content;
  EXPECT_EQ(rest, "");
  EXPECT_NE(content.find("[info] Copying to /home/jürgen/Programs\r\n"), std::string::npos);
  EXPECT_NE(content.find("[warning] careful\r\n"), std::string::npos);
  EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST(LogTest, AppendsToAnEarlierFileAndRotatesWhenFull) {
  TempFolder folder;
  const auto path = folder / "zelk_launcher.txt";
  // The limit is 5 MiB. With the file 10 bytes short of it, the next line does not fit and
  // triggers rotation.
  const size_t limit = 5 * 1024 * 1024;
  WriteFile(path, std::string(limit - 10, 'x'));
  WriteFile(folder / "zelk_launcher.1.txt", "previous");
  WriteFile(folder / "zelk_launcher.2.txt", "oldest");
  {
    auto logger = LoggerOn(CreateLogFileSink(path), "main");
    logger->info("does not fit");
  }
  // Rotation shifts the main file to .1 and .1 to .2, and drops the oldest file. Two backups at
  // most are kept, so .3 never appears.
  EXPECT_EQ(fs::file_size(folder / "zelk_launcher.1.txt"), limit - 10);
  EXPECT_EQ(ReadFile(folder / "zelk_launcher.2.txt"), "previous");
  EXPECT_NE(ReadFile(path).find("does not fit"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "zelk_launcher.3.txt"));
}

TEST(LogTest, SizeOfAnEarlierFileCountsTowardsTheLimit) {
  TempFolder folder;
  const auto path = folder / "zelk_launcher.txt";
  // A 13-byte earlier file is far below the limit, so it is appended to rather than rotated.
  WriteFile(path, "earlier run\r\n");
  {
    auto logger = LoggerOn(CreateLogFileSink(path), "main");
    logger->info("this run");
  }
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.rfind("earlier run\r\n", 0), 0u);
  EXPECT_NE(content.find("this run"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "zelk_launcher.1.txt"));
}

TEST(LogTest, AnUnopenableFileGivesASinkThatDropsEverything) {
  TempFolder folder;
  // A regular file stands where a folder is expected, so the log path beneath it cannot be opened.
  WriteFile(folder / "not-a-folder", "");
  auto sink = CreateLogFileSink(folder / "not-a-folder" / "zelk_launcher.txt");
  // The sink is still non-null, and logging through it must not throw; passing means nothing
  // failed.
  ASSERT_NE(sink, nullptr);
  auto logger = LoggerOn(sink, "main");
  logger->info("goes nowhere");
  logger->error("still fine");
}

TEST(LogTest, LoggersOfTheSameNameShareTheFileFromSeveralThreads) {
  TempFolder folder;
  const auto path = folder / "zelk_launcher.txt";
  auto sink = CreateLogFileSink(path);
  std::vector<std::thread> threads;
  // Four threads each build their own logger on one sink and write 200 lines, 800 in all. Counting
  // CRLFs shows that no line was lost or merged.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink] {
      auto logger = LoggerOn(sink, "utility(Fetch())");
      for (int i = 0; i < 200; ++i) logger->info("line {}", i);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = ReadFile(path);
  size_t lines = 0;
  for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

// Calling CreateLogger twice with one name works because neither logger enters spdlog's registry,
// which refuses duplicate names.
TEST(LogTest, CreateLoggerIsUnregisteredAtLevelDebug) {
  auto first = CreateLogger("utility(Fetch())");
  auto second = CreateLogger("utility(Fetch())");
  EXPECT_EQ(first->level(), spdlog::level::debug);
  EXPECT_EQ(first->flush_level(), spdlog::level::debug);
  EXPECT_EQ(spdlog::get("utility(Fetch())"), nullptr);
  EXPECT_EQ(first->sinks(), GetLogSinks());
}

// A log capture hears every logger on the shared sinks while it lives, loggers made before it
// included, and leaves the listeners as it found them.
TEST(LogTest, ACaptureHearsEveryLoggerWhileItLives) {
  auto early = CreateLogger("class Early");
  // Loggers made before the capture are heard too, because the listener goes onto the shared sinks
  // and not onto each logger.
  const size_t listeners = LogListeners().sinks().size();
  {
    LogCapture capture;
    EXPECT_EQ(LogListeners().sinks().size(), listeners + 1);
    auto late = CreateLogger("class Late");
    early->info("made before");
    late->warn("made after");
    // Trace is below the loggers' debug level, so the capture never gets it.
    late->trace("below the level");
    EXPECT_THAT(capture.lines(), testing::ElementsAre(LogLine{"class Early", "info", "made before"},
                                                      LogLine{"class Late", "warning", "made after"}));
  }
  EXPECT_EQ(LogListeners().sinks().size(), listeners);
}
