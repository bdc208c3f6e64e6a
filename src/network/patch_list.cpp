/*
 * Writes and reads the text patch list and derives the URLs of the list and of each patch from the
 * archive's URL. ParsePatchList walks the text line by line, splits each line into six fields,
 * checks the digests and sizes, and refuses self-patches and repeated pairs through a set of
 * digest pairs. FindPatch then searches the parsed vector linearly. The URL helpers cut the
 * archive URL at its first query or fragment marker, so the suffix or patch path goes into the
 * path and the rest is kept.
 */
#include "network/patch_list.h"

#include <algorithm>
#include <set>
#include <utility>

#include "network/release_signature.h"

namespace {

constexpr std::string_view kTitle = "Zelk patches v1\n";

bool IsLowerSha256Hex(std::string_view text) {
  return text.size() == kSha256HexSize && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A decimal number without sign or leading zeros, at most kMaxPatchedFileSize.
std::optional<uint64_t> ParseSize(std::string_view text) {
  // Thirteen digits is enough for 2^40 (1099511627776), and the bound keeps value * 10 far from
  // overflowing uint64_t before the final comparison.
  if (text.empty() || text.size() > 13 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > kMaxPatchedFileSize) return std::nullopt;
  return value;
}

// The six fields of a line separated by single spaces, or nothing when there are not six.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view line) {
  // Five spaces can still yield an empty field: "a  b c d e" splits into a, "", b, c, d, e, which
  // the digest check then refuses.
  if (std::count(line.begin(), line.end(), ' ') != 5) return std::nullopt;
  std::vector<std::string_view> fields;
  for (size_t space = line.find(' '); space != std::string_view::npos; space = line.find(' ')) {
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  fields.push_back(line);
  return fields;
}

// Where a URL's path ends: at its query or fragment, or npos.
size_t PathEnd(std::string_view url) { return std::min(url.find('?'), url.find('#')); }

}  // namespace

std::string FormatPatchList(const std::vector<FilePatch>& patches) {
  std::string text(kTitle);
  for (const FilePatch& patch : patches) {
    text += patch.old_sha256_hex + " " + patch.new_sha256_hex + " " + std::to_string(patch.old_size) +
            " " + std::to_string(patch.new_size) + " " + std::to_string(patch.patch_size) + " " +
            patch.patch_sha256_hex + "\n";
  }
  return text;
}

std::optional<std::vector<FilePatch>> ParsePatchList(std::string_view text, std::string& error) {
  if (!text.starts_with(kTitle)) {
    error = "the patch list does not start with \"Zelk patches v1\"";
    return std::nullopt;
  }
  text.remove_prefix(kTitle.size());
  std::vector<FilePatch> patches;
  // Each duplicate check then costs O(log n) over up to kMaxPatchListLines lines.
  std::set<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::string where = "line " + std::to_string(patches.size() + 2) + " of the patch list";
    // The limit is tested before a line is read, so exactly kMaxPatchListLines patches pass and
    // one more line is refused.
    if (patches.size() == kMaxPatchListLines) {
      error = "the patch list has more than " + std::to_string(kMaxPatchListLines) + " patches";
      return std::nullopt;
    }
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      error = where + " has no line break";
      return std::nullopt;
    }
    const std::optional<std::vector<std::string_view>> fields = SplitFields(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!fields) {
      error = where + " does not hold six fields separated by single spaces";
      return std::nullopt;
    }
    const auto& f = *fields;
    if (!IsLowerSha256Hex(f[0]) || !IsLowerSha256Hex(f[1]) || !IsLowerSha256Hex(f[5])) {
      error = where + " has a SHA-256 that is not 64 lower-case hex digits";
      return std::nullopt;
    }
    const std::optional<uint64_t> old_size = ParseSize(f[2]);
    const std::optional<uint64_t> new_size = ParseSize(f[3]);
    const std::optional<uint64_t> patch_size = ParseSize(f[4]);
    if (!old_size || !new_size || !patch_size) {
      error = where + " has a size that is not a decimal number up to " +
              std::to_string(kMaxPatchedFileSize);
      return std::nullopt;
    }
    if (*patch_size == 0) {
      error = where + " lists a patch of no bytes";
      return std::nullopt;
    }
    if (f[0] == f[1]) {
      error = where + " lists a patch from a file to itself";
      return std::nullopt;
    }
    if (!pairs.emplace(std::string(f[0]), std::string(f[1])).second) {
      error = where + " lists the same pair of files again";
      return std::nullopt;
    }
    patches.push_back({std::string(f[0]), std::string(f[1]), *old_size, *new_size, *patch_size,
                       std::string(f[5])});
  }
  return patches;
}

const FilePatch* FindPatch(const std::vector<FilePatch>& patches, std::string_view old_sha256_hex,
                           std::string_view new_sha256_hex) {
  for (const FilePatch& patch : patches) {
    // The first match is returned; ParsePatchList allows at most one entry per pair.
    if (patch.old_sha256_hex == old_sha256_hex && patch.new_sha256_hex == new_sha256_hex) return &patch;
  }
  return nullptr;
}

std::string PatchFileName(const FilePatch& patch) {
  return patch.old_sha256_hex + "-" + patch.new_sha256_hex + ".zstpatch";
}

std::string PatchListUrlFor(std::string_view archive_url) {
  const size_t path_end = PathEnd(archive_url);
  if (path_end == std::string_view::npos) return std::string(archive_url) + std::string(kPatchListSuffix);
  return std::string(archive_url.substr(0, path_end)) + std::string(kPatchListSuffix) +
         std::string(archive_url.substr(path_end));
}

std::string PatchUrlFor(std::string_view archive_url, const FilePatch& patch) {
  const size_t path_end = PathEnd(archive_url);
  const std::string_view path = archive_url.substr(0, path_end);
  const std::string_view rest = path_end == std::string_view::npos ? "" : archive_url.substr(path_end);
  // The folder is taken from the path part only, so a slash in the query does not move it; a URL
  // without a slash gives "patches/<name>" followed by its rest.
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return std::string(folder) + "patches/" + PatchFileName(patch) + std::string(rest);
}
