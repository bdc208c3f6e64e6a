// The HTTPS side of `zelk-release serve`, built to face clients that misbehave on purpose. It is
// an httplib::Server whose connections it handles itself: its own TLS on a non-blocking socket
// and its own request loop around httplib's request parsing and routing, so that every limit
// below holds before any route (and so before the API key is looked at) sees a request.
//
//   head        request line and header lines: at most `max_head_bytes` and `max_header_lines`,
//               all within `head_seconds` of its first byte; else 431 (too big) or the
//               connection is closed (too slow)
//   body        at most `max_body_bytes` as it arrives on the wire, whatever its framing
//               (Content-Length or chunked), else 413 and the connection is closed; all of it
//               within `body_seconds` of the head's end, else the connection is closed
//   reads       each read waits at most `read_seconds`; an idle connection between requests at
//               most `idle_seconds`; a TLS handshake at most `head_seconds`
//   writes      each write waits at most `write_seconds`
//   connections at most `max_connections` at once, each on a thread of its own. One more takes
//               the place of the connection that has owed a request head (in its handshake,
//               idle between requests or sending its head) the longest, when that has lasted
//               `min_wait_before_eviction_ms`; else it is closed at once, unanswered. So a crowd
//               of slow clients costs a bounded number of threads and cannot keep a client that
//               sends its request at once from being served
//   stop        Shutdown() ends idle connections at once and requests in progress after
//               `stop_grace_seconds`; listen_after_bind() returns once every connection is gone
//
// Refusals that need no body (a content encoding, a declared length over the limit, a missing
// key) are the routes' business: they answer from the pre-routing handler and call
// CloseAfterThisRequest(), since the body was never read.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>

struct ServeLimits {
  size_t max_head_bytes = 32 * 1024;
  size_t max_header_lines = 64;
  size_t max_body_bytes = 16 * 1024 * 1024;
  int head_seconds = 10;
  int body_seconds = 60;
  int read_seconds = 10;
  int write_seconds = 10;
  int idle_seconds = 2;
  size_t max_connections = 64;
  int min_wait_before_eviction_ms = 500;
  size_t max_requests_per_connection = 100;
  int stop_grace_seconds = 2;
};

class GuardedHttpsServer : public httplib::Server {
 public:
  using LogLine = std::function<void(const std::string& line)>;

  // Loads the certificate chain and key (PEM); is_valid() says whether that worked.
  GuardedHttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                     const ServeLimits& limits, LogLine log);
  ~GuardedHttpsServer() override;

  bool is_valid() const override;

  // Ends the server: see "stop" above. Safe from any thread; like stop(), it acts only on a
  // server that runs.
  void Shutdown();
  // After bind: lets the kernel queue more connections than httplib's default of 5, so a burst
  // of clients is accepted instead of waiting for their connection attempts to be repeated.
  bool WidenBacklog();

  // From a route or the pre-routing handler: the connection closes once this answer is sent.
  static void CloseAfterThisRequest();
  // From the logger: true when the request being logged was refused by the limits above (the
  // refusal is logged by this class itself).
  static bool RequestRefusedByLimits();

  const ServeLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t socket) override;

  struct TlsContext;
  class Connection;
  class ConnectionPool;

  // Ends the connection that has owed a request head the longest, if any has for a while.
  bool EvictSlowestConnection();

  ServeLimits limits_;
  LogLine log_;
  TlsContext* tls_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  std::list<Connection*> connections_;
};
