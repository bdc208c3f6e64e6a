// The frame loop driven through RunLauncher with a window host that draws nowhere and steps
// whose statuses are scripted.
#include "shell/launcher.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "support/fake_window_host.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// What the scripted steps and the host saw, in order.
struct Script {
  // Start stamps its event with this host's frame count and GetAnalyticsRecord reads its
  // hidden_at_frame, so tests that build their own FakeWindowHost must repoint this first.
  FakeWindowHost* host = nullptr;
  std::vector<std::deque<int>> statuses;  // per step; Running once a step's list is used up
  std::vector<std::string> events;        // "start 1 @frame 0", "destroy 0", ...
  std::vector<std::vector<float>> time_steps;
  std::function<void()> on_update;        // runs inside every Update, within the frame
  // What the records saw when they were built: the stop request, the hidden window.
  std::vector<std::pair<bool, bool>> record_time;
};
// The step factory's parameters carry no test state, so the steps reach the fixture's Script
// through this pointer; SetUp sets it and TearDown clears it.
Script* script = nullptr;

class ScriptedStep final : public IStep {
 public:
  ScriptedStep(int index, std::stop_token stop) : index_(index), stop_(std::move(stop)) {}
  // Logging destruction lets tests check that steps are released only after the run ends, in index
  // order, including steps that were never started.
  ~ScriptedStep() override { script->events.push_back("destroy " + std::to_string(index_)); }
  // The time step is recorded before the status is taken, so time_steps counts every Update call.
  // A used-up or empty list returns Running, so a step scripted with {} runs until something else
  // ends the run. For {Running, Done}, the first Update returns Running and the second returns
  // Done.
  int Update(float dt) override {
    script->time_steps[index_].push_back(dt);
    if (script->on_update) script->on_update();
    auto& statuses = script->statuses[index_];
    if (statuses.empty()) return Running;
    const int status = statuses.front();
    statuses.pop_front();
    return status;
  }
  void Start() override {
    script->events.push_back("start " + std::to_string(index_) + " @frame " +
                             std::to_string(script->host->frames));
  }
  // Captures, at the moment the record is built, whether stop was requested and whether the window
  // was already hidden (hidden_at_frame stays -1 until then).
  nlohmann::json GetAnalyticsRecord() override {
    script->record_time.emplace_back(stop_.stop_requested(), script->host->hidden_at_frame >= 0);
    return {{"step", index_}};
  }

 private:
  int index_;
  std::stop_token stop_;
};

// Builds one step per scripted status list, all sharing the launcher's stop token.
StepList ScriptedSteps(const LaunchOptions&, ProgressBar&, std::stop_token stop) {
  StepList steps;
  for (size_t i = 0; i < script->statuses.size(); ++i) {
    steps.push_back(std::make_unique<ScriptedStep>(static_cast<int>(i), stop));
  }
  // Update indexes time_steps by step, so this vector must have one entry per step before the
  // first frame.
  script->time_steps.resize(script->statuses.size());
  return steps;
}

// Resources with the real font and a chosen logo.
class TestResources final : public IResourceProvider {
 public:
  // Only the font is looked up by id. Every other id is served as the logo: logo_missing wins,
  // then any logo_bytes, otherwise the embedded resource.
  std::optional<std::span<const unsigned char>> Find(ResourceId id) const override {
    if (id == ResourceId::Font) return font_missing ? std::nullopt : embedded_.Find(id);
    if (logo_missing) return std::nullopt;
    if (!logo_bytes.empty()) return std::span(logo_bytes);
    return embedded_.Find(id);
  }
  bool font_missing = false;
  bool logo_missing = false;
  std::vector<unsigned char> logo_bytes;

 private:
  EmbeddedResources embedded_;
};

class LauncherLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &script_;
    script_.host = &host_;
    // Runs that end with a report read and write the installation identifier, post the records
    // and keep those that cannot be sent: keep all of it inside the test (nothing listens on
    // port 1).
    environment_.Set("HOME", profile_.path());
    environment_.Set("XDG_CONFIG_HOME", profile_ / "config");
    environment_.Set("XDG_CACHE_HOME", profile_ / "cache");
    environment_.Set("ZELK_ANALYTICS_PROXY_URL", "https://127.0.0.1:1");
  }
  // Clearing the global means a step outliving this fixture cannot write into freed members.
  void TearDown() override { script = nullptr; }
  int Run(std::vector<std::deque<int>> statuses) {
    script_.statuses = std::move(statuses);
    return RunLauncher({"/opt/ZelkLauncher.exe"}, host_, resources_, ScriptedSteps);
  }

  // Members are built in declaration order, so the profile folder exists before SetUp points the
  // environment at it. They are destroyed in reverse, so the environment is restored before the
  // folder goes.
  TempFolder profile_;
  ScopedEnvironment environment_;
  Script script_;
  FakeWindowHost host_;
  TestResources resources_;
};

}  // namespace

