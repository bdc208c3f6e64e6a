/*
 * Runs a tinyproxy on a free loopback port for one test and stops it on destruction. Its config
 * and log live in the object's own folder. FindFreePort asks the kernel for an unused port, and
 * the constructor writes a config for that port and spawns tinyproxy in the foreground. It then
 * polls until the port accepts connections or the proxy exits, trying again with a new port up to
 * five times. log() returns everything the proxy wrote across all attempts.
 */
#include "support/tiny_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/child_process.h"
#include "support/wait_until.h"

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// True once something listens on the port; this is the readiness probe.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}
}  // namespace

int FindFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding port 0 lets the kernel pick an unused port, which getsockname reports. The socket is
  // then closed so the proxy can bind that port, and another process may take it first.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TinyProxy::TinyProxy() {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FindFreePort();
    const auto config = folder_ / "tinyproxy.conf";
    // No ConnectPort line: CONNECT is allowed to every port, as the test servers use free ones.
    WriteFile(config, "Port " + std::to_string(port_) +
                          "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\n"
                          "Allow 127.0.0.1\n");
    // Opened for appending, so the output of every attempt stays in the one log.
    const int log_fd = open((folder_ / "tinyproxy.log").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildOptions options;
    options.environment = CurrentEnvironment();
    options.standard_output = log_fd;
    options.standard_error = log_fd;
    const pid_t pid = SpawnChild({"tinyproxy", "-d", "-c", config.string()}, options);
    if (log_fd >= 0) close(log_fd);
    if (pid < 0) throw std::runtime_error("cannot start tinyproxy (run scripts/setup)");

    // Until it listens, or it has ended: it lost the port to someone else.
    bool ended = false;
    WaitUntil(
        [&] {
          if (Accepts(port_)) {
            pid_ = pid;
            return true;
          }
          // WNOHANG returns the pid only when the proxy has already exited, and that call also
          // reaps it. The outer loop then tries another port.
          ended = waitpid(pid, nullptr, WNOHANG) == pid;
          return ended;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    // Still running but not listening after 10 seconds, so it is killed before the next attempt.
    if (pid_ < 0 && !ended) StopChild(pid, SIGKILL);
  }
  if (pid_ < 0) throw std::runtime_error("tinyproxy did not start: " + log());
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0) StopChild(pid_, SIGTERM);
}

std::string TinyProxy::log() const {
  const auto file = folder_ / "tinyproxy.log";
  return std::filesystem::exists(file) ? ReadFile(file) : std::string();
}
