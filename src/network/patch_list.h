// The patch list of an application archive: for files that changed since earlier releases, a
// patch that turns the installed old file into the new one, so that an update sends about the
// bytes that changed instead of the whole compressed entry. The publisher writes it beside the
// archive ("<archive>.patches") and each patch in the folder "patches" beside the archive, named
// by the two files' SHA-256 ("patches/<old>-<new>.zstpatch"), so that one patch serves every
// release that shipped that old file.
//
//   "Zelk patches v1\n"
//   then a line per patch: <old SHA-256> " " <new SHA-256> " " <old size> " " <new size> " "
//                          <patch size> " " <patch SHA-256> "\n"
//   e.g. "Zelk patches v1\n"
//        "2c26...7ae 8b1a...c0d 1048576 1050624 5120 9f86...f08\n"   (digests: 64 lower-case hex)
//
// A list comes from a server and is read as hostile: every refusal says why, and every number is
// bounded so that no sum over the list can overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kPatchListSuffix = ".patches";
// At most this many lines (a release of 100,000 files, each patched from one older release);
// the list is then at most about 21 MB.
inline constexpr size_t kMaxPatchListLines = 100'000;
// Files and patches are at most 1 TiB.
inline constexpr uint64_t kMaxPatchedFileSize = 1ull << 40;

struct FilePatch {
  std::string old_sha256_hex;
  std::string new_sha256_hex;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  uint64_t patch_size = 0;
  std::string patch_sha256_hex;
};

// The list's text, in the order given.
std::string FormatPatchList(const std::vector<FilePatch>& patches);

// The patches in the list's order. Nothing, with the reason in `error`, for any text
// FormatPatchList cannot have written: another first line, a digest that is not 64 lower-case
// hex digits, a number that is not decimal or past kMaxPatchedFileSize, a patch of no bytes, a
// patch from a file to itself, the same pair of files twice, more than kMaxPatchListLines lines,
// a last line without its line break.
std::optional<std::vector<FilePatch>> ParsePatchList(std::string_view text, std::string& error);

// The patch that turns the file `old_sha256_hex` into `new_sha256_hex`; nullptr when the list
// has none.
const FilePatch* FindPatch(const std::vector<FilePatch>& patches, std::string_view old_sha256_hex,
                           std::string_view new_sha256_hex);

// The patch's file name in the folder "patches" beside the archive: "<old>-<new>.zstpatch".
std::string PatchFileName(const FilePatch& patch);

// Where the list of the archive at `archive_url` is: the suffix added to the URL's path, before
// any query or fragment ("https://h/zelk/Zelk-1.1.zip?x=1" -> "https://h/zelk/Zelk-1.1.zip.patches?x=1").
std::string PatchListUrlFor(std::string_view archive_url);
// Where `patch` is for the archive at `archive_url`: beside it, in "patches", with any query or
// fragment kept ("https://h/zelk/Zelk-1.1.zip" -> "https://h/zelk/patches/<old>-<new>.zstpatch").
std::string PatchUrlFor(std::string_view archive_url, const FilePatch& patch);
