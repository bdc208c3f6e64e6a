/*
 * Runs the release server and the analytics service on one HTTPS port. Serve checks the address,
 * port and folders, makes the data folder private, and picks the certificate and both keys. It
 * then opens the record store and hands the log, head_check and handler lambdas to HttpsEngine,
 * which runs until a stop signal calls Shutdown. head_check judges a request from its head alone.
 * handler sends the request to the dashboard, stores a bulk upload, or serves a release file
 * through ResolveReleaseFile and AnswerReleaseFile. The log lambda and the startup lines share
 * out_mutex, so their writes to `out` never interleave.
 */
#include "server.h"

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

#include "base/text_kit.h"
#include "bulk_body.h"
#include "byte_range.h"
#include "dashboard_route.h"
#include "https_engine.h"
#include "local_ca.h"
#include "log_text.h"
#include "private_folder.h"
#include "network/release_signature.h"
#include "record_store.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// Compares whole path components rather than characters, so /srv/rel is not inside /srv/release; a
// path equal to root counts as inside. Example: root /a/b with path /a/b/c gives true, and with
// path /a the path ends first and gives false.
bool IsInside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Only the first line is the key, so the newline ChooseKey writes is dropped; a missing or
// unreadable file yields an empty string.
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
  // A given key is returned even when empty; Serve rejects empty keys afterwards.
  if (given) return *given;
  // An environment variable that is set but empty falls through, as if unset.
  if (const char* key = std::getenv(environment_name); key != nullptr && *key != '\0') return key;
  if (fs::exists(file)) {
    std::string key = ReadKeyFile(file);
    if (!key.empty()) return key;
  }
  // 24 random bytes encode to exactly 32 base64 characters with no padding.
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) throw ToolError("cannot make a key for " + file.string());
  std::string key = EncodeBase64(std::string_view(reinterpret_cast<char*>(random), sizeof random));
  // After this replacement the key holds only letters and digits, so it can stand unquoted in a
  // header or an environment line.
  for (char& c : key) {
    if (c == '+' || c == '/') c = 'x';
  }
  WriteToolFile(file, key + "\n", 0600);
  return key;
}

// Everything in the release folder is served to anyone: a data folder inside it would hand out
// the API key, the TLS keys and the records.
void CheckDataFolderOutside(const fs::path& canonical_root, const fs::path& data_folder) {
  std::error_code error;
  // weakly_canonical resolves the links of the existing part, so a data folder reached through a
  // link into the release folder is still caught; a resolution error is refused like an inside
  // path.
  const fs::path data = fs::weakly_canonical(fs::absolute(data_folder), error);
  if (error || IsInside(canonical_root, data)) {
    throw ToolError("the data folder " + data_folder.string() + " is inside the release folder " +
                    canonical_root.string() + ", which would serve its API key and TLS keys; " +
                    "choose a data folder outside it");
  }
}

// An IPv6 literal contains colons, so it is bracketed to keep the port separator unambiguous:
// "::1" gives "[::1]".
std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string JsonError(const std::string& text) {
  return nlohmann::json{{"errors", true}, {"error", text}}.dump();
}

void AnswerJson(HttpResponse& response, int status, const std::string& json) {
  response.Content(status, json, "application/json");
}

