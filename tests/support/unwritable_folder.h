// A folder that refuses new entries for the guard's lifetime. Root is not stopped by
// permissions, so there the folder is marked immutable (chattr +i) instead.
#pragma once

#include <filesystem>

class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder);
  ~UnwritableFolder();  // makes it writable again
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  // False when the folder could not be locked (chattr failed, as on a file system without it).
  bool locked() const { return locked_; }

 private:
  std::filesystem::path folder_;
  bool root_;
  bool locked_ = false;
};
