/*
 * Updates an installed application by fetching only the entries of the new archive that differ
 * from the installed files. Fetch reads the archive's end records and central directory through
 * byte ranges, and PlanDelta compares each entry with the installed file by CRC-32, marking the
 * changed ones to fetch. When the release is signed, the plan also takes the signed entry digests.
 * The fetched spans go into a sparse copy of the archive in staging and are unpacked there.
 * Install later places the kept files and swaps the tree in; it needs plan_ and fetched_index_
 * left by a successful Fetch, and Discard clears staging after any failure.
 */
#include "steps/delta_update.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "network/range_reader.h"
#include "network/release_signature.h"
#include "platform/text.h"
#include "steps/application_install.h"
#include "steps/archive_entry.h"

namespace fs = std::filesystem;

// What is read of the archive before its entries.
struct DeltaDirectory {
  // Written back at the copy's end, so the unpack finds the end records where the archive has
  // them.
  std::string tail;  // the archive's last bytes, which hold the end records
  ZipDirectoryLocation where;
  std::string bytes;  // the central directory
};

namespace {

// The end records without a comment and the last few KiB of the directory: what a first look at
// the archive asks for. Only when the end record is not in it is the longest tail read.
constexpr uint64_t kShortZipTail = 8192;

// Nothing, with the reason, when the server does not answer ranges or the end records or the
// directory cannot be read or make no sense.
std::optional<DeltaDirectory> ReadArchiveDirectory(RangeReader& reader, std::string& reason) {
  std::optional<std::string> tail = reader.ReadTail(kShortZipTail);
  if (!tail) {
    // Tells the caller whether the server ignored the range request or the read itself failed.
    reason = reader.ranges_ignored() ? "the server does not answer byte ranges"
                                     : "the archive's end could not be read";
    return std::nullopt;
  }
  auto where = LocateZipDirectory(*tail, reader.length(), reason);
  // Only retries when the first tail was shorter than the archive; an archive already read whole
  // gains nothing from a longer read.
  if (!where && tail->size() < reader.length()) {
    // A long comment or a ZIP64 end record further back: the longest tail holds them.
    tail = reader.ReadAll(reader.length() - std::min(reader.length(), kZipTailBytes),
                          std::min(reader.length(), kZipTailBytes));
    if (!tail) {
      reason = "the archive's end could not be read";
      return std::nullopt;
    }
    where = LocateZipDirectory(*tail, reader.length(), reason);
  }
  // The reason here is the one LocateZipDirectory gave.
  if (!where) return std::nullopt;
  // The directory often lies within the tail already read.
  std::optional<std::string> directory;
  // With a 100000-byte archive and an 8192-byte tail, tail_offset is 91808, and a directory at
  // 95000 of 3000 bytes is cut from position 3192 of the tail.
  const uint64_t tail_offset = reader.length() - tail->size();
  if (where->offset >= tail_offset) {
    directory = tail->substr(static_cast<size_t>(where->offset - tail_offset), static_cast<size_t>(where->size));
  } else {
    directory = reader.ReadAll(where->offset, where->size);
  }
  if (!directory) {
    reason = "the archive's directory could not be read";
    return std::nullopt;
  }
  return DeltaDirectory{std::move(*tail), *where, std::move(*directory)};
}

// True when every folder on the way from `root` to `relative`'s parent is a real folder, not a
// link that could lead elsewhere.
bool PlainFoldersOnTheWay(const fs::path& root, const fs::path& relative, std::set<fs::path>& known) {
  // `known` lives across calls, so each folder of the tree is examined once for the whole plan.
  fs::path folder = root;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    if (known.contains(folder)) continue;
    std::error_code error;
    // symlink_status does not follow links: a link, even one to a folder, fails here, and so does
    // a missing folder, which leaves the file to be fetched.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    known.insert(folder);
  }
  return true;
}

