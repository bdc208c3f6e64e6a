// zelk-release serve under load, on 127.0.0.1:
//   1. uploads per second: 50 clients, each on its own keep-alive connection, post 4-record
//      uploads for 8 s; then the server is killed with SIGKILL while they go on, and every upload
//      it had answered 201 must be in the store (target: none lost);
//   2. GET latency while 50 slow clients hold connections (each sending its request head a byte
//      every 300 ms): 300 GETs of the manifest, each on a fresh connection as the launcher makes
//      them; median and 99th percentile (target: p99 under 1 s, far inside the launcher's 20 s).
// Bounded: at most 2,000 uploads per client, about 25 s in all.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "record_store.h"
#include "serve_process.h"
#include "server.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;
constexpr int kMaxUploadsPerClient = 2000;
constexpr auto kUploadTime = std::chrono::seconds(8);
constexpr int kGets = 300;

std::unique_ptr<httplib::SSLClient> Client(const ServeProcess& server) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", PortOf(server.base_url()));
  client->set_ca_cert_path(server.ca_file().c_str());
  client->enable_server_certificate_verification(true);
  client->set_keep_alive(true);
  client->set_read_timeout(20, 0);
  return client;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[index];
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  TempFolder folder;
  const fs::path release = folder / "release";
  const fs::path data = folder / "data";
  fs::create_directories(release / "core");
  WriteFile(release / "core" / "ZelkRelease.txt", "1.0\nhttps://127.0.0.1/zelk/Zelk-1.0.zip\n");

  // 1. Uploads, then SIGKILL in the middle of them.
  std::set<std::string> acknowledged;
  size_t acknowledged_before_kill = 0;
  double upload_seconds = 0;
  {
    ServeProcess server(release, data, {"--api-key", "k"});
    if (!server.started()) return 1;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto client = Client(server);
        const httplib::Headers headers{{"ApiKey", "k"}};
        for (int n = 0; n < kMaxUploadsPerClient && !stop.load(); ++n) {
          const std::string id = std::to_string(c) + "-" + std::to_string(n);
          std::string body;
          for (int part = 0; part < 4; ++part) {
            body += nlohmann::json{{"upload", id}, {"part", part}, {"step_type", "class InstallStep"},
                                   {"result", "succeeded"}, {"step_duration", 0.25}}.dump() + "\n";
          }
          const auto response = client->Post(kAnalyticsBulkPath, headers, body, "application/json");
          if (response && response->status == 201) {
            std::lock_guard lock(mutex);
            acknowledged.insert(id);
            if (!killed.load()) ++acknowledged_before_kill;
          }
          if (!response && killed.load()) return;
        }
      });
    }
    std::this_thread::sleep_for(kUploadTime);
    upload_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    {
      std::lock_guard lock(mutex);
      killed.store(true);
    }
    server.Stop(SIGKILL);
    stop.store(true);
    for (auto& thread : clients) thread.join();
  }
  std::set<std::string> stored;
  {
    RecordStore store(data / "analytics.sqlite3");
    for (const StoredRecord& record : store.ReadAll()) {
      const auto parsed = nlohmann::json::parse(record.record, nullptr, false);
      if (parsed.is_object() && parsed.contains("upload")) stored.insert(parsed["upload"].get<std::string>());
    }
  }
  size_t lost = 0;
  for (const std::string& id : acknowledged) lost += stored.contains(id) ? 0 : 1;
  std::printf("uploads: %d clients, %.0f uploads/s (%zu answered 201 in %.1f s, 4 records each)\n",
              kClients, static_cast<double>(acknowledged_before_kill) / upload_seconds,
              acknowledged_before_kill, upload_seconds);
  std::printf("SIGKILL during uploads: %zu answered 201, %zu of them lost (target: 0)\n",
              acknowledged.size(), lost);

  // 2. GET latency with slow clients holding connections.
  ServeProcess server(release, data, {"--api-key", "k"});
  if (!server.started()) return 1;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    slow.back()->Handshake();
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string head = "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t i = 0; trickling.load(); ++i) {
      for (auto& client : slow) client->Send(std::string(1, i < head.size() ? head[i] : 'a'));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::vector<double> latencies;
  int failed = 0;
  for (int i = 0; i < kGets; ++i) {
    const auto start = Clock::now();
    auto client = Client(server);
    client->set_keep_alive(false);
    const auto response = client->Get("/core/ZelkRelease.txt");
    if (!response || response->status != 200) ++failed;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  trickling.store(false);
  trickle.join();
  std::printf("GET with %d slow clients holding connections: median %.1f ms, p99 %.1f ms, %d of %d failed "
              "(target: p99 under 1000 ms, none failed)\n",
              kClients, Percentile(latencies, 0.5), Percentile(latencies, 0.99), failed, kGets);
  return lost == 0 && failed == 0 ? 0 : 1;
}
