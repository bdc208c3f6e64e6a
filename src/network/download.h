// Streaming a release-server resource into a file with a published percentage.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "network/transfer.h"

// Where a download's file stands: the bytes in it, and the validator (the ETag or Last-Modified)
// and whole length (-1 while unknown) the server announced for them.
struct ResumeState {
  int64_t offset = 0;
  std::string validator;
  int64_t length = -1;
};

// What a caller asks of a download beyond the URL and the file.
struct DownloadOptions {
  // A body announced or arriving longer than this ends the transfer (-1: no limit).
  int64_t max_bytes = -1;
  // Computes the file's SHA-256 beside the transfer, from the bytes read back as they are
  // written (TrailingSha256).
  bool hash = false;
  // Bytes an earlier run left in the destination: the first `resume.offset` bytes are kept and
  // the first request asks for the rest with a range guarded by `resume.validator`, so the
  // server itself answers with the whole file again (200) when it changed.
  ResumeState resume = {};
  // Called each time an answer with a validator begins to fill the file, so that the caller can
  // note what a later run needs to resume.
  std::function<void(const ResumeState&)> on_answer = {};
  // The run's stop token (base/stop_request.h): once it is stopped the transfer ends and is not
  // resumed.
  std::stop_token stop = {};
};

// What a download came to. True (succeeded) means the whole file is on the disk.
struct DownloadResult {
  bool succeeded = false;
  bool exceeded = false;   // the body was longer than max_bytes, announced or on the wire
  std::string sha256_hex;  // with hash, after a success; empty when the file could not be read back
  ResumeState file;        // the destination's bytes and what the last answer announced
  explicit operator bool() const { return succeeded; }
};

// GETs `url` (UTF-8) into the file `destination` (created or truncated), publishing the
// percentage into `percent` (may be null). `percent` belongs to the caller and is never reset
// here: it changes only while a transfer of known size runs. Blocks until the transfer ends (no
// overall timeout; the stall rule bounds it); call it from a background task. Proxy discovery,
// trust settings, the stall and stop rules and the attempts are those of every release-server
// transfer (network/transfer.h). Only http:// and https:// URLs are transferred.
// Succeeds for a transfer that ends with HTTP status 200, delivers every byte the server
// announced, and whose every write, final sync to the disk and close succeeded. A 200 answer
// whose announced length does not fit into the destination's free space fails before the first
// byte is written ("Not enough disk space ..." with the bytes needed and free). Otherwise it
// fails, and the file stays with whatever arrived (the server's error body after a non-200
// status, a partial body after a failed transfer): removing it is the caller's business. Not
// logged: a destination that cannot be opened (no request is sent then) and a non-200 status. A
// failed transfer is logged with the transfer-error lines, a failed write, sync or close and a
// short body with their own line, through the logger "download(Download())".
// With max_bytes, a body announced or arriving longer fails the transfer as soon as that shows
// (the file then holds at most max_bytes; bytes kept from earlier attempts count).
// A transfer that ends early for any other reason than the stall rule, a stop request or a
// failed write is resumed from the bytes on disk (TransferAttempts): a range request guarded by
// If-Range (the strong ETag of the first answer, else its Last-Modified). A 206 answer whose
// range starts where the file ends is appended; a 200 answer (a server without ranges, or a
// changed file) fills the file again from its start; a 206 answer starting elsewhere, or a 200
// answer with a Content-Range, ends the transfer; any other status fails as above (without
// touching the bytes kept). The percentage never moves backwards while resuming and falls to 0
// only when the file starts again.
DownloadResult Download(const std::string& url, const std::string& destination,
                        std::atomic<int32_t>* percent, const DownloadOptions& options = {});
