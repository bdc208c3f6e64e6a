/*
 * Serves HTTPS with Boost.Beast over Asio: one loop thread accepts connections and runs one
 * coroutine per connection, while route handlers run on a small thread pool. Accept holds the
 * connection cap, making room through EvictSlowest. Serve waits for a first byte before it builds
 * a TLS stream, and the TLS session count is capped too. Session reads each head under idle and
 * head deadlines, applies the head refusals and head_check, reads the body while counting its
 * bytes, runs the handler on the pool and writes the answer. Each connection's Slot, read by
 * eviction and Stop, is touched only on the loop thread, so Shutdown posts Stop there.
 */
#include "https_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <strings.h>

#include "log_text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Routes run here: a store write waits for the disk, a dashboard takes its second.
constexpr int kRouteThreads = 2;
// How long, and for how many bytes, a closing connection's unread bytes are read and dropped, so
// that closing over them does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
// Caps Linger's reading as well as its time: a client sending fast could otherwise keep the
// coroutine busy for the whole second.
constexpr size_t kMaxLingerBytes = 64 * 1024 * 1024;
// Size of each pread and write when an answer's body is a file, so a large file never sits in
// memory at once.
constexpr size_t kFileChunk = 64 * 1024;

// Reason phrase for the status line; a status not listed still goes out with "Unknown".
const char* ReasonText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Value of one hex digit in either case, or -1, which PercentDecode takes as "not an escape".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lets this process hold as many connections as the limits allow; the connections it may hold,
// at most `connections`, with room left for the files the routes open.
size_t RaiseOpenFileLimit(size_t connections) {
  // Descriptors kept back for the routes' files, and the least limit under which the cap is
  // lowered at all.
  constexpr rlim_t kSpare = 128;
  rlimit limit{};
  // If the limit cannot be read, the requested count stands unchanged.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
  // Never asks above the hard limit. Example: 64 connections want 192 descriptors.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, connections + kSpare);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    // When raising fails, rereads the limit so the cap below uses the value that truly holds.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Example: a soft limit of 200 leaves min(1000, 72) = 72 for 1000 connections. With a limit of
  // 256 or less, the count is returned unchanged.
  return limit.rlim_cur > 2 * kSpare ? std::min<size_t>(connections, limit.rlim_cur - kSpare) : connections;
}

// Builds the JSON error body: quotes and backslashes get a backslash and control characters are
// dropped, so `a"b` gives {"errors":true,"error":"a\"b"}.
std::string JsonError(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
  }
  return "{\"errors\":true,\"error\":\"" + escaped + "\"}";
}

}  // namespace

// Case-insensitive name match; returns the first such header's value, and an empty string both
// when it is absent and when its value is empty.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

// Counts every header with this name, case-insensitively, so callers can tell a repeated header
// from a single one.
size_t HttpRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return header.first.size() == name.size() && strncasecmp(header.first.data(), name.data(), name.size()) == 0;
  }));
}

// Query names match exactly, case included; the first pair wins, and nullopt tells an absent name
// from an empty value.
std::optional<std::string> HttpRequest::Param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The body owns its descriptor, which is closed when the body is destroyed.
FileBody::~FileBody() { close(descriptor); }

// Sets status, body and type together; headers set before are kept.
void HttpResponse::Content(int answer_status, std::string text, const std::string& type) {
  status = answer_status;
  body = std::move(text);
  Set("Content-Type", type);
}

// Invalid or cut-off escapes are kept as they are: "a%2Fb" gives "a/b" while "%zz" and a final
// "%4" stay literal. With plus_is_space, "+" becomes a space.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      decoded += ' ';
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Splits on "&" and decodes each side of the first "=". Example "a=1&&b" gives ("a","1") and
// ("b",""): the empty pair between the ampersands is skipped.
std::vector<std::pair<std::string, std::string>> ParseFormText(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t end = std::min(text.find('&'), text.size());
    const std::string_view pair = text.substr(0, end);
    const size_t equals = pair.find('=');
    if (!pair.empty()) {
      pairs.emplace_back(PercentDecode(pair.substr(0, equals), true),
                         equals == std::string_view::npos ? std::string() : PercentDecode(pair.substr(equals + 1), true));
    }
    // Drops the pair and its "&"; at the last pair end equals the size, so min keeps the prefix in
    // range.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pairs;
}

