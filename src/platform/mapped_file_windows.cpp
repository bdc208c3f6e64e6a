// MappedFile with CreateFileMappingW and MapViewOfFile. The file handle is kept as a C runtime
// descriptor (_open_osfhandle), as files_windows.cpp keeps its handles; the mapping object is
// closed as soon as its view exists, since the view holds it. A file mapped for reading may be
// read and renamed by others meanwhile, not written. Failures leave their cause in GetLastError
// (see text_windows.cpp), not in errno.
#include "platform/mapped_file.h"

#include <fcntl.h>

#include "platform/file_handles_windows.h"

namespace {

// A view of the first `size` bytes of `file`; null with GetLastError set.
void* MapView(HANDLE file, size_t size, bool writable) {
  HANDLE mapping = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  void* address = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
  LastErrorKeeper keep;
  CloseHandle(mapping);
  return address;
}

}  // namespace

MappedFile::~MappedFile() { Close(); }

void MappedFile::Close() {
  LastErrorKeeper keep;
  if (address_ != nullptr) UnmapViewOfFile(address_);
  if (descriptor_ >= 0) _close(descriptor_);
  address_ = nullptr;
  size_ = 0;
  descriptor_ = -1;
  writable_ = false;
}

bool MappedFile::OpenForReading(const std::filesystem::path& path) {
  Close();
  descriptor_ = DescriptorOf(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr), _O_RDONLY);
  if (descriptor_ < 0) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(HandleOf(descriptor_), &size)) {
    Close();
    return false;
  }
  // An empty file has nothing to map: CreateFileMappingW refuses a mapping of no bytes.
  if (size.QuadPart == 0) return true;
  void* address = MapView(HandleOf(descriptor_), static_cast<size_t>(size.QuadPart), false);
  if (address == nullptr) {
    Close();
    return false;
  }
  address_ = address;
  size_ = static_cast<size_t>(size.QuadPart);
  return true;
}

bool MappedFile::CreateForWriting(const std::filesystem::path& path, size_t size) {
  Close();
  descriptor_ = DescriptorOf(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr), _O_RDWR);
  if (descriptor_ < 0) return false;
  writable_ = true;
  if (size == 0) return true;
  // Moving the end of a file that is not sparse allocates its clusters (NTFS, FAT, exFAT), so a
  // full disk fails here with ERROR_DISK_FULL and not with an exception in the middle of writing
  // to the view. (Wine makes a sparse file on the Linux side and reserves nothing; its
  // FileAllocationInfo, the other way to reserve, is not implemented.)
  HANDLE file = HandleOf(descriptor_);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    Close();
    return false;
  }
  void* address = MapView(file, size, true);
  if (address == nullptr) {
    Close();
    return false;
  }
  address_ = address;
  size_ = size;
  return true;
}

bool MappedFile::SyncAndClose() {
  // FlushViewOfFile starts writing the pages; FlushFileBuffers waits until they and the file's
  // size are on the disk (a file opened for reading only has nothing to flush).
  if (address_ != nullptr && !FlushViewOfFile(address_, 0)) {
    Close();
    return false;
  }
  if (address_ != nullptr && !UnmapViewOfFile(address_)) {
    address_ = nullptr;
    Close();
    return false;
  }
  address_ = nullptr;
  if (descriptor_ >= 0 && writable_ && !FlushFileBuffers(HandleOf(descriptor_))) {
    Close();
    return false;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  Close();
  return descriptor < 0 || _close(descriptor) == 0;
}
