#include "network/release_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/install_layout.h"
#include "network/utility.h"

namespace {

constexpr const char* kLauncherUnavailable = "Update info for launcher not available";

// printf-style "%s" formatting, the way the application check has always written its line.
std::string FormatVersions(const char* format, const std::string& current,
                           const std::string& available) {
  // Measuring with a null buffer gives the length without the terminator: for "%s/%s" with "4" and
  // "5" it is 3, so the buffer gets 4 bytes and the string keeps 3.
  const int size = std::snprintf(nullptr, 0, format, current.c_str(), available.c_str());
  if (size < 0) return {};
  std::vector<char> buffer(static_cast<size_t>(size) + 1);
  std::snprintf(buffer.data(), buffer.size(), format, current.c_str(), available.c_str());
  return std::string(buffer.data(), static_cast<size_t>(size));
}

}  // namespace

std::string ReleaseServerBaseUrl() {
  // Any set value wins, even an empty one, and the environment is read again on every call.
  if (const char* url = std::getenv("ZELK_RELEASE_SERVER_URL"); url != nullptr) return url;
  return ZELK_DEFAULT_RELEASE_SERVER_URL;
}

std::string ManifestUrl(std::string_view path) {
  return ReleaseServerBaseUrl() + std::string(path);
}

std::string LauncherReleaseCheck::CheckLauncherRelease(spdlog::logger& logger,
                                                       nlohmann::json& record,
                                                       std::stop_token stop) {
  const std::string manifest = Fetch(ManifestUrl(kLauncherManifestPath), stop);
  if (manifest.empty()) {
    // A fetch ended by the window's close is no unavailable manifest: the record keeps what it
    // held when the window closed.
    if (stop.stop_requested()) return std::string(kCouldNotFetchUpdate);
    logger.error(kLauncherUnavailable);
    // The reason is stored under "result" as well as logged, so the record says why the launcher
    // check gave no URL.
    record["result"] = kLauncherUnavailable;
    return std::string(kCouldNotFetchUpdate);
  }

  // Both fields are set before the comparison, so a caller sees them when no update is needed too.
  available_version = TrimAsciiWhitespace(ManifestLine1(manifest));
  signature_line = TrimAsciiWhitespace(ManifestLine3(manifest));
  logger.info("Checking versions. Current {}, available {}", LauncherVersion, available_version);
  if (available_version == LauncherVersion) {
    logger.info("Update not needed");
    return {};
  }
  std::string url(TrimAsciiWhitespace(ManifestLine2(manifest)));
  logger.info("Update needed, url {}", url);
  return url;
}

ZelkReleaseCheck::ZelkReleaseCheck(std::filesystem::path launcher_folder)
    : launcher_folder_(std::move(launcher_folder)) {}

ReleaseOffer ZelkReleaseCheck::CheckZelkRelease(spdlog::logger& logger, std::stop_token stop) {
  // With the flag set the installed version is empty, so any non-empty manifest version differs
  // from it and yields an offer.
  installed_version = ignore_installed_version ? std::string() : ReadInstalledVersion(logger);
  const std::string manifest = Fetch(ManifestUrl(kZelkManifestPath), std::move(stop));
  available_version = TrimAsciiWhitespace(ManifestLine1(manifest));

  // Logged as finished text: a version holding "{}" must not be read as a placeholder.
  const std::string versions = FormatVersions("Checking versions. Current %s, available %s",
                                              installed_version, available_version);
  logger.info(std::string_view(versions));
  if (installed_version == available_version) {
    logger.info("Update not needed");
    return {};
  }
  ReleaseOffer offer{std::string(TrimAsciiWhitespace(ManifestLine2(manifest))), available_version,
                     std::string(TrimAsciiWhitespace(ManifestLine3(manifest)))};
  logger.info("Update needed, url {}", offer.url);
  return offer;
}

std::string ZelkReleaseCheck::ReadInstalledVersion(spdlog::logger& logger) const {
  const std::filesystem::path path = launcher_folder_ / kApplicationFolderName / "version.txt";
  // The path is logged as a plain string view with no arguments, so braces in it are not taken as
  // format placeholders.
  logger.debug(std::string_view(path.string()));

  // Binary mode keeps a carriage return in the line instead of translating it.
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string line;
  if (!std::getline(file, line)) return {};
  // getline stops at the line feed and drops it; put it back so that the text-mode rule sees it.
  if (!file.eof()) line += '\n';
  // For a file holding "7\r\n" the text handed on is "7\r\n"; for an unterminated "7" it stays
  // "7", because getline then reached the end of the file.
  return FirstTextLine(line);
}