// The engine's running state: the loop, the listening socket, the open connections.
struct HttpsEngine::State {
  // One open connection, as the accept loop and Shutdown() see it.
  struct Slot {
    std::optional<Clock::time_point> waiting_since;  // owes a request head since then
    std::optional<Clock::time_point> busy_since;     // in a request anyone may make since then
    bool idle = true;                                // no request under way
    bool tls = false;                                // holds one of the TLS sessions
    std::function<void()> end;                       // closes its socket; its coroutine ends
    std::string peer;
  };

  // The route pool starts its kRouteThreads threads here; the acceptor is tied to the loop, which
  // must be built first.
  State(const ServeLimits& limits, LogLine log, HeadCheck head_check, Handler handler)
      : limits(limits), log(std::move(log)), head_check(std::move(head_check)), handler(std::move(handler)),
        tls(asio::ssl::context::tls_server), acceptor(loop), routes(kRouteThreads) {}

  // The coroutines below run on the loop; only handler calls leave it, for the routes pool.
  awaitable<void> Accept();
  awaitable<void> Serve(tcp::socket socket);
  awaitable<void> Session(beast::ssl_stream<beast::tcp_stream>& stream, std::list<Slot>::iterator slot);
  awaitable<void> Linger(beast::ssl_stream<beast::tcp_stream>& stream);
  // Ends a connection (one holding a TLS session, with `tls`) to make room for a new one: see
  // "connections" in https_engine.h. False when none may be ended.
  bool EvictSlowest(bool tls);
  // Closes the acceptor, ends idle connections, and gives the busy ones stop_grace_seconds before
  // ending them too.
  void Stop();

  ServeLimits limits;
  LogLine log;
  HeadCheck head_check;
  Handler handler;
  bool tls_valid = false;
  // Concurrency hint 1: one thread runs the loop, which is why the slots and counters below need
  // no lock.
  asio::io_context loop{1};
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  asio::thread_pool routes;
  std::list<Slot> slots;  // touched on the loop's thread only
  // TLS streams alive now; Serve compares it with max_tls_sessions before building another.
  size_t tls_sessions = 0;
  bool stopping = false;
  // Set only by Stop when connections are still open; Serve cancels it once the last one is gone.
  std::optional<asio::steady_timer> grace;
};

HttpsEngine::HttpsEngine(const std::filesystem::path& certificate, const std::filesystem::path& key,
                         const ServeLimits& limits, LogLine log, HeadCheck head_check, Handler handler)
    : state_(std::make_unique<State>(limits, std::move(log), std::move(head_check), std::move(handler))) {
  // Hardens the context: TLS 1.2 at least, and no renegotiation or compression.
  SSL_CTX* context = state_->tls.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle session gives its read and write buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // Valid only if the chain, the key, and their match all load; the && stops at the first failure.
  state_->tls_valid = SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
  // Empties OpenSSL's error queue so a failed load here is not reported by a later, unrelated TLS
  // call.
  ERR_clear_error();
  // Stores the possibly lowered cap, which Accept checks for each new connection.
  state_->limits.max_connections = RaiseOpenFileLimit(limits.max_connections);
}

// Waits for routes still running on the pool, whose handlers refer to this State.
HttpsEngine::~HttpsEngine() {
  state_->routes.join();
}

bool HttpsEngine::is_valid() const { return state_->tls_valid; }

// Returns the bound port (the kernel's choice when port is 0), or 0 if resolving, opening, binding
// or listening fails.
int HttpsEngine::Bind(const std::string& address, int port) {
  error_code error;
  const auto resolved = tcp::resolver(state_->loop).resolve(address, std::to_string(port),
                                                           tcp::resolver::passive | tcp::resolver::numeric_service,
                                                           error);
  if (error || resolved.empty()) return 0;
  const tcp::endpoint endpoint = *resolved.begin();
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  // A deep backlog lets a burst of connections wait in the kernel until Accept takes them.
  if (!error) acceptor.listen(1024, error);
  if (error) return 0;
  return acceptor.local_endpoint().port();
}

