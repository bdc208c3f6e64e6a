// What client text looks like once it reaches the server's log.
#include "log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogTextTest, EveryByteAClientChoseStaysOnOneInertLine) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"/core/ZelkRelease.txt", "/core/ZelkRelease.txt"},
      {"", ""},
      // A line of the server's own, forged by a path with a line feed (sent as %0A).
      {"/a\nZELK_ANALYTICS_API_KEY=forged", "/a\\x0aZELK_ANALYTICS_API_KEY=forged"},
      {"/a\r\n2026-01-01T00:00:00.000Z GET / 200", "/a\\x0d\\x0a2026-01-01T00:00:00.000Z\\x20GET\\x20/\\x20200"},
      // Terminal controls: ESC, the 8-bit CSI alone and as UTF-8 (U+009B), DEL, NUL.
      {"/\x1b[2J\x1b]0;title\x07", "/\\x1b[2J\\x1b]0;title\\x07"},
      {"/\x9b" "1m/\xc2\x9b" "1m", "/\\x9b1m/\\xc2\\x9b1m"},
      {std::string("/\x7f\0/", 4), "/\\x7f\\x00/"},
      {"/caf\xc3\xa9", "/caf\\xc3\\xa9"},
      {"/a b\tc", "/a\\x20b\\x09c"},
      // The escape character itself, so that a literal "\x0a" cannot pass for an escaped line feed.
      {"/\\x0a", "/\\x5cx0a"},
      {"GET", "GET"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.text), c.expected) << c.expected;
}

TEST(LogTextTest, LongTextIsCutAndCounted) {
  EXPECT_EQ(LogText("abcdef", 4), "abcd...(2 more bytes)");
  EXPECT_EQ(LogText("abcd", 4), "abcd");
  const std::string path = "/" + std::string(32 * 1024, '\n');
  const std::string logged = LogText(path);
  EXPECT_EQ(logged, "/" + [] {
    std::string feeds;
    for (int i = 0; i < 511; ++i) feeds += "\\x0a";
    return feeds;
  }() + "...(32257 more bytes)");
}

}  // namespace
