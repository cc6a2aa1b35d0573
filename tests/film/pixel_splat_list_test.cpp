#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "VemoTracer/film/PixelSplatList.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::pair<int, int> Key(const SplatTap& t) { return {t.dy, t.dx}; }

// Per-channel sums are 1 (or the channel is all 0), weights are finite and
// not negative, and no offset appears twice.
void ExpectNormalisedAndUnique(const PixelSplatList& list) {
  ASSERT_GT(list.count, 0);
  ASSERT_LE(list.count, list.capacity);
  double sum[3] = {0, 0, 0};
  std::vector<std::pair<int, int>> keys;
  for (int i = 0; i < list.count; ++i) {
    const SplatTap& t = list.taps[i];
    const float w[3] = {t.weightR, t.weightG, t.weightB};
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(w[c]) && w[c] >= 0.0f);
      sum[c] += w[c];
    }
    EXPECT_TRUE(w[0] > 0 || w[1] > 0 || w[2] > 0);
    keys.push_back(Key(t));
  }
  // Single-precision sums over many taps.
  const double tol = 1e-5 + 1e-8 * list.count;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c], 1.0, tol) << "channel " << c;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "duplicate offset";
}

void ExpectFinished(const PixelSplatList& list) {
  EXPECT_EQ(list.capacity, list.count);
  for (int i = 1; i < list.count; ++i) ASSERT_LT(Key(list.taps[i - 1]), Key(list.taps[i])) << i;
}

std::map<std::pair<int, int>, std::array<float, 3>> TapMap(const PixelSplatList& list) {
  std::map<std::pair<int, int>, std::array<float, 3>> m;
  for (int i = 0; i < list.count; ++i) {
    const SplatTap& t = list.taps[i];
    m[{t.dx, t.dy}] = {t.weightR, t.weightG, t.weightB};
  }
  return m;
}

// The weight of channel 0 at (dx, dy), 0 when there is no tap.
float WeightAt(const std::map<std::pair<int, int>, std::array<float, 3>>& m, int dx, int dy) {
  const auto it = m.find({dx, dy});
  return it == m.end() ? 0.0f : it->second[0];
}

}  // namespace

