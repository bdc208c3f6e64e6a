// Windows: the hidden command interpreter waits with choice, then deletes the files and removes
// the folder tree. choice is called by its full path: on Windows that is the same
// program; under Wine, whose cmd has a built-in CHOICE that does not wait, a test can put a
// choice.exe there that does.
#include "platform/delayed_removal.h"

#include <windows.h>

#include <string>

#include "platform/process_windows.h"

bool StartDelayedTreeRemoval(const std::filesystem::path& folder, unsigned delay_seconds) {
  const std::optional<std::string> quoted = QuoteForCommandInterpreter(folder);
  if (!quoted) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // DEL /S and RMDIR /S delete a link inside the tree, never what it points to.
  const std::string text = "%SystemRoot%\\System32\\choice.exe /C Y /N /D Y /T " +
                           std::to_string(delay_seconds) + " & DEL /F/Q/S " + *quoted +
                           " > NUL & RMDIR /Q/S " + *quoted;
  // The working folder is the system folder, so that the interpreter does not hold `folder`.
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  return StartCommandInterpreter(CommandInterpreter(text),
                                 length > 0 && length < MAX_PATH ? system_folder : L"");
}
