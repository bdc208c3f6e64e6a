/*
 * Starts the delayed removal of a folder tree and checks that it removes the folder once the delay
 * is over. It also checks that only that tree goes: files beside it and targets of its symbolic
 * links survive. A folder name full of quotes, substitutions and a command separator must not run
 * anything.
 */
#include "platform/delayed_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

// Polls every 50 ms for up to 15 s; symlink_status looks at the path itself, not a link's target,
// and the error_code form makes a missing path count as gone instead of throwing.
bool WaitUntilGone(const fs::path& path) {
  return WaitUntil(
      [&] {
        std::error_code error;
        return !fs::exists(fs::symlink_status(path, error));
      },
      std::chrono::seconds(15), std::chrono::milliseconds(50));
}

// The folder's name is shell syntax on purpose: it must reach the removal as data.
TEST(StartDelayedTreeRemoval, RemovesTheWholeTreeAfterTheDelayAndNothingElse) {
  TempFolder temp;
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "keep.txt", "keep");
  WriteFile(temp / "sibling.txt", "keep");

  const fs::path folder = temp / "Zelk \"go\" 'x' $(touch pwned) `touch pwned2`; rm -rf ..";
  fs::create_directories(folder / "Zelk" / "data");
  WriteFile(folder / "ZelkLauncher.exe", "x");
  WriteFile(folder / "Zelk" / "data" / "file", "x");
  // Both links lead out of the tree; keep.txt is checked afterwards to show they were removed as
  // links, not followed.
  fs::create_symlink(outside, folder / "link to outside");
  fs::create_symlink(outside / "keep.txt", folder / "Zelk" / "link to file");

  ASSERT_TRUE(StartDelayedTreeRemoval(folder, 3));
  // Three seconds remain, so the tree must still be there right after the start.
  EXPECT_TRUE(fs::exists(folder / "ZelkLauncher.exe"));  // 3 seconds to go

  EXPECT_TRUE(WaitUntilGone(folder));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
  EXPECT_EQ(ReadFile(temp / "sibling.txt"), "keep");
  EXPECT_FALSE(fs::exists(temp / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path("/") / "pwned"));
  EXPECT_FALSE(fs::exists(temp / "pwned2"));
}

}  // namespace
