#include "steps/archive_unpack.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "steps/archive_entry.h"
#include "steps/zip_handles.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

// Why an unpack ended early: the line a full install logs (none for an archive that does not
// open), and the same in a few words for a caller that says why in a line of its own.
struct UnpackFailure {
  std::string line;
  std::string reason;
  bool empty_archive = false;  // the line is also the record's "result"
  bool stopped = false;        // the run is closing: logged as such, never a "result"
};

// Why one entry could not be unpacked: its data could not be read from the archive (`read`,
// with `crc` when it does not match its CRC-32) or its file could not be written.
struct EntryError {
  std::string text;
  bool read = false;
  bool crc = false;
};

bool ReadFailed(zip_error_t* error, EntryError& entry_error) {
  entry_error.read = true;
  entry_error.crc = zip_error_code_zip(error) == ZIP_ER_CRC;
  entry_error.text = std::string("cannot read it from the archive: ") + zip_error_strerror(error);
  return false;
}

// Streams one entry into `target` through `buffer`. False when the entry's data cannot be read
// (a damaged archive: a bad local header, bad compressed data, a CRC mismatch) or the file cannot
// be written. Either would leave a broken file behind a result that says the application is
// installed.
bool WriteEntry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                std::vector<char>& buffer, EntryError& error) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return ReadFailed(zip_get_error(archive), error);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    error.text = GetLastErrorText();
    return false;
  }
  for (;;) {
    const zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (read == 0) break;
    if (read < 0) return ReadFailed(zip_file_get_error(entry.get()), error);
    if (!out.write(buffer.data(), read)) {
      error.text = GetLastErrorText();
      return false;
    }
  }
  out.close();
  if (out.fail()) {
    error.text = GetLastErrorText();
    return false;
  }
  return true;
}

// Raises `percent` to `value` unless it is already higher: workers finish entries in any order,
// and the bar never goes back.
void RaisePercent(std::atomic<int32_t>& percent, int32_t value) {
  int32_t shown = percent.load();
  while (shown < value && !percent.compare_exchange_weak(shown, value)) {
  }
}

// One entry to place, as the first pass over the archive found it. The workers need nothing
// else of the archive's directory: reading an entry's details converts its time with mktime,
// which takes a process-wide lock that workers would queue on.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;
  fs::path relative;
  fs::path target;
  fs::perms mode = fs::perms::none;  // InstalledFileMode
  std::optional<std::time_t> mtime;
  std::optional<uint32_t> crc;
  uint64_t size = 0;
  std::optional<KeptFile> kept;
};

// One unpack: the first pass, the folders, the pool of workers, the version file. Each worker has
// its own archive handle and buffer.
class Unpack {
 public:
  Unpack(const fs::path& archive, const fs::path& destination, const EntrySelection* selection,
         ArchiveInstallContext& context)
      : archive_(archive), destination_(destination), selection_(selection), context_(context) {}

  std::optional<InstallIndex> Run() {
    if (!Plan() || !Prepare()) return std::nullopt;
    // The entries are placed by a pool of workers, one archive handle each, as many as there
    // are cores; "version.txt" follows once every other entry is in place.
    const unsigned workers = static_cast<unsigned>(std::clamp<size_t>(
        std::max(1u, std::thread::hardware_concurrency()), 1, std::max<size_t>(entries_.size(), 1)));
    Share(workers);
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back([this, w] { Work(w); });
    Work(0);
    for (auto& thread : threads) thread.join();
    if (failed_ || (version_entry_ && !PlaceVersionFile())) return std::nullopt;
    return std::move(index_);
  }

  const UnpackFailure& failure() const { return failure_; }

