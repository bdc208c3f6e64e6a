#include "server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "bulk_body.h"
#include "byte_range.h"
#include "dashboard_route.h"
#include "durable_file.h"
#include "guarded_server.h"
#include "local_ca.h"
#include "log_text.h"
#include "private_folder.h"
#include "network/release_signature.h"
#include "record_store.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

bool IsInside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::string ReadKeyFile(const fs::path& file) {
  std::ifstream stream(file);
  std::string key;
  std::getline(stream, key);
  return key;
}

// The key given, or the environment's, or the one this data folder made for itself in `file`
// (0600). A key file left empty (by an older version on a full disk) is replaced by a new key.
std::string ChooseKey(const std::optional<std::string>& given, const char* environment_name,
                      const fs::path& file) {
  if (given) return *given;
  if (const char* key = std::getenv(environment_name); key != nullptr && *key != '\0') return key;
  if (fs::exists(file)) {
    std::string key = ReadKeyFile(file);
    if (!key.empty()) return key;
  }
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) throw ToolError("cannot make a key for " + file.string());
  std::string key = EncodeBase64(std::string_view(reinterpret_cast<char*>(random), sizeof random));
  for (char& c : key) {
    if (c == '+' || c == '/') c = 'x';
  }
  WriteFileDurably(file, key + "\n", 0600);
  return key;
}

bool SameKey(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Everything in the release folder is served to anyone: a data folder inside it would hand out
// the API key, the TLS keys and the records.
void CheckDataFolderOutside(const fs::path& canonical_root, const fs::path& data_folder) {
  std::error_code error;
  const fs::path data = fs::weakly_canonical(fs::absolute(data_folder), error);
  if (error || IsInside(canonical_root, data)) {
    throw ToolError("the data folder " + data_folder.string() + " is inside the release folder " +
                    canonical_root.string() + ", which would serve its API key and TLS keys; " +
                    "choose a data folder outside it");
  }
}

std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

void Answer(httplib::Response& response, int status, const std::string& json) {
  response.status = status;
  response.set_content(json, "application/json");
}

std::string JsonError(const std::string& text) {
  return nlohmann::json{{"errors", true}, {"error", text}}.dump();
}

// The refusals a request earns by its head alone, before its body is read: a compressed body
// (never inflated here), a declared length over the limit or not a number, and for the analytics
// upload a wrong key. 0 when none applies.
int RefusalBeforeBody(const httplib::Request& request, const std::string& api_key,
                      size_t max_body_bytes, std::string& reason) {
  const std::string encoding = request.get_header_value("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") {
    reason = "compressed bodies are not accepted (Content-Encoding: " + encoding + ")";
    return 415;
  }
  if (request.get_header_value_count("Content-Length") > 1) {
    reason = "more than one Content-Length";
    return 400;
  }
  if (request.has_header("Content-Length")) {
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
      reason = "Content-Length is not a number";
      return 400;
    }
    if (std::stoull(length) > max_body_bytes) {
      reason = "the body passes " + std::to_string(max_body_bytes) + " bytes";
      return 413;
    }
  }
  if (request.method == "POST" && request.path == kAnalyticsBulkPath &&
      !SameKey(request.get_header_value("ApiKey"), api_key)) {
    reason = "wrong or missing ApiKey";
    return 401;
  }
  return 0;
}

// An open release file: the answer is exactly the bytes of the file opened, even when a publish
// renames another file over its path meanwhile.
struct OpenFile {
  explicit OpenFile(int descriptor) : descriptor(descriptor) {}
  ~OpenFile() { close(descriptor); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int descriptor;
};

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr ipv4{};
  return inet_pton(AF_INET, address.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

std::optional<fs::path> ResolveReleaseFile(const fs::path& canonical_root,
                                           const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/' ||
      request_path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  fs::path relative;
  size_t start = 1;
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string::npos) end = request_path.size();
    const std::string segment = request_path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) relative /= segment;
    start = end + 1;
  }
  if (relative.empty() || relative.filename().string().ends_with(".partial")) return std::nullopt;
  std::error_code error;
  const fs::path file = fs::canonical(canonical_root / relative, error);
  if (error || !IsInside(canonical_root, file) || !fs::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return file;
}

