// The patch list an application release carries beside its archive: what it reads, what it
// refuses and why, and where the list and its patches are found.
#include "network/patch_list.h"

#include <gtest/gtest.h>

namespace {

// Three different 64-character lowercase strings with the shape of SHA-256 hex digests, so the
// lines built from them get past the digest check; kTitle is the first line that every list must
// begin with.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');
const std::string kPatch(64, 'c');
const std::string kTitle = "Zelk patches v1\n";

TEST(PatchListTest, ReadsWhatItWrites) {
  // The fields go in line order: old digest, new digest, old size, new size, patch size, patch
  // digest. The third entry puts kMaxPatchedFileSize in its old size to show that the bound itself
  // is accepted.
  const std::vector<FilePatch> patches{{kOld, kNew, 1048576, 1050624, 5120, kPatch},
                                       {kNew, kOld, 0, 7, 1, kPatch},
                                       {kOld, kPatch, kMaxPatchedFileSize, 1, 12, kNew}};
  // One line per patch follows the title, with its six fields split by single spaces and a line
  // break at the end.
  const std::string text = FormatPatchList(patches);
  EXPECT_TRUE(text.starts_with(kTitle + kOld + " " + kNew + " 1048576 1050624 5120 " + kPatch + "\n"))
      << text;
  std::string error;
  const auto parsed = ParsePatchList(text, error);
  ASSERT_TRUE(parsed) << error;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[2].old_size, kMaxPatchedFileSize);
  EXPECT_EQ((*parsed)[0].patch_sha256_hex, kPatch);
  // FindPatch matches on the old digest and then the new one, and returns a pointer into the
  // parsed vector; no entry goes from kOld to kOld, so it gives nullptr.
  EXPECT_EQ(FindPatch(*parsed, kNew, kOld), &(*parsed)[1]);
  EXPECT_EQ(FindPatch(*parsed, kOld, kOld), nullptr);
  // The title alone parses as an empty list.
  EXPECT_EQ(ParsePatchList(kTitle, error)->size(), 0u) << "a release with nothing to patch";
}

TEST(PatchListTest, RefusesAnyOtherTextAndSaysWhy) {
  const std::string line = kOld + " " + kNew + " 1 2 3 " + kPatch + "\n";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "does not start with"},
      {"Zelk patches v2\n" + line, "does not start with"},
      {kTitle + line.substr(0, line.size() - 1), "line 2 of the patch list has no line break"},
      {kTitle + line + line, "line 3 of the patch list lists the same pair of files again"},
      {kTitle + kOld + " " + kOld + " 1 2 3 " + kPatch + "\n", "from a file to itself"},
      {kTitle + kOld + " " + kNew + " 1 2 0 " + kPatch + "\n", "a patch of no bytes"},
      {kTitle + kOld + " " + kNew + " 1 2 3\n", "six fields"},
      {kTitle + kOld + " " + kNew + " 1 2 3 " + kPatch + " x\n", "six fields"},
      {kTitle + kOld + " " + kNew + "  1 2 3 " + kPatch + "\n", "six fields"},  // a double space
      {kTitle + "\n", "six fields"},
      {kTitle + std::string(64, 'A') + " " + kNew + " 1 2 3 " + kPatch + "\n", "SHA-256"},
      {kTitle + kOld.substr(1) + " " + kNew + " 1 2 3 " + kPatch + "\n", "SHA-256"},
      {kTitle + kOld + " " + kNew + " 1 2 3 " + kPatch + "0\n", "SHA-256"},
      {kTitle + kOld + " " + kNew + " 01 2 3 " + kPatch + "\n", "decimal"},
      {kTitle + kOld + " " + kNew + " -1 2 3 " + kPatch + "\n", "decimal"},
      {kTitle + kOld + " " + kNew + " 1 " + std::to_string(kMaxPatchedFileSize + 1) + " 3 " + kPatch +
           "\n",
       "decimal"},
      {kTitle + kOld + " " + kNew + " 1 2 99999999999999999999 " + kPatch + "\n", "decimal"},
      {kTitle + kOld + " " + kNew + " 1 2 3 " + kPatch + "\r\n", "SHA-256"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParsePatchList(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(PatchListTest, RefusesMoreLinesThanTheBound) {
  // The new digest of each entry is made unique, so the duplicate-pair check cannot fire before
  // the count check does.
  std::vector<FilePatch> patches(kMaxPatchListLines + 1, {kOld, kNew, 1, 2, 3, kPatch});
  for (size_t i = 0; i < patches.size(); ++i) {
    const std::string number = std::to_string(i);
    // i is written in decimal and padded on the left with 'b' up to 64 characters, so 42 gives 62
    // 'b's then "42".
    patches[i].new_sha256_hex = std::string(64 - number.size(), 'b') + number;
  }
  std::string error;
  EXPECT_FALSE(ParsePatchList(FormatPatchList(patches), error));
  EXPECT_NE(error.find("more than 100000 patches"), std::string::npos) << error;
  // With exactly kMaxPatchListLines entries the list parses, so the bound is inclusive.
  patches.pop_back();
  EXPECT_TRUE(ParsePatchList(FormatPatchList(patches), error)) << error;
}

TEST(PatchListTest, ListAndPatchesLieBesideTheArchive) {
  const FilePatch patch{kOld, kNew, 1, 2, 3, kPatch};
  // The list URL is the archive URL with ".patches" added to its path. A patch sits in a "patches"
  // folder beside the archive. Any query or fragment is kept at the end of both.
  const std::string name = kOld + "-" + kNew + ".zstpatch";
  const struct {
    std::string archive, list, patch;
  } cases[] = {
      {"https://h/zelk/Zelk-1.1.zip", "https://h/zelk/Zelk-1.1.zip.patches", "https://h/zelk/patches/" + name},
      {"https://h/zelk/Zelk-1.1.zip?x=1", "https://h/zelk/Zelk-1.1.zip.patches?x=1",
       "https://h/zelk/patches/" + name + "?x=1"},
      {"https://h/Zelk.zip#f", "https://h/Zelk.zip.patches#f", "https://h/patches/" + name + "#f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatchListUrlFor(c.archive), c.list);
    EXPECT_EQ(PatchUrlFor(c.archive, patch), c.patch);
  }
}

}  // namespace
