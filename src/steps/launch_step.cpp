/*
 * Starts the Zelk application once in Start and then shows a fixed five-second screen in Update.
 * Start sets the deadline before trying the process, so it is set whether or not the start works.
 * A failed start is written to the record's result and to launch_failed_, which switches Update to
 * the Exit screen and is reported by GetAnalyticsRecord.
 */
#include "steps/launch_step.h"

#include <imgui.h>

#include "base/install_layout.h"
#include "base/screen_kit.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {
// Wall-clock milliseconds; the frame time dt plays no part in this deadline.
constexpr int64_t kLaunchScreenMs = 5000;
}

void LaunchZelkStep::Start() {
  BeginStart();
  logger_->info("Starting launch step");
  launch_deadline_ = WallClockMs() + kLaunchScreenMs;

  const auto application_folder = GetLauncherFolder() / kApplicationFolderName;
  const auto application = application_folder / kApplicationExecutableName;
  if (StartProcess(application, {}, application_folder)) {
    logger_->info("Started Zelk {} {}", application.string(), application_folder.string());
    return;
  }
  // The error text is taken at once after the failed start.
  const std::string error = GetLastErrorText();
  logger_->error("Could not start Zelk {} {}. Error: {}", application.string(),
                 application_folder.string(), error);
  record_["result"] = "Could not start Zelk";
  launch_failed_ = true;
}

int LaunchZelkStep::Update(float dt) {
  AddTime(dt);
  ImGui::NewLine();
  if (launch_failed_) {
    DrawCentredText("Could not launch Zelk");
    return DrawBottomButton("Exit") ? Quit : Running;
  }
  DrawCentredText("Launching zelk...");
  // Strictly later than the deadline: with a start at 1000 the deadline is 6000, and the first
  // frame reading 6001 or more returns Done.
  if (WallClockMs() > launch_deadline_) {
    logger_->info("Exiting launch step");
    return Done;
  }
  return Running;
}

nlohmann::json LaunchZelkStep::GetAnalyticsRecord() {
  auto& record = CompleteRecord();
  record["launch_failed"] = launch_failed_;
  return record;
}