// Blocks until the loop runs out of work: after Stop, once Accept and every Serve coroutine have
// ended.
void HttpsEngine::Run() {
  asio::co_spawn(state_->loop, state_->Accept(), asio::detached);
  state_->loop.run();
  state_->routes.join();
}

// Callable from any thread: Stop runs on the loop, the only thread that touches the slots.
void HttpsEngine::Shutdown() {
  asio::post(state_->loop, [state = state_.get()] { state->Stop(); });
}

void HttpsEngine::State::Stop() {
  // A second call changes nothing; the grace timer is already set.
  if (stopping) return;
  stopping = true;
  error_code ignored;
  // Fails the pending accept, which ends Accept's loop.
  acceptor.close(ignored);
  for (Slot& slot : slots) {
    if (slot.idle) slot.end();
  }
  // With no connections left there is nothing to wait for, so no timer is set and Run can return.
  if (slots.empty()) return;
  grace.emplace(loop, std::chrono::seconds(limits.stop_grace_seconds));
  // An error means Serve cancelled the timer once the last slot left, so nothing is left to end.
  grace->async_wait([this](error_code error) {
    if (error) return;
    for (Slot& slot : slots) slot.end();
  });
}

// First looks for a connection that has owed a head for min_wait_before_eviction_ms, then for an
// unkeyed request running min_request_before_eviction_seconds; the oldest match wins.
bool HttpsEngine::State::EvictSlowest(bool tls) {
  const Clock::time_point now = Clock::now();
  // The longest owing a head, when it has for a while; else the longest in a request that needs
  // no key (a download never read, a key form sent a byte at a time), when it has for longer.
  const auto pick = [&](std::optional<Clock::time_point> Slot::*since, Clock::time_point limit) {
    Slot* oldest = nullptr;
    for (Slot& slot : slots) {
      const auto& started = slot.*since;
      // With tls set, only slots holding a TLS session count, since only ending one frees a
      // session.
      if (started && *started <= limit && (!tls || slot.tls) && (oldest == nullptr || *started < *(oldest->*since))) {
        oldest = &slot;
      }
    }
    return oldest;
  };
  // Example: with 500 ms, a slot waiting 700 ms qualifies and one waiting 300 ms does not.
  Slot* slowest = pick(&Slot::waiting_since, now - std::chrono::milliseconds(limits.min_wait_before_eviction_ms));
  std::string reason = "it sent no request head for a while";
  if (slowest == nullptr) {
    slowest = pick(&Slot::busy_since, now - std::chrono::seconds(limits.min_request_before_eviction_seconds));
    reason = "its request, which needs no key, took longer than " +
             std::to_string(limits.min_request_before_eviction_seconds) + " s";
  }
  if (slowest == nullptr) return false;
  log("Closed a connection from " + slowest->peer + ": " + reason + " and a new connection needed its place");
  // Clears both times so this slot is not picked again before its coroutine removes it from the
  // list; until then it still counts in slots.size().
  slowest->waiting_since.reset();
  slowest->busy_since.reset();
  slowest->end();
  return true;
}

// Accepts until Stop; each connection gets its own Serve coroutine on the loop.
awaitable<void> HttpsEngine::State::Accept() {
  while (!stopping) {
    error_code error;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, error));
    if (error) {
      if (stopping || error == asio::error::operation_aborted) break;
      // Out of descriptors: a short pause lets closing connections free some before the next try.
      if (error == asio::error::no_descriptors) {  // wait for some to close rather than spin
        asio::steady_timer pause(loop, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, error));
      }
      continue;  // or the client already left
    }
    // At the cap a new connection evicts any slot, TLS or not, or is closed unanswered.
    if (slots.size() >= limits.max_connections && !EvictSlowest(false)) {
      error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      log("Refused a connection from " + peer.address().to_string() + ": " +
          std::to_string(limits.max_connections) + " connections are open");
      socket.close(ignored);
      continue;
    }
    // Detached: Serve removes its slot itself, and Stop reaches it through that slot.
    asio::co_spawn(loop, Serve(std::move(socket)), asio::detached);
  }
}