// Frame counts traced for the first case: step 0 returns Done in frame 0 and step 1 starts in the
// same frame, returns Running in frame 1 and Done in frame 2, giving 3 frames. In the last case
// the values 5, -1, 0 and 99 each let the loop continue, so Quit on the fifth Update gives 5
// frames.
TEST_F(LauncherLoopTest, StatusesEndTheRunWithTheirExitCodes) {
  const struct {
    std::vector<std::deque<int>> statuses;
    int exit_code;
    int frames;
  } cases[] = {
      {{{Done}, {Running, Done}}, 0, 3},
      {{{Quit}, {}}, 0, 1},
      {{{Running, QuitWithError}, {}}, 1, 2},
      {{{QuitWithoutReport}, {}}, 0, 1},
      {{{5, -1, 0, 99, Quit}}, 0, 5},
  };
  for (const auto& c : cases) {
    // A fresh host per case, because frame counts and hide state accumulate on a host.
    FakeWindowHost host;
    script_.host = &host;
    script_.statuses = c.statuses;
    script_.events.clear();
    EXPECT_EQ(RunLauncher({"/opt/ZelkLauncher.exe"}, host, resources_, ScriptedSteps), c.exit_code);
    EXPECT_EQ(host.frames, c.frames);
  }
}

// Step 1 starts in frame 0 but is first updated in frame 1, where it returns Done. That starts
// step 2 in frame 1, which is then updated in frames 2 and 3.
TEST_F(LauncherLoopTest, DoneStartsTheNextStepInTheSameFrame) {
  EXPECT_EQ(Run({{Done}, {Done}, {Running, Done}}), 0);
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"start 0 @frame 0", "start 1 @frame 0", "start 2 @frame 1",
                                      "destroy 0", "destroy 1", "destroy 2"}));
  EXPECT_EQ(script_.time_steps[1].size(), 1u);  // first updated in the frame after its start
  EXPECT_EQ(script_.time_steps[2].size(), 2u);
}

// The factory builds every step up front, so step 1 is destroyed even though Quit kept it from
// starting.
TEST_F(LauncherLoopTest, LaterStepsAreNeverStartedAfterAQuit) {
  EXPECT_EQ(Run({{Quit}, {Done}}), 0);
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"start 0 @frame 0", "destroy 0", "destroy 1"}));
}

