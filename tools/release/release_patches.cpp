/*
 * Builds the patches that accompany a new release archive. OlderArchives chooses the older
 * archives. MakeArchivePatches compares each older archive's file entries with the new archive's
 * by CRC and size, reads and hashes only the changed files, diffs them and caches each patch file
 * in the patch folder under a name made from the pair. WritePatchList writes the resulting list
 * beside the archive and returns its SHA-256. PatchSizeBetween runs the same diff for one named
 * entry and writes nothing. At most one entry's bytes from each archive are held in memory at a
 * time.
 */
#include "release_patches.h"

#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "network/file_patch.h"
#include "network/release_signature.h"
#include "steps/zip_handles.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// The publisher's level: patches are made once and fetched by every launcher.
constexpr int kPatchLevel = 19;

// Throws ToolError naming the archive when libzip cannot open it; the returned handle owns the
// archive through ZipCloser.
std::unique_ptr<zip_t, ZipCloser> OpenArchive(const fs::path& archive) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!zip) throw ToolError("cannot open " + archive.string());
  return zip;
}

// What old and new entries are compared by: the index to reopen the entry, CRC and size to skip
// unchanged files without reading them, and the compressed size a patch must undercut.
struct FileEntry {
  zip_uint64_t index = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
};

// The file entries of `zip` by name.
std::map<std::string, FileEntry> FileEntries(zip_t* zip, const fs::path& archive) {
  std::map<std::string, FileEntry> entries;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry that cannot be stat'ed, or that has no name, aborts the whole scan instead of being
    // skipped.
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
        stat.name == nullptr) {
      throw ToolError("cannot read an entry of " + archive.string());
    }
    // Directory entries (names ending in '/') are skipped, so only files are compared; names are
    // read raw, so both archives key entries by their stored bytes.
    if (std::string_view(stat.name).ends_with('/')) continue;
    // If an archive holds two entries with the same name, the later index wins.
    entries[stat.name] = {static_cast<zip_uint64_t>(i), stat.crc, stat.size, stat.comp_size};
  }
  return entries;
}

std::string ReadEntry(zip_t* zip, const std::string& name, const FileEntry& entry,
                      const fs::path& archive) {
  const std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip, entry.index, 0));
  std::string bytes(entry.size, '\0');
  // The buffer is sized from the stat'ed uncompressed size, and a short read throws, so the result
  // is always exactly entry.size bytes.
  if (!file || zip_fread(file.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
    throw ToolError("cannot read " + name + " in " + archive.string());
  }
  return bytes;
}

// The listed form of the patch file at `path`, already made for this pair.
FilePatch ListedPatch(const fs::path& path, const std::string& old_sha256, const std::string& new_sha256,
                      uint64_t old_size, uint64_t new_size) {
  // Hashes the patch as it is on disk, so a patch reused from an earlier pack is listed by its
  // real bytes and size.
  const std::optional<std::string> sha256 = Sha256HexOfFile(path.string());
  if (!sha256) throw ToolError("cannot read " + path.string());
  return {old_sha256, new_sha256, old_size, new_size, fs::file_size(path), *sha256};
}

}  // namespace

std::vector<fs::path> OlderArchives(const fs::path& release_folder, const std::string& new_version,
                                    const std::optional<std::string>& versions, size_t count) {
  const fs::path folder = release_folder / "zelk";
  const auto archive_of = [&](const std::string& version) { return folder / ("Zelk-" + version + ".zip"); };
  std::vector<fs::path> archives;
  if (versions) {
    std::string_view rest = *versions;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string version(rest.substr(0, comma));
      // Example: "1.0,,1.1,2.0" with new_version "2.0" gives Zelk-1.0.zip then Zelk-1.1.zip; empty
      // items and the new version are skipped, and list order is kept.
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      if (version.empty() || version == new_version) continue;
      if (!fs::is_regular_file(archive_of(version))) {
        throw ToolError("--patch-from names " + version + ", but there is no " +
                        archive_of(version).string());
      }
      archives.push_back(archive_of(version));
    }
    return archives;
  }
  // Without a version list, a missing zelk folder means there are no older releases, not an error.
  if (!fs::is_directory(folder)) return archives;
  std::vector<std::pair<fs::file_time_type, fs::path>> published;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("Zelk-") && name.ends_with(".zip") &&
        entry.path() != archive_of(new_version)) {
      published.emplace_back(entry.last_write_time(), entry.path());
    }
  }
  // Sorted by last write time, oldest first, so the tail holds the newest archives. With five
  // archives and count 3, indices 2 to 4 are kept; count 0 keeps none.
  std::sort(published.begin(), published.end());
  for (size_t i = published.size() > count ? published.size() - count : 0; i < published.size(); ++i) {
    archives.push_back(published[i].second);
  }
  return archives;
}

