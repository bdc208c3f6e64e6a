// Downloading what a release manifest points to, and, in a launcher built with a release public
// key, refusing a file that the manifest's signature line does not vouch for.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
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
                     ProgressFunction progress, std::atomic<int32_t>* percent,
                     const ExpectedRelease& expected, spdlog::logger& logger,
                     std::stop_token stop = {},
                     std::string_view public_key = BuiltInReleasePublicKey());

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
