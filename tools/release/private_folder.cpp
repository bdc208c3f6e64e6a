/*
 * Makes sure a folder exists and takes every group and others permission off it and off each
 * folder and plain file beneath it. It returns one log line per mode it changed. MakeFolderPrivate
 * creates the folder if needed and checks that it is a folder. It then hands the folder, and each
 * entry of the walk, to Tighten, which replaces the mode only when a group or others bit is set.
 */
#include "private_folder.h"

#include <sys/stat.h>

#include <cstdio>

#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kGroupAndOthers = fs::perms::group_all | fs::perms::others_all;

std::string OctalMode(fs::perms mode) {
  char text[8];
  // Keeps only the permission bits and prints them as four octal digits: owner read and write plus
  // group and others read gives "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & fs::perms::mask));
  return text;
}

// Adds a line to `changes` when `path` (a folder or a plain file, not a link) had any permission
// for the group or others.
void Tighten(const fs::path& path, const fs::file_status& status, std::vector<std::string>& changes) {
  const fs::perms mode = status.permissions();
  // An entry that is already private adds no line, so a second run over the same tree returns an
  // empty list.
  if ((mode & kGroupAndOthers) == fs::perms::none) return;
  const fs::perms tight = fs::is_directory(status) ? fs::perms::owner_all
                                                   : fs::perms::owner_read | fs::perms::owner_write;
  std::error_code error;
  fs::permissions(path, tight, fs::perm_options::replace, error);
  if (error) throw ToolError("cannot make " + path.string() + " private: " + error.message());
  changes.push_back("Tightened " + path.string() + " from " + OctalMode(mode) + " to " + OctalMode(tight));
}

}  // namespace

std::vector<std::string> MakeFolderPrivate(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    // Creating with 0700 keeps the folder private from the start. A failed mkdir is still accepted
    // when the path turns out to be a directory, for instance one that appeared in the meantime.
    if (mkdir(folder.c_str(), 0700) != 0 && !fs::is_directory(folder, error)) {
      throw ToolError("cannot make the data folder " + folder.string());
    }
  }
  const fs::file_status status = fs::status(folder, error);
  if (error || !fs::is_directory(status)) throw ToolError("the data folder " + folder.string() + " is not a folder");
  std::vector<std::string> changes;
  Tighten(folder, status, changes);
  // The iterator does not enter linked folders; symlink_status does not follow links.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::file_status entry = it->symlink_status(error);
    if (error) break;
    // Links and special files are skipped, so a link is neither followed nor changed.
    if (fs::is_directory(entry) || fs::is_regular_file(entry)) Tighten(it->path(), entry, changes);
  }
  if (error) throw ToolError("cannot read the data folder " + folder.string() + ": " + error.message());
  return changes;
}
