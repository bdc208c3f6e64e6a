/*
 * Decides how a GET answers a Range request and formats the validators it is compared against.
 * ChooseByteRange honours a single byte range only when If-Range is absent or equals the ETag or
 * Last-Modified text. FileETag and HttpDate produce those texts from the file's inode, size and
 * times.
 */
#include "byte_range.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text_kit.h"

namespace {

// Up to 19 digits, as before a reader of 20 would overflow.
std::optional<uint64_t> Number(std::string_view digits) {
  return ParseDecimal(digits, 9'999'999'999'999'999'999ULL);
}

}  // namespace

ByteRangeAnswer ChooseByteRange(std::string_view range, std::string_view if_range,
                                std::string_view etag, std::string_view last_modified,
                                uint64_t size) {
  const ByteRangeAnswer whole{200, 0, size};
  if (range.empty() || size == 0) return whole;
  // If-Range must match one of the validators exactly; there is no date comparison.
  if (!if_range.empty() && if_range != etag && (last_modified.empty() || if_range != last_modified)) {
    return whole;  // the file changed since the client's part of it
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!range.starts_with(kUnit)) return whole;
  range.remove_prefix(kUnit.size());
  if (range.find(',') != std::string_view::npos) return whole;
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  if (first_text.empty()) {  // the last n bytes
    const std::optional<uint64_t> count = Number(last_text);
    if (!count) return whole;
    // "bytes=-0" asks for no bytes, so the answer is 416.
    if (*count == 0) return {416, 0, 0};
    // Size 1000, "bytes=-200" gives 206 from 800 for 200 bytes. "bytes=-5000" gives all 1000 bytes
    // from 0.
    const uint64_t length = std::min(*count, size);
    return {206, size - length, length};
  }
  const std::optional<uint64_t> first = Number(first_text);
  if (!first) return whole;
  // For an open end such as "bytes=500-" on 1000 bytes, last stays 999, giving 206 with 500 bytes.
  uint64_t last = size - 1;
  if (!last_text.empty()) {
    // A last position too big for a number is past the end all the same: cut to the end.
    const bool digits = last_text.find_first_not_of("0123456789") == std::string_view::npos;
    // A last position of more than 19 digits would fail Number, so it is taken as the file's end
    // directly. A non-digit text still goes through Number and fails.
    const std::optional<uint64_t> asked = digits && last_text.size() > 19 ? size - 1 : Number(last_text);
    if (!asked || *asked < *first) return whole;
    last = std::min(*asked, size - 1);
  }
  // "bytes=1000-" on a 1000-byte file starts past the end, so the answer is 416.
  if (*first >= size) return {416, 0, 0};
  return {206, *first, last - *first + 1};
}

std::string FileETag(uint64_t inode, uint64_t size, int64_t modified_ns) {
  char text[80];
  // Lowercase hex, quoted as an ETag needs. modified_ns is cast to unsigned before printing.
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(inode),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(modified_ns));
  return text;
}

std::string HttpDate(int64_t seconds) {
  const UtcFields parts = UtcFieldsOf(seconds);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  // kDays is indexed from Sunday, and parts.month counts from 1.
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[parts.weekday],
                parts.day, kMonths[parts.month - 1], static_cast<long long>(parts.year), parts.hour,
                parts.minute, parts.second);
  return text;
}
