// An update that fetches only what changed: a 500 MiB release of 2,000 files is installed, then a
// release in which 10 files (5 MiB in all) changed is served by the local HTTPS server (with
// ranges). The update is run as the launcher runs it (DeltaUpdate's fetch and install) and, for
// comparison, as a full update (the download and the install of the whole archive). Prints both
// times, the bytes the server sent for the delta against the changed entries' compressed size,
// and adds both ratios to bench/run's table.
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>

#include "base/log.h"
#include "base/options.h"
#include "network/partial_download.h"
#include "network/zip_directory.h"
#include "platform/files.h"
#include "steps/application_install.h"
#include "steps/delta_update.h"
#include "support/flaky_file.h"
#include "support/https_server.h"
#include "support/release_fixture.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "table.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 256 * 1024;  // 2,000 x 256 KiB = 500 MiB
constexpr int kChanged = 10;
constexpr size_t kChangedSize = 512 * 1024;  // 10 x 512 KiB = 5 MiB

template <typename F>
double Seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The release's files but Zelk.exe and version.txt, in 20 folders.
const DataFiles kData{kFiles - 2, kFileSize,
                      [](int i) { return "data/" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin"; }};

// Packs the tree's files (stored: the bytes are random) as a release does.
void Pack(const fs::path& tree, const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  const auto add = [&](const std::string& name) {
    zip_source_t* source = zip_source_file(zip, (tree / name).c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  };
  add("Zelk.exe");
  for (int i = 0; i < kData.count; ++i) add(kData.name(i));
  add("version.txt");
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace

int main() {
  ScopedEnvironment environment;
  for (const char* name : kProxyEnvironmentVariables) environment.Unset(name);
  SkipAutoProxy = true;
  TempFolder folder;
  TestCa ca;
  environment.Set("CURL_CA_BUNDLE", ca.ca_file().string());
  const fs::path tree = folder / "tree";
  const fs::path launcher = folder / "launcher";
  const fs::path application = launcher / "Zelk";
  const fs::path served = folder / "Zelk-1.1.zip";
  fs::create_directories(launcher);

  // 1.0, installed as a full install does (which writes the install index).
  WriteTree(kData, tree);
  WriteTree({{"Zelk.exe", RandomBytes(kFileSize, 1)}, {"version.txt", "1.0\r\n"}}, tree);
  Pack(tree, launcher / "Zelk.zip");
  const Logger logger = CreateLogger("class UpdateZelkStep");
  nlohmann::json record;
  std::atomic<int32_t> percent{0};
  if (!InstallApplication(launcher / "Zelk.zip", application, {*logger, record, percent})) {
    std::printf("installing 1.0 FAILED\n");
    return 1;
  }

  // 1.1: ten files (version.txt among them) rewritten, 512 KiB each.
  ReleaseFiles changed = {{"version.txt", "1.1\r\n" + RandomBytes(kChangedSize - 5, 8999)}};
  for (int i = 0; i < kChanged - 1; ++i) changed[kData.name(i * 199)] = RandomBytes(kChangedSize, 9000 + i);
  WriteTree(changed, tree);
  Pack(tree, served);
  fs::remove_all(tree);
  const uint64_t length = fs::file_size(served);

  // What the changed entries take in the archive (their compressed size).
  uint64_t changed_compressed = 0;
  {
    int error = 0;
    zip_t* zip = zip_open(served.c_str(), ZIP_RDONLY, &error);
    for (zip_int64_t i = 0; zip != nullptr && i < zip_get_num_entries(zip, 0); ++i) {
      zip_stat_t stat;
      if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
          (std::string(stat.name) == "version.txt" || stat.size == kChangedSize)) {
        changed_compressed += stat.comp_size;
      }
    }
    if (zip != nullptr) zip_discard(zip);
  }

  // Served as a static server serves a file: read at the offsets asked for, ranges answered.
  HttpsServer server(ca.Issue());
  for (const char* path : {"/delta.zip", "/full.zip"}) {
    server.server().Get(path, [&served, length](const httplib::Request&, httplib::Response& response) {
      auto file = std::make_shared<std::ifstream>(served, std::ios::binary);
      response.set_content_provider(
          length, "application/zip", [file](size_t offset, size_t count, httplib::DataSink& sink) {
            std::string buffer(std::min<size_t>(count, 1 << 20), '\0');
            file->seekg(static_cast<std::streamoff>(offset));
            if (!file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) return false;
            return sink.write(buffer.data(), buffer.size());
          });
    });
  }
  server.Start();

  // Both updates start from a file system with nothing left to write back: the tree and
  // archives made above would otherwise be flushed inside the first update's sync.
  SyncFileSystem(folder.path());
  bool delta_ok = false;
  double fetch_seconds = 0;
  const double delta_seconds = Seconds([&] {
    DeltaUpdate delta(application, *logger);
    ReleaseVerifier verifier({}, *logger);
    std::atomic<int32_t> download_percent{0};
    fetch_seconds = Seconds([&] { delta_ok = delta.Fetch(server.base_url() + "/delta.zip", verifier, download_percent); });
    delta_ok = delta_ok && delta.Install({*logger, record, percent});
  });
  const uint64_t sent = BytesSent(server.requests(), "/delta.zip", length);

  SyncFileSystem(folder.path());
  bool full_ok = false;
  const double full_seconds = Seconds([&] {
    const fs::path archive = launcher / "Zelk.zip";
    std::atomic<int32_t> download_percent{0};
    full_ok = DownloadKeepingPartial(server.base_url() + "/full.zip", archive.string(),
                                      &download_percent, {}, *logger) &&
              InstallApplication(archive, application, {*logger, record, percent});
  });

  const double sent_ratio = static_cast<double>(sent) / static_cast<double>(changed_compressed);
  const double time_ratio = delta_seconds / full_seconds;
  std::printf("release: %d files, %.0f MiB; %d changed, %.2f MiB compressed\n", kFiles,
              static_cast<double>(length) / (1 << 20), kChanged,
              static_cast<double>(changed_compressed) / (1 << 20));
  std::printf("delta update:                      %6.2f s (%s; %.2f s reading and fetching)\n", delta_seconds,
              delta_ok ? "installed" : "FAILED", fetch_seconds);
  std::printf("full update (download + install):  %6.2f s (%s)\n", full_seconds, full_ok ? "installed" : "FAILED");
  std::printf("bytes sent for the delta:          %llu = %.3f x the changed entries (target <= 1.1)\n",
              static_cast<unsigned long long>(sent), sent_ratio);
  TableRow("delta: bytes sent / changed entries' compressed size",
           Format("%.0f", static_cast<double>(sent)), Format("%.0f", static_cast<double>(changed_compressed)),
           Format("%.3f", sent_ratio), "<= 1.1", delta_ok && sent_ratio <= 1.1);
  TableRow("delta: update time, delta / full", Format("%.2f s", delta_seconds), Format("%.2f s", full_seconds),
           Format("%.3f", time_ratio), "<= 0.1", delta_ok && full_ok && time_ratio <= 0.1);
  return delta_ok && full_ok ? 0 : 1;
}