TEST(PixelSplatListTest, BuildRowMatchesNormalisedGaussian) {
  struct Case {
    float extent;
    std::array<float, 4> widths;
  };
  const Case cases[] = {
      {40.0f, {0.5f, 1.0f, 2.0f, 0.0f}},
      {7.0f, {1.0f, 0.8f, 1.25f, 99.0f}},
      {1000.0f, {0.3f, 0.3f, 0.3f, 0.3f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extent);
    PixelSplatList list;
    ASSERT_TRUE(list.BuildRow(k.extent, k.widths.data()));
    ExpectNormalisedAndUnique(list);

    const double d = std::max(2.0f, k.extent);
    const int h = static_cast<int>(std::ceil(d / 2));
    for (int c = 0; c < 3; ++c) {
      std::map<int, double> expected;
      double sum = 0;
      for (int dx = -(h + 2); dx <= h + 2; ++dx) {
        const double t = std::fabs(3.0 * dx / d);
        double w = t < 1.5 ? std::exp(-t * t / (2.0 * k.widths[c] * k.widths[c])) : 0.0;
        if (!(w > 1.0 / 1024)) w = 0;
        expected[dx] = w;
        sum += w;
      }
      for (int i = 0; i < list.count; ++i) {
        const SplatTap& t = list.taps[i];
        EXPECT_EQ(t.dy, 0);
        const float w[3] = {t.weightR, t.weightG, t.weightB};
        EXPECT_NEAR(w[c], expected[t.dx] / sum, 2e-6 + 1e-5 * w[c]) << "dx " << t.dx << " channel " << c;
        expected.erase(t.dx);
      }
      // Every offset the formula keeps is in the list.
      for (const auto& [dx, w] : expected) EXPECT_EQ(w, 0.0) << "missing dx " << dx;
    }

    list.Finish();
    ExpectFinished(list);
    EXPECT_EQ(list.rowDy, 0);
    ASSERT_NE(list.rowTable, nullptr);
    for (int i = 0; i < list.count; ++i) {
      EXPECT_EQ(list.rowTable[4 * i + 0], list.taps[i].weightR);
      EXPECT_EQ(list.rowTable[4 * i + 1], list.taps[i].weightG);
      EXPECT_EQ(list.rowTable[4 * i + 2], list.taps[i].weightB);
      EXPECT_EQ(list.rowTable[4 * i + 3], 1.0f);
    }
    list.Free();
  }
}

TEST(PixelSplatListTest, BuildRowBelowTwoPixelsIsTheSingleCentreTap) {
  const float widths[4] = {0.5f, 1.0f, 3.0f, 1.0f};
  for (float extent : {1.0f, 0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    PixelSplatList list;
    ASSERT_TRUE(list.BuildRow(extent, widths));
    list.Finish();
    ASSERT_EQ(list.count, 1) << extent;
    const SplatTap& t = list.taps[0];
    EXPECT_EQ(t.dx, 0);
    EXPECT_EQ(t.dy, 0);
    EXPECT_EQ(t.weightR, 1.0f);
    EXPECT_EQ(t.weightG, 1.0f);
    EXPECT_EQ(t.weightB, 1.0f);
    EXPECT_EQ(list.capacity, 1);
    list.Free();
  }
}

// Offsets are 16-bit: a huge extent is limited so that none wraps around.
TEST(PixelSplatListTest, HugeRowExtentKeepsOffsetsInRange) {
  const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  PixelSplatList list;
  ASSERT_TRUE(list.BuildRow(1e7f, widths));
  ExpectNormalisedAndUnique(list);
  list.Finish();
  ExpectFinished(list);
  EXPECT_LT(list.taps[0].dx, -32000);
  EXPECT_GT(list.taps[list.count - 1].dx, 32000);
  EXPECT_EQ(list.count, list.taps[list.count - 1].dx - list.taps[0].dx + 1);
  list.Free();
}

// A zero or NaN width counts as a point: the centre keeps its light.
TEST(PixelSplatListTest, NarrowChannelKeepsOnlyTheCentre) {
  for (float narrow : {0.01f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(narrow);
    const float widths[4] = {1.0f, narrow, 1.0f, 1.0f};
    PixelSplatList list;
    ASSERT_TRUE(list.BuildRow(30.0f, widths));
    ExpectNormalisedAndUnique(list);
    EXPECT_GT(list.count, 1);
    for (int i = 0; i < list.count; ++i) {
      EXPECT_EQ(list.taps[i].weightG, list.taps[i].dx == 0 ? 1.0f : 0.0f) << list.taps[i].dx;
    }
    list.Free();
  }
}

// Every tap lies in the band of one streak, on its own side when streaks are
// one-sided, and every streak reaches out along its angle.
TEST(PixelSplatListTest, StreaksLieAlongTheirAngles) {
  struct Case {
    int32_t count;
    int32_t expectDirections;
    float rotation;
  };
  const Case cases[] = {{1, 1, 0.0f}, {2, 2, 0.4f}, {4, 4, 0.0f}, {6, 6, 0.3f},
                        {7, 7, -1.0f}, {0, 1, 0.2f}, {-3, 1, 0.0f}, {40, 32, 0.1f}};
  const float length = 60.0f;
  const float breadth = 6.0f;
  const float widths[4] = {1.0f, 0.7f, 1.4f, 0.0f};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    PixelSplatList list;
    ASSERT_TRUE(list.BuildStreaks(length, widths, breadth, k.rotation, k.count));
    ExpectNormalisedAndUnique(list);
    const int n = k.expectDirections;
    std::vector<double> angles;  // direction of streak j in the (dx, dy) plane
    for (int j = 0; j < n; ++j) angles.push_back(k.rotation - j * 2 * kPi / n);

    for (int i = 0; i < list.count; ++i) {
      const SplatTap& t = list.taps[i];
      bool inside = false;
      for (double a : angles) {
        const double along = t.dx * std::cos(a) + t.dy * std::sin(a);
        const double across = -t.dx * std::sin(a) + t.dy * std::cos(a);
        const bool sideOk = n == 1 || along > -1e-3;
        // Single-precision angles may admit taps right on the band's edge.
        if (sideOk && std::fabs(along) < length / 2 + 1e-3 && std::fabs(across) < breadth / 2 + 1e-3) inside = true;
      }
      ASSERT_TRUE(inside) << "tap " << t.dx << "," << t.dy;
    }
    const auto m = TapMap(list);
    for (double a : angles) {
      const double r = length / 4;
      const int dx = static_cast<int>(std::lround(r * std::cos(a)));
      const int dy = static_cast<int>(std::lround(r * std::sin(a)));
      EXPECT_GT(WeightAt(m, dx, dy), 0.0f) << "angle " << a;
      if (n == 1) {
        EXPECT_FLOAT_EQ(WeightAt(m, -dx, -dy), WeightAt(m, dx, dy));
      }
    }

    list.Finish();
    ExpectFinished(list);
    if (k.rotation != 0.0f || n > 2) {
      EXPECT_EQ(list.rowTable, nullptr);
    }
    list.Free();
  }
}

TEST(PixelSplatListTest, FourStreaksWithoutRotationFormASymmetricCross) {
  const float widths[4] = {0.8f, 0.8f, 0.8f, 0.8f};
  PixelSplatList list;
  ASSERT_TRUE(list.BuildStreaks(40.0f, widths, 5.0f, 0.0f, 4));
  const auto m = TapMap(list);
  for (int r = 1; r <= 12; ++r) {
    EXPECT_GT(WeightAt(m, r, 0), 0.0f) << r;
    // Quarter turns map the cross onto itself.
    EXPECT_NEAR(WeightAt(m, r, 0), WeightAt(m, 0, r), 1e-6);
    EXPECT_NEAR(WeightAt(m, r, 0), WeightAt(m, -r, 0), 1e-6);
    EXPECT_NEAR(WeightAt(m, r, 0), WeightAt(m, 0, -r), 1e-6);
  }
  EXPECT_EQ(WeightAt(m, 10, 10), 0.0f);
  EXPECT_EQ(WeightAt(m, -10, 10), 0.0f);
  list.Free();
}

TEST(PixelSplatListTest, StreakCountIsClampedToOneThrough32) {
  const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const std::pair<int32_t, int32_t> same[] = {{0, 1}, {-7, 1}, {33, 32}, {1000, 32}};
  for (const auto& [given, clamped] : same) {
    PixelSplatList a;
    PixelSplatList b;
    ASSERT_TRUE(a.BuildStreaks(30.0f, widths, 5.0f, 0.25f, given));
    ASSERT_TRUE(b.BuildStreaks(30.0f, widths, 5.0f, 0.25f, clamped));
    ASSERT_EQ(a.count, b.count) << given;
    for (int i = 0; i < a.count; ++i) {
      ASSERT_EQ(Key(a.taps[i]), Key(b.taps[i]));
      ASSERT_EQ(a.taps[i].weightR, b.taps[i].weightR);
    }
    a.Free();
    b.Free();
  }
}

TEST(PixelSplatListTest, StreaksGrowBeyondTheInitialArray) {
  // 32 wide streaks fill nearly the whole square, more than 4 (a+1)(b+1).
  const float widths[4] = {100.0f, 100.0f, 100.0f, 100.0f};
  PixelSplatList list;
  ASSERT_TRUE(list.BuildStreaks(100.0f, widths, 100.0f, 0.0f, 32));
  EXPECT_GT(list.count, 4 * 51 * 51);
  EXPECT_GE(list.capacity - 4 * 51 * 51, 1024);
  ExpectNormalisedAndUnique(list);
  list.Finish();
  ExpectFinished(list);
  list.Free();
}

TEST(PixelSplatListTest, FreeLeavesAnEmptyList) {
  PixelSplatList list;
  list.Free();  // on an empty list
  EXPECT_EQ(list.taps, nullptr);
  EXPECT_EQ(list.count, 0);

  const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  ASSERT_TRUE(list.BuildRow(20.0f, widths));
  list.Finish();
  list.Finish();  // a second Finish keeps one table
  ASSERT_NE(list.rowTable, nullptr);
  list.Free();
  EXPECT_EQ(list.taps, nullptr);
  EXPECT_EQ(list.rowTable, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.capacity, 0);
  list.Free();
  EXPECT_EQ(list.count, 0);

  // Finish on an empty list is harmless.
  list.Finish();
  EXPECT_EQ(list.taps, nullptr);
  EXPECT_EQ(list.rowTable, nullptr);
}

TEST(PixelSplatListTest, BuildersStartFromScratch) {
  const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  PixelSplatList list;
  ASSERT_TRUE(list.BuildStreaks(30.0f, widths, 5.0f, 0.0f, 6));
  list.Finish();
  ASSERT_TRUE(list.BuildRow(10.0f, widths));
  EXPECT_EQ(list.rowTable, nullptr);
  ExpectNormalisedAndUnique(list);
  for (int i = 0; i < list.count; ++i) EXPECT_EQ(list.taps[i].dy, 0);
  list.Free();
}

// The sort against std::sort: every permutation for the networks' sizes,
// random orders through the partitioning.
TEST(PixelSplatListTest, SortOrdersByDyThenDx) {
  auto less = [](const SplatTap& a, const SplatTap& b) { return Key(a) < Key(b); };
  for (int n = 1; n <= 8; ++n) {
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    do {
      std::vector<SplatTap> taps;
      for (int p : perm) {
        // Mixed signs; dy dominates dx.
        taps.push_back(SplatTap{float(p), 0, 0, int16_t((p % 3) * 7 - 9 + p), int16_t((p % 2) - (p / 5))});
      }
      std::vector<SplatTap> want = taps;
      std::sort(want.begin(), want.end(), less);
      SortSplatTaps(taps.data(), taps.data() + n - 1);
      for (int i = 0; i < n; ++i) ASSERT_EQ(Key(taps[i]), Key(want[i])) << "n " << n;
    } while (std::next_permutation(perm.begin(), perm.end()));
  }

  std::mt19937 rng(1234);
  for (int n : {9, 10, 17, 64, 1000, 40000}) {
    std::vector<SplatTap> taps;
    for (int i = 0; i < n; ++i) {
      taps.push_back(SplatTap{0, 0, 0, int16_t(i % 401 - 200), int16_t(i / 401 - 50)});
    }
    std::shuffle(taps.begin(), taps.end(), rng);
    std::vector<SplatTap> want = taps;
    std::sort(want.begin(), want.end(), less);
    SortSplatTaps(taps.data(), taps.data() + n - 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(Key(taps[i]), Key(want[i])) << "n " << n << " at " << i;
  }

  // Already sorted and reversed input, the classic worst cases.
  std::vector<SplatTap> taps;
  for (int i = 0; i < 5000; ++i) taps.push_back(SplatTap{0, 0, 0, int16_t(i % 100 - 50), int16_t(i / 100)});
  SortSplatTaps(taps.data(), taps.data() + taps.size() - 1);
  EXPECT_TRUE(std::is_sorted(taps.begin(), taps.end(), less));
  std::reverse(taps.begin(), taps.end());
  SortSplatTaps(taps.data(), taps.data() + taps.size() - 1);
  EXPECT_TRUE(std::is_sorted(taps.begin(), taps.end(), less));
}

TEST(PixelSplatListTest, InitialArrayFailureLeavesTheListEmpty) {
  const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  PixelSplatList list;
  {
    // About 19 GB of taps: the pool must ask the system, which fails.
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(list.BuildStreaks(60000.0f, widths, 20000.0f, 0.0f, 4));
  }
  EXPECT_EQ(list.taps, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.capacity, 0);

  // Extents whose initial array would not even fit a 32-bit count fail the same way.
  EXPECT_FALSE(list.BuildStreaks(1e9f, widths, 1e9f, 0.0f, 4));
  EXPECT_EQ(list.taps, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(PixelSplatListTest, GrowthFailureKeepsTheTapsSoFar) {
  // The initial array comes from a block just freed; the growth needs a new
  // chunk, which fails.
  const float widths[4] = {1000.0f, 1000.0f, 1000.0f, 1000.0f};
  const int32_t initial = 4 * 301 * 301;
  void* warm = PoolAllocGlobal(16 + uint64_t{16} * initial, 0);
  ASSERT_NE(warm, nullptr);
  PoolFreeIfAny(warm);
  PixelSplatList list;
  const uint64_t before = platform::InjectedAllocationFailures();
  bool ok = false;
  {
    platform::ScopedAllocationFailure fail;
    ok = list.BuildStreaks(600.0f, widths, 600.0f, 0.0f, 32);
  }
  if (platform::InjectedAllocationFailures() == before) {
    list.Free();
    GTEST_SKIP() << "the pool served the growth without asking the system";
  }
  EXPECT_FALSE(ok);
  ASSERT_NE(list.taps, nullptr);
  EXPECT_EQ(list.count, initial);
  EXPECT_EQ(list.capacity, initial);
  // Build order, not normalised: the weights are still near 1.
  EXPECT_EQ(list.taps[0].dy, -301);
  EXPECT_GT(list.taps[list.count / 2].weightR, 0.5f);
  list.Free();
  EXPECT_EQ(list.taps, nullptr);
}
