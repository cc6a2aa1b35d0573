#include "shared/hash/MurmurHash3.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "block loads assume a little-endian host");

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t MixK1(uint32_t k1) {
  k1 *= kC1;
  k1 = Rotl32(k1, 15);
  return k1 * kC2;
}

inline uint32_t FMix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t MurmurHash3_x86_32(const void* data, int32_t len, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0u;
  const uint32_t nblocks = n / 4;
  uint32_t h1 = seed;

  for (uint32_t i = 0; i < nblocks; ++i) {
    uint32_t k1;
    std::memcpy(&k1, p + 4 * i, 4);  // little-endian host
    h1 ^= MixK1(k1);
    h1 = Rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }

  const uint8_t* tail = p + 4 * nblocks;
  uint32_t k1 = 0;
  switch (n & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      h1 ^= MixK1(k1);
  }

  h1 ^= static_cast<uint32_t>(len);
  return FMix32(h1);
}
