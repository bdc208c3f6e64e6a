/*
 * Copies at most max_bytes of the text, turning each byte outside 0x21 to 0x7e and each backslash
 * into a lower-case \xHH escape.
 */
#include "log_text.h"

std::string LogText(std::string_view text, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, max_bytes);
  std::string escaped;
  escaped.reserve(shown.size());
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      escaped += c;
    } else {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  // Counts the raw bytes left out, not their escaped length.
  if (text.size() > shown.size()) escaped += "...(" + std::to_string(text.size() - shown.size()) + " more bytes)";
  return escaped;
}
