#include "network/file_patch.h"

// The frame header reader is in the library's advanced part, which Debian's library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace {

struct CompressContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The smallest window log whose window covers `bytes` (at least zstd's smallest, 10).
int WindowLogCovering(size_t bytes) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < 63 && (size_t{1} << log) < bytes) ++log;
  return log;
}

std::string ZstdText(size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

std::optional<std::string> MakeFilePatch(std::string_view old_bytes, std::string_view new_bytes,
                                         int level, std::string& error) {
  // The decoder reaches back over the whole new file and into the old one before it.
  const int window_log = WindowLogCovering(old_bytes.size() + new_bytes.size());
  if (window_log > kMaxPatchWindowLog || old_bytes.size() + new_bytes.size() < old_bytes.size()) {
    error = "the two files together pass the largest patch window of 2 GiB";
    return std::nullopt;
  }
  const std::unique_ptr<ZSTD_CCtx, CompressContextFree> context(ZSTD_createCCtx());
  if (!context) {
    error = "zstd could not make a compression context";
    return std::nullopt;
  }
  ZSTD_CCtx* c = context.get();
  for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level},
                                         std::pair{ZSTD_c_windowLog, window_log},
                                         std::pair{ZSTD_c_enableLongDistanceMatching, 1},
                                         std::pair{ZSTD_c_checksumFlag, 1},
                                         std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    const size_t code = ZSTD_CCtx_setParameter(c, parameter, value);
    if (ZSTD_isError(code)) {
      error = "zstd refused a compression parameter: " + ZstdText(code);
      return std::nullopt;
    }
  }
  // One worker thread, as the command-line tool runs: the library's worker path finds the long
  // matches into the old file that its single-thread path loses on files of tens of MiB (a 32 MiB
  // pair with 512 KiB changed: 527 kB instead of 1.19 MB). A library without threads refuses the
  // parameter and makes the larger patch.
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 1);
  size_t code = ZSTD_CCtx_setPledgedSrcSize(c, new_bytes.size());
  if (!ZSTD_isError(code)) code = ZSTD_CCtx_refPrefix(c, old_bytes.data(), old_bytes.size());
  if (ZSTD_isError(code)) {
    error = "zstd refused the old file as the reference: " + ZstdText(code);
    return std::nullopt;
  }
  std::string patch(ZSTD_compressBound(new_bytes.size()), '\0');
  code = ZSTD_compress2(c, patch.data(), patch.size(), new_bytes.data(), new_bytes.size());
  if (ZSTD_isError(code)) {
    error = "zstd could not make the patch: " + ZstdText(code);
    return std::nullopt;
  }
  patch.resize(code);
  return patch;
}

std::optional<size_t> PatchedFileSize(std::string_view patch) {
  const unsigned long long size = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > SIZE_MAX) {
    return std::nullopt;
  }
  return static_cast<size_t>(size);
}

bool ApplyFilePatch(std::string_view old_bytes, std::string_view patch, std::span<char> output,
                    std::string& error) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 ||
      header.frameType != ZSTD_frame) {
    error = "the patch does not start with a zstd frame header";
    return false;
  }
  if (header.frameContentSize != output.size()) {
    error = "the patch makes a file of another length than the listed " + std::to_string(output.size());
    return false;
  }
  if (header.windowSize > (1ull << kMaxPatchWindowLog)) {
    error = "the patch's window passes 2 GiB";
    return false;
  }
  if (ZSTD_findFrameCompressedSize(patch.data(), patch.size()) != patch.size()) {
    error = "the patch is not exactly one zstd frame";
    return false;
  }
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) {
    error = "zstd could not make a decompression context";
    return false;
  }
  // Decoding in one call into the whole output keeps no window buffer of its own: matches are
  // read back from `output` and the old file.
  size_t code = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxPatchWindowLog);
  if (!ZSTD_isError(code)) code = ZSTD_DCtx_refPrefix(context.get(), old_bytes.data(), old_bytes.size());
  if (!ZSTD_isError(code)) {
    code = ZSTD_decompressDCtx(context.get(), output.data(), output.size(), patch.data(), patch.size());
  }
  if (ZSTD_isError(code)) {
    error = "the patch does not apply: " + ZstdText(code);
    return false;
  }
  if (code != output.size()) {
    error = "the patch made " + std::to_string(code) + " bytes, not the listed " +
            std::to_string(output.size());
    return false;
  }
  return true;
}
