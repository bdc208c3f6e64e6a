// The archive rules every install path decides with: entry paths, which entries count, modes.
#include "steps/archive_entry.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace fs = std::filesystem;

// Paths are normalized ("./" and doubled slashes go), a folder keeps its trailing slash, and ".."
// is refused only as a whole component, so "a..b" passes. An entry is refused if it resolves to
// nothing, such as "a/.." or "./".
TEST(ArchiveEntryPathTest, NamesInsideTheFolderOnly) {
  const struct {
    const char* name;
    std::optional<fs::path> expected;
  } cases[] = {
      {"Zelk.exe", fs::path("Zelk.exe")},
      {"data/a.bin", fs::path("data/a.bin")},
      {"bin/", fs::path("bin/")},
      {"./bin//x.dll", fs::path("bin/x.dll")},
      {"a..b/c", fs::path("a..b/c")},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a/..", std::nullopt},
      {"/tmp/evil", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveEntryPath(c.name), c.expected) << c.name;
}

// Each entry is built from a name, or nullopt for an unreadable record, followed by flags for
// encrypted, unknown compression and symbolic link, in that order. A refusal wins over a skip, as
// the last case shows.
TEST(ClassifyArchiveEntryTest, EachEntryIsSkippedRefusedDeferredOrExtracted) {
  using enum EntryAction;
  const struct {
    const char* reason;
    ArchiveEntryRecord entry;
    EntryAction action;
    fs::path relative;
  } cases[] = {
      {"a file", {"Zelk.exe"}, Extract, "Zelk.exe"},
      {"a folder", {"bin/"}, Extract, "bin/"},
      {"a file in a folder", {"./bin//x.dll"}, Extract, "bin/x.dll"},
      {"the version file goes last", {"version.txt"}, Defer, "version.txt"},
      {"the version file, however named", {"./version.txt"}, Defer, "version.txt"},
      {"another folder's version file is a file", {"data/version.txt"}, Extract, "data/version.txt"},
      {"a folder named like the version file", {"version.txt/"}, Extract, "version.txt/"},
      {"an unreadable record", {std::nullopt}, Skip, ""},
      {"encrypted", {"a.bin", true, false, false}, Skip, ""},
      {"an unknown compression method", {"a.bin", false, true, false}, Skip, ""},
      {"outside the folder", {"../evil"}, Refuse, ""},
      {"absolute", {"/tmp/evil"}, Refuse, ""},
      {"no name", {""}, Refuse, ""},
      {"a symbolic link", {"link", false, false, true}, Refuse, ""},
      {"outside and encrypted: still reported", {"../evil", true, false, false}, Refuse, ""},
  };
  for (const auto& c : cases) {
    const EntryDecision decision = ClassifyArchiveEntry(c.entry);
    EXPECT_EQ(decision.action, c.action) << c.reason;
    EXPECT_EQ(decision.relative, c.relative) << c.reason;
  }
}

// A Unix mode is read only for host system 3, from the upper 16 bits of the attributes. With
// system 0 the same bits give no mode, so they can never make an entry a link.
TEST(EntryUnixModeTest, OnlyArchiversOnUnixRecordAMode) {
  const struct {
    const char* reason;
    uint8_t system;
    uint32_t attributes;
    std::optional<uint32_t> mode;
    bool link;
  } cases[] = {
      {"a file packed on Unix", 3, 0100644u << 16, 0100644u, false},
      {"a link packed on Unix", 3, 0120777u << 16, 0120777u, true},
      {"packed on MS-DOS: attributes, not a mode", 0, 0x20, std::nullopt, false},
      {"packed on MS-DOS with bits where a mode would be", 0, 0120777u << 16, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryUnixMode(c.system, c.attributes), c.mode) << c.reason;
    EXPECT_EQ(IsSymbolicLinkMode(EntryUnixMode(c.system, c.attributes)), c.link) << c.reason;
  }
}

// Setuid, setgid and sticky bits are dropped, so 0106755 becomes 0755 and 01777 becomes 0777.
// Zelk.exe with no mode, or with no permission bits, gets 0755, but an explicit 0600 is kept. Any
// other file without a mode gets NewFileMode().
TEST(InstalledFileModeTest, PermissionBitsOnlyAndAStartableApplication) {
  const struct {
    std::optional<uint32_t> unix_mode;
    const char* relative;
    fs::perms expected;
  } cases[] = {
      {0100640, "data.bin", fs::perms(0640)},
      {0106755, "tool", fs::perms(0755)},
      {01777, "sticky", fs::perms(0777)},
      {std::nullopt, "Zelk.exe", fs::perms(0755)},
      {0100000, "Zelk.exe", fs::perms(0755)},
      {std::nullopt, "data.bin", NewFileMode()},
      {0100600, "Zelk.exe", fs::perms(0600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstalledFileMode(c.unix_mode, c.relative), c.expected) << c.relative;
  }
}
