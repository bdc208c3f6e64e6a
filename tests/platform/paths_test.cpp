/*
 * Checks where the launcher finds its own executable and the user's data, desktop and cache
 * folders. Each table row sets HOME and one XDG variable on a temporary home folder and compares
 * the lookup's result. Only absolute XDG values count; unset, relative or empty ones fall back to
 * folders under HOME, and with no HOME there is no answer.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

// The path must be the same file as /proc/self/exe; the folder lookups follow it by parent_path.
TEST(PathsTest, LauncherFolderIsTheFolderOfTheRunningExecutable) {
  const fs::path self = GetLauncherPath();
  ASSERT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe"));
  EXPECT_EQ(GetLauncherFolder(), self.parent_path());
  EXPECT_EQ(GetLauncherParentFolder(), self.parent_path().parent_path());
  // A launcher at the root keeps its root separator.
  EXPECT_EQ(fs::path("/ZelkLauncher.exe").parent_path(), fs::path("/"));
}

TEST(PathsTest, LocalAppDataFollowsXdgDataHomeAndIsCreated) {
  TempFolder home;
  ScopedEnvironment environment;
  environment.Set("HOME", home.path().string());
  const struct {
    std::optional<std::string> xdg_data_home;
    std::optional<fs::path> expected;
  } cases[] = {
      {(home / "data").string(), home / "data"},
      {std::nullopt, home / ".local/share"},
      {"relative/data", home / ".local/share"},
      {"", home / ".local/share"},
  };
  // After each row the data folder exists, whichever way it was found.
  for (const auto& c : cases) {
    environment.SetOrUnset("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(GetLocalAppDataFolder(), c.expected);
    EXPECT_TRUE(fs::is_directory(*c.expected));
  }
  environment.Unset("XDG_DATA_HOME");
  environment.Unset("HOME");
  // With neither variable set there is no folder to offer.
  EXPECT_EQ(GetLocalAppDataFolder(), std::nullopt);
  WriteFile(home / "file", "");
  // A folder below a regular file cannot be created, so the lookup gives nothing.
  environment.Set("XDG_DATA_HOME", (home / "file" / "data").string());
  EXPECT_EQ(GetLocalAppDataFolder(), std::nullopt);
}

TEST(PathsTest, DesktopComesFromUserDirsOrDefaultsToHomeDesktop) {
  TempFolder home;
  ScopedEnvironment environment;
  environment.Set("HOME", home.path().string());
  environment.Set("XDG_CONFIG_HOME", (home / "config").string());
  fs::create_directories(home / "config");
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Schreibtisch mit \"Zeichen\"");
  fs::create_directories(home / "elsewhere");
  // Rows cover $HOME expansion with escaped quotes, comments and other keys skipped, a named but
  // missing folder giving nothing, and an unquoted relative value falling back to Desktop.
  const struct {
    std::optional<std::string> user_dirs;  // nullopt: no user-dirs.dirs
    std::optional<fs::path> expected;
  } cases[] = {
      {std::nullopt, home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch mit \\\"Zeichen\\\"\"\n",
       home / "Schreibtisch mit \"Zeichen\""},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/x\"\nXDG_DESKTOP_DIR=\"" + (home / "elsewhere").string() +
           "\"\n",
       home / "elsewhere"},
      {"XDG_DESKTOP_DIR=\"$HOME/missing\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=relative\n", home / "Desktop"},
  };
  for (const auto& c : cases) {
    // Removed before every row so a row without a file sees none from the row before.
    fs::remove(home / "config" / "user-dirs.dirs");
    if (c.user_dirs) WriteFile(home / "config" / "user-dirs.dirs", *c.user_dirs);
    EXPECT_EQ(GetDesktopFolder(), c.expected) << c.user_dirs.value_or("(none)");
  }
  fs::remove(home / "config" / "user-dirs.dirs");
  fs::remove(home / "Desktop");
  // No user-dirs.dirs and no Desktop folder: nothing.
  EXPECT_EQ(GetDesktopFolder(), std::nullopt);
}

TEST(PathsTest, CacheFolderFollowsXdgCacheHome) {
  TempFolder home;
  ScopedEnvironment environment;
  environment.Set("HOME", home.path().string());
  const struct {
    std::optional<std::string> xdg_cache_home;
    std::optional<fs::path> expected;
  } cases[] = {
      {(home / "cache").string(), home / "cache"},
      {std::nullopt, home / ".cache"},
      {"relative/cache", home / ".cache"},  // only an absolute value counts
      {"", home / ".cache"},
  };
  for (const auto& c : cases) {
    environment.SetOrUnset("XDG_CACHE_HOME", c.xdg_cache_home);
    EXPECT_EQ(GetCacheFolder(), c.expected);
  }
  // The cache folder is only found, never created.
  EXPECT_FALSE(fs::exists(home / ".cache")) << "not created";
  environment.Unset("XDG_CACHE_HOME");
  environment.Unset("HOME");
  EXPECT_EQ(GetCacheFolder(), std::nullopt);
}
