/*
 * Enforces the release signature policy around a download. Before any byte moves, the manifest's
 * signature line is parsed and verified against a public key, an expiry and the highest sequence
 * accepted so far. After the transfer, the file's SHA-256 and length are compared with the signed
 * values. The accepted sequence for each manifest lives in a per-user registry value, read at the
 * first check and raised only after a file passes. ReleaseVerifier caches the pre-transfer verdict
 * so that SignatureHolds, signed_release, FileIsSigned and Accept run in that order on one
 * release; DownloadRelease drives that order for a single archive and skips every check when there
 * is no key.
 */
#include "network/release_download.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text_kit.h"
#include "network/partial_download.h"
#include "network/release_signature.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr std::wstring_view kSequenceKeyPath = L"Software\\Nuvak\\Zelk";

// "/core/ZelkRelease.txt" -> "ZelkReleaseSequence"
std::wstring SequenceValueName(std::string_view manifest_path) {
  // stem drops the directories and the extension; the result is converted to wide text because the
  // registry calls take wide strings.
  return FromUtf8(std::filesystem::path(manifest_path).stem().string() + "Sequence");
}

}  // namespace

bool ReleaseSignatureHolds(std::string_view public_key_base64, const ExpectedRelease& expected,
                           int64_t now, uint64_t accepted_sequence, SignatureLine& line,
                           std::string& refusal, std::string& reason) {
  // An empty line fails to parse just as a malformed one does; only the reason text tells them
  // apart.
  const std::optional<SignatureLine> parsed = ParseSignatureLine(expected.signature_line);
  if (!parsed) {
    refusal = "unsigned";
    reason = expected.signature_line.empty() ? "the manifest has no signature line"
                                             : "the manifest's signature line is malformed";
    return false;
  }
  // line is filled before the later checks, so the caller gets the parsed fields even on a forged,
  // expired or replayed refusal.
  line = *parsed;
  // The statement is rebuilt from the expected manifest path and version, not taken from the line,
  // so a line copied from another manifest or version fails to verify.
  const std::string statement = ReleaseStatement(expected.manifest_path, expected.version, line.release);
  if (!VerifyReleaseSignature(public_key_base64, statement, line.signature)) {
    refusal = "forged";
    reason = "the signature does not verify for version " + expected.version;
    return false;
  }
  // A line without an expiry never expires; with an expiry of 1000 and now at 1000 the release is
  // already refused.
  if (line.release.expires && now >= *line.release.expires) {
    refusal = "expired";
    reason = "it expired at " + FormatUtcTime(*line.release.expires);
    return false;
  }
  // An equal sequence passes, so the release already accepted can be fetched again: with 7
  // accepted, 7 passes and 6 is refused.
  if (line.release.sequence < accepted_sequence) {
    refusal = "replayed";
    reason = "its sequence " + std::to_string(line.release.sequence) + " is lower than " +
             std::to_string(accepted_sequence) + ", already accepted for " +
             std::string(expected.manifest_path);
    return false;
  }
  return true;
}

bool DownloadedFileIsSigned(const SignedRelease& release, std::string_view sha256_hex,
                            uint64_t length, std::string& reason) {
  // This is an exact text comparison; both sides are lower-case hex when they come from
  // ParseSignatureLine and Sha256::FinishHex.
  if (release.sha256_hex != sha256_hex) {
    reason = "the file's SHA-256 " + std::string(sha256_hex) + " is not the manifest's " +
             release.sha256_hex;
    return false;
  }
  if (release.length != length) {
    reason = "the file has " + std::to_string(length) + " bytes, not the signed " +
             std::to_string(release.length);
    return false;
  }
  return true;
}

uint64_t AcceptedReleaseSequence(std::string_view manifest_path, spdlog::logger& logger) {
  std::wstring data;
  const int status = RegistryGetString(RegistryHive::CurrentUser, kSequenceKeyPath,
                                       SequenceValueName(manifest_path), data);
  // Status 2 is taken as no stored value and gives 0 without a warning. Any other failure, or text
  // that ParseDecimal rejects under kMaxDecimal18, is warned about and also gives 0.
  if (status == 2) return 0;  // none accepted yet
  const std::optional<uint64_t> sequence =
      status == 0 ? ParseDecimal(ToUtf8(data), kMaxDecimal18) : std::nullopt;
  if (!sequence) {
    logger.warn("Could not read the accepted release sequence for {}, taking none. Error code: {}",
                manifest_path, status);
    return 0;
  }
  return *sequence;
}

void StoreAcceptedReleaseSequence(std::string_view manifest_path, uint64_t sequence,
                                  spdlog::logger& logger) {
  RegistryKey key;
  int status = RegistryOpenKey(RegistryHive::CurrentUser, kSequenceKeyPath, key);
  // The key is opened first and created only when opening fails, so an existing key keeps its
  // other values.
  if (status != 0) status = RegistryCreateKey(RegistryHive::CurrentUser, kSequenceKeyPath, key);
  if (status == 0) status = key.SetString(SequenceValueName(manifest_path), FromUtf8(std::to_string(sequence)));
  // Close runs whatever happened before it. Its status counts only when every earlier step
  // succeeded, so the first error is the one logged.
  const int close_status = key.Close();
  if (status == 0) status = close_status;
  if (status != 0) {
    logger.error("Could not store the accepted release sequence {} for {}. Error code: {}, Text: {}",
                 sequence, manifest_path, status, GetErrorText(status));
  }
}

