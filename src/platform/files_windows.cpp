// Windows files: a temporary file beside the target, flushed, then renamed over it with
// MoveFileExW; locks with LockFileEx. ExclusiveFileLock and WrittenFile keep a C runtime
// descriptor (_open_osfhandle) of a handle opened with CreateFileW, which chooses what others
// may do with the file meanwhile: read it, and rename or delete it.
// Windows keeps no Unix modes: the `mode` arguments are not used, and NewFileMode is rw-rw-rw-
// (only its write bits mean anything to std::filesystem here, as the read-only attribute).
// Failures leave their cause in GetLastError (see text_windows.cpp).
#include "platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_handles_windows.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool WriteAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// A name no other writer picks: ".<name>.<16 hex digits>.tmp" beside `target`.
fs::path TemporaryBeside(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  wchar_t suffix[20];
  swprintf(suffix, 20, L"%016llx", static_cast<unsigned long long>(random()));
  return target.parent_path() / (L"." + target.filename().wstring() + L"." + suffix + L".tmp");
}

// Creates a temporary file beside `target`, lets `fill` write it, flushes it and renames it onto
// `target`: a reader sees the old file or the whole new one. The temporary file is removed on
// failure.
template <typename Fill>
bool ReplaceThroughTemporary(const fs::path& target, Fill fill) {
  const fs::path temporary = TemporaryBeside(target);
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = fill(file) && FlushFileBuffers(file);
  {
    LastErrorKeeper keep;
    CloseHandle(file);
  }
  if (written && MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  LastErrorKeeper keep;
  DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace

bool CopyFileReplacing(const fs::path& source, const fs::path& target) {
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  const bool copied = ReplaceThroughTemporary(target, [in](HANDLE out) {
    char buffer[64 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) return false;
      if (got == 0) return true;
      if (!WriteAll(out, buffer, got)) return false;
    }
  });
  LastErrorKeeper keep;
  CloseHandle(in);
  return copied;
}

// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk: no folder flush follows.
bool WriteFileDurably(const fs::path& target, std::string_view bytes, unsigned) {
  return ReplaceThroughTemporary(target, [bytes](HANDLE out) {
    return WriteAll(out, bytes.data(), bytes.size());
  });
}

bool CreateEmptyFile(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  return CloseHandle(file) != 0;
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& path, std::chrono::milliseconds wait) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // LockFileEx has no timeout of its own: try, and try again every 20 ms until the wait is over.
  // The lock covers one byte far past any content; it goes when the handle is closed, also by
  // the end of the process.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED range{};
    range.Offset = 0xFFFFFFFE;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
      descriptor_ = DescriptorOf(file, _O_RDWR);
      return;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      LastErrorKeeper keep;
      CloseHandle(file);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (descriptor_ >= 0) _close(descriptor_);
}

// An unprivileged process cannot flush a whole volume (that needs a volume handle, which needs
// administrator rights): every file of the tree under `folder` is flushed instead.
bool SyncFileSystem(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    HANDLE file = CreateFileW(it->path().c_str(), GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    LastErrorKeeper keep;
    CloseHandle(file);
    if (!flushed) return false;
  }
  if (error) {
    SetLastError(static_cast<DWORD>(error.value()));
    return false;
  }
  return true;
}

// NTFS writes folder entries through its journal; Windows has no call that flushes one folder.
bool SyncFolder(const fs::path&) { return true; }

fs::perms NewFileMode() { return static_cast<fs::perms>(0666); }

std::optional<uintmax_t> FreeSpace(const fs::path& folder) {
  ULARGE_INTEGER available{};
  const fs::path where = folder.empty() ? fs::path(L".") : folder;
  if (!GetDiskFreeSpaceExW(where.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

WrittenFile::~WrittenFile() {
  if (fd_ >= 0) _close(fd_);
}

bool WrittenFile::Open(const fs::path& path) {
  fd_ = DescriptorOf(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                     _O_WRONLY | _O_BINARY);
  return fd_ >= 0;
}

bool WrittenFile::OpenAt(const fs::path& path, int64_t keep) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_STANDARD_INFO info{};
  const bool read = GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) != 0;
  LARGE_INTEGER position;
  position.QuadPart = keep;
  if (!read || info.Directory || info.EndOfFile.QuadPart < keep ||
      !SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    const DWORD error = read && (info.Directory || info.EndOfFile.QuadPart < keep)
                            ? ERROR_INVALID_PARAMETER
                            : GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return false;
  }
  fd_ = DescriptorOf(file, _O_WRONLY | _O_BINARY);
  return fd_ >= 0;
}

bool WrittenFile::Restart() {
  HANDLE file = HandleOf(fd_);
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

bool WrittenFile::Write(const char* data, size_t size) { return WriteAll(HandleOf(fd_), data, size); }

bool WrittenFile::Sync() { return FlushFileBuffers(HandleOf(fd_)) != 0; }

bool WrittenFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  return _close(fd) == 0;
}

FileReader::FileReader(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(file);
}

FileReader::~FileReader() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

int64_t FileReader::ReadAt(char* buffer, size_t size, int64_t offset) const {
  size_t done = 0;
  while (done < size) {
    // The offset travels in the OVERLAPPED record; the handle is synchronous, so ReadFile
    // returns when the bytes are read.
    OVERLAPPED at{};
    const uint64_t position = static_cast<uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}