// The copy of the new archive at `path`: `length` bytes long, a hole until bytes are written at
// their offsets (no disk space where the file system allows). Fails on its first write when it
// cannot be created.
std::fstream CreateArchiveCopy(const fs::path& path, uint64_t length) {
  // Truncates any copy left from before.
  std::fstream copy(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  std::error_code error;
  // Extending the file with resize_file leaves the unwritten ranges as zeros, with no disk space
  // used where the file system supports holes; a stream that failed to open skips this and fails
  // at its first write.
  if (copy) fs::resize_file(path, length, error);
  // Setting failbit makes every later WriteAt return false.
  if (error) copy.setstate(std::ios::failbit);
  return copy;
}

bool WriteAt(std::fstream& copy, uint64_t offset, std::string_view bytes) {
  copy.seekp(static_cast<std::streamoff>(offset));
  // Once the stream has failed, seekp and write do nothing and this returns false.
  return static_cast<bool>(copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

// Each fetched entry's local header, read back from the copy at `archive`, must be the one its
// directory record describes and leave the entry's data inside its span (ZipLocalDataOffset):
// the unpack then reads no byte the update did not fetch for that entry.
bool CheckLocalHeaders(const DeltaPlan& plan, const fs::path& archive, std::string& reason) {
  std::ifstream copy(archive, std::ios::binary);
  // Reads at most the entry's span, so a header claiming more bytes than the entry was fetched
  // with cannot reach past it.
  const auto read = [&copy](const ZipEntry& entry, uint64_t count) {
    std::string bytes(static_cast<size_t>(std::min(entry.span, count)), '\0');
    copy.seekg(static_cast<std::streamoff>(entry.local_header_offset));
    copy.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read at the file's end keeps only what gcount says arrived, and clear() lets the
    // next entry's seek work after EOF.
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(copy.gcount(), 0)));
    copy.clear();
    return bytes;
  };
  for (const DeltaFile& file : plan.files) {
    if (!file.fetch) continue;
    const ZipEntry& entry = plan.entries[file.entry];
    std::string header = read(entry, kZipLocalHeaderBytes);
    std::optional<uint64_t> data = ZipLocalDataOffset(header, entry, reason);
    // A result of 0 from a full fixed-size header means the name is still needed; the second read
    // adds the file name length found at offset 26 of the local header.
    if (data == 0u && header.size() == kZipLocalHeaderBytes) {
      header = read(entry, kZipLocalHeaderBytes + LittleEndian16(header, 26));
      data = ZipLocalDataOffset(header, entry, reason);
    }
    // Nothing means the header disagrees with its directory record, with the reason
    // ZipLocalDataOffset set.
    if (!data) return false;
    if (*data == 0) {
      reason = "the local header of " + entry.name + " could not be read";
      return false;
    }
  }
  return true;
}

// The longest text an entry digest list of `entries` can be: the title and, per file, a digest,
// a size of at most 20 digits, the name and three separators.
uint64_t LongestEntryDigests(const std::vector<ZipEntry>& entries) {
  // 64 bytes are allowed for the title line.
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
    // Only kept files are rehashed; fetched ones are checked after their unpack.
    if (file.folder || file.fetch) continue;
    const ZipEntry& entry = plan.entries[file.entry];
    const fs::path installed = application_folder / file.relative;
    const std::optional<std::string> digest = Sha256HexOfFile(installed.string());
    const std::optional<IndexedFile> after = IndexFile(installed, entry.crc32, entry.size);
    // The file is indexed again after hashing, so a file whose size or time changed during the
    // read counts as changed even when its hash matched.
    if (digest && *digest == file.sha256_hex && after && *after == file.installed) continue;
    file.fetch = true;
    ++plan.fetch_count;
    // These counts can push the plan past half the archive, which makes Fetch fall back.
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
    // The sanitized name serves only in messages; classification uses the raw name.
    const std::string name = SanitizeUtf8(entry.name);
    const EntryDecision decision = ClassifyArchiveEntry(
        {entry.name, entry.IsEncrypted(), !CanUnpackMethod(entry.method),
         IsSymbolicLinkMode(EntryUnixMode(entry.made_by_system, entry.external_attributes))});
    // Any entry a full install would skip or refuse ends the plan, and the caller downloads the
    // whole archive instead.
    if (decision.action == EntryAction::Skip || decision.action == EntryAction::Refuse) {
      reason = "the entry " + name + " " + std::string(decision.why);
      return std::nullopt;
    }
    // "bin/" -> bin
    const fs::path& relative = decision.relative;
    // A folder entry's trailing slash leaves an empty filename, so its parent gives the folder's
    // path.
    const fs::path clean = relative.has_filename() ? relative : relative.parent_path();
    DeltaFile file{i, clean, entry.IsFolder(), false, {}, {}};
    const std::string key = clean.generic_string();
    if (file.folder) {
      folder_paths.insert(key);
      plan.files.push_back(std::move(file));
      continue;
    }
    // Where a full unpack keeps the last of several entries with one path, a plan refuses the
    // duplicate outright.
    if (!file_paths.insert(key).second) {
      reason = "the archive holds " + name + " twice";
      return std::nullopt;
    }
    const auto indexed = index.find(key);
    const fs::path installed = application_folder / file.relative;
    // A folder on the way that is a link or missing gives no CRC-32, so the file is fetched.
    const auto current =
        PlainFoldersOnTheWay(application_folder, file.relative, plain_folders)
            ? CurrentCrc32(installed, indexed == index.end() ? nullptr : &indexed->second)
            : std::nullopt;
    // The size and time recorded here are what Install later uses to spot a file changed since the
    // plan.
    const auto now = current ? IndexFile(installed, entry.crc32, entry.size) : std::nullopt;
    // Kept only when the installed CRC-32 equals the entry's and the file could be indexed;
    // anything else is fetched, counting the entry's whole span.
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
    // Walks every ancestor of a file path: with files "a" and "a/b", the parent "a" of "a/b" is
    // itself a file and the plan is refused.
    for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
      if (file_paths.contains(parent.generic_string())) {
        reason = "the archive holds " + SanitizeUtf8(parent.generic_string()) + " as a file and as a folder";
        return std::nullopt;
      }
    }
  }
  // Entries move into the plan only on success, since each DeltaFile refers to them by index.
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
    // Every file entry must be named with the archive's size for it; folders need no digest.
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
  // Every file was found, so a list with more names than files names something extra: three files
  // against four names is refused.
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
  // Sorting by local header offset lets neighbouring entries merge into one request.
  std::sort(fetched.begin(), fetched.end(), [&plan](size_t a, size_t b) {
    return plan.entries[plan.files[a].entry].local_header_offset <
           plan.entries[plan.files[b].entry].local_header_offset;
  });
  std::vector<DeltaRange> ranges;
  for (const size_t i : fetched) {
    const ZipEntry& entry = plan.entries[plan.files[i].entry];
    // Spans join only when exactly adjacent: entries at 0 (span 100) and 100 (span 50) give one
    // range of 150 bytes, and one at 200 starts a new range.
    if (!ranges.empty() && ranges.back().first + ranges.back().count == entry.local_header_offset) {
      ranges.back().count += entry.span;
    } else {
      ranges.push_back({entry.local_header_offset, entry.span, {}});
    }
    // Each range keeps the plan.files indexes it covers.
    ranges.back().files.push_back(i);
  }
  return ranges;
}

