// Patches between two versions of a file: a patch of scattered edits and an insertion is small
// and rebuilds the new file exactly; a damaged patch, one for a file of another length, or one
// applied to another old file is refused or caught.
#include "network/file_patch.h"

#include <gtest/gtest.h>

#include "support/random_bytes.h"


namespace {

// `old_bytes` with 16 scattered edits of 1 KiB and 64 KiB inserted in the middle.
std::string EditedCopy(const std::string& old_bytes) {
  std::string edited = old_bytes;
  const std::string fresh = IncompressibleBytes(1024 * 16 + 65536, 7);
  for (size_t i = 0; i < 16; ++i) {
    edited.replace(i * (edited.size() / 16), 1024, fresh.substr(i * 1024, 1024));
  }
  edited.insert(edited.size() / 2, fresh.substr(16 * 1024));
  return edited;
}

std::string Apply(const std::string& old_bytes, const std::string& patch, size_t size,
                  std::string& error) {
  std::string output(size, '\0');
  if (!ApplyFilePatch(old_bytes, patch, output, error)) return "(refused)";
  return output;
}

TEST(FilePatchTest, RebuildsTheNewFileFromAPatchAboutTheSizeOfTheChange) {
  const std::string old_bytes = IncompressibleBytes(4 << 20, 1);
  const std::string new_bytes = EditedCopy(old_bytes);
  std::string error;
  const std::optional<std::string> patch = MakeFilePatch(old_bytes, new_bytes, 19, error);
  ASSERT_TRUE(patch) << error;
  // 80 KiB changed, none of it compressible: the patch is that and little more.
  EXPECT_LT(patch->size(), 100u * 1024);
  EXPECT_EQ(PatchedFileSize(*patch), new_bytes.size());
  EXPECT_EQ(Apply(old_bytes, *patch, new_bytes.size(), error), new_bytes) << error;

  for (const auto& [old_case, new_case] : {std::pair<std::string, std::string>{"", "from nothing"},
                                           {"to nothing", ""},
                                           {"", ""}}) {
    const auto small = MakeFilePatch(old_case, new_case, 3, error);
    ASSERT_TRUE(small) << error;
    EXPECT_EQ(Apply(old_case, *small, new_case.size(), error), new_case) << error;
  }
}

TEST(FilePatchTest, RefusesWhatDoesNotApply) {
  const std::string old_bytes = IncompressibleBytes(1 << 20, 2);
  const std::string new_bytes = EditedCopy(old_bytes);
  std::string error;
  const std::string patch = *MakeFilePatch(old_bytes, new_bytes, 3, error);

  std::string damaged = patch;
  damaged[damaged.size() / 2] ^= 0x55;
  const struct {
    std::string patch;
    size_t size;
    std::string reason;
  } cases[] = {
      {damaged, new_bytes.size(), "does not apply"},
      {patch.substr(0, patch.size() - 1), new_bytes.size(), "not exactly one zstd frame"},
      {patch + patch, new_bytes.size(), "not exactly one zstd frame"},
      {patch, new_bytes.size() - 1, "another length"},
      {"", new_bytes.size(), "frame header"},
      {"not a patch at all", new_bytes.size(), "frame header"},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_EQ(Apply(old_bytes, c.patch, c.size, error), "(refused)");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Another base of the same length: the frame's checksum catches most, the caller's SHA-256 the
  // rest; never the new file.
  std::string changed_base = old_bytes;
  changed_base[12345] ^= 1;
  EXPECT_NE(Apply(changed_base, patch, new_bytes.size(), error), new_bytes);
  // A base too short for the matches the patch makes.
  EXPECT_EQ(Apply(old_bytes.substr(old_bytes.size() / 2), patch, new_bytes.size(), error), "(refused)");
}

}  // namespace
