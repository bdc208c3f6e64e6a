// Download throughput against the curl tool: a 512 MiB file from the local HTTPS server,
// fetched in turn by Download (progress function on, proxy discovery as in a real run), by
// DownloadRelease as a launcher built with a release key runs it (the signature checked first,
// the SHA-256 computed beside the transfer and checked after it) and by `curl -o`, five times
// each. Prints the medians and the ratios to curl's (target: at least curl's throughput).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "base/log.h"
#include "network/download.h"
#include "network/release_download.h"
#include "signing.h"
#include "support/https_server.h"
#include "support/run_command.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "table.h"

namespace {

// 512 MiB, which is 512 of WriteBigFile's 1 MiB blocks, so its loop ends exactly at this size.
constexpr size_t kFileSize = 512ull * 1024 * 1024;
// Five rounds, an odd count, so each Median is the third-fastest time itself rather than an
// average of two.
constexpr int kRounds = 5;

// Writes kFileSize pseudo-random bytes, one 1 MiB block at a time. The seed is fixed, so every run
// serves the same file.
void WriteBigFile(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1024 * 1024 / sizeof(uint64_t));
  // The seed must be nonzero: xorshift64 starting from zero yields zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t written = 0; written < kFileSize; written += block.size() * sizeof(uint64_t)) {
    for (auto& word : block) {  // xorshift64: incompressible enough, and fast
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
}

// Takes the times by value, so sorting leaves the caller's vector in round order. An odd count
// gives the middle value, {3, 1, 2} -> 2; an even count averages the two middle ones, {4, 1, 3, 2}
// -> 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double Seconds(F&& run) {
  // Uses steady_clock, so a change to the wall clock during a transfer cannot bend a timing.
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  ScopedEnvironment environment;
  // Removes the machine's proxy settings, so each client talks to the local server directly.
  for (const char* name : kProxyEnvironmentVariables) environment.Unset(name);

  TempFolder folder;
  const auto source = folder / "Zelk.zip";
  const auto destination = folder / "downloaded.zip";
  WriteBigFile(source);

  TestCa ca;
  // Both the library and the curl tool read CURL_CA_BUNDLE, so both trust the test CA's
  // certificate without any extra flag.
  environment.Set("CURL_CA_BUNDLE", ca.ca_file().string());
  HttpsServer server(ca.Issue());
  server.server().Get("/Zelk.zip", [&](const httplib::Request&, httplib::Response& response) {
    // Each request gets its own stream and 256 KiB buffer. The shared pointers keep them alive for
    // as long as the content provider that captures them.
    auto file = std::make_shared<std::ifstream>(source, std::ios::binary);
    auto buffer = std::make_shared<std::vector<char>>(256 * 1024);
    response.set_content_provider(
        kFileSize, "application/octet-stream",
        [file, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buffer->data(),
                     static_cast<std::streamsize>(std::min(length, buffer->size())));
          // Sends only the bytes actually read (gcount). A short read at the end of the file
          // therefore passes on what was read, not the whole buffer.
          return sink.write(buffer->data(), static_cast<size_t>(file->gcount()));
        });
  });
  server.Start();
  const std::string url = server.base_url() + "/Zelk.zip";

  // The signed release: its accepted sequence is stored under this folder, not the user's.
  environment.Set("XDG_CONFIG_HOME", (folder / "config").string());
  const KeyFiles key = GenerateKeyPair(folder / "publisher");
  const SignedRelease release{Sha256OfFile(source), kFileSize, 1, std::nullopt, std::nullopt};
  const std::string_view manifest_path = "/core/ZelkRelease.txt";
  const std::string signature =
      SignWithKeyFile(key.private_key, ReleaseStatement(manifest_path, "1.0", release));
  const ExpectedRelease expected{manifest_path, "1.0", FormatSignatureLine(release, signature)};
  const Logger logger = CreateLogger("bench");

  std::vector<double> ours, keyed, theirs;
  for (int round = 0; round < kRounds; ++round) {
    // Reset every round, because a finished transfer must leave it at exactly 100.
    std::atomic<int32_t> percent = 0;
    bool ok = false;
    ours.push_back(Seconds([&] {
      ok = Download(url, destination.string(), &percent).succeeded;
    }));
    // Any failed transfer, wrong size or progress short of 100 ends the benchmark with 1, before
    // any figure is printed.
    if (!ok || std::filesystem::file_size(destination) != kFileSize || percent != 100) {
      std::fprintf(stderr, "Download failed in round %d\n", round + 1);
      return 1;
    }
    // Removed so that the size check after DownloadRelease sees only what that call wrote.
    std::filesystem::remove(destination);
    percent = 0;
    keyed.push_back(Seconds([&] {
      ok = DownloadRelease(url, destination.string(), &percent, expected,
                           *logger, {}, key.public_key_base64);
    }));
    if (!ok || std::filesystem::file_size(destination) != kFileSize || percent != 100) {
      std::fprintf(stderr, "DownloadRelease failed in round %d\n", round + 1);
      return 1;
    }
    CommandResult curl;
    theirs.push_back(Seconds([&] {
      curl = RunCommand({"curl", "-sS", "-o", destination.string(), url}, {}, 600);
    }));
    if (curl.exit_code != 0 || std::filesystem::file_size(destination) != kFileSize) {
      std::fprintf(stderr, "curl failed in round %d: %s\n", round + 1, curl.output.c_str());
      return 1;
    }
  }

  const double mib = static_cast<double>(kFileSize) / (1024 * 1024);
  const double ours_median = Median(ours), keyed_median = Median(keyed);
  const double theirs_median = Median(theirs);
  std::printf("Download of 512 MiB over local HTTPS, median of %d:        %.2f s (%.0f MiB/s)\n",
              kRounds, ours_median, mib / ours_median);
  std::printf("DownloadRelease, signed and hashed, median of %d:         %.2f s (%.0f MiB/s)\n",
              kRounds, keyed_median, mib / keyed_median);
  std::printf("curl -o of the same file, median of %d:                   %.2f s (%.0f MiB/s)\n",
              kRounds, theirs_median, mib / theirs_median);
  // curl's time over ours equals our throughput over curl's. For example, curl at 2.0 s and ours
  // at 1.6 s gives 1.25, which meets the target.
  const double ratio = theirs_median / ours_median;
  const double keyed_ratio = theirs_median / keyed_median;
  std::printf("throughput ratio to curl: Download %.3f, DownloadRelease %.3f (target >= 1.00)\n",
              ratio, keyed_ratio);
  const std::string curl = Format("%.0f", mib / theirs_median) + " (curl)";
  TableRow("download throughput, 512 MiB (MiB/s)", Format("%.0f", mib / ours_median), curl,
           Format("%.3f", ratio), ">= 1.00 x curl", ratio >= 1.0);
  TableRow("download, signed and hashed (MiB/s)", Format("%.0f", mib / keyed_median), curl,
           Format("%.3f", keyed_ratio), ">= 1.00 x curl", keyed_ratio >= 1.0);
  // Returns 0 even when a ratio misses its target. Only the table row records the miss; only
  // failed transfers return 1.
  return 0;
}
