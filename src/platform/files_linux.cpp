// Linux files: a temporary file from mkostemp in the target's folder, renamed over the target.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_writes_linux.h"

namespace fs = std::filesystem;

// The source stays open until ReplaceThroughTemporary returns, since the lambda reads it while the
// temporary file fills; a source that cannot be opened means no temporary file is made.
bool CopyFileReplacing(const fs::path& source, const fs::path& target) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const bool copied = ReplaceThroughTemporary(target, 0755, [in](int out) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(in, buffer, sizeof buffer);
      // End of file ends the copy successfully; EINTR retries the read, and any other read or
      // write error makes the lambda return false.
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (!WriteAll(out, {buffer, static_cast<size_t>(got)})) return false;
    }
  });
  ErrnoKeeper keep;
  close(in);
  return copied;
}

bool WriteFileDurably(const fs::path& target, std::string_view bytes, unsigned mode) {
  if (!ReplaceThroughTemporary(target, mode, [bytes](int out) { return WriteAll(out, bytes); })) {
    return false;
  }
  // A target with no parent path, such as "notes.txt", syncs the current folder; the sync result
  // is ignored once the replace has succeeded.
  SyncFolder(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return true;
}

bool CreateEmptyFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return close(fd) == 0;
}

// descriptor_ is set only once the lock is held, so a failed open, a lock error or an expired wait
// leaves it unchanged.
ExclusiveFileLock::ExclusiveFileLock(const fs::path& path, std::chrono::milliseconds wait) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // flock has no timeout of its own: try, and try again every 20 ms until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      descriptor_ = fd;
      return;
    }
    // With a zero wait the deadline has already passed after the first refused try, so exactly one
    // attempt is made; a 100 ms wait allows about six tries.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ErrnoKeeper keep;
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (descriptor_ >= 0) close(descriptor_);
}

namespace {

// The folder is opened only to give sync a descriptor: syncfs flushes the whole file system that
// holds it, fsync just the folder's own entries.
bool SyncFolderWith(const fs::path& folder, int (*sync)(int)) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = sync(fd) == 0;
  ErrnoKeeper keep;
  close(fd);
  return synced;
}

}  // namespace

bool SyncFileSystem(const fs::path& folder) { return SyncFolderWith(folder, syncfs); }

bool SyncFolder(const fs::path& folder) { return SyncFolderWith(folder, fsync); }

namespace {

// The "Umask:" line of /proc/self/status (Linux 4.7 and later): "Umask:\t0022" -> 022.
std::optional<unsigned> ReadFileCreationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    const size_t digits = line.find_first_not_of(" \t", 6);
    if (digits == std::string::npos) return std::nullopt;
    unsigned mask = 0;
    const char* end = line.data() + line.size();
    const auto [stop, error] = std::from_chars(line.data() + digits, end, mask, 8);
    // Every remaining character must be an octal digit, so trailing text rejects the line rather
    // than parsing part of it.
    if (error != std::errc() || stop != end) return std::nullopt;
    return mask & 0777;
  }
  return std::nullopt;
}

}  // namespace

fs::perms NewFileMode() {
  // Read once per process, so a later umask change is not seen; with the fallback 022, 0666 & ~022
  // gives 0644.
  static const unsigned mask = ReadFileCreationMask().value_or(022);
  return static_cast<fs::perms>(0666 & ~mask);
}

std::optional<uintmax_t> FreeSpace(const fs::path& folder) {
  std::error_code error;
  const fs::space_info space = fs::space(folder.empty() ? fs::path(".") : folder, error);
  if (error) return std::nullopt;
  return space.available;
}

WrittenFile::~WrittenFile() {
  if (fd_ >= 0) close(fd_);
}

bool WrittenFile::Open(const fs::path& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

// Keeps the first keep bytes and writes after them: a 100-byte file with keep 40 becomes 40 bytes
// with the next write at offset 40, while keep 150 fails with EINVAL. A symbolic link at path
// fails to open.
bool WrittenFile::OpenAt(const fs::path& path, int64_t keep) {
  fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return false;
  struct stat info {};
  const bool stated = fstat(fd_, &info) == 0;
  if (!stated || !S_ISREG(info.st_mode) || info.st_size < keep) {
    // errno survives the close: EINVAL for a file that is not regular or is too short, else the
    // fstat error.
    const int error = stated ? EINVAL : errno;
    close(fd_);
    errno = error;
    fd_ = -1;
    return false;
  }
  if (ftruncate(fd_, keep) != 0 || lseek(fd_, keep, SEEK_SET) != keep) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool WrittenFile::Restart() { return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0; }

bool WrittenFile::Write(const char* data, size_t size) {
  return WriteAll(fd_, {data, size});
}

bool WrittenFile::Sync() { return fsync(fd_) == 0; }

bool WrittenFile::Close() {
  // fd_ is cleared first so the destructor never closes it again, even if this close fails.
  const int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

FileReader::FileReader(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) handle_ = fd;
}

FileReader::~FileReader() {
  if (IsOpen()) close(static_cast<int>(handle_));
}

// pread leaves the file position alone; the loop absorbs short reads and returns fewer than size
// bytes only at end of file, for example 4 for size 8 at offset 6 of a 10-byte file.
int64_t FileReader::ReadAt(char* buffer, size_t size, int64_t offset) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(static_cast<int>(handle_), buffer + done, size - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}
