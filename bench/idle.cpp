// Figures of the launcher shell against the real ZelkLauncher.exe under a private Xvfb with Mesa's
// software renderer, beside those of a bare window of the same libraries (the anchor,
// bench/anchor/bare_window.cpp):
// - CPU use (percent of one core) and frames presented per second while a screen waits for a
//   click: the "Could not launch Zelk" screen, reached with an installed layout whose Zelk.exe is
//   missing, against the bare window waiting for its click;
// - time from start to the first presented frame (median of five starts of each);
// - resident memory while that screen waits, at 5 s and at 60 s (does it grow?);
// - peak resident memory of that run and of the bare window's;
// - peak resident memory of a whole ordinary run (start Zelk, five seconds, exit);
// - what the network library costs any program by itself: the peak resident memory of a program
//   that makes one HTTPS GET through libcurl against the same program without either
//   (bench/anchor/network_cost.cpp), beside the room that the memory target leaves above the
//   bare window.
// Frames are counted by a preloaded wrapper of glfwSwapBuffers (bench/shim/frame_counter.cpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/launcher_test.h"
#include "support/run_command.h"
#include "support/wait_until.h"
#include "table.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// User plus system time of every thread of the process so far, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i < 14; ++i) fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS from /proc/<pid>/status, in KiB.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double Mib(long kib) { return double(kib) / 1024.0; }

