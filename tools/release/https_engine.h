// The HTTPS side of `zelk-release serve`, on Boost.Beast over Asio with OpenSSL: one event loop in
// which every connection is a coroutine, so a connection that waits costs its socket, its TLS
// session and a few KiB, not a thread. Routes run on a small pool of their own, since a store
// write waits for the disk.
//
// Every limit holds before a route (and so before a key) sees a request:
//   head        request line and header lines: at most `max_head_bytes` and `max_header_lines`,
//               CR LF line ends only, all within `head_seconds` of its first byte; else 431 (too
//               big), 400 (malformed) or the connection is closed (too slow)
//   body        only where the head check allows one, and at most that many bytes as they arrive
//               on the wire, whatever the framing (413); a compressed body is refused (415); all
//               of it within `body_seconds` of the head's end, else the connection is closed
//   reads       each read waits at most `read_seconds`; an idle connection between requests at
//               most `idle_seconds`; a TLS handshake at most `head_seconds`
//   writes      each write waits at most `write_seconds`
//   connections at most `max_connections` at once (fewer when the open-file limit allows no
//               more), of which at most `max_tls_sessions` have begun TLS: a connection costs a
//               few KiB until its client sends a byte, its TLS session some 80 KiB after. One more
//               takes the place of the connection that has owed a request head the longest, when
//               that has lasted `min_wait_before_eviction_ms`; else of the one longest in a request
//               that needs no key (a download never read, a form sent a byte at a time), when that
//               has lasted `min_request_before_eviction_seconds`; else it is closed at once. A
//               keyed request (HeadVerdict::keyed) is never ended for another
//   answers     a 4xx ends its connection; TCP_NODELAY on every connection
//   stop        Shutdown() ends idle connections at once and requests in progress after
//               `stop_grace_seconds`; Run() returns once every connection is gone
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ServeLimits {
  size_t max_head_bytes = 32 * 1024;
  size_t max_header_lines = 64;
  size_t max_body_bytes = 16 * 1024 * 1024;
  int head_seconds = 10;
  int body_seconds = 60;
  int read_seconds = 10;
  int write_seconds = 10;
  int idle_seconds = 2;
  size_t max_connections = 16'000;
  size_t max_tls_sessions = 1'024;
  int min_wait_before_eviction_ms = 500;
  int min_request_before_eviction_seconds = 5;
  size_t max_requests_per_connection = 100;
  int stop_grace_seconds = 2;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first value of header `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  // The first value of query parameter `name`.
  std::optional<std::string> Param(std::string_view name) const;
};

// A release file answered from an open descriptor: `length` bytes from `first`.
struct FileBody {
  explicit FileBody(int descriptor) : descriptor(descriptor) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int descriptor;
  uint64_t first = 0;
  uint64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::shared_ptr<FileBody> file;  // instead of `body` when set

  void Set(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
  void Content(int answer_status, std::string text, const std::string& type);
};

// What the head of a request earns before its body is read.
struct HeadVerdict {
  int status = 0;           // a refusal (answered, and the connection closed), or 0
  std::string reason;       // the refusal's text
  size_t max_body_bytes = 0;  // the body this request may have
  bool keyed = false;         // it proved a key: no new connection ends it
};

// "%2e%2E/a%20b" -> "../a b"; a bad escape stays as it is. `plus_is_space` for form and query text.
std::string PercentDecode(std::string_view text, bool plus_is_space);
// "a=1&b=x%20y" -> {{"a", "1"}, {"b", "x y"}}
std::vector<std::pair<std::string, std::string>> ParseFormText(std::string_view text);

class HttpsEngine {
 public:
  using LogLine = std::function<void(const std::string& line)>;
  using HeadCheck = std::function<HeadVerdict(const HttpRequest& head)>;
  using Handler = std::function<HttpResponse(const HttpRequest& request)>;

  // Loads the certificate chain and key (PEM); is_valid() says whether that worked.
  HttpsEngine(const std::filesystem::path& certificate, const std::filesystem::path& key,
              const ServeLimits& limits, LogLine log, HeadCheck head_check, Handler handler);
  ~HttpsEngine();
  HttpsEngine(const HttpsEngine&) = delete;
  HttpsEngine& operator=(const HttpsEngine&) = delete;

  bool is_valid() const;
  // Listens on `address`:`port` (0: any free port); the port, or 0 when it cannot.
  int Bind(const std::string& address, int port);
  // Serves until Shutdown(); returns once every connection has ended.
  void Run();
  // Safe from any thread, before or during Run().
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
