// Writing a file of a new release from the installed old file and a fetched patch
// (network/file_patch.h, network/patch_list.h): the old file is mapped read-only as the patch's
// reference, the new file is written into the staging folder through a mapping, and it is kept
// only when its SHA-256 is the listed one. Any failure removes the new file and says why, and the
// caller fetches the file's entry instead.
#pragma once

#include <filesystem>
#include <string>

#include "network/patch_list.h"

// Makes `target` from `old_file` and `patch_file` as `patch` lists them. False, with the reason in
// `error` and `target` removed, when the old file or the patch is not the listed one (size, and
// the patch's SHA-256), the patch does not apply, the result's SHA-256 is not the listed one, or
// a read, write or sync fails.
bool WritePatchedFile(const std::filesystem::path& old_file, const std::filesystem::path& patch_file,
                      const FilePatch& patch, const std::filesystem::path& target,
                      std::string& error);
