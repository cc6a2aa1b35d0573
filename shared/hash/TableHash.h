#pragma once
#include <cstddef>
#include <cstdint>

// A fast table-driven 32-bit hash for in-process keys: starting from h = 0,
// every byte b in order does h = (h ^ table[b]) * 3 (mod 2^32). Its values
// are never stored, so the table past its first eight words may change
// freely; its 256 words must stay distinct.
extern const uint32_t kTableHash32Table[256];

uint32_t TableHash32(const void* data, size_t len);

// TableHash32 of the 32 bytes of words[0..7] as they lie in memory.
uint32_t TableHash32x8(const uint32_t words[8]);
