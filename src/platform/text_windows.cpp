// Windows text utilities: UTF-8 <-> UTF-16 with MultiByteToWideChar and WideCharToMultiByte
// (CP_UTF8), system error texts from FormatMessageW, wide formatting with _vsnwprintf.
// GetLastErrorText reads GetLastError, where the Windows platform files leave the cause of a
// failure (the headers' "errno" stands for it here); the C runtime's failures set it as well.
#include "platform/text.h"

#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

std::string ToUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string ToUtf8OrEmpty(const wchar_t* wide) {
  return wide == nullptr ? std::string() : ToUtf8(wide);
}

std::wstring FromUtf8(std::string_view narrow) {
  if (narrow.empty()) return {};
  // Without MB_ERR_INVALID_CHARS each invalid subsequence becomes U+FFFD.
  const int size = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()),
                                       nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), out.data(), size);
  return out;
}

std::string SanitizeUtf8(std::string_view narrow) { return ToUtf8(FromUtf8(narrow)); }

std::string NarrowFileName(const std::filesystem::path& path) { return ToUtf8(path.wstring()); }

std::string GetLastErrorText() { return GetErrorText(static_cast<int>(GetLastError())); }

std::string GetErrorText(int code) {
  if (code == 0) return {};
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return {};
  std::wstring message(text, length);
  LocalFree(text);
  // The system's texts end with a line break: "Access is denied.\r\n" -> "Access is denied."
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ')) {
    message.pop_back();
  }
  return ToUtf8(message);
}

std::wstring FormatWide(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int size = _vscwprintf(format, args);
  va_end(args);
  if (size < 0) return {};
  std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1);
  va_start(args, format);
  const int written = _vsnwprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (written < 0) return {};
  return std::wstring(buffer.data(), static_cast<size_t>(written));
}
