// The per-user value store on Windows: the registry's HKEY_CURRENT_USER hive. An open key's
// handle_ holds its HKEY. Closing a key flushes it (RegFlushKey), so that a value written is on
// the disk when Close returns. Error codes are Win32's (2: ERROR_FILE_NOT_FOUND).
// Not implemented: value types other than REG_SZ, deleting values or keys.
#include "platform/registry.h"

#include <windows.h>

namespace {

// An HKEY in the handle field: -1 stands for "not open", which no key handle is.
HKEY AsKey(intptr_t handle) { return reinterpret_cast<HKEY>(handle); }

HKEY HiveKey(RegistryHive) { return HKEY_CURRENT_USER; }

}  // namespace

RegistryKey::~RegistryKey() { Close(); }

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : handle_(other.handle_), folder_(std::move(other.folder_)) {
  other.handle_ = -1;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    folder_ = std::move(other.folder_);
    other.handle_ = -1;
  }
  return *this;
}

int RegistryKey::SetString(std::wstring_view value_name, std::wstring_view data) {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  const std::wstring name(value_name);
  const std::wstring text(data);
  // REG_SZ data counts its terminating NUL. The registry replaces a value in one step.
  return static_cast<int>(RegSetValueExW(AsKey(handle_), name.c_str(), 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(text.c_str()),
                                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

int RegistryKey::Close() {
  if (!IsOpen()) return 0;
  HKEY key = AsKey(handle_);
  handle_ = -1;
  const LSTATUS flushed = RegFlushKey(key);
  const LSTATUS closed = RegCloseKey(key);
  return static_cast<int>(flushed != ERROR_SUCCESS ? flushed : closed);
}

int RegistryOpenKey(RegistryHive hive, std::wstring_view key_path, RegistryKey& key) {
  const std::wstring path(key_path);
  HKEY opened = nullptr;
  const LSTATUS status =
      RegOpenKeyExW(HiveKey(hive), path.c_str(), 0, KEY_READ | KEY_WRITE, &opened);
  if (status != ERROR_SUCCESS) return static_cast<int>(status);
  RegistryKey result;
  result.handle_ = reinterpret_cast<intptr_t>(opened);
  key = std::move(result);
  return 0;
}

int RegistryCreateKey(RegistryHive hive, std::wstring_view key_path, RegistryKey& key) {
  const std::wstring path(key_path);
  HKEY created = nullptr;
  // Keys under HKEY_CURRENT_USER take the hive's own permissions, which are the user's.
  const LSTATUS status = RegCreateKeyExW(HiveKey(hive), path.c_str(), 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                         &created, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<int>(status);
  RegistryKey result;
  result.handle_ = reinterpret_cast<intptr_t>(created);
  key = std::move(result);
  return 0;
}

int RegistryGetString(RegistryHive hive, std::wstring_view key_path, std::wstring_view value_name,
                      std::wstring& data) {
  const std::wstring path(key_path);
  const std::wstring name(value_name);
  // RRF_RT_REG_SZ refuses other types; the registry adds a missing terminating NUL.
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HiveKey(hive), path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                                nullptr, &size);
  for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegGetValueW(HiveKey(hive), path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                          buffer.data(), &size);
    if (status == ERROR_SUCCESS) {
      buffer.resize(size / sizeof(wchar_t));
      while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
      data = std::move(buffer);
      return 0;
    }
    // The value grew between the two reads: read its new size again, a few times at most.
    if (status != ERROR_MORE_DATA || attempt == 3) break;
  }
  return static_cast<int>(status);
}
