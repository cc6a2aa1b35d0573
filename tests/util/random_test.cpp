#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VemoTracer/util/Random.h"
#include "shared/hash/CityHash.h"
#include "tests/util/sampling_stats.h"

namespace {

// xoroshiro128+ as published in 2016 (Blackman and Vigna, xoroshiro128plus.c),
// transliterated.
struct ReferenceXoroshiro {
  uint64_t s[2];
  static inline uint64_t rotl(const uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t s0 = s[0];
    uint64_t s1 = s[1];
    const uint64_t result = s0 + s1;
    s1 ^= s0;
    s[0] = rotl(s0, 55) ^ s1 ^ (s1 << 14);  // a, b
    s[1] = rotl(s1, 36);                    // c
    return result;
  }
};

}  // namespace

TEST(Xoroshiro128Plus, MatchesThePublishedGenerator) {
  const uint64_t seeds[][2] = {{1, 2},
                               {0x9e3779b97f4a7c15ull, 0},
                               {0, 1},
                               {~0ull, ~0ull},
                               {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull}};
  for (const auto& seed : seeds) {
    Xoroshiro128Plus g{seed[0], seed[1]};
    ReferenceXoroshiro r{{seed[0], seed[1]}};
    bool same = true;
    for (int k = 0; k < 1000000 && same; ++k) same = g.Next() == r.next();
    EXPECT_TRUE(same) << seed[0] << " " << seed[1];
    EXPECT_EQ(g.s0, r.s[0]);
    EXPECT_EQ(g.s1, r.s[1]);
  }
}

TEST(Xoroshiro128Plus, FirstStepFromOneAndTwo) {
  Xoroshiro128Plus g{1, 2};
  EXPECT_EQ(g.Next(), 3u);
  EXPECT_EQ(g.s0, (uint64_t{1} << 55) ^ 3u ^ (uint64_t{3} << 14));
  EXPECT_EQ(g.s1, uint64_t{3} << 36);
  Xoroshiro128Plus a{1, 2}, b{1, 2};
  a.Advance(1000);
  for (int k = 0; k < 1000; ++k) b.Next();
  EXPECT_EQ(a.s0, b.s0);
  EXPECT_EQ(a.s1, b.s1);
}

TEST(SplitMix64, MatchesPublishedOutputs) {
  struct Case {
    uint64_t seed;
    std::vector<uint64_t> outputs;
  } cases[] = {
      {0, {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull}},
      {1234567,
       {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull, 4593380528125082431ull,
        16408922859458223821ull}},
      {1477776061723855037ull,
       {1985237415132408290ull, 2979275885539914483ull, 13511426838097143398ull, 8488337342461049707ull,
        15141737807933549159ull}},
  };
  for (const Case& c : cases) {
    SplitMix64 g{c.seed};
    for (uint64_t want : c.outputs) EXPECT_EQ(g.Next(), want) << c.seed;
  }
}

TEST(Xoroshiro128Plus, SeedingTakesTwoSplitMixOutputsThenSixteenSteps) {
  // From hash 0 the state starts at SplitMix64's first two published outputs.
  const Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(0);
  ReferenceXoroshiro r{{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull}};
  for (int k = 0; k < 16; ++k) r.next();
  EXPECT_EQ(g.s0, r.s[0]);
  EXPECT_EQ(g.s1, r.s[1]);

  // The camera's key: a 64-bit word and a 32-bit word, little-endian.
  const uint64_t word = 0x0123456789abcdefull;
  const uint32_t extra = 0x10000u;
  const uint8_t bytes[12] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0x00};
  const Xoroshiro128Plus a = Xoroshiro128Plus::FromKeyWords(word, extra);
  const Xoroshiro128Plus b = Xoroshiro128Plus::FromHash(HashKey12(bytes));
  EXPECT_EQ(a.s0, b.s0);
  EXPECT_EQ(a.s1, b.s1);
}

TEST(Xoroshiro128Plus, UniformFloats) {
  // Bits 9 to 31 make the mantissa: multiples of 2^-23, never 1.
  EXPECT_EQ(UniformFloatFromBits(0), 0.0f);
  EXPECT_EQ(UniformFloatFromBits(~0ull), 1.0f - std::ldexp(1.0f, -23));
  EXPECT_EQ(UniformFloatFromBits(uint64_t{1} << 9), std::ldexp(1.0f, -23));
  EXPECT_EQ(UniformFloatFromBits(uint64_t{1} << 31), 0.5f);
  EXPECT_EQ(UniformFloatFromBits(0xffffffff000001ffull), 0.0f);

  // Uniform over 64 bins (chi-square, fixed seed).
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(99);
  constexpr int kBins = 64;
  constexpr int64_t kSamples = 640000;
  std::vector<int64_t> counts(kBins, 0);
  for (int64_t k = 0; k < kSamples; ++k) {
    const float u = g.NextFloat();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    ++counts[static_cast<int>(u * kBins)];
  }
  const auto chi = sampling_test::PearsonChiSquare(counts, std::vector<double>(kBins, 1.0 / kBins), kSamples);
  EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(static_cast<double>(chi.dof)));
}
