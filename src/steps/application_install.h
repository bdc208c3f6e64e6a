// Putting a downloaded application archive in place without ever leaving a broken application:
// the archive is unpacked entry by entry into a staging folder beside the application folder,
// and only a complete tree is swapped in, by renames (the old folder moved aside, the new one
// moved in, the old one removed). A failure or a kill at any moment leaves the old application
// or the new one in the application folder, never a mix; RecoverApplicationFolder puts back an
// old one that a kill left aside. The install runs on the application update step's install task
// and logs through its logger; a failure writes its text into the step's record "result".
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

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

// Beside the application folder "Zelk": "Zelk.new", where an install unpacks, and "Zelk.old",
// where the replaced application waits between the two renames of the swap. Both on the
// application folder's file system, so that the swap is two renames.
std::filesystem::path StagingFolderFor(const std::filesystem::path& application_folder);
std::filesystem::path AsideFolderFor(const std::filesystem::path& application_folder);

// Unpacks `archive` into a fresh staging folder (one left by an earlier run is removed first, as
// is a replaced application an earlier swap could not remove), deletes `archive` whatever the
// unpack gave, syncs the staged tree to the disk and swaps it in for `application_folder`, then
// records the new tree in the install index beside it (InstallIndexFileFor). True
// when the new application is in place. On false the application folder is as it was, and the
// staging folder is gone. A stop of context.stop (the window was closed) ends the install before
// its next entry or before the swap, with false and without a "result".
//
// Failures, with their log line and "result":
//   leftover folders cannot be removed, the old application cannot be moved aside:
//     "Failed to delete old installation: <error text>"
//   the staging folder cannot be created, the new tree cannot be moved in:
//     "Failed to create zelk installation directory: <error text>" (log line without the text)
//   the unpack fails: ExtractArchive's.
// A replaced application that cannot be removed after the swap is logged and removed by the
// next install; the install still succeeded.
bool InstallApplication(const std::filesystem::path& archive,
                        const std::filesystem::path& application_folder,
                        ArchiveInstallContext context);

// The first and last part of an install, for an update that fills the staging folder in its own
// way. PrepareStagingFolder puts back an application a kill left aside, removes what earlier runs
// left and creates an empty staging folder; false with the failure's log line and "result" as
// InstallApplication gives them. SwapInStagedTree syncs the staged tree, removes the old tree's
// index, swaps the tree in and writes `index` for it; on false the application folder is as it
// was and the staging folder is gone.
bool PrepareStagingFolder(const std::filesystem::path& application_folder,
                          ArchiveInstallContext context);
bool SwapInStagedTree(const std::filesystem::path& application_folder, const InstallIndex& index,
                      ArchiveInstallContext context);

// After a run killed between the two renames of a swap, the application folder is missing and the
// old application waits in "Zelk.old": it is moved back, so the application starts again and
// the next update replaces it. Does nothing in every other case. Quick: one rename at most.
void RecoverApplicationFolder(const std::filesystem::path& application_folder,
                              spdlog::logger& logger);

// Unpacks every entry of `archive` into `destination`: a first pass in index order decides where
// each entry goes and creates the folders, then a pool of workers (one per core, each with its own
// handle on the archive) unpacks the files. After each finished entry extract_percent holds
// trunc(k / n * 100), k being the entries finished before it, never lower than before: it ends
// at trunc((n - 1) / n * 100). Encrypted entries and entries whose compression method is not
// supported are skipped. An entry that would land outside `destination` (an absolute name, a
// ".." component, a symbolic link) is skipped with an error line. Of several entries with one
// path the last is unpacked. The application's "version.txt" is written last, once every other
// entry is in place, so that an unpack that stops half-way never looks like a complete
// installation. Every entry's data is checked against its CRC as it is written. Memory does not
// grow with the archive's size: the entries are streamed through one buffer per worker. False
// when the archive cannot be opened as a ZIP file or holds no entries; with an error line when
// the file system holding `destination` has less free space than the entries' total size
// (nothing is written then), and, after that entry, when an entry's folders cannot be created,
// its data cannot be read (a damaged archive) or its file cannot be written; and, before the next
// entry, when context.stop is stopped.
bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    ArchiveInstallContext context);

// The permissions every install path gives a file of the application, whether it unpacks the
// file or keeps the installed one, so that an update that keeps files leaves the modes a full
// install of the archive leaves. `unix_mode` is the entry's Unix mode, which only an archiver on
// a Unix system records. Its permission bits are taken, never set-user-ID, set-group-ID or
// sticky; without any (or without a mode) the application's executable gets rwxr-xr-x, so that
// it starts whatever system packed it, and any other file what a new file gets (NewFileMode).
//   0100640 -> rw-r-----    0106755 -> rwxr-xr-x    none, Zelk.exe -> rwxr-xr-x
//   none, data.bin -> rw-r--r-- (under the file creation mask 022)
std::filesystem::perms InstalledFileMode(std::optional<uint32_t> unix_mode, bool is_application);

// Gives a file placed from an archive entry its time, when the entry has one, and `mode`
// (InstalledFileMode). Failures are ignored: the file's data is what the install checks.
void ApplyEntryMetadata(const std::filesystem::path& file, std::optional<std::time_t> modified,
                        std::filesystem::perms mode);

// The relative path an entry name stands for inside the destination folder; nothing for a name
// that would lead outside it. "data/a.bin" -> data/a.bin, "bin/" -> bin/, "../x", "/etc/x",
// "a/../../x", "" -> nothing.
std::optional<std::filesystem::path> ArchiveEntryPath(std::string_view name);

// What the unpack does with one archive entry, decided from its directory record alone.
enum class EntryAction {
  Skip,     // an unreadable record, an encrypted entry, a compression method libzip cannot read
  Refuse,   // it would land outside the destination: skipped with an error line
  Defer,    // the application's "version.txt": unpacked once every other entry is in place
  Extract,  // a file, or a folder for a name that ends with "/"
};

// An entry's directory record, as far as the classification reads it.
struct ArchiveEntryRecord {
  std::optional<std::string_view> name;  // nothing when the record cannot be read
  bool encrypted = false;
  bool unsupported_method = false;
  bool symbolic_link = false;
};

struct EntryDecision {
  EntryAction action = EntryAction::Skip;
  std::filesystem::path relative;  // below the destination (ArchiveEntryPath), for Defer and Extract
};

// A name that leads outside the destination, or a symbolic link, is refused before anything
// else is looked at, so that it is always reported. Pure: no I/O.
//   {"Zelk.exe"} -> Extract Zelk.exe    {"./version.txt"} -> Defer version.txt
//   {"../x"} -> Refuse                  {"a.bin", encrypted} -> Skip
EntryDecision ClassifyArchiveEntry(const ArchiveEntryRecord& entry);