bool DeltaUpdate::Fetch(const std::string& url, ReleaseVerifier& verifier,
                        std::atomic<int32_t>& percent, std::stop_token stop) {
  // False sends the caller to the full download, with this line saying why.
  const auto fall_back = [this](const std::string& reason) {
    logger_.info("Delta update not possible: {}. Downloading the whole archive", reason);
    return false;
  };
  const std::optional<InstallIndex> index = ReadInstallIndex(InstallIndexFileFor(application_folder_));
  // Without the index there is nothing to compare the installed files with.
  if (!index) return fall_back("there is no index of the installed application");
  std::string reason;
  std::string refusal;
  // The full download refuses a release whose signature does not hold with its own log lines.
  if (!verifier.SignatureHolds(refusal, reason)) {
    return fall_back("the release's signature does not hold (" + refusal + ")");
  }
  const SignedRelease* signed_release = verifier.signed_release();  // nothing without a key
  // With a verifier key, kept files must be checked against signed data, so a release without the
  // entry digest list cannot be updated this way.
  if (signed_release && !signed_release->entries_sha256_hex) {
    return fall_back("this launcher checks signed releases, and the release lists no signed entries");
  }

  RangeReader reader(url, logger_, stop);
  const std::optional<DeltaDirectory> directory = ReadArchiveDirectory(reader, reason);
  if (!directory) return fall_back(reason);
  auto entries = ParseZipDirectory(directory->bytes, directory->where, reason);
  if (!entries) return fall_back(reason);
  const size_t entry_count = entries->size();
  // Computed here because PlanDelta takes the entries away.
  const uint64_t longest_digests = LongestEntryDigests(*entries);
  auto plan = PlanDelta(std::move(*entries), application_folder_, *index, reason);
  if (!plan) return fall_back(reason);
  plan_ = std::move(*plan);
  if (signed_release) {
    const auto digests = ReadEntryDigests(url, *signed_release, longest_digests, reason, stop);
    if (!digests || !AttachEntryDigests(plan_, *digests, reason)) return fall_back(reason);
    // Hashing the kept files is skipped when the plan already exceeds half the archive, since the
    // check below falls back anyway.
    if (plan_.fetch_bytes <= reader.length() / 2) FetchKeptFilesNotSigned(plan_, application_folder_);
  }

  logger_.info("Delta update: {} of {} entries, {} of {} bytes", plan_.fetch_count, entry_count,
               plan_.fetch_bytes, reader.length());
  // A 10 MB archive with 6 MB of changed spans falls back.
  if (plan_.fetch_bytes > reader.length() / 2) {
    return fall_back("the changed entries make up more than half of the archive");
  }

  // The record and percent that PrepareStagingFolder writes are not read by this step.
  nlohmann::json unused_record;
  std::atomic<int32_t> unused_percent{0};
  if (!PrepareStagingFolder(application_folder_, {logger_, unused_record, unused_percent})) {
    return fall_back("the staging folder could not be prepared");
  }
  if (!FetchIntoStaging(reader, *directory, percent, stop, reason)) {
    // Removes whatever part of staging was written before falling back.
    Discard();
    return fall_back(reason);
  }
  // The release is accepted only once the fetched entries are unpacked and checked.
  verifier.Accept();
  return true;
}

