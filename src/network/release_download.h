// Downloading what a release manifest points to, and, in a launcher built with a release public
// key, refusing a file that the manifest's signature line does not vouch for.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/download.h"
#include "network/release_signature.h"

// Base64 of the Ed25519 public key this launcher was built with (CMake cache variable
// ZELK_RELEASE_PUBLIC_KEY); empty when it was built without one, which is the default.
std::string_view BuiltInReleasePublicKey();

// What the manifest said about the file: which manifest, its trimmed line 1 and trimmed line 3.
struct ExpectedRelease {
  std::string_view manifest_path;
  std::string version;
  std::string signature_line;
};

// The signature policy for one release, whichever way its files arrive (the whole archive, or an
// update that fetches only the changed entries): the check of line 3 before anything is
// transferred, the check of what arrived, and the acceptance that raises the accepted sequence.
// In a launcher built without a release key nothing is checked and line 3 is never looked at.
// One verifier a release; used by one thread at a time.
class ReleaseVerifier {
 public:
  // `public_key`: base64 of the Ed25519 key releases are checked with; empty when they are not.
  ReleaseVerifier(ExpectedRelease expected, spdlog::logger& logger,
                  std::string_view public_key = BuiltInReleasePublicKey());

  const ExpectedRelease& expected() const { return expected_; }
  // True when releases are checked.
  bool checks() const { return !public_key_.empty(); }
  // The check before the transfer (ReleaseSignatureHolds at the time of the first call, against
  // the sequence accepted by then), made once and remembered. True without a key; on false,
  // `refusal` and `reason` as ReleaseSignatureHolds gives them.
  bool SignatureHolds(std::string& refusal, std::string& reason);
  // What line 3 vouches for, once SignatureHolds gave true with a key; nothing otherwise.
  const SignedRelease* signed_release() const;
  // The check after it: the file that is the whole release has the signed SHA-256 and length
  // (DownloadedFileIsSigned). Call only once signed_release() is there.
  bool FileIsSigned(std::string_view sha256_hex, uint64_t length, std::string& reason) const;
  // For a release whose files passed every check: AcceptVerifiedRelease. Nothing without a key.
  void Accept() const;

 private:
  ExpectedRelease expected_;
  spdlog::logger& logger_;
  std::string public_key_;
  std::optional<bool> holds_;  // SignatureHolds' answer, once asked
  SignatureLine line_;
  std::string refusal_;
  std::string reason_;
};

// The transfer is DownloadKeepingPartial's: it resumes what an earlier run left in
// "<destination>.partial", and `destination` appears only once complete.
// `public_key` is the launcher's built-in key unless a caller names another (base64 of Ed25519).
// Without a key: that transfer, nothing else, and line 3 is never looked at.
// With one, before anything is transferred: a missing or malformed line 3, a signature that does
// not verify for the manifest and its version, an expiry that has passed, or a sequence lower
// than the highest this user's launcher has accepted for the manifest refuses the release.
// During the transfer: a body announced or arriving longer than the signed length is cut off
// and refused. After it: the file is kept only when its SHA-256 and its length are the signed
// ones, and then its sequence becomes the accepted one. The SHA-256 is computed beside the
// transfer from the bytes read back from the file as they are written (kept bytes of an earlier
// run included), or, should that reading fail, over the finished file. A refused file is
// removed. Refusals are logged at error level through `logger`, saying why, and give false, as a
// failed download does. `stop` ends the transfer as it ends Download's.
bool DownloadRelease(const std::string& url, const std::string& destination,
                     std::atomic<int32_t>* percent,
                     const ExpectedRelease& expected, spdlog::logger& logger,
                     std::stop_token stop = {},
                     std::string_view public_key = BuiltInReleasePublicKey());
// The same with the checks of `verifier`, whose check before the transfer may already have been
// made by another way of fetching the release.
bool DownloadRelease(const std::string& url, const std::string& destination,
                     std::atomic<int32_t>* percent, ReleaseVerifier& verifier,
                     spdlog::logger& logger, std::stop_token stop = {});

// The check before the transfer, at `now` (seconds since 1970 UTC) with `accepted_sequence` the
// highest sequence accepted for the manifest so far: true when line 3 is well formed, carries a
// signature of the release statement under `public_key_base64`, has not expired and is not older
// than what was accepted. `line` gets what line 3 says; `refusal` names the kind of refusal
// ("unsigned", "replayed", "expired" or "forged") and `reason` says why.
bool ReleaseSignatureHolds(std::string_view public_key_base64, const ExpectedRelease& expected,
                           int64_t now, uint64_t accepted_sequence, SignatureLine& line,
                           std::string& refusal, std::string& reason);
// The check after it: the downloaded file's SHA-256 and length are the signed ones.
bool DownloadedFileIsSigned(const SignedRelease& release, std::string_view sha256_hex,
                            uint64_t length, std::string& reason);

// The highest release sequence this user's launcher has accepted for `manifest_path`, kept in
// the per-user value store (key "Software\Nuvak\Zelk", value "<manifest name>Sequence", e.g.
// "ZelkReleaseSequence"); 0 when none is stored or the stored text is not a number (logged).
uint64_t AcceptedReleaseSequence(std::string_view manifest_path, spdlog::logger& logger);
// Stores `sequence` as that value; failures are logged and leave the old value.
void StoreAcceptedReleaseSequence(std::string_view manifest_path, uint64_t sequence,
                                  spdlog::logger& logger);
// For a release whose files passed every check: logs "Release signature verified for version
// <version> (sequence <n>)" and stores its sequence when it is higher than the accepted one.
void AcceptVerifiedRelease(const ExpectedRelease& expected, const SignedRelease& release,
                           spdlog::logger& logger);
