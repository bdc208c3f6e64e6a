/*
 * Compares two zip archives by their central directories to report what a delta update fetches and
 * deletes. ReadDirectory reads each archive's tail and directory with the shared zip-directory
 * parser, so an archive that parser refuses throws here. DiffArchives matches non-folder entries
 * by name, treats a file as changed when its CRC-32 or size differs, and asks PatchSizeBetween for
 * a patch size only for changed files the old archive held. PrintArchiveDiff turns the result into
 * a report.
 */
#include "archive_diff.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "network/zip_directory.h"
#include "release_patches.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

std::string ReadBytes(std::ifstream& in, const fs::path& path, uint64_t offset, uint64_t count) {
  // Seeks to offset and reads exactly count bytes; a short read throws.
  std::string bytes(count, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(count))) {
    throw ToolError("cannot read " + path.string());
  }
  return bytes;
}

std::pair<std::vector<ZipEntry>, uint64_t> ReadDirectory(const fs::path& path) {
  std::error_code error;
  const uint64_t length = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) throw ToolError("cannot read " + path.string());
  // A file shorter than kZipTailBytes is read whole as its tail.
  const uint64_t tail_length = std::min(length, kZipTailBytes);
  const std::string tail = ReadBytes(in, path, length - tail_length, tail_length);
  std::string reason;
  const std::optional<ZipDirectoryLocation> where = LocateZipDirectory(tail, length, reason);
  if (!where) throw ToolError(path.string() + ": " + reason);
  const std::string directory = ReadBytes(in, path, where->offset, where->size);
  std::optional<std::vector<ZipEntry>> entries = ParseZipDirectory(directory, *where, reason);
  if (!entries) throw ToolError(path.string() + ": " + reason);
  return {std::move(*entries), length};
}

}  // namespace

ArchiveDiff DiffArchives(const fs::path& old_archive, const fs::path& new_archive) {
  const auto [old_entries, old_length] = ReadDirectory(old_archive);
  const auto [new_entries, new_length] = ReadDirectory(new_archive);
  // Holds the old archive's files by name. The pointers stay valid because old_entries lives until
  // this function returns. For a repeated name, the last entry wins.
  std::map<std::string, const ZipEntry*> old_files;
  for (const ZipEntry& entry : old_entries) {
    if (!entry.IsFolder()) old_files[entry.name] = &entry;
  }
  ArchiveDiff diff;
  // Counts every entry of the new archive, folders included.
  diff.entries = new_entries.size();
  diff.archive_bytes = new_length;
  for (const ZipEntry& entry : new_entries) {
    if (entry.IsFolder()) continue;
    const auto old = old_files.find(entry.name);
    const bool had = old != old_files.end();
    const bool same = had && old->second->crc32 == entry.crc32 && old->second->size == entry.size;
    // Each matched name is erased, so whatever remains at the end is the deleted files. A name
    // repeated in the new archive finds nothing the second time and counts as new.
    if (had) old_files.erase(old);
    if (same) continue;
    diff.fetched.push_back(
        {entry.name, entry.span, had ? PatchSizeBetween(old_archive, new_archive, entry.name) : std::nullopt});
    diff.fetch_bytes += entry.span;
  }
  // Map order: deleted names come out sorted, not in archive order.
  for (const auto& [name, entry] : old_files) diff.deleted.push_back(name);
  return diff;
}

void PrintArchiveDiff(const ArchiveDiff& diff, std::ostream& out) {
  for (const auto& fetched : diff.fetched) {
    out << "fetch  " << fetched.name << " (" << fetched.bytes << " bytes";
    if (fetched.patch_bytes) out << ", patch " << *fetched.patch_bytes << " bytes";
    out << ")\n";
  }
  for (const auto& name : diff.deleted) out << "delete " << name << "\n";
  out << "Delta update: " << diff.fetched.size() << " of " << diff.entries << " entries, "
      << diff.fetch_bytes << " of " << diff.archive_bytes << " bytes\n";
  // Integer half: a 1001-byte archive gives 500, so fetching 501 bytes or more means a full
  // download.
  if (diff.fetch_bytes > diff.archive_bytes / 2) {
    out << "More than half of the archive changed: launchers download all " << diff.archive_bytes
        << " bytes\n";
  } else {
    out << "Launchers with the old release installed download " << diff.fetch_bytes
        << " bytes, and the archive's end and directory\n";
  }
}
