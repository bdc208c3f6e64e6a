/*
 * Builds the made-up releases: deterministic data-file content, the 1.0 and 1.1 file maps, writing
 * a map or the data files to disk, reading a tree back, and zipping a map. It also sums the bytes
 * a server sent, from recorded requests' Range headers. A ReleaseFiles map flows from FirstRelease
 * through NextRelease into WriteTree or PackRelease, and TreeOf returns a map to compare against.
 */
#include "support/release_fixture.h"

#include <algorithm>

#include "support/temp_folder.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;

std::string DataFiles::Content(int i) const {
  std::string content;
  content.reserve(size);
  // Each file's start state comes from its index, so file i has the same content on every run and
  // differs from every other file.
  uint32_t x = 2463534242u + static_cast<uint32_t>(i);
  for (size_t k = 0; k < size; ++k) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // With letters, x % 26 picks one of 'a' to 'z'.
    content += letters ? static_cast<char>('a' + x % 26) : static_cast<char>(x & 0xFF);
  }
  return content;
}

ReleaseFiles FirstRelease(const DataFiles& data, const std::string& program) {
  ReleaseFiles files;
  for (int i = 0; i < data.count; ++i) files[data.name(i)] = data.Content(i);
  files["version.txt"] = "1.0\r\n";
  if (!program.empty()) files["Zelk.exe"] = program;
  return files;
}

ReleaseFiles NextRelease(ReleaseFiles release, const DataFiles& data, const ReleaseChanges& changes) {
  // operator[] creates a missing entry, so a grown or rewritten index whose file is not in
  // `release` adds a new file rather than failing.
  release[data.name(changes.grown)] += "changed";
  release[data.name(changes.rewritten)] = "rewritten";
  release[changes.added] = "added in 1.1";
  release.erase(data.name(changes.deleted));
  release["version.txt"] = "1.1\r\n";
  return release;
}

void WriteTree(const ReleaseFiles& files, const fs::path& root) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    WriteFile(root / name, content);
  }
}

void WriteTree(const DataFiles& data, const fs::path& root) {
  for (int i = 0; i < data.count; ++i) {
    fs::create_directories((root / data.name(i)).parent_path());
    WriteFile(root / data.name(i), data.Content(i));
  }
}

ReleaseFiles TreeOf(const fs::path& root) {
  ReleaseFiles tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // generic_string uses '/' separators, matching ReleaseFiles names such as "data/file3.bin".
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return tree;
}

void PackRelease(const ReleaseFiles& files, const fs::path& archive) {
  ZipBuilder builder;
  for (const auto& [name, content] : files) builder.File(name, content);
  builder.Write(archive);
}

uint64_t BytesSent(const std::vector<RecordedRequest>& requests, const std::string& path, uint64_t length,
                   size_t first) {
  uint64_t sent = 0;
  for (size_t i = first; i < requests.size(); ++i) {
    if (requests[i].path != path) continue;
    std::string range;
    for (const auto& [name, value] : requests[i].headers) {
      if (name == "Range") range = value;
    }
    // The last "Range" header wins. Without one, the whole length counts. "bytes=-300" of a
    // 1000-byte file counts min(1000, 300) = 300. "bytes=100-199" counts 199 - 100 + 1 = 100,
    // where substr(6) skips "bytes=".
    if (range.empty()) {
      sent += length;
    } else if (range.starts_with("bytes=-")) {
      sent += std::min<uint64_t>(length, std::stoull(range.substr(7)));
    } else {
      const size_t dash = range.find('-');
      sent += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
    }
  }
  return sent;
}
