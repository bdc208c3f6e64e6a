// The entry digest list a signed release carries beside its archive, as a server sends it: a list
// that parses names each file once with a 64-digit lower-case digest, and formats back to a text
// that parses to the same list.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "network/entry_digests.h"
#include "network/release_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseEntryDigests(text);
  if (!parsed) return 0;
  std::vector<EntryDigest> entries;
  for (const auto& [name, entry] : *parsed) {
    FUZZ_CHECK(name == entry.name && !name.empty());
    FUZZ_CHECK(entry.sha256_hex.size() == kSha256HexSize);
    FUZZ_CHECK(entry.sha256_hex.find_first_not_of("0123456789abcdef") == std::string::npos);
    entries.push_back(entry);
  }
  const auto formatted = FormatEntryDigests(entries);
  FUZZ_CHECK(formatted);
  const auto again = ParseEntryDigests(*formatted);
  FUZZ_CHECK(again && again->size() == parsed->size());
  for (const auto& [name, entry] : *again) {
    FUZZ_CHECK(parsed->at(name).sha256_hex == entry.sha256_hex && parsed->at(name).size == entry.size);
  }
  return 0;
}
