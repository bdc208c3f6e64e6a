/*
 * Reads, writes and builds the install index, a path-sorted map from relative path to CRC-32, size
 * and modification time. IndexUnpackedTree walks a freshly unpacked archive with libzip and
 * records each placed file through IndexFile. FormatInstallIndex and ParseInstallIndex turn the
 * map into text and back. CurrentCrc32 uses an entry to skip reading a file whose size and time
 * are unchanged. Parsing is strict: any line it cannot take rejects the whole index, not just that
 * line.
 */
#include "steps/install_index.h"

#include <zip.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "steps/application_install.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "ZelkInstallIndex 1";

// Accepts only text that is wholly a number in `base`. from_chars must consume every character, so
// "12x" fails, and empty or '+'-prefixed text is refused up front. For an unsigned T a minus sign
// is refused, and a value out of range gives an error.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  T value{};
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A nanosecond count from file_time_type's epoch. On failure `error` is set, and both callers then
// discard the value.
int64_t ModifiedNs(const fs::path& path, std::error_code& error) {
  const fs::file_time_type modified = fs::last_write_time(path, error);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
}

// zip_discard closes the archive without writing anything back; here it is only ever opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

fs::path InstallIndexFileFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".index");
}

std::string FormatInstallIndex(const InstallIndex& index) {
  std::string text(kHeader);
  text += '\n';
  // The map iterates in path order, so the same index always gives the same text. The path goes
  // last so that one holding spaces still parses.
  for (const auto& [path, file] : index) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", file.crc32);
    text += std::string(crc) + ' ' + std::to_string(file.size) + ' ' +
            std::to_string(file.modified_ns) + ' ' + path + '\n';
  }
  return text;
}

std::optional<InstallIndex> ParseInstallIndex(std::string_view text) {
  // The first line must be exactly kHeader followed by a newline, so "ZelkInstallIndex 10" fails
  // the second check.
  if (!text.starts_with(kHeader) || text.substr(kHeader.size(), 1) != "\n") return std::nullopt;
  text.remove_prefix(kHeader.size() + 1);
  InstallIndex index;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line cut short
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string_view fields[3];
    // Splits off three space-ended fields; whatever remains is the path, spaces included:
    // "1c291ca3 5 17 my file" gives the path "my file".
    for (std::string_view& field : fields) {
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      field = line.substr(0, space);
      line.remove_prefix(space + 1);
    }
    // The CRC must be exactly eight hex digits; from_chars also takes upper-case ones.
    const auto crc = fields[0].size() == 8 ? ParseNumber<uint32_t>(fields[0], 16) : std::nullopt;
    const auto size = ParseNumber<uint64_t>(fields[1]);
    const auto modified = ParseNumber<int64_t>(fields[2]);
    if (!crc || !size || !modified || line.empty() || HasControlCharacter(line)) return std::nullopt;
    // A path given twice rejects the whole index rather than keeping either entry.
    if (!index.try_emplace(std::string(line), IndexedFile{*crc, *size, *modified}).second) {
      return std::nullopt;
    }
  }
  return index;
}

std::optional<IndexedFile> IndexFile(const fs::path& path, uint32_t crc32, uint64_t size) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link or a missing path gives nothing.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  const uintmax_t actual = fs::file_size(path, error);
  if (error || actual != size) return std::nullopt;
  const int64_t modified = ModifiedNs(path, error);
  if (error) return std::nullopt;
  return IndexedFile{crc32, size, modified};
}

InstallIndex IndexUnpackedTree(const fs::path& archive_path, const fs::path& tree) {
  InstallIndex index;
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(NarrowFileName(archive_path).c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return index;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_CRC | ZIP_STAT_SIZE;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        (stat.valid & kNeeded) != kNeeded || std::string_view(stat.name).ends_with('/')) {
      continue;
    }
    const auto relative = ArchiveEntryPath(stat.name);
    if (!relative) continue;
    const std::string key = relative->generic_string();
    if (HasControlCharacter(key)) continue;
    // A later entry for the same path replaced what an earlier one wrote.
    index.erase(key);
    if (const auto file = IndexFile(tree / *relative, stat.crc, stat.size)) index[key] = *file;
  }
  return index;
}

void WriteInstallIndex(const fs::path& file, const InstallIndex& index, spdlog::logger& logger) {
  const std::string text = FormatInstallIndex(index);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (!WriteFileReplacing(file, std::span(bytes, text.size()), 0644)) {
    logger.error("Failed to write the install index {}: {}", file.string(), GetLastErrorText());
  }
}

bool RemoveInstallIndex(const fs::path& file, spdlog::logger& logger) {
  std::error_code error;
  // Removing a file that is not there sets no error, so a missing index counts as removed.
  fs::remove(file, error);
  if (error) {
    logger.error("Failed to remove the install index {}: {}", file.string(), GetErrorText(error.value()));
    return false;
  }
  return true;
}

std::optional<InstallIndex> ReadInstallIndex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return ParseInstallIndex(text);
}

std::optional<uint32_t> CurrentCrc32(const fs::path& path, const IndexedFile* indexed) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  if (indexed != nullptr) {
    const uintmax_t size = fs::file_size(path, error);
    const int64_t modified = error ? 0 : ModifiedNs(path, error);
    if (!error && size == indexed->size && modified == indexed->modified_ns) return indexed->crc32;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buffer(1 << 16);
  // Reads 64 KiB at a time; the gcount test takes in the last, short read, which sets failbit.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return static_cast<uint32_t>(crc);
}
