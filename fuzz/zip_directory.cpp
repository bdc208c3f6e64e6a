// The central-directory reader: each input is taken as a whole archive that a server sends. Its
// tail is read for the end record, the directory where that points, and each entry's local
// header in its span. Whatever is accepted must lie inside the archive: the directory before the
// end records, every span inside the bytes before the directory and no two spans overlapping,
// every entry's data inside its span.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "network/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const std::string_view tail = archive.substr(size - std::min<uint64_t>(size, kZipTailBytes));
  std::string error;
  const auto where = LocateZipDirectory(tail, size, error);
  if (!where) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(where->end <= size);
  FUZZ_CHECK(where->offset <= where->end && where->size <= where->end - where->offset);
  FUZZ_CHECK(where->size <= kMaxZipDirectoryBytes);

  const auto entries = ParseZipDirectory(archive.substr(where->offset, where->size), *where, error);
  if (!entries) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(entries->size() == where->entries);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const ZipEntry& entry : *entries) {
    FUZZ_CHECK(!entry.name.empty() && entry.name.find('\0') == std::string::npos);
    FUZZ_CHECK(entry.span >= kZipLocalHeaderBytes + entry.compressed_size);
    FUZZ_CHECK(entry.local_header_offset <= where->offset &&
               entry.span <= where->offset - entry.local_header_offset);
    spans.emplace_back(entry.local_header_offset, entry.span);

    const std::string_view record = archive.substr(entry.local_header_offset, entry.span);
    const auto offset = ZipLocalDataOffset(record, entry, error);
    if (offset && *offset != 0) {
      FUZZ_CHECK(*offset >= kZipLocalHeaderBytes + entry.name.size());
      FUZZ_CHECK(*offset + entry.compressed_size <= entry.span);
      FUZZ_CHECK(record.substr(kZipLocalHeaderBytes, entry.name.size()) == entry.name);
    }
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    FUZZ_CHECK(spans[i - 1].first + spans[i - 1].second <= spans[i].first);
  }
  return 0;
}
