// The central-directory reader over real archives (libzip's and Info-ZIP's, ZIP64 too) and over
// hostile variants of them: every field a server could bend, each refused with its reason.
#include "network/zip_directory.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <functional>

#include "support/run_command.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"

namespace {

// Writes `value` little-endian, as ZIP stores its fields: 0x1234 becomes the bytes 0x34, then
// 0x12.
void Put16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
// Two little-endian halves, low half first, so 0x12345678 lands as 78 56 34 12.
void Put32(std::string& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
  Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}
// Reads four little-endian bytes, starting with the highest at `at + 3` and shifting each one
// down; it undoes Put32.
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The last kZipTailBytes bytes, or the whole archive when it is shorter; this is all
// LocateZipDirectory gets to see.
std::string Tail(const std::string& archive) {
  return archive.substr(archive.size() - std::min<size_t>(archive.size(), kZipTailBytes));
}

// Holds the outcome of both steps: `where` stays empty when the end record is refused, `entries`
// stays empty when the directory is refused, and `error` holds the reason from whichever step
// failed.
struct Parsed {
  std::optional<ZipDirectoryLocation> where;
  std::optional<std::vector<ZipEntry>> entries;
  std::string error;
};

// The reader as an update uses it: the tail, then the directory it points to.
Parsed Read(const std::string& archive) {
  Parsed parsed;
  parsed.where = LocateZipDirectory(Tail(archive), archive.size(), parsed.error);
  // Without a location there is no directory to slice, so the second step is skipped and `entries`
  // stays empty.
  if (!parsed.where) return parsed;
  // Only the directory's own bytes, at the offset and size the end record gave, reach the parser.
  parsed.entries = ParseZipDirectory(
      std::string_view(archive).substr(parsed.where->offset, parsed.where->size), *parsed.where,
      parsed.error);
  return parsed;
}

class ZipDirectoryTest : public testing::Test {
 protected:
  // Three files and a folder, packed by libzip (deflated).
  std::string Archive() {
    // Zelk.exe is 5000 bytes with mode 0755; with the folder entry the directory holds four
    // records, which the count cases below rely on.
    ZipBuilder()
        .File("Zelk.exe", std::string(5000, 'x'), 0755)
        .Folder("data/")
        .File("data/a.bin", "alpha")
        .File("version.txt", "1.0\r\n")
        .Write(folder_ / "a.zip");
    return ReadFile(folder_ / "a.zip");
  }

  TempFolder folder_;
};

TEST_F(ZipDirectoryTest, ReadsWhatLibzipReadsFromLibzipAndInfoZipArchives) {
  std::filesystem::create_directories(folder_ / "in");
  WriteFile(folder_ / "in" / "Zelk.exe", std::string(70000, 'z'));
  WriteFile(folder_ / "in" / "version.txt", "1.1\r\n");
  // Info-ZIP's -fz writes ZIP64 records even for a small archive.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-fz"}}) {
    // Each archive's entries are compared, in index order, with what libzip itself reads from the
    // same file.
    SCOPED_TRACE(options.empty() ? "libzip" : "Info-ZIP -fz");
    const std::filesystem::path path = folder_ / (options.empty() ? "libzip.zip" : "zip64.zip");
    if (options.empty()) {
      Archive();
      std::filesystem::rename(folder_ / "a.zip", path);
    } else {
      // Run inside the `in` folder, so the stored names are bare file names.
      std::vector<std::string> command = {"zip", "-q", "-fz", path.string(), "Zelk.exe", "version.txt"};
      ASSERT_EQ(RunCommand(command, {}, 60, folder_ / "in").exit_code, 0);
    }
    const std::string archive = ReadFile(path);
    const Parsed parsed = Read(archive);
    ASSERT_TRUE(parsed.entries) << parsed.error;

    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    // The counts must match, so index i names the same entry on both sides.
    ASSERT_EQ(parsed.entries->size(), static_cast<size_t>(zip_get_num_entries(zip, 0)));
    for (size_t i = 0; i < parsed.entries->size(); ++i) {
      const ZipEntry& entry = (*parsed.entries)[i];
      zip_stat_t stat;
      ASSERT_EQ(zip_stat_index(zip, i, 0, &stat), 0);
      EXPECT_EQ(entry.name, stat.name);
      EXPECT_EQ(entry.crc32, stat.crc);
      EXPECT_EQ(entry.size, stat.size);
      EXPECT_EQ(entry.compressed_size, stat.comp_size);
      // The span starts with the local header and holds the entry's data.
      std::string local_error;
      // Only the entry's span, starting at its local header, is handed over, just as an update has
      // it when it checks an entry.
      const auto data = ZipLocalDataOffset(
          std::string_view(archive).substr(entry.local_header_offset, entry.span), entry, local_error);
      // A zero offset is refused here; the last test shows that 0 means more bytes are needed.
      ASSERT_TRUE(data && *data > 0) << local_error;
      // Data offset plus compressed size stays within the span, so the entry's data ends inside
      // it.
      EXPECT_LE(*data + entry.compressed_size, entry.span);
    }
    zip_discard(zip);
  }
}

