// Bytes that do not compress, for tests where only a reference (a patch's old file) may make
// the data small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `size` bytes of a xorshift sequence started at `seed` (not 0): the same bytes for the same seed.
std::string IncompressibleBytes(size_t size, uint32_t seed);
