// Windows: the hidden command interpreter waits with choice, MOVEs the download onto the
// launcher and starts it. choice is called by its full path, as in
// delayed_removal_windows.cpp.
#include "platform/restart.h"

#include <windows.h>

#include "platform/process_windows.h"

std::vector<std::string> RestartCommand(const std::filesystem::path& download,
                                        const std::filesystem::path& launcher,
                                        bool skip_auto_proxy) {
  const std::optional<std::string> from = QuoteForCommandInterpreter(download);
  const std::optional<std::string> to = QuoteForCommandInterpreter(launcher);
  if (!from || !to) return {};
  std::string text = "%SystemRoot%\\System32\\choice.exe /C Y /N /D Y /T 4 & MOVE /Y " + *from +
                     " " + *to + " & " + *to + " -updated";
  if (skip_auto_proxy) text += " -skipautoproxy";
  return CommandInterpreter(std::move(text));
}

bool StartRestartCommand(const std::vector<std::string>& command,
                         const std::filesystem::path& working_folder) {
  if (command.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return StartCommandInterpreter(command, working_folder);
}