// Reads and drops what the client still sends, for a moment, after the sending side is closed.
awaitable<void> HttpsEngine::State::Linger(beast::ssl_stream<beast::tcp_stream>& stream) {
  // Works on the raw socket: bytes read here are dropped undecrypted, and no TLS close is sent.
  beast::tcp_stream& transport = beast::get_lowest_layer(stream);
  error_code error;
  // Shutting only the send side lets the client see the answer's end while its last bytes are
  // still read.
  transport.socket().shutdown(tcp::socket::shutdown_send, error);
  transport.expires_after(kLinger);
  std::vector<char> drop(64 * 1024);
  size_t dropped = 0;
  // Ends on timeout, on the client's close, or after kMaxLingerBytes.
  while (!error && dropped < kMaxLingerBytes) {
    dropped += co_await transport.async_read_some(asio::buffer(drop), asio::redirect_error(use_awaitable, error));
  }
}

awaitable<void> HttpsEngine::State::Serve(tcp::socket socket) {
  error_code error;
  // Disables Nagle's algorithm so small answers are not held back waiting for more bytes.
  socket.set_option(tcp::no_delay(true), error);
  const std::string peer = socket.remote_endpoint(error).address().to_string();
  // The slot's end closes whatever socket this points to, so it is redirected to the stream's
  // socket while TLS runs.
  tcp::socket* current = &socket;  // what the slot's end closes: this socket, then the TLS stream's
  // A new slot owes a head from the moment of accept, so a silent connection can be evicted.
  slots.push_back({Clock::now(), std::nullopt, true, false,
                   [&current] {
                     error_code ignored;
                     current->shutdown(tcp::socket::shutdown_both, ignored);
                     current->cancel(ignored);
                   },
                   peer});
  // A std::list iterator stays valid while other slots are added or erased, so it can be held for
  // the whole connection.
  const auto slot = std::prev(slots.end());

  // Until its client sends its first byte a connection costs its socket and this frame; a TLS
  // session, some 80 KiB with its buffers, is made only for a client that speaks, and only
  // max_tls_sessions of them at once.
  asio::steady_timer first_byte(loop, std::chrono::seconds(limits.head_seconds));
  // After head_seconds the wait below is cancelled; an error here means the timer was cancelled
  // because a byte came first.
  first_byte.async_wait([&socket](error_code expired) {
    error_code ignored;
    if (!expired) socket.cancel(ignored);
  });
  // Waits until readable without reading, so no TLS state exists for a silent client.
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, error));
  first_byte.cancel();
  // At the session cap it evicts a TLS slot, or refuses by setting an error so no stream is built.
  if (!error && tls_sessions >= limits.max_tls_sessions && !EvictSlowest(true)) {
    log("Refused a connection from " + peer + ": " + std::to_string(limits.max_tls_sessions) +
        " TLS sessions are open");
    error = asio::error::no_buffer_space;
  }
  if (!error) {
    // The socket moves into the stream; the local socket is left empty and closing it later does
    // nothing.
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    current = &beast::get_lowest_layer(stream).socket();
    slot->tls = true;
    ++tls_sessions;
    co_await Session(stream, slot);
    --tls_sessions;
    error_code ignored;
    current->close(ignored);
    // The stream dies at the end of this block, so the slot's end must point back before that.
    current = &socket;
  }
  error_code ignored;
  socket.close(ignored);
  slots.erase(slot);
  // Cancelling the grace timer lets the loop run out of work and Run return.
  if (stopping && slots.empty() && grace) grace->cancel();  // nothing left to wait for
}