std::optional<std::map<std::string, EntryDigest>> DeltaUpdate::ReadEntryDigests(
    const std::string& url, const SignedRelease& release, uint64_t limit, std::string& reason,
    std::stop_token stop) {
  RangeReader reader(EntryDigestsUrlFor(url), logger_, std::move(stop));
  // Reads at most `limit` bytes from the end of the list.
  const std::optional<std::string> text = reader.ReadTail(limit);
  if (!text) {
    reason = "the signed entry list could not be read";
    return std::nullopt;
  }
  // A list longer than the limit would have been read only in part, so it is refused.
  if (reader.length() > text->size()) {
    reason = "the signed entry list is longer than the archive's entries allow";
    return std::nullopt;
  }
  // The whole text must match the signed digest before any line of it is parsed.
  if (Sha256HexOf(*text) != *release.entries_sha256_hex) {
    reason = "the entry list does not match its signed digest";
    return std::nullopt;
  }
  auto digests = ParseEntryDigests(*text);
  if (!digests) reason = "the signed entry list is malformed";
  return digests;
}

bool DeltaUpdate::FetchIntoStaging(RangeReader& reader, const DeltaDirectory& directory,
                                   std::atomic<int32_t>& percent, const std::stop_token& stop,
                                   std::string& reason) {
  // Cleared so that an empty reason after a failure means a failed write, worded below with the
  // path.
  reason.clear();
  const fs::path copy_path = StagingArchiveFor(application_folder_);
  std::fstream copy = CreateArchiveCopy(copy_path, reader.length());
  // The tail, the directory and the entries are written at their own offsets in that order, and
  // the first failure stops the rest.
  const bool fetched = WriteAt(copy, reader.length() - directory.tail.size(), directory.tail) &&
                       WriteAt(copy, directory.where.offset, directory.bytes) &&
                       FetchEntries(reader, copy, percent, stop, reason);
  // Closing flushes the stream, and a flush failure shows in fail() below.
  copy.close();
  if (!fetched || copy.fail()) {
    if (reason.empty()) reason = "cannot write " + copy_path.string() + ": " + GetLastErrorText();
    return false;
  }
  // Headers are checked before the unpack, so no entry's data is read from bytes outside its
  // fetched span.
  return CheckLocalHeaders(plan_, copy_path, reason) && UnpackFetchedEntries(stop, reason);
}

