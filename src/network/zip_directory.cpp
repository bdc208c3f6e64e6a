/*
 * Finds and reads a ZIP archive's central directory from bytes taken off the archive's end, then
 * checks each entry's local header. LocateZipDirectory searches the tail for the end record,
 * follows a ZIP64 locator placed right before it, and bounds the directory's offset, size and
 * entry count against where it ends. The caller then reads exactly that many directory bytes for
 * ParseZipDirectory, which reads the counted records, widens fields from the ZIP64 extra field and
 * gives each entry the span up to the next local record or the directory. ZipLocalDataOffset uses
 * that span to check one local header and find where its data begins. Archives on several disks
 * are refused at each level.
 */
#include "network/zip_directory.h"

#include <algorithm>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Fixed sizes: the end record, the ZIP64 locator, the ZIP64 end record and a directory record
// without its name, extra field and comment.
constexpr uint64_t kEndBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;
constexpr uint64_t kZip64EndBytes = 56;
constexpr uint64_t kDirectoryRecordBytes = 46;

// a + b <= limit, without overflow.
bool FitsBefore(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

// Stores the reason and gives nothing, so each failure is a single return.
std::optional<ZipDirectoryLocation> Fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return std::nullopt;
}

// The ZIP64 end record that the locator at `locator` (an offset in `tail`) points to.
std::optional<ZipDirectoryLocation> ReadZip64End(std::string_view tail, uint64_t tail_offset,
                                                 size_t locator, std::string& error) {
  // In the locator, the disk holding the ZIP64 end record (+4) must be 0 and the disk count (+16)
  // must be 1.
  if (LittleEndian32(tail, locator + 4) != 0 || LittleEndian32(tail, locator + 16) != 1) {
    return Fail(error, "the archive spans several disks");
  }
  // An absolute archive offset; it becomes an index into the tail only when it is at or past
  // tail_offset.
  const uint64_t record = LittleEndian64(tail, locator + 8);
  const uint64_t locator_at = tail_offset + locator;
  // The record must end at or before the locator, and lie within the bytes at hand.
  if (record < tail_offset || !FitsBefore(record, kZip64EndBytes, locator_at)) {
    return Fail(error, "the ZIP64 locator points outside the archive's tail");
  }
  const size_t at = static_cast<size_t>(record - tail_offset);
  if (LittleEndian32(tail, at) != kZip64EndSignature) {
    return Fail(error, "no ZIP64 end record where the locator points");
  }
  const uint64_t record_size = LittleEndian64(tail, at + 4);
  // The size field counts the bytes after its own 12-byte lead, so 44 is the least; testing it
  // against locator_at first keeps 12 + record_size from overflowing.
  if (record_size < kZip64EndBytes - 12 || record_size > locator_at ||
      !FitsBefore(record, 12 + record_size, locator_at)) {
    return Fail(error, "the ZIP64 end record's size does not fit");
  }
  // Both disk numbers (+16, +20) must be 0 and the entries on this disk (+24) must equal the total
  // (+32).
  if (LittleEndian32(tail, at + 16) != 0 || LittleEndian32(tail, at + 20) != 0 ||
      LittleEndian64(tail, at + 24) != LittleEndian64(tail, at + 32)) {
    return Fail(error, "the archive spans several disks");
  }
  ZipDirectoryLocation where;
  where.entries = LittleEndian64(tail, at + 32);
  where.size = LittleEndian64(tail, at + 40);
  where.offset = LittleEndian64(tail, at + 48);
  where.end = record;
  return where;
}

}  // namespace

