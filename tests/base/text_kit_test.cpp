/*
 * These tests cover the text helpers. ParseDecimal reads strict unsigned decimals up to an
 * inclusive bound under a leading-zero policy, and one overload also reports why text was refused.
 * ParseUtcTime and FormatUtcTime read and write the single form YYYY-MM-DDTHH:MM:SSZ from 1970 on,
 * and FormatUtcTimeMilliseconds adds three millisecond digits. UtcFieldsOf breaks seconds into
 * calendar fields with a weekday, and SameSecret compares two strings byte for byte. Refusals come
 * back as std::nullopt.
 */
#include "base/text_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// The bound used where only the 64-bit range limits a number.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

// The bound is inclusive: 65535 passes and 65536 fails. Overflowing text is refused rather than
// wrapped. With leading zeros allowed, any number of them is read, so a 29-digit text still gives
// 1. Under kRefused a lone "0" is not a leading zero.
TEST(TextKitTest, DecimalsAreDigitsOnlyWithinTheirBound) {
  const struct {
    std::string text;
    uint64_t max;
    LeadingZeros zeros;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"0", kMax, LeadingZeros::kAllowed, 0},
      {"42", kMax, LeadingZeros::kAllowed, 42},
      {"18446744073709551615", kMax, LeadingZeros::kAllowed, kMax},
      {"18446744073709551616", kMax, LeadingZeros::kAllowed, std::nullopt},  // one past 64 bits
      {"99999999999999999999999", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"999999999999999999", kMaxDecimal18, LeadingZeros::kAllowed, kMaxDecimal18},
      {"1000000000000000000", kMaxDecimal18, LeadingZeros::kAllowed, std::nullopt},
      {"65535", 65535, LeadingZeros::kAllowed, 65535},
      {"65536", 65535, LeadingZeros::kAllowed, std::nullopt},
      // Leading zeros: read, or refused where a form has one spelling of each number.
      {"007", kMax, LeadingZeros::kAllowed, 7},
      {"00000000000000000000000000001", kMax, LeadingZeros::kAllowed, 1},
      {"007", kMax, LeadingZeros::kRefused, std::nullopt},
      {"0", kMax, LeadingZeros::kRefused, 0},
      {"10", kMax, LeadingZeros::kRefused, 10},
      // Signs, blanks and other text, before or after.
      {"", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"+1", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"-1", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"-0", kMax, LeadingZeros::kAllowed, std::nullopt},
      {" 1", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"1 ", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"1\n", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"12abc", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"0x10", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"1e3", kMax, LeadingZeros::kAllowed, std::nullopt},
      {"1.0", kMax, LeadingZeros::kAllowed, std::nullopt},
      {std::string("1\0" "2", 3), kMax, LeadingZeros::kAllowed, std::nullopt},
      {"\xd9\xa1", kMax, LeadingZeros::kAllowed, std::nullopt},  // an Arabic-Indic one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text, c.max, c.zeros), c.expected);
  }
}

