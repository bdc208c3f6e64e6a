// Windows shortcuts: .lnk files written by the Shell's link object (IShellLinkW and
// IPersistFile). The icon is the target executable's own, index 0: nothing is written
// beside it.
#include "platform/shortcuts.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include "platform/process_windows.h"
#include "platform/text.h"

namespace fs = std::filesystem;

std::string ShortcutFileName(std::string_view name) { return std::string(name) + ".lnk"; }

fs::path ShortcutIconPath(const fs::path& target) { return target; }

bool InstallShortcutIcon(const fs::path&, std::span<const unsigned char>) { return true; }

int32_t CreateShortcutFile(const fs::path& target, const fs::path& shortcut_file,
                           std::string_view description, const fs::path& working_folder,
                           const std::vector<std::string>& arguments) {
  // An entry of any kind at that path is left untouched.
  if (GetFileAttributesW(shortcut_file.c_str()) != INVALID_FILE_ATTRIBUTES) return kShortcutExists;

  std::wstring argument_text;
  for (const auto& argument : arguments) {
    if (!argument_text.empty()) argument_text += L' ';
    argument_text += QuoteArgument(FromUtf8(argument));
  }

  // COM for this call only; S_FALSE (already initialised on this thread) also needs the
  // matching CoUninitialize.
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IShellLinkW, reinterpret_cast<void**>(&link));
  if (SUCCEEDED(result)) {
    link->SetPath(target.c_str());
    link->SetDescription(FromUtf8(description).c_str());
    link->SetWorkingDirectory(working_folder.c_str());
    link->SetIconLocation(target.c_str(), 0);
    link->SetArguments(argument_text.c_str());
    IPersistFile* file = nullptr;
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(result)) {
      result = file->Save(shortcut_file.c_str(), TRUE);
      file->Release();
    }
    link->Release();
  }
  if (SUCCEEDED(initialised)) CoUninitialize();
  return static_cast<int32_t>(result);
}