 private:
  // First pass, in index order: the entries' total size, which entries are placed where, and
  // which folders they need. Nothing is written before the free space is known to suffice.
  // Entries that are skipped count as finished at once. Of several entries with the same path
  // the last one is kept, as unpacking them one after the other would leave it; two workers must
  // never write one file.
  bool Plan() {
    int open_error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(NarrowFileName(archive_).c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
      return Fail("", "the archive cannot be opened as a ZIP file (libzip error " +
                          std::to_string(open_error) + ")");
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count <= 0) {
      failure_.empty_archive = true;
      return Fail("Downloaded zip contains no files", "the archive holds no entries");
    }
    total_ = static_cast<zip_uint64_t>(count);
    std::unordered_map<std::string, size_t> planned_paths;
    for (zip_uint64_t i = 0; i < total_; ++i) {
      if (context_.stop.stop_requested()) return Stopped();
      const auto selected = selection_ ? selection_->find(i) : EntrySelection::const_iterator{};
      if (selection_ && selected == selection_->end()) {
        Finished();
        continue;
      }
      const std::optional<KeptFile> kept = selection_ ? selected->second : std::nullopt;
      zip_stat_t stat;
      zip_stat_init(&stat);
      ArchiveEntryRecord record;
      std::optional<uint32_t> unix_mode;
      if (zip_stat_index(archive.get(), i, 0, &stat) == 0 && (stat.valid & ZIP_STAT_NAME)) {
        if ((stat.valid & ZIP_STAT_SIZE) && !kept) needed_ += stat.size;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) == 0) {
          unix_mode = EntryUnixMode(system, attributes);
        }
        record = {stat.name,
                  (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE,
                  (stat.valid & ZIP_STAT_COMP_METHOD) && !CanUnpackMethod(stat.comp_method),
                  IsSymbolicLinkMode(unix_mode)};
      }
      const EntryDecision decision = ClassifyArchiveEntry(record);
      if (decision.action == EntryAction::Refuse) {
        context_.logger.error("Skipping archive entry {}: it leads outside the application folder",
                              SanitizeUtf8(stat.name));
      }
      if (decision.action == EntryAction::Skip || decision.action == EntryAction::Refuse) {
        Finished();
        continue;
      }
      const fs::path target = destination_ / decision.relative;
      if (folders_.empty() || target.parent_path() != folders_.back().first) {
        // A folder in the way of a file that an earlier entry puts there cannot be made, as it
        // could not when that file was already unpacked.
        fs::path folder = destination_;
        for (const fs::path& part : decision.relative.parent_path()) {
          folder /= part;
          if (planned_paths.contains(folder.string())) {
            return CannotCreate(target.parent_path(), stat.name,
                                std::make_error_code(std::errc::not_a_directory));
          }
        }
        folders_.emplace_back(target.parent_path(), stat.name);
      }
      PlannedEntry entry{i, stat.name, decision.relative, target,
                         InstalledFileMode(unix_mode, decision.relative), std::nullopt, std::nullopt,
                         0, kept};
      if (stat.valid & ZIP_STAT_MTIME) entry.mtime = stat.mtime;
      if (stat.valid & ZIP_STAT_CRC) entry.crc = stat.crc;
      if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
      if (decision.action == EntryAction::Defer) {
        if (version_entry_) Finished();  // an earlier copy, replaced by this one
        version_entry_ = std::move(entry);
        continue;
      }
      if (!std::string_view(stat.name).ends_with('/')) {
        const auto [planned, added] = planned_paths.try_emplace(target.string(), entries_.size());
        if (added) {
          entries_.push_back(std::move(entry));
          continue;
        }
        entries_[planned->second] = std::move(entry);
      }
      Finished();
    }
    return true;
  }

  // The free space, then the folders.
  bool Prepare() {
    if (const std::optional<uintmax_t> free = FreeSpace(destination_); free && needed_ > *free) {
      return Fail(fmt::format("Not enough disk space to unpack {}: {} bytes needed, {} bytes free",
                              archive_.string(), needed_, *free),
                  fmt::format("not enough disk space: {} bytes needed, {} bytes free", needed_, *free));
    }
    for (const auto& [folder, name] : folders_) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) return CannotCreate(folder, name, error);
    }
    folders_.clear();
    return true;
  }

  bool PlaceVersionFile() {
    int open_error = 0;
    std::unique_ptr<zip_t, ZipCloser> last(
        zip_open(NarrowFileName(archive_).c_str(), ZIP_RDONLY, &open_error));
    if (!last) return CannotOpen(open_error);
    // The archive was opened again: the entry at that index must still be the one planned.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(last.get(), version_entry_->index, 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || version_entry_->name != stat.name) {
      return Fail(fmt::format("Failed to unpack {} into {}: the archive changed while it was unpacked",
                              SanitizeUtf8(version_entry_->name), version_entry_->target.string()),
                  "the archive changed while it was unpacked");
    }
    std::vector<char> buffer(kCopyBufferSize);
    if (!Place(last.get(), *version_entry_, buffer)) return false;
    Finished();
    return true;
  }

  // An entry that needs no unpacking (skipped, a folder, not selected) counts as finished too.
  void Finished() {
    const zip_uint64_t finished = finished_.fetch_add(1);  // entries finished before this one
    RaisePercent(context_.extract_percent,
                 static_cast<int32_t>(static_cast<float>(finished) / static_cast<float>(total_) *
                                      100.0f));
  }

  // Places one entry, from the archive through `archive` and `buffer` or from its kept file, and
  // indexes it.
  bool Place(zip_t* archive, const PlannedEntry& entry, std::vector<char>& buffer) {
    if (entry.kept) return PlaceKept(entry);
    EntryError error;
    if (!WriteEntry(archive, entry.index, entry.target, buffer, error)) {
      const std::string name = SanitizeUtf8(entry.name);
      return Fail(fmt::format("Failed to unpack {} into {}: {}", name, entry.target.string(), error.text),
                  !error.read ? "cannot write " + entry.target.string() + ": " + error.text
                  : error.crc ? "the data of " + name + " does not match its CRC-32"
                              : "the data of " + name + " is damaged (" + error.text + ")");
    }
    ApplyEntryMetadata(entry.target, entry.mtime, entry.mode);
    if (entry.crc) {
      if (const std::optional<IndexedFile> file = IndexFile(entry.target, *entry.crc, entry.size)) {
        AddToIndex(entry, *file);
      }
    }
    return true;
  }

  bool PlaceKept(const PlannedEntry& entry) {
    const fs::path& source = entry.kept->installed;
    const auto fail = [&](const std::string& reason) {
      return Fail("Failed to place " + entry.target.string() + ": " + reason, reason);
    };
    // The installed file must still be what was compared: the same size and time.
    const std::optional<IndexedFile> now = IndexFile(source, entry.crc.value_or(0), entry.size);
    if (!now || now->modified_ns != entry.kept->modified_ns) {
      return fail(source.string() + " changed during the update");
    }
    // A hard link shares the installed file's mode with the old tree until the swap: a file
    // whose mode is not the one the archive gives gets a copy of its own, given that mode.
    std::error_code error;
    const fs::file_status installed = fs::symlink_status(source, error);
    const bool same_mode = !error && (installed.permissions() & fs::perms::mask) == entry.mode;
    error.clear();
    if (same_mode || entry.kept->made_for_update) fs::create_hard_link(source, entry.target, error);
    if (entry.kept->made_for_update && !error) {
      ApplyEntryMetadata(entry.target, entry.mtime, entry.mode);
    } else if (!same_mode || error) {
      error.clear();
      fs::copy_file(source, entry.target, fs::copy_options::overwrite_existing, error);
      if (!error) ApplyEntryMetadata(entry.target, entry.mtime, entry.mode);
    }
    if (error) return fail("cannot place " + entry.target.string() + ": " + error.message());
    const std::optional<IndexedFile> placed = IndexFile(entry.target, now->crc32, entry.size);
    if (!placed) return fail(entry.target.string() + " is not in place");
    AddToIndex(entry, *placed);
    return true;
  }

  void AddToIndex(const PlannedEntry& entry, const IndexedFile& file) {
    std::string path = entry.relative.generic_string();
    if (!IsIndexablePath(path)) return;
    std::lock_guard lock(index_mutex_);
    index_[std::move(path)] = file;
  }

  // Each worker goes through a run of neighbouring entries of its own, so that workers mostly
  // create files in different folders (creating files in one folder takes that folder's lock in
  // turn); the runs are about equal in bytes plus a cost per file. A worker done with its own
  // run takes entries from the end of the longest run left, far from where its owner works.
  void Share(unsigned workers) {
    constexpr uint64_t kCostPerFile = 16384;
    uint64_t total = 0;
    for (const PlannedEntry& entry : entries_) total += entry.size + kCostPerFile;
    runs_.assign(workers, {0, 0});
    uint64_t cost = 0;
    size_t next = 0;
    for (unsigned w = 0; w < workers; ++w) {
      runs_[w].first = next;
      const uint64_t until = total / workers * (w + 1);
      while (next < entries_.size() && (w + 1 == workers || cost < until)) {
        cost += entries_[next++].size + kCostPerFile;
      }
      runs_[w].second = next;
    }
  }

  // The next entry for worker `w`; nothing once every run is done.
  std::optional<size_t> Take(unsigned w) {
    std::lock_guard lock(runs_mutex_);
    if (runs_[w].first < runs_[w].second) return runs_[w].first++;
    auto longest = std::max_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
      return a.second - a.first < b.second - b.first;
    });
    if (longest->first < longest->second) return --longest->second;
    return std::nullopt;
  }

  // Places entries until none is left, one fails or the stop request is raised.
  void Work(unsigned w) {
    int open_error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(NarrowFileName(archive_).c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
      CannotOpen(open_error);
      return;
    }
    std::vector<char> buffer(kCopyBufferSize);
    for (std::optional<size_t> next = Take(w); next; next = Take(w)) {
      if (failed_) return;
      if (context_.stop.stop_requested()) {
        Stopped();
        return;
      }
      if (!Place(archive.get(), entries_[*next], buffer)) return;
      Finished();
    }
  }

  // The first failure is the one reported; false, for the caller to return.
  bool Fail(std::string line, std::string reason) {
    std::lock_guard lock(failure_mutex_);
    if (!failed_.exchange(true)) {
      failure_.line = std::move(line);
      failure_.reason = std::move(reason);
    }
    return false;
  }
  bool Stopped() {
    std::lock_guard lock(failure_mutex_);
    if (!failed_.exchange(true)) {
      failure_.stopped = true;
      failure_.reason = "the launcher is closing";
    }
    return false;
  }
  bool CannotOpen(int open_error) {
    return Fail(fmt::format("Failed to open {} to unpack it: libzip error {}", archive_.string(), open_error),
                "the archive cannot be opened as a ZIP file (libzip error " + std::to_string(open_error) + ")");
  }
  bool CannotCreate(const fs::path& folder, const std::string& name, const std::error_code& error) {
    return Fail(fmt::format("Failed to create folder {} for {}: {}", folder.string(), name, error.message()),
                "cannot create the folder " + folder.string() + ": " + error.message());
  }

  const fs::path& archive_;
  const fs::path& destination_;
  const EntrySelection* selection_;  // nothing: every entry
  ArchiveInstallContext& context_;
  zip_uint64_t total_ = 0;
  uintmax_t needed_ = 0;
  std::vector<PlannedEntry> entries_;
  std::optional<PlannedEntry> version_entry_;
  std::vector<std::pair<fs::path, std::string>> folders_;  // each with the entry that needs it
  std::mutex runs_mutex_;
  std::vector<std::pair<size_t, size_t>> runs_;  // per worker: [first, end) of the entries left
  std::atomic<zip_uint64_t> finished_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;
  UnpackFailure failure_;
  std::mutex index_mutex_;
  InstallIndex index_;
};

}  // namespace

std::optional<InstallIndex> ExtractArchive(const fs::path& archive, const fs::path& destination,
                                           ArchiveInstallContext context) {
  Unpack unpack(archive, destination, nullptr, context);
  std::optional<InstallIndex> index = unpack.Run();
  if (index) return index;
  const UnpackFailure& failure = unpack.failure();
  if (failure.stopped) {
    context.logger.info("Unpack stopped: the launcher is closing");
  } else if (!failure.line.empty()) {
    context.logger.error(failure.line);
    if (failure.empty_archive) context.record["result"] = failure.line;
  }
  return std::nullopt;
}

std::optional<InstallIndex> UnpackSelectedEntries(const fs::path& archive, const fs::path& destination,
                                                  const EntrySelection& selection,
                                                  ArchiveInstallContext context, std::string& reason) {
  Unpack unpack(archive, destination, &selection, context);
  std::optional<InstallIndex> index = unpack.Run();
  if (!index) reason = unpack.failure().reason;
  return index;
}
