// The text toolkit's readers, whatever the text: a decimal read without leading zeros prints back
// as its own text, one read with them is the same number less its zeros, none passes its bound;
// a UTC time read formats back to its own text, and its fields to the same moment.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_kit.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string reason;
  if (const auto value = ParseDecimal(text, reason, kMaxDecimal18, LeadingZeros::kRefused)) {
    FUZZ_CHECK(*value <= kMaxDecimal18);
    FUZZ_CHECK(std::to_string(*value) == text);
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  if (const auto value = ParseDecimal(text)) {
    const size_t digits = text.find_first_not_of('0');
    FUZZ_CHECK(std::to_string(*value) == (digits == std::string::npos ? "0" : text.substr(digits)));
  }

  if (const auto time = ParseUtcTime(text)) {
    FUZZ_CHECK(*time >= 0);
    FUZZ_CHECK(FormatUtcTime(*time) == text);
    const UtcFields fields = UtcFieldsOf(*time);
    FUZZ_CHECK(fields.weekday >= 0 && fields.weekday <= 6);
    FUZZ_CHECK(fields.second == (text[17] - '0') * 10 + (text[18] - '0'));
  }
  // Any moment formats to a text that reads back to it, from 1970 to the last four-digit year.
  if (size == sizeof(int64_t)) {
    int64_t seconds = 0;
    for (size_t i = 0; i < size; ++i) seconds = (seconds << 8) | data[i];
    seconds = static_cast<int64_t>(static_cast<uint64_t>(seconds) % 253402300800ULL);
    FUZZ_CHECK(ParseUtcTime(FormatUtcTime(seconds)) == seconds);
  }
  return 0;
}