// The two counters the frame-counting wrapper writes (see bench/shim/frame_counter.cpp).
class FrameCounter {
 public:
  explicit FrameCounter(const fs::path& file) : file_(file) {
    WriteFile(file_, std::string(2 * sizeof(uint64_t), '\0'));
    const int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
    mapped_ = static_cast<uint64_t*>(
        mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
  }
  uint64_t frames() const { return __atomic_load_n(&mapped_[0], __ATOMIC_SEQ_CST); }
  double first_frame_seconds() const { return double(mapped_[1]) / 1e9; }
  std::map<std::string, std::string> Environment() const {
    return {{"LD_PRELOAD", ZELK_FRAME_COUNTER_SHIM}, {"ZELK_FRAME_COUNTER", file_.string()}};
  }

 private:
  fs::path file_;
  uint64_t* mapped_ = nullptr;
};

void SleepUntil(double monotonic_seconds) {
  const double left = monotonic_seconds - MonotonicSeconds();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bare window of the same libraries that the window figures are measured against
// (bench/anchor/bare_window.cpp), started as the launcher is: on the same X server, counted by
// the same frame counter.
std::unique_ptr<LauncherProcess> StartBareWindow(const XServer& x_server, const TempFolder& folder,
                                                 const FrameCounter& counter) {
  std::map<std::string, std::string> environment = x_server.Environment();
  for (const auto& [key, value] : counter.Environment()) environment[key] = value;
  return std::make_unique<LauncherProcess>(ZELK_BARE_WINDOW_EXE,
                                           std::vector<std::string>{ZELK_FONT_FILE}, folder.path(),
                                           environment);
}

// Seconds from the start of `start` to the first frame it presents; -1 when none came.
template <typename Start>
double FirstFrameSeconds(const FrameCounter& counter, Start&& start) {
  const double started = MonotonicSeconds();
  auto process = start();
  if (!WaitUntil([&] { return counter.frames() > 0 || !process->Running(); }, 60s, 1ms) ||
      counter.frames() == 0) {
    return -1;
  }
  return counter.first_frame_seconds() - started;
}

struct WaitingFigures {
  double first_frame_ms = 0;  // median of the starts
  double cpu_percent = 0;     // of one core while the screen waits
  double frames_per_second = 0;
  double peak_mib = 0;        // of the whole run
};

// Start to first frame, five times each, the launcher and the bare window in turn.
bool StartToFirstFrame(const XServer& x_server, WaitingFigures& launcher, WaitingFigures& bare) {
  std::vector<double> launcher_starts, bare_starts;
  for (int round = 0; round < 5; ++round) {
    LauncherSandbox sandbox;
    ReleaseServer release_server("1.0.0");
    const fs::path path = sandbox.PlaceInstalled("1.0.0");
    fs::remove(sandbox.application_folder() / "Zelk.exe");
    FrameCounter launcher_counter(sandbox.root() / "frames");
    launcher_starts.push_back(FirstFrameSeconds(launcher_counter, [&] {
      return std::make_unique<LauncherProcess>(
          path, std::vector<std::string>{}, path.parent_path(),
          MakeLauncherEnvironment(x_server, sandbox, release_server,
                                  launcher_counter.Environment()));
    }));
    TempFolder folder;
    FrameCounter bare_counter(folder / "frames");
    bare_starts.push_back(
        FirstFrameSeconds(bare_counter, [&] { return StartBareWindow(x_server, folder, bare_counter); }));
    if (launcher_starts.back() < 0 || bare_starts.back() < 0) {
      std::fprintf(stderr, "no first frame in round %d\n", round + 1);
      return false;
    }
  }
  launcher.first_frame_ms = Median(launcher_starts) * 1000;
  bare.first_frame_ms = Median(bare_starts) * 1000;
  return true;
}

int WaitingScreen(const XServer& x_server, WaitingFigures& figures) {
  LauncherSandbox sandbox;
  ReleaseServer release_server("1.0.0");
  const fs::path launcher = sandbox.PlaceInstalled("1.0.0");
  fs::remove(sandbox.application_folder() / "Zelk.exe");
  FrameCounter counter(sandbox.root() / "frames");

  const double started = MonotonicSeconds();
  LauncherProcess process(launcher, {}, launcher.parent_path(),
                          MakeLauncherEnvironment(x_server, sandbox, release_server,
                                                  counter.Environment()));
  if (!WaitUntil([&] { return counter.frames() > 0 || !process.Running(); }, 60s, 1ms) ||
      counter.frames() == 0) {
    std::fprintf(stderr, "the launcher presented no frame; its log:\n%s\n", process.Log().c_str());
    return 1;
  }
  if (!process.WaitForLog("Could not start Zelk")) return 1;

  // CPU and frames over ten seconds of the waiting screen, after two seconds to settle.
  SleepUntil(started + 2);
  const double cpu_begin = CpuSeconds(process.pid());
  const uint64_t frames_begin = counter.frames();
  const double begin = MonotonicSeconds();
  SleepUntil(started + 5);
  const long resident_5s = ResidentKib(process.pid());
  SleepUntil(begin + 10);
  const double cpu_end = CpuSeconds(process.pid());
  const uint64_t frames_end = counter.frames();
  const double end = MonotonicSeconds();
  SleepUntil(started + 60);
  const long resident_60s = ResidentKib(process.pid());
  const uint64_t frames_60s = counter.frames();
  const double at_60s = MonotonicSeconds();

  process.Click(kCentreButton);
  const int exit_code = process.WaitForExit(30s);

  const double seconds = end - begin;
  figures.cpu_percent = 100 * (cpu_end - cpu_begin) / seconds;
  figures.frames_per_second = double(frames_end - frames_begin) / seconds;
  figures.peak_mib = Mib(process.PeakResidentKib());
  std::printf("CPU while \"Could not launch Zelk\" waits: %.1f %% of one core over %.1f s\n",
              figures.cpu_percent, seconds);
  std::printf("frames presented while it waits:       %.1f per second (%.1f over the whole minute)\n",
              figures.frames_per_second,
              double(frames_60s) / (at_60s - counter.first_frame_seconds()));
  std::printf("resident memory while it waits:        %.1f MiB at 5 s, %.1f MiB at 60 s "
              "(growth %+.1f MiB; target: none)\n",
              Mib(resident_5s), Mib(resident_60s), Mib(resident_60s - resident_5s));
  std::printf("peak resident memory of that run:      %.1f MiB (exit code %d after \"Exit\")\n",
              figures.peak_mib, exit_code);
  return exit_code == 0 ? 0 : 1;
}

// The bare window waiting for its click, measured as the launcher's waiting screen is.
int BareWindow(const XServer& x_server, WaitingFigures& figures) {
  TempFolder folder;
  FrameCounter counter(folder / "frames");
  const double started = MonotonicSeconds();
  auto process = StartBareWindow(x_server, folder, counter);
  if (!WaitUntil([&] { return counter.frames() > 0 || !process->Running(); }, 60s, 1ms) ||
      counter.frames() == 0) {
    std::fprintf(stderr, "the bare window presented no frame: %s\n", process->StandardError().c_str());
    return 1;
  }
  SleepUntil(started + 2);
  const double cpu_begin = CpuSeconds(process->pid());
  const uint64_t frames_begin = counter.frames();
  const double begin = MonotonicSeconds();
  SleepUntil(begin + 10);
  const double cpu_end = CpuSeconds(process->pid());
  const uint64_t frames_end = counter.frames();
  const double seconds = MonotonicSeconds() - begin;
  process->Click(kCentreButton);
  const int exit_code = process->WaitForExit(30s);
  figures.cpu_percent = 100 * (cpu_end - cpu_begin) / seconds;
  figures.frames_per_second = double(frames_end - frames_begin) / seconds;
  figures.peak_mib = Mib(process->PeakResidentKib());
  std::printf("bare window (the anchor) waiting:      %.1f %% of one core, %.1f frames presented "
              "per second, peak resident %.1f MiB\n",
              figures.cpu_percent, figures.frames_per_second, figures.peak_mib);
  return exit_code == 0 ? 0 : 1;
}

void Report(const WaitingFigures& launcher, const WaitingFigures& bare) {
  std::printf("start to first presented frame:        %.0f ms (bare window %.0f ms), median of 5\n",
              launcher.first_frame_ms, bare.first_frame_ms);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  TableRow("CPU while a screen waits (% of a core)", Format("%.1f", launcher.cpu_percent),
           Format("%.1f", bare.cpu_percent), Format("%.2f", ratio(launcher.cpu_percent, bare.cpu_percent)),
           "< 2 %", launcher.cpu_percent < 2);
  const double start_ratio = ratio(launcher.first_frame_ms, bare.first_frame_ms);
  TableRow("start to first frame (ms)", Format("%.0f", launcher.first_frame_ms),
           Format("%.0f", bare.first_frame_ms), Format("%.2f", start_ratio), "<= 1.1 x anchor",
           start_ratio <= 1.1);
  const double memory_ratio = ratio(launcher.peak_mib, bare.peak_mib);
  TableRow("peak resident memory (MiB)", Format("%.1f", launcher.peak_mib),
           Format("%.1f", bare.peak_mib), Format("%.2f", memory_ratio), "<= 1.1 x anchor",
           memory_ratio <= 1.1);
}

int OrdinaryRun(const XServer& x_server) {
  LauncherSandbox sandbox;
  ReleaseServer release_server("1.0.0");
  const fs::path launcher = sandbox.PlaceInstalled("1.0.0");
  LauncherProcess process(launcher, {}, launcher.parent_path(),
                          MakeLauncherEnvironment(x_server, sandbox, release_server));
  const int exit_code = process.WaitForExit(60s);
  std::printf("peak resident memory of a whole run:   %.1f MiB (start Zelk, %.1f s, exit code %d)\n",
              Mib(process.PeakResidentKib()), process.RunSeconds(), exit_code);
  return exit_code == 0 ? 0 : 1;
}

// The network library's own cost, against the room that 1.1 x the bare window's peak leaves.
int NetworkCost(double bare_peak_mib) {
  ReleaseServer release_server("1.0.0");
  const CommandResult with =
      RunCommand({ZELK_NETWORK_COST_EXE, release_server.Url("/core/ZelkRelease.txt")},
                 {{"CURL_CA_BUNDLE", release_server.ca_file().string()}});
  const CommandResult without = RunCommand({ZELK_NETWORK_FREE_EXE});
  if (with.exit_code != 0 || without.exit_code != 0) {
    std::fprintf(stderr, "the network cost probe failed: %s%s\n", with.output.c_str(),
                 without.output.c_str());
    return 1;
  }
  const double cost = Mib(std::atol(with.output.c_str()) - std::atol(without.output.c_str()));
  std::printf("libcurl by itself, one HTTPS GET:      +%.1f MiB of peak resident memory "
              "(the target leaves %.1f MiB above the bare window)\n",
              cost, 0.1 * bare_peak_mib);
  return 0;
}

}  // namespace

int main() {
  XServer x_server;
  WaitingFigures launcher, bare;
  if (!StartToFirstFrame(x_server, launcher, bare)) return 1;
  const int waiting = WaitingScreen(x_server, launcher);
  const int anchor = BareWindow(x_server, bare);
  const int ordinary = OrdinaryRun(x_server);
  const int network = NetworkCost(bare.peak_mib);
  Report(launcher, bare);
  return waiting != 0 || anchor != 0 || ordinary != 0 || network != 0 ? 1 : 0;
}
