#include "steps/delta_update.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "base/install_layout.h"
#include "network/range_reader.h"
#include "network/release_signature.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixSymbolicLink = 0120000;
constexpr uint8_t kMadeOnUnix = 3;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr size_t kOutputBufferSize = 1 << 18;
// The end records without a comment and the last few KiB of the directory: what a first look at
// the archive asks for. Only when the end record is not in it is the longest tail read.
constexpr uint64_t kShortZipTail = 8192;

// The Unix mode an archive made on a Unix system records; nothing otherwise.
std::optional<uint32_t> UnixMode(const ZipEntry& entry) {
  if (entry.made_by_system != kMadeOnUnix) return std::nullopt;
  return entry.external_attributes >> 16;
}

// The entry's MS-DOS time as the unpack of a full install takes it: local time.
std::optional<std::time_t> DosTime(const ZipEntry& entry) {
  std::tm time{};
  time.tm_year = (entry.dos_date >> 9) + 80;
  time.tm_mon = ((entry.dos_date >> 5) & 15) - 1;
  time.tm_mday = entry.dos_date & 31;
  time.tm_hour = entry.dos_time >> 11;
  time.tm_min = (entry.dos_time >> 5) & 63;
  time.tm_sec = (entry.dos_time & 31) * 2;
  time.tm_isdst = -1;
  if (time.tm_mon < 0 || time.tm_mday == 0) return std::nullopt;
  const std::time_t result = std::mktime(&time);
  if (result == -1) return std::nullopt;
  return result;
}

// The mode every install gives the entry's file (InstalledFileMode).
fs::perms ModeOf(const DeltaFile& file, const ZipEntry& entry) {
  return InstalledFileMode(UnixMode(entry), file.relative == kApplicationExecutableName);
}

// True when every folder on the way from `root` to `relative`'s parent is a real folder, not a
// link that could lead elsewhere.
bool PlainFoldersOnTheWay(const fs::path& root, const fs::path& relative, std::set<fs::path>& known) {
  fs::path folder = root;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    if (known.contains(folder)) continue;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    known.insert(folder);
  }
  return true;
}

// Unpacks the entries of one fetched range as its bytes arrive: each entry's local header is
// checked against the directory, its data inflated into its file in the staging folder and
// checked against the CRC-32 and size the directory gives; the bytes after the data (a data
// descriptor) are passed over.
class EntryStream {
 public:
  EntryStream(const DeltaPlan& plan, const DeltaRange& range, const fs::path& staging)
      : plan_(plan), range_(range), staging_(staging) {}
  ~EntryStream() { EndInflate(); }

  bool Take(std::string_view bytes) {
    while (!bytes.empty()) {
      if (current_ >= range_.files.size()) return Fail("the range holds more bytes than its entries");
      const ZipEntry& entry = Entry();
      size_t used = 0;
      if (!data_offset_) {
        used = TakeHeader(bytes, entry);
        if (used == 0) return false;
      } else if (position_ < *data_offset_ + entry.compressed_size) {
        used = static_cast<size_t>(
            std::min<uint64_t>(bytes.size(), *data_offset_ + entry.compressed_size - position_));
        if (!TakeData(bytes.substr(0, used), entry)) return false;
      } else {
        used = static_cast<size_t>(std::min<uint64_t>(bytes.size(), entry.span - position_));
      }
      position_ += used;
      bytes.remove_prefix(used);
      if (data_offset_ && position_ == *data_offset_ + entry.compressed_size && !file_done_) {
        if (!FinishData(entry)) return false;
      }
      if (position_ == entry.span) {
        if (!file_done_) return Fail("the entry " + entry.name + " ended before its data");
        NextEntry();
      }
    }
    return true;
  }

  bool Complete() const { return current_ == range_.files.size(); }
  const std::string& error() const { return error_; }

 private:
  const ZipEntry& Entry() const { return plan_.entries[File().entry]; }
  const DeltaFile& File() const { return plan_.files[range_.files[current_]]; }

  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  // Gathers the local header; returns the bytes used (0 after a failure).
  size_t TakeHeader(std::string_view bytes, const ZipEntry& entry) {
    size_t needed = kZipLocalHeaderBytes;
    if (header_.size() >= kZipLocalHeaderBytes) {
      needed += LittleEndian16(header_, 26) + LittleEndian16(header_, 28);
    }
    const size_t used = std::min(bytes.size(), needed - header_.size());
    header_.append(bytes.substr(0, used));
    std::string reason;
    const std::optional<uint64_t> data = ZipLocalDataOffset(header_, entry, reason);
    if (!data) {
      Fail(reason);
      return 0;
    }
    if (*data != 0 && header_.size() == *data) {
      data_offset_ = *data;
      if (!BeginData(entry)) return 0;
    }
    return used;
  }

