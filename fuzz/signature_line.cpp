// The signature line of a signed release (manifest line 3) and its UTC times: whatever the server
// sends, a line that parses formats back to itself (both digests in lower case), and every
// accepted time formats back to its own text.
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "base/text_kit.h"
#include "network/release_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  if (const auto parsed = ParseSignatureLine(line)) {
    FUZZ_CHECK(parsed->release.sha256_hex.size() == kSha256HexSize);
    FUZZ_CHECK(parsed->signature.size() == kEd25519SignatureSize);
    std::string lowered = line;
    for (size_t i = 0; i < 7 + kSha256HexSize && i < lowered.size(); ++i) {
      lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
    }
    if (parsed->release.entries_sha256_hex) {
      const size_t entries = lowered.find(" entries=") + 9;
      for (size_t i = entries; i < entries + kSha256HexSize; ++i) {
        lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
      }
    }
    FUZZ_CHECK(FormatSignatureLine(parsed->release, parsed->signature) == lowered);
  }

  if (const auto time = ParseUtcTime(line)) {
    FUZZ_CHECK(*time >= 0);
    FUZZ_CHECK(FormatUtcTime(*time) == line);
  }
  return 0;
}
