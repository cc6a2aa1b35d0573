#pragma once
// The core's pseudo-random generator, xoroshiro128+ (rotations 55 and 36,
// shift 14), and the SplitMix64 generator that seeds it.
//
// Every owner keeps its own state; a state must never be advanced by two
// threads at once.
#include <bit>
#include <cstdint>
#include <cstring>

#include "shared/hash/CityHash.h"

inline constexpr uint64_t kSplitMix64Gamma = 0x9e3779b97f4a7c15ull;

// The SplitMix64 finaliser.
constexpr uint64_t SplitMix64Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

struct SplitMix64 {
  uint64_t state;

  constexpr uint64_t Next() {
    state += kSplitMix64Gamma;
    return SplitMix64Mix(state);
  }
};

// Bits 9 to 31 of a 64-bit output as a multiple of 2^-23 in [0, 1 - 2^-23].
inline float UniformFloatFromBits(uint64_t bits) {
  const uint32_t mantissa = static_cast<uint32_t>(bits >> 9) & 0x7fffffu;
  return std::bit_cast<float>(0x3f800000u | mantissa) - 1.0f;
}

struct Xoroshiro128Plus {
  uint64_t s0;
  uint64_t s1;

  constexpr uint64_t Next() {
    const uint64_t result = s0 + s1;
    const uint64_t x = s1 ^ s0;
    s0 = std::rotl(s0, 55) ^ x ^ (x << 14);
    s1 = std::rotl(x, 36);
    return result;
  }

  float NextFloat() { return UniformFloatFromBits(Next()); }

  // n steps with the outputs thrown away.
  constexpr void Advance(uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) Next();
  }

  // The seeding convention: the first two SplitMix64 outputs from h, then 16
  // steps, so that nearby hashes start far apart. h + gamma and h + 2 gamma
  // never both mix to zero, so the state is never all zero.
  static constexpr Xoroshiro128Plus FromHash(uint64_t h) {
    SplitMix64 seeder{h};
    Xoroshiro128Plus g{0, 0};
    g.s0 = seeder.Next();
    g.s1 = seeder.Next();
    g.Advance(16);
    return g;
  }

  // Seeded from the hash of a 12-byte key of the caller's own values.
  static Xoroshiro128Plus FromKey12(const void* twelveBytes) { return FromHash(HashKey12(twelveBytes)); }

  // The 12-byte key {word, extra}, both little-endian, as the camera builds it.
  static Xoroshiro128Plus FromKeyWords(uint64_t word, uint32_t extra) {
    uint8_t key[12];
    std::memcpy(key, &word, 8);
    std::memcpy(key + 8, &extra, 4);
    return FromKey12(key);
  }
};
