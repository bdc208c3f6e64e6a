// The signature line and the release statement: parsing, and what a verification accepts. Keys
// and signatures are made here with OpenSSL, as the release tool makes them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "network/release_download.h"
#include "network/release_signature.h"

namespace {

// Holds one freshly generated Ed25519 key and signs with it the way the release tool does.
// public_key is the raw 32-byte public key in base64, the form ReleaseSignatureHolds takes.
struct KeyPair {
  std::string public_key;  // base64
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    std::string raw(32, '\0');
    size_t size = raw.size();
    // size starts as the buffer's size, and OpenSSL writes back the length it used.
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
    public_key = EncodeBase64(raw);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // Ed25519 signs the whole message in one EVP_DigestSign call with no digest named, which gives
  // 64 bytes. The raw bytes are returned, and FormatSignatureLine base64-encodes them into the
  // line.
  std::string Sign(const std::string& message) const {
    std::string signature(64, '\0');
    size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }
};

// Fills SignedRelease in field order: file digest hex, length, sequence, optional expiry in
// seconds since the epoch, and optional entry-list digest.
SignedRelease Release(const std::string& hex, uint64_t length, uint64_t sequence,
                      std::optional<int64_t> expires = std::nullopt,
                      std::optional<std::string> entries = std::nullopt) {
  return SignedRelease{hex, length, sequence, expires, entries};
}

// The statement is the text that gets signed. It is a title, then the manifest path, version, file
// digest, length, sequence and expiry, each ending in a line feed. The expiry line is empty when
// there is no expiry, and otherwise it is an ISO UTC time.
TEST(ReleaseSignatureTest, Sha256AndStatement) {
  EXPECT_EQ(Sha256HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ReleaseStatement("/core/ZelkRelease.txt", "2.0", Release("ab", 12, 3)),
            "Zelk release signature v2\n/core/ZelkRelease.txt\n2.0\nab\n12\n3\n\n");
  EXPECT_EQ(ReleaseStatement("/core/ZelkRelease.txt", "2.0", Release("ab", 12, 3, 1798675200)),
            "Zelk release signature v2\n/core/ZelkRelease.txt\n2.0\nab\n12\n3\n2026-12-31T00:00:00Z\n");
  // A release with an entry list signs it under another title, so that a signature made with the
  // list never verifies for the line without it.
  EXPECT_EQ(ReleaseStatement("/core/ZelkRelease.txt", "2.0", Release("ab", 12, 3, std::nullopt, "cd")),
            "Zelk release signature v3\n/core/ZelkRelease.txt\n2.0\nab\n12\n3\n\ncd\n");
}

// Only one spelling is read. Fields are separated by single spaces and come in the order sha256,
// length, sequence, then expires and entries when present, with ed25519 last. Each digest has 64
// hex digits, and numbers are decimal without a sign or leading zeros. The expiry must be a real
// calendar date, and the signature must be canonical base64 of exactly 64 bytes. Upper-case hex is
// accepted and stored in lower case.
TEST(ReleaseSignatureTest, ParsesOnlyTheExactLine) {
  const std::string hex(64, 'a');
  const std::string signature = EncodeBase64(std::string(64, '\x01'));
  const auto parsed = ParseSignatureLine("sha256=" + std::string(64, 'A') + " length=12 sequence=3 ed25519=" + signature);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->release.sha256_hex, hex) << "hex of either case, kept in lower case";
  EXPECT_EQ(parsed->release.length, 12u);
  EXPECT_EQ(parsed->release.sequence, 3u);
  EXPECT_FALSE(parsed->release.expires);
  EXPECT_EQ(parsed->signature, std::string(64, '\x01'));
  const std::string with_expiry =
      "sha256=" + hex + " length=0 sequence=18 expires=2026-12-31T00:00:00Z ed25519=" + signature;
  EXPECT_EQ(FormatSignatureLine(Release(hex, 0, 18, 1798675200), std::string(64, '\x01')), with_expiry);
  ASSERT_TRUE(ParseSignatureLine(with_expiry));
  EXPECT_EQ(ParseSignatureLine(with_expiry)->release.expires, 1798675200);
  const std::string entries(64, 'e');
  const std::string with_entries = "sha256=" + hex + " length=0 sequence=18 expires=2026-12-31T00:00:00Z entries=" +
                                   entries + " ed25519=" + signature;
  EXPECT_EQ(FormatSignatureLine(Release(hex, 0, 18, 1798675200, entries), std::string(64, '\x01')), with_entries);
  ASSERT_TRUE(ParseSignatureLine(with_entries));
  EXPECT_EQ(ParseSignatureLine(with_entries)->release.entries_sha256_hex, entries);
  EXPECT_FALSE(ParseSignatureLine(with_expiry)->release.entries_sha256_hex);
  // The entry digest is lowered to lower case in the same way as the file digest.
  EXPECT_EQ(ParseSignatureLine("sha256=" + hex + " length=1 sequence=2 entries=" + std::string(64, 'E') +
                               " ed25519=" + signature)
                ->release.entries_sha256_hex,
            entries);

