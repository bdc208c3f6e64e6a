// zelk-release serve under load, on 127.0.0.1:
//   1. uploads per second: 50 clients, each on its own keep-alive connection, post 4-record
//      uploads for 8 s; then the server is killed with SIGKILL while they go on, and every upload
//      it had answered 201 must be in the store (target: none lost);
//   2. GET latency while 50 slow clients hold connections (each sending its request head a byte
//      every 300 ms): 300 GETs of the manifest, each on a fresh connection as the launcher makes
//      them; median and 99th percentile (target: p99 under 1 s, far inside the launcher's 20 s);
//   3. 10,000 connections held at once: 9,000 that connect and send nothing and 1,000 that finish
//      TLS and then trickle a request head a byte a second. While they are held: the connections
//      still open, the server's resident memory (target: under 200 MiB) and 200 GETs of the
//      manifest on fresh connections (target: p99 under 100 ms).
// Bounded: at most 2,000 uploads per client, about 40 s in all.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "record_store.h"
#include "serve_process.h"
#include "server.h"
#include "support/temp_folder.h"
#include "table.h"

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

// Sends each client the next byte of a request head that never ends, every `period`, until
// destroyed.
class TrickledHeads {
 public:
  TrickledHeads(std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::milliseconds period)
      : thread_([this, &clients, period] {
          const std::string head = "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
          for (size_t i = 0; running_.load(); ++i) {
            for (auto& client : clients) client->Send(std::string(1, i < head.size() ? head[i] : 'a'));
            for (auto waited = std::chrono::milliseconds(0); waited < period && running_.load();
                 waited += std::chrono::milliseconds(50)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
        }) {}
  ~TrickledHeads() {
    running_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// `count` GETs of the manifest, each on a fresh connection as the launcher makes them: their
// times in milliseconds; `failed` counts those not answered 200.
std::vector<double> TimeGets(const ServeProcess& server, int count, int& failed) {
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto client = Client(server);
    client->set_keep_alive(false);
    const auto response = client->Get("/core/ZelkRelease.txt");
    if (!response || response->status != 200) ++failed;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return latencies;
}

// The server's resident memory in bytes (VmRSS).
size_t ResidentMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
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
  int failed = 0;
  std::vector<double> latencies;
  {
    TrickledHeads trickle(slow, std::chrono::milliseconds(300));
    latencies = TimeGets(server, kGets, failed);
  }
  std::printf("GET with %d slow clients holding connections: median %.1f ms, p99 %.1f ms, %d of %d failed "
              "(target: p99 under 1000 ms, none failed)\n",
              kClients, Percentile(latencies, 0.5), Percentile(latencies, 0.99), failed, kGets);

  // 3. 10,000 connections held at once.
  constexpr int kIdle = 9'000;
  constexpr int kTrickling = 1'000;
  constexpr int kHeldGets = 200;
  ServeProcess crowded(release, data, {"--api-key", "k"});
  if (!crowded.started()) return 1;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(PortOf(crowded.base_url())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      idle.push_back(socket);
    } else {
      close(socket);
    }
  }
  std::vector<std::unique_ptr<RawClient>> trickling_clients;
  for (int i = 0; i < kTrickling; ++i) {
    trickling_clients.push_back(std::make_unique<RawClient>(PortOf(crowded.base_url())));
    trickling_clients.back()->Handshake();
  }
  int held_failed = 0;
  std::vector<double> held_latencies;
  std::optional<TrickledHeads> crowd_trickle(std::in_place, trickling_clients, std::chrono::seconds(1));
  held_latencies = TimeGets(crowded, kHeldGets, held_failed);
  const size_t memory = ResidentMemory(crowded.pid());
  size_t held = 0;
  for (const int socket : idle) {
    pollfd poll_socket{socket, POLLIN, 0};
    held += poll(&poll_socket, 1, 0) == 0 ? 1 : 0;  // nothing to read and no end: still open
  }
  for (auto& client : trickling_clients) held += client->ClosedByServer(std::chrono::milliseconds(0)) ? 0 : 1;
  crowd_trickle.reset();
  for (const int socket : idle) close(socket);
  const double held_p99 = Percentile(held_latencies, 0.99);
  std::printf("%zu of %d connections held open (%zu idle, %d trickling a head); server resident memory "
              "%.1f MiB (target: under 200 MiB)\n",
              held, kIdle + kTrickling, idle.size(), kTrickling, static_cast<double>(memory) / (1 << 20));
  std::printf("GET while they are held: median %.1f ms, p99 %.1f ms, %d of %d failed (target: p99 under 100 ms)\n",
              Percentile(held_latencies, 0.5), held_p99, held_failed, kHeldGets);
  TableRow("serve: memory with 10,000 connections held (MiB)", Format("%.1f", static_cast<double>(memory) / (1 << 20)),
           "", "", "< 200", memory < 200u * 1024 * 1024);
  TableRow("serve: GET p99 with 10,000 connections held (ms)", Format("%.1f", held_p99), "", "", "< 100",
           held_p99 < 100 && held_failed == 0);
  return lost == 0 && failed == 0 ? 0 : 1;
}
