// The patches `zelk-release pack` publishes beside a new application archive: for every file
// that changed since one of the older releases chosen, a patch from the older release's file to
// the new one (network/file_patch.h), kept only when it is smaller than the new file's compressed
// entry, written once into <release>/zelk/patches/ under the two files' SHA-256 (so a patch made
// for an earlier release is used again) and listed in "<archive>.patches" (network/patch_list.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "network/patch_list.h"

// The archives of the older releases to patch from: with `versions` ("1.0,1.1"), those, each of
// which must be in the release folder; else the last `count` archives published there before
// (by their time of writing), leaving out `new_version`. Throws ToolError for a missing version.
std::vector<std::filesystem::path> OlderArchives(const std::filesystem::path& release_folder,
                                                 const std::string& new_version,
                                                 const std::optional<std::string>& versions,
                                                 size_t count = 3);

struct PatchedEntry {
  std::string name;
  uint64_t entry_bytes = 0;  // the new file's compressed size in the archive
  FilePatch patch;
};

// Makes the patches from each of `older` to `archive` (reusing any already in `patch_folder`)
// and gives the ones published, by older archive, then by name. Throws ToolError when an archive or
// a patch cannot be read or written.
std::vector<PatchedEntry> MakeArchivePatches(const std::filesystem::path& archive,
                                             const std::vector<std::filesystem::path>& older,
                                             const std::filesystem::path& patch_folder);

// The size of the patch from the file `name` of `old_archive` to that of `new_archive`; nothing
// when either archive lacks it, the two are the same file, or it cannot be patched. For
// `zelk-release diff`; nothing is written.
std::optional<uint64_t> PatchSizeBetween(const std::filesystem::path& old_archive,
                                         const std::filesystem::path& new_archive,
                                         const std::string& name);

// Writes "<archive>.patches" listing `patches` and gives the list's SHA-256; with no patches,
// removes any list an earlier pack of that version left and gives nothing.
std::optional<std::string> WritePatchList(const std::filesystem::path& archive, const std::vector<PatchedEntry>& patches);