// A GET of the release folder: the file opened, whole or the range asked for. The answer is
// exactly the bytes of the file opened, even when a publish renames another file over its path
// meanwhile.
HttpResponse AnswerReleaseFile(const fs::path& root, const HttpRequest& request) {
  HttpResponse response;
  const std::optional<fs::path> file = ResolveReleaseFile(root, request.path);
  // O_NOFOLLOW refuses the open if the last component is a link by now, although
  // ResolveReleaseFile already resolved it.
  const int descriptor = file ? open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  auto opened = descriptor >= 0 ? std::make_shared<FileBody>(descriptor) : nullptr;
  struct stat info {};
  // fstat reads the opened descriptor, not the path, so the size and validators describe exactly
  // the file being sent.
  if (!opened || fstat(opened->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    response.Content(404, "Not found\n", "text/plain");
    return response;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  // Validators and byte ranges let an interrupted download go on where it ended, and make it
  // start again when the file changed in between.
  const std::string etag = FileETag(info.st_ino, info.st_size,
                                    info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
  const std::string last_modified = HttpDate(info.st_mtim.tv_sec);
  const ByteRangeAnswer part =
      ChooseByteRange(request.Header("Range"), request.Header("If-Range"), etag, last_modified, size);
  response.Set("ETag", etag);
  response.Set("Last-Modified", last_modified);
  response.Set("Accept-Ranges", "bytes");
  if (part.status == 416) {
    response.Set("Content-Range", "bytes */" + std::to_string(size));
    response.Content(416, "Range not satisfiable\n", "text/plain");
    return response;
  }
  response.status = part.status;
  response.Set("Content-Type", file->extension() == ".txt" ? "text/plain" : "application/octet-stream");
  // The range end is inclusive: first 100 with length 50 gives "bytes 100-149/<size>".
  if (part.status == 206) {
    response.Set("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                      std::to_string(part.first + part.length - 1) + "/" + std::to_string(size));
  }
  // The body is the chosen part of the already-open descriptor, not a reopen of the path.
  opened->first = part.first;
  opened->length = part.length;
  response.file = std::move(opened);
  return response;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr ipv4{};
  return inet_pton(AF_INET, address.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

std::optional<fs::path> ResolveReleaseFile(const fs::path& canonical_root,
                                           const std::string& request_path) {
  // A NUL would cut the path short when passed to the system, so such requests are refused
  // outright.
  if (request_path.empty() || request_path.front() != '/' ||
      request_path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  fs::path relative;
  size_t start = 1;
  // Splits on '/', skipping the empty segments left by "//" or a trailing slash, so "/a//b/"
  // becomes "a/b". Dot segments are refused rather than normalized.
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string::npos) end = request_path.size();
    const std::string segment = request_path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) relative /= segment;
    start = end + 1;
  }
  // "/" alone leaves nothing, so the root folder itself is never answered.
  if (relative.empty()) return std::nullopt;
  if (const std::string name = relative.filename().string();
      name.ends_with(".partial") || name.starts_with('.')) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path file = fs::canonical(canonical_root / relative, error);
  // canonical follows every link, so a link pointing out of the root is rejected by IsInside;
  // folders fail the regular-file test.
  if (error || !IsInside(canonical_root, file) || !fs::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return file;
}

int Serve(const ServeOptions& options, std::ostream& out) {
  // Refused before anything is created or read.
  if (!IsLoopbackAddress(options.address)) {
    throw ToolError("refusing to listen on " + options.address +
                    ": the release server listens on loopback addresses only");
  }
  // Port 0 is allowed; Bind then picks a free port.
  if (options.port < 0 || options.port > 65535) throw ToolError("no such port");
  std::error_code error;
  // The root is canonical, so IsInside compares real paths throughout.
  const fs::path root = fs::canonical(options.release_folder, error);
  if (error || !fs::is_directory(root)) {
    throw ToolError("no release folder at " + options.release_folder.string());
  }
  // Checked before MakeFolderPrivate or any key, certificate or store file is written into the
  // data folder.
  CheckDataFolderOutside(root, options.data_folder);
  // Whatever this process creates from here on (keys, certificates, the store and its journal)
  // is its owner's only; what an older version left open is closed now.
  umask(S_IRWXG | S_IRWXO);
  for (const std::string& change : MakeFolderPrivate(options.data_folder)) out << change << "\n";
  // Both paths or neither; a lone --cert would otherwise be paired with a local key.
  if (options.certificate.has_value() != options.certificate_key.has_value()) {
    throw ToolError("give both --cert and --cert-key, or neither");
  }
  std::optional<ServerTls> local_tls;
  // local_tls is set only in this case, which is the only case in which the next two lines
  // dereference it.
  if (!options.certificate) local_tls = EnsureLocalTls(options.data_folder, options.address);
  const fs::path certificate = options.certificate ? *options.certificate : local_tls->server_certificate;
  const fs::path certificate_key = options.certificate_key ? *options.certificate_key : local_tls->server_key;
  const std::string api_key =
      ChooseKey(options.api_key, "ZELK_ANALYTICS_API_KEY", options.data_folder / "api_key");
  if (api_key.empty()) throw ToolError("the API key is empty; the launcher would send none");
  const std::string publisher_key =
      ChooseKey(options.publisher_key, "ZELK_PUBLISHER_KEY", options.data_folder / "publisher_key");
  if (publisher_key.empty()) throw ToolError("the publisher key is empty");
  // The upload key is sent to every launcher, so sharing it would let any launcher open the
  // dashboard.
  if (SameSecret(publisher_key, api_key)) {
    throw ToolError("the publisher key is the launchers' upload key; give the dashboard a key of its own");
  }

  RecordStore store(options.data_folder / "analytics.sqlite3");

  BlockStopSignals();
  std::mutex out_mutex;
  ServeLimits limits;
  limits.max_connections = options.max_connections;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    out << UtcNowText() << ' ' << line << std::endl;
  };

  // What a request earns by its head alone, before its body is read: a key for the upload, and
  // the body each route may have (none but the two posts).
  auto head_check = [&](const HttpRequest& request) -> HeadVerdict {
    // Two lengths would leave the body's extent ambiguous.
    if (request.HeaderCount("Content-Length") > 1) return {400, "more than one Content-Length"};
    if (request.method == "POST" && request.path == kAnalyticsBulkPath) {
      // The key is compared from the head, so a wrong key never gets its body read.
      if (!SameSecret(request.Header("ApiKey"), api_key)) return {401, "wrong or missing ApiKey"};
      return {0, "", limits.max_body_bytes, true};
    }
    // Every other route gets the default verdict, under which a body is refused.
    if (request.method == "POST" && request.path == kDashboardPath) return {0, "", kMaxDashboardFormBytes};
    return {};
  };

  auto handler = [&](const HttpRequest& request) -> HttpResponse {
    // Any method on the dashboard path goes there; AnswerDashboard checks the publisher key
    // itself.
    if (request.path == kDashboardPath) return AnswerDashboard(request, store, publisher_key);
    HttpResponse response;
    if (request.method == "POST" && request.path == kAnalyticsBulkPath) {
      // The key was checked before the body was read.
      std::string problem;
      const auto records = SplitBulkBody(request.body, problem);
      if (!records) {
        AnswerJson(response, 400, JsonError("not newline-delimited JSON objects: " + problem));
      } else if (!store.StoreUpload(*records, UtcNowText())) {
        // Committed before the answer: a 201 means the records are on disk.
        AnswerJson(response, 500, JsonError("the records could not be stored"));
      } else {
        AnswerJson(response, 201, nlohmann::json{{"errors", false}, {"stored", records->size()}}.dump());
      }
      return response;
    }
    // HEAD shares the GET answer.
    if (request.method == "GET" || request.method == "HEAD") return AnswerReleaseFile(root, request);
    response.Content(405, "Method not allowed\n", "text/plain");
    return response;
  };

  // The lambdas capture locals by reference; Run returns before this scope ends, so they outlive
  // every call the engine makes.
  HttpsEngine server(certificate, certificate_key, limits, log, head_check, handler);
  if (!server.is_valid()) {
    throw ToolError("cannot use the certificate " + certificate.string() + " with its key " +
                    certificate_key.string());
  }
  // Bind returns the port actually bound, which differs from options.port when that is 0.
  const int port = server.Bind(options.address, options.port);
  if (port <= 0) {
    throw ToolError("cannot listen on " + options.address + ":" + std::to_string(options.port));
  }
  const std::string url = "https://" + UrlHost(options.address) + ":" + std::to_string(port);
  {
    std::lock_guard lock(out_mutex);
    out << "Serving " << root.string() << " at " << url << "; analytics records go to "
        << (options.data_folder / "analytics.sqlite3").string() << "\n";
    out << "Open " << url << kDashboardPath << " with the publisher key (keep it from the launchers):\n";
    out << "ZELK_PUBLISHER_KEY=" << publisher_key << "\n";
    out << "Point the launcher at this server with:\n";
    // Printed only for the local CA, whose certificate the launcher must trust.
    if (local_tls) out << "CURL_CA_BUNDLE=" << fs::absolute(local_tls->ca_certificate).string() << "\n";
    out << "ZELK_RELEASE_SERVER_URL=" << url << "\n";
    out << "ZELK_ANALYTICS_PROXY_URL=" << url << "\n";
    out << "ZELK_ANALYTICS_API_KEY=" << api_key << std::endl;
  }

  int stop_signal = 0;
  {
    // The watch calls Shutdown on SIGINT or SIGTERM; the block ends the watch before the final
    // report.
    StopSignalWatch watch([&] { server.Shutdown(); });
    // Returns once stopped and every request in progress has been answered.
    server.Run();
    // Stays 0 when Run ended without a signal, so the report then names none.
    stop_signal = watch.signal();
  }
  std::lock_guard lock(out_mutex);
  out << "Stopped" << (stop_signal != 0 ? " on " + std::string(strsignal(stop_signal)) : "")
      << "; " << store.Count() << " analytics records stored" << std::endl;
  return 0;
}
