// The entry digest list of an application archive: the SHA-256 and size of every file entry, in
// the archive's order. The publisher writes it beside the archive ("<archive>.digests") and signs
// its SHA-256 in the manifest's signature line (network/release_signature.h), so that a launcher
// that fetches only the entries a release changes can still check every file it places, fetched
// or kept from the installed tree.
//
//   "Zelk entry digests v1\n"
//   then a line per file entry: <64 lower-case hex> " " <size> " " <name as the archive holds it> "\n"
//
// Folders carry no data and are not listed. A name holds no line break and no NUL byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kEntryDigestsSuffix = ".digests";

struct EntryDigest {
  std::string name;
  std::string sha256_hex;
  uint64_t size = 0;
};

// The list's text; nothing when a name is empty or holds a line break or a NUL byte, which the
// list cannot carry.
std::optional<std::string> FormatEntryDigests(const std::vector<EntryDigest>& entries);

// By name. Nothing for any text FormatEntryDigests cannot have written: another first line, a
// digest that is not 64 hex digits, a size that is not a decimal number, an empty name, a name
// given twice, a last line without its line break.
std::optional<std::map<std::string, EntryDigest>> ParseEntryDigests(std::string_view text);

// Where the list of the archive at `archive_url` is: the suffix added to the URL's path, before
// any query or fragment ("https://h/zelk/Zelk-1.1.zip?x=1" -> "https://h/zelk/Zelk-1.1.zip.digests?x=1").
std::string EntryDigestsUrlFor(std::string_view archive_url);
