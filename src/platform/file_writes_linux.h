// What the Linux files of this folder share when they write: every byte of a buffer to a
// descriptor, and a file replaced in one step through a temporary file beside it. Included by
// *_linux.cpp files only.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>

// Keeps errno across the clean-up calls of a failure path.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Writes all of `bytes` to `fd`, going on after an interrupted or short write. False with errno
// set.
bool WriteAll(int fd, std::string_view bytes);

// Creates a temporary file ".<name>.XXXXXX" beside `target`, lets `fill` write it, gives it
// `mode`, flushes it to the disk and renames it onto `target`: a reader sees the old file or the
// whole new one. False with errno set; the temporary file is removed then.
bool ReplaceThroughTemporary(const std::filesystem::path& target, unsigned mode,
                             const std::function<bool(int fd)>& fill);
