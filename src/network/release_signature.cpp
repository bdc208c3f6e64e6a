/*
 * Defines the text of a release's signature line and the exact statement its Ed25519 signature
 * covers, and does the cryptography through OpenSSL's EVP interface. ParseSignatureLine and
 * FormatSignatureLine read and write one fixed field order: hash, length, sequence, optional
 * expiry, optional entries digest, then signature. ReleaseStatement turns those fields plus the
 * manifest path and version into newline-separated text, over which VerifyReleaseSignature checks
 * the signature. The base64 helpers accept only canonical text, and Sha256 wraps an incremental
 * digest used for whole buffers and for files read in 64 KiB blocks.
 */
#include "network/release_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "base/text_kit.h"

namespace {

// This title opens every statement without an entries digest; changing it, or the order of the
// lines below it, stops existing signatures from verifying.
constexpr std::string_view kStatementTitle = "Zelk release signature v2\n";
// A release that names a list of its entries' digests signs that list's digest too, under a
// title of its own, so that the field cannot be dropped from a signed line.
constexpr std::string_view kStatementWithEntriesTitle = "Zelk release signature v3\n";
// The fields appear in this order, separated by the single spaces carried in the constants, and
// ParseSignatureLine accepts no other order or spacing.
constexpr std::string_view kHashField = "sha256=";
constexpr std::string_view kLengthField = " length=";
constexpr std::string_view kSequenceField = " sequence=";
constexpr std::string_view kExpiresField = " expires=";
constexpr std::string_view kEntriesField = " entries=";
constexpr std::string_view kSignatureField = " ed25519=";

// The cast keeps negative char values away from isxdigit, for which they are undefined.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 64 hex digits at the start of `text`, consumed, in lower case.
std::optional<std::string> TakeSha256Hex(std::string_view& text) {
  // text is consumed only on success; on failure it is left untouched.
  if (text.size() < kSha256HexSize) return std::nullopt;
  std::string hex;
  for (char c : text.substr(0, kSha256HexSize)) {
    if (!IsHexDigit(c)) return std::nullopt;
    // Lower-casing gives a single form to compare with the lower-case output of Sha256::FinishHex.
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  text.remove_prefix(kSha256HexSize);
  return hex;
}

// A decimal number at the start of `text` up to the next space or the end, consumed.
std::optional<uint64_t> TakeNumber(std::string_view& text) {
  // With no space, find gives npos and the number runs to the end; "42 sequence=9" yields 42 and
  // leaves " sequence=9".
  const size_t digits = std::min(text.find(' '), text.size());
  const std::optional<uint64_t> value =
      ParseDecimal(text.substr(0, digits), kMaxDecimal18, LeadingZeros::kRefused);
  if (value) text.remove_prefix(digits);
  return value;
}

}  // namespace

std::string ReleaseStatement(std::string_view manifest_path, std::string_view version,
                             const SignedRelease& release) {
  // The title alone marks whether an entries digest follows, so a signature over one form never
  // verifies the other.
  std::string statement(release.entries_sha256_hex ? kStatementWithEntriesTitle : kStatementTitle);
  statement.append(manifest_path).append("\n");
  statement.append(version).append("\n");
  statement.append(release.sha256_hex).append("\n");
  statement.append(std::to_string(release.length)).append("\n");
  statement.append(std::to_string(release.sequence)).append("\n");
  // The newline is appended with or without an expiry, so the expiry always takes one line, which
  // is empty when there is none.
  if (release.expires) statement.append(FormatUtcTime(*release.expires));
  statement.append("\n");
  if (release.entries_sha256_hex) statement.append(*release.entries_sha256_hex).append("\n");
  return statement;
}

std::optional<SignatureLine> ParseSignatureLine(std::string_view line) {
  if (!line.starts_with(kHashField)) return std::nullopt;
  line.remove_prefix(kHashField.size());
  SignatureLine parsed;
  std::optional<std::string> hash = TakeSha256Hex(line);
  if (!hash) return std::nullopt;
  parsed.release.sha256_hex = std::move(*hash);

  if (!line.starts_with(kLengthField)) return std::nullopt;
  line.remove_prefix(kLengthField.size());
  const std::optional<uint64_t> length = TakeNumber(line);
  if (!length) return std::nullopt;
  parsed.release.length = *length;

  if (!line.starts_with(kSequenceField)) return std::nullopt;
  line.remove_prefix(kSequenceField.size());
  const std::optional<uint64_t> sequence = TakeNumber(line);
  if (!sequence) return std::nullopt;
  parsed.release.sequence = *sequence;

  // Expiry and entries are optional, but when present they must stand in this place.
  if (line.starts_with(kExpiresField)) {
    line.remove_prefix(kExpiresField.size());
    const size_t end = line.find(' ');
    // An expiry must be followed by a space, because the signature field always comes after it.
    if (end == std::string_view::npos) return std::nullopt;
    parsed.release.expires = ParseUtcTime(line.substr(0, end));
    if (!parsed.release.expires) return std::nullopt;
    // The space is left in place, because it begins the prefix of the next field.
    line.remove_prefix(end);
  }

  if (line.starts_with(kEntriesField)) {
    line.remove_prefix(kEntriesField.size());
    parsed.release.entries_sha256_hex = TakeSha256Hex(line);
    if (!parsed.release.entries_sha256_hex) return std::nullopt;
  }

  if (!line.starts_with(kSignatureField)) return std::nullopt;
  line.remove_prefix(kSignatureField.size());
  // The rest of the line is the signature; since DecodeBase64 accepts only canonical text, nothing
  // may follow it.
  std::optional<std::string> signature = DecodeBase64(line);
  // A 64-byte Ed25519 signature is 88 base64 characters.
  if (!signature || signature->size() != kEd25519SignatureSize) return std::nullopt;
  parsed.signature = std::move(*signature);
  return parsed;
}

std::string FormatSignatureLine(const SignedRelease& release, std::string_view signature) {
  // The fields are written in the order ParseSignatureLine reads them, so the output parses back
  // to the same release.
  std::string line = std::string(kHashField) + release.sha256_hex;
  line += std::string(kLengthField) + std::to_string(release.length);
  line += std::string(kSequenceField) + std::to_string(release.sequence);
  if (release.expires) line += std::string(kExpiresField) + FormatUtcTime(*release.expires);
  if (release.entries_sha256_hex) line += std::string(kEntriesField) + *release.entries_sha256_hex;
  return line + std::string(kSignatureField) + EncodeBase64(signature);
}

bool VerifyReleaseSignature(std::string_view public_key_base64, std::string_view statement,
                            std::string_view signature) {
  const std::optional<std::string> key = DecodeBase64(public_key_base64);
  // Lengths are checked before OpenSSL sees the key, so a wrongly sized key or signature simply
  // gives false.
  if (!key || key->size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (public_key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool verified = false;
  // Ed25519 takes no separate digest, hence the null digest type and the one-shot EVP_DigestVerify
  // over the whole statement.
  if (context != nullptr &&
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1) {
    verified = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(),
                                reinterpret_cast<const unsigned char*>(statement.data()),
                                statement.size()) == 1;
  }
  // Both frees run on every path once the key exists; OpenSSL's free functions accept null.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(public_key);
  return verified;
}

std::string EncodeBase64(std::string_view bytes) {
  // Four characters are needed for each started group of three bytes: 32 bytes give 4 * 11 = 44
  // characters.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so those are subtracted: 88 characters ending in
  // "==" decode to 66 bytes, of which 64 are kept.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<size_t>(decoded) < padding) return std::nullopt;
  bytes.resize(static_cast<size_t>(decoded) - padding);
  // Only the canonical text of these bytes is accepted: no white space, no padding inside, no
  // stray bits in the last digit.
  if (EncodeBase64(bytes) != text) return std::nullopt;
  return bytes;
}

struct Sha256::State {
  // This is null when the context could not be made, and every method checks it before use.
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context != nullptr) EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::Add(const void* data, size_t size) {
  if (state_->context != nullptr) EVP_DigestUpdate(state_->context, data, size);
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A context that could not be made gives an empty text, which never matches a manifest.
  if (state_->context == nullptr || EVP_DigestFinal_ex(state_->context, digest, &size) != 1) {
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0xa5 becomes "a5".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::string Sha256HexOf(std::string_view bytes) {
  Sha256 digest;
  digest.Add(bytes.data(), bytes.size());
  return digest.FinishHex();
}

std::optional<std::string> Sha256HexOfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  // The last block is short, so read fails yet gcount is positive and that block is still hashed.
  // A 70000-byte file is read as 65536 and then 4464 bytes, and the loop ends on the next read,
  // which gets nothing.
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    digest.Add(buffer.data(), static_cast<size_t>(file.gcount()));
  }
  // bad marks a read error, as opposed to the ordinary end of file that ends the loop.
  if (file.bad()) return std::nullopt;
  std::string hex = digest.FinishHex();
  // An empty digest means the digest context failed, which is reported like an unreadable file.
  if (hex.empty()) return std::nullopt;
  return hex;
}
