// Writing a new file from the installed old file and a fetched patch: the exact new file when
// everything is the listed one; else no file at all and the reason, for each way it can differ.
#include "steps/patched_file.h"

#include <gtest/gtest.h>


#include "network/file_patch.h"
#include "network/release_signature.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Fixture: a 1 MiB incompressible base and a new file made from it by replacing 500 bytes at
// offset 1000 and inserting 30000 bytes at offset 600000. A patch is built between them, and
// `patch_` lists the hashes and sizes of the old file, the new file and the patch.
class PatchedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_bytes_ = IncompressibleBytes(1 << 20, 3);
    new_bytes_ = old_bytes_;
    new_bytes_.replace(1000, 500, IncompressibleBytes(500, 4));
    new_bytes_.insert(600000, IncompressibleBytes(30000, 5));
    std::string error;
    // The dereference assumes patch creation succeeds for these inputs; `error` is not checked
    // here.
    patch_bytes_ = *MakeFilePatch(old_bytes_, new_bytes_, 3, error);
    WriteFile(folder_ / "old.bin", old_bytes_);
    WriteFile(folder_ / "patch", patch_bytes_);
    patch_ = {Sha256HexOf(old_bytes_), Sha256HexOf(new_bytes_), old_bytes_.size(), new_bytes_.size(),
              patch_bytes_.size(), Sha256HexOf(patch_bytes_)};
  }

  bool Write(const FilePatch& patch, std::string& error) {
    return WritePatchedFile(folder_ / "old.bin", folder_ / "patch", patch, folder_ / "new.bin", error);
  }

  TempFolder folder_;
  std::string old_bytes_, new_bytes_, patch_bytes_;
  FilePatch patch_;
};

TEST_F(PatchedFileTest, WritesTheListedFile) {
  std::string error;
  ASSERT_TRUE(Write(patch_, error)) << error;
  EXPECT_EQ(ReadFile(folder_ / "new.bin"), new_bytes_);
  EXPECT_EQ(ReadFile(folder_ / "old.bin"), old_bytes_) << "the base is only read";
}

// Each case rewrites the base and the patch and leaves a stale new.bin behind. A failure must
// therefore delete an existing output, not just skip writing one.
TEST_F(PatchedFileTest, LeavesNoFileWhenAnythingIsNotTheListedOne) {
  std::string changed_base = old_bytes_;
  // Flipping one bit at offset 777 keeps the length the same, so the failure is "does not apply"
  // rather than a length mismatch.
  changed_base[777] ^= 1;
  std::string damaged = patch_bytes_;
  damaged[damaged.size() / 2] ^= 1;
  const struct {
    std::string why;
    std::string old_file;   // written as old.bin
    std::string patch;      // written as patch
    size_t listed_new_size;
    std::string listed_new_sha256;
    std::string reason;
  } cases[] = {
      {"the user changed the file", changed_base, patch_bytes_, new_bytes_.size(), patch_.new_sha256_hex,
       "does not apply"},
      {"the user shortened the file", old_bytes_.substr(1), patch_bytes_, new_bytes_.size(),
       patch_.new_sha256_hex, "is not the patch's base"},
      {"a damaged patch", old_bytes_, damaged, new_bytes_.size(), patch_.new_sha256_hex,
       "is not the listed one"},
      {"a patch for another length", old_bytes_, patch_bytes_, new_bytes_.size() + 1,
       patch_.new_sha256_hex, "another length"},
      {"a list that names another new file", old_bytes_, patch_bytes_, new_bytes_.size(),
       std::string(64, 'e'), "not the listed file"},
  };
  for (const auto& c : cases) {
    WriteFile(folder_ / "old.bin", c.old_file);
    WriteFile(folder_ / "patch", c.patch);
    WriteFile(folder_ / "new.bin", "left from before");
    FilePatch patch = patch_;
    // Only the listed size and hash of the new file vary; the listed old and patch values stay
    // correct in every case.
    patch.new_size = c.listed_new_size;
    patch.new_sha256_hex = c.listed_new_sha256;
    std::string error;
    EXPECT_FALSE(Write(patch, error)) << c.why;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.why << ": " << error;
    EXPECT_FALSE(fs::exists(folder_ / "new.bin")) << c.why;
  }
  std::string error;
  // With the base file missing, the error must say it "cannot read".
  fs::remove(folder_ / "old.bin");
  EXPECT_FALSE(Write(patch_, error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
