// What the Windows files of this folder share when they hold files: the caller's GetLastError
// kept across clean-up calls, and a file handle kept as a C runtime descriptor (so that a class
// of a platform-neutral header holds an int, as on Linux). Included by *_windows.cpp files only.
#pragma once

#include <windows.h>
#include <io.h>

#include <cstdint>

// Keeps GetLastError across the clean-up calls of a failure path.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD saved_;
};

// A C runtime descriptor that owns `handle` (closed with it by _close), or -1 with the handle
// closed and GetLastError set.
inline int DescriptorOf(HANDLE handle, int flags) {
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

inline HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
