// Bucket cost ordering: the sort of (index, time) pairs, the reordering of a
// camera's bucket list, its failure paths, and a full pixel walk afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "VemoTracer/film/BucketCost.h"
#include "platform/VirtualMemory.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/SamplerFixture.h"

namespace {

using camtest::MakeRecord;
using camtest::MakeSampler;
using camtest::SettingsScope;

// Records equal apart from their time.
bool SameBucket(const Bucket& a, const Bucket& b) {
  Bucket x = a, y = b;
  x.Cost = y.Cost = 0.0f;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Replaces the camera's bucket list by one holding `buckets`.
void InstallBuckets(CameraSampler& s, const std::vector<Bucket>& buckets) {
  platform::VirtualRelease(s.GetFilm().Buckets.Table);
  s.GetFilm().Buckets.Table = static_cast<Bucket*>(platform::VirtualAllocCommit(buckets.size() * sizeof(Bucket)));
  ASSERT_NE(s.GetFilm().Buckets.Table, nullptr);
  std::copy(buckets.begin(), buckets.end(), s.GetFilm().Buckets.Table);
  s.GetFilm().Buckets.Count = static_cast<uint32_t>(buckets.size());
}

Bucket MakeBucket(int32_t k, float cost) {
  Bucket b{};
  b.U0 = 0.1f * k, b.V0 = 0.2f * k, b.U1 = 0.1f * k + 0.05f, b.V1 = 0.2f * k + 0.05f;
  b.NextPixel = static_cast<uint32_t>(3 * k);
  b.X = 8 * k, b.Y = -k;
  b.Cost = cost;
  return b;
}

TEST(BucketPairSort, DescendingPermutationForAnyInput) {
  std::mt19937 rng(7);
  const uint32_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 100, 1000, 65537};
  for (uint32_t n : sizes) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<SortRecord8> pairs(n);
      for (uint32_t k = 0; k < n; ++k) {
        float key = 0;
        switch (shape) {
          case 0: key = std::uniform_real_distribution<float>(0, 10)(rng); break;
          case 1: key = static_cast<float>(rng() % 4); break;  // many ties
          case 2: key = static_cast<float>(k); break;          // ascending
          case 3: key = static_cast<float>(n - k); break;      // already in order
          case 4: key = 1.0f; break;                           // all equal
        }
        pairs[k] = SortRecord8{k, key};
      }
      std::vector<SortRecord8> sorted = pairs;
      SortBucketPairs(sorted.data(), n);
      SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape));
      for (uint32_t k = 1; k < n; ++k) ASSERT_GE(sorted[k - 1].Key, sorted[k].Key) << k;
      // Each index once, with its own key.
      std::vector<int> seen(n, 0);
      for (const SortRecord8& p : sorted) {
        ASSERT_LT(p.Data, n);
        ASSERT_EQ(p.Key, pairs[p.Data].Key);
        ++seen[p.Data];
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
    }
  }
}

TEST(BucketPairSort, NaNKeysEndTheSortAndKeepEveryPair) {
  std::mt19937 rng(11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t n : {9u, 64u, 5000u}) {
    std::vector<SortRecord8> pairs(n);
    for (uint32_t k = 0; k < n; ++k) pairs[k] = SortRecord8{k, (rng() % 3 == 0) ? nan : static_cast<float>(rng() % 50)};
    SortBucketPairs(pairs.data(), n);
    std::vector<int> seen(n, 0);
    for (const SortRecord8& p : pairs) ++seen[p.Data];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
  }
  // All NaN.
  std::vector<SortRecord8> all(100);
  for (uint32_t k = 0; k < 100; ++k) all[k] = SortRecord8{k, nan};
  SortBucketPairs(all.data(), 100);
  std::vector<int> seen(100, 0);
  for (const SortRecord8& p : all) ++seen[p.Data];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100);
}

class BucketCostTest : public ::testing::Test {
 protected:
  SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> camera;
  void SetUp() override {
    camtest::PlainFilter();
    auto record = MakeRecord();
    camera = MakeSampler(*record);
    ASSERT_TRUE(camera && camera->GetFilm().Buckets.Table);
  }
};

