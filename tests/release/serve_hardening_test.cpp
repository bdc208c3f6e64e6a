// zelk-release serve against clients that misbehave on purpose, as a real process on 127.0.0.1:
// bodies too big for any framing, a compressed body, floods of headers, deep and huge records,
// slow clients, a stop while they hang on, a data folder the server would publish, a key file a
// full disk left empty, a report over a store holding hostile records, and a file replaced while
// it is being sent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "record_store.h"
#include "serve_process.h"
#include "server.h"
#include "support/run_command.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string PostHead(const std::string& key, const std::string& extra_headers) {
  std::string head = "POST " + std::string(kAnalyticsBulkPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty()) head += "ApiKey: " + key + "\r\n";
  return head + "Content-Type: application/json\r\n" + extra_headers + "\r\n";
}

// `total` bytes of chunked body in 64 KiB chunks of '{', then the last chunk.
std::function<std::string()> ChunkedBody(const std::string& head, size_t total) {
  auto sent = std::make_shared<size_t>(0);
  auto head_sent = std::make_shared<bool>(false);
  return [=]() -> std::string {
    if (!*head_sent) {
      *head_sent = true;
      return head;
    }
    if (*sent >= total) return *sent == total ? (++*sent, "0\r\n\r\n") : "";
    constexpr size_t kChunk = 64 * 1024;
    *sent += kChunk;
    std::stringstream chunk;
    chunk << std::hex << kChunk << "\r\n" << std::string(kChunk, '{') << "\r\n";
    return chunk.str();
  };
}

