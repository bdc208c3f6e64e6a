// A real `zelk-release serve` for tests: started as a child process on a free loopback port with
// its own data folder, the environment values it prints read back, stopped with a signal.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.h"

// Runs zelk-release with `arguments` and waits for it.
struct ToolResult {
  int exit_code = -1;
  std::string output;
};
ToolResult RunReleaseTool(const std::vector<std::string>& arguments);

class ServeProcess {
 public:
  // Starts serving `release_folder` with the data in `data_folder`, with `extra_arguments` and
  // `extra_environment`, and waits until it prints its environment values (a test failure and a
  // stopped child when not).
  ServeProcess(const std::filesystem::path& release_folder, const std::filesystem::path& data_folder,
               const std::vector<std::string>& extra_arguments = {},
               const std::map<std::string, std::string>& extra_environment = {});
  // Stops it with SIGTERM if it still runs.
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool started() const { return !values_.empty(); }
  pid_t pid() const { return pid_; }
  // ZELK_PUBLISHER_KEY, CURL_CA_BUNDLE, ZELK_RELEASE_SERVER_URL, ZELK_ANALYTICS_PROXY_URL,
  // ZELK_ANALYTICS_API_KEY as printed.
  const std::map<std::string, std::string>& environment() const { return values_; }
  std::string base_url() const { return values_.at("ZELK_RELEASE_SERVER_URL"); }
  std::string ca_file() const { return values_.at("CURL_CA_BUNDLE"); }
  std::string api_key() const { return values_.at("ZELK_ANALYTICS_API_KEY"); }
  std::string publisher_key() const { return values_.at("ZELK_PUBLISHER_KEY"); }

  // Sends `signal` and waits; the wait status.
  int Stop(int signal);
  // Everything it printed so far.
  std::string Output() const;

 private:
  TempFolder scratch_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> values_;
};

// The port of a "https://127.0.0.1:<port>" URL.
int PortOf(const std::string& url);

// A TLS connection to the server that sends whatever it is given, the way a hostile client
// would: no HTTP library in between. The server's certificate is not checked.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Handshake();
  // Sends the pieces `next` gives (until it gives an empty one), stopping early once the server
  // has something to say or the connection fails.
  void SendUntilAnswered(const std::function<std::string()>& next);
  void Send(const std::string& bytes);
  // The status of the answer's first line, or 0 when the connection ended without one.
  int ReadStatus();
  // True once the server has closed the connection, waiting at most `wait` for it.
  bool ClosedByServer(std::chrono::milliseconds wait);

 private:
  bool Answered();

  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
  int socket_ = -1;
  bool connected_ = false;
};
