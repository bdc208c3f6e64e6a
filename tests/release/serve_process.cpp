/*
 * Runs the release tool as a child process for tests and talks to the server it starts.
 * RunReleaseTool runs one command to completion. ServeProcess spawns `serve` with stdout and
 * stderr sent to one file in its scratch folder, polls that file until the environment lines are
 * printed, and parses the ZELK_ and CURL_ ones into a map. Output rereads the file on each call,
 * so the constructor's wait and later checks see the log as it grows. RawClient connects a plain
 * loopback TCP socket in its constructor, and Send and ReadStatus do nothing until Handshake has
 * put TLS on it.
 */
#include "serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <utility>

#include "support/child_process.h"
#include "support/run_command.h"
#include "support/wait_until.h"

ToolResult RunReleaseTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{ZELK_RELEASE_TOOL_EXE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const CommandResult result = RunCommand(argv, {}, 60);
  return {result.exit_code, result.output};
}

ServeProcess::ServeProcess(const std::filesystem::path& release_folder,
                           const std::filesystem::path& data_folder,
                           const std::vector<std::string>& extra_arguments,
                           const std::map<std::string, std::string>& extra_environment) {
  std::vector<std::string> argv{ZELK_RELEASE_TOOL_EXE, "serve", "--release", release_folder.string(),
                                "--data", data_folder.string()};
  argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
  const std::filesystem::path output = scratch_ / "output.txt";
  // Stdout and stderr share this one descriptor, so Output holds both streams in a single file, in
  // write order.
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildOptions options;
  options.environment = extra_environment;
  // PATH is set after the caller's environment is copied, so any PATH in `extra_environment` is
  // replaced.
  options.environment["PATH"] = "/usr/bin:/bin";
  options.standard_output = fd;
  options.standard_error = fd;
  pid_ = SpawnChild(argv, options);
  // The parent's copy is closed right after spawning; Output reads the file by its path, not
  // through this descriptor.
  close(fd);
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start zelk-release serve";
    return;
  }
  // The values are complete once the line after the last one's name has ended.
  const bool printed = WaitUntil([&] {
    const std::string text = Output();
    const size_t last = text.find("ZELK_ANALYTICS_API_KEY=");
    return last != std::string::npos && text.find('\n', last) != std::string::npos;
  });
  // When the wait gives up, the child is killed and values_ stays empty, which is exactly what
  // started() reports.
  if (!printed) {
    ADD_FAILURE() << "zelk-release serve printed no environment values:\n" << Output();
    Stop(SIGKILL);
    return;
  }
  std::istringstream lines(Output());
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // Only lines with an '=' and a ZELK_ or CURL_ prefix are kept, split at the first '=', so a
    // value may itself contain '='. A repeated name keeps its later value.
    if (equals != std::string::npos && (line.starts_with("ZELK_") || line.starts_with("CURL_"))) {
      values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
}

ServeProcess::~ServeProcess() {
  // pid_ is above zero only until Stop has run, so a test that already stopped the child is not
  // signalled again.
  if (pid_ > 0) Stop(SIGTERM);
}

int ServeProcess::Stop(int signal) {
  // Returns -1 without signalling when the child never started or was already stopped; resetting
  // pid_ makes the child waited on at most once.
  if (pid_ <= 0) return -1;
  const int status = StopChild(pid_, signal);
  pid_ = -1;
  return status;
}

std::string ServeProcess::Output() const {
  const std::filesystem::path output = scratch_ / "output.txt";
  return std::filesystem::exists(output) ? ReadFile(output) : std::string();
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

RawClient::RawClient(int port) {
  context_ = SSL_CTX_new(TLS_client_method());
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is only recorded; Handshake checks it before any TLS is attempted.
  connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() {
  if (tls_ != nullptr) SSL_free(tls_);
  SSL_CTX_free(context_);
  close(socket_);
}

bool RawClient::Handshake() {
  if (!connected_) return false;
  tls_ = SSL_new(context_);
  SSL_set_fd(tls_, socket_);
  return SSL_connect(tls_) == 1;
}

void RawClient::SendUntilAnswered(const std::function<std::string()>& next) {
  if (tls_ == nullptr) return;
  for (std::string piece = next(); !piece.empty(); piece = next()) {
    // Answered is checked before each write, so once the server has sent bytes or closed, no more
    // pieces go out. A failed write also ends the loop silently, leaving the outcome to ReadStatus
    // or ClosedByServer.
    if (Answered() || SSL_write(tls_, piece.data(), static_cast<int>(piece.size())) <= 0) return;
  }
}

void RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  SendUntilAnswered([&] {
    // Pieces of at most 16 KiB: a 40 KiB body goes as 16, 16 and 8 KiB, then substr at the end
    // gives an empty piece, which ends the loop.
    const std::string piece = bytes.substr(sent, 16 * 1024);
    sent += piece.size();
    return piece;
  });
}

int RawClient::ReadStatus() {
  if (tls_ == nullptr) return 0;
  std::string head;
  char buffer[4096];
  // Reading stops at the first CRLF; the rest of the answer stays unread or lies unused in head.
  while (head.find("\r\n") == std::string::npos) {
    const int count = SSL_read(tls_, buffer, sizeof buffer);
    if (count <= 0) return 0;
    head.append(buffer, static_cast<size_t>(count));
  }
  if (!head.starts_with("HTTP/1.1 ")) return 0;
  // The digits after "HTTP/1.1 " are read, so "HTTP/1.1 413 Payload Too Large" gives 413.
  return std::atoi(head.c_str() + 9);
}

bool RawClient::ClosedByServer(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd poll_socket{socket_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round and clamped at zero. A poll timeout or failure counts
    // as the connection still being open.
    if (poll(&poll_socket, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buffer[4096];
    // Whatever the server still sends (an answer, its TLS goodbye) is read past; only the end counts.
    const ssize_t count = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    // recv giving 0 is an orderly close. Any error other than EAGAIN or EINTR, such as a reset,
    // also counts as closed.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool RawClient::Answered() {
  pollfd poll_socket{socket_, POLLIN, 0};
  if (poll(&poll_socket, 1, 0) <= 0) return false;
  // Readable may only mean TLS housekeeping (session tickets): look for answer bytes or the end.
  const int flags = fcntl(socket_, F_GETFL);
  // The socket is non-blocking only for the peek, so SSL_peek gives WANT_READ instead of blocking
  // when no application data is there. The old flags are restored afterwards.
  fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
  char byte;
  const int peeked = SSL_peek(tls_, &byte, 1);
  // Any other outcome, a close or an error included, also counts as answered and stops the sender.
  const bool answered = peeked > 0 || SSL_get_error(tls_, peeked) != SSL_ERROR_WANT_READ;
  fcntl(socket_, F_SETFL, flags);
  return answered;
}
