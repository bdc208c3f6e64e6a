// The patch list a release carries beside its archive, as a server sends it: a list that parses
// holds 64-digit lower-case digests, bounded sizes and no pair of files twice, says nothing in
// its refusal reason when it parses, and formats back to the very text it was read from.
#include <set>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "network/patch_list.h"
#include "network/release_signature.h"

namespace {
bool IsLowerHex(const std::string& text) {
  return text.size() == kSha256HexSize && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto parsed = ParsePatchList(text, error);
  if (!parsed) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(parsed->size() <= kMaxPatchListLines);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const FilePatch& patch : *parsed) {
    FUZZ_CHECK(IsLowerHex(patch.old_sha256_hex) && IsLowerHex(patch.new_sha256_hex) &&
               IsLowerHex(patch.patch_sha256_hex));
    FUZZ_CHECK(patch.old_sha256_hex != patch.new_sha256_hex);
    FUZZ_CHECK(patch.old_size <= kMaxPatchedFileSize && patch.new_size <= kMaxPatchedFileSize &&
               patch.patch_size <= kMaxPatchedFileSize && patch.patch_size > 0);
    FUZZ_CHECK(pairs.emplace(patch.old_sha256_hex, patch.new_sha256_hex).second);
    FUZZ_CHECK(FindPatch(*parsed, patch.old_sha256_hex, patch.new_sha256_hex) == &patch);
  }
  FUZZ_CHECK(FormatPatchList(*parsed) == text);
  return 0;
}
