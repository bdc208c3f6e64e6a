/*
 * Parses decimal numbers and UTC timestamps of the form YYYY-MM-DDTHH:MM:SSZ, and formats
 * timestamps, using integer calendar arithmetic alone. DaysFromCivil turns a date into days since
 * 1970-01-01, and UtcFieldsOf does the reverse. ParseUtcTime checks the text and then uses the
 * first; FormatUtcTime and its millisecond form use the second. SameSecret compares byte strings
 * through OpenSSL.
 */
#include "base/text_kit.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdio>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day at the end of the year. For 1970-01-01 the year
  // becomes 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080, and 4 × 146097 +
  // 135080 − 719468 = 0.
  year -= month <= 2;
  // Subtracting 399 makes the division round down for negative years.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view text, std::string& reason, uint64_t max,
                                     LeadingZeros zeros) {
  if (text.empty()) {
    reason = "no digits";
    return std::nullopt;
  }
  // from_chars itself takes a leading "-" for unsigned types (and fails); anything but digits is
  // refused here first so that the reason names it.
  for (const char c : text) {
    if (!IsDigit(c)) {
      reason = "not a digit: '" + std::string(1, c) + "'";
      return std::nullopt;
    }
  }
  // Example: with kRefused, "007" is refused, while "0" alone is accepted.
  if (zeros == LeadingZeros::kRefused && text.size() > 1 && text.front() == '0') {
    reason = "a leading zero";
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports result_out_of_range past the uint64_t range, so "99999999999999999999"
  // gives the same "larger than" reason as any value above max.
  if (error != std::errc() || end != text.data() + text.size() || value > max) {
    reason = "larger than " + std::to_string(max);
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max, LeadingZeros zeros) {
  std::string reason;
  return ParseDecimal(text, reason, max, zeros);
}

UtcFields UtcFieldsOf(int64_t seconds) {
  // Floor division, so that a moment before 1970 falls on the day before, not after.
  int64_t days = seconds / kSecondsPerDay;
  // Example: seconds = -1 gives days 0 and of_day -1, which is corrected to 86399 on day -1, that
  // is 1969-12-31 23:59:59.
  int64_t of_day = seconds % kSecondsPerDay;
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  // For the weekday, days % 7 lies in -6..6, so adding 11 keeps the sum positive: day -1 gives 10
  // % 7 = 3, a Wednesday.
  UtcFields fields;
  fields.hour = static_cast<int>(of_day / 3600);
  fields.minute = static_cast<int>(of_day / 60 % 60);
  fields.second = static_cast<int>(of_day % 60);
  // 1970-01-01 was a Thursday (4).
  fields.weekday = static_cast<int>(((days % 7) + 11) % 7);

  // The inverse of DaysFromCivil: eras of 400 years counted from 0000-03-01.
  const int64_t shifted = days + 719468;
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(shifted - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  fields.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  fields.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February belong to the March-based year before, hence the +1.
  fields.year = static_cast<int64_t>(year_of_era) + era * 400 + (fields.month <= 2 ? 1 : 0);
  return fields;
}

std::optional<int64_t> ParseUtcTime(std::string_view text, std::string& reason) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    reason = "not of the form YYYY-MM-DDTHH:MM:SSZ";
    return std::nullopt;
  }
  // Each field must be all digits to get through ParseDecimal, so "+5" or " 5" in a field fails
  // the form.
  const auto number = [&](size_t at, size_t digits) -> std::optional<int> {
    const std::optional<uint64_t> value = ParseDecimal(text.substr(at, digits));
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
  };
  const std::optional<int> year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const std::optional<int> hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    reason = "not of the form YYYY-MM-DDTHH:MM:SSZ";
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Earlier years are refused, so a parsed time is never negative.
  if (*year < 1970) {
    reason = "before 1970";
    return std::nullopt;
  }
  // Example: "2024-02-29" passes because 2024 is a leap year, while "2023-02-29" and "2024-04-31"
  // give "no such day".
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kDaysInMonth[*month - 1] + (*month == 2 && IsLeapYear(*year) ? 1 : 0)) {
    reason = "no such day";
    return std::nullopt;
  }
  // A second of 60 is refused, so no leap second is accepted.
  if (*hour > 23 || *minute > 59 || *second > 59) {
    reason = "no such time of day";
    return std::nullopt;
  }
  return DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
             kSecondsPerDay +
         *hour * 3600 + *minute * 60 + *second;
}

std::optional<int64_t> ParseUtcTime(std::string_view text) {
  std::string reason;
  return ParseUtcTime(text, reason);
}

std::string FormatUtcTime(int64_t seconds) {
  const UtcFields utc = UtcFieldsOf(seconds);
  char text[80];  // room for any year
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(utc.year), utc.month, utc.day, utc.hour, utc.minute,
                utc.second);
  return text;
}

std::string FormatUtcTimeMilliseconds(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  // Example: -1 ms gives seconds 0 and rest -1, which is corrected to 999 ms of second -1:
  // "1969-12-31T23:59:59.999Z".
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  std::string text = FormatUtcTime(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(rest));
  // The fraction goes in just before the trailing 'Z'.
  text.insert(text.size() - 1, fraction);
  return text;
}

// Strings of different lengths return false at once. For equal lengths, the time CRYPTO_memcmp
// takes does not depend on where the bytes differ.
bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}