bool DeltaUpdate::FetchEntries(RangeReader& reader, std::fstream& copy, std::atomic<int32_t>& percent,
                               const std::stop_token& stop, std::string& reason) {
  // Progress counts bytes over all ranges against fetch_bytes: 3 MB received of 12 MB stores 25.
  uint64_t received = 0;
  for (const DeltaRange& range : MergeDeltaRanges(plan_)) {
    uint64_t offset = range.first;
    // Returning false from the callback stops the read when a write fails.
    const bool read = reader.Read(range.first, range.count, [&](std::string_view bytes) {
      received += bytes.size();
      percent.store(static_cast<int32_t>(static_cast<float>(received) /
                                         static_cast<float>(plan_.fetch_bytes) * 100.0f));
      if (!WriteAt(copy, offset, bytes)) return false;
      offset += bytes.size();
      return true;
    });
    // A read that reports success but delivered fewer bytes than the range also fails.
    if (!read || offset != range.first + range.count) {
      // A failed copy leaves the reason empty, so FetchIntoStaging names the file and the system
      // error.
      reason = !copy                ? ""  // the caller words a failed write
               : stop.stop_requested() ? "the launcher is closing"
                                       : "bytes " + std::to_string(range.first) + " to " +
                                             std::to_string(range.first + range.count - 1) +
                                             " could not be read";
      return false;
    }
  }
  return true;
}

bool DeltaUpdate::UnpackFetchedEntries(const std::stop_token& stop, std::string& reason) {
  EntrySelection fetched;
  for (const DeltaFile& file : plan_.files) {
    // Folders go with the fetched files into this first unpack; Install places only the kept
    // files.
    if (file.folder || file.fetch) fetched.emplace(file.entry, std::nullopt);
  }
  nlohmann::json unused_record;
  std::atomic<int32_t> unused_percent{0};
  const fs::path staging = StagingFolderFor(application_folder_);
  std::optional<InstallIndex> index =
      UnpackSelectedEntries(StagingArchiveFor(application_folder_), staging, fetched,
                            {logger_, unused_record, unused_percent, stop}, reason);
  if (!index) return false;
  for (const DeltaFile& file : plan_.files) {
    // Files without a signed digest (no verifier key) are not checked here.
    if (!file.fetch || file.sha256_hex.empty()) continue;
    // The unpacked file, not the archive bytes, is what is compared with the signed digest.
    if (Sha256HexOfFile((staging / file.relative).string()) != file.sha256_hex) {
      reason = "the data of " + plan_.entries[file.entry].name + " does not match its signed digest";
      return false;
    }
  }
  // Held until Install merges it with the index of the kept files.
  fetched_index_ = std::move(*index);
  return true;
}

bool DeltaUpdate::Install(ArchiveInstallContext context) {
  EntrySelection kept;
  for (const DeltaFile& file : plan_.files) {
    if (file.folder || file.fetch) continue;
    // The time from the plan makes the unpack refuse a file changed since it was compared.
    kept.emplace(file.entry, KeptFile{application_folder_ / file.relative, file.installed.modified_ns});
  }
  std::string reason;
  std::optional<InstallIndex> index =
      UnpackSelectedEntries(StagingArchiveFor(application_folder_),
                            StagingFolderFor(application_folder_), kept, context, reason);
  // UnpackSelectedEntries logs nothing, so the stop or the failure is worded here, and only a
  // failure goes into the record.
  if (!index) {
    if (context.stop.stop_requested()) {
      context.logger.info("Install stopped before the swap: the launcher is closing");
    } else {
      context.logger.error("Failed to place the unchanged files: {}", reason);
      context.record["result"] = "Failed to place the unchanged files: " + reason;
    }
    Discard();
    return false;
  }
  // Each file is either fetched or kept, so the two indexes hold different paths and every fetched
  // entry joins the index.
  index->merge(fetched_index_);
  std::error_code error;
  // The copy is no longer read once both unpacks are done; a failure to remove it is ignored.
  fs::remove(StagingArchiveFor(application_folder_), error);
  return SwapInStagedTree(application_folder_, *index, context);
}

void DeltaUpdate::Discard() {
  // The error_code forms make a missing staging folder or copy no error, so this can run after a
  // failure at any point of Fetch or Install.
  std::error_code error;
  fs::remove_all(StagingFolderFor(application_folder_), error);
  fs::remove(StagingArchiveFor(application_folder_), error);
}
