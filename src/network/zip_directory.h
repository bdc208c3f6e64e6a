// Reading a ZIP archive's end record and central directory from bytes a server sent, for an update
// that fetches only the entries that changed. Pure functions over bytes, no I/O: the caller
// fetches the archive's tail, then the directory, then the entries' local records. Everything
// here comes from a server and is treated as hostile: a size or offset past what it may reach, a
// count that does not fit, overlapping entries, a ZIP64 locator pointing anywhere, a second disk,
// or a local header that disagrees with its directory entry gives nothing, with the reason in
// `error`, and the caller downloads the whole archive instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A ZIP record's little-endian number of 2, 4 or 8 bytes at `at` of `bytes`, which the caller
// has checked holds them.
inline uint16_t LittleEndian16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}
inline uint32_t LittleEndian32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(LittleEndian16(bytes, at)) |
         static_cast<uint32_t>(LittleEndian16(bytes, at + 2)) << 16;
}
inline uint64_t LittleEndian64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(LittleEndian32(bytes, at)) |
         static_cast<uint64_t>(LittleEndian32(bytes, at + 4)) << 32;
}

// The end record with the longest comment, preceded by the ZIP64 locator and end record: an
// archive's last this many bytes always hold whatever says where its directory is.
inline constexpr uint64_t kZipTailBytes = 22 + 0xFFFF + 20 + 56;
// A longer directory is refused (about 800,000 entries of 40-character names).
inline constexpr uint64_t kMaxZipDirectoryBytes = 64ull << 20;

// Where the central directory lies, as the end record (or the ZIP64 end record) says.
struct ZipDirectoryLocation {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  // The first byte after the directory that belongs to the end records; every entry and the
  // directory lie before it.
  uint64_t end = 0;
};

// One central-directory entry.
struct ZipEntry {
  std::string name;  // as stored, not checked as a path
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
  uint16_t method = 0;    // 0 stored, 8 deflated, anything else unsupported here
  uint16_t flags = 0;     // bit 0: encrypted; bit 3: sizes in a data descriptor
  uint16_t dos_time = 0;  // MS-DOS time and date, local time
  uint16_t dos_date = 0;
  uint8_t made_by_system = 0;  // 3: Unix, so external_attributes >> 16 is the file's mode
  uint32_t external_attributes = 0;
  // The bytes from the local header up to the next entry's local header (or the directory): the
  // range a fetch of this entry asks for. Set by ParseZipDirectory.
  uint64_t span = 0;

  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
  bool IsEncrypted() const { return (flags & 1) != 0; }
};

// `tail` is the archive's last bytes (at most kZipTailBytes; the whole archive when it is shorter)
// and `archive_size` its whole length. The location of the directory, checked to lie inside the
// archive before the end records; nothing for a tail without an end record, a multi-disk
// archive, a ZIP64 locator or record that is malformed or lies outside `tail`, or a directory
// that does not fit (past the end, more entries than its bytes can hold, longer than
// kMaxZipDirectoryBytes).
std::optional<ZipDirectoryLocation> LocateZipDirectory(std::string_view tail, uint64_t archive_size,
                                                       std::string& error);

// The entries of the directory `bytes` found at `where`, in directory order, each with its span.
// Nothing when a record is cut short or malformed, the count differs from the end record's, a
// ZIP64 field is missing or names another disk, a name is empty or holds a NUL, or the local
// records overlap one another or the directory (each span must hold at least a local header and
// the entry's compressed data).
std::optional<std::vector<ZipEntry>> ParseZipDirectory(std::string_view bytes,
                                                       const ZipDirectoryLocation& where,
                                                       std::string& error);

// The fixed part of a local header.
inline constexpr uint64_t kZipLocalHeaderBytes = 30;

// Given the first bytes of an entry's span (at least kZipLocalHeaderBytes), the offset of the
// entry's data from the start of the span once the header's name and extra field are known: 0
// when `header` is still too short to tell (ask again with more), else the offset. Nothing when
// the local header is not one, names another entry or method than the directory, or leaves no
// room for the compressed data inside the span.
std::optional<uint64_t> ZipLocalDataOffset(std::string_view header, const ZipEntry& entry,
                                           std::string& error);