awaitable<void> HttpsEngine::State::Session(beast::ssl_stream<beast::tcp_stream>& stream,
                                            std::list<Slot>::iterator slot) {
  error_code error;
  beast::tcp_stream& transport = beast::get_lowest_layer(stream);
  const std::string& peer = slot->peer;
  const auto close_reason = [&](const std::string& reason) {
    log("Closed a connection from " + peer + ": " + reason);
  };

  // The handshake gets head_seconds, like a head.
  transport.expires_after(std::chrono::seconds(limits.head_seconds));
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, error));
  bool linger = false;
  // At most max_requests_per_connection requests, then the connection closes.
  for (size_t count = 0; !error && !stopping && count < limits.max_requests_per_connection; ++count) {
    // The head: the first bytes within the idle time, all of it within the head time after them.
    slot->waiting_since = Clock::now();
    slot->idle = true;
    // Room for the longest head and one TLS record past it: what a silent or slow client can
    // make this connection hold.
    beast::flat_buffer buffer(limits.max_head_bytes + 16 * 1024);
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    // The head check chooses each route's limit (Beast 1.74 takes "none" here for a limit of 0).
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Only the idle time is allowed before the first bytes of the head.
    transport.expires_after(std::chrono::seconds(limits.idle_seconds));
    const auto head_deadline_from = [&] { return Clock::now() + std::chrono::seconds(limits.head_seconds); };
    std::optional<Clock::time_point> head_deadline;
    while (!error && !head_parser.is_header_done()) {
      co_await http::async_read_some(stream, buffer, head_parser, asio::redirect_error(use_awaitable, error));
      // The first read that returns data fixes a single deadline that all later head reads share.
      if (!error && !head_deadline) {
        head_deadline = head_deadline_from();
        slot->idle = false;
        transport.expires_at(*head_deadline);
      }
    }
    if (error) {
      // 431 for an oversized head, 400 for a malformed one, and 0 (closed without answer) when the
      // client went silent, left or was cancelled.
      const int status = error == http::error::header_limit ? 431
                         : (error == beast::error::timeout || error == asio::error::operation_aborted ||
                            error == http::error::end_of_stream || error == asio::error::eof ||
                            error == asio::ssl::error::stream_truncated)
                             ? 0
                             : 400;
      if (status != 0) {
        log("Refused a request from " + peer + " with " + std::to_string(status) + ": " +
            (status == 431 ? "its head passes " + std::to_string(limits.max_head_bytes) + " bytes"
                           : "its head is malformed (" + error.message() + ")"));
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonText(status) +
                                   "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        transport.expires_after(std::chrono::seconds(limits.write_seconds));
        error_code write_error;
        co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(use_awaitable, write_error));
        linger = !write_error;
      } else if (error == beast::error::timeout && head_deadline) {
        close_reason("its request head took longer than " + std::to_string(limits.head_seconds) + " s");
      }
      break;
    }
    slot->waiting_since.reset();

    const auto& head = head_parser.get();
    // The connection is kept only if this is true and nothing below makes the answer the last.
    const bool keep_alive = head.keep_alive();  // HTTP/1.1 unless "close", HTTP/1.0 only if asked
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const size_t question = request.target.find('?');
    // The path is decoded without "+" as space, the query with it: "/a%20b?x=1+2" gives path "/a
    // b" and x = "1 2".
    request.path = PercentDecode(std::string_view(request.target).substr(0, question), false);
    if (question != std::string::npos) request.query = ParseFormText(std::string_view(request.target).substr(question + 1));
    for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    // Refusals by the head alone: the body is never read, and the connection ends with them.
    HeadVerdict verdict;
    // Too many header lines, then a content encoding, are refused before head_check sees the
    // request.
    if (request.headers.size() > limits.max_header_lines) {
      verdict = {431, "its head passes " + std::to_string(limits.max_header_lines) + " header lines"};
    } else if (const std::string encoding = request.Header("Content-Encoding");
               !encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0) {
      verdict = {415, "compressed bodies are not accepted (Content-Encoding: " + LogText(encoding, 64) + ")"};
    } else {
      verdict = head_check(request);
    }
    // A body exists if chunked or if a length above 0 is declared.
    const bool has_body = head_parser.chunked() || head_parser.content_length().value_or(0) > 0;
    // A limit of 0 refuses any body; otherwise a declared length over the limit is refused unread.
    // Example: limit 1000, Content-Length 2000 gives 413.
    if (verdict.status == 0 && has_body &&
        (verdict.max_body_bytes == 0 || head_parser.content_length().value_or(0) > verdict.max_body_bytes)) {
      verdict = {413, "its body passes " + std::to_string(verdict.max_body_bytes) + " bytes"};
    }

    // Only a request without a key can be evicted while it runs.
    if (verdict.status == 0 && !verdict.keyed) slot->busy_since = Clock::now();
    HttpResponse response;
    if (verdict.status != 0) {
      response.Content(verdict.status, JsonError(verdict.reason), "application/json");
      log("Refused a request from " + peer + " with " + std::to_string(verdict.status) + ": " + verdict.reason);
    } else {
      // The client is told to send its body only once the body is going to be read.
      if (has_body && strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        transport.expires_after(std::chrono::seconds(limits.write_seconds));
        co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(use_awaitable, error));
      }
      // The body, counted on the wire (chunk framing included) against the route's limit.
      http::request_parser<http::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(verdict.max_body_bytes);
      const Clock::time_point body_deadline = Clock::now() + std::chrono::seconds(limits.body_seconds);
      size_t wire_bytes = 0;
      while (!error && !body_parser.is_done()) {
        // Each read waits at most read_seconds, and never past the whole body's deadline.
        transport.expires_at(std::min(body_deadline, Clock::now() + std::chrono::seconds(limits.read_seconds)));
        wire_bytes += co_await http::async_read_some(stream, buffer, body_parser, asio::redirect_error(use_awaitable, error));
        // Counts the bytes each read consumes, so chunk framing counts too and a chunked body
        // cannot pass the limit unnoticed.
        if (!error && wire_bytes > verdict.max_body_bytes) error = http::error::body_limit;
      }
      if (error == http::error::body_limit) {
        response.Content(413, JsonError("its body passes " + std::to_string(verdict.max_body_bytes) + " bytes"),
                         "application/json");
        log("Refused a request from " + peer + " with 413: its body passes " +
            std::to_string(verdict.max_body_bytes) + " bytes");
        // The error is cleared so the 413 is still written; as a 4xx it ends the connection, with
        // lingering.
        error = {};
      } else if (error) {
        close_reason(error == beast::error::timeout ? "its request body took longer than allowed"
                                                    : "its request body ended early");
        break;
      } else {
        request.body = std::move(body_parser.get().body());
        // The route runs on the pool; this coroutine goes on on the loop once it has answered.
        response = co_await asio::co_spawn(
            routes,
            [this, &request]() -> awaitable<HttpResponse> {
              try {
                co_return handler(request);
              } catch (const std::exception& failure) {
                log("A request failed: " + LogText(failure.what()));
                HttpResponse failed;
                failed.Content(500, JsonError("the server failed"), "application/json");
                co_return failed;
              }
            },
            use_awaitable);
      }
    }

    log(LogText(request.method) + " " + LogText(request.path) + " " + std::to_string(response.status));
    // Every 4xx ends the connection, as the body may be left unread; so do a missing keep-alive,
    // stopping, and the last allowed request.
    const bool last = (response.status >= 400 && response.status < 500) || !keep_alive || stopping ||
                      count + 1 == limits.max_requests_per_connection;
    // Content-Length is always sent, for a file its range's length; a HEAD answer keeps the length
    // but omits the body.
    const uint64_t length = response.file ? response.file->length : response.body.size();
    std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonText(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(length) + "\r\n";
    if (last) answer += "Connection: close\r\n";
    answer += "\r\n";
    if (!response.file && request.method != "HEAD") answer += response.body;
    transport.expires_after(std::chrono::seconds(limits.write_seconds));
    co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(use_awaitable, error));
    // Streams the file's range in chunks. Example: first 100, length 150000 reads 65536 at 100,
    // 65536 at 65636, then 18928 at 131172.
    if (response.file && request.method != "HEAD") {
      std::vector<char> chunk(kFileChunk);
      for (uint64_t sent = 0; !error && sent < length;) {
        const ssize_t read = pread(response.file->descriptor, chunk.data(),
                                   static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - sent)),
                                   static_cast<off_t>(response.file->first + sent));
        if (read <= 0) {
          error = asio::error::eof;  // the file shrank under us: the answer ends short
          break;
        }
        transport.expires_after(std::chrono::seconds(limits.write_seconds));
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<size_t>(read)),
                                   asio::redirect_error(use_awaitable, error));
        sent += static_cast<uint64_t>(read);
      }
    }
    // Once answered, the request can no longer be evicted as a running one.
    slot->busy_since.reset();
    if (error) {
      close_reason("a write failed or waited longer than " + std::to_string(limits.write_seconds) + " s");
      break;
    }
    if (last) {
      // Only error answers linger, since the client may still be sending a body that was not read.
      linger = response.status >= 400;
      break;
    }
  }
  if (linger) co_await Linger(stream);
}
