/*
 * Keeps an unfinished download between runs as a .partial byte file plus a four-line .partial.info
 * side file, and decides on each run whether to resume, keep or delete the pair.
 * DownloadKeepingPartial checks a pair left by an earlier run, seeds the resume state that
 * Download reads, and through on_answer rewrites the side file once the server names a validator
 * and length. On success it renames the bytes onto the destination and syncs the folder; on
 * failure it keeps the pair only when a later run could resume it.
 */
#include "network/partial_download.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text_kit.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialHeader = "ZelkPartialDownload 1";
constexpr size_t kMaxRecordSize = 8 * 1024;

bool IsPrintable(std::string_view text) {
  for (const char c : text) {
    // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass, so UTF-8 text is
    // accepted.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Removes a file that may be missing; logs a removal that fails.
void RemoveIfThere(const fs::path& path, spdlog::logger& logger) {
  std::error_code error;
  fs::remove(path, error);
  if (error) logger.error("Failed to remove {}: {}", path.string(), GetErrorText(error.value()));
}

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte more than the limit is read, so that ParsePartialRecord sees an oversized file as
  // longer than kMaxRecordSize and refuses it.
  std::string text(kMaxRecordSize + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

bool WriteRecord(const fs::path& path, const PartialRecord& record) {
  return WriteFileDurably(path, FormatPartialRecord(record), static_cast<unsigned>(NewFileMode()));
}

}  // namespace

std::string FormatPartialRecord(const PartialRecord& record) {
  return fmt::format("{}\n{}\n{}\n{}\n", kPartialHeader, record.url, record.validator,
                     record.length);
}

std::optional<PartialRecord> ParsePartialRecord(std::string_view text) {
  // The text must end in a line feed, which is cut off so that the loop below sees exactly four
  // lines and no empty fifth one.
  if (text.size() > kMaxRecordSize || text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::string_view lines[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t end = text.find('\n');
    if ((end == std::string_view::npos) != (i == 3)) return std::nullopt;
    lines[i] = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (lines[0] != kPartialHeader) return std::nullopt;
  const std::string_view url = lines[1];
  if (!(url.starts_with("https://") || url.starts_with("http://")) || !IsPrintable(url)) {
    return std::nullopt;
  }
  const std::string_view validator = lines[2];
  if (validator.empty() || !IsPrintable(validator) || validator.front() == ' ' ||
      validator.back() == ' ') {
    return std::nullopt;
  }
  const std::optional<uint64_t> length =
      ParseDecimal(lines[3], kMaxDecimal18, LeadingZeros::kRefused);
  if (!length || *length == 0) return std::nullopt;
  return PartialRecord{std::string(url), std::string(validator), static_cast<int64_t>(*length)};
}

DownloadResult DownloadKeepingPartial(const std::string& url, const std::string& destination,
                                      std::atomic<int32_t>* percent, DownloadOptions options,
                                      spdlog::logger& logger) {
  const fs::path partial = destination + ".partial";
  const fs::path info = destination + ".partial.info";

  ResumeState& state = options.resume;
  state = ResumeState{};
  std::error_code error;
  // Existence is tested without following links; a link in place of .partial is then discarded,
  // because only a regular file passes the fit test.
  const bool partial_there = fs::exists(fs::symlink_status(partial, error));
  const bool info_there = fs::exists(fs::symlink_status(info, error));
  if (partial_there || info_there) {
    std::string reason;
    const std::optional<std::string> text = info_there ? ReadSmallFile(info) : std::nullopt;
    const std::optional<PartialRecord> record = text ? ParsePartialRecord(*text) : std::nullopt;
    const bool regular = fs::is_regular_file(fs::symlink_status(partial, error));
    const uintmax_t size = regular ? fs::file_size(partial, error) : 0;
    // Reasons are tested in this order, and only the first that applies is logged; a side file
    // recording 1000 bytes beside a .partial of 1200 bytes fails the fit test.
    if (!partial_there) {
      reason = "it has no bytes";
    } else if (!info_there) {
      reason = "it has no side file";
    } else if (!record) {
      reason = "its side file is damaged";
    } else if (record->url != url) {
      reason = "the manifest names another URL (" + url + ", not " + record->url + ")";
    } else if (!regular || error || size == 0 ||
               size > static_cast<uintmax_t>(record->length)) {
      reason = "it does not fit its side file";
    } else if (options.max_bytes >= 0 && record->length > options.max_bytes) {
      reason = "it is longer than the signed length";
    }
    if (reason.empty()) {
      // The bytes already on disk become the resume offset, so a 400-byte .partial of a 1000-byte
      // file resumes at 400.
      state.offset = static_cast<int64_t>(size);
      state.validator = record->validator;
      state.length = record->length;
      logger.info("Resuming the partial download {} at {} of {} bytes", partial.string(),
                  state.offset, state.length);
    } else {
      logger.warn("Discarding the partial download {}: {}", partial.string(), reason);
      RemoveIfThere(partial, logger);
      RemoveIfThere(info, logger);
    }
  }

  // What a later run needs to go on from these bytes is noted as soon as the server names it.
  options.on_answer = [&](const ResumeState& answer) {
    // An answer without a positive length leaves the side file as it is.
    if (answer.length <= 0) return;
    if (!WriteRecord(info, {url, answer.validator, answer.length})) {
      logger.error("Failed to write {}: {}", info.string(), GetLastErrorText());
    }
  };

  DownloadResult result = Download(url, partial.string(), percent, options);
  if (result.succeeded) {
    // The rename comes before the side file is removed, so a stop between the two leaves a side
    // file without bytes, which the next run discards as having no bytes.
    fs::rename(partial, destination, error);
    if (error) {
      logger.error("Failed to rename {} to {}: {}", partial.string(), destination,
                   GetErrorText(error.value()));
      result.succeeded = false;
    } else {
      // The folder is synced so that the rename itself is durable.
      SyncFolder(fs::path(destination).parent_path());
      RemoveIfThere(info, logger);
      return result;
    }
  }

  const ResumeState& kept = result.file;
  // Bytes are kept only when some but not all arrived, a validator and length are known, the body
  // did not exceed its limit, and a side file exists; 400 of 1000 bytes with an ETag qualify.
  const bool keep = kept.offset > 0 && !kept.validator.empty() && kept.length > 0 &&
                    kept.offset < kept.length && !result.exceeded && fs::exists(info, error);
  if (keep) {
    logger.info("Keeping {} of {} bytes in {} for the next run", kept.offset, kept.length,
                partial.string());
  } else {
    RemoveIfThere(partial, logger);
    RemoveIfThere(info, logger);
  }
  return result;
}

void DiscardPartialDownloadAfterInstall(const std::string& destination,
                                        const std::string& installed_url, spdlog::logger& logger) {
  const fs::path partial = destination + ".partial";
  const fs::path info = destination + ".partial.info";
  std::error_code error;
  const bool partial_there = fs::exists(fs::symlink_status(partial, error));
  // Nothing is logged when neither file exists; otherwise both files go whatever the record says,
  // and the record only chooses the logged reason.
  if (!partial_there && !fs::exists(fs::symlink_status(info, error))) return;
  const std::optional<std::string> text = ReadSmallFile(info);
  const std::optional<PartialRecord> record = text ? ParsePartialRecord(*text) : std::nullopt;
  // This reason stands when the side file is missing or damaged.
  std::string reason = "the application is installed";
  if (record && record->url == installed_url) {
    reason = "its release is installed";
  } else if (record) {
    reason = "it is of another release (" + record->url + ") than the one installed";
  }
  logger.info("Discarding the partial download {}: {}", partial.string(), reason);
  RemoveIfThere(partial, logger);
  RemoveIfThere(info, logger);
}
