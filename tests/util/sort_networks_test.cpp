#include "VemoTracer/util/SortNetworks.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tests/util/ListedNetworks.h"

namespace {


bool SameBytes(const SortRecord16& a, const SortRecord16& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool SameBytes(const SortRecord8& a, const SortRecord8& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

SortRecord16 Make16(uint32_t key, uint32_t tag) {
  return SortRecord16{key, {tag, ~tag, tag * 2654435761u}};
}
SortRecord8 Make8(float key, uint32_t tag) { return SortRecord8{tag, key}; }

void Reference(std::vector<SortRecord16>& r) {
  for (auto [i, j] : kListedNetworks[r.size() - 1])
    if (r[i].Key > r[j].Key) std::swap(r[i], r[j]);
}
void Reference(std::vector<SortRecord8>& r) {
  for (auto [i, j] : kListedNetworks[r.size() - 1])
    if (r[i].Key < r[j].Key) std::swap(r[i], r[j]);
}

// Runs table entry (n - 1) on records placed between guard records, checks the
// guards survive, and returns the sorted run.
template <class Record, class Fn>
std::vector<Record> RunNetwork(const std::array<Fn, 8>& table, const std::vector<Record>& in,
                               const Record& guard) {
  const size_t n = in.size();
  std::vector<Record> buf(n + 2, guard);
  std::copy(in.begin(), in.end(), buf.begin() + 1);
  table[n - 1](buf.data() + 1);
  EXPECT_TRUE(SameBytes(buf.front(), guard));
  EXPECT_TRUE(SameBytes(buf.back(), guard));
  return std::vector<Record>(buf.begin() + 1, buf.end() - 1);
}

// Every record of the input appears exactly once in the output, byte for byte.
template <class Record>
bool SamePermutation(const std::vector<Record>& in, const std::vector<Record>& out) {
  if (in.size() != out.size()) return false;
  std::vector<bool> used(out.size(), false);
  for (const Record& a : in) {
    bool found = false;
    for (size_t k = 0; k < out.size() && !found; ++k)
      if (!used[k] && SameBytes(a, out[k])) used[k] = found = true;
    if (!found) return false;
  }
  return true;
}

// 0-1 principle: a comparator network sorts every input iff it sorts every
// input of two values. The pairs straddle the sign bit so that a signed or
// bitwise comparison of the keys would fail.
TEST(SortNetworks, Records16SortEveryTwoValuedInputAscending) {
  const std::array<std::pair<uint32_t, uint32_t>, 2> lowHigh = {
      {{0u, 1u}, {0x7FFFFFFFu, 0x80000000u}}};
  const SortRecord16 guard = Make16(0x5A5A5A5Au, 0xDEADBEEFu);
  for (auto [low, high] : lowHigh) {
    for (size_t n = 1; n <= 8; ++n) {
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        std::vector<SortRecord16> in;
        for (size_t k = 0; k < n; ++k) in.push_back(Make16((bits >> k) & 1 ? high : low, uint32_t(k)));
        const auto out = RunNetwork(SortNetwork16, in, guard);
        for (size_t k = 1; k < n; ++k)
          ASSERT_LE(out[k - 1].Key, out[k].Key) << "n=" << n << " bits=" << bits;
        ASSERT_TRUE(SamePermutation(in, out)) << "n=" << n << " bits=" << bits;
      }
    }
  }
}

TEST(SortNetworks, Records8SortEveryTwoValuedInputDescending) {
  const std::array<std::pair<float, float>, 2> lowHigh = {{{0.0f, 1.0f}, {-2.0f, -1.0f}}};
  const SortRecord8 guard = Make8(1234.5f, 0xDEADBEEFu);
  for (auto [low, high] : lowHigh) {
    for (size_t n = 1; n <= 8; ++n) {
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        std::vector<SortRecord8> in;
        for (size_t k = 0; k < n; ++k) in.push_back(Make8((bits >> k) & 1 ? high : low, uint32_t(k)));
        const auto out = RunNetwork(SortNetwork8, in, guard);
        for (size_t k = 1; k < n; ++k)
          ASSERT_GE(out[k - 1].Key, out[k].Key) << "n=" << n << " bits=" << bits;
        ASSERT_TRUE(SamePermutation(in, out)) << "n=" << n << " bits=" << bits;
      }
    }
  }
}

// Equal keys land where this exact comparator order puts them; whole records
// (all payload words) travel with their keys. Few distinct keys make ties
// common; the 8-byte inputs also carry NaN and both zeros.
TEST(SortNetworks, TiesAndNaNFollowTheComparatorOrder) {
  std::mt19937 rng(7);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float keys8[] = {-1.0f, 0.0f, -0.0f, 2.5f, nan};
  for (size_t n = 1; n <= 8; ++n) {
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<SortRecord16> in16;
      std::vector<SortRecord8> in8;
      for (size_t k = 0; k < n; ++k) {
        const uint32_t tag = uint32_t(trial * 16 + k);
        in16.push_back(Make16(rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % 3, tag));
        in8.push_back(Make8(keys8[rng() % 5], tag));
      }
      auto want16 = in16;
      Reference(want16);
      auto want8 = in8;
      Reference(want8);
      const auto got16 = RunNetwork(SortNetwork16, in16, Make16(7u, 7u));
      const auto got8 = RunNetwork(SortNetwork8, in8, Make8(7.0f, 7u));
      for (size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(SameBytes(got16[k], want16[k])) << "n=" << n << " k=" << k;
        ASSERT_TRUE(SameBytes(got8[k], want8[k])) << "n=" << n << " k=" << k;
      }
    }
  }
}

