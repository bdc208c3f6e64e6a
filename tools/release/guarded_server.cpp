#include "guarded_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the request being handled on this thread was refused for, and whether its connection
// ends after it: set by the connection loop and the routes, read by the logger.
thread_local bool t_close_after_request = false;
thread_local bool t_request_refused = false;
// Set while the listening thread runs a connection it has no room for.
thread_local bool t_over_capacity = false;

// Connections waiting to be accepted; httplib itself asks for 5.
constexpr int kListenBacklog = 256;
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// How long, and for how many bytes, a refused request's connection is read and dropped before it
// is closed.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kMaxLingerBytes = 64 * 1024 * 1024;

std::string PeerAddress(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

void AddressAndPort(int socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int result = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size)
                          : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  ip.clear();
  port = 0;
  if (result != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    port = ntohs(ipv4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    port = ntohs(ipv6->sin6_port);
  }
  ip = text;
}

const char* ReasonText(int status) {
  switch (status) {
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

}  // namespace

struct GuardedHttpsServer::TlsContext {
  SSL_CTX* context = nullptr;
  ~TlsContext() { SSL_CTX_free(context); }
};

// One client connection: the TLS session on a non-blocking socket and the limits of the request
// in progress. httplib reads the request head a byte at a time, so the bytes handed out are
// exactly the ones it parsed and the head's end is seen where it really is.
class GuardedHttpsServer::Connection : public httplib::Stream {
 public:
  Connection(GuardedHttpsServer& server, int socket, SSL* tls)
      : server_(server), limits_(server.limits_), socket_(socket), tls_(tls), buffer_(16 * 1024) {
    std::lock_guard lock(server_.connections_mutex_);
    server_.connections_.push_back(this);
    waiting_since_ = Clock::now();
  }

  ~Connection() { Unlist(); }

  // Off the server's list; done before the socket is closed, so that an eviction never touches
  // a descriptor that has been reused.
  void Unlist() {
    std::lock_guard lock(server_.connections_mutex_);
    server_.connections_.remove(this);
  }

  bool evicted() const { return evicted_.load(); }

  // Under connections_mutex_: since when the client has owed this server a request head (during
  // the handshake, between requests and while the head arrives); nothing while a request is
  // read, handled or answered.
  std::optional<Clock::time_point> waiting_since() const { return waiting_since_; }
  // Under connections_mutex_: ends the connection from another thread (its waits wake up).
  void Evict() {
    evicted_ = true;
    shutdown(socket_, SHUT_RDWR);
  }

  bool Handshake() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(tls_);
      if (result == 1) return true;
      const int error = SSL_get_error(tls_, result);
      if (error == SSL_ERROR_WANT_READ && Wait(POLLIN, deadline, true)) continue;
      if (error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, deadline, true)) continue;
      return false;
    }
  }

  // Waits for the first byte of the next request, at most the idle time; false when none comes
  // or the server stops.
  bool WaitForRequest() {
    if (position_ < length_ || SSL_pending(tls_) > 0) return true;
    return Wait(POLLIN, Clock::now() + std::chrono::seconds(limits_.idle_seconds), true);
  }

  void BeginRequest() {
    SetWaiting(true);
    head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    line_bytes_ = 0;
    body_bytes_ = 0;
    refused_status_ = 0;
    head_deadline_ = Clock::now() + std::chrono::seconds(limits_.head_seconds);
  }

  int refused_status() const { return refused_status_; }
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }

  // The refusal's answer, written past the suppression that hid httplib's own.
  void AnswerRefusal() {
    const std::string answer = "HTTP/1.1 " + std::to_string(refused_status_) + " " +
                               ReasonText(refused_status_) +
                               "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const int status = refused_status_;
    refused_status_ = 0;
    WriteAll(answer.data(), answer.size());
    refused_status_ = status;
  }

  // Ends the session. With `linger` (the client may still be sending a body this server never
  // read) the sending side is closed first and what still arrives is read and dropped for a
  // moment: closing over unread bytes would reset the connection, and a reset can reach the
  // client before it has read the answer.
  void Close(bool linger) {
    Unlist();
    ERR_clear_error();
    if (!failed_) SSL_shutdown(tls_);
    SSL_free(tls_);
    if (linger) {
      shutdown(socket_, SHUT_WR);
      const Clock::time_point deadline = Clock::now() + kLinger;
      std::vector<char> drop(64 * 1024);
      size_t dropped = 0;
      while (dropped < kMaxLingerBytes && Wait(POLLIN, deadline, false)) {
        const ssize_t count = recv(socket_, drop.data(), drop.size(), 0);
        if (count <= 0 && !(count < 0 && (errno == EAGAIN || errno == EINTR))) break;
        if (count > 0) dropped += static_cast<size_t>(count);
      }
    }
    close(socket_);
  }

  // httplib::Stream
  bool is_readable() const override { return !failed_ && refused_status_ == 0; }
  bool is_writable() const override { return !failed_ && refused_status_ == 0; }

  ssize_t read(char* data, size_t size) override {
    if (failed_ || refused_status_ != 0) return -1;
    if (position_ == length_) {
      const ssize_t filled = Fill();
      if (filled <= 0) return filled;
    }
    size_t count = std::min(size, length_ - position_);
    if (head_) {
      count = CountHead(count);
      if (refused_status_ != 0) return -1;
    } else {
      body_bytes_ += count;
      if (body_bytes_ > limits_.max_body_bytes) {
        Refuse(413, "its body passes " + std::to_string(limits_.max_body_bytes) + " bytes");
        return -1;
      }
    }
    std::copy_n(buffer_.data() + position_, count, data);
    position_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (failed_ || refused_status_ != 0) return -1;
    return WriteAll(data, size) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressAndPort(socket_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressAndPort(socket_, false, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // Hands out at most `count` buffered bytes of the head, up to and including the line feed of
  // the empty line that ends it, and applies the head limits to them.
  size_t CountHead(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const char byte = buffer_[position_ + i];
      ++head_bytes_;
      ++line_bytes_;
      if (head_bytes_ > limits_.max_head_bytes) {
        Refuse(431, "its head passes " + std::to_string(limits_.max_head_bytes) + " bytes");
        return 0;
      }
      if (byte != '\n') continue;
      const bool empty_line = line_bytes_ <= 2 && (line_bytes_ == 1 || buffer_[position_ + i - 1] == '\r');
      line_bytes_ = 0;
      if (empty_line) {
        head_ = false;
        SetWaiting(false);
        body_deadline_ = Clock::now() + std::chrono::seconds(limits_.body_seconds);
        return i + 1;
      }
      // The request line and up to max_header_lines header lines.
      if (++head_lines_ > limits_.max_header_lines + 1) {
        Refuse(431, "its head passes " + std::to_string(limits_.max_header_lines) + " header lines");
        return 0;
      }
    }
    return count;
  }

  void Refuse(int status, const std::string& reason) {
    refused_status_ = status;
    t_request_refused = true;
    server_.log_("Refused a request from " + PeerAddress(socket_) + " with " +
                 std::to_string(status) + ": " + reason);
  }

  void Fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    failure_ = evicted_.load() ? "it sent no request head for a while and a new connection needed its place"
                               : reason;
  }

 public:
  // After a request: the client owes the next head from now on.
  void SetWaiting(bool waiting) {
    std::lock_guard lock(server_.connections_mutex_);
    if (waiting) {
      waiting_since_ = Clock::now();
    } else {
      waiting_since_.reset();
    }
  }

 private:

  ssize_t Fill() {
    const Clock::time_point deadline = std::min(
        head_ ? head_deadline_ : body_deadline_, Clock::now() + std::chrono::seconds(limits_.read_seconds));
    for (;;) {
      ERR_clear_error();
      const int result = SSL_read(tls_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (result > 0) {
        position_ = 0;
        length_ = static_cast<size_t>(result);
        return result;
      }
      const int error = SSL_get_error(tls_, result);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notice
      if ((error == SSL_ERROR_WANT_READ && Wait(POLLIN, deadline, false)) ||
          (error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, deadline, false))) {
        continue;
      }
      if (!failed_) {
        const Clock::time_point now = Clock::now();
        Fail(head_ && now >= head_deadline_
                 ? "its request head took longer than " + std::to_string(limits_.head_seconds) + " s"
             : !head_ && now >= body_deadline_
                 ? "its request body took longer than " + std::to_string(limits_.body_seconds) + " s"
                 : "a read failed or waited longer than " + std::to_string(limits_.read_seconds) + " s");
      }
      return -1;
    }
  }

  bool WriteAll(const char* data, size_t size) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits_.write_seconds);
    while (size > 0) {
      ERR_clear_error();
      const int result = SSL_write(tls_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (result > 0) {
        data += result;
        size -= static_cast<size_t>(result);
        continue;
      }
      const int error = SSL_get_error(tls_, result);
      if ((error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, deadline, false)) ||
          (error == SSL_ERROR_WANT_READ && Wait(POLLIN, deadline, false))) {
        continue;
      }
      Fail("a write failed or waited longer than " + std::to_string(limits_.write_seconds) + " s");
      return false;
    }
    return true;
  }

  // Polls the socket for `events` until `deadline`, looking at the server's stop in between:
  // `idle` waits end with it at once, the others once the stop's grace has passed.
  bool Wait(short events, Clock::time_point deadline, bool idle) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (server_.stopping_.load()) {
        if (idle) return false;
        if (stop_deadline_ == Clock::time_point()) {
          stop_deadline_ = now + std::chrono::seconds(limits_.stop_grace_seconds);
        }
        if (now >= stop_deadline_) return false;
      }
      if (now >= deadline) return false;
      const auto slice = std::min<Clock::duration>(deadline - now, kStopCheck);
      pollfd poll_socket{socket_, events, 0};
      const int ready = poll(&poll_socket, 1,
                             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  GuardedHttpsServer& server_;
  const ServeLimits& limits_;
  int socket_;
  SSL* tls_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t length_ = 0;

  bool head_ = true;
  size_t head_bytes_ = 0;
  size_t head_lines_ = 0;
  size_t line_bytes_ = 0;
  size_t body_bytes_ = 0;
  Clock::time_point head_deadline_;
  Clock::time_point body_deadline_;
  Clock::time_point stop_deadline_;
  int refused_status_ = 0;
  bool failed_ = false;
  std::string failure_;
  std::optional<Clock::time_point> waiting_since_;  // under connections_mutex_
  std::atomic<bool> evicted_{false};
};

