// The one unpacker of application archives. A full install unpacks every entry of the downloaded
// archive; a delta update unpacks the entries it fetched (from a copy of the new archive that
// holds only their bytes) and then places the installed files it keeps, each through the same
// passes over the archive's directory. Which entries count, where they land and the mode and time
// of their files are the archive rules' (steps/archive_entry.h), so the install paths cannot
// leave different trees. Each unpack answers with the index of the files it placed
// (steps/install_index.h), which the swap then writes beside the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "steps/install_index.h"

// What the install task shares with its step. The step outlives the task and reads `record` only
// after the task has delivered its result; `extract_percent` is read every frame. `stop` is the
// run's stop token (base/stop_request.h); one left out is never stopped.
struct ArchiveInstallContext {
  spdlog::logger& logger;
  nlohmann::json& record;
  std::atomic<int32_t>& extract_percent;
  std::stop_token stop = {};
};

// Unpacks every entry of `archive` into `destination`: a first pass in index order decides where
// each entry goes (ClassifyArchiveEntry) and creates the folders, then a pool of workers (one per
// core, each with its own handle on the archive) unpacks the files. After each finished entry
// extract_percent holds trunc(k / n * 100), k being the entries finished before it, never lower
// than before: it ends at trunc((n - 1) / n * 100). Encrypted entries and entries whose
// compression method is not supported are skipped. An entry that would land outside
// `destination` (an absolute name, a ".." component, a symbolic link) is skipped with an error
// line. Of several entries with one path the last is unpacked. The application's "version.txt"
// is written last, once every other entry is in place, so that an unpack that stops half-way
// never looks like a complete installation. Every entry's data is checked against its CRC as it
// is written, and every file gets its entry's time and mode (ApplyEntryMetadata). Memory does not
// grow with the archive's size: the entries are streamed through one buffer per worker.
//
// Answers the index of the files written: each with the CRC-32 and size its entry gives and the
// size and time the file has (IndexFile); a path the index cannot hold (a control character) is
// left out of it. Nothing when the archive cannot be opened as a ZIP file or holds no entries
// ("Downloaded zip contains no files", logged and in "result"); with an error line when the file
// system holding `destination` has less free space than the entries' total size (nothing is
// written then), and, after that entry, when an entry's folders cannot be created, its data
// cannot be read (a damaged archive) or its file cannot be written; and, with an info line, before
// the next entry, when context.stop is stopped.
std::optional<InstallIndex> ExtractArchive(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           ArchiveInstallContext context);

// An installed file that an update keeps in place of unpacking its entry. It is placed by a hard
// link when it already has the mode the entry gives (InstalledFileMode), else by a copy given
// that mode and the entry's time; the installed file itself is never changed.
struct KeptFile {
  std::filesystem::path installed;
  int64_t modified_ns = 0;  // its time when it was compared; a file changed since is not placed
};

// The entries an unpack places, by index in the archive's directory: each unpacked from the
// archive, or, with a kept file, placed from that file. Entries not named count as skipped.
using EntrySelection = std::map<uint64_t, std::optional<KeptFile>>;

// ExtractArchive for the entries of `selection` alone, into a `destination` that may already hold
// files of the same tree; the free space asked for is that of the entries unpacked from the
// archive. Logs nothing of a failure: nothing, with `reason` saying why for a caller that says it
// in a line of its own ("the data of data/a.bin does not match its CRC-32", "<installed file>
// changed during the update", "the launcher is closing").
std::optional<InstallIndex> UnpackSelectedEntries(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  const EntrySelection& selection,
                                                  ArchiveInstallContext context, std::string& reason);