TEST_F(BucketCostTest, ThreeBucketsMostExpensiveFirstTimesCleared) {
  const std::vector<Bucket> in = {MakeBucket(0, 0.0f), MakeBucket(1, 0.0f), MakeBucket(2, 0.0f)};
  InstallBuckets(*camera, in);
  // Times arrive through AddPassTime and add up per bucket.
  camera->AddPassTime(&camera->GetFilm().Buckets.Table[0], 0.25f);
  camera->AddPassTime(&camera->GetFilm().Buckets.Table[0], 0.25f);
  camera->AddPassTime(&camera->GetFilm().Buckets.Table[1], 2.0f);
  camera->AddPassTime(&camera->GetFilm().Buckets.Table[2], 1.0f);
  camera->AddPassTime(nullptr, 5.0f);
  const Bucket* before = camera->GetFilm().Buckets.Table;
  const auto live = platform::GetVirtualMemoryStats().liveRegions;

  SortBucketsByTime(camera->GetFilm());
  ASSERT_NE(camera->GetFilm().Buckets.Table, before);  // a new list; the old one is released
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, live);
  ASSERT_EQ(camera->GetFilm().Buckets.Count, 3u);
  const int order[] = {1, 2, 0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(SameBucket(camera->GetFilm().Buckets.Table[k], in[order[k]])) << k;
    EXPECT_EQ(camera->GetFilm().Buckets.Table[k].NextPixel, in[order[k]].NextPixel);
    EXPECT_EQ(camera->GetFilm().Buckets.Table[k].Cost, 0.0f);
  }
}

TEST_F(BucketCostTest, SingleBucketIsCopiedWithItsTimeCleared) {
  InstallBuckets(*camera, {MakeBucket(5, 3.5f)});
  const Bucket* before = camera->GetFilm().Buckets.Table;
  SortBucketsByTime(camera->GetFilm());
  ASSERT_EQ(camera->GetFilm().Buckets.Count, 1u);
  EXPECT_NE(camera->GetFilm().Buckets.Table, before);
  EXPECT_TRUE(SameBucket(camera->GetFilm().Buckets.Table[0], MakeBucket(5, 0.0f)));
  EXPECT_EQ(camera->GetFilm().Buckets.Table[0].Cost, 0.0f);
}

TEST_F(BucketCostTest, TiesStayBetweenTheirNeighbours) {
  // Equal times keep no particular order, but stay grouped between the
  // larger and the smaller ones.
  const float costs[] = {1.0f, 3.0f, 1.0f, 0.0f, 3.0f, 1.0f, 0.0f, 2.0f, 1.0f, 3.0f};
  std::vector<Bucket> in;
  for (int k = 0; k < 10; ++k) in.push_back(MakeBucket(k, costs[k]));
  InstallBuckets(*camera, in);
  SortBucketsByTime(camera->GetFilm());
  const int groups[] = {3, 3, 3, 2, 1, 1, 1, 1, 0, 0};
  std::vector<int> seen(10, 0);
  for (int k = 0; k < 10; ++k) {
    const int id = camera->GetFilm().Buckets.Table[k].X / 8;
    ASSERT_TRUE(id >= 0 && id < 10);
    ++seen[id];
    EXPECT_EQ(costs[id], static_cast<float>(groups[k])) << k;
    EXPECT_TRUE(SameBucket(camera->GetFilm().Buckets.Table[k], in[id]));
    EXPECT_EQ(camera->GetFilm().Buckets.Table[k].Cost, 0.0f);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 10);
}

TEST_F(BucketCostTest, MissingMemoryOrListChangesNothing) {
  std::vector<Bucket> in;
  for (int k = 0; k < 12; ++k) in.push_back(MakeBucket(k, static_cast<float>(k % 5)));
  InstallBuckets(*camera, in);
  Bucket* before = camera->GetFilm().Buckets.Table;
  {
    // The new list cannot be made (and the pairs perhaps neither).
    const uint64_t injected = platform::InjectedAllocationFailures();
    platform::ScopedAllocationFailure fail;
    SortBucketsByTime(camera->GetFilm());
    EXPECT_GT(platform::InjectedAllocationFailures(), injected);
  }
  ASSERT_EQ(camera->GetFilm().Buckets.Table, before);
  ASSERT_EQ(camera->GetFilm().Buckets.Count, 12u);
  for (int k = 0; k < 12; ++k) {
    EXPECT_TRUE(SameBucket(camera->GetFilm().Buckets.Table[k], in[k]));
    EXPECT_EQ(camera->GetFilm().Buckets.Table[k].Cost, in[k].Cost);
  }

  // No list at all.
  platform::VirtualRelease(camera->GetFilm().Buckets.Table);
  camera->GetFilm().Buckets.Table = nullptr;
  camera->GetFilm().Buckets.Count = 0;
  const auto live = platform::GetVirtualMemoryStats().liveRegions;
  SortBucketsByTime(camera->GetFilm());
  EXPECT_EQ(camera->GetFilm().Buckets.Table, nullptr);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, live);
}