// A fixed set of threads, one per connection. A connection that finds them all busy takes the
// place of the connection that has owed a request head the longest, when one has for a while;
// else it is handled (closed) on the listening thread at once.
class GuardedHttpsServer::ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool(size_t threads, std::function<bool()> evict) : evict_(std::move(evict)) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_ && busy_ + tasks_.size() < threads_.size() + evicted_) {
        tasks_.push_back(std::move(task));
        changed_.notify_one();
        return;
      }
      // One place per eviction: the evicted connection's thread takes this task once it ends.
      if (!ended_ && evicted_ < threads_.size() && evict_()) {
        ++evicted_;
        tasks_.push_back(std::move(task));
        return;
      }
    }
    t_over_capacity = true;
    task();
    t_over_capacity = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ended_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        ++busy_;
      }
      task();
      std::lock_guard lock(mutex_);
      --busy_;
      if (evicted_ > 0) --evicted_;
      if (!tasks_.empty()) changed_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  size_t busy_ = 0;
  size_t evicted_ = 0;  // evictions whose connection has not ended yet
  bool ended_ = false;
  std::function<bool()> evict_;
  std::vector<std::thread> threads_;
};

GuardedHttpsServer::GuardedHttpsServer(const std::filesystem::path& certificate,
                                       const std::filesystem::path& key, const ServeLimits& limits,
                                       LogLine log)
    : limits_(limits), log_(std::move(log)), tls_(new TlsContext) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context != nullptr) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
      SSL_CTX_free(context);
      context = nullptr;
    }
  }
  tls_->context = context;
  ERR_clear_error();
  new_task_queue = [this] {
    return new ConnectionPool(limits_.max_connections, [this] { return EvictSlowestConnection(); });
  };
  set_payload_max_length(limits_.max_body_bytes);
  set_keep_alive_timeout(limits_.idle_seconds);
  set_read_timeout(limits_.read_seconds);
  set_write_timeout(limits_.write_seconds);
}