  const std::string fields = " length=12 sequence=3";
  // Each line below breaks one rule, and none of them parses. The 19-digit sequence is refused
  // even though it fits in uint64_t. The 86-character signature is the right one without its
  // padding.
  for (const std::string& line : std::vector<std::string>{
           "",
           "sha256=" + hex,
           "sha256=" + hex + " ed25519=" + signature,  // the earlier line: no length, no sequence
           "sha256=" + hex + fields + "  ed25519=" + signature,
           "sha256=" + hex + fields + " ed25519=" + signature + " ",
           "sha256=" + hex.substr(1) + fields + " ed25519=" + signature,
           "sha256=" + hex + "0" + fields + " ed25519=" + signature,
           "sha256=" + std::string(63, 'a') + "g" + fields + " ed25519=" + signature,
           "sha256=" + hex + " sequence=3 length=12 ed25519=" + signature,
           "sha256=" + hex + " length=012 sequence=3 ed25519=" + signature,
           "sha256=" + hex + " length=-1 sequence=3 ed25519=" + signature,
           "sha256=" + hex + " length=12 sequence=1234567890123456789 ed25519=" + signature,
           "sha256=" + hex + " length=12 sequence= ed25519=" + signature,
           "sha256=" + hex + " length=12 sequence=3x ed25519=" + signature,
           "sha256=" + hex + fields + " expires= ed25519=" + signature,
           "sha256=" + hex + fields + " expires=2026-02-30T00:00:00Z ed25519=" + signature,
           "sha256=" + hex + fields + " expires=tomorrow ed25519=" + signature,
           "sha256=" + hex + fields + " entries=" + hex.substr(1) + " ed25519=" + signature,
           "sha256=" + hex + fields + " entries=" + hex + "0 ed25519=" + signature,
           "sha256=" + hex + fields + " entries= ed25519=" + signature,
           "sha256=" + hex + fields + " entries=" + hex + " expires=2026-12-31T00:00:00Z ed25519=" + signature,
           "sha256=" + hex + fields + " ed25519=" + signature + " entries=" + hex,
           "ed25519=" + signature + " sha256=" + hex + fields,
           "sha256=" + hex + fields + " ed25519=" + EncodeBase64(std::string(63, '\x01')),
           "sha256=" + hex + fields + " ed25519=" + signature.substr(0, 86),
           "sha256=" + hex + fields + " ed25519=" + signature.substr(0, 85) + "B==",  // stray bits
           "sha256=" + hex + fields + " ed25519=" + signature.substr(0, 40) + "*" + signature.substr(41),
       }) {
    EXPECT_FALSE(ParseSignatureLine(line)) << line;
  }
}

