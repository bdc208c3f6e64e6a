// A made-up release of many files and its next version, for the tests and the benchmark of the
// update that fetches only what changed: the files (the same on every run), the tree and the
// archive they make, the tree found on disk, and the bytes a server sent of an archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/https_server.h"

// A release's files by relative path ("data/file3.bin") with their content.
using ReleaseFiles = std::map<std::string, std::string>;

// `count` data files of `size` bytes each, data file i at `name(i)`. The content is noise from a
// seed per file: bytes that do not compress, or with `letters` lower-case letters that compress
// somewhat, as text does.
struct DataFiles {
  int count = 0;
  size_t size = 0;
  std::function<std::string(int)> name;
  bool letters = false;

  std::string Content(int i) const;
};

// What the next version does to the data files: appends to one, rewrites one short, adds one new
// file and deletes one.
struct ReleaseChanges {
  int grown = 0;
  int rewritten = 0;
  std::string added;
  int deleted = 0;
};

// The changes most tests make: data file 3 grows, 17 is rewritten short, "data/new.bin" is added
// and 9 deleted.
inline const ReleaseChanges kSomeChanges{3, 17, "data/new.bin", 9};

// 1.0: the data files, version.txt and, unless `program` is empty, a Zelk.exe holding it.
ReleaseFiles FirstRelease(const DataFiles& data, const std::string& program = {});
// 1.1: `release` with `changes` made and version.txt rewritten.
ReleaseFiles NextRelease(ReleaseFiles release, const DataFiles& data, const ReleaseChanges& changes);

// Writes `files` under `root`, making the folders they need.
void WriteTree(const ReleaseFiles& files, const std::filesystem::path& root);
// Writes the data files under `root` one at a time (a release too large to hold in memory).
void WriteTree(const DataFiles& data, const std::filesystem::path& root);
// Every regular file under `root` with its content, by relative path.
ReleaseFiles TreeOf(const std::filesystem::path& root);
// A ZIP archive of `files` (deflated) at `archive`.
void PackRelease(const ReleaseFiles& files, const std::filesystem::path& archive);

// The bytes a server sent, from request `first` on, for the requests of `path` (a file of
// `length` bytes): each range asked for, or the whole file.
uint64_t BytesSent(const std::vector<RecordedRequest>& requests, const std::string& path, uint64_t length,
                   size_t first = 0);
