// The small text rules every layer shares: decimal numbers, UTC times and the comparison of
// secrets. All pure: no I/O, no locale, no time zone, no operating-system call, so that the
// launcher, the release tool and their tests read a number or a time in one way on every platform.
//
// Like every pure parser of this code, each reader takes the whole text and gives nothing for
// anything else; where a caller reports the refusal, `reason` says why ("a leading zero").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// Whether "007" reads as 7. "0" itself always reads as 0.
enum class LeadingZeros { kAllowed, kRefused };

// Digits only: no sign, no blank, no "0x", no other text before or after, and at most `max`.
//   "42" -> 42    "007" -> 7 (kRefused: nothing)    "+1" " 1" "1 " "1e3" "" -> nothing
//   "18446744073709551616" -> nothing (past UINT64_MAX)
std::optional<uint64_t> ParseDecimal(std::string_view text, std::string& reason,
                                     uint64_t max = std::numeric_limits<uint64_t>::max(),
                                     LeadingZeros zeros = LeadingZeros::kAllowed);
std::optional<uint64_t> ParseDecimal(std::string_view text,
                                     uint64_t max = std::numeric_limits<uint64_t>::max(),
                                     LeadingZeros zeros = LeadingZeros::kAllowed);

// The largest number a reader of up to 18 digits takes: such a number fits every signed 64-bit
// field it is stored in, and a length or sequence that large is never real.
inline constexpr uint64_t kMaxDecimal18 = 999'999'999'999'999'999;

// A moment in UTC, split into the fields of the proleptic Gregorian calendar.
struct UtcFields {
  int64_t year = 1970;
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;     // 0-23
  int minute = 0;   // 0-59
  int second = 0;   // 0-59: leap seconds are not told apart
  int weekday = 4;  // 0 Sunday - 6 Saturday
};

// Seconds since 1970-01-01T00:00:00Z -> its fields; any int64_t value, also before 1970.
//   0 -> 1970-01-01 00:00:00, a Thursday    951782400 -> 2000-02-29 00:00:00, a Tuesday
UtcFields UtcFieldsOf(int64_t seconds);

// "YYYY-MM-DDTHH:MM:SSZ" -> seconds since 1970-01-01 UTC; exactly that form (20 characters, the
// year from 1970 on), a day the month has (29 February in leap years only), hours 0-23, minutes
// and seconds 0-59.
//   "2024-02-29T23:59:59Z" -> 1709251199    "2023-02-29T00:00:00Z" -> nothing (no leap year)
//   "1969-12-31T23:59:59Z" -> nothing       "2026-12-31T00:00:00" -> nothing (no "Z")
std::optional<int64_t> ParseUtcTime(std::string_view text, std::string& reason);
std::optional<int64_t> ParseUtcTime(std::string_view text);

// The form ParseUtcTime reads: 1709251199 -> "2024-02-29T23:59:59Z". A year past 9999 takes as
// many digits as it needs.
std::string FormatUtcTime(int64_t seconds);
// With milliseconds: 1709251199123 -> "2024-02-29T23:59:59.123Z".
std::string FormatUtcTimeMilliseconds(int64_t milliseconds);

// Compares a secret someone presented with the one expected in a time that does not depend on
// where they differ, so that a guesser cannot learn a key byte by byte from the answer times.
// Only the length can be told from the time.
bool SameSecret(std::string_view given, std::string_view expected);