void AcceptVerifiedRelease(const ExpectedRelease& expected, const SignedRelease& release,
                           spdlog::logger& logger) {
  logger.info("Release signature verified for version {} (sequence {})", expected.version,
              release.sequence);
  // The stored value only rises: with 5 stored, sequence 7 is written, while sequence 5 or 3
  // leaves it as it is.
  if (release.sequence > AcceptedReleaseSequence(expected.manifest_path, logger)) {
    StoreAcceptedReleaseSequence(expected.manifest_path, release.sequence, logger);
  }
}

ReleaseVerifier::ReleaseVerifier(ExpectedRelease expected, spdlog::logger& logger,
                                 std::string_view public_key)
    : expected_(std::move(expected)), logger_(logger), public_key_(public_key) {}

bool ReleaseVerifier::SignatureHolds(std::string& refusal, std::string& reason) {
  // Without a key, refusal and reason are left as they were.
  if (!checks()) return true;
  // The clock and the accepted sequence are read once, at the first call; later calls repeat the
  // stored verdict and texts.
  if (!holds_) {
    holds_ = ReleaseSignatureHolds(public_key_, expected_, WallClockMs() / 1000,
                                   AcceptedReleaseSequence(expected_.manifest_path, logger_), line_,
                                   refusal_, reason_);
  }
  refusal = refusal_;
  reason = reason_;
  return *holds_;
}

const SignedRelease* ReleaseVerifier::signed_release() const {
  // An optional that was never set compares unequal to true, so no release is returned before
  // SignatureHolds has answered true.
  return checks() && holds_ == true ? &line_.release : nullptr;
}

bool ReleaseVerifier::FileIsSigned(std::string_view sha256_hex, uint64_t length,
                                   std::string& reason) const {
  return DownloadedFileIsSigned(line_.release, sha256_hex, length, reason);
}

void ReleaseVerifier::Accept() const {
  if (signed_release() != nullptr) AcceptVerifiedRelease(expected_, line_.release, logger_);
}

bool DownloadRelease(const std::string& url, const std::string& destination,
                     std::atomic<int32_t>* percent,
                     const ExpectedRelease& expected, spdlog::logger& logger,
                     std::stop_token stop, std::string_view public_key) {
  ReleaseVerifier verifier(expected, logger, public_key);
  return DownloadRelease(url, destination, percent, verifier, logger, std::move(stop));
}

bool DownloadRelease(const std::string& url, const std::string& destination,
                     std::atomic<int32_t>* percent, ReleaseVerifier& verifier,
                     spdlog::logger& logger, std::stop_token stop) {
  DownloadOptions options;
  options.stop = stop;
  // Without a key the answer is just whether the transfer succeeded.
  if (!verifier.checks()) {
    return DownloadKeepingPartial(url, destination, percent, options, logger).succeeded;
  }

  std::string refusal;
  std::string reason;
  if (!verifier.SignatureHolds(refusal, reason)) {
    logger.error("Refusing {} release {}: {}", refusal, url, reason);
    return false;
  }

  const SignedRelease& release = *verifier.signed_release();
  // The signed length caps the transfer, so a longer body is cut off rather than stored whole;
  // hash asks for the digest to be computed alongside.
  options.max_bytes = static_cast<int64_t>(release.length);
  options.hash = true;
  const DownloadResult check = DownloadKeepingPartial(url, destination, percent, options, logger);
  const bool downloaded = check.succeeded;
  std::error_code error;
  // The error_code overload keeps a failure to read the size from throwing, and the size is only
  // asked for after a successful transfer.
  const auto length = downloaded ? std::filesystem::file_size(destination, error) : 0;
  // An over-long body is tested before a plain failure, so it is logged as a refusal and its file
  // removed, while an ordinary failed transfer returns without either.
  if (check.exceeded) {
    reason = "the body is longer than the signed length of " + std::to_string(release.length) +
             " bytes";
  } else if (!downloaded) {
    return false;
  } else if (error) {
    reason = "its size cannot be read: " + GetErrorText(error.value());
  } else if (verifier.FileIsSigned(!check.sha256_hex.empty()
                                       ? check.sha256_hex
                                       : Sha256HexOfFile(destination).value_or(""),
                                   length, reason)) {
    // Accept comes only after both the hash and the length matched, so a refused file never raises
    // the stored sequence.
    verifier.Accept();
    return true;
  }
  logger.error("Refusing downloaded release {}: {}", url, reason);
  // Removal also reports through an error code, so a file that cannot be deleted is logged and the
  // call still returns false.
  std::filesystem::remove(destination, error);
  if (error) logger.error("Failed to remove refused download {}: {}", destination, GetErrorText(error.value()));
  return false;
}
