#include "steps/application_install.h"

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "shell/stop_request.h"

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr size_t kCopyBufferSize = 1 << 20;
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixSymbolicLink = 0120000;

struct EntryMode {
  bool symbolic_link = false;
  std::optional<fs::perms> permissions;  // only for archives made on a Unix system
};

EntryMode ReadEntryMode(zip_t* archive, zip_uint64_t index) {
  EntryMode mode;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    return mode;
  }
  const uint32_t unix_mode = attributes >> 16;
  mode.symbolic_link = (unix_mode & kUnixFileTypeMask) == kUnixSymbolicLink;
  // Only the permission bits: never set-user-ID, set-group-ID or sticky.
  if ((unix_mode & 0777) != 0) mode.permissions = static_cast<fs::perms>(unix_mode & 0777);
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

void ApplyEntryMetadata(const fs::path& target, const zip_stat_t& stat, const EntryMode& mode,
                        bool is_application) {
  std::error_code ignored;
  if (stat.valid & ZIP_STAT_MTIME) {
    const auto modified = std::chrono::system_clock::from_time_t(stat.mtime);
    fs::last_write_time(target, std::chrono::file_clock::from_sys(modified), ignored);
  }
  if (mode.permissions) {
    fs::permissions(target, *mode.permissions, ignored);
  } else if (is_application) {
    // An archive made on a system without Unix modes records none; the application must still
    // be startable.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                    ignored);
  }
}

}  // namespace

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

bool ExtractArchive(const fs::path& archive_path, const fs::path& destination,
                    ArchiveInstallContext context) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return false;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0) {
    archive.reset();
    context.logger.error("Downloaded zip contains no files");
    context.record["result"] = "Downloaded zip contains no files";
    return false;
  }

  const auto n = static_cast<zip_uint64_t>(count);
  uintmax_t needed = 0;
  for (zip_uint64_t i = 0; i < n; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
      needed += stat.size;
    }
  }
  if (const std::optional<uintmax_t> free = FreeSpace(destination); free && needed > *free) {
    context.logger.error("Not enough disk space to unpack {}: {} bytes needed, {} bytes free",
                         archive_path.string(), needed, *free);
    return false;
  }

  // One buffer for the whole archive: the entries are streamed through it.
  std::vector<char> buffer(kCopyBufferSize);
  std::optional<zip_uint64_t> version_entry;
  const auto extract = [&](zip_uint64_t index, const zip_stat_t& stat, const fs::path& target,
                           const EntryMode& mode) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) {
      context.logger.error("Failed to create folder {} for {}: {}", target.parent_path().string(),
                           stat.name, error.message());
      return false;
    }
    if (std::string_view(stat.name).ends_with('/')) return true;
    std::string write_error;
    if (!WriteEntry(archive.get(), index, target, buffer, write_error)) {
      context.logger.error("Failed to unpack {} into {}: {}", SanitizeUtf8(stat.name),
                           target.string(), write_error);
      return false;
    }
    ApplyEntryMetadata(target, stat, mode, target == destination / "Zelk.exe");
    return true;
  };

  for (zip_uint64_t i = 0; i < n; ++i) {
    if (StopRequested()) {
      context.logger.info("Unpack stopped: the launcher is closing");
      return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) continue;

    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                           stat.encryption_method != ZIP_EM_NONE;
    const bool unsupported = (stat.valid & ZIP_STAT_COMP_METHOD) &&
                             !zip_compression_method_supported(stat.comp_method, 0);
    const EntryMode mode = ReadEntryMode(archive.get(), i);
    const auto relative = ArchiveEntryPath(stat.name);
    if (!relative || mode.symbolic_link) {
      context.logger.error("Skipping archive entry {}: it leads outside the application folder",
                           SanitizeUtf8(stat.name));
    } else if (!encrypted && !unsupported) {
      if (*relative == "version.txt") {
        version_entry = i;
      } else if (!extract(i, stat, destination / *relative, mode)) {
        return false;
      }
    }
    context.extract_percent.store(
        static_cast<int32_t>(static_cast<float>(i) / static_cast<float>(n) * 100.0f));
  }

  if (version_entry) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive.get(), *version_entry, 0, &stat);
    if (!extract(*version_entry, stat, destination / "version.txt",
                 ReadEntryMode(archive.get(), *version_entry))) {
      return false;
    }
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
void HoldBetweenRenamesForTests() {
  const char* marker = std::getenv("ZELK_TEST_HOLD_SWAP");
  if (marker == nullptr || *marker == '\0') return;
  std::ofstream(marker).close();
  std::error_code error;
  while (fs::exists(marker, error) && !StopRequested()) {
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
    HoldBetweenRenamesForTests();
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

bool InstallApplication(const fs::path& archive, const fs::path& application_folder,
                        ArchiveInstallContext context) {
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

  bool installed = ExtractArchive(archive, staging, context);

  // A missing archive (nothing to delete) is no failure.
  if (!fs::remove(archive, error) && error) {
    const std::string text = GetErrorText(error.value());
    context.logger.error("Failed to delete zip file {}", text);
    context.record["result"] = "Failed to delete zip file: " + text;
  }

  if (installed && StopRequested()) {
    context.logger.info("Install stopped before the swap: the launcher is closing");
    installed = false;
  }
  if (installed) installed = SwapIn(staging, application_folder, context);
  if (!installed) RemoveStaging(staging, context);
  return installed;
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