int Serve(const ServeOptions& options, std::ostream& out) {
  if (!IsLoopbackAddress(options.address)) {
    throw ToolError("refusing to listen on " + options.address +
                    ": the release server listens on loopback addresses only");
  }
  if (options.port < 0 || options.port > 65535) throw ToolError("no such port");
  std::error_code error;
  const fs::path root = fs::canonical(options.release_folder, error);
  if (error || !fs::is_directory(root)) {
    throw ToolError("no release folder at " + options.release_folder.string());
  }
  CheckDataFolderOutside(root, options.data_folder);
  // Whatever this process creates from here on (keys, certificates, the store and its journal)
  // is its owner's only; what an older version left open is closed now.
  umask(S_IRWXG | S_IRWXO);
  for (const std::string& change : MakeFolderPrivate(options.data_folder)) out << change << "\n";
  if (options.certificate.has_value() != options.certificate_key.has_value()) {
    throw ToolError("give both --cert and --cert-key, or neither");
  }
  std::optional<ServerTls> local_tls;
  if (!options.certificate) local_tls = EnsureLocalTls(options.data_folder, options.address);
  const fs::path certificate = options.certificate ? *options.certificate : local_tls->server_certificate;
  const fs::path certificate_key = options.certificate_key ? *options.certificate_key : local_tls->server_key;
  const std::string api_key =
      ChooseKey(options.api_key, "ZELK_ANALYTICS_API_KEY", options.data_folder / "api_key");
  if (api_key.empty()) throw ToolError("the API key is empty; the launcher would send none");
  const std::string publisher_key =
      ChooseKey(options.publisher_key, "ZELK_PUBLISHER_KEY", options.data_folder / "publisher_key");
  if (publisher_key.empty()) throw ToolError("the publisher key is empty");
  if (SameKey(publisher_key, api_key)) {
    throw ToolError("the publisher key is the launchers' upload key; give the dashboard a key of its own");
  }

  RecordStore store(options.data_folder / "analytics.sqlite3");

  BlockStopSignals();
  std::mutex out_mutex;
  const ServeLimits limits;
  GuardedHttpsServer server(certificate, certificate_key, limits, [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    out << UtcNowText() << ' ' << line << std::endl;
  });
  if (!server.is_valid()) {
    throw ToolError("cannot use the certificate " + certificate.string() + " with its key " +
                    certificate_key.string());
  }

  server.set_logger([&](const httplib::Request& request, const httplib::Response& response) {
    if (GuardedHttpsServer::RequestRefusedByLimits()) return;  // logged with its reason
    std::lock_guard lock(out_mutex);
    out << UtcNowText() << ' ' << LogText(request.method) << ' ' << LogText(request.path) << ' '
        << response.status << std::endl;
  });

  // Refusals by the head alone answer before the body is read, so the connection ends with them.
  auto refuse_before_body = [&](const httplib::Request& request, httplib::Response& response) {
    std::string reason;
    const int status = RefusalBeforeBody(request, api_key, limits.max_body_bytes, reason);
    if (status != 0) {
      GuardedHttpsServer::CloseAfterThisRequest();
      response.set_header("Connection", "close");
      Answer(response, status, JsonError(reason));
    }
    return status;
  };
  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    return refuse_before_body(request, response) != 0 ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_expect_100_continue_handler(
      [&](const httplib::Request& request, httplib::Response& response) {
        const int status = refuse_before_body(request, response);
        return status != 0 ? status : 100;
      });

  AddDashboardRoutes(server, store, publisher_key);

  server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    const std::optional<fs::path> file = ResolveReleaseFile(root, request.path);
    const int descriptor = file ? open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    auto opened = descriptor >= 0 ? std::make_shared<OpenFile>(descriptor) : nullptr;
    struct stat info {};
    if (!opened || fstat(opened->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
      response.status = 404;
      response.set_content("Not found\n", "text/plain");
      return;
    }
    const auto size = static_cast<size_t>(info.st_size);
    const char* type = file->extension() == ".txt" ? "text/plain" : "application/octet-stream";
    // Validators and byte ranges let an interrupted download go on where it ended, and make it
    // start again when the file changed in between.
    const std::string etag = FileETag(info.st_ino, info.st_size,
                                      info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
    const std::string last_modified = HttpDate(info.st_mtim.tv_sec);
    const ByteRangeAnswer part =
        ChooseByteRange(request.get_header_value("Range"), request.get_header_value("If-Range"),
                        etag, last_modified, size);
    // cpp-httplib would cut any answer to a Range request itself, whatever its status (a 200 too,
    // and past the end of the file): the range is answered here alone.
    const_cast<httplib::Request&>(request).ranges.clear();
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", last_modified);
    response.set_header("Accept-Ranges", "bytes");
    if (part.status == 416) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      response.set_content("Range not satisfiable\n", "text/plain");
      return;
    }
    response.status = part.status;
    if (part.status == 206) {
      response.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                               std::to_string(part.first + part.length - 1) +
                                               "/" + std::to_string(size));
    }
    const uint64_t first = part.first;
    response.set_content_provider(
        part.length, type,
        [opened, first](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> buffer(std::min<size_t>(length, 64 * 1024));
          const ssize_t read = pread(opened->descriptor, buffer.data(), buffer.size(),
                                     static_cast<off_t>(first + offset));
          if (read <= 0) return false;  // the file shrank under us: end the answer short
          return sink.write(buffer.data(), static_cast<size_t>(read));
        });
  });

  server.Post(kAnalyticsBulkPath, [&](const httplib::Request& request, httplib::Response& response) {
    // The key was checked before the body was read.
    std::string problem;
    const auto records = SplitBulkBody(request.body, problem);
    if (!records) {
      Answer(response, 400, JsonError("not newline-delimited JSON objects: " + problem));
      return;
    }
    // Committed before the answer: a 201 means the records are on disk.
    if (!store.StoreUpload(*records, UtcNowText())) {
      Answer(response, 500, JsonError("the records could not be stored"));
      return;
    }
    Answer(response, 201, nlohmann::json{{"errors", false}, {"stored", records->size()}}.dump());
  });

  const int port = options.port == 0 ? server.bind_to_any_port(options.address.c_str())
                                     : (server.bind_to_port(options.address.c_str(), options.port)
                                            ? options.port
                                            : -1);
  if (port <= 0) {
    throw ToolError("cannot listen on " + options.address + ":" + std::to_string(options.port));
  }
  server.WidenBacklog();
  const std::string url = "https://" + UrlHost(options.address) + ":" + std::to_string(port);
  {
    std::lock_guard lock(out_mutex);
    out << "Serving " << root.string() << " at " << url << "; analytics records go to "
        << (options.data_folder / "analytics.sqlite3").string() << "\n";
    out << "Open " << url << kDashboardPath << " with the publisher key (keep it from the launchers):\n";
    out << "ZELK_PUBLISHER_KEY=" << publisher_key << "\n";
    out << "Point the launcher at this server with:\n";
    if (local_tls) out << "CURL_CA_BUNDLE=" << fs::absolute(local_tls->ca_certificate).string() << "\n";
    out << "ZELK_RELEASE_SERVER_URL=" << url << "\n";
    out << "ZELK_ANALYTICS_PROXY_URL=" << url << "\n";
    out << "ZELK_ANALYTICS_API_KEY=" << api_key << std::endl;
  }

  std::atomic<bool> listen_ended{false};
  int stop_signal = 0;
  {
    StopSignalWatch watch([&] {
      // A signal that comes before the server runs must still stop it.
      while (!server.is_running() && !listen_ended.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server.Shutdown();
    });
    // Returns once stopped and every request in progress has been answered.
    server.listen_after_bind();
    listen_ended.store(true);
    stop_signal = watch.signal();
  }
  std::lock_guard lock(out_mutex);
  out << "Stopped" << (stop_signal != 0 ? " on " + std::string(strsignal(stop_signal)) : "")
      << "; " << store.Count() << " analytics records stored" << std::endl;
  return 0;
}