// Each row bends one field of a valid libzip archive (three files and a folder, no comment: the
// end record is the last 22 bytes). Offsets below are relative to the end record (e) or to the
// first directory record (d).
TEST_F(ZipDirectoryTest, RefusesHostileEndRecordsAndDirectories) {
  const std::string valid = Archive();
  const Parsed base = Read(valid);
  ASSERT_TRUE(base.entries) << base.error;
  // With no comment the end record is the fixed 22 bytes at the very end, so `e` is its first
  // byte.
  const size_t e = valid.size() - 22;
  const size_t d = base.where->offset;

  // Bent fields in the end record: disk number +4, entry counts +8 and +10, directory size +12,
  // directory offset +16, comment length +20. In a directory record: compressed size +20, name
  // length +28, disk +34, local header offset +42, name from +46. The archive has four entries, so
  // counts of 3 and 5 miss by one each way, while 60000 cannot fit in the directory's bytes at
  // all.
  const struct Case {
    const char* what;
    std::function<void(std::string&)> bend;
    const char* reason;
  } cases[] = {
      {"no end record", [](std::string& a) { a.resize(a.size() - 1); }, "no end record"},
      {"a comment longer than the archive", [e](std::string& a) { Put16(a, e + 20, 40); }, "no end record"},
      {"a second disk", [e](std::string& a) { Put16(a, e + 4, 1); }, "several disks"},
      {"directory past the end", [e](std::string& a) { Put32(a, e + 16, Get32(a, e + 16) + 100); },
       "past the end"},
      {"directory longer than the archive", [e](std::string& a) { Put32(a, e + 12, 0xFFFFFF00); },
       "past the end"},
      {"directory offset wrapping around", [e](std::string& a) { Put32(a, e + 16, 0xFFFFFFF0); },
       "past the end"},
      {"more entries than the directory holds", [e](std::string& a) { Put16(a, e + 8, 60000); Put16(a, e + 10, 60000); },
       "cannot hold"},
      {"one entry fewer than the directory holds", [e](std::string& a) { Put16(a, e + 8, 3); Put16(a, e + 10, 3); },
       "more than the end record counts"},
      {"one entry more than the directory holds", [e](std::string& a) { Put16(a, e + 8, 5); Put16(a, e + 10, 5); },
       "cannot hold"},
      {"ZIP64 sizes without a ZIP64 record", [e](std::string& a) { Put32(a, e + 12, 0xFFFFFFFF); },
       "ZIP64 record that is not there"},
      {"a name running past the directory", [d](std::string& a) { Put16(a, d + 28, 60000); },
       "runs past the directory"},
      {"a name with a NUL", [d](std::string& a) { a[d + 46 + 1] = '\0'; }, "NUL"},
      {"an entry on another disk", [d](std::string& a) { Put16(a, d + 34, 2); }, "another disk"},
      {"a ZIP64 offset without its extra field", [d](std::string& a) { Put32(a, d + 42, 0xFFFFFFFF); },
       "lacks its ZIP64 sizes"},
      {"an entry over the next one", [d](std::string& a) { Put32(a, d + 20, 1 << 20); },
       "no room for its data"},
      {"an entry at the directory", [d](std::string& a) { Put32(a, d + 42, static_cast<uint32_t>(d)); },
       "overlaps"},
      {"an entry past the directory", [d](std::string& a) { Put32(a, d + 42, static_cast<uint32_t>(d + 10)); },
       "overlaps"},
  };
  // Each case bends its own copy of the valid archive, so no bend leaks into the next case; the
  // reason only has to appear somewhere in the error.
  for (const Case& c : cases) {
    std::string bent = valid;
    c.bend(bent);
    const Parsed parsed = Read(bent);
    EXPECT_FALSE(parsed.entries) << c.what;
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.what << ": " << parsed.error;
  }
}

TEST_F(ZipDirectoryTest, RefusesTwoEntriesSharingOneLocalRecord) {
  std::string archive = Archive();
  const Parsed base = Read(archive);
  ASSERT_TRUE(base.entries) << base.error;
  // The last record's offset made the first one's: both claim the same local record.
  size_t at = base.where->offset;
  // `last` trails `at`, so after the loop it holds the start of the final record.
  size_t last = at;
  for (const ZipEntry& entry : *base.entries) {
    last = at;
    // Each record is 46 fixed bytes plus the name, the extra field (length at +30) and the comment
    // (length at +32); the name length is taken from the parsed entry.
    at += 46 + entry.name.size() + (static_cast<unsigned char>(archive[at + 30]) |
                                    static_cast<unsigned char>(archive[at + 31]) << 8) +
          (static_cast<unsigned char>(archive[at + 32]) | static_cast<unsigned char>(archive[at + 33]) << 8);
  }
  // The last record now points at the first entry's local header, which the parser must report as
  // an overlap.
  Put32(archive, last + 42, static_cast<uint32_t>((*base.entries)[0].local_header_offset));
  const Parsed parsed = Read(archive);
  EXPECT_FALSE(parsed.entries);
  EXPECT_NE(parsed.error.find("overlaps"), std::string::npos) << parsed.error;
}

