/*
 * Copies the fixture program into `folder` as Zelk.exe and starts it with ZELK_FIXTURE_SLEEP_MS
 * set to 600000, optionally pointing it at a record file. The destructor kills it with SIGKILL.
 */
#include "support/running_zelk.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/launcher_sandbox.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

RunningZelk::RunningZelk(const fs::path& folder, const std::optional<fs::path>& record) {
  const fs::path zelk = folder / "Zelk.exe";
  CopyExecutable(ZELK_FIXTURE_APP_EXE, zelk);
  ChildOptions options;
  // The child gets only these entries, none of the test's own environment.
  options.environment = {{"ZELK_FIXTURE_SLEEP_MS", "600000"}};
  if (record) options.environment["ZELK_FIXTURE_RECORD"] = record->string();
  options.working_folder = folder;
  // Once SpawnChild returns, the exec is done: the process list shows Zelk.exe.
  pid_ = SpawnChild({zelk.string()}, options);
  if (pid_ < 0) throw std::runtime_error("cannot start " + zelk.string() + ": " + std::strerror(errno));
  // With a record, the constructor returns only after the child has written its start. On a
  // timeout it kills the child itself, because a throwing constructor never runs the destructor.
  if (record && !WaitUntil([&] { return !ReadFixtureRecord(*record).empty(); })) {
    StopChild(pid_, SIGKILL);
    throw std::runtime_error(zelk.string() + " wrote no start to " + record->string());
  }
}

RunningZelk::~RunningZelk() { StopChild(pid_, SIGKILL); }
