/*
 * Implements the archive entry rules shared by every install path. Entry names become relative
 * paths, and any name that could escape the destination is refused. A Unix mode is read from the
 * external attributes. Each entry is classified from its record, and the file's permissions and
 * time are set.
 */
#include "steps/archive_entry.h"

#include <zip.h>

#include <chrono>
#include <system_error>

#include "base/install_layout.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kMadeOnUnix = 3;  // ZIP_OPSYS_UNIX
// Masking with these file-type bits and comparing with 0120000 tells a symbolic link apart from a
// regular file (0100000).
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixSymbolicLink = 0120000;

}  // namespace

std::optional<fs::path> ArchiveEntryPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path relative;
  size_t start = 0;
  // The `<=` visits the part after the last slash, even an empty one; the loop always ends through
  // the break on npos. "a//./b" gives the parts "a", "", ".", "b", which become a/b.
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Any ".." refuses the whole name, even one that would stay inside, such as "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") relative /= fs::path(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A name made only of "." parts and slashes, such as "./", leads to nothing.
  if (relative.empty()) return std::nullopt;
  // Appending an empty part keeps the trailing separator, so "bin/" stays bin/ and remains a
  // folder path.
  if (name.back() == '/') relative /= "";
  return relative;
}

std::optional<uint32_t> EntryUnixMode(uint8_t made_by_system, uint32_t external_attributes) {
  if (made_by_system != kMadeOnUnix) return std::nullopt;
  // Unix archivers store st_mode in the upper 16 bits: 0x81A40000 >> 16 is 0x81A4, which is
  // 0100644.
  return external_attributes >> 16;
}

bool IsSymbolicLinkMode(std::optional<uint32_t> unix_mode) {
  return unix_mode && (*unix_mode & kUnixFileTypeMask) == kUnixSymbolicLink;
}

bool CanUnpackMethod(uint16_t method) { return zip_compression_method_supported(method, 0) != 0; }

EntryDecision ClassifyArchiveEntry(const ArchiveEntryRecord& entry) {
  if (!entry.name) return {EntryAction::Skip, {}, "has a directory record that cannot be read"};
  std::optional<fs::path> relative = ArchiveEntryPath(*entry.name);
  if (!relative) return {EntryAction::Refuse, {}, "leads outside the application folder"};
  if (entry.symbolic_link) return {EntryAction::Refuse, {}, "is a symbolic link"};
  if (entry.encrypted) return {EntryAction::Skip, {}, "is encrypted"};
  if (entry.unsupported_method) {
    return {EntryAction::Skip, {}, "is compressed with a method this launcher cannot read"};
  }
  // The comparison uses the normalized path, so "./version.txt" is deferred while
  // "data/version.txt" is extracted.
  const EntryAction action = *relative == "version.txt" ? EntryAction::Defer : EntryAction::Extract;
  return {action, std::move(*relative), {}};
}

fs::perms InstalledFileMode(std::optional<uint32_t> unix_mode, const fs::path& relative) {
  // A mode whose permission bits are all zero, such as 0100000, falls through to the defaults
  // below.
  if (unix_mode && (*unix_mode & 0777) != 0) return static_cast<fs::perms>(*unix_mode & 0777);
  if (relative == kApplicationExecutableName) {
    return fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec;
  }
  return NewFileMode();
}

void ApplyEntryMetadata(const fs::path& file, std::optional<std::time_t> modified, fs::perms mode) {
  // Both calls report into an error code instead of throwing, so a failed time or permission
  // change never ends the install.
  std::error_code ignored;
  if (modified) {
    const auto time = std::chrono::system_clock::from_time_t(*modified);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(time), ignored);
  }
  fs::permissions(file, mode, ignored);
}
