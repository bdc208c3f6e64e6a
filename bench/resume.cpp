// Resuming after dropped connections: a 256 MiB file from the local HTTPS server (with ranges and
// an ETag), once whole and once through a connection cut every 32 MiB. The cut download is run as
// the launcher runs it, by DownloadKeepingPartial, and run again (as a user starts the launcher
// again) while it fails: a run makes at most five attempts. Prints both times, the back-off waits
// inside the cut one, the runs it took, and the bytes the server sent in all against the file's.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "network/download.h"
#include "table.h"
#include "base/log.h"
#include "network/partial_download.h"
#include "support/flaky_file.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

namespace {

constexpr size_t kFileSize = 256ull * 1024 * 1024;
constexpr size_t kCutEvery = 32ull * 1024 * 1024;

template <typename F>
double Seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  ScopedEnvironment environment;
  for (const char* name : kProxyEnvironmentVariables) environment.Unset(name);
  TempFolder folder;
  TestCa ca;
  environment.Set("CURL_CA_BUNDLE", ca.ca_file().string());

  const auto content = std::make_shared<const std::string>(RandomBytes(kFileSize, 7));
  FlakyFile whole;
  whole.content = content;
  FlakyFile cut;
  cut.content = content;
  // Every answer ends at the next multiple of 32 MiB after where it starts.
  cut.cut = [&cut](size_t n) -> std::optional<size_t> {
    std::lock_guard lock(cut.mutex);
    const std::string& range = cut.asked[n].first;
    const size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
    const size_t end = (from / kCutEvery + 1) * kCutEvery;
    if (end >= kFileSize) return std::nullopt;
    return end;
  };
  HttpsServer server(ca.Issue());
  Serve(server, "/whole.zip", whole);
  Serve(server, "/cut.zip", cut);
  server.Start();
  const Logger logger = CreateLogger("bench");

  std::atomic<int32_t> percent{0};
  bool whole_ok = false;
  const double whole_seconds = Seconds([&] {
    whole_ok = DownloadKeepingPartial(server.base_url() + "/whole.zip",
                                      (folder / "whole.zip").string(), &percent, {}, *logger).succeeded;
  });

  int runs = 0;
  bool cut_ok = false;
  double waits = 0;
  const double cut_seconds = Seconds([&] {
    while (!cut_ok && runs < 10) {
      const size_t before = cut.requests();
      ++runs;
      cut_ok = DownloadKeepingPartial(server.base_url() + "/cut.zip", (folder / "cut.zip").string(),
                                       &percent, {}, *logger).succeeded;
      // The waits of this run: 1 s, 2 s, 4 s ... before its second, third ... attempt.
      for (size_t attempt = 1; attempt < cut.requests() - before; ++attempt) {
        waits += static_cast<double>(1 << (attempt - 1));
      }
    }
  });
  std::error_code error;
  const bool cut_intact = cut_ok && std::filesystem::file_size(folder / "cut.zip", error) == kFileSize;

  std::printf("uncut 256 MiB download:            %6.2f s (%s)\n", whole_seconds,
              whole_ok ? "complete" : "FAILED");
  std::printf("cut every 32 MiB:                  %6.2f s (%s, %d launcher runs, %zu requests)\n",
              cut_seconds, cut_intact ? "complete" : "FAILED", runs, cut.requests());
  std::printf("  of which back-off waits:         %6.2f s; transfer time %.2f s (%.2f x uncut)\n",
              waits, cut_seconds - waits, (cut_seconds - waits) / whole_seconds);
  std::printf("bytes sent in all (cut):           %zu = %.4f x the file (target <= 1.05)\n",
              cut.sent.load(), static_cast<double>(cut.sent.load()) / kFileSize);
  const double sent_ratio = static_cast<double>(cut.sent.load()) / kFileSize;
  TableRow("resume: bytes sent for a cut 256 MiB download", Format("%.0f", static_cast<double>(cut.sent.load())),
           Format("%.0f", static_cast<double>(kFileSize)), Format("%.4f", sent_ratio), "<= 1.05",
           cut_intact && sent_ratio <= 1.05);
  TableRow("resume: transfer time, cut / uncut", Format("%.2f s", cut_seconds - waits),
           Format("%.2f s", whole_seconds), Format("%.2f", (cut_seconds - waits) / whole_seconds),
           "(reported)", cut_intact);
  return whole_ok && cut_intact ? 0 : 1;
}
