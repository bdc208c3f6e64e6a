#include "steps/application_install.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/install_layout.h"
#include "platform/files.h"
#include "platform/text.h"
#include "steps/zip_handles.h"
#include "steps/install_index.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixSymbolicLink = 0120000;

struct EntryMode {
  bool symbolic_link = false;
  std::optional<uint32_t> unix_mode;  // only for archives made on a Unix system
};

EntryMode ReadEntryMode(zip_t* archive, zip_uint64_t index) {
  EntryMode mode;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    return mode;
  }
  mode.unix_mode = attributes >> 16;
  mode.symbolic_link = (*mode.unix_mode & kUnixFileTypeMask) == kUnixSymbolicLink;
  return mode;
}

// Streams one entry into `target` through `buffer`. False, with the reason in `error`, when the
// entry's data cannot be read (a damaged archive: a bad local header, bad compressed data, a CRC
// mismatch) or the file cannot be written. Either would leave a broken file behind a result that
// says the application is installed.
bool WriteEntry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                std::vector<char>& buffer, std::string& error) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) {
    error = std::string("cannot read it from the archive: ") + zip_strerror(archive);
    return false;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = GetLastErrorText();
    return false;
  }
  for (;;) {
    const zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (read == 0) break;
    if (read < 0) {
      error = std::string("cannot read it from the archive: ") + zip_file_strerror(entry.get());
      return false;
    }
    if (!out.write(buffer.data(), read)) {
      error = GetLastErrorText();
      return false;
    }
  }
  out.close();
  if (out.fail()) {
    error = GetLastErrorText();
    return false;
  }
  return true;
}

}  // namespace

fs::perms InstalledFileMode(std::optional<uint32_t> unix_mode, bool is_application) {
  if (unix_mode && (*unix_mode & 0777) != 0) return static_cast<fs::perms>(*unix_mode & 0777);
  if (is_application) {
    return fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec;
  }
  return NewFileMode();
}

void ApplyEntryMetadata(const fs::path& file, std::optional<std::time_t> modified, fs::perms mode) {
  std::error_code ignored;
  if (modified) {
    const auto time = std::chrono::system_clock::from_time_t(*modified);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(time), ignored);
  }
  fs::permissions(file, mode, ignored);
}

std::optional<fs::path> ArchiveEntryPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path relative;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") relative /= fs::path(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (relative.empty()) return std::nullopt;
  if (name.back() == '/') relative /= "";
  return relative;
}

EntryDecision ClassifyArchiveEntry(const ArchiveEntryRecord& entry) {
  if (!entry.name) return {};
  std::optional<fs::path> relative = ArchiveEntryPath(*entry.name);
  if (!relative || entry.symbolic_link) return {EntryAction::Refuse, {}};
  if (entry.encrypted || entry.unsupported_method) return {};
  const EntryAction action = *relative == "version.txt" ? EntryAction::Defer : EntryAction::Extract;
  return {action, std::move(*relative)};
}

namespace {

// Raises `percent` to `value` unless it is already higher: workers finish entries in any order,
// and the bar never goes back.
void RaisePercent(std::atomic<int32_t>& percent, int32_t value) {
  int32_t shown = percent.load();
  while (shown < value && !percent.compare_exchange_weak(shown, value)) {
  }
}

// One entry to unpack, as the first pass over the archive found it. The workers need nothing
// else of the archive's directory: reading an entry's details converts its time with mktime,
// which takes a process-wide lock that workers would queue on.
struct PlannedEntry {
  zip_uint64_t index = 0;
  fs::path target;
  EntryMode mode;
  std::string name;
  std::optional<time_t> mtime;
  uint64_t size = 0;
};

// What the workers of one unpack share. Each worker has its own archive handle and buffer.
class UnpackWork {
 public:
  UnpackWork(const fs::path& archive, const fs::path& destination, zip_uint64_t total,
             ArchiveInstallContext& context)
      : archive_(archive), destination_(destination), total_(total), context_(context) {}

  // Unpacks `entries` with `workers` threads (the calling thread among them); false after the
  // first entry that fails or once the stop request is raised.
  bool Run(const std::vector<PlannedEntry>& entries, unsigned workers) {
    entries_ = &entries;
    Share(workers);
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back([this, w] { Work(w); });
    Work(0);
    for (auto& thread : threads) thread.join();
    return !failed_;
  }

  bool stopped() const { return stopped_; }

