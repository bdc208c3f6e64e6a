/*
 * Tells an installed launcher folder from a downloaded copy by its marker entry.
 */
#include "base/install_layout.h"

#include <system_error>

bool IsInstalledLauncherFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link exists.
  return !folder.empty() &&
         std::filesystem::exists(std::filesystem::symlink_status(folder / kInstalledMarkerName, error));
}