// A ZIP64 locator may point anywhere: before the bytes at hand, into the end record, past the
// archive; each is refused.
TEST_F(ZipDirectoryTest, RefusesZip64LocatorsPointingAnywhere) {
  std::filesystem::create_directories(folder_ / "in");
  WriteFile(folder_ / "in" / "a.txt", "a");
  const std::filesystem::path path = folder_ / "zip64.zip";
  ASSERT_EQ(RunCommand({"zip", "-q", "-fz", path.string(), "a.txt"}, {}, 60, folder_ / "in").exit_code, 0);
  const std::string valid = ReadFile(path);
  ASSERT_TRUE(Read(valid).entries) << Read(valid).error;
  // A ZIP64 archive keeps its 20-byte locator just before the 22-byte end record, so both are
  // counted back from the end.
  const size_t locator = valid.size() - 22 - 20;
  // The locator's signature confirms the layout assumed here before any field is bent.
  ASSERT_EQ(Get32(valid, locator), 0x07064b50u);
  // Bytes 8 to 11 of the locator hold the low half of the ZIP64 end record's offset; for an
  // archive this small the high half adds nothing.
  const size_t record = Get32(valid, locator + 8);

  const struct {
    const char* what;
    uint64_t target;
    const char* reason;
  } cases[] = {
      {"into the locator itself", locator, "outside the archive's tail"},
      {"past the archive", valid.size() + 1000, "outside the archive's tail"},
      {"far past anything", 0xFFFFFFFFFFFFFF00ull, "outside the archive's tail"},
      {"one byte before the record", record - 1, "no ZIP64 end record"},
      {"onto a local header", 0, "no ZIP64 end record"},
  };
  for (const auto& c : cases) {
    std::string bent = valid;
    // The 64-bit target is written as two halves, the low half at +8 and the high half at +12.
    Put32(bent, locator + 8, static_cast<uint32_t>(c.target));
    Put32(bent, locator + 12, static_cast<uint32_t>(c.target >> 32));
    std::string error;
    // The whole archive is passed as its own tail, so only the bent target decides the outcome.
    EXPECT_FALSE(LocateZipDirectory(bent, bent.size(), error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // A tail that starts after the record: the record lies outside the bytes at hand.
  std::string error;
  // The tail begins one byte past the record, so the record lies inside the archive but before the
  // bytes at hand.
  const std::string_view short_tail = std::string_view(valid).substr(record + 1);
  EXPECT_FALSE(LocateZipDirectory(short_tail, valid.size(), error));
  EXPECT_NE(error.find("outside the archive's tail"), std::string::npos) << error;
}

TEST_F(ZipDirectoryTest, LocalHeadersMustMatchTheirDirectoryEntry) {
  const std::string archive = Archive();
  const Parsed base = Read(archive);
  ASSERT_TRUE(base.entries) << base.error;
  const ZipEntry& entry = (*base.entries)[0];
  // The first entry's span, from its local header on, is the piece bent below.
  const std::string valid = archive.substr(entry.local_header_offset, entry.span);

  // Local header fields: flags +6 (bit 0 marks encryption), method +8, extra field length +28,
  // name from +30.
  const struct {
    const char* what;
    std::function<void(std::string&)> bend;
    const char* reason;  // empty: still valid
  } cases[] = {
      {"as written", [](std::string&) {}, ""},
      {"no signature", [](std::string& h) { h[0] = 'Q'; }, "no local header"},
      {"another method", [](std::string& h) { Put16(h, 8, 12); }, "disagrees"},
      {"encrypted", [](std::string& h) { Put16(h, 6, 1); }, "disagrees"},
      {"another name", [](std::string& h) { h[30] = 'Q'; }, "names another entry"},
      {"an extra field past the span", [](std::string& h) { Put16(h, 28, 0xFFFF); }, "runs past"},
  };
  for (const auto& c : cases) {
    std::string header = valid;
    c.bend(header);
    std::string error;
    const auto data = ZipLocalDataOffset(header, entry, error);
    // An empty reason means the header must still be accepted.
    if (*c.reason == '\0') {
      ASSERT_TRUE(data) << c.what << ": " << error;
      // The expected offset leaves no room for a local extra field: 30 fixed bytes plus the name,
      // 38 for the eight-letter Zelk.exe.
      EXPECT_EQ(*data, 30 + entry.name.size());
    } else {
      EXPECT_FALSE(data) << c.what;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
  }
  // Too few bytes to tell: asks for more.
  std::string error;
  // 29 bytes fall short of the 30-byte fixed header, and 31 hold it but not the whole name; both
  // give 0, which asks for more bytes instead of failing.
  EXPECT_EQ(ZipLocalDataOffset(valid.substr(0, 29), entry, error), 0u);
  EXPECT_EQ(ZipLocalDataOffset(valid.substr(0, 31), entry, error), 0u);
}

}  // namespace