// ReleaseSignatureHolds checks a line against the manifest path and version it came with, the
// clock, and the highest sequence accepted before. refusal names the rule that failed and reason
// explains it; reason stays empty exactly when the line holds.
TEST(ReleaseSignatureTest, HoldsOnlyForTheSignedReleaseNotExpiredNorOlderThanAccepted) {
  const KeyPair publisher;
  const KeyPair other;
  const std::string file_hex = Sha256HexOf("archive bytes");
  const int64_t now = 1'800'000'000;
  // Signs the statement for the given path and version, and formats it into a line as a publisher
  // would.
  const auto line_for = [&](const KeyPair& key, const std::string& manifest, const std::string& version,
                            const SignedRelease& release) {
    return FormatSignatureLine(release, key.Sign(ReleaseStatement(manifest, version, release)));
  };
  const SignedRelease release = Release(file_hex, 13, 5);
  const std::string good = line_for(publisher, "/core/ZelkRelease.txt", "2.0", release);
  // A line whose fields were changed after signing.
  std::string raised = good;
  // "sequence=5" is ten characters long, so only the number changes while the old signature stays
  // in the line.
  raised.replace(raised.find("sequence=5"), 10, "sequence=9");
  const std::string listed =
      line_for(publisher, "/core/ZelkRelease.txt", "2.0",
               Release(file_hex, 13, 5, std::nullopt, Sha256HexOf("list")));
  // The entry list's digest taken out of, or put into, a signed line.
  std::string unlisted = listed;
  // Nine characters of " entries=" plus 64 hex digits remove the entry digest, while the v3
  // signature that covered it stays.
  unlisted.erase(unlisted.find(" entries="), 9 + 64);
  std::string relisted = good;
  // good's v2 signature never covered the entry digest that is added here.
  relisted.insert(relisted.find(" ed25519="), " entries=" + Sha256HexOf("list"));

  // A sequence equal to the accepted one still holds; only a lower one is refused as replayed. An
  // expiry equal to now is already expired, while one second later still holds.
  const struct {
    const char* name;
    ExpectedRelease expected;
    uint64_t accepted;
    const char* refusal;  // "" when it holds
  } cases[] = {
      {"signed", {"/core/ZelkRelease.txt", "2.0", good}, 0, ""},
      {"the same sequence again", {"/core/ZelkRelease.txt", "2.0", good}, 5, ""},
      {"a newer sequence accepted before", {"/core/ZelkRelease.txt", "2.0", good}, 6, "replayed"},
      {"another version's signature", {"/core/ZelkRelease.txt", "3.0", good}, 0, "forged"},
      {"a launcher's signature", {"/core/LauncherRelease.txt", "2.0", good}, 0, "forged"},
      {"a raised sequence", {"/core/ZelkRelease.txt", "2.0", raised}, 0, "forged"},
      {"signed with an entry list", {"/core/ZelkRelease.txt", "2.0", listed}, 0, ""},
      {"the entry list dropped", {"/core/ZelkRelease.txt", "2.0", unlisted}, 0, "forged"},
      {"an entry list added", {"/core/ZelkRelease.txt", "2.0", relisted}, 0, "forged"},
      {"another key", {"/core/ZelkRelease.txt", "2.0", line_for(other, "/core/ZelkRelease.txt", "2.0", release)},
       0, "forged"},
      {"expired", {"/core/ZelkRelease.txt", "2.0",
                   line_for(publisher, "/core/ZelkRelease.txt", "2.0", Release(file_hex, 13, 5, now))}, 0, "expired"},
      {"expires later", {"/core/ZelkRelease.txt", "2.0",
                         line_for(publisher, "/core/ZelkRelease.txt", "2.0", Release(file_hex, 13, 5, now + 1))}, 0, ""},
      {"no line", {"/core/ZelkRelease.txt", "2.0", ""}, 0, "unsigned"},
  };
  for (const auto& c : cases) {
    SignatureLine line;
    std::string refusal, reason;
    const bool holds =
        ReleaseSignatureHolds(publisher.public_key, c.expected, now, c.accepted, line, refusal, reason);
    EXPECT_EQ(holds, std::string(c.refusal).empty()) << c.name << ": " << reason;
    EXPECT_EQ(refusal, c.refusal) << c.name;
    EXPECT_EQ(reason.empty(), holds) << c.name;
  }
  SignatureLine line;
  std::string refusal, reason;
  // A key that does not decode refuses the same line that held in the first case.
  EXPECT_FALSE(ReleaseSignatureHolds("not a key", cases[0].expected, now, 0, line, refusal, reason));

  // The downloaded file must match both the signed digest and the signed length. A changed byte
  // fails, and so does a length one byte short.
  EXPECT_TRUE(DownloadedFileIsSigned(release, file_hex, 13, reason));
  EXPECT_FALSE(DownloadedFileIsSigned(release, Sha256HexOf("archive bytez"), 13, reason));
  EXPECT_NE(reason.find("is not the manifest's"), std::string::npos);
  EXPECT_FALSE(DownloadedFileIsSigned(release, file_hex, 12, reason));
}

TEST(ReleaseSignatureTest, DefaultBuildHasNoKey) { EXPECT_EQ(BuiltInReleasePublicKey(), ""); }

}  // namespace
