// A file mapped into memory: read-only, for the old file a patch is applied to, or for writing,
// for the file a patch makes. The pages belong to the file, not to the process's heap, so a
// patch of a file of hundreds of MiB is applied without holding the file in memory.
// Failures set errno on Linux and GetLastError on Windows: GetLastErrorText (text.h) reads either.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole of `path` read-only. False with errno set. An empty file maps to no bytes.
  bool OpenForReading(const std::filesystem::path& path);
  // Creates `path` (or empties it) with `size` bytes whose disk blocks are reserved before it is
  // mapped for writing, so that a full disk fails here and never while the bytes are written.
  // False with errno set (ENOSPC when the disk cannot hold it).
  bool CreateForWriting(const std::filesystem::path& path, size_t size);

  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }
  // Empty unless the file was created for writing.
  std::span<char> writable_bytes() { return writable_ ? std::span<char>(static_cast<char*>(address_), size_) : std::span<char>(); }

  // Writes the mapped bytes and the file to the disk, and unmaps it. False with errno set.
  bool SyncAndClose();

 private:
  void Close();

  void* address_ = nullptr;
  size_t size_ = 0;
  int descriptor_ = -1;
  bool writable_ = false;
};
