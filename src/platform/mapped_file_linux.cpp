// MappedFile with mmap(2). A read-only mapping of a file that another process shortens while it
// is mapped faults on the lost pages; the launcher maps only files of its own folders.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_writes_linux.h"

MappedFile::~MappedFile() { Close(); }

// Resets all four fields, so each open method can start with it and each failure path can end with
// it.
void MappedFile::Close() {
  ErrnoKeeper keep;
  if (address_ != nullptr) munmap(address_, size_);
  if (descriptor_ >= 0) close(descriptor_);
  address_ = nullptr;
  size_ = 0;
  descriptor_ = -1;
  writable_ = false;
}

bool MappedFile::OpenForReading(const std::filesystem::path& path) {
  Close();
  descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) return false;
  struct stat info {};
  if (fstat(descriptor_, &info) != 0) {
    Close();
    return false;
  }
  // An empty file stays open but unmapped, since mmap refuses a length of zero; bytes() is then
  // empty.
  if (info.st_size == 0) return true;
  void* address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, descriptor_, 0);
  if (address == MAP_FAILED) {
    Close();
    return false;
  }
  address_ = address;
  size_ = static_cast<size_t>(info.st_size);
  return true;
}

bool MappedFile::CreateForWriting(const std::filesystem::path& path, size_t size) {
  Close();
  descriptor_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor_ < 0) return false;
  writable_ = true;
  // A zero size leaves the file empty and unmapped, so writable_bytes is empty even though
  // writable_ is true.
  if (size == 0) return true;
  // posix_fallocate returns its error instead of setting errno.
  if (const int error = posix_fallocate(descriptor_, 0, static_cast<off_t>(size)); error != 0) {
    Close();
    errno = error;
    return false;
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
  if (address == MAP_FAILED) {
    Close();
    return false;
  }
  address_ = address;
  size_ = size;
  return true;
}

bool MappedFile::SyncAndClose() {
  // msync with MS_SYNC waits for the mapped pages to reach the file, and fsync then flushes the
  // file itself; each step is skipped when nothing is mapped or open.
  const bool synced = (address_ == nullptr || msync(address_, size_, MS_SYNC) == 0) &&
                      (descriptor_ < 0 || fsync(descriptor_) == 0);
  if (!synced) {
    Close();
    return false;
  }
  if (address_ != nullptr && munmap(address_, size_) != 0) {
    // address_ is cleared first so Close does not unmap it a second time.
    address_ = nullptr;
    Close();
    return false;
  }
  address_ = nullptr;
  // The descriptor is taken out of Close's reach so that its own close result can be returned.
  const int descriptor = descriptor_;
  descriptor_ = -1;
  Close();
  return descriptor < 0 || close(descriptor) == 0;
}