std::vector<PatchedEntry> MakeArchivePatches(const fs::path& archive, const std::vector<fs::path>& older,
                                             const fs::path& patch_folder) {
  const auto new_zip = OpenArchive(archive);
  const std::map<std::string, FileEntry> new_entries = FileEntries(new_zip.get(), archive);
  std::vector<PatchedEntry> published;
  // Holds each (old hash, new hash) pair already handled, so a file that is the same in two older
  // releases gets one entry, from the first older archive that has it.
  std::set<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> new_sha256s;  // by name, read once
  for (const fs::path& old_archive : older) {
    const auto old_zip = OpenArchive(old_archive);
    for (const auto& [name, old_entry] : FileEntries(old_zip.get(), old_archive)) {
      const auto found = new_entries.find(name);
      if (found == new_entries.end()) continue;
      const FileEntry& entry = found->second;
      // Equal CRC and size are taken as the same file, and its bytes are never read.
      if (entry.crc == old_entry.crc && entry.size == old_entry.size) continue;
      // One file at a time is held in memory, however large the release.
      const std::string new_bytes = ReadEntry(new_zip.get(), name, entry, archive);
      std::string& new_sha256 = new_sha256s[name];
      // The new file's hash is computed once per name across all older archives; an empty string
      // marks a name not yet hashed.
      if (new_sha256.empty()) new_sha256 = Sha256HexOf(new_bytes);
      const std::string old_bytes = ReadEntry(old_zip.get(), name, old_entry, old_archive);
      const std::string old_sha256 = Sha256HexOf(old_bytes);
      if (old_sha256 == new_sha256 || !pairs.emplace(old_sha256, new_sha256).second) continue;

      // Provisional patch used only to derive the file name; its size and hash are filled in by
      // ListedPatch below.
      FilePatch patch{old_sha256, new_sha256, old_bytes.size(), new_bytes.size(), 0, ""};
      const fs::path file = patch_folder / PatchFileName(patch);
      // An existing file is reused without diffing again. A patch that is rejected is never
      // written, so each later pack tries it again.
      if (!fs::exists(file)) {
        std::string error;
        const std::optional<std::string> made = MakeFilePatch(old_bytes, new_bytes, kPatchLevel, error);
        if (!made) continue;  // too large to patch: launchers fetch the entry
        // A patch at least as large as the compressed entry is dropped, since fetching the entry
        // costs no more.
        if (made->size() >= entry.compressed_size) continue;
        fs::create_directories(patch_folder);
        WriteToolFile(file, *made);
      }
      patch = ListedPatch(file, old_sha256, new_sha256, old_bytes.size(), new_bytes.size());
      // Checked again because a reused file was not measured against this archive's compressed
      // size when it was made.
      if (patch.patch_size < entry.compressed_size) published.push_back({name, entry.compressed_size, patch});
    }
  }
  return published;
}

std::optional<uint64_t> PatchSizeBetween(const fs::path& old_archive, const fs::path& new_archive,
                                         const std::string& name) {
  const auto old_zip = OpenArchive(old_archive);
  const auto new_zip = OpenArchive(new_archive);
  const auto old_entries = FileEntries(old_zip.get(), old_archive);
  const auto new_entries = FileEntries(new_zip.get(), new_archive);
  const auto old_entry = old_entries.find(name);
  const auto new_entry = new_entries.find(name);
  if (old_entry == old_entries.end() || new_entry == new_entries.end()) return std::nullopt;
  const std::string old_bytes = ReadEntry(old_zip.get(), name, old_entry->second, old_archive);
  const std::string new_bytes = ReadEntry(new_zip.get(), name, new_entry->second, new_archive);
  // Compares full bytes, not CRC, so only identical contents give nothing.
  if (old_bytes == new_bytes) return std::nullopt;
  std::string error;
  const std::optional<std::string> patch = MakeFilePatch(old_bytes, new_bytes, kPatchLevel, error);
  if (!patch) return std::nullopt;
  return patch->size();
}

std::optional<std::string> WritePatchList(const fs::path& archive,
                                          const std::vector<PatchedEntry>& patches) {
  const fs::path file = archive.string() + std::string(kPatchListSuffix);
  if (patches.empty()) {
    // Removing a list that does not exist is not an error, so a first pack with no patches still
    // succeeds.
    fs::remove(file);
    return std::nullopt;
  }
  std::vector<FilePatch> listed;
  for (const PatchedEntry& entry : patches) listed.push_back(entry.patch);
  const std::string text = FormatPatchList(listed);
  WriteToolFile(file, text);
  // The hash is taken over the exact text written, so it equals the SHA-256 of the file on disk.
  return Sha256HexOf(text);
}
