// The entry digest list a signed application release carries beside its archive: what it reads,
// what it refuses, and where it is found.
#include "network/entry_digests.h"

#include <gtest/gtest.h>

namespace {

// 64 hex characters is the length of a SHA-256 digest written in hex.
const std::string kHex(64, 'a');
const std::string kOtherHex(64, 'b');

// The format is a title line, then one line per entry of the form "hex size name", each ending in
// a line break. The name takes the rest of the line, so spaces in it survive. Parsing yields a map
// keyed by name.
TEST(EntryDigestsTest, ReadsWhatItWrites) {
  const std::vector<EntryDigest> entries{
      {"Zelk.exe", kHex, 1234}, {"data/a file with spaces.bin", kOtherHex, 0}, {"version.txt", kHex, 4}};
  const std::optional<std::string> text = FormatEntryDigests(entries);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Zelk entry digests v1\n" + kHex + " 1234 Zelk.exe\n" + kOtherHex +
                       " 0 data/a file with spaces.bin\n" + kHex + " 4 version.txt\n");
  const auto parsed = ParseEntryDigests(*text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ(parsed->at("data/a file with spaces.bin").sha256_hex, kOtherHex);
  EXPECT_EQ(parsed->at("Zelk.exe").size, 1234u);
  // A title with no entries is a valid, empty list.
  EXPECT_EQ(ParseEntryDigests("Zelk entry digests v1\n")->size(), 0u) << "an archive of folders only";

  // An empty name, or a name holding a line break or a NUL, cannot be written on one line.
  // Formatting refuses such names instead of writing them.
  for (const std::string& name : {std::string(), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(FormatEntryDigests({{name, kHex, 1}})) << "a name the list cannot carry";
  }
}

// Exactly one shape is accepted. Sizes must be plain decimal without a sign, a leading zero or a
// 19th digit. The digest must be exactly 64 lower-case hex characters. A single space must
// separate the fields, and no line may be empty.
TEST(EntryDigestsTest, RefusesAnyOtherText) {
  const std::string title = "Zelk entry digests v1\n";
  for (const std::string& text : std::vector<std::string>{
           "",
           "Zelk entry digests v2\n",
           kHex + " 1 a\n",
           title + kHex + " 1 a",                        // the last line without its line break
           title + kHex + " 1 a\n" + kHex + " 2 a\n",    // a name given twice
           title + kHex + " 1 \n",                       // an empty name
           title + kHex + " 1\n",
           title + kHex.substr(1) + " 1 a\n",
           title + kHex + "a 1 a\n",
           title + std::string(64, 'A') + " 1 a\n",      // upper-case hex is not written
           title + std::string(63, 'a') + "g 1 a\n",
           title + kHex + " 01 a\n",
           title + kHex + " -1 a\n",
           title + kHex + " 1234567890123456789 a\n",
           title + kHex + "  1 a\n",
           title + kHex + " 1 a\n\n",                   // an empty line
           title + kHex + " 1 " + std::string("a\0b", 3) + "\n",
       }) {
    EXPECT_FALSE(ParseEntryDigests(text)) << text;
  }
}

// ".digests" is appended to the path part only, before any query or fragment. A slash inside the
// query is not taken as part of the path.
TEST(EntryDigestsTest, LiesBesideTheArchive) {
  EXPECT_EQ(EntryDigestsUrlFor("https://h:8443/zelk/Zelk-1.1.zip"), "https://h:8443/zelk/Zelk-1.1.zip.digests");
  EXPECT_EQ(EntryDigestsUrlFor("https://h/zelk/Zelk-1.1.zip?token=a/b"),
            "https://h/zelk/Zelk-1.1.zip.digests?token=a/b");
  EXPECT_EQ(EntryDigestsUrlFor("https://h/Zelk.zip#part"), "https://h/Zelk.zip.digests#part");
}

}  // namespace
