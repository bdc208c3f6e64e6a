#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

size_t EntryCount(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(CopyFileReplacing, ReplacesTheTargetWithAnExecutableCopy) {
  TempFolder temp;
  WriteFile(temp / "source", "new launcher");
  fs::create_directory(temp / "target");
  WriteFile(temp / "target" / "ZelkLauncher.exe", "old launcher, somewhat longer");
  fs::permissions(temp / "target" / "ZelkLauncher.exe", fs::perms::owner_read);

  ASSERT_TRUE(CopyFileReplacing(temp / "source", temp / "target" / "ZelkLauncher.exe"));
  EXPECT_EQ(ReadFile(temp / "target" / "ZelkLauncher.exe"), "new launcher");
  EXPECT_EQ(FileMode(temp / "target" / "ZelkLauncher.exe"), 0755u);
  EXPECT_EQ(EntryCount(temp / "target"), 1u);  // no temporary file left behind
}

TEST(CopyFileReplacing, CopiesAFileOntoItself) {
  TempFolder temp;
  WriteFile(temp / "ZelkLauncher.exe", "launcher");
  ASSERT_TRUE(CopyFileReplacing(temp / "ZelkLauncher.exe", temp / "ZelkLauncher.exe"));
  EXPECT_EQ(ReadFile(temp / "ZelkLauncher.exe"), "launcher");
}

TEST(CopyFileReplacing, FailureLeavesTheTargetAndNoTemporaryFile) {
  TempFolder temp;
  WriteFile(temp / "ZelkLauncher.exe", "old launcher");
  errno = 0;
  EXPECT_FALSE(CopyFileReplacing(temp / "missing", temp / "ZelkLauncher.exe"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadFile(temp / "ZelkLauncher.exe"), "old launcher");

  // The target's name is taken by a folder: the rename fails and the temporary file goes.
  WriteFile(temp / "source", "x");
  fs::create_directories(temp / "folder" / "ZelkLauncher.exe" / "inside");
  EXPECT_FALSE(CopyFileReplacing(temp / "source", temp / "folder" / "ZelkLauncher.exe"));
  EXPECT_EQ(EntryCount(temp / "folder"), 1u);

  EXPECT_FALSE(CopyFileReplacing(temp / "source", temp / "no such folder" / "ZelkLauncher.exe"));
}

TEST(WriteFileDurably, WritesTheBytesWithTheModeAndLeavesNoTemporaryFile) {
  TempFolder temp;
  const std::string bytes("\x89PNG\0", 5);
  ASSERT_TRUE(WriteFileDurably(temp / "icon.png", bytes, 0644));
  EXPECT_EQ(ReadFile(temp / "icon.png"), bytes);
  EXPECT_EQ(FileMode(temp / "icon.png"), 0644u);
  // Replaced, with the new mode whatever the old file had.
  ASSERT_TRUE(WriteFileDurably(temp / "icon.png", "key", 0600));
  EXPECT_EQ(ReadFile(temp / "icon.png"), "key");
  EXPECT_EQ(FileMode(temp / "icon.png"), 0600u);
  EXPECT_EQ(EntryCount(temp.path()), 1u);

  // A missing folder: nothing is written, errno tells why.
  EXPECT_FALSE(WriteFileDurably(temp / "no such folder" / "key", "key", 0600));
  EXPECT_EQ(errno, ENOENT);
  // A folder in the way: the rename fails and the temporary file goes again.
  fs::create_directories(temp / "taken" / "inside");
  EXPECT_FALSE(WriteFileDurably(temp / "taken", "key", 0600));
  EXPECT_EQ(EntryCount(temp.path()), 2u);
}

TEST(CreateEmptyFile, EmptiesAnExistingFileAndRefusesAFolder) {
  TempFolder temp;
  WriteFile(temp / "installed_zelk", "left-over content");
  ASSERT_TRUE(CreateEmptyFile(temp / "installed_zelk"));
  EXPECT_EQ(fs::file_size(temp / "installed_zelk"), 0u);

  fs::create_directory(temp / "folder");
  EXPECT_FALSE(CreateEmptyFile(temp / "folder"));
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace

// Another open file description (as another launcher process would have) cannot take the lock
// while it is held, and can once it is released; a second lock gives up after its wait.
// The mask is read from the process once, without being changed: under 027 a new file gets
// rw-r-----, as a stream creating it leaves it. (Nothing else in this program reads the mask.)
TEST(NewFileMode, IsWhatTheFileCreationMaskLeavesANewFile) {
  const mode_t before = umask(027);
  TempFolder temp;
  std::ofstream(temp / "new.txt") << "x";
  const fs::perms mode = NewFileMode();
  umask(before);
  EXPECT_EQ(mode, fs::perms(0640));
  EXPECT_EQ(fs::status(temp / "new.txt").permissions(), mode);
}

TEST(ExclusiveFileLock, KeepsOthersOutUntilReleased) {
  TempFolder folder;
  const fs::path path = folder / "queue.lock";
  auto other_can_lock = [&] {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return locked;
  };
  {
    ExclusiveFileLock lock(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_FALSE(other_can_lock());
    ExclusiveFileLock second(path, std::chrono::milliseconds(50));
    EXPECT_FALSE(second.held());
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_TRUE(other_can_lock());

  ExclusiveFileLock missing_folder(folder / "missing" / "queue.lock", std::chrono::milliseconds(0));
  EXPECT_FALSE(missing_folder.held());
  EXPECT_EQ(errno, ENOENT);
}