  bool BeginData(const ZipEntry& entry) {
    target_ = staging_ / File().relative;
    std::error_code error;
    fs::create_directories(target_.parent_path(), error);
    if (error) return Fail("cannot create the folder for " + entry.name + ": " + error.message());
    out_.open(target_, std::ios::binary | std::ios::trunc);
    if (!out_) return Fail("cannot write " + target_.string() + ": " + GetLastErrorText());
    crc_ = crc32(0L, Z_NULL, 0);
    written_ = 0;
    digest_.reset();
    if (!File().sha256_hex.empty()) digest_.emplace();
    if (entry.method == kDeflated) {
      stream_ = std::make_unique<z_stream>();
      if (inflateInit2(stream_.get(), -MAX_WBITS) != Z_OK) {
        stream_.reset();
        return Fail("cannot start inflating " + entry.name);
      }
      inflate_ended_ = false;
    }
    return true;
  }

  bool Write(const char* data, size_t size, const ZipEntry& entry) {
    if (size > entry.size - written_) return Fail("the entry " + entry.name + " holds more than its size");
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    if (digest_) digest_->Add(data, size);
    written_ += size;
    if (!out_.write(data, static_cast<std::streamsize>(size))) {
      return Fail("cannot write " + target_.string() + ": " + GetLastErrorText());
    }
    return true;
  }

  bool TakeData(std::string_view bytes, const ZipEntry& entry) {
    if (entry.method == kStored) return Write(bytes.data(), bytes.size(), entry);
    if (inflate_ended_) return Fail("the entry " + entry.name + " has data after its end");
    output_.resize(kOutputBufferSize);
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_->avail_in = static_cast<uInt>(bytes.size());
    do {
      stream_->next_out = reinterpret_cast<Bytef*>(output_.data());
      stream_->avail_out = static_cast<uInt>(output_.size());
      const int result = inflate(stream_.get(), Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        return Fail("the data of " + entry.name + " is damaged");
      }
      if (!Write(output_.data(), output_.size() - stream_->avail_out, entry)) return false;
      if (result == Z_STREAM_END) {
        inflate_ended_ = true;
        if (stream_->avail_in != 0) return Fail("the entry " + entry.name + " has data after its end");
        break;
      }
      if (result == Z_BUF_ERROR && stream_->avail_out != 0) break;  // needs more input
    } while (stream_->avail_in != 0 || stream_->avail_out == 0);
    return true;
  }

  bool FinishData(const ZipEntry& entry) {
    if (entry.method == kDeflated && !inflate_ended_) {
      return Fail("the data of " + entry.name + " ends before its compressed stream");
    }
    EndInflate();
    out_.close();
    if (out_.fail()) return Fail("cannot write " + target_.string() + ": " + GetLastErrorText());
    if (written_ != entry.size || static_cast<uint32_t>(crc_) != entry.crc32) {
      return Fail("the data of " + entry.name + " does not match its CRC-32");
    }
    if (digest_ && digest_->FinishHex() != File().sha256_hex) {
      return Fail("the data of " + entry.name + " does not match its signed digest");
    }
    ApplyEntryMetadata(target_, DosTime(entry), ModeOf(File(), entry));
    file_done_ = true;
    return true;
  }

  void NextEntry() {
    ++current_;
    position_ = 0;
    header_.clear();
    data_offset_.reset();
    file_done_ = false;
  }

  void EndInflate() {
    if (stream_) inflateEnd(stream_.get());
    stream_.reset();
  }

  const DeltaPlan& plan_;
  const DeltaRange& range_;
  const fs::path& staging_;
  size_t current_ = 0;
  uint64_t position_ = 0;  // bytes of the current entry's span taken
  std::string header_;
  std::optional<uint64_t> data_offset_;
  bool file_done_ = false;
  fs::path target_;
  std::ofstream out_;
  uLong crc_ = 0;
  std::optional<Sha256> digest_;  // of the data, when the entry has a signed digest
  uint64_t written_ = 0;
  std::unique_ptr<z_stream> stream_;
  bool inflate_ended_ = false;
  std::string output_;
  std::string error_;
};

// The longest text an entry digest list of `entries` can be: the title and, per file, a digest,
// a size of at most 20 digits, the name and three separators.
uint64_t LongestEntryDigests(const std::vector<ZipEntry>& entries) {
  uint64_t longest = 64;
  for (const ZipEntry& entry : entries) {
    if (!entry.IsFolder()) longest += kSha256HexSize + 20 + entry.name.size() + 3;
  }
  return longest;
}

