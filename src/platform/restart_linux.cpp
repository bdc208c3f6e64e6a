// Linux: /bin/sh runs a constant script; the paths reach it as its positional arguments, so no
// character of a path is ever read as shell syntax.
#include "platform/restart.h"

#include <cerrno>

#include "platform/process.h"

namespace {

// $1: the downloaded file, $2: the launcher, then the options for the restarted launcher. Each
// command runs whatever the one before it did: a failed rename still restarts the old launcher.
constexpr const char* kRestartScript =
    "sleep 4; chmod 0755 -- \"$1\"; mv -f -- \"$1\" \"$2\"; launcher=$2; shift 2; "
    "exec \"$launcher\" -updated \"$@\"";

}  // namespace

std::vector<std::string> RestartCommand(const std::filesystem::path& download,
                                        const std::filesystem::path& launcher,
                                        bool skip_auto_proxy) {
  std::vector<std::string> command{"/bin/sh", "-c", kRestartScript, "sh", download.string(),
                                   launcher.string()};
  if (skip_auto_proxy) command.push_back("-skipautoproxy");
  return command;
}

bool StartRestartCommand(const std::vector<std::string>& command,
                         const std::filesystem::path& working_folder) {
  if (command.empty()) {
    errno = EINVAL;
    return false;
  }
  return StartProcess(command[0], {command.begin() + 1, command.end()}, working_folder);
}