  // An entry that needs no unpacking (skipped, a folder) counts as finished too.
  void Finished() {
    const zip_uint64_t finished = finished_.fetch_add(1);  // entries finished before this one
    RaisePercent(context_.extract_percent,
                 static_cast<int32_t>(static_cast<float>(finished) / static_cast<float>(total_) *
                                      100.0f));
  }

  // Unpacks one entry through `archive` and `buffer`, logging why it failed.
  bool Extract(zip_t* archive, const PlannedEntry& entry, std::vector<char>& buffer) {
    std::string write_error;
    if (!WriteEntry(archive, entry.index, entry.target, buffer, write_error)) {
      context_.logger.error("Failed to unpack {} into {}: {}", SanitizeUtf8(entry.name),
                            entry.target.string(), write_error);
      return false;
    }
    const bool application = entry.target == destination_ / kApplicationExecutableName;
    ApplyEntryMetadata(entry.target, entry.mtime,
                       InstalledFileMode(entry.mode.unix_mode, application));
    return true;
  }

 private:
  // Each worker goes through a run of neighbouring entries of its own, so that workers mostly
  // create files in different folders (creating files in one folder takes that folder's lock in
  // turn); the runs are about equal in bytes plus a cost per file. A worker done with its own
  // run takes entries from the end of the longest run left, far from where its owner works.
  void Share(unsigned workers) {
    constexpr uint64_t kCostPerFile = 16384;
    uint64_t total = 0;
    for (const PlannedEntry& entry : *entries_) total += entry.size + kCostPerFile;
    runs_.assign(workers, {0, 0});
    uint64_t cost = 0;
    size_t next = 0;
    for (unsigned w = 0; w < workers; ++w) {
      runs_[w].first = next;
      const uint64_t until = total / workers * (w + 1);
      while (next < entries_->size() && (w + 1 == workers || cost < until)) {
        cost += (*entries_)[next++].size + kCostPerFile;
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

  void Work(unsigned w) {
    int open_error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(NarrowFileName(archive_).c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
      Fail();
      context_.logger.error("Failed to open {} to unpack it: libzip error {}", archive_.string(),
                            open_error);
      return;
    }
    std::vector<char> buffer(kCopyBufferSize);
    for (std::optional<size_t> next = Take(w); next; next = Take(w)) {
      if (failed_) return;
      if (context_.stop.stop_requested()) {
        stopped_ = true;
        Fail();
        return;
      }
      if (!Extract(archive.get(), (*entries_)[*next], buffer)) {
        Fail();
        return;
      }
      Finished();
    }
  }

  void Fail() { failed_ = true; }

  const fs::path& archive_;
  const fs::path& destination_;
  const zip_uint64_t total_;
  ArchiveInstallContext& context_;
  const std::vector<PlannedEntry>* entries_ = nullptr;
  std::mutex runs_mutex_;
  std::vector<std::pair<size_t, size_t>> runs_;  // per worker: [first, end) of the entries left
  std::atomic<zip_uint64_t> finished_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace

bool ExtractArchive(const fs::path& archive_path, const fs::path& destination,
                    ArchiveInstallContext context) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(NarrowFileName(archive_path).c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return false;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0) {
    archive.reset();
    context.logger.error("Downloaded zip contains no files");
    context.record["result"] = "Downloaded zip contains no files";
    return false;
  }

  const auto n = static_cast<zip_uint64_t>(count);

  // First pass, in index order: the entries' total size, which entries are unpacked where, and
  // which folders they need. Nothing is written before the free space is known to suffice.
  // Entries that are skipped count as finished at once. Of several entries with the same path
  // the last one is kept, as unpacking them one after the other would leave it; two workers must
  // never write one file.
  UnpackWork work(archive_path, destination, n, context);
  std::vector<PlannedEntry> entries;
  std::optional<PlannedEntry> version_entry;
  std::unordered_map<std::string, size_t> planned_paths;
  std::vector<std::pair<fs::path, std::string>> folders;  // each with the entry that needs it
  uintmax_t needed = 0;
  for (zip_uint64_t i = 0; i < n; ++i) {
    if (context.stop.stop_requested()) {
      context.logger.info("Unpack stopped: the launcher is closing");
      return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    ArchiveEntryRecord record;
    if (zip_stat_index(archive.get(), i, 0, &stat) == 0 && (stat.valid & ZIP_STAT_NAME)) {
      if (stat.valid & ZIP_STAT_SIZE) needed += stat.size;
      record = {stat.name,
                (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE,
                (stat.valid & ZIP_STAT_COMP_METHOD) &&
                    !zip_compression_method_supported(stat.comp_method, 0),
                false};
    }
    const EntryMode mode = record.name ? ReadEntryMode(archive.get(), i) : EntryMode{};
    record.symbolic_link = mode.symbolic_link;
    const EntryDecision decision = ClassifyArchiveEntry(record);
    if (decision.action == EntryAction::Refuse) {
      context.logger.error("Skipping archive entry {}: it leads outside the application folder",
                           SanitizeUtf8(stat.name));
    }
    if (decision.action == EntryAction::Skip || decision.action == EntryAction::Refuse) {
      work.Finished();
      continue;
    }
    const fs::path target = destination / decision.relative;
    if (folders.empty() || target.parent_path() != folders.back().first) {
      // A folder in the way of a file that an earlier entry puts there cannot be made, as it
      // could not when that file was already unpacked.
      fs::path folder = destination;
      for (const fs::path& part : decision.relative.parent_path()) {
        folder /= part;
        if (planned_paths.contains(folder.string())) {
          context.logger.error("Failed to create folder {} for {}: {}",
                               target.parent_path().string(), stat.name,
                               std::make_error_code(std::errc::not_a_directory).message());
          return false;
        }
      }
      folders.emplace_back(target.parent_path(), stat.name);
    }
    PlannedEntry entry{i, target, mode, stat.name, std::nullopt, 0};
    if (stat.valid & ZIP_STAT_MTIME) entry.mtime = stat.mtime;
    if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
    if (decision.action == EntryAction::Defer) {
      if (version_entry) work.Finished();  // an earlier copy, replaced by this one
      version_entry = std::move(entry);
      continue;
    }
    if (!std::string_view(stat.name).ends_with('/')) {
      const auto [planned, added] = planned_paths.try_emplace(target.string(), entries.size());
      if (added) {
        entries.push_back(std::move(entry));
        continue;
      }
      entries[planned->second] = std::move(entry);
    }
    work.Finished();
  }
  planned_paths.clear();
  archive.reset();

  if (const std::optional<uintmax_t> free = FreeSpace(destination); free && needed > *free) {
    context.logger.error("Not enough disk space to unpack {}: {} bytes needed, {} bytes free",
                         archive_path.string(), needed, *free);
    return false;
  }
  for (const auto& [folder, name] : folders) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      context.logger.error("Failed to create folder {} for {}: {}", folder.string(), name,
                           error.message());
      return false;
    }
  }
  folders.clear();

  // The entries are unpacked by a pool of workers, one archive handle each, as many as there are
  // cores; "version.txt" follows once every other entry is in place.
  const unsigned workers = static_cast<unsigned>(std::clamp<size_t>(
      std::max(1u, std::thread::hardware_concurrency()), 1, std::max<size_t>(entries.size(), 1)));
  if (!work.Run(entries, workers)) {
    if (work.stopped()) context.logger.info("Unpack stopped: the launcher is closing");
    return false;
  }
  if (version_entry) {
    std::unique_ptr<zip_t, ZipCloser> last(
        zip_open(NarrowFileName(archive_path).c_str(), ZIP_RDONLY, &open_error));
    if (!last) {
      context.logger.error("Failed to open {} to unpack it: libzip error {}",
                           archive_path.string(), open_error);
      return false;
    }
    // The archive was opened again: the entry at that index must still be the one planned.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(last.get(), version_entry->index, 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || version_entry->name != stat.name) {
      context.logger.error("Failed to unpack {} into {}: the archive changed while it was unpacked",
                           SanitizeUtf8(version_entry->name), version_entry->target.string());
      return false;
    }
    std::vector<char> buffer(kCopyBufferSize);
    if (!work.Extract(last.get(), *version_entry, buffer)) return false;
    work.Finished();
  }
  return true;
}

fs::path StagingFolderFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".new");
}

fs::path AsideFolderFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".old");
}