// The window goes before the records are built, and background work is asked to stop, so that
// neither a frozen window nor a long transfer holds the end of the run.
TEST_F(LauncherLoopTest, ACloseRequestHidesTheWindowStopsTheWorkAndEndsWithExitCodeZero) {
  // With empty status lists only the close request ends the run: frames 0 to 2 are presented, and
  // the window is hidden after the last of them.
  host_.close_after_frame = 2;
  EXPECT_EQ(Run({{}, {}}), 0);
  EXPECT_EQ(host_.frames, 3);
  EXPECT_EQ(host_.hidden_at_frame, 3);
  EXPECT_EQ(script_.record_time,
            (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
}

TEST_F(LauncherLoopTest, AnEndByStatusNeitherHidesNorStops) {
  EXPECT_EQ(Run({{Quit}, {}}), 0);
  EXPECT_EQ(host_.hidden_at_frame, -1);
  EXPECT_EQ(script_.record_time,
            (std::vector<std::pair<bool, bool>>{{false, false}, {false, false}}));
}

// Frame 0 sleeps 200 ms inside Update. Frame 1's time step stays under 0.1 s only if it is
// measured from the message pass rather than from frame 0.
TEST_F(LauncherLoopTest, AFrameAfterAMessagePassGetsOnlyTheTimeSinceThatPass) {
  // Frame 0 takes 200 ms to present; a message pass comes before frame 1.
  host_.message_before_frame = {1};
  script_.on_update = [this] {
    if (host_.frames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  EXPECT_EQ(Run({{Running, Quit}}), 0);
  ASSERT_EQ(script_.time_steps[0].size(), 2u);
  EXPECT_LT(script_.time_steps[0][1], 0.1f);
}

// The 30 ms spent before RunLauncher must appear in the first time step.
TEST_F(LauncherLoopTest, FirstTimeStepCoversEverythingSinceTheProcessStarted) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Run({{Quit}}), 0);
  ASSERT_EQ(script_.time_steps[0].size(), 1u);
  EXPECT_GE(script_.time_steps[0][0], 0.03f);
}

// resources_ belongs to the fixture, so each case sets both flags to keep an earlier case's
// missing resource from carrying over.
TEST_F(LauncherLoopTest, StartUpFailuresEndWithExitCodeOneBeforeAnyStep) {
  const struct {
    const char* name;
    bool window_fails, font_missing, logo_missing;
  } cases[] = {
      {"no window", true, false, false},
      {"no font", false, true, false},
      {"no logo", false, false, true},
  };
  for (const auto& c : cases) {
    FakeWindowHost host;
    host.create_succeeds = !c.window_fails;
    script_.host = &host;
    resources_.font_missing = c.font_missing;
    resources_.logo_missing = c.logo_missing;
    script_.events.clear();
    script_.statuses = {{Quit}};
    EXPECT_EQ(RunLauncher({"/opt/ZelkLauncher.exe"}, host, resources_, ScriptedSteps), 1) << c.name;
    EXPECT_TRUE(script_.events.empty()) << c.name;
    EXPECT_EQ(host.frames, 0) << c.name;
  }
}

// An empty argument list, without even the program path, fails; a zero width shows the window was
// never sized.
TEST_F(LauncherLoopTest, AnUnparsableCommandLineFailsBeforeTheWindow) {
  script_.statuses = {{Quit}};
  EXPECT_EQ(RunLauncher({}, host_, resources_, ScriptedSteps), 1);
  EXPECT_EQ(host_.rect.width, 0);
}

// Only the embedded logo with a working texture upload is drawn 32 wide; undecodable bytes and a
// failed upload both leave width 0, and the cursor still starts at (8, 8).
TEST_F(LauncherLoopTest, LogoIsUploadedAtItsSizeOrLeftOutWhenItCannotBeDecoded) {
  const struct {
    std::vector<unsigned char> logo;  // empty: the embedded logo
    bool texture_succeeds;
    float drawn_width;
  } cases[] = {
      {{}, true, 32},
      {{'n', 'o', 't', ' ', 'p', 'n', 'g'}, true, 0},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    FakeWindowHost host;
    host.texture_succeeds = c.texture_succeeds;
    script_.host = &host;
    resources_.logo_bytes = c.logo;
    // Starting at -1 makes a missing Update show up as a mismatch rather than passing silently.
    float image_width = -1, image_x = -1, image_y = -1;
    script_.on_update = [&] {
      // The logo is the window's first item, drawn just before the step's Update.
      ImGuiWindow* window = ImGui::GetCurrentWindow();
      image_x = window->DC.CursorStartPos.x;
      image_y = window->DC.CursorStartPos.y;
      // The extent of everything laid out so far in the window, so 0 means nothing was drawn
      // before Update.
      image_width = window->DC.CursorMaxPos.x - window->DC.CursorStartPos.x;
    };
    script_.statuses = {{Quit}};
    EXPECT_EQ(RunLauncher({"/opt/ZelkLauncher.exe"}, host, resources_, ScriptedSteps), 0);
    EXPECT_EQ(image_x, 8);
    EXPECT_EQ(image_y, 8);
    EXPECT_EQ(image_width, c.drawn_width);
  }
}

TEST_F(LauncherLoopTest, CentredTextIsLiteralAndMayStartLeftOfTheWindow) {
  struct Drawn {
    float x, width;
  };
  std::vector<Drawn> drawn;
  script_.on_update = [&] {
    for (const char* text : {"100% done", "Launching zelk...",
                             "A message much wider than the five hundred pixels of the launcher's window, which starts left of it"}) {
      DrawCentredText(text);
      drawn.push_back({ImGui::GetItemRectMin().x, ImGui::GetItemRectSize().x});
    }
  };
  EXPECT_EQ(Run({{Quit}}), 0);
  ASSERT_EQ(drawn.size(), 3u);
  // Each text's centre must fall within 1 px of 250, the middle of the 500-px window, whatever its
  // width.
  for (const auto& d : drawn) EXPECT_NEAR(d.x + d.width / 2, 250.0f, 1.0f);
  EXPECT_LT(drawn[2].x, 0.0f);
}

// The working folder holds an imgui.ini describing a 10-wide Zelk window. Two runs check that
// neither reads it nor writes anything a later run could pick up.
TEST_F(LauncherLoopTest, NoIniFileIsReadOrWritten) {
  TempFolder folder;
  const auto previous = fs::current_path();
  fs::current_path(folder.path());
  WriteFile(folder / "imgui.ini", "[Window][Zelk]\nPos=100,100\nSize=10,10\n");
  float window_width = 0;
  script_.on_update = [&] { window_width = ImGui::GetWindowSize().x; };
  EXPECT_EQ(Run({{Quit}}), 0);
  EXPECT_EQ(Run({{Quit}}), 0);
  // The working folder is restored before the temporary folder is destroyed at the end of the
  // test.
  fs::current_path(previous);
  EXPECT_EQ(window_width, 500);
  EXPECT_EQ(ReadFile(folder / "imgui.ini"), "[Window][Zelk]\nPos=100,100\nSize=10,10\n");
}
