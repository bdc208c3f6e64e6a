// Signed releases: the optional third manifest line that ties a release's file to its version,
// its place in the sequence of releases of that manifest and, optionally, a time it expires.
//
//   line 3:    sha256=<64 hex> length=<bytes> sequence=<n> [expires=<YYYY-MM-DDTHH:MM:SSZ>]
//              [entries=<64 hex>] ed25519=<base64 of the 64-byte signature>
//              (one line, single spaces)
//   statement: "Zelk release signature v2\n" <manifest path> "\n" <version> "\n" <sha256 hex>
//              "\n" <length> "\n" <sequence> "\n" <expires, or nothing> "\n"
//              or, with entries: "Zelk release signature v3\n", the same lines and
//              <entries hex> "\n"
//
// `entries` is the SHA-256 of the archive's entry digest list (network/entry_digests.h), which
// the publisher writes beside an application archive: it lets a launcher check an update that
// fetches only some entries and keeps the rest from the installed tree.
//
// The publisher signs the statement with its Ed25519 private key; a launcher built with the
// matching public key verifies it before the transfer, refuses a sequence lower than one it has
// already accepted for that manifest (a replayed older release) and a release past its expiry (a
// mirror frozen on an old manifest), stops a transfer that runs past the signed length, and keeps
// the file only when its SHA-256 and length are the signed ones. Naming the manifest in the
// statement keeps a signed launcher from passing as an application archive, and the version
// keeps an old signed file from being served under a new version number. Launchers built without
// a key never read line 3.
//
// Pure text and crypto functions, shared by the launcher and the release tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kSha256HexSize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519PublicKeySize = 32;

// What line 3 vouches for, apart from the signature itself.
struct SignedRelease {
  std::string sha256_hex;                 // 64 lower-case hex digits
  uint64_t length = 0;                    // the file's size in bytes
  uint64_t sequence = 0;                  // rises with every publish of the manifest
  std::optional<int64_t> expires;         // seconds since 1970-01-01 UTC
  std::optional<std::string> entries_sha256_hex;  // of the entry digest list, when one is published
};

// The statement signed for the release named by `manifest_path` ("/core/ZelkRelease.txt" or
// "/core/LauncherRelease.txt"), `version` (trimmed manifest line 1) and `release`.
std::string ReleaseStatement(std::string_view manifest_path, std::string_view version,
                             const SignedRelease& release);

struct SignatureLine {
  SignedRelease release;
  std::string signature;  // 64 raw bytes
};

// Reads a trimmed line 3, exactly as formatted above: hex digits of either case (returned in
// lower case), decimal numbers without sign or leading zeros (up to 18 digits), a valid UTC time,
// standard padded base64 of exactly 64 bytes. Nothing for anything else, including an empty line
// and the earlier line without length and sequence.
std::optional<SignatureLine> ParseSignatureLine(std::string_view line);
// The line for `release` and the raw `signature`.
std::string FormatSignatureLine(const SignedRelease& release, std::string_view signature);

// True when `signature` (raw bytes) is a valid Ed25519 signature of `statement` under
// `public_key_base64` (base64 of the 32 raw key bytes). False for a key that does not decode.
bool VerifyReleaseSignature(std::string_view public_key_base64, std::string_view statement,
                            std::string_view signature);

// Standard padded base64. Decode gives nothing for text that is not exactly that.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256HexOf(std::string_view bytes);
// The SHA-256 of the file at `path` in lower-case hex; nothing when it cannot be read.
std::optional<std::string> Sha256HexOfFile(const std::string& path);

// A SHA-256 computed piece by piece, as the bytes arrive.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, size_t size);
  // The digest of everything added, in lower-case hex; ends the computation.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
