// A Zelk.exe that a user started and left running. The launcher counts running processes by
// name, so every test that starts one, or runs a launcher or step that counts them, runs in a
// process-ID namespace of its own (support/isolate).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

// A Zelk.exe that runs until destroyed: a copy of the fixture program at `folder`/Zelk.exe. With
// `record`, it writes its start there (ReadFixtureRecord), and the constructor returns once it
// has; without, once the process list shows it. Throws when it cannot start.
class RunningZelk {
 public:
  explicit RunningZelk(const std::filesystem::path& folder,
                       const std::optional<std::filesystem::path>& record = {});
  ~RunningZelk();
  RunningZelk(const RunningZelk&) = delete;
  RunningZelk& operator=(const RunningZelk&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};
