// Records of a few days of three installations, as launchers send them, for the dashboard tests:
//
//   day         A                          B                             C
//   2026-11-01  app 1.0 -> 1.1 (2 s, 1 s)  update fails, stays on 1.0   -
//   2026-11-02  app 1.1                    app 1.0 -> 1.1 (4 s, 2 s)     leaves the install screen
//   2026-11-03  launcher 6, app 1.1        app 1.1                       launch fails with a hostile text
//
// Runs per day: 2, 3, 3. Download medians 2 s and 4 s, unpack medians 1 s and 2 s.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace dashboard_seed {

inline const std::string kHostileResult = "<img src=x onerror=alert(1)> & \"quoted\"";

struct Run {
  std::string day;
  std::string installation;
  std::string launcher_version = "5";
  std::string installed;  // application version before the run; empty: the update never started
  std::string available;
  std::string update_result = "succeeded";
  double download = 0;
  double extraction = 0;
  std::string launch_result = "succeeded";  // empty: never started
};

inline std::vector<std::string> Lines(const Run& run) {
  using nlohmann::json;
  const std::string date = run.day + "T10:00:00Z";
  auto common = [&](const char* step) {
    return json{{"date", date}, {"environment", "Zelk Go"}, {"installation_id", run.installation},
                {"step_type", step}, {"step_duration", 0.5}};
  };
  json install = common("class InstallStep");
  install["final_state"] = "AlreadyInstalled";
  install["result"] = "succeeded";
  json self_update = common("class SelfUpdateStep");
  self_update["old_version"] = run.launcher_version;
  self_update["new_version"] = run.launcher_version;
  self_update["download_time"] = 0.0;
  json update = common("class UpdateZelkStep");
  update["old_version"] = run.installed;
  update["new_version"] = run.available;
  update["download_time"] = run.download;
  update["extraction_time"] = run.extraction;
  json launch = common("class LaunchZelkStep");
  if (!run.installed.empty()) {
    self_update["result"] = "succeeded";
    update["result"] = run.update_result;
  }
  if (!run.launch_result.empty()) launch["result"] = run.launch_result;
  return {install.dump(), self_update.dump(), update.dump(), launch.dump()};
}

inline std::vector<std::vector<std::string>> Uploads() {
  const Run runs[] = {
      {"2026-11-01", "A", "5", "1.0", "1.1", "succeeded", 2.0, 1.0},
      {"2026-11-01", "B", "5", "1.0", "1.1", "Update failed: Could not download", 0, 0},
      {"2026-11-02", "A", "5", "1.1", "1.1"},
      {"2026-11-02", "B", "5", "1.0", "1.1", "succeeded", 4.0, 2.0},
      {"2026-11-02", "C", "5", "", "", "", 0, 0, ""},
      {"2026-11-03", "A", "6", "1.1", "1.1"},
      {"2026-11-03", "B", "5", "1.1", "1.1"},
      {"2026-11-03", "C", "5", "1.1", "1.1", "succeeded", 0, 0, kHostileResult},
  };
  std::vector<std::vector<std::string>> uploads;
  for (const Run& run : runs) uploads.push_back(Lines(run));
  return uploads;
}

}  // namespace dashboard_seed