// Reads every installed file the plan keeps and has it fetched instead when its data is not the
// signed data, or it changed while it was read.
void FetchKeptFilesNotSigned(DeltaPlan& plan, const fs::path& application_folder) {
  for (DeltaFile& file : plan.files) {
    if (file.folder || file.fetch) continue;
    const ZipEntry& entry = plan.entries[file.entry];
    const fs::path installed = application_folder / file.relative;
    const std::optional<std::string> digest = Sha256HexOfFile(installed.string());
    const std::optional<IndexedFile> after = IndexFile(installed, entry.crc32, entry.size);
    if (digest && *digest == file.sha256_hex && after && *after == file.installed) continue;
    file.fetch = true;
    ++plan.fetch_count;
    plan.fetch_bytes += entry.span;
  }
}

}  // namespace

std::optional<DeltaPlan> PlanDelta(std::vector<ZipEntry> entries, const fs::path& application_folder,
                                   const InstallIndex& index, std::string& reason) {
  DeltaPlan plan;
  std::set<std::string> file_paths;
  std::set<std::string> folder_paths;
  std::set<fs::path> plain_folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    const std::string name = SanitizeUtf8(entry.name);
    const auto relative = ArchiveEntryPath(entry.name);
    const std::optional<uint32_t> mode = UnixMode(entry);
    if (!relative) {
      reason = "the entry " + name + " leads outside the application folder";
      return std::nullopt;
    }
    if (mode && (*mode & kUnixFileTypeMask) == kUnixSymbolicLink) {
      reason = "the entry " + name + " is a symbolic link";
      return std::nullopt;
    }
    if (entry.IsEncrypted() || (entry.method != kStored && entry.method != kDeflated)) {
      reason = "the entry " + name + " is encrypted or compressed in a way this update does not read";
      return std::nullopt;
    }
    // "bin/" -> bin
    const fs::path clean = relative->has_filename() ? *relative : relative->parent_path();
    DeltaFile file{i, clean, entry.IsFolder(), false, {}, {}};
    const std::string key = clean.generic_string();
    if (file.folder) {
      folder_paths.insert(key);
      plan.files.push_back(std::move(file));
      continue;
    }
    if (!file_paths.insert(key).second) {
      reason = "the archive holds " + name + " twice";
      return std::nullopt;
    }
    const auto indexed = index.find(key);
    const fs::path installed = application_folder / file.relative;
    const auto current =
        PlainFoldersOnTheWay(application_folder, file.relative, plain_folders)
            ? CurrentCrc32(installed, indexed == index.end() ? nullptr : &indexed->second)
            : std::nullopt;
    const auto now = current ? IndexFile(installed, entry.crc32, entry.size) : std::nullopt;
    if (current && *current == entry.crc32 && now) {
      file.installed = *now;
    } else {
      file.fetch = true;
      ++plan.fetch_count;
      plan.fetch_bytes += entry.span;
    }
    plan.files.push_back(std::move(file));
  }
  // A path that is a file for one entry cannot be a folder for another.
  for (const std::string& path : file_paths) {
    if (folder_paths.contains(path)) {
      reason = "the archive holds " + SanitizeUtf8(path) + " as a file and as a folder";
      return std::nullopt;
    }
    for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
      if (file_paths.contains(parent.generic_string())) {
        reason = "the archive holds " + SanitizeUtf8(parent.generic_string()) + " as a file and as a folder";
        return std::nullopt;
      }
    }
  }
  plan.entries = std::move(entries);
  return plan;
}

bool AttachEntryDigests(DeltaPlan& plan, const std::map<std::string, EntryDigest>& digests,
                        std::string& reason) {
  size_t files = 0;
  for (DeltaFile& file : plan.files) {
    if (file.folder) continue;
    ++files;
    const ZipEntry& entry = plan.entries[file.entry];
    const auto digest = digests.find(entry.name);
    if (digest == digests.end()) {
      reason = "the signed entry list does not name " + SanitizeUtf8(entry.name);
      return false;
    }
    if (digest->second.size != entry.size) {
      reason = "the signed entry list gives " + SanitizeUtf8(entry.name) + " another size";
      return false;
    }
    file.sha256_hex = digest->second.sha256_hex;
  }
  if (files != digests.size()) {
    reason = "the signed entry list names files the archive does not hold";
    return false;
  }
  return true;
}

