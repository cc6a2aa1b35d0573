#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "VemoTracer/util/StratifiedSequence.h"

namespace {

std::vector<SequenceEntry> Entries(size_t n) { return std::vector<SequenceEntry>(n, SequenceEntry{{0, 0, 0, 0}}); }

// Base-2 radical inverse of i over `bits` bits.
double RadicalInverse(uint32_t i, int bits) {
  double x = 0.0;
  for (int b = 0; b < bits; ++b)
    if (i & (1u << b)) x += std::ldexp(1.0, -(b + 1));
  return x;
}

}  // namespace

TEST(StratifiedSequence1D, IsTheRadicalInverse) {
  auto e = Entries(16);
  BuildStratifiedSequence1D(nullptr, 0.0f, 1.0f, e.data(), 2, 1, 0);
  const float want[16] = {0, 0.5f, 0.25f, 0.75f, 0.125f, 0.625f, 0.375f, 0.875f,
                          0.0625f, 0.5625f, 0.3125f, 0.8125f, 0.1875f, 0.6875f, 0.4375f, 0.9375f};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(e[i].v[0], want[i]) << i;
    EXPECT_EQ(e[i].v[1], 0.0f);
    EXPECT_EQ(e[i].v[3], 0.0f);
  }

  // The frame's table: depth 8, 65,536 entries, exactly the 16-bit inverse.
  auto big = Entries(65536);
  BuildStratifiedSequence1D(nullptr, 0.0f, 1.0f, big.data(), 8, 1, 0);
  bool exact = true;
  for (uint32_t i = 0; i < 65536; ++i) exact &= big[i].v[0] == static_cast<float>(RadicalInverse(i, 16));
  EXPECT_TRUE(exact);
}

TEST(StratifiedSequence1D, DepthZeroStrideOffsetAndRange) {
  auto e = Entries(8);
  for (auto& x : e) x = SequenceEntry{{9, 9, 9, 9}};
  BuildStratifiedSequence1D(nullptr, 0.25f, 0.5f, e.data(), 0, 1, 3);
  EXPECT_EQ(e[3].v[0], 0.25f);
  EXPECT_EQ(e[3].v[1], 0.0f);
  EXPECT_EQ(e[3].v[3], 0.0f);
  EXPECT_EQ(e[2].v[0], 9.0f);
  EXPECT_EQ(e[4].v[0], 9.0f);

  // Every other entry, over [2, 6): 2 + 4 * radical inverse.
  auto s = Entries(33);
  for (auto& x : s) x = SequenceEntry{{-1, -1, -1, -1}};
  BuildStratifiedSequence1D(nullptr, 2.0f, 6.0f, s.data(), 2, 2, 1);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(s[1 + 2 * j].v[0], static_cast<float>(2.0 + 4.0 * RadicalInverse(j, 4))) << j;
    EXPECT_EQ(s[2 * j].v[0], -1.0f) << j;
  }
}

TEST(StratifiedSequence2D, FirstEntriesAndInverse) {
  StratifiedSequence d;
  d.depth = 1;
  d.count = 4;
  auto e = Entries(4);
  BuildStratifiedSequence2D(&d, 0.0f, 0.0f, 1.0f, 1.0f, e.data(), 1, 1, 0);
  const float xy[4][2] = {{0, 0}, {0.5f, 0.5f}, {0, 0.5f}, {0.5f, 0}};
  const float inverse[4] = {0, 3, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e[i].v[0], xy[i][0]) << i;
    EXPECT_EQ(e[i].v[1], xy[i][1]) << i;
    EXPECT_EQ(e[i].v[2], 0.0f) << i;
    EXPECT_EQ(e[i].v[3], inverse[i]) << i;
  }
}

TEST(StratifiedSequence2D, EveryAlignedBlockCoversItsGrid) {
  for (int depth : {2, 3, 6}) {
    const int n = 1 << depth;
    const int count = n * n;
    StratifiedSequence d;
    d.depth = depth;
    d.count = count;
    auto e = Entries(count);
    BuildStratifiedSequence2D(&d, 0.0f, 0.0f, 1.0f, 1.0f, e.data(), depth, 1, 0);
    // The closed form from the base-4 digits.
    for (int i = 0; i < count; ++i) {
      double x = 0.0, y = 0.0;
      for (int k = 0, c = i; k < depth; ++k, c >>= 2) {
        const int digit = c & 3;
        if (digit & 1) x += std::ldexp(1.0, -(k + 1));
        if (digit == 1 || digit == 2) y += std::ldexp(1.0, -(k + 1));
      }
      ASSERT_EQ(e[i].v[0], static_cast<float>(x)) << depth << " " << i;
      ASSERT_EQ(e[i].v[1], static_cast<float>(y)) << depth << " " << i;
    }
    // Blocks of 4^k entries starting at multiples of 4^k: one point per cell
    // of the 2^k grid.
    for (int k = 0; k <= depth; ++k) {
      const int side = 1 << k, block = side * side;
      for (int start = 0; start < count; start += block) {
        std::vector<int> hits(block, 0);
        for (int i = start; i < start + block; ++i)
          ++hits[static_cast<int>(e[i].v[1] * side) * side + static_cast<int>(e[i].v[0] * side)];
        for (int c = 0; c < block; ++c) ASSERT_EQ(hits[c], 1) << depth << " " << k << " " << start;
      }
    }
    // The fourth floats are the inverse permutation.
    for (int i = 0; i < count; ++i) {
      const int cell = static_cast<int>(e[i].v[1] * n) * n + static_cast<int>(e[i].v[0] * n);
      ASSERT_EQ(e[cell].v[3], static_cast<float>(i)) << depth << " " << i;
    }
  }
}

TEST(StratifiedSequence2D, WithoutACellNoInverseIsWritten) {
  // No descriptor: positions only.
  auto e = Entries(16);
  BuildStratifiedSequence2D(nullptr, 0.0f, 0.0f, 1.0f, 1.0f, e.data(), 2, 1, 0);
  for (const auto& x : e) EXPECT_EQ(x.v[3], 0.0f);
  EXPECT_EQ(e[1].v[0], 0.5f);

  // A square outside the unit square names no cell of the grid; nothing is
  // written outside the 16 entries.
  StratifiedSequence d;
  d.depth = 2;
  d.count = 16;
  std::vector<SequenceEntry> guarded = Entries(32);
  BuildStratifiedSequence2D(&d, 1.0f, -1.0f, 2.0f, 0.0f, guarded.data(), 2, 1, 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(guarded[i].v[3], 0.0f) << i;
  EXPECT_EQ(guarded[1].v[0], 1.5f);
  EXPECT_EQ(guarded[1].v[1], -0.5f);
}
