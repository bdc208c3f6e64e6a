/*
 * Writes and removes the launcher's shortcuts through the platform shortcut calls.
 * CreateLauncherShortcuts first places the embedded logo as the shortcut icon, then writes the
 * desktop shortcut when asked, moves an old desktop shortcut onto the new name, and writes the
 * repair and uninstall shortcuts under the base folder. WriteShortcut logs each outcome at the
 * level its caller chooses. RemoveDesktopShortcut deletes only the current desktop name.
 */
#include "steps/install_step_shortcuts.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/install_layout.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/shortcuts.h"

namespace fs = std::filesystem;

namespace {

// The repair and uninstall shortcuts are only logged at warning when they cannot be written:
// on every installed run after the first they already exist.
bool WriteShortcut(const fs::path& target, const fs::path& shortcut_file,
                   std::string_view description, const fs::path& working_folder,
                   const std::vector<std::string>& arguments, spdlog::level::level_enum failure_level,
                   spdlog::logger& logger) {
  // A non-negative result from CreateShortcutFile counts as success; any negative value is a
  // failure.
  if (CreateShortcutFile(target, shortcut_file, description, working_folder, arguments) >= 0) {
    logger.debug("Created shortcut {}", shortcut_file.string());
    return true;
  }
  // failure_level lets a failed desktop shortcut log at error while the repair and uninstall ones
  // log at warning.
  logger.log(failure_level, "Failed creating shortcut {}", shortcut_file.string());
  return false;
}

void RenameOldDesktopShortcut(const fs::path& desktop, spdlog::logger& logger) {
  const fs::path old_shortcut = desktop / ShortcutFileName(kOldDesktopShortcutName);
  std::error_code error;
  // symlink_status looks at the shortcut file itself without following it; a missing old shortcut
  // is no error here and falls through to the exists check, while any other failure ends the call.
  const fs::file_status status = fs::symlink_status(old_shortcut, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    logger.debug("Failed to rename old shortcut to new name. Error: {}", error.message());
    return;
  }
  // Nothing to move when there is no old shortcut.
  if (!fs::exists(status)) return;
  // Replaces a "Zelk Go" written just before: the user's old shortcut wins.
  fs::rename(old_shortcut, desktop / ShortcutFileName(kDesktopShortcutName), error);
  if (error) {
    logger.debug("Failed to rename old shortcut to new name. Error: {}", error.message());
  } else {
    logger.debug("Successfully renamed old shortcut to new name");
  }
}

}  // namespace

bool CreateLauncherShortcuts(const fs::path& target, const fs::path& working_folder,
                             bool create_desktop_shortcut, const fs::path& base_folder,
                             spdlog::logger& logger) {
  // The icon is placed only when the logo resource is embedded; a failed icon write is logged and
  // the shortcuts are still written.
  if (const auto logo = EmbeddedResources().Find(ResourceId::Logo)) {
    if (!InstallShortcutIcon(target, *logo)) {
      logger.warn("Failed writing shortcut icon {}", ShortcutIconPath(target).string());
    }
  }

  // Starts true, so a desktop shortcut that was not asked for, or a desktop folder that cannot be
  // found, does not make the call fail.
  bool desktop_written = true;
  if (const std::optional<fs::path> desktop = GetDesktopFolder()) {
    if (create_desktop_shortcut) {
      desktop_written = WriteShortcut(target, *desktop / ShortcutFileName(kDesktopShortcutName),
                                      "Shortcut to Zelk", working_folder, {}, spdlog::level::err,
                                      logger);
    }
    // Runs whenever the desktop folder is known, even when no new desktop shortcut was asked for,
    // so an old shortcut is moved on any run that gets here.
    RenameOldDesktopShortcut(*desktop, logger);
  } else {
    logger.debug("Could not get desktop path");
  }

  const fs::path launcher_folder = base_folder / kLauncherFolderName;
  // The results of the repair and uninstall writes are dropped: only the desktop shortcut decides
  // the return value.
  WriteShortcut(target, launcher_folder / ShortcutFileName("Repair"), "Repair shortcut for Zelk",
                working_folder, {"-repair"}, spdlog::level::warn, logger);
  WriteShortcut(target, launcher_folder / ShortcutFileName("Uninstall"),
                "Uninstall shortcut for Zelk", working_folder, {"-uninstall"}, spdlog::level::warn,
                logger);
  return desktop_written;
}

void RemoveDesktopShortcut(spdlog::logger& logger) {
  const std::optional<fs::path> desktop = GetDesktopFolder();
  if (!desktop) return;
  const fs::path shortcut = *desktop / ShortcutFileName(kDesktopShortcutName);
  std::error_code error;
  fs::remove(shortcut, error);
  // Only a failure other than a missing file is logged, so removing an absent shortcut stays
  // silent.
  if (error && error != std::errc::no_such_file_or_directory) {
    logger.warn("Failed removing shortcut {}. Error: {}", shortcut.string(), error.message());
  }
}
