// zelk-release diff as a publisher runs it on two archives: the entries an update fetches, the
// files it removes, the launcher's own summary line, and archives it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(ReleaseDiffTest, PrintsWhatAnUpdateFetchesAndRemoves) {
  TempFolder folder;
  // Bytes that do not compress: the unchanged entry is most of the archive.
  std::string same;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 4000; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    same += static_cast<char>(x & 0xFF);
  }
  ZipBuilder()
      .File("Zelk.exe", "program 1.0")
      .File("data/same.bin", same)
      .File("data/gone.bin", "old only")
      .File("version.txt", "1.0")
      .Write(folder / "old.zip");
  ZipBuilder()
      .File("Zelk.exe", "program 1.1")
      .Folder("data/")
      .File("data/same.bin", same)
      .File("data/new.bin", "new only")
      .File("version.txt", "1.1")
      .Write(folder / "new.zip");

  const CommandResult result = RunCommand(
      {ZELK_RELEASE_TOOL_EXE, "diff", (folder / "old.zip").string(), (folder / "new.zip").string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("fetch  Zelk.exe ("));
  EXPECT_THAT(result.output, HasSubstr("fetch  data/new.bin ("));
  // A file the old archive also holds gets the size of the patch pack would make beside it; a
  // new file has none.
  EXPECT_THAT(result.output, testing::MatchesRegex("(.|\n)*fetch  Zelk.exe \\([0-9]+ bytes, patch [0-9]+ bytes\\)\n(.|\n)*"));
  EXPECT_THAT(result.output, testing::MatchesRegex("(.|\n)*fetch  data/new.bin \\([0-9]+ bytes\\)\n(.|\n)*"));
  EXPECT_THAT(result.output, HasSubstr("fetch  version.txt ("));
  EXPECT_THAT(result.output, Not(HasSubstr("same.bin")));
  EXPECT_THAT(result.output, HasSubstr("delete data/gone.bin\n"));
  const std::string length = std::to_string(std::filesystem::file_size(folder / "new.zip"));
  EXPECT_THAT(result.output, HasSubstr("Delta update: 3 of 5 entries, "));
  EXPECT_THAT(result.output, HasSubstr(" of " + length + " bytes\n"));

  // Against itself nothing is fetched; against an unrelated archive everything is.
  const CommandResult itself = RunCommand(
      {ZELK_RELEASE_TOOL_EXE, "diff", (folder / "new.zip").string(), (folder / "new.zip").string()});
  EXPECT_THAT(itself.output, HasSubstr("Delta update: 0 of 5 entries, 0 of " + length + " bytes\n"));
  ZipBuilder().File("other", "x").Write(folder / "other.zip");
  const CommandResult unrelated = RunCommand(
      {ZELK_RELEASE_TOOL_EXE, "diff", (folder / "other.zip").string(), (folder / "new.zip").string()});
  EXPECT_THAT(unrelated.output, HasSubstr("More than half of the archive changed: launchers download all " +
                                          length + " bytes"));
}

TEST(ReleaseDiffTest, RefusesWhatIsNotAnArchive) {
  TempFolder folder;
  ZipBuilder().File("a", "x").Write(folder / "a.zip");
  WriteFile(folder / "page.html", "<html><head><title>502 Bad Gateway</title></head><body>502</body></html>\n");
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{(folder / "a.zip").string(), (folder / "page.html").string()}, "page.html: no end record"},
      {{(folder / "missing.zip").string(), (folder / "a.zip").string()}, "cannot read"},
      {{(folder / "a.zip").string()}, "diff takes two archives"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZELK_RELEASE_TOOL_EXE, "diff"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult result = RunCommand(argv);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_THAT(result.output, HasSubstr(c.message));
  }
}

}  // namespace
