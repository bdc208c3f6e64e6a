/*
 * Fills the string with each xorshift step's low byte; seed 0 gives only zeros.
 */
#include "support/random_bytes.h"

std::string IncompressibleBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = static_cast<char>(seed & 0xFF);
  }
  return bytes;
}
