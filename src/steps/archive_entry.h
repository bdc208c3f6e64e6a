// The rules for the entries of an application archive, one set for every install path: where an
// entry lands, which entries count, and the mode and time its file gets. The unpacker
// (steps/archive_unpack.h) reads an entry's directory record through libzip, a delta update's
// plan (steps/delta_update.h) through network/zip_directory.h; both decide with these functions,
// so that a delta and a full install cannot differ in the tree they leave.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

// The relative path an entry name stands for inside the destination folder; nothing for a name
// that would lead outside it. "data/a.bin" -> data/a.bin, "bin/" -> bin/, "../x", "/etc/x",
// "a/../../x", "" -> nothing.
std::optional<std::filesystem::path> ArchiveEntryPath(std::string_view name);

// The Unix mode of an entry's record, which only an archiver on a Unix system records: the high
// half of the external attributes when `made_by_system` is 3 (Unix), else nothing.
std::optional<uint32_t> EntryUnixMode(uint8_t made_by_system, uint32_t external_attributes);
// True for the mode of a symbolic link (file type 0120000).
bool IsSymbolicLinkMode(std::optional<uint32_t> unix_mode);
// True when libzip can read data compressed with `method` (0 stored, 8 deflated, and what else
// it was built with).
bool CanUnpackMethod(uint16_t method);

// What an install does with one archive entry, decided from its directory record alone.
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
  bool unsupported_method = false;  // !CanUnpackMethod
  bool symbolic_link = false;       // IsSymbolicLinkMode
};

struct EntryDecision {
  EntryAction action = EntryAction::Skip;
  std::filesystem::path relative;  // below the destination (ArchiveEntryPath), for Defer and Extract
  // For Skip and Refuse, why, to follow the entry's name: "leads outside the application folder".
  std::string_view why;
};

// A name that leads outside the destination, or a symbolic link, is refused before anything
// else is looked at, so that it is always reported. Pure: no I/O.
//   {"Zelk.exe"} -> Extract Zelk.exe    {"./version.txt"} -> Defer version.txt
//   {"../x"} -> Refuse                  {"a.bin", encrypted} -> Skip
EntryDecision ClassifyArchiveEntry(const ArchiveEntryRecord& entry);

// The permissions every install path gives the file of an entry at `relative`, whether it
// unpacks the file or keeps the installed one. `unix_mode` is the entry's (EntryUnixMode). Its
// permission bits are taken, never set-user-ID, set-group-ID or sticky; without any (or without
// a mode) the application's executable gets rwxr-xr-x, so that it starts whatever system packed
// it, and any other file what a new file gets (NewFileMode).
//   0100640 -> rw-r-----    0106755 -> rwxr-xr-x    none, Zelk.exe -> rwxr-xr-x
//   none, data.bin -> rw-r--r-- (under the file creation mask 022)
std::filesystem::perms InstalledFileMode(std::optional<uint32_t> unix_mode,
                                         const std::filesystem::path& relative);

// Gives a file placed from an archive entry its time, when the entry has one, and `mode`
// (InstalledFileMode). Failures are ignored: the file's data is what the install checks.
void ApplyEntryMetadata(const std::filesystem::path& file, std::optional<std::time_t> modified,
                        std::filesystem::perms mode);