// A gzip stream of `size` zero bytes: small on the wire, huge once inflated.
std::string MakeGzipOfZeros(size_t size) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (size_t done = 0; done < size; done += zeros.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// Made once per size, before a connection is opened (the server closes an idle one).
const std::string& GzipOfZeros(size_t size) {
  static std::map<size_t, std::string> made;
  auto it = made.find(size);
  if (it == made.end()) it = made.emplace(size, MakeGzipOfZeros(size)).first;
  return it->second;
}

// The server's peak resident memory in bytes (VmHWM).
size_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class ServeHardeningTest : public ::testing::Test {
 protected:
  ServeHardeningTest() {
    fs::create_directories(release / "core");
    WriteFile(release / "core" / "ZelkRelease.txt", "1.0\nhttps://example.invalid/zelk.zip\n");
  }

  std::unique_ptr<httplib::SSLClient> Client(const ServeProcess& server, int timeout_seconds = 20) const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", PortOf(server.base_url()));
    client->set_ca_cert_path(server.ca_file().c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(timeout_seconds, 0);
    client->set_read_timeout(timeout_seconds, 0);
    return client;
  }

  // An ordinary GET of the manifest still works.
  void ExpectServes(const ServeProcess& server) const {
    const auto response = Client(server)->Get("/core/ZelkRelease.txt");
    ASSERT_TRUE(response) << server.Output();
    EXPECT_EQ(response->status, 200);
  }

  size_t StoredCount() const {
    if (!fs::exists(data / "analytics.sqlite3")) return 0;
    RecordStore store(data / "analytics.sqlite3");
    return store.ReadAll().size();
  }

  TempFolder folder;
  fs::path release = folder / "release";
  fs::path data = folder / "data";
};

// --- Hostile requests: each refused by its head or within the body limit, with bounded memory,
// nothing stored, and the server serving on.

struct HostileRequest {
  const char* name;
  int status;
  std::function<void(RawClient&, const std::string& key)> send;
  std::function<void()> prepare = [] {};
  // What the server's log must show of it, checked once it has answered.
  std::function<void(const std::string& log)> check_log = [](const std::string&) {};
};

void PrintTo(const HostileRequest& row, std::ostream* out) { *out << row.name; }

constexpr size_t k100MB = 100 * 1024 * 1024;

const HostileRequest kHostileRequests[] = {
    {"chunked_100MB_body_without_key", 401,
     [](RawClient& client, const std::string&) {
       client.SendUntilAnswered(ChunkedBody(PostHead("", "Transfer-Encoding: chunked\r\n"), k100MB));
     }},
    {"chunked_100MB_body_with_key", 413,
     [](RawClient& client, const std::string& key) {
       client.SendUntilAnswered(ChunkedBody(PostHead(key, "Transfer-Encoding: chunked\r\n"), k100MB));
     }},
    {"declared_100MB_body", 413,
     [](RawClient& client, const std::string& key) {
       client.SendUntilAnswered(
           ChunkedBody(PostHead(key, "Content-Length: " + std::to_string(k100MB) + "\r\n"), k100MB));
     }},
    {"gzip_body_inflating_to_300MB", 415,
     [](RawClient& client, const std::string& key) {
       const std::string& body = GzipOfZeros(300 * 1024 * 1024);
       client.Send(PostHead(key, "Content-Encoding: gzip\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n") + body);
     },
     [] { GzipOfZeros(300 * 1024 * 1024); }},
    {"gzip_body_without_key", 415,
     [](RawClient& client, const std::string&) {
       const std::string& body = GzipOfZeros(1024 * 1024);
       client.Send(PostHead("", "Content-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n") + body);
     }},
    {"200000_headers", 431,
     [](RawClient& client, const std::string&) {
       int sent = -1;
       client.SendUntilAnswered([&]() -> std::string {
         if (++sent == 0) return "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         if (sent > 2000) return "";
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "X-Flood-" + std::to_string(sent * 100 + i) + ": 1\r\n";
         return lines;
       });
     }},
    {"one_header_line_of_1MB", 431,
     [](RawClient& client, const std::string&) {
       client.Send("GET /core/ZelkRelease.txt HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
     }},
    {"request_line_of_1MB", 431,
     [](RawClient& client, const std::string&) {
       client.Send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n");
     }},
    {"record_nested_100000_deep", 400,
     [](RawClient& client, const std::string& key) {
       const std::string body = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
       client.Send(PostHead(key, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
     }},
    // A bare line feed once ended the head for the guard while the parser read on: every head
    // limit was off. Lines end with CR LF here, or the request is malformed.
    {"bare_line_feed_then_201_header_lines", 400,
     [](RawClient& client, const std::string&) {
       std::string head = "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\n\r\n";
       for (int i = 0; i < 201; ++i) head += "X-After-" + std::to_string(i) + ": " + std::string(200, 'a') + "\r\n";
       client.Send(head + "\r\n");
     }},
    // The key form is read before any key is known: its body is bounded by its head.
    {"dashboard_form_of_16MiB_without_key", 413,
     [](RawClient& client, const std::string&) {
       const std::string body = "key=" + std::string(16 << 20, 'k');
       client.Send("POST /_dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
     }},
    {"chunked_dashboard_form_of_16MiB", 413,
     [](RawClient& client, const std::string&) {
       client.SendUntilAnswered(ChunkedBody("POST /_dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n", 16 << 20));
     }},
    // A GET has no body to send: one is refused before it is read.
    {"get_with_a_body_of_16MiB", 413,
     [](RawClient& client, const std::string&) {
       client.Send("GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(16 << 20) + "\r\n\r\n" + std::string(16 << 20, 'g'));
     }},
    // A 4xx ends its connection: what follows it is never taken for a request of its own.
    {"request_after_a_400", 400,
     [](RawClient& client, const std::string&) {
       client.Send("GET /core/ZelkRelease.txt HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"
                   "GET /core/ZelkRelease.txt?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
     },
     [] {},
     [](const std::string& log) {
       EXPECT_EQ(log.find("GET /core/ZelkRelease.txt 200"), log.rfind("GET /core/ZelkRelease.txt 200"))
           << "only the check's own GET was served\n" << log;
     }},
    {"request_after_a_404", 404,
     [](RawClient& client, const std::string&) {
       client.Send("GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                   "GET /core/ZelkRelease.txt?after-404 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
     },
     [] {},
     [](const std::string& log) {
       EXPECT_EQ(log.find("GET /core/ZelkRelease.txt 200"), log.rfind("GET /core/ZelkRelease.txt 200"))
           << "only the check's own GET was served\n" << log;
     }},
    // A path that decodes to a line of the server's own and to terminal controls: logged escaped.
    {"path_forging_a_log_line", 404,
     [](RawClient& client, const std::string&) {
       client.Send("GET /x%0AZELK_ANALYTICS_API_KEY=forged%0D%1B%5B2J%C2%9B HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Connection: close\r\n\r\n");
     },
     [] {},
     [](const std::string& log) {
       EXPECT_EQ(log.find("\nZELK_ANALYTICS_API_KEY=forged"), std::string::npos) << log;
       EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
       EXPECT_EQ(log.find('\r'), std::string::npos) << log;
       EXPECT_NE(log.find(" GET /x\\x0aZELK_ANALYTICS_API_KEY=forged\\x0d\\x1b[2J\\xc2\\x9b 404\n"),
                 std::string::npos) << log;
     }},
    // Within the body limit, "{}" lines once made 5.6 million rows of 16 MiB.
    {"16MiB_of_empty_records", 400,
     [](RawClient& client, const std::string& key) {
       std::string body;
       for (size_t i = 0; i < (16u << 20) / 3; ++i) body += "{}\n";
       client.Send(PostHead(key, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
     }},
    {"10001_records_in_one_upload", 400,
     [](RawClient& client, const std::string& key) {
       std::string body;
       for (int i = 0; i < 10'001; ++i) body += "{\"step_type\":\"class InstallStep\"}\n";
       client.Send(PostHead(key, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
     }},
    {"record_of_100KB", 400,
     [](RawClient& client, const std::string& key) {
       const std::string body = "{\"result\":\"" + std::string(100 * 1024, 'x') + "\"}\n";
       client.Send(PostHead(key, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
     }},
};

class HostileRequestTest : public ServeHardeningTest,
                           public ::testing::WithParamInterface<HostileRequest> {};

TEST_P(HostileRequestTest, IsRefusedWithBoundedMemoryAndNothingStored) {
  std::signal(SIGPIPE, SIG_IGN);
  GetParam().prepare();
  ServeProcess server(release, data, {"--api-key", "k"});
  ASSERT_TRUE(server.started());
  {
    RawClient client(PortOf(server.base_url()));
    ASSERT_TRUE(client.Handshake());
    GetParam().send(client, "k");
    EXPECT_EQ(client.ReadStatus(), GetParam().status) << server.Output();
    EXPECT_TRUE(client.ClosedByServer(std::chrono::seconds(5)))
        << "the rest of the request is never read\n" << server.Output();
  }
  EXPECT_LT(PeakMemory(server.pid()), 100u * 1024 * 1024) << "the server held what it was sent";
  EXPECT_EQ(StoredCount(), 0u);
  ExpectServes(server);
  GetParam().check_log(server.Output());
}

INSTANTIATE_TEST_SUITE_P(Serve, HostileRequestTest, ::testing::ValuesIn(kHostileRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Awkward but valid requests are answered as any other.

TEST_F(ServeHardeningTest, AwkwardButValidRequestsAreAnswered) {
  std::signal(SIGPIPE, SIG_IGN);
  WriteFile(release / "core" / "ZelkRelease.txt", std::string(100, 'r'));
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  const std::string get = "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* name;
    std::vector<std::string> writes;  // each its own TLS record
    int status;
    std::string content_range;
  } cases[] = {
      // Its head's final CR and LF in two TLS records was once read one byte before its buffer.
      {"final CR and LF in two records", {get + "\r", "\n"}, 200, ""},
      {"a record per byte of the head's end", {get, "\r", "\n"}, 200, ""},
      // Ranges as RFC 9110 has them: an unknown unit is ignored, a last position past the end is
      // cut to the end, however big.
      {"an unknown range unit", {get + "Range: items=0-5\r\n\r\n"}, 200, ""},
      {"a last position past the end", {get + "Range: bytes=90-1000\r\n\r\n"}, 206, "bytes 90-99/100"},
      {"a last position of 21 digits", {get + "Range: bytes=90-999999999999999999999\r\n\r\n"}, 206,
       "bytes 90-99/100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(PortOf(server.base_url()));
    ASSERT_TRUE(client.Handshake());
    for (const std::string& write : c.writes) {
      client.Send(write);
      // Not needed for the records to be apart; it lets the server read each one on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client.ReadStatus(), c.status) << server.Output();
  }
  const auto ranged = Client(server)->Get("/core/ZelkRelease.txt", {{"Range", "bytes=90-999999999999999999999"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 90-99/100");
  EXPECT_EQ(ranged->body, std::string(10, 'r'));
}

// --- Slow clients: they hold connections, never the server.

// Connections that complete the handshake and then send a request head a byte a second, more of
// them than the threads an untuned server would have: an ordinary GET is answered meanwhile, the
// server cuts them once their head has taken too long, and SIGTERM ends it within seconds.
TEST_F(ServeHardeningTest, SlowClientsDelayNeitherOtherClientsNorTheStop) {
  std::signal(SIGPIPE, SIG_IGN);
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  constexpr int kSlowClients = 24;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    // Half of them never even start TLS.
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->Handshake());
    }
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string head = "GET /core/ZelkRelease.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t i = 0; trickling.load() && i < head.size(); ++i) {
      for (int c = 0; c < kSlowClients; c += 2) slow[c]->Send(std::string(1, head[i]));
      for (int tick = 0; tick < 10 && trickling.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });

  // Within the launcher's own 20 s transfer limit (an untuned server took 38 s here).
  ExpectServes(server);

  EXPECT_TRUE(WaitUntil([&] { return slow[0]->ClosedByServer(std::chrono::milliseconds(0)); },
                        std::chrono::seconds(25)))
      << "a request head that takes longer than its limit is cut";
  EXPECT_TRUE(slow[1]->ClosedByServer(std::chrono::seconds(15))) << "so is a handshake that never starts";

  // Fresh slow clients for the stop.
  std::vector<std::unique_ptr<RawClient>> hanging;
  for (int i = 0; i < kSlowClients; ++i) {
    hanging.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    if (i % 2 == 0 && hanging.back()->Handshake()) hanging.back()->Send("GET /core/Zel");
  }
  const auto stop_started = Clock::now();
  const int status = server.Stop(SIGTERM);
  const auto stop_took = Clock::now() - stop_started;
  trickling.store(false);
  trickle.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Output();
  EXPECT_LT(stop_took, std::chrono::seconds(8)) << "SIGTERM waited for slow clients";
}

// A crowd that fills every connection place without ever starting its requests cannot keep out a
// client that sends its request at once: it takes the place of the one that has waited longest.
TEST_F(ServeHardeningTest, ACrowdOfIdleConnectionsCannotKeepOutAPromptClient) {
  std::signal(SIGPIPE, SIG_IGN);
  ServeProcess server(release, data, {"--max-connections", "64"});
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 80; ++i) crowd.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
  // Served once the crowd has idled for a moment, well before its handshakes would time out.
  EXPECT_TRUE(WaitUntil([&] {
    const auto response = Client(server, 2)->Get("/core/ZelkRelease.txt");
    return response && response->status == 200;
  }, std::chrono::seconds(5)));
  EXPECT_NE(server.Output().find("a new connection needed its place"), std::string::npos) << server.Output();
}

// When every place holds a request in progress (here uploads that stall mid-body), one more
// connection is closed at once instead of waiting behind them, and the server serves again once
// they have gone.
TEST_F(ServeHardeningTest, ConnectionsBeyondTheCapAreClosedAtOnceWhenNoneIsIdle) {
  std::signal(SIGPIPE, SIG_IGN);
  ServeProcess server(release, data, {"--api-key", "k", "--max-connections", "64"});
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 64; ++i) {
    crowd.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    ASSERT_TRUE(crowd.back()->Handshake());
    crowd.back()->Send(PostHead("k", "Content-Length: 1000\r\n") + "{\"a\":");
  }
  ASSERT_TRUE(WaitUntil([&] {
    RawClient extra(PortOf(server.base_url()));
    return extra.ClosedByServer(std::chrono::milliseconds(300));
  }, std::chrono::seconds(8)));
  EXPECT_NE(server.Output().find("connections are open"), std::string::npos) << server.Output();
  crowd.clear();
  ASSERT_TRUE(WaitUntil([&] {
    const auto response = Client(server, 5)->Get("/core/ZelkRelease.txt");
    return response && response->status == 200;
  }));
}

// Every connection place held by requests that need no key and never end (downloads never read,
// key forms sent a byte at a time): after a while one gives its place to a new client.
TEST_F(ServeHardeningTest, SlowRequestsThatNeedNoKeyCannotLockOthersOut) {
  std::signal(SIGPIPE, SIG_IGN);
  WriteFile(release / "big.zip", std::string(32 << 20, 'b'));
  ServeProcess server(release, data, {"--max-connections", "16"});
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    ASSERT_TRUE(crowd.back()->Handshake());
    crowd.back()->Send(i % 2 == 0 ? "GET /big.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  : "POST /_dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\nkey=");
  }
  EXPECT_TRUE(WaitUntil([&] {
    const auto response = Client(server, 2)->Get("/core/ZelkRelease.txt");
    return response && response->status == 200;
  }, std::chrono::seconds(20)));
  EXPECT_NE(server.Output().find("which needs no key, took longer than 5 s"), std::string::npos) << server.Output();
}

// More clients than TLS sessions, each holding an unfinished head of 30 KiB: the server's memory
// stays bounded by its session budget (134 MiB measured), and a prompt client is still served.
// How many of them are held at once depends on how fast this process makes them (a session that
// sends nothing for 2 s after its handshake is ended), so only the bounds are checked.
TEST_F(ServeHardeningTest, ClientsHoldingHalfHeadsCostBoundedMemory) {
  std::signal(SIGPIPE, SIG_IGN);
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  const std::string half_head = "GET /core/ZelkRelease.txt HTTP/1.1\r\nX-Pad: " + std::string(30 * 1024, 'p');
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 1'200; ++i) {
    crowd.push_back(std::make_unique<RawClient>(PortOf(server.base_url())));
    if (crowd.back()->Handshake()) crowd.back()->Send(half_head);
  }
  ExpectServes(server);
  EXPECT_LT(PeakMemory(server.pid()), 200u * 1024 * 1024);
}

// --- Start-up refusals and secrets.

TEST_F(ServeHardeningTest, RefusesADataFolderInsideTheReleaseFolder) {
  for (const fs::path& inside : {release / "data", release / "core" / "x" / "y", release}) {
    SCOPED_TRACE(inside);
    const ToolResult result = RunReleaseTool({"serve", "--release", release.string(), "--data", inside.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("is inside the release folder"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(inside / "api_key"));
    EXPECT_FALSE(fs::exists(inside / "tls"));
  }
  fs::create_directory_symlink(release / "core", folder / "linked");
  const ToolResult linked =
      RunReleaseTool({"serve", "--release", release.string(), "--data", (folder / "linked" / "d").string()});
  EXPECT_EQ(linked.exit_code, 1) << "a link into the release folder is no way around it";
}

TEST_F(ServeHardeningTest, AnEmptyKeyFileIsReplacedByANewKey) {
  fs::create_directories(data);
  WriteFile(data / "api_key", "");
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  EXPECT_FALSE(server.api_key().empty());
  EXPECT_EQ(ReadFile(data / "api_key"), server.api_key() + "\n");
}

// The publisher key is chosen the way the upload key is (option, environment, else a key file the
// data folder makes once, 0600), and may never be the upload key itself.
TEST_F(ServeHardeningTest, ThePublisherKeyIsAKeyOfItsOwn) {
  {
    ServeProcess made(release, data);
    ASSERT_TRUE(made.started());
    EXPECT_EQ(made.publisher_key().size(), 32u);
    EXPECT_NE(made.publisher_key(), made.api_key());
    EXPECT_EQ(ReadFile(data / "publisher_key"), made.publisher_key() + "\n");
    EXPECT_EQ(fs::status(data / "publisher_key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string kept = ReadFile(data / "publisher_key");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string expected;
  } choices[] = {
      {"the key file", {}, {}, kept.substr(0, kept.size() - 1)},
      {"the option", {"--publisher-key", "from-option"}, {{"ZELK_PUBLISHER_KEY", "from-environment"}}, "from-option"},
      {"the environment", {}, {{"ZELK_PUBLISHER_KEY", "from-environment"}}, "from-environment"},
  };
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.name);
    ServeProcess server(release, data, choice.arguments, choice.environment);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.publisher_key(), choice.expected);
  }
  EXPECT_EQ(ReadFile(data / "publisher_key"), kept) << "a key given is not written over the made one";

  const ToolResult same = RunReleaseTool({"serve", "--release", release.string(), "--data", data.string(),
                                          "--api-key", "one-key", "--publisher-key", "one-key"});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_NE(same.output.find("the publisher key is the launchers' upload key"), std::string::npos) << same.output;
}

// Everything in the data folder is its owner's only: from the first start, and after a start over
// a folder an older version left readable to all, with a log line for every mode tightened.
// A link in the folder is not followed.
TEST_F(ServeHardeningTest, TheDataFolderAndEverythingInItAreTheOwnersOnly) {
  const auto private_modes = [&] {
    std::vector<std::string> open;
    if (fs::status(data).permissions() != fs::perms::owner_all) open.push_back(data.string());
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      const fs::perms mode = entry.symlink_status().permissions();
      const bool folder = entry.is_directory() && !entry.is_symlink();
      if (!entry.is_symlink() && mode != (folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)) {
        open.push_back(entry.path().string());
      }
    }
    return open;
  };
  const auto post_record = [&](const ServeProcess& server) {
    const auto response = Client(server)->Post(kAnalyticsBulkPath, {{"ApiKey", server.api_key()}},
                                               "{\"step_type\":\"class InstallStep\"}\n", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
  };
  {
    ServeProcess server(release, data);
    ASSERT_TRUE(server.started());
    post_record(server);
    EXPECT_TRUE(fs::exists(data / "analytics.sqlite3-wal"));
    EXPECT_EQ(private_modes(), std::vector<std::string>{});
    EXPECT_EQ(server.Output().find("Tightened"), std::string::npos) << server.Output();
  }

  // As an older version left it.
  WriteFile(folder / "outside.txt", "not the server's");
  fs::permissions(folder / "outside.txt", static_cast<fs::perms>(0644));
  fs::create_symlink(folder / "outside.txt", data / "link");
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), static_cast<fs::perms>(entry.is_directory() ? 0755 : 0644));
  }
  fs::permissions(data, static_cast<fs::perms>(0755));
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  post_record(server);
  EXPECT_EQ(private_modes(), std::vector<std::string>{});
  EXPECT_EQ(fs::status(folder / "outside.txt").permissions(), static_cast<fs::perms>(0644))
      << "the link was followed out of the folder";
  const std::string output = server.Output();
  for (const std::string& line : {"Tightened " + data.string() + " from 0755 to 0700\n",
                                 "Tightened " + (data / "analytics.sqlite3").string() + " from 0644 to 0600\n",
                                 "Tightened " + (data / "publisher_key").string() + " from 0644 to 0600\n",
                                 "Tightened " + (data / "tls").string() + " from 0755 to 0700\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
}

// A tmpfs of `size` bytes over `folder`; unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, size_t size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = RunCommand({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(size), "tmpfs",
                           folder.string()}).exit_code == 0;
  }
  ~SmallDisk() {
    if (mounted_) RunCommand({"umount", "-l", folder_.string()});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// The first start on a full disk fails, leaving no empty or partial key file, and the next start
// with space goes ahead: once with the local CA to make, once with certificates given, where the
// API key is the first file written.
TEST_F(ServeHardeningTest, AFullDiskAtTheFirstStartLeavesNoEmptySecretBehind) {
  const fs::path given = folder / "given";
  {
    ServeProcess server(release, given);
    ASSERT_TRUE(server.started());
  }
  const std::vector<std::string> with_certificates{"--cert", (given / "tls" / "server.pem").string(),
                                                   "--cert-key", (given / "tls" / "server.key").string()};
  for (const bool local_ca : {true, false}) {
    SCOPED_TRACE(local_ca ? "local CA" : "certificates given");
    const fs::path disk_folder = folder / (local_ca ? "disk-ca" : "disk-given");
    SmallDisk disk(disk_folder, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a mount namespace)";
    const fs::path data_folder = disk_folder / "data";
    fs::create_directories(data_folder);
    {
      std::ofstream filler(disk_folder / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {}
    }
    std::vector<std::string> arguments{"serve", "--release", release.string(), "--data", data_folder.string()};
    if (!local_ca) arguments.insert(arguments.end(), with_certificates.begin(), with_certificates.end());
    const ToolResult full = RunReleaseTool(arguments);
    EXPECT_EQ(full.exit_code, 1) << full.output;
    for (const auto& entry : fs::recursive_directory_iterator(data_folder)) {
      if (entry.is_directory()) continue;
      EXPECT_GT(entry.file_size(), 0u) << entry.path() << " was left empty";
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
      EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path() << ": a temporary file";
    }

    fs::remove(disk_folder / "filler");
    ServeProcess server(release, data_folder, local_ca ? std::vector<std::string>{} : with_certificates);
    ASSERT_TRUE(server.started()) << "the next start, with space, goes ahead";
    EXPECT_EQ(ReadFile(data_folder / "api_key"), server.api_key() + "\n");
  }
}

// --- The report over a store anyone could have written.

TEST_F(ServeHardeningTest, ReportSurvivesHostileRecordsInTheStore) {
  fs::create_directories(data);
  // A store written by another program: the table without the server's NOT NULL constraints.
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open((data / "analytics.sqlite3").c_str(), &database), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(database, "CREATE TABLE records (id INTEGER PRIMARY KEY, upload, received_at, record)",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string deep_object = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::string deep_within = [] {
    std::string text = "{\"step_type\":\"class Deep\",\"result\":";
    for (int i = 0; i < 30; ++i) text += "{\"x\":";
    text += "1";
    for (int i = 0; i < 30; ++i) text += "}";
    return text + "}";
  }();
  const struct {
    const char* received_at;            // nullptr: NULL
    std::optional<std::string> record;  // nothing: NULL
  } rows[] = {
      {"2026-01-01T00:00:00.000Z", deep_object},
      {"2026-01-01T00:00:00.000Z", std::string(200000, '[')},
      {"2026-01-01T00:00:00.000Z", deep_within},
      {nullptr, std::string(R"({"step_type":"class NoTime","result":"succeeded"})")},
      {"2026-01-01T00:00:00.000Z", std::nullopt},
      {"2026-01-01T00:00:00.000Z", std::string("{\"result\":{\"x\":\"\xff\xfe\"}}")},
      {"2026-01-01T00:00:00.000Z", "{\"result\":\"" + std::string(60000, 'y') + "\"}"},
      {"2026-01-01T00:00:00.000Z", "{\"result\":\"" + std::string(2 << 20, 'z') + "\"}"},
      {"2026-01-01T00:00:00.000Z",
       std::string(R"({"step_type":"class Huge","step_duration":1e308,"result":[1,{"a":null}]})")},
      {"\x1b[2J", std::string(R"({"step_type":"\u001b[31mred","date":"\u009b1m"})")},
  };
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(database, "INSERT INTO records (upload, received_at, record) VALUES (1, ?, ?)",
                               -1, &insert, nullptr), SQLITE_OK);
  for (const auto& row : rows) {
    if (row.received_at != nullptr) {
      sqlite3_bind_text(insert, 1, row.received_at, -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(insert, 1);
    }
    if (row.record) {
      sqlite3_bind_text(insert, 2, row.record->data(), static_cast<int>(row.record->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(insert, 2);
    }
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(sqlite3_exec(database, "INSERT INTO records (upload, received_at, record) VALUES ('x', 42, x'00ff7b7d')",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(database);

  const ToolResult report = RunReleaseTool({"report", "--data", data.string()});
  ASSERT_EQ(report.exit_code, 0) << report.output.substr(0, 2000);
  EXPECT_NE(report.output.find("(unreadable record)"), std::string::npos);
  EXPECT_NE(report.output.find("Deep"), std::string::npos) << "a record within the bounds is shown";
  EXPECT_NE(report.output.find("NoTime"), std::string::npos);
  EXPECT_NE(report.output.find("Huge"), std::string::npos);
  EXPECT_EQ(report.output.find('\x1b'), std::string::npos) << "no terminal control from a record";
  std::istringstream lines(report.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 2000u) << "a huge record stretches no line: " << line.substr(0, 100);
  }

  const fs::path page = folder / "dashboard.html";
  const ToolResult html = RunReleaseTool({"report", "--data", data.string(), "--html", page.string()});
  ASSERT_EQ(html.exit_code, 0) << html.output.substr(0, 2000);
  EXPECT_NE(ReadFile(page).find("stored records could not be read."), std::string::npos);
}

// --- A GET answers the file it opened, even when a publish replaces it meanwhile.

TEST_F(ServeHardeningTest, AnswerIsTheFileOpenedEvenWhenItIsReplacedMidway) {
  std::string original(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 13 % 251);
  const fs::path served = release / "zelk" / "Zelk-1.0.zip";
  fs::create_directories(served.parent_path());
  WriteFile(served, original);
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());

  std::string body;
  bool replaced = false;
  httplib::Headers response_headers;
  const auto response = Client(server)->Get(
      "/zelk/Zelk-1.0.zip",
      [&](const httplib::Response& answer) {
        response_headers = answer.headers;
        return true;
      },
      [&](const char* data, size_t length) {
        body.append(data, length);
        if (!replaced) {
          // A publish: a shorter file renamed over the path while the answer is under way.
          WriteFile(served.string() + ".new", "short");
          fs::rename(served.string() + ".new", served);
          replaced = true;
        }
        return true;
      });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Length"), std::to_string(original.size()));
  EXPECT_TRUE(body == original) << "got " << body.size() << " bytes";
  EXPECT_EQ(Client(server)->Get("/zelk/Zelk-1.0.zip")->body, "short") << "the next GET sees the new file";
}

}  // namespace
