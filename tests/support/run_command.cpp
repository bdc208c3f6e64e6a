/*
 * Spawns the command with one pipe shared by its standard output and standard error. It reads the
 * pipe until end of file or the deadline, then stops the child, sending SIGKILL only when the
 * deadline passed. exit_code stays -1 unless the child exited normally in time.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/child_process.h"

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra_environment,
                         double timeout_seconds,
                         const std::optional<std::filesystem::path>& working_folder) {
  CommandResult result;
  ChildOptions options;
  options.environment = CurrentEnvironment();
  for (const auto& [key, value] : extra_environment) options.environment[key] = value;
  options.working_folder = working_folder;
  int pipe_fds[2];
  // When no pipe can be made, the result is exit code -1 with empty output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  options.standard_output = pipe_fds[1];
  options.standard_error = pipe_fds[1];
  const pid_t pid = SpawnChild(argv, options);
  // errno is saved before close() can overwrite it.
  const int spawn_error = errno;
  // The parent must drop its write end, or read would never see end of file and every run would
  // last until the deadline.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    result.output = "cannot start " + argv.at(0) + ": " + std::strerror(spawn_error);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000));
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    // A poll timeout or interruption goes round again, and the deadline check at the top ends the
    // loop.
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    // 0 means every writer has closed the pipe; a read error also ends the reading.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  const int status = StopChild(pid, timed_out ? SIGKILL : 0);
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
