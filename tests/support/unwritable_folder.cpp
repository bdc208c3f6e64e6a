/*
 * Makes a folder refuse new entries: mode 0555 for an ordinary user, chattr +i for root. The
 * destructor undoes this only when locking succeeded.
 */
#include "support/unwritable_folder.h"

#include <unistd.h>

#include "support/run_command.h"

namespace fs = std::filesystem;

UnwritableFolder::UnwritableFolder(fs::path folder) : folder_(std::move(folder)), root_(geteuid() == 0) {
  if (root_) {
    locked_ = RunCommand({"chattr", "+i", folder_.string()}).exit_code == 0;
  } else {
    fs::permissions(folder_, fs::perms(0555));
    locked_ = true;
  }
}

UnwritableFolder::~UnwritableFolder() {
  if (!locked_) return;
  if (root_) {
    RunCommand({"chattr", "-i", folder_.string()});
  } else {
    // Sets 0755, not whatever mode the folder had before.
    fs::permissions(folder_, fs::perms(0755));
  }
}