GuardedHttpsServer::~GuardedHttpsServer() { delete tls_; }

bool GuardedHttpsServer::is_valid() const { return tls_->context != nullptr; }

void GuardedHttpsServer::Shutdown() {
  stopping_.store(true);
  stop();
}

bool GuardedHttpsServer::WidenBacklog() {
  const socket_t socket = svr_sock_;
  return socket != INVALID_SOCKET && ::listen(socket, kListenBacklog) == 0;
}

bool GuardedHttpsServer::EvictSlowestConnection() {
  std::lock_guard lock(connections_mutex_);
  const Clock::time_point now = Clock::now();
  Connection* slowest = nullptr;
  Clock::time_point since = now - std::chrono::milliseconds(limits_.min_wait_before_eviction_ms);
  for (Connection* connection : connections_) {
    const auto waiting = connection->waiting_since();
    if (waiting && *waiting <= since) {
      since = *waiting;
      slowest = connection;
    }
  }
  if (slowest == nullptr) return false;
  slowest->Evict();
  return true;
}

void GuardedHttpsServer::CloseAfterThisRequest() { t_close_after_request = true; }

bool GuardedHttpsServer::RequestRefusedByLimits() { return t_request_refused; }

bool GuardedHttpsServer::process_and_close_socket(socket_t socket) {
  if (t_over_capacity || stopping_.load()) {
    if (t_over_capacity) {
      log_("Refused a connection from " + PeerAddress(socket) + ": " +
           std::to_string(limits_.max_connections) + " connections are open");
    }
    close(socket);
    return true;
  }
  const int flags = fcntl(socket, F_GETFL);
  SSL* tls = SSL_new(tls_->context);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0 || tls == nullptr ||
      SSL_set_fd(tls, socket) != 1) {
    if (tls != nullptr) SSL_free(tls);
    close(socket);
    return false;
  }
  Connection connection(*this, socket, tls);
  bool linger = false;
  if (connection.Handshake()) {
    for (size_t count = 0; count < limits_.max_requests_per_connection; ++count) {
      if (count > 0) connection.SetWaiting(true);
      if (!connection.WaitForRequest()) break;
      connection.BeginRequest();
      t_close_after_request = false;
      t_request_refused = false;
      bool closed_by_client = false;
      const bool last = count + 1 == limits_.max_requests_per_connection || stopping_.load();
      const bool answered =
          process_request(connection, last, closed_by_client, [](httplib::Request&) {});
      if (connection.refused_status() != 0) {
        connection.AnswerRefusal();
        linger = true;
        break;
      }
      if (t_close_after_request) {
        linger = true;
        break;
      }
      if (!answered || closed_by_client || connection.failed()) break;
    }
  }
  if (connection.failed() || connection.evicted()) {
    log_("Closed a connection from " + PeerAddress(socket) + ": " +
         (connection.failed() ? connection.failure()
                              : "it sent no request head for a while and a new connection needed its place"));
  }
  t_close_after_request = false;
  t_request_refused = false;
  connection.Close(linger && !connection.failed());
  return true;
}