namespace {

// A test seam: with ZELK_TEST_HOLD_SWAP naming a file, the swap creates that file once the old
// application is aside and waits there until the file is removed (or the run is asked to stop),
// so that a test can kill the launcher between the two renames.
void HoldBetweenRenamesForTests(const std::stop_token& stop) {
  const char* marker = std::getenv("ZELK_TEST_HOLD_SWAP");
  if (marker == nullptr || *marker == '\0') return;
  std::ofstream(marker).close();
  std::error_code error;
  while (fs::exists(marker, error) && !stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FailRemoval(ArchiveInstallContext& context, const std::error_code& error) {
  const std::string text = GetErrorText(error.value());
  context.logger.error("Failed to delete old installation: {}", text);
  context.record["result"] = "Failed to delete old installation: " + text;
}

void FailCreation(ArchiveInstallContext& context, const std::error_code& error) {
  const std::string text = GetErrorText(error ? error.value() : EEXIST);
  context.logger.error("Failed to create zelk installation directory");
  context.record["result"] = "Failed to create zelk installation directory: " + text;
}

void RemoveStaging(const fs::path& staging, ArchiveInstallContext& context) {
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) {
    context.logger.error("Failed to remove the staging folder {}: {}", staging.string(),
                         GetErrorText(error.value()));
  }
}

// The staged tree goes to the disk first, then replaces the application by two renames; the
// launcher folder's entries are synced so that the swap itself survives a crash.
bool SwapIn(const fs::path& staging, const fs::path& application_folder,
            ArchiveInstallContext& context) {
  const fs::path aside = AsideFolderFor(application_folder);
  if (!SyncFileSystem(staging)) {
    context.logger.error("Failed to write the new installation to the disk: {}", GetLastErrorText());
    return false;
  }
  std::error_code error;
  const bool had_application = fs::exists(fs::symlink_status(application_folder, error));
  if (had_application) {
    fs::rename(application_folder, aside, error);
    if (error) {
      FailRemoval(context, error);
      return false;
    }
    HoldBetweenRenamesForTests(context.stop);
  }
  fs::rename(staging, application_folder, error);
  if (error) {
    FailCreation(context, error);
    std::error_code restore_error;
    if (had_application) fs::rename(aside, application_folder, restore_error);
    return false;
  }
  SyncFolder(application_folder.parent_path());
  if (had_application) {
    fs::remove_all(aside, error);
    if (error) {
      context.logger.error("Failed to delete old installation: {}", GetErrorText(error.value()));
    }
  }
  return true;
}

}  // namespace

bool PrepareStagingFolder(const fs::path& application_folder, ArchiveInstallContext context) {
  const fs::path staging = StagingFolderFor(application_folder);
  const fs::path aside = AsideFolderFor(application_folder);
  std::error_code error;
  // What an earlier run left: a staging folder it was killed in, an old application it could not
  // remove after its swap. The application folder itself is not touched until the swap.
  RecoverApplicationFolder(application_folder, context.logger);
  for (const fs::path& leftover : {staging, aside}) {
    fs::remove_all(leftover, error);
    if (error) {
      FailRemoval(context, error);
      return false;
    }
  }
  if (!fs::create_directory(staging, error)) {
    FailCreation(context, error);
    return false;
  }
  return true;
}

bool SwapInStagedTree(const fs::path& application_folder, const InstallIndex& index,
                      ArchiveInstallContext context) {
  const fs::path staging = StagingFolderFor(application_folder);
  const fs::path index_file = InstallIndexFileFor(application_folder);
  // The old tree's index must not outlive it: a kill after the swap leaves no index, never a
  // wrong one.
  bool installed = RemoveInstallIndex(index_file, context.logger) &&
                   SwapIn(staging, application_folder, context);
  if (installed) WriteInstallIndex(index_file, index, context.logger);
  if (!installed) RemoveStaging(staging, context);
  return installed;
}

bool InstallApplication(const fs::path& archive, const fs::path& application_folder,
                        ArchiveInstallContext context) {
  const fs::path staging = StagingFolderFor(application_folder);
  std::error_code error;
  if (!PrepareStagingFolder(application_folder, context)) return false;

  bool installed = ExtractArchive(archive, staging, context);
  InstallIndex index;
  if (installed) index = IndexUnpackedTree(archive, staging);

  // A missing archive (nothing to delete) is no failure.
  if (!fs::remove(archive, error) && error) {
    const std::string text = GetErrorText(error.value());
    context.logger.error("Failed to delete zip file {}", text);
    context.record["result"] = "Failed to delete zip file: " + text;
  }

  if (installed && context.stop.stop_requested()) {
    context.logger.info("Install stopped before the swap: the launcher is closing");
    installed = false;
  }
  if (installed) return SwapInStagedTree(application_folder, index, context);
  RemoveStaging(staging, context);
  return false;
}

void RecoverApplicationFolder(const fs::path& application_folder, spdlog::logger& logger) {
  const fs::path aside = AsideFolderFor(application_folder);
  std::error_code error;
  if (fs::exists(fs::symlink_status(application_folder, error)) || !fs::is_directory(aside, error)) {
    return;
  }
  fs::rename(aside, application_folder, error);
  if (error) {
    logger.error("Failed to restore the application from {}: {}", aside.string(),
                 GetErrorText(error.value()));
    return;
  }
  logger.info("Restored the application from {}", aside.string());
}
