/*
 * Writes and reads the entry digest list and finds its URL. The format function puts the title
 * first, then one line per entry. The parser checks each line in turn and refuses the whole text
 * at the first fault. It returns the entries keyed by name, so a lookup does not depend on the
 * archive's order.
 */
#include "network/entry_digests.h"

#include <algorithm>

#include "base/text_kit.h"
#include "network/release_signature.h"

namespace {

constexpr std::string_view kTitle = "Zelk entry digests v1\n";

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  return ParseDecimal(text, kMaxDecimal18, LeadingZeros::kRefused);
}

}  // namespace

std::optional<std::string> FormatEntryDigests(const std::vector<EntryDigest>& entries) {
  std::string text(kTitle);
  for (const EntryDigest& entry : entries) {
    // The view is given a length of 2 so that it holds the NUL byte; a plain literal would end at
    // the NUL.
    if (entry.name.empty() || entry.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    // std::to_string writes no leading zeros, so this text still passes the parser's refusal of
    // them.
    text += entry.sha256_hex + " " + std::to_string(entry.size) + " " + entry.name + "\n";
  }
  return text;
}

std::optional<std::map<std::string, EntryDigest>> ParseEntryDigests(std::string_view text) {
  if (!text.starts_with(kTitle)) return std::nullopt;
  text.remove_prefix(kTitle.size());
  std::map<std::string, EntryDigest> digests;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A last line without its line break makes the whole list fail.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);

    // The digest is exactly kSha256HexSize characters and is followed by a single space.
    if (line.size() < kSha256HexSize + 1 || line[kSha256HexSize] != ' ') return std::nullopt;
    EntryDigest entry;
    entry.sha256_hex = line.substr(0, kSha256HexSize);
    if (!IsLowerHex(entry.sha256_hex)) return std::nullopt;
    line.remove_prefix(kSha256HexSize + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The size takes at most 18 digits, with no sign and no leading zero: "007" and "+7" both
    // fail.
    const std::optional<uint64_t> size = ParseSize(line.substr(0, space));
    if (!size) return std::nullopt;
    entry.size = *size;
    // The name runs to the end of the line, so it may hold spaces.
    entry.name = line.substr(space + 1);
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos) return std::nullopt;
    // The name is copied before the entry is moved, so the key does not come from a moved-from
    // string. A name already in the map fails the whole list.
    const std::string name = entry.name;
    if (!digests.emplace(name, std::move(entry)).second) return std::nullopt;
  }
  return digests;
}

std::string EntryDigestsUrlFor(std::string_view archive_url) {
  // Each find gives npos when its character is missing, so the smaller value is the first of '?'
  // and '#'. It is npos only when neither is present.
  const size_t path_end = std::min(archive_url.find('?'), archive_url.find('#'));
  if (path_end == std::string_view::npos) return std::string(archive_url) + std::string(kEntryDigestsSuffix);
  return std::string(archive_url.substr(0, path_end)) + std::string(kEntryDigestsSuffix) +
         std::string(archive_url.substr(path_end));
}
