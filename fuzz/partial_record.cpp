// The side file of a partial download: whatever the disk holds, a text that parses holds a
// record that formats back to exactly that text, with no control character in what goes into a
// request.
#include <string>

#include "fuzz_check.h"
#include "network/partial_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto record = ParsePartialRecord(text)) {
    FUZZ_CHECK(FormatPartialRecord(*record) == text);
    FUZZ_CHECK(record->length > 0);
    for (const char c : record->url + record->validator) {
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
  return 0;
}
