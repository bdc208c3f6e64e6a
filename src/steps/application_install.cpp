#include "steps/application_install.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

fs::path StagingFolderFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".new");
}

fs::path AsideFolderFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".old");
}

fs::path StagingArchiveFor(const fs::path& application_folder) {
  return application_folder.parent_path() / (application_folder.filename().string() + ".new.zip");
}

std::vector<fs::path> InstallLeftoversFor(const fs::path& application_folder) {
  return {StagingFolderFor(application_folder), AsideFolderFor(application_folder),
          StagingArchiveFor(application_folder)};
}

namespace {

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
  std::error_code error;
  // What an earlier run left: a staging folder it was killed in, an old application it could not
  // remove after its swap. The application folder itself is not touched until the swap.
  RecoverApplicationFolder(application_folder, context.logger);
  for (const fs::path& leftover : InstallLeftoversFor(application_folder)) {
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

  const std::optional<InstallIndex> index = ExtractArchive(archive, staging, context);
  bool installed = index.has_value();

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
  if (installed) return SwapInStagedTree(application_folder, *index, context);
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
