#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/hash/Hash128.h"

// CityHash version 1.1 (Geoff Pike and Jyrki Alakuijala), bit for bit.
// 128-bit results and seeds map onto CityHash's uint128 with first = low
// word and second = high word. 128-bit keys name files that outlive the
// process, so these outputs must never change.
//
// Byte loads are little-endian and alignment-free; nothing allocates.

uint64_t CityHash64(const void* data, size_t len);

// CityHash64 for len <= 16 (the short path of CityHash64, callable directly).
uint64_t HashLen0to16(const void* data, size_t len);

// CityHash64 of exactly 12 bytes.
uint64_t HashKey12(const void* twelveBytes);

// CityHash64 of the 4 little-endian bytes of v.
uint64_t HashU32(uint32_t v);

// CityHash's Murmur-based 128-bit subroutine; meant for len < 128.
Hash128 CityMurmur(const void* data, size_t len, Hash128 seed);

Hash128 CityHash128WithSeed(const void* data, size_t len, Hash128 seed);

Hash128 CityHash128(const void* data, size_t len);

// Folds one more piece into a running 128-bit key: CityHash128 of the 32
// bytes (running, CityHash128(data, len)), each word stored little-endian.
// Folding an empty piece still changes the key.
Hash128 CityHashFold(const void* data, size_t len, Hash128 running);
