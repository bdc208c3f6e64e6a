// File operations the launcher needs beyond std::filesystem: replacing a file in one step,
// creating an empty file, making what was written durable, and an advisory lock that keeps two
// launcher processes apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Copies `source` over `target`. The bytes go into a temporary file beside `target`, which gets
// mode 0755 and is then renamed onto `target`: a reader never sees a half-written file, and a
// program running from `target` (or from `source`, when they are the same file) keeps its own
// copy. False with errno set on failure; the temporary file is removed then.
bool CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target);

// The one durable write of the launcher and the release tool (indexes, queues, keys, manifests,
// pages): `bytes` go into a temporary file beside `target` (".<name>.XXXXXX", created 0600),
// which gets `mode` (e.g. 0644; the file creation mask does not apply), is flushed to the disk
// and renamed onto `target`; then the folder is flushed so that the rename lasts too (not
// reported when the folder cannot be flushed: the file is in place by then). A crash, a power
// cut or a full disk leaves the old file or the whole new one, never an empty or cut one. False
// with errno set when the file could not be replaced; the temporary file is removed then.
// Windows keeps no modes: there `mode` means nothing, the temporary file is named
// ".<name>.<16 hex digits>.tmp", and the rename is made with MOVEFILE_WRITE_THROUGH instead of
// the folder flush.
bool WriteFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// Creates `path` as an empty file, emptying an existing file. False with errno set (a folder of
// that name, a missing or read-only parent folder).
bool CreateEmptyFile(const std::filesystem::path& path);

// Holds an exclusive advisory lock on `path` (created, mode 0600, when missing) from construction
// to destruction, waiting up to `wait` while another process holds it. The lock goes with the
// process, so a killed holder never leaves it taken, and a stopped one costs at most the wait.
// held() is false when the file could not be opened or locked in time (errno set, EWOULDBLOCK
// for the wait); the caller then goes on without it.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool held() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

// Writes everything the file system holding `folder` still caches to the disk, so that a tree
// written there survives a crash before it is trusted. False with errno set.
bool SyncFileSystem(const std::filesystem::path& folder);

// Makes the entries of `folder` (files created, renamed or removed in it) durable. False with
// errno set.
bool SyncFolder(const std::filesystem::path& folder);

// The permissions a file gets when it is created with rw-rw-rw-, as a stream opened for writing
// creates it: those less the process's file creation mask. The mask is read once (the launcher
// never changes it) without being set, since setting it, the only way umask(2) reads it, would
// race with other threads creating files; rw-r--r-- when it cannot be read.
std::filesystem::perms NewFileMode();

// Bytes an unprivileged writer may still put into the file system that holds `folder` (the
// working folder for an empty path); nothing when that cannot be read.
std::optional<uintmax_t> FreeSpace(const std::filesystem::path& folder);

// A file read by offset, as another thread or process may still be writing it: opened so that
// its writers may go on writing, renaming or removing it.
class FileReader {
 public:
  // IsOpen() is false when `path` cannot be opened for reading (errno set).
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool IsOpen() const { return handle_ != -1; }
  // Reads up to `size` bytes from `offset` into `buffer`: the count read, fewer only at the end
  // of the file; -1 with errno set on an error.
  int64_t ReadAt(char* buffer, size_t size, int64_t offset) const;

 private:
  intptr_t handle_ = -1;
};

// A file written from its start (or after bytes it already holds) with every step checked, for downloads: nothing that fails
// (a write on a full disk, the sync, the close) goes unnoticed. Closed by the destructor when the
// caller did not close it.
class WrittenFile {
 public:
  WrittenFile() = default;
  ~WrittenFile();
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  // Creates `path` or empties it. False with errno set (a missing folder, a folder of that name,
  // no permission).
  bool Open(const std::filesystem::path& path);
  // Opens `path` to go on writing after its first `keep` bytes (anything past them is cut off).
  // False with errno set, also when the file holds fewer than `keep` bytes.
  bool OpenAt(const std::filesystem::path& path, int64_t keep);
  // Empties the open file and writes from its start again. False with errno set.
  bool Restart();
  // Writes all of `data`. False with errno set.
  bool Write(const char* data, size_t size);
  // Puts what was written on the disk. False with errno set.
  bool Sync();
  // False with errno set when the close reports an error.
  bool Close();

 private:
  int fd_ = -1;
};