std::optional<ZipDirectoryLocation> LocateZipDirectory(std::string_view tail, uint64_t archive_size,
                                                       std::string& error) {
  // A tail longer than the archive would make tail_offset wrap below zero.
  if (tail.size() > archive_size || tail.size() < kEndBytes) {
    return Fail(error, "the archive is too short to hold an end record");
  }
  const uint64_t tail_offset = archive_size - tail.size();
  // The end record is the last one whose comment reaches exactly to the end of the archive.
  std::optional<size_t> end;
  // Searched backwards from the last place an end record fits; the comment length at +20 must
  // reach exactly to the tail's end, so a signature inside a comment is passed over.
  for (size_t at = tail.size() - kEndBytes;; --at) {
    if (LittleEndian32(tail, at) == kEndSignature &&
        at + kEndBytes + LittleEndian16(tail, at + 20) == tail.size()) {
      end = at;
      break;
    }
    // Stops at the tail's first byte or once more than 22 + 65535 bytes from the end, beyond which
    // no end record's comment could reach it.
    if (at == 0 || tail.size() - at > kEndBytes + 0xFFFF) break;
  }
  if (!end) return Fail(error, "no end record in the archive's last bytes");
  const size_t e = *end;
  // The disk number (+4) and the directory's disk (+6) must be 0, and the entries on this disk
  // (+8) must equal the total (+10).
  if (LittleEndian16(tail, e + 4) != 0 || LittleEndian16(tail, e + 6) != 0 ||
      LittleEndian16(tail, e + 8) != LittleEndian16(tail, e + 10)) {
    return Fail(error, "the archive spans several disks");
  }

  // From the classic record: the directory's offset (+16), size (+12) and total entry count (+10),
  // and the record's own absolute offset as the end.
  ZipDirectoryLocation where{LittleEndian32(tail, e + 16), LittleEndian32(tail, e + 12),
                             LittleEndian16(tail, e + 10), tail_offset + e};
  // A locator counts only when it lies immediately before the end record.
  const bool has_locator =
      e >= kZip64LocatorBytes && LittleEndian32(tail, e - kZip64LocatorBytes) == kZip64LocatorSignature;
  if (has_locator) {
    const auto zip64 = ReadZip64End(tail, tail_offset, e - kZip64LocatorBytes, error);
    if (!zip64) return std::nullopt;
    where = *zip64;
  } else if (where.entries == 0xFFFF || where.size == 0xFFFFFFFF || where.offset == 0xFFFFFFFF) {
    return Fail(error, "the end record asks for a ZIP64 record that is not there");
  }

  if (!FitsBefore(where.offset, where.size, where.end)) {
    return Fail(error, "the directory lies past the end of the archive");
  }
  if (where.size > kMaxZipDirectoryBytes) return Fail(error, "the directory is too long");
  // Each record takes at least 46 bytes, so a 460-byte directory holds at most 10; this also
  // bounds the reserve in ParseZipDirectory.
  if (where.entries > where.size / kDirectoryRecordBytes) {
    return Fail(error, "the directory cannot hold the entries the end record counts");
  }
  return where;
}

