// A download that a run could not finish is kept for the next one: its bytes in
// "<destination>.partial" and, beside them, a small side file "<destination>.partial.info" that
// says what they are (the URL, the server's validator, the whole file's length). The next run
// goes on from them when its manifest names the same URL and the server still holds the same
// file; otherwise both files go. The destination itself appears only once it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "network/download.h"

// What the side file says.
struct PartialRecord {
  std::string url;
  std::string validator;  // the ETag or Last-Modified the bytes came with
  int64_t length = 0;     // the whole file's bytes
};

// The side file's text: four lines, "ZelkPartialDownload 1", the URL, the validator, the length.
std::string FormatPartialRecord(const PartialRecord& record);
// The record of a side file's text; nothing for anything FormatPartialRecord cannot have written
// (another first line, an URL that is not http(s), a control character, an empty validator, a
// length that is not a positive decimal, missing or extra lines, a text over 8 KiB).
std::optional<PartialRecord> ParsePartialRecord(std::string_view text);

// Downloads `url` into `destination` as Download does with `options` (its limit, hash and stop
// token; the resume fields are this function's), by way of "<destination>.partial", which is
// resumed from an earlier run when its side file names `url` and the server's validator still
// matches it (If-Range lets the server decide), and discarded (logged with the reason)
// otherwise. On success the complete file is renamed to `destination` after its sync and the
// side file goes. On failure the bytes are kept with their side file for the next run when the
// server named a validator and length for them, and removed otherwise (also after a body found
// longer than max_bytes).
DownloadResult DownloadKeepingPartial(const std::string& url, const std::string& destination,
                                      std::atomic<int32_t>* percent, DownloadOptions options,
                                      spdlog::logger& logger);

// Once the application from `installed_url` is in place, by whichever path: removes a download
// of `destination` that an earlier run kept, its bytes and its side file, whether it is of that
// release or of another one an earlier manifest named. Nothing would otherwise remove it while
// updates fetch only the changed entries, and a release that is installed never resumes it.
// Logged ("Discarding the partial download <file>: <why>"); nothing when none is kept.
void DiscardPartialDownloadAfterInstall(const std::string& destination,
                                        const std::string& installed_url, spdlog::logger& logger);