TEST(TextKitTest, ARefusedDecimalSaysWhy) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "no digits"},
      {"-5", "not a digit: '-'"},
      {"12 ", "not a digit: ' '"},
      {"05", "a leading zero"},
      {"70000", "larger than 65535"},
  };
  for (const auto& c : cases) {
    std::string reason;
    // The reason names the first byte that is not a digit, or the bound that was passed. Empty
    // text gets its own reason.
    EXPECT_EQ(ParseDecimal(c.text, reason, 65535, LeadingZeros::kRefused), std::nullopt) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

TEST(TextKitTest, UtcTimesAreReadInTheirOneForm) {
  const struct {
    std::string text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:01Z", 86401},
      {"2026-12-31T00:00:00Z", 1798675200},
      {"2024-02-29T23:59:59Z", 1709251199},  // a leap day
      {"2000-02-29T00:00:00Z", 951782400},   // divisible by 400: a leap year
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no leap year
      {"1900-02-29T00:00:00Z", std::nullopt},  // divisible by 100: none either (and before 1970)
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-31T24:00:00Z", std::nullopt},
      {"2026-12-31T23:60:00Z", std::nullopt},
      {"2026-12-31T23:59:60Z", std::nullopt},  // leap seconds are not told apart
      {"1969-12-31T23:59:59Z", std::nullopt},  // before the epoch
      {"", std::nullopt},
      {"2026-12-31T00:00:00", std::nullopt},
      {"2026-12-31 00:00:00Z", std::nullopt},
      {"2026-12-31T00:00:00z", std::nullopt},
      {"2026-12-31T00:00:00Zjunk", std::nullopt},
      {" 2026-12-31T00:00:00Z", std::nullopt},
      {"2026-1-31T00:00:00Z", std::nullopt},
      {"+026-12-31T00:00:00Z", std::nullopt},
      {"2026-+1-31T00:00:00Z", std::nullopt},
      {"2026-12-31T00:00:00.000Z", std::nullopt},
  };
  // Only the exact 20-character form is read. A missing or lowercase Z, a space for the T,
  // one-digit fields, signs, fractions and trailing text are all refused. Days are checked against
  // the month and the leap-year rules, hours run to 23, minutes and seconds to 59, and times
  // before 1970 are refused.
  for (const auto& c : cases) EXPECT_EQ(ParseUtcTime(c.text), c.expected) << c.text;

  std::string reason;
  // This overload also reports why the text was refused.
  EXPECT_EQ(ParseUtcTime("2023-02-29T00:00:00Z", reason), std::nullopt);
  EXPECT_EQ(reason, "no such day");
  EXPECT_EQ(ParseUtcTime("1969-12-31T23:59:59Z", reason), std::nullopt);
  EXPECT_EQ(reason, "before 1970");
}

TEST(TextKitTest, UtcTimesAreWrittenInTheFormTheyAreReadIn) {
  const struct {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1798675200, "2026-12-31T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // more digits, never cut short
      {-1, "1969-12-31T23:59:59Z"},             // before the epoch: the day before
      {-86400, "1969-12-31T00:00:00Z"},
  };
  // Formatting accepts years past 9999 and times before 1970, which parsing refuses, so only
  // non-negative 20-character texts are read back.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUtcTime(c.seconds), c.text) << c.seconds;
    if (c.seconds >= 0 && c.text.size() == 20) {
      EXPECT_EQ(ParseUtcTime(c.text), c.seconds);
    }
  }
  // Every day of four years, through a leap year, reads back as written.
  for (int64_t seconds = 1672531200; seconds < 1672531200 + 4 * 366 * 86400; seconds += 86400 + 3661) {
    ASSERT_EQ(ParseUtcTime(FormatUtcTime(seconds)), seconds) << FormatUtcTime(seconds);
  }
  // Milliseconds are zero-padded to three digits. Negative values round down, so -1 ms lands in
  // the previous second as .999.
  EXPECT_EQ(FormatUtcTimeMilliseconds(1709251199123), "2024-02-29T23:59:59.123Z");
  EXPECT_EQ(FormatUtcTimeMilliseconds(5), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(FormatUtcTimeMilliseconds(-1), "1969-12-31T23:59:59.999Z");
}

TEST(TextKitTest, UtcFieldsNameTheWeekday) {
  const struct {
    int64_t seconds;
    int weekday;
  } cases[] = {
      {0, 4},                  // Thursday 1970-01-01
      {-86400, 3},             // Wednesday 1969-12-31
      {951782400, 2},          // Tuesday 2000-02-29
      {1'797'069'600, 6},      // Saturday 2026-12-12
  };
  // Weekdays count from Sunday as 0, so Thursday is 4 and Saturday 6.
  for (const auto& c : cases) EXPECT_EQ(UtcFieldsOf(c.seconds).weekday, c.weekday) << c.seconds;
  // Adding 3723 seconds, that is 1 h 2 min 3 s, moves the time to 11:02:03 on the same day.
  const UtcFields fields = UtcFieldsOf(1'797'069'600 + 3723);
  EXPECT_EQ(fields.year, 2026);
  EXPECT_EQ(fields.month, 12);
  EXPECT_EQ(fields.day, 12);
  EXPECT_EQ(fields.hour, 11);
  EXPECT_EQ(fields.minute, 2);
  EXPECT_EQ(fields.second, 3);
}

TEST(TextKitTest, SecretsMatchOnlyWhenEqualInEveryByte) {
  EXPECT_TRUE(SameSecret("key-123", "key-123"));
  // Two empty strings count as equal.
  EXPECT_TRUE(SameSecret("", ""));
  EXPECT_FALSE(SameSecret("key-124", "key-123"));
  EXPECT_FALSE(SameSecret("Key-123", "key-123"));
  EXPECT_FALSE(SameSecret("key-12", "key-123"));    // a prefix
  EXPECT_FALSE(SameSecret("key-1234", "key-123"));  // longer
  EXPECT_FALSE(SameSecret("", "key-123"));
  // Bytes after an embedded NUL still count, so strings that differ only there do not match.
  EXPECT_FALSE(SameSecret(std::string("key\0" "123", 7), std::string("key\0" "124", 7)));
}
