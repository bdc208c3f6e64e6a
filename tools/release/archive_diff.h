// zelk-release diff: what an update from one application archive to the next fetches when the
// launcher takes only the entries that changed. An entry of the new archive is fetched when the
// old one has no entry of that name or one with another CRC-32 or size, exactly as the launcher
// compares the new archive with the tree it installed from the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ArchiveDiff {
  struct Fetched {
    std::string name;
    uint64_t bytes = 0;  // its local header, data and data descriptor
    std::optional<uint64_t> patch_bytes;  // a patch from the old archive's file, when it has one
  };
  std::vector<Fetched> fetched;      // in the new archive's order
  std::vector<std::string> deleted;  // files of the old archive the new one lacks
  size_t entries = 0;                // in the new archive
  uint64_t fetch_bytes = 0;
  uint64_t archive_bytes = 0;        // the new archive's length
};

// Reads both archives' directories the way the launcher reads them from a server, and makes the
// patch `pack` would make for each fetched file the old archive also holds; throws
// ToolError for a file that cannot be read or whose directory the launcher would refuse.
ArchiveDiff DiffArchives(const std::filesystem::path& old_archive,
                         const std::filesystem::path& new_archive);

// One line per fetched (with its patch's size beside the entry's) and per deleted entry, then the launcher's own summary line and what
// the update downloads in the end (the whole archive when more than half of it changed).
void PrintArchiveDiff(const ArchiveDiff& diff, std::ostream& out);
