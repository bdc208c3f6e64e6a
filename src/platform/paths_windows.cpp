// Windows folders: GetModuleFileNameW for the launcher's own path, the known folders for the
// user's ones (local and roaming application data), SHGetFolderPathW for the desktop.
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> KnownFolder(const KNOWNFOLDERID& id, DWORD flags) {
  wchar_t* path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &path);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') folder = fs::path(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

fs::path GetLauncherPath() {
  // GetModuleFileNameW cuts the path to the buffer without saying so but by filling it: grow
  // until the path fits with room to spare (long paths reach 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return fs::path(buffer.substr(0, length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

fs::path GetLauncherFolder() { return GetLauncherPath().parent_path(); }

fs::path GetLauncherParentFolder() { return GetLauncherFolder().parent_path(); }

std::optional<fs::path> GetLocalAppDataFolder() {
  return KnownFolder(FOLDERID_LocalAppData, KF_FLAG_CREATE);
}

std::optional<fs::path> GetDesktopFolder() {
  wchar_t path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_DESKTOP, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
    return std::nullopt;
  }
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  return fs::path(path);
}

std::optional<fs::path> GetConfigFolder() { return KnownFolder(FOLDERID_RoamingAppData, 0); }

// Windows keeps no cache folder apart: programs keep their caches in local application data.
std::optional<fs::path> GetCacheFolder() { return KnownFolder(FOLDERID_LocalAppData, 0); }
