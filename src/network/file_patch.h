// Patches between two versions of a file, made by the publisher and applied by the launcher: a
// zstd frame of the new file compressed with the old file as its reference prefix, so that every
// run of bytes the two share costs a few bytes of match, however far apart the runs lie (long
// distance matching, and a window that covers both files).
//
// Pure functions over bytes in memory, no I/O: the launcher gives the old file mapped read-only
// and the new file mapped for writing (steps/patched_file.h), so that applying a patch to a file
// of hundreds of MiB takes no more memory than the decoder's tables. The frame names the new
// file's size; the applier refuses any other, and a window past kMaxPatchWindowLog.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A patch's window at most covers 2 GiB, the largest zstd decodes on every platform; a larger
// file is not patched (the publisher makes no patch, the launcher fetches the entry).
inline constexpr int kMaxPatchWindowLog = 31;

// The patch that turns `old_bytes` into `new_bytes`, at compression level `level` (1 to 22; 19
// is the publisher's). Nothing, with the reason in `error`, when the two together do not fit the
// largest window or the library fails.
std::optional<std::string> MakeFilePatch(std::string_view old_bytes, std::string_view new_bytes,
                                         int level, std::string& error);

// Writes the file `patch` makes from `old_bytes` into `output`, which must be exactly as long as
// the patch says the new file is. False, with the reason in `error`, for a damaged patch, one
// made for a file of another length, one whose window passes kMaxPatchWindowLog, or one that
// reaches before the start of `old_bytes`. A patch applied to another old file of the same length
// may succeed with wrong bytes: the caller checks the result's SHA-256.
bool ApplyFilePatch(std::string_view old_bytes, std::string_view patch, std::span<char> output,
                    std::string& error);

// The length of the file that `patch` makes, from its frame header; nothing when the header does
// not say it or is damaged.
std::optional<size_t> PatchedFileSize(std::string_view patch);
