/*
 * Checks the Content-Range reader, the header-line callback that fills an AnswerHead, and the
 * choice of resume validator. ReadAnswerHeadLine is called once per raw header line, in the order
 * libcurl delivers them. Each status line starts a new answer, so only the last answer's fields
 * survive. ResumeValidator then reads those fields.
 */
#include "network/answer_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The unit is matched in any case and surrounding spaces are allowed. Last must not come before
// first, and a known total must exceed last. For example, in "bytes 0-9/9" the total of 9 only
// reaches byte 8, so the range is refused.
TEST(ContentRangeTest, ReadsOnlyAWellFormedByteRange) {
  const struct {
    const char* text;
    std::optional<ContentRange> expected;
  } cases[] = {
      {"bytes 100-199/1000", ContentRange{100, 199, 1000}},
      {"BYTES  0-0/1 ", ContentRange{0, 0, 1}},
      {"bytes 100-199/*", ContentRange{100, 199, std::nullopt}},  // a total the server does not know
      {"bytes 999999999999999999-999999999999999999/*",  // 18 digits, the most read
       ContentRange{999999999999999999, 999999999999999999, std::nullopt}},
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 0-9/9", std::nullopt},     // the total must lie beyond the last byte
      {"bytes 10-9/100", std::nullopt},  // last before first
      {"bytes -9/100", std::nullopt},
      {"bytes 0-/100", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0/9-10", std::nullopt},
      {"bytes +1-9/100", std::nullopt},
      {"bytes 0-1000000000000000000/*", std::nullopt},  // 19 digits
      {"bytes */1000", std::nullopt},                   // the answer to a range that cannot be met
      {"items 0-9/100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ContentRange> range = ParseContentRange(c.text);
    // Presence is compared first, with ASSERT, so a mismatch stops before an empty optional is
    // dereferenced.
    ASSERT_EQ(range.has_value(), c.expected.has_value());
    if (!range) continue;
    EXPECT_EQ(range->first, c.expected->first);
    EXPECT_EQ(range->last, c.expected->last);
    EXPECT_EQ(range->total, c.expected->total);
  }
}

// The lines of a proxy's answer and then the server's, as libcurl hands them on one by one.
TEST(AnswerHeadTest, KeepsTheLastAnswersValidatorsAndRange) {
  AnswerHead head;
  // Each line gets its CRLF back as libcurl passes it. The callback must return the full byte
  // count (size 1 times nmemb), because libcurl aborts a transfer whose header callback returns
  // less.
  const auto feed = [&head](std::string line) {
    line += "\r\n";
    EXPECT_EQ(ReadAnswerHeadLine(line.data(), 1, line.size(), &head), line.size());
  };
  feed("HTTP/1.1 200 Connection established");
  feed("ETag: \"from the proxy\"");
  // The empty line ends the proxy's answer. The ETag it carried must not leak into the server's
  // answer that follows.
  feed("");
  feed("HTTP/2 206");
  // Header names are matched in any case, and the value loses its leading and trailing spaces.
  feed("content-range:   bytes 0-9/100 ");
  feed("LAST-MODIFIED: Wed, 21 Oct 2026 07:28:00 GMT");
  feed("X-ETag: \"not this\"");
  // The ETag is empty for two reasons: the "HTTP/2 206" line cleared the proxy's value, and
  // "X-ETag" is a different header.
  EXPECT_EQ(head.etag, "");
  EXPECT_EQ(head.content_range, "bytes 0-9/100");
  EXPECT_EQ(head.last_modified, "Wed, 21 Oct 2026 07:28:00 GMT");
}

// A strong ETag is preferred. A weak one, with a W/ prefix in either case, is never used and falls
// back to Last-Modified. With neither present, the validator is empty.
TEST(AnswerHeadTest, ResumesWithAStrongETagElseLastModified) {
  const struct {
    AnswerHead head;
    const char* validator;
  } cases[] = {
      {{"\"v1\"", "Wed, 21 Oct 2026 07:28:00 GMT", ""}, "\"v1\""},
      {{"W/\"v1\"", "Wed, 21 Oct 2026 07:28:00 GMT", ""}, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {{"w/\"v1\"", "", ""}, ""},
      {{"", "Wed, 21 Oct 2026 07:28:00 GMT", ""}, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {{"", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeValidator(c.head), c.validator) << c.head.etag;
}

}  // namespace