std::optional<std::vector<ZipEntry>> ParseZipDirectory(std::string_view bytes,
                                                       const ZipDirectoryLocation& where,
                                                       std::string& error) {
  const auto fail = [&error](std::string reason) -> std::optional<std::vector<ZipEntry>> {
    error = std::move(reason);
    return std::nullopt;
  };
  // The bytes must be exactly the directory that the location describes.
  if (bytes.size() != where.size) return fail("the directory has another length than the end record says");
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(where.entries));
  size_t at = 0;
  for (uint64_t i = 0; i < where.entries; ++i) {
    // at never passes the size (the check below keeps it inside), so the subtraction cannot wrap.
    if (bytes.size() - at < kDirectoryRecordBytes || LittleEndian32(bytes, at) != kDirectorySignature) {
      return fail("directory record " + std::to_string(i) + " is cut short or malformed");
    }
    ZipEntry entry;
    // The high byte of "version made by" names the host system.
    entry.made_by_system = static_cast<uint8_t>(LittleEndian16(bytes, at + 4) >> 8);
    entry.flags = LittleEndian16(bytes, at + 8);
    entry.method = LittleEndian16(bytes, at + 10);
    entry.dos_time = LittleEndian16(bytes, at + 12);
    entry.dos_date = LittleEndian16(bytes, at + 14);
    entry.crc32 = LittleEndian32(bytes, at + 16);
    entry.compressed_size = LittleEndian32(bytes, at + 20);
    entry.size = LittleEndian32(bytes, at + 24);
    const size_t name_length = LittleEndian16(bytes, at + 28);
    const size_t extra_length = LittleEndian16(bytes, at + 30);
    const size_t comment_length = LittleEndian16(bytes, at + 32);
    const uint16_t disk = LittleEndian16(bytes, at + 34);
    entry.external_attributes = LittleEndian32(bytes, at + 38);
    entry.local_header_offset = LittleEndian32(bytes, at + 42);
    // Three 16-bit lengths, at most 196605 in all, so the sum cannot overflow.
    const size_t variable = name_length + extra_length + comment_length;
    if (bytes.size() - at - kDirectoryRecordBytes < variable) {
      return fail("directory record " + std::to_string(i) + " runs past the directory");
    }
    entry.name.assign(bytes.substr(at + kDirectoryRecordBytes, name_length));
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos) {
      return fail("directory record " + std::to_string(i) + " has an empty name or one with a NUL");
    }

    // The ZIP64 extra field holds, in this order, each of the four values whose 32-bit (16-bit
    // for the disk) field is all ones.
    const bool wide_size = entry.size == 0xFFFFFFFF;
    const bool wide_compressed = entry.compressed_size == 0xFFFFFFFF;
    const bool wide_offset = entry.local_header_offset == 0xFFFFFFFF;
    const bool wide_disk = disk == 0xFFFF;
    // A disk of 0xFFFF means the real number is in the ZIP64 field; any other non-zero disk is
    // refused here.
    if (!wide_disk && disk != 0) return fail("entry " + entry.name + " lies on another disk");
    if (wide_size || wide_compressed || wide_offset || wide_disk) {
      std::string_view extra = bytes.substr(at + kDirectoryRecordBytes + name_length, extra_length);
      bool found = false;
      while (extra.size() >= 4) {
        const uint16_t id = LittleEndian16(extra, 0);
        const size_t length = LittleEndian16(extra, 2);
        // A field whose length runs past the extra data ends the search, which leads to the "lacks
        // its ZIP64 sizes" failure.
        if (extra.size() - 4 < length) break;
        if (id == 0x0001) {
          std::string_view field = extra.substr(4, length);
          // Example: a wide size and offset with a normal disk need 16 bytes, read as size then
          // offset, skipping the compressed size.
          const size_t needed = 8 * (wide_size + wide_compressed + wide_offset) + 4 * wide_disk;
          if (field.size() < needed) break;
          size_t f = 0;
          const auto next = [&](uint64_t& value) { value = LittleEndian64(field, f); f += 8; };
          if (wide_size) next(entry.size);
          if (wide_compressed) next(entry.compressed_size);
          if (wide_offset) next(entry.local_header_offset);
          if (wide_disk && LittleEndian32(field, f) != 0) {
            return fail("entry " + entry.name + " lies on another disk");
          }
          found = true;
          break;
        }
        extra.remove_prefix(4 + length);
      }
      if (!found) return fail("entry " + entry.name + " lacks its ZIP64 sizes");
    }
    // A stored (method 0) entry that is not encrypted must have equal sizes.
    if (entry.method == 0 && !entry.IsEncrypted() && entry.compressed_size != entry.size) {
      return fail("stored entry " + entry.name + " has two sizes");
    }
    entries.push_back(std::move(entry));
    at += kDirectoryRecordBytes + variable;
  }
  // Bytes left after the counted records mean the count and the directory disagree.
  if (at != bytes.size()) return fail("the directory holds more than the end record counts");

  // Each entry's local record runs to the next one's (or to the directory): the records must
  // follow one another without overlapping, each long enough for its header and data.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Entries that share a local header offset then fail the overlap check, since the first one's
  // offset is not below the next.
  std::sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  for (size_t k = 0; k < order.size(); ++k) {
    ZipEntry& entry = entries[order[k]];
    // The last local record's span ends where the directory starts.
    const uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].local_header_offset : where.offset;
    if (entry.local_header_offset >= next) {
      return fail("entry " + entry.name + " overlaps another entry or the directory");
    }
    entry.span = next - entry.local_header_offset;
    // Only the fixed header, the directory's name and the data are counted; the local extra
    // field's length is checked in ZipLocalDataOffset.
    if (!FitsBefore(kZipLocalHeaderBytes + entry.name.size(), entry.compressed_size, entry.span)) {
      return fail("entry " + entry.name + " has no room for its data before the next entry");
    }
  }
  return entries;
}

std::optional<uint64_t> ZipLocalDataOffset(std::string_view header, const ZipEntry& entry,
                                           std::string& error) {
  // Too few bytes to decide gives 0 instead of an error, as at 968; a real data offset includes
  // the fixed header, so 0 stands apart.
  if (header.size() < kZipLocalHeaderBytes) return 0;
  if (LittleEndian32(header, 0) != kLocalSignature) {
    error = "entry " + entry.name + " has no local header where the directory says";
    return std::nullopt;
  }
  // The method (+8) and the encryption bit (bit 0 of the flags at +6) must match the directory's.
  if (LittleEndian16(header, 8) != entry.method || (LittleEndian16(header, 6) & 1) != (entry.flags & 1)) {
    error = "the local header of " + entry.name + " disagrees with the directory";
    return std::nullopt;
  }
  const uint64_t name_length = LittleEndian16(header, 26);
  // Relative to the local header: the fixed part, the name length (+26) and the extra length
  // (+28); a 10-byte name and 4-byte extra give kZipLocalHeaderBytes + 14.
  const uint64_t data = kZipLocalHeaderBytes + name_length + LittleEndian16(header, 28);
  if (!FitsBefore(data, entry.compressed_size, entry.span)) {
    error = "the data of " + entry.name + " runs past the next entry";
    return std::nullopt;
  }
  if (header.size() < kZipLocalHeaderBytes + name_length) return 0;
  // The name is compared byte for byte with the directory's.
  if (header.substr(kZipLocalHeaderBytes, name_length) != entry.name) {
    error = "the local header of " + entry.name + " names another entry";
    return std::nullopt;
  }
  return data;
}
