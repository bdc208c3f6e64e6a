// What the launcher knows of the application tree it installed: each file's CRC-32 and size as
// the archive gave them, and the size and modification time the file had once it was in place.
// Kept in "Zelk.index" beside the application folder (in the launcher folder, where the
// application does not write), so that an update can tell which files the new release changes
// without reading them all. A file's entry is trusted only while the file still has that size
// and modification time; otherwise the file is read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

struct IndexedFile {
  uint32_t crc32 = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // the file's modification time, nanoseconds since 1970

  bool operator==(const IndexedFile&) const = default;
};

// By path relative to the application folder, with "/" between the parts ("data/a.bin").
using InstallIndex = std::map<std::string, IndexedFile>;

// "Zelk" -> "Zelk.index" beside it.
std::filesystem::path InstallIndexFileFor(const std::filesystem::path& application_folder);

// The file's text: "ZelkInstallIndex 1", then a line per file: CRC-32 in eight lower-case hex
// digits, size, modification time, path, separated by single spaces.
//   "1c291ca3 5 1700000000123456789 data/a.bin"
std::string FormatInstallIndex(const InstallIndex& index);
// The index of a text FormatInstallIndex can have written; nothing for anything else (another
// first line, a malformed number, an empty path or one with a control character, a path given
// twice).
std::optional<InstallIndex> ParseInstallIndex(std::string_view text);

// The entry for the file `path` as it is on the disk now, with `crc32` from the archive; nothing
// when it is not a regular file or its size is not `size`.
std::optional<IndexedFile> IndexFile(const std::filesystem::path& path, uint32_t crc32, uint64_t size);

// True when the index can hold `path`: not empty and without a control character. The unpack
// leaves any other path out of the index it answers.
bool IsIndexablePath(std::string_view path);

// Replaces `file` with the index (a temporary file renamed over it). Failures are logged and
// leave no index, which only costs the next update its shortcut.
void WriteInstallIndex(const std::filesystem::path& file, const InstallIndex& index,
                       spdlog::logger& logger);
// Removes the index before the tree it describes is replaced; logged on failure.
bool RemoveInstallIndex(const std::filesystem::path& file, spdlog::logger& logger);
// The index in `file`; nothing when it is missing or damaged.
std::optional<InstallIndex> ReadInstallIndex(const std::filesystem::path& file);

// The CRC-32 of the installed file `path` as the index says when its size and modification
// time still match `indexed`, else read from the file; nothing when it cannot be read or is not
// a regular file.
std::optional<uint32_t> CurrentCrc32(const std::filesystem::path& path, const IndexedFile* indexed);
