/*
 * Linux write helpers: a loop that completes partial writes, and a replace that fills a temporary
 * file beside the target, sets its mode, syncs it and renames it over the target.
 */
#include "platform/file_writes_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool ReplaceThroughTemporary(const std::filesystem::path& target, unsigned mode,
                             const std::function<bool(int fd)>& fill) {
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"))
                              .string();
  // mkostemp rewrites the XXXXXX in place, so temporary must be a mutable string; O_CLOEXEC keeps
  // child processes from inheriting the descriptor.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = fill(fd) && fchmod(fd, static_cast<mode_t>(mode)) == 0 && fsync(fd) == 0;
  if (!written) {
    ErrnoKeeper keep;
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  if (close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
    ErrnoKeeper keep;
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