std::vector<DeltaRange> MergeDeltaRanges(const DeltaPlan& plan) {
  std::vector<size_t> fetched;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].fetch) fetched.push_back(i);
  }
  std::sort(fetched.begin(), fetched.end(), [&plan](size_t a, size_t b) {
    return plan.entries[plan.files[a].entry].local_header_offset <
           plan.entries[plan.files[b].entry].local_header_offset;
  });
  std::vector<DeltaRange> ranges;
  for (const size_t i : fetched) {
    const ZipEntry& entry = plan.entries[plan.files[i].entry];
    if (!ranges.empty() && ranges.back().first + ranges.back().count == entry.local_header_offset) {
      ranges.back().count += entry.span;
    } else {
      ranges.push_back({entry.local_header_offset, entry.span, {}});
    }
    ranges.back().files.push_back(i);
  }
  return ranges;
}

bool DeltaUpdate::Fetch(const std::string& url, const ExpectedRelease& expected,
                        std::atomic<int32_t>& percent, std::stop_token stop) {
  const auto fall_back = [this](const std::string& reason) {
    logger_.info("Delta update not possible: {}. Downloading the whole archive", reason);
    return false;
  };
  const std::optional<InstallIndex> index = ReadInstallIndex(InstallIndexFileFor(application_folder_));
  if (!index) return fall_back("there is no index of the installed application");
  std::string reason;
  if (!public_key_.empty()) {
    // The full download refuses such a release with its own log lines.
    SignatureLine line;
    std::string refusal;
    if (!ReleaseSignatureHolds(public_key_, expected, WallClockMs() / 1000,
                               AcceptedReleaseSequence(expected.manifest_path, logger_), line,
                               refusal, reason)) {
      return fall_back("the release's signature does not hold (" + refusal + ")");
    }
    if (!line.release.entries_sha256_hex) {
      return fall_back("this launcher checks signed releases, and the release lists no signed entries");
    }
    signed_line_ = std::move(line);
  }

  RangeReader reader(url, logger_, stop);
  std::optional<std::string> tail = reader.ReadTail(kShortZipTail);
  if (!tail) {
    return fall_back(reader.ranges_ignored() ? "the server does not answer byte ranges"
                                             : "the archive's end could not be read");
  }
  auto where = LocateZipDirectory(*tail, reader.length(), reason);
  if (!where && tail->size() < reader.length()) {
    // A long comment or a ZIP64 end record further back: the longest tail holds them.
    tail = reader.ReadAll(reader.length() - std::min(reader.length(), kZipTailBytes),
                          std::min(reader.length(), kZipTailBytes));
    if (!tail) return fall_back("the archive's end could not be read");
    where = LocateZipDirectory(*tail, reader.length(), reason);
  }
  if (!where) return fall_back(reason);
  // The directory often lies within the tail already read.
  std::optional<std::string> directory;
  const uint64_t tail_offset = reader.length() - tail->size();
  if (where->offset >= tail_offset) {
    directory = tail->substr(static_cast<size_t>(where->offset - tail_offset), static_cast<size_t>(where->size));
  } else {
    directory = reader.ReadAll(where->offset, where->size);
  }
  if (!directory) return fall_back("the archive's directory could not be read");
  auto entries = ParseZipDirectory(*directory, *where, reason);
  if (!entries) return fall_back(reason);
  const size_t entry_count = entries->size();
  const uint64_t longest_digests = LongestEntryDigests(*entries);
  auto plan = PlanDelta(std::move(*entries), application_folder_, *index, reason);
  if (!plan) return fall_back(reason);
  plan_ = std::move(*plan);
  if (signed_line_) {
    const auto digests = ReadEntryDigests(url, longest_digests, reason, stop);
    if (!digests || !AttachEntryDigests(plan_, *digests, reason)) return fall_back(reason);
    if (plan_.fetch_bytes <= reader.length() / 2) FetchKeptFilesNotSigned(plan_, application_folder_);
  }

  logger_.info("Delta update: {} of {} entries, {} of {} bytes", plan_.fetch_count, entry_count,
               plan_.fetch_bytes, reader.length());
  if (plan_.fetch_bytes > reader.length() / 2) {
    return fall_back("the changed entries make up more than half of the archive");
  }

  nlohmann::json unused_record;
  std::atomic<int32_t> unused_percent{0};
  if (!PrepareStagingFolder(application_folder_, {logger_, unused_record, unused_percent})) {
    return fall_back("the staging folder could not be prepared");
  }
  if (!FetchEntries(reader, percent, stop)) {
    std::error_code error;
    fs::remove_all(StagingFolderFor(application_folder_), error);
    return false;
  }
  if (signed_line_) AcceptVerifiedRelease(expected, signed_line_->release, logger_);
  return true;
}

