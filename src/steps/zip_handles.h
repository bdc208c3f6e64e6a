// Owners of libzip handles for std::unique_ptr, shared by the unpack and the release tool's pack.
#pragma once

#include <zip.h>

// zip_discard: the archive is closed and nothing of it is written; a pack keeps its archive with
// zip_close and then release().
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
