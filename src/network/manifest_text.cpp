#include "network/manifest_text.h"

namespace {

constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

}  // namespace

std::string_view TrimAsciiWhitespace(std::string_view text) {
  const size_t first = text.find_first_not_of(kAsciiWhitespace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kAsciiWhitespace);
  // `last` cannot be npos here because a non-white-space byte exists; for "  6 \r", first and last
  // are both 2, giving a length of 1.
  return text.substr(first, last - first + 1);
}

std::string_view ManifestLine1(std::string_view manifest) {
  return manifest.substr(0, manifest.find('\n'));
}

std::string_view ManifestLine2(std::string_view manifest) {
  const size_t first = manifest.find('\n');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = manifest.substr(first + 1);
  return rest.substr(0, rest.find('\n'));
}

std::string_view ManifestLine3(std::string_view manifest) {
  const size_t first = manifest.find('\n');
  if (first == std::string_view::npos) return {};
  return ManifestLine2(manifest.substr(first + 1));
}

std::string_view ManifestLine4(std::string_view manifest) {
  const size_t first = manifest.find('\n');
  if (first == std::string_view::npos) return {};
  return ManifestLine3(manifest.substr(first + 1));
}

std::string FirstTextLine(std::string_view content) {
  const size_t end = content.find('\n');
  std::string_view line = content.substr(0, end);
  // Only a carriage return directly before a line feed that was found is dropped: "a\r" with no
  // line feed stays "a\r".
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}