std::optional<std::map<std::string, EntryDigest>> DeltaUpdate::ReadEntryDigests(
    const std::string& url, uint64_t limit, std::string& reason, std::stop_token stop) {
  RangeReader reader(EntryDigestsUrlFor(url), logger_, std::move(stop));
  const std::optional<std::string> text = reader.ReadTail(limit);
  if (!text) {
    reason = "the signed entry list could not be read";
    return std::nullopt;
  }
  if (reader.length() > text->size()) {
    reason = "the signed entry list is longer than the archive's entries allow";
    return std::nullopt;
  }
  if (Sha256HexOf(*text) != *signed_line_->release.entries_sha256_hex) {
    reason = "the entry list does not match its signed digest";
    return std::nullopt;
  }
  auto digests = ParseEntryDigests(*text);
  if (!digests) reason = "the signed entry list is malformed";
  return digests;
}

bool DeltaUpdate::FetchEntries(RangeReader& reader, std::atomic<int32_t>& percent,
                               const std::stop_token& stop) {
  const fs::path staging = StagingFolderFor(application_folder_);
  uint64_t received = 0;
  for (const DeltaRange& range : MergeDeltaRanges(plan_)) {
    EntryStream stream(plan_, range, staging);
    const bool read = reader.Read(range.first, range.count, [&](std::string_view bytes) {
      received += bytes.size();
      percent.store(static_cast<int32_t>(static_cast<float>(received) /
                                         static_cast<float>(plan_.fetch_bytes) * 100.0f));
      return stream.Take(bytes);
    });
    if (!read || !stream.Complete()) {
      const std::string reason = !stream.error().empty() ? stream.error()
                                 : stop.stop_requested() ? "the launcher is closing"
                                                         : "bytes " + std::to_string(range.first) +
                                                               " to " + std::to_string(range.first + range.count - 1) +
                                                               " could not be read";
      logger_.info("Delta update not possible: {}. Downloading the whole archive", reason);
      return false;
    }
  }
  return true;
}

bool DeltaUpdate::Install(ArchiveInstallContext context) {
  const fs::path staging = StagingFolderFor(application_folder_);
  const auto fail = [&](const std::string& reason) {
    context.logger.error("Failed to place the unchanged files: {}", reason);
    context.record["result"] = "Failed to place the unchanged files: " + reason;
    std::error_code error;
    fs::remove_all(staging, error);
    return false;
  };
  InstallIndex index;
  const size_t total = plan_.files.size();
  for (size_t i = 0; i < total; ++i) {
    if (context.stop.stop_requested()) {
      context.logger.info("Install stopped before the swap: the launcher is closing");
      std::error_code error;
      fs::remove_all(staging, error);
      return false;
    }
    const DeltaFile& file = plan_.files[i];
    const ZipEntry& entry = plan_.entries[file.entry];
    const fs::path target = staging / file.relative;
    std::error_code error;
    if (file.folder) {
      fs::create_directories(target, error);
      if (error) return fail("cannot create " + target.string() + ": " + error.message());
    } else if (!file.fetch) {
      // The installed file must still be what was compared: the same size and time.
      const fs::path source = application_folder_ / file.relative;
      const auto now = IndexFile(source, entry.crc32, entry.size);
      if (!now || now->modified_ns != file.installed.modified_ns) {
        return fail(source.string() + " changed during the update");
      }
      fs::create_directories(target.parent_path(), error);
      if (error) return fail("cannot create the folder for " + target.string() + ": " + error.message());
      // A hard link shares the installed file's mode with the old tree until the swap: a file
      // whose mode is not the one the archive gives gets a copy of its own, given that mode.
      const fs::perms mode = ModeOf(file, entry);
      const fs::file_status installed = fs::symlink_status(source, error);
      const bool same_mode = !error && (installed.permissions() & fs::perms::mask) == mode;
      error.clear();
      if (same_mode) fs::create_hard_link(source, target, error);
      if (!same_mode || error) {
        error.clear();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
        if (!error) ApplyEntryMetadata(target, DosTime(entry), mode);
      }
      if (error) return fail("cannot place " + target.string() + ": " + error.message());
    }
    if (!file.folder) {
      if (const auto placed = IndexFile(target, entry.crc32, entry.size)) {
        index[file.relative.generic_string()] = *placed;
      } else {
        return fail(target.string() + " is not in place");
      }
    }
    context.extract_percent.store(
        static_cast<int32_t>(static_cast<float>(i) / static_cast<float>(total) * 100.0f));
  }
  return SwapInStagedTree(application_folder_, index, context);
}
