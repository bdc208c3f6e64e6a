// Publishing into a release folder, the tree that `zelk-release serve` (or any static HTTPS
// server) serves as it is:
//
//   core/ZelkRelease.txt        <version> \n <base>/zelk/Zelk-<version>.zip \n [signature line \n]
//   core/LauncherRelease.txt    <version> \n <base>/launcher/ZelkLauncher-<version>.exe \n [...]
//   core/ZelkRelease.sequence   the last release sequence signed for that manifest
//   core/LauncherRelease.sequence
//   zelk/Zelk-<version>.zip
//   zelk/Zelk-<version>.zip.digests      its entry digest list (signed releases)
//   zelk/Zelk-<version>.zip.patches      its patch list (tools/release/release_patches.h)
//   zelk/patches/<old>-<new>.zstpatch    the patches, shared by every release that lists them
//   launcher/ZelkLauncher-<version>.exe
//
// Each file is written under a temporary name and renamed into place, the manifest last, so a
// server never hands out a half-written file or a manifest that points to nothing. Every signed
// publish of a manifest takes the next sequence number (one above the larger of the .sequence
// file and the manifest's own line 3), and the .sequence file is written before the manifest, so
// a number is never signed twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_patches.h"

struct PublishOptions {
  std::filesystem::path source;          // the application folder, or the launcher executable
  std::string version;
  std::filesystem::path release_folder;
  std::string base_url;                  // what the release folder is served as, e.g. https://host:port
  std::optional<std::filesystem::path> private_key;  // signs the release (manifest line 3)
  std::optional<std::string> expires;    // --expires: a duration or a UTC time (ParseExpiry)
  std::optional<std::string> patch_from;  // pack --patch-from: "1.0,1.1"; else the last 3 releases
};

// What `zelk-release rollback` republishes.
enum class ReleaseTarget { kApplication, kLauncher };

struct Published {
  std::filesystem::path manifest;
  std::filesystem::path file;  // the archive or the executable, in the release folder
  std::string url;             // manifest line 2
  std::string manifest_text;
  std::vector<PatchedEntry> patches;  // pack: the patches listed beside the archive
};

// A version the tool publishes: 1 to 64 characters of letters, digits, '.', '_', '+' and '-',
// not starting with '.'. The launcher compares versions as opaque texts; this keeps them usable
// as file names and manifest lines.
bool IsPublishableVersion(std::string_view version);
// `base` without trailing slashes, "/" and `relative`.
std::string JoinUrl(std::string_view base, std::string_view relative);

// `zelk-release pack`: the application folder must hold Zelk.exe; a version.txt in it must have
// `version` as its first line, and one is added to the archive when the folder has none. Files
// keep their Unix permission bits and modification times; folders are stored as entries too.
// Symbolic links and special files are refused (the launcher would not unpack them). Patches from
// the older releases (options.patch_from, else the last 3) are written and listed beside the
// archive; a keyed release signs the list on manifest line 4.
Published PackApplication(const PublishOptions& options);

// --expires: "<n>d", "<n>h", "<n>m" or "<n>s" from `now`, or a UTC time "2026-12-31T00:00:00Z";
// seconds since 1970 UTC, nothing for any other text (or a duration of 0 or more than 100 years).
std::optional<int64_t> ParseExpiry(std::string_view text, int64_t now);

// `zelk-release rollback`: writes the manifest of `target` again for options.version, whose file
// must already be in the release folder, under a new sequence. options.source is not used.
Published RollBack(const PublishOptions& options, ReleaseTarget target);

// `zelk-release launcher`: copies the executable into the release folder (mode 0755) and writes
// the launcher manifest.
Published PublishLauncher(const PublishOptions& options);
