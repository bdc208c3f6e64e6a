/*
 * Ignores argv, splitting the wide command line and converting each argument to UTF-8.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"

std::vector<std::string> ProcessArguments(int, char**) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(ToUtf8(arguments[i]));
  // CommandLineToArgvW's array is freed with LocalFree once copied.
  LocalFree(arguments);
  return result;
}
