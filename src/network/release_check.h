// The two version checks, over the release manifests (network/manifest_text.h).
//
// Each check runs on a step's background task (it blocks on the network for up to 20 s) with
// the step's own logger; the step reads the check's fields once the task has answered.
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/manifest_text.h"

// The launcher's own version, compiled in and reported as its "old_version".
inline constexpr std::string_view LauncherVersion = "5";

// CheckLauncherRelease's answer when the launcher manifest is not available. A manifest whose
// line 2 is exactly this text cannot be told apart from that.
inline constexpr std::string_view kCouldNotFetchUpdate = "_COULD_NOT_FETCH_UPDATE_";

// --- Release server --------------------------------------------------------------------------

// The release server's base address (scheme, host, optional port): ZELK_RELEASE_SERVER_URL from
// the environment when it is set, whatever its content (read on every call), else the address
// the launcher was built with.
std::string ReleaseServerBaseUrl();
// ReleaseServerBaseUrl() followed by `path`, e.g. "https://releases.example.net/core/ZelkRelease.txt".
std::string ManifestUrl(std::string_view path);

// --- Checks ----------------------------------------------------------------------------------

// SelfUpdateStep's check of the launcher manifest against LauncherVersion.
class LauncherReleaseCheck {
 public:
  // Fetches the launcher manifest. Answers:
  //   kCouldNotFetchUpdate  the manifest is not available (transfer failed, status other than
  //                         200, empty body): logged at error level, record["result"] set to
  //                         "Update info for launcher not available", available_version untouched;
  //   ""                    line 1 equals LauncherVersion ("Update not needed"), or it differs and
  //                         there is no line 2;
  //   the URL               trimmed line 2, when line 1 differs ("Update needed, url {}").
  // Logs through `logger` (the step's). Blocks; run it on a background task. A stop of `stop`
  // (the run's stop token) ends the fetch: kCouldNotFetchUpdate, nothing logged, `record` as it
  // was.
  std::string CheckLauncherRelease(spdlog::logger& logger, nlohmann::json& record,
                                   std::stop_token stop = {});

  // Trimmed line 1 of the launcher manifest; empty until a manifest was read.
  std::string available_version;
  // Trimmed line 3, the release's signature line; empty when the manifest has none.
  std::string signature_line;
};

// What the application manifest offers when the installed version is not its version: where the
// release is (trimmed line 2), its version (trimmed line 1) and its signature line (trimmed line
// 3, empty when the manifest has none). An empty `url`: nothing to install.
struct ReleaseOffer {
  std::string url;
  std::string version;
  std::string signature_line;
};

// UpdateZelkStep's check of the application manifest against the installed version.txt.
class ZelkReleaseCheck {
 public:
  // `launcher_folder` is the folder of the running launcher (GetLauncherFolder()); the
  // application lives in its "Zelk" folder.
  explicit ZelkReleaseCheck(std::filesystem::path launcher_folder);

  // Reads installed_version (ReadInstalledVersion), fetches the application manifest and
  // compares. Answers an offer without a URL when both versions are equal ("Update not needed"),
  // else the manifest's offer ("Update needed, url {}"), whose URL is "" when the manifest has
  // none. An unavailable manifest reads as one with two empty lines, so it gives no URL either
  // way. Logs through `logger`. Blocks; run it on a background task. A stop of `stop` (the run's
  // stop token) ends the fetch, which then reads as an unavailable manifest.
  ReleaseOffer CheckZelkRelease(spdlog::logger& logger, std::stop_token stop = {});

  // The first line of <launcher folder>/Zelk/version.txt read in text mode; empty when the file
  // is missing, unreadable or empty. Logs the path at debug level.
  std::string ReadInstalledVersion(spdlog::logger& logger) const;

  std::string installed_version;  // set by CheckZelkRelease
  std::string available_version;  // trimmed line 1 of the application manifest, set by CheckZelkRelease
  // A repair: the installed application counts as missing (installed_version stays empty), so
  // that any manifest version installs afresh while the installed tree stays until replaced.
  bool ignore_installed_version = false;

 private:
  std::filesystem::path launcher_folder_;
};
