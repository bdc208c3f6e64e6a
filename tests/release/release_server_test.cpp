// The real launcher against a real `zelk-release serve` instead of the test server: a release
// published with `pack` and `launcher` is checked, downloaded and installed, and the run's
// analytics records end up in the server's database and in its report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_store.h"
#include "serve_process.h"
#include "support/launcher_process.h"
#include "support/launcher_sandbox.h"
#include "support/launcher_test.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ReleaseServerTest, LauncherInstallsAPackedReleaseAndItsRecordsAreStored) {
  TempFolder folder;
  const fs::path release = folder / "release";
  const fs::path data = folder / "data";
  fs::create_directories(release);
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());

  const fs::path app = folder / "app";
  CopyExecutable(ZELK_FIXTURE_APP_EXE, app / "Zelk.exe");
  fs::create_directories(app / "assets");
  WriteFile(app / "assets" / "readme.txt", "assets");
  // Publishes the fixture app as version 2.0 with download URLs under the running server's base
  // URL, which is why the server later logs GET /zelk/Zelk-2.0.zip.
  ToolResult result = RunReleaseTool({"pack", "--app", app.string(), "--version", "2.0", "--release",
                                      release.string(), "--base-url", server.base_url()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  result = RunReleaseTool({"launcher", "--exe", ZELK_LAUNCHER_EXE, "--version", "5", "--release",
                           release.string(), "--base-url", server.base_url()});
  ASSERT_EQ(result.exit_code, 0) << result.output;

  LauncherSandbox sandbox;
  // The sandboxed launcher is placed as 1.0.0 while version 5 is published, and the stored steps
  // below include SelfUpdateStep.
  const fs::path launcher_path = sandbox.PlaceInstalled("1.0.0");
  std::map<std::string, std::string> environment = XServer::Shared().Environment();
  environment.merge(SanitizerEnvironment());
  environment.merge(sandbox.Environment());
  // std::map::merge keeps the existing entry on a duplicate name, so among the merged sources the
  // earlier one wins, while this loop assigns and lets the server's variables override all of
  // them.
  for (const auto& [name, value] : server.environment()) environment[name] = value;
  LauncherProcess launcher(launcher_path, {}, launcher_path.parent_path(), environment);
  ASSERT_EQ(launcher.WaitForExit(), 0) << launcher.Log();

  EXPECT_EQ(ReadFile(sandbox.application_folder() / "version.txt"), "2.0\n");
  EXPECT_EQ(ReadFile(sandbox.application_folder() / "assets" / "readme.txt"), "assets");
  // One fixture record means the installed Zelk.exe was started exactly once.
  EXPECT_EQ(ReadFixtureRecord(sandbox.fixture_record()).size(), 1u) << "the new Zelk.exe was started";
  const std::string log = launcher.Log();
  EXPECT_EQ(log.find("Could not send analytics data!"), std::string::npos) << log;

  RecordStore store(data / "analytics.sqlite3");
  const auto stored = store.ReadAll();
  // One stored record per launcher step: install, self-update, update and launch.
  ASSERT_EQ(stored.size(), 4u);
  std::vector<std::string> steps;
  for (const auto& record : stored) {
    const json parsed = json::parse(record.record);
    steps.push_back(parsed["step_type"]);
    // Every record carries the installation id that the launcher wrote to the machine GUID file in
    // the sandbox's config home.
    EXPECT_EQ(parsed["installation_id"], ReadFile(sandbox.config_home() / "Nuvak" / "Zelk" / "ZELK_MACHINE_GUID"));
    // All records share the first record's upload value, so they came in a single request.
    EXPECT_EQ(record.upload, stored[0].upload) << "one request";
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"class InstallStep", "class SelfUpdateStep",
                                             "class UpdateZelkStep", "class LaunchZelkStep"}));
  // Index 2 is UpdateZelkStep, given the step order checked just above.
  EXPECT_EQ(json::parse(stored[2].record)["new_version"], "2.0");

  const ToolResult report = RunReleaseTool({"report", "--data", data.string()});
  ASSERT_EQ(report.exit_code, 0);
  EXPECT_NE(report.output.find("UpdateZelkStep"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find(json::parse(stored[0].record)["installation_id"].get<std::string>()),
            std::string::npos)
      << report.output;
  // The server is stopped before its output is searched, and exit code 0 shows that SIGTERM ended
  // it cleanly.
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
  EXPECT_NE(server.Output().find("GET /zelk/Zelk-2.0.zip 200"), std::string::npos) << server.Output();
}
