// The SHA-256 read back behind a file's writer: it is the digest of what the file holds once the
// writer is done, whatever the pieces, however often the file started again, and never a digest
// of bytes the file does not hold.
#include "network/trailing_sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "network/release_signature.h"
#include "platform/files.h"
#include "support/flaky_file.h"
#include "support/temp_folder.h"

namespace {

// Writes `bytes` to `file` in pieces of 1 byte to 300 KiB, reporting each to `digest`.
void WriteInPieces(WrittenFile& file, TrailingSha256& digest, const std::string& bytes,
                   int64_t already, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> piece(1, 300 * 1024);
  int64_t written = already;
  for (size_t at = 0; at < bytes.size();) {
    const size_t size = std::min(piece(random), bytes.size() - at);
    ASSERT_TRUE(file.Write(bytes.data() + at, size));
    at += size;
    written += static_cast<int64_t>(size);
    digest.Written(written);
  }
}

TEST(TrailingSha256Test, IsTheDigestOfTheFinishedFile) {
  const struct Case {
    const char* what;
    size_t kept;  // bytes the file holds before the writer goes on
    size_t size;  // bytes the writer appends
  } cases[] = {
      {"an empty file", 0, 0},
      {"less than one batch", 0, 1000},
      {"many batches and a tail", 0, 3 * 1024 * 1024 + 17},
      {"bytes kept from an earlier run, then more", 1024 * 1024 + 5, 2 * 1024 * 1024},
      {"only kept bytes", 70000, 0},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = folder / "Zelk.zip.partial";
    const std::string kept = RandomBytes(c.kept, 3);
    const std::string rest = RandomBytes(c.size, 4);
    WriteFile(path, kept);
    WrittenFile file;
    ASSERT_TRUE(file.OpenAt(path, static_cast<int64_t>(kept.size())));
    TrailingSha256 digest(path.string());
    digest.Written(static_cast<int64_t>(kept.size()));
    WriteInPieces(file, digest, rest, static_cast<int64_t>(kept.size()), 5);
    EXPECT_EQ(digest.Finish(), Sha256HexOf(kept + rest));
  }
}

// The writer empties the file and starts again while the reader may be in the middle of a read:
// only the last content counts.
TEST(TrailingSha256Test, AFileWrittenAgainCountsOnlyItsLastContent) {
  TempFolder folder;
  const std::filesystem::path path = folder / "Zelk.zip.partial";
  WrittenFile file;
  ASSERT_TRUE(file.Open(path));
  TrailingSha256 digest(path.string());
  std::string last;
  for (unsigned round = 0; round < 20; ++round) {
    if (round > 0) {
      digest.Emptying();
      ASSERT_TRUE(file.Restart());
    }
    last = RandomBytes(512 * 1024 + round * 4099, 10 + round);
    WriteInPieces(file, digest, last, 0, round);
  }
  EXPECT_EQ(digest.Finish(), Sha256HexOf(last));
}

TEST(TrailingSha256Test, GivesNoDigestOfBytesTheFileDoesNotHold) {
  TempFolder folder;
  {
    SCOPED_TRACE("a file shorter than reported");
    const std::filesystem::path path = folder / "short";
    WriteFile(path, std::string(1000, 'x'));
    TrailingSha256 digest(path.string());
    digest.Written(400 * 1024);
    EXPECT_EQ(digest.Finish(), std::nullopt);
  }
  {
    SCOPED_TRACE("a file that cannot be opened");
    TrailingSha256 digest((folder / "missing").string());
    digest.Written(10);
    EXPECT_EQ(digest.Finish(), std::nullopt);
  }
  {
    SCOPED_TRACE("ended without Finish while bytes wait");
    const std::filesystem::path path = folder / "abandoned";
    WriteFile(path, RandomBytes(4 * 1024 * 1024));
    TrailingSha256 digest(path.string());
    digest.Written(4 * 1024 * 1024);
  }
}

}  // namespace