// A measured pass, the sort, then a pass that takes the buckets in the new
// order and still gives every region pixel exactly one run of its samples.
TEST(BucketCostWalk, SortedListStillCoversEveryPixelOnce) {
  SettingsScope scope;
  camtest::PlainFilter();
  gSettings.ImageSizeX = 61;  // partial buckets on the right and bottom
  gSettings.ImageSizeY = 45;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  ASSERT_TRUE(s && s->GetFilm().Buckets.Table);
  const int32_t w = s->RenderWidth, h = s->RenderHeight;
  const uint32_t count = s->GetFilm().Buckets.Count;
  ASSERT_GT(count, 8u);

  std::vector<PixelRun> runs(kBucketBatchLanes);
  // Walks one pass on one thread; `taken` gets the buckets in walk order.
  auto walk = [&](std::vector<int32_t>& samples, std::vector<int32_t>& runCount, std::vector<const Bucket*>& taken,
                  bool measure) {
    s->ResetBuckets();
    Bucket* current = nullptr;
    for (;;) {
      int32_t total = 0;
      const int32_t n = s->WalkBucket(&current, kBucketBatchLanes, runs.data(), kBucketBatchLanes, &total);
      if (n == 0) {
        if (!current) break;
        current = nullptr;
        continue;
      }
      if (taken.empty() || taken.back() != current) taken.push_back(current);
      for (int32_t i = 0; i < n; ++i) {
        const PixelRun& r = runs[i];
        ASSERT_TRUE(r.X >= 0 && r.Y >= 0 && r.X < w && r.Y < h);
        samples[r.Y * w + r.X] += r.Samples;
        ++runCount[r.Y * w + r.X];
      }
      // A made-up cost that differs between buckets.
      if (measure) s->AddPassTime(current, static_cast<float>((current->X * 7 + current->Y * 3) % 11) + 0.5f);
    }
  };

  std::vector<int32_t> samples(static_cast<size_t>(w) * h), runCount(samples.size());
  std::vector<const Bucket*> taken;
  s->SetPassInfo(5, 1, 0, 0);
  walk(samples, runCount, taken, true);
  std::vector<std::pair<int32_t, int32_t>> before;
  std::vector<float> cost;
  for (uint32_t k = 0; k < count; ++k) {
    before.emplace_back(s->GetFilm().Buckets.Table[k].X, s->GetFilm().Buckets.Table[k].Y);
    cost.push_back(s->GetFilm().Buckets.Table[k].Cost);
  }

  SortBucketsByTime(s->GetFilm());
  ASSERT_EQ(s->GetFilm().Buckets.Count, count);
  std::vector<std::pair<int32_t, int32_t>> after;
  for (uint32_t k = 0; k < count; ++k) {
    after.emplace_back(s->GetFilm().Buckets.Table[k].X, s->GetFilm().Buckets.Table[k].Y);
    EXPECT_EQ(s->GetFilm().Buckets.Table[k].Cost, 0.0f);
  }
  // The same buckets, most expensive first.
  std::vector<std::pair<int32_t, int32_t>> a = before, b = after;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  auto costOf = [&](std::pair<int32_t, int32_t> p) {
    return cost[std::find(before.begin(), before.end(), p) - before.begin()];
  };
  for (uint32_t k = 1; k < count; ++k) EXPECT_GE(costOf(after[k - 1]), costOf(after[k])) << k;

  std::fill(samples.begin(), samples.end(), 0);
  std::fill(runCount.begin(), runCount.end(), 0);
  taken.clear();
  s->SetPassInfo(6, 1, 0, 0);
  walk(samples, runCount, taken, false);
  ASSERT_EQ(taken.size(), count);
  for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(taken[k], &s->GetFilm().Buckets.Table[k]) << k;
  EXPECT_EQ(std::count(runCount.begin(), runCount.end(), 1), static_cast<long>(runCount.size()));
  EXPECT_EQ(std::count(samples.begin(), samples.end(), gSettings.RaysPerPixel), static_cast<long>(samples.size()));
}

}  // namespace