// Hand-worked cases: three records (keys 1, 0, 0) ascending go through
// (1,2) no swap, (0,2) swap, (0,1) no swap, so the equal zeros come out
// reversed; the descending family mirrors it. A NaN key never moves by its
// own comparisons: [1, NaN, 3] -> (1,2) stays, (0,2) swaps, (0,1) stays.
TEST(SortNetworks, HandWorkedTiesAndNaN) {
  const auto out16 = RunNetwork(SortNetwork16, {Make16(1, 0), Make16(0, 1), Make16(0, 2)},
                                Make16(9, 9));
  EXPECT_EQ(out16[0].Data[0], 2u);
  EXPECT_EQ(out16[1].Data[0], 1u);
  EXPECT_EQ(out16[2].Data[0], 0u);

  const auto out8 =
      RunNetwork(SortNetwork8, {Make8(0, 0), Make8(1, 1), Make8(1, 2)}, Make8(9, 9));
  EXPECT_EQ(out8[0].Data, 2u);
  EXPECT_EQ(out8[1].Data, 1u);
  EXPECT_EQ(out8[2].Data, 0u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto outNaN =
      RunNetwork(SortNetwork8, {Make8(1, 0), Make8(nan, 1), Make8(3, 2)}, Make8(9, 9));
  EXPECT_EQ(outNaN[0].Data, 2u);
  EXPECT_TRUE(std::isnan(outNaN[1].Key));
  EXPECT_EQ(outNaN[1].Data, 1u);
  EXPECT_EQ(outNaN[2].Data, 0u);

  for (const auto& pair : {std::vector<SortRecord8>{Make8(nan, 0), Make8(5, 1)},
                           std::vector<SortRecord8>{Make8(5, 0), Make8(nan, 1)}}) {
    const auto out = RunNetwork(SortNetwork8, pair, Make8(9, 9));
    EXPECT_EQ(out[0].Data, 0u);
    EXPECT_EQ(out[1].Data, 1u);
  }
}

// Entry 0 (a single record) touches nothing, not even the record.
TEST(SortNetworks, SingleRecordEntryLeavesMemoryAlone) {
  SortRecord16 r16 = Make16(0xFFFFFFFFu, 3);
  const SortRecord16 before16 = r16;
  SortNetwork16[0](&r16);
  EXPECT_TRUE(SameBytes(r16, before16));
  SortRecord8 r8 = Make8(std::numeric_limits<float>::quiet_NaN(), 3);
  const SortRecord8 before8 = r8;
  SortNetwork8[0](&r8);
  EXPECT_TRUE(SameBytes(r8, before8));
}

}  // namespace
