// `zelk-release serve`: the release server and the analytics service of a launcher, on one HTTPS
// port of a loopback address.
//
//   GET  /<path>   the file <release folder>/<path> (HEAD: its head): 200 with its bytes and
//                  Content-Length, or the range asked for (byte_range.h), 404 for anything else
//                  (a folder, a missing file, a path leading out of the folder, a file still being
//                  written)
//   POST /analytics/v1/indices/zelklauncher-session/_bulk
//                  the launcher's report: 401 unless the ApiKey header is the upload key, 400
//                  unless the body is newline-delimited JSON objects within the record bounds
//                  (bulk_body.h), else 201 once every record is committed to
//                  <data folder>/analytics.sqlite3
//   GET  /_dashboard
//                  the analytics dashboard, for holders of the publisher key (dashboard_route.h)
//   anything else  405
//
// Two keys: the upload key, which every launcher carries, only posts records; the publisher key,
// which stays with the publisher, opens the dashboard and so every user's records. They must
// differ. The data folder and everything in it are the owner's only (private_folder.h).
//
// Before any of that, and before the key is looked at, a request is held to the limits of
// https_engine.h (head size and header count, body size on the wire, time to send them, open
// connections), and a compressed body (415), a body where the route takes none or a declared
// length over its limit (413) and, for the upload, a wrong key (401) are refused from the head
// alone, without reading the body; the connection ends with them, as with every 4xx.
// The data folder must lie outside the release folder, which is served to anyone.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

inline constexpr const char* kAnalyticsBulkPath = "/analytics/v1/indices/zelklauncher-session/_bulk";

struct ServeOptions {
  std::filesystem::path release_folder;
  std::filesystem::path data_folder;
  std::string address = "127.0.0.1";  // a loopback address or "localhost"
  int port = 0;                       // 0: any free port
  std::optional<std::string> api_key; // else ZELK_ANALYTICS_API_KEY, else <data>/api_key (made once)
  std::optional<std::string> publisher_key;  // else ZELK_PUBLISHER_KEY, else <data>/publisher_key
  std::optional<std::filesystem::path> certificate;  // with certificate_key; else a local CA
  std::optional<std::filesystem::path> certificate_key;
  size_t max_connections = 10'000;  // open at once (https_engine.h)
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

// The file a GET of `request_path` (already percent-decoded) answers with: inside
// `canonical_root` after every link is resolved, a regular file, not one being written (a
// ".partial" one, or the durable write's temporary ".<name>.XXXXXX").
std::optional<std::filesystem::path> ResolveReleaseFile(const std::filesystem::path& canonical_root,
                                                        const std::string& request_path);

// Serves until SIGINT or SIGTERM, then finishes the requests in progress and returns 0. Writes
// the publisher key and then the values for the launcher's environment to `out` once it listens:
//   ZELK_PUBLISHER_KEY=...        (for the dashboard; never given to a launcher)
//   CURL_CA_BUNDLE=...            (only with the local CA)
//   ZELK_RELEASE_SERVER_URL=https://127.0.0.1:<port>
//   ZELK_ANALYTICS_PROXY_URL=https://127.0.0.1:<port>
//   ZELK_ANALYTICS_API_KEY=...
// and one line per request after that. Throws ToolError when it cannot start.
int Serve(const ServeOptions& options, std::ostream& out);
