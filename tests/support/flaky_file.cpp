/*
 * Serves a test file over HTTP with scripted faults. Each request takes an index n from the shared
 * FlakyFile under its mutex, and n selects a 503 refusal, the changed content and where the body
 * is cut. A matching If-Range turns a bytes= Range into a partial answer, bent by the Resumed
 * mode. The content provider streams the chosen body in pieces of at most 64 KiB and adds each
 * piece to sent.
 */
#include "support/flaky_file.h"

#include <random>

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

httplib::Server::Handler FlakyFileHandler(FlakyFile& file) {
  return [&file](const httplib::Request& request, httplib::Response& response) {
    const std::string range = request.get_header_value("Range");
    const std::string if_range = request.get_header_value("If-Range");
    size_t n = 0;
    {
      std::lock_guard lock(file.mutex);
      // n is this request's index, counted from 0 in arrival order; refuse_from, change_at and cut
      // all compare against it.
      n = file.asked.size();
      file.asked.emplace_back(range, if_range);
    }
    // cpp-httplib would cut the answer to the range itself; this server decides alone.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (n >= file.refuse_from) {
      response.status = 503;
      response.set_content("Try later\n", "text/plain");
      return;
    }
    const bool changed = n >= file.change_at;
    const auto body = changed ? file.changed : file.content;
    const std::string etag = changed ? file.changed_etag : file.etag;
    size_t first = 0;
    // If-Range may match the ETag or Last-Modified; the emptiness check keeps an absent If-Range
    // from matching an unset Last-Modified.
    const bool matches = if_range == etag || (!file.last_modified.empty() && if_range == file.last_modified);
    if (file.ranges && range.starts_with("bytes=") && matches) {
      // Only the start of the range is read: "bytes=100-" and "bytes=100-199" both give first 100,
      // and the rest of the file is sent.
      first = std::stoull(range.substr(6));
      response.status = 206;
      size_t shown = first;
      if (file.resumed == FlakyFile::Resumed::kFromTheStart) first = 0, shown = 0;
      if (file.resumed == FlakyFile::Resumed::kAs200WithRange) response.status = 200;
      response.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                               std::to_string(body->size() - 1) + "/" +
                                               std::to_string(body->size()));
    } else {
      response.status = 200;
    }
    if (!etag.empty()) response.set_header("ETag", etag);
    if (!file.last_modified.empty()) response.set_header("Last-Modified", file.last_modified);
    const std::optional<size_t> cut = file.cut ? file.cut(n) : std::nullopt;
    response.set_content_provider(
        body->size() - first, "application/octet-stream",
        [&file, body, first, cut](size_t offset, size_t length, httplib::DataSink& sink) {
          const size_t at = first + offset;
          if (cut && at >= *cut) {
            if (file.at_cut) file.at_cut();
            return false;  // closes the connection
          }
          size_t piece = std::min<size_t>(length, 64 * 1024);
          // Pieces end exactly at the cut: at 900 with cut 1000 sends 100 bytes, and the next call
          // meets the cut.
          if (cut) piece = std::min(piece, *cut - at);
          file.sent += piece;
          return sink.write(body->data() + at, piece);
        });
  };
}

void Serve(HttpsServer& server, const std::string& path, FlakyFile& file) {
  server.server().Get(path, FlakyFileHandler(file));
}
