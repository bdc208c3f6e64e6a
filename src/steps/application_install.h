// Putting a downloaded application archive in place without ever leaving a broken application:
// the archive is unpacked entry by entry into a staging folder beside the application folder,
// and only a complete tree is swapped in, by renames (the old folder moved aside, the new one
// moved in, the old one removed). A failure or a kill at any moment leaves the old application
// or the new one in the application folder, never a mix; RecoverApplicationFolder puts back an
// old one that a kill left aside. The install runs on the application update step's install task
// and logs through its logger; a failure writes its text into the step's record "result".
#pragma once

#include <filesystem>
#include <vector>

#include <spdlog/logger.h>

#include "steps/archive_unpack.h"
#include "steps/install_index.h"

// Beside the application folder "Zelk": "Zelk.new", where an install unpacks, and "Zelk.old",
// where the replaced application waits between the two renames of the swap. Both on the
// application folder's file system, so that the swap is two renames. "Zelk.new.zip" is the
// copy of a new archive that holds the entries a delta update fetched (steps/delta_update.h).
std::filesystem::path StagingFolderFor(const std::filesystem::path& application_folder);
std::filesystem::path AsideFolderFor(const std::filesystem::path& application_folder);
std::filesystem::path StagingArchiveFor(const std::filesystem::path& application_folder);
// The three, which an earlier run may have left and an install or a repair removes first.
std::vector<std::filesystem::path> InstallLeftoversFor(const std::filesystem::path& application_folder);

// Unpacks `archive` (ExtractArchive) into a fresh staging folder (what an earlier run left is
// removed first: InstallLeftoversFor), deletes `archive` whatever the unpack gave, syncs the
// staged tree to the disk and swaps it in for `application_folder`, then records the index the
// unpack answered beside it (InstallIndexFileFor). True when the new application is in place. On
// false the application folder is as it was, and the staging folder is gone. A stop of
// context.stop (the window was closed) ends the install before its next entry or before the
// swap, with false and without a "result".
//
// Failures, with their log line and "result":
//   leftover folders cannot be removed, the old application cannot be moved aside:
//     "Failed to delete old installation: <error text>"
//   the staging folder cannot be created, the new tree cannot be moved in:
//     "Failed to create zelk installation directory: <error text>" (log line without the text)
//   the unpack fails: ExtractArchive's.
// A replaced application that cannot be removed after the swap is logged and removed by the
// next install; the install still succeeded.
bool InstallApplication(const std::filesystem::path& archive,
                        const std::filesystem::path& application_folder,
                        ArchiveInstallContext context);

// The first and last part of an install, for an update that fills the staging folder in its own
// way. PrepareStagingFolder puts back an application a kill left aside, removes what earlier runs
// left (InstallLeftoversFor) and creates an empty staging folder; false with the failure's log
// line and "result" as InstallApplication gives them. SwapInStagedTree syncs the staged tree,
// removes the old tree's index, swaps the tree in and writes `index` for it; on false the
// application folder is as it was and the staging folder is gone.
bool PrepareStagingFolder(const std::filesystem::path& application_folder,
                          ArchiveInstallContext context);
bool SwapInStagedTree(const std::filesystem::path& application_folder, const InstallIndex& index,
                      ArchiveInstallContext context);

// After a run killed between the two renames of a swap, the application folder is missing and the
// old application waits in "Zelk.old": it is moved back, so the application starts again and
// the next update replaces it. Does nothing in every other case. Quick: one rename at most.
void RecoverApplicationFolder(const std::filesystem::path& application_folder,
                              spdlog::logger& logger);
