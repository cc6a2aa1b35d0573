// The camera sampler base: geometry, bucket table and walk, per-pixel sample
// counts and weight maps, and the failure paths of construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/camera/HilbertOrder.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/textures/iTexmap.h"
#include "platform/VirtualMemory.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/scene/RecordingCallback.h"
#include "tests/util/watchdog.h"

namespace {

using camtest::MakeRecord;
using camtest::MakeSampler;
using camtest::PlainFilter;
using camtest::SettingsScope;

// Region-local samples of one pass, indexed y * RenderWidth + x.
struct PassTally {
  std::vector<std::atomic<int32_t>> samples;
  std::vector<std::atomic<int32_t>> runs;
  std::atomic<int32_t> overfull{0};    // batches above capacity
  std::atomic<int32_t> badFirst{0};    // FirstSample not the count before the pass
  std::atomic<int32_t> outside{0};     // runs outside the render region
  explicit PassTally(size_t n) : samples(n), runs(n) {}
};

// `threads` workers loop over WalkBucket as the pass body does: a 0 while
// holding a bucket drops it, a 0 without one ends the worker.
void RunPass(CameraSampler& s, int threads, int32_t capacity, PassTally& tally, int32_t expectedFirst) {
  auto worker = [&] {
    std::vector<PixelRun> runs(kBucketBatchLanes);
    Bucket* current = nullptr;
    for (;;) {
      int32_t samples = -1;
      const int32_t n = s.WalkBucket(&current, capacity, runs.data(), kBucketBatchLanes, &samples);
      if (n == 0) {
        if (!current) break;
        current = nullptr;
        continue;
      }
      if (samples > capacity) tally.overfull++;
      int32_t total = 0;
      for (int32_t i = 0; i < n; ++i) {
        const PixelRun& r = runs[i];
        total += r.Samples;
        if (r.X < 0 || r.Y < 0 || r.X >= s.RenderWidth || r.Y >= s.RenderHeight) {
          tally.outside++;
          continue;
        }
        const size_t k = static_cast<size_t>(r.Y) * s.RenderWidth + r.X;
        if (expectedFirst >= 0 && r.FirstSample != static_cast<uint32_t>(expectedFirst)) tally.badFirst++;
        tally.samples[k] += r.Samples;
        tally.runs[k]++;
      }
      if (total != samples) tally.overfull++;
    }
  };
  camtest::RunWorkers("bucket pass", threads, worker);
}

// ---------------------------------------------------------------------------
// Geometry and filter
// ---------------------------------------------------------------------------

TEST(CameraSamplerGeometry, BucketSizeFollowsThreadsAndImage) {
  struct Case {
    int32_t w, h, threads, size, count;
  };
  // 1 x 1: s < 1 keeps 1, one bucket is too few, so it becomes 8.
  // 1920 x 1080 on 64 threads: s = 45 gives 64, 510 buckets are too few,
  // 32 gives 60 x 34.
  const Case cases[] = {{1, 1, 1, 8, 1}, {1920, 1080, 64, 32, 2040}, {64, 48, 1, 8, 48}, {4, 4, 1, 1, 16}};
  for (const Case& c : cases) {
    SettingsScope scope;
    PlainFilter();
    gSettings.ImageSizeX = c.w;
    gSettings.ImageSizeY = c.h;
    gSettings.MaxThreads = c.threads;
    auto record = MakeRecord();
    auto s = MakeSampler(*record);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(s->FilterBorder, 0);
    EXPECT_EQ(s->BucketSize, c.size);
    EXPECT_EQ(s->GetFilm().Buckets.PixelsPerBucket, static_cast<uint32_t>(c.size * c.size));
    EXPECT_EQ(s->GetFilm().Buckets.Count, static_cast<uint32_t>(c.count));
    EXPECT_FLOAT_EQ(s->BucketExtent[0], static_cast<float>(c.size) / c.w);
    EXPECT_FLOAT_EQ(s->BucketExtent[1], static_cast<float>(c.size) / c.h);
  }
}

TEST(CameraSamplerGeometry, FilterTypeRadiusAndBorder) {
  struct Case {
    int32_t type;
    float diameter;
    int32_t subKernels, interactive;
    int32_t wantType, border;
    float radius, footprintRadius;
  };
  const Case cases[] = {
      {15, 2.5f, 0, 0, 0, 0, 0.5f, 0.5f},   // beyond the table: box
      {-3, 2.5f, 0, 0, 0, 0, 0.5f, 0.5f},   // negative: box
      {6, 0.0f, 0, 0, 0, 0, 0.5f, 0.5f},    // no diameter: box
      {6, -1.0f, 0, 0, 0, 0, 0.5f, 0.5f},
      {6, 6.0f, 0, 0, 6, 3, 3.0f, 3.0f},    // Lanczos 3
      {11, 2.0f, 0, 0, 11, 2, 1.25f, 1.0f},
      {9, 24.0f, 0, 0, 9, 12, 12.0f, 12.0f},
      {0, 2.5f, 1, 0, 0, 1, 0.5f, 0.5f},    // box with sub-kernels has a border
      {0, 2.5f, 1, 1, 0, 0, 0.5f, 0.5f},    // not while interactive
      {1, 2.5f, 0, 0, 1, 1, 1.0f, 1.0f},    // tent keeps its own radius
  };
  for (const Case& c : cases) {
    SettingsScope scope;
    gSettings.ReconstructionFilter = c.type;
    gSettings.ReconstructionFilterDiameter = c.diameter;
    gSettings.UseReconstructionSubKernels = c.subKernels;
    gFrame.InteractiveRender = c.interactive;
    auto record = MakeRecord();
    auto s = MakeSampler(*record);
    SCOPED_TRACE("type " + std::to_string(c.type) + " diameter " + std::to_string(c.diameter));
    EXPECT_EQ(s->FilterType, c.wantType);
    EXPECT_EQ(s->FilterBorder, c.border);
    EXPECT_FLOAT_EQ(s->FilterRadius, c.radius);
    EXPECT_EQ(s->FullWidth, 64 + 2 * c.border);
    EXPECT_EQ(s->FullHeight, 48 + 2 * c.border);
    EXPECT_EQ(s->RenderWidth, 64 + 2 * c.border);
    EXPECT_EQ(s->RegionLastY, 48 + 2 * c.border - 1);
    EXPECT_EQ(s->GetFilm().Filter.HalfWidth, static_cast<int32_t>(std::ceil(c.footprintRadius + 0.5f)));
    EXPECT_EQ(s->GetFilm().Filter.BucketInnerLimit, s->BucketSize - s->GetFilm().Filter.HalfWidth - 1);
    EXPECT_FLOAT_EQ(s->GetFilm().Filter.Ratio, c.footprintRadius / c.radius);
    EXPECT_FLOAT_EQ(s->GetFilm().Filter.Footprint[0], 2.0f * (c.footprintRadius + 0.5f) / s->FullWidth);
    EXPECT_FLOAT_EQ(s->GetFilm().Filter.Footprint[1], 2.0f * (c.footprintRadius + 0.5f) / s->FullHeight);
    EXPECT_EQ(s->InteractiveMode, c.interactive);
  }
}

TEST(CameraSamplerGeometry, InteractiveRenderTurnsBlueNoiseSamplersOff) {
  SettingsScope scope;
  gSettings.UseSubKernels = 1;
  gFrame.InteractiveRender = 1;
  auto record = MakeRecord();
  int32_t level = -1;
  auto s = MakeSampler(*record, &level);
  EXPECT_EQ(s->InteractiveMode, 1);
  EXPECT_EQ(s->BlueNoiseRaygen, 0);
  EXPECT_EQ(level, 0);
}

TEST(CameraSamplerGeometry, DiagonalAndTiledMapSizes) {
  SettingsScope scope;
  PlainFilter();
  gSettings.ImageSizeX = 300;
  gSettings.ImageSizeY = 200;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  const float halfDiagonal = std::sqrt(150.0f * 150.0f + 100.0f * 100.0f);
  EXPECT_FLOAT_EQ(s->GetFilm().RimScale * halfDiagonal, 1.5707964f);
  EXPECT_EQ(s->GetFilm().FilmWidth16, 304);
  EXPECT_EQ(s->GetFilm().TileShift, 9);  // 304 <= 512
  EXPECT_EQ(s->GetFilm().Budget.MapSize, (192u + 32u) << 9);
  EXPECT_EQ(s->GetFilm().PixelCount, (192u + 16u) << 9);
  EXPECT_EQ(s->GetFilm().BinCellsX, 75);
  EXPECT_EQ(s->GetFilm().BinCellsY, 50);
  // Every pixel of the region has its own element inside both maps.
  std::vector<uint8_t> seenW(s->GetFilm().Budget.MapSize), seenC(s->GetFilm().PixelCount);
  for (int32_t y = 0; y < s->RenderHeight; ++y) {
    for (int32_t x = 0; x < s->RenderWidth; ++x) {
      const uint32_t w = s->GetFilm().BudgetIndex(x, y), c = s->GetFilm().PixelIndex(x, y);
      ASSERT_LT(w, s->GetFilm().Budget.MapSize);
      ASSERT_LT(c, s->GetFilm().PixelCount);
      EXPECT_EQ(seenW[w]++, 0);
      EXPECT_EQ(seenC[c]++, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Bucket table and in-bucket order
// ---------------------------------------------------------------------------

TEST(CameraSamplerBuckets, ShuffleIsAFixedPermutationOfTheGrid) {
  SettingsScope scope;
  PlainFilter();
  gSettings.ImageSizeX = 100;  // partial buckets at the right and bottom
  gSettings.ImageSizeY = 70;
  auto record = MakeRecord();
  auto a = MakeSampler(*record);
  auto b = MakeSampler(*record);
  ASSERT_EQ(a->BucketSize, 16);
  ASSERT_EQ(a->GetFilm().Buckets.Count, 7u * 5u);
  std::set<std::pair<int32_t, int32_t>> cells;
  bool moved = false;
  for (uint32_t i = 0; i < a->GetFilm().Buckets.Count; ++i) {
    const Bucket& k = a->GetFilm().Buckets.Table[i];
    EXPECT_EQ(k.X % 16, 0);
    EXPECT_EQ(k.Y % 16, 0);
    EXPECT_LT(k.X, 100);
    EXPECT_LT(k.Y, 70);
    EXPECT_TRUE(cells.insert({k.X, k.Y}).second) << "bucket twice: " << k.X << "," << k.Y;
    EXPECT_FLOAT_EQ(k.U0, k.X / 100.0f);
    EXPECT_FLOAT_EQ(k.V1, (k.Y + 16) / 70.0f);
    EXPECT_EQ(k.NextPixel, 0u);
    EXPECT_EQ(k.Cost, 0.0f);
    const uint32_t rowMajor = static_cast<uint32_t>(k.Y / 16 * 7 + k.X / 16);
    moved |= rowMajor != i;
    // The same order in every construction of the same grid.
    EXPECT_EQ(b->GetFilm().Buckets.Table[i].X, k.X);
    EXPECT_EQ(b->GetFilm().Buckets.Table[i].Y, k.Y);
  }
  EXPECT_EQ(cells.size(), a->GetFilm().Buckets.Count);
  EXPECT_TRUE(moved);
}

TEST(CameraSamplerBuckets, HilbertWalkVisitsEveryCellOnceByUnitSteps) {
  for (int32_t size = 1; size <= 256; size *= 2) {
    SCOPED_TRACE(size);
    const int32_t level = HilbertLevelFor(size);
    EXPECT_EQ(int32_t{1} << level, size);
    std::vector<uint8_t> seen(static_cast<size_t>(size) * size);
    int32_t count = 0, px = 0, py = 0, badStep = 0, outside = 0, twice = 0;
    ForEachHilbertCell(level, [&](int32_t x, int32_t y) {
      if (x < 0 || y < 0 || x >= size || y >= size) {
        ++outside;
        return;
      }
      if (seen[static_cast<size_t>(y) * size + x]++) ++twice;
      if (count == 0) {
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
      } else if (std::abs(x - px) + std::abs(y - py) != 1) {
        ++badStep;
      }
      px = x, py = y;
      ++count;
    });
    EXPECT_EQ(count, size * size);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(badStep, 0);
  }
}

TEST(CameraSamplerBuckets, BucketPixelOrderIsTheHilbertWalkInFilmUnits) {
  SettingsScope scope;
  PlainFilter();
  gSettings.ImageSizeX = 640;
  gSettings.ImageSizeY = 480;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  ASSERT_EQ(s->BucketSize, 128);  // s = sqrt(640 * 480 / 16) ~ 138.6 -> 256 -> 128 (5 x 4 buckets)
  ASSERT_NE(s->GetFilm().Buckets.PixelOrder, nullptr);
  uint32_t i = 0;
  ForEachHilbertCell(7, [&](int32_t x, int32_t y) {
    const BucketPixel& p = s->GetFilm().Buckets.PixelOrder[i++];
    EXPECT_EQ(p.X, x);
    EXPECT_EQ(p.Y, y);
    EXPECT_FLOAT_EQ(p.U, x / 640.0f);
    EXPECT_FLOAT_EQ(p.V, y / 480.0f);
  });
  EXPECT_EQ(i, s->GetFilm().Buckets.PixelsPerBucket);
}

// ---------------------------------------------------------------------------
// The bucket walk
// ---------------------------------------------------------------------------

TEST(CameraSamplerWalk, EveryPixelGetsItsSamplesOncePerPassOnAnyThreadCount) {
  for (int threads : {1, 4, 16}) {
    for (int32_t capacity : {256, 7}) {
      SettingsScope scope;
      camtest::SetWalkImage(threads);
      auto record = MakeRecord();
      auto s = MakeSampler(*record);
      SCOPED_TRACE("threads " + std::to_string(threads) + " capacity " + std::to_string(capacity));
      ASSERT_GT(s->GetFilm().Buckets.Count, 0u);
      for (int32_t pass = 0; pass < 2; ++pass) {
        s->SetPassInfo(pass, 7, 0, 1234);
        s->ResetBuckets();
        PassTally tally(static_cast<size_t>(s->RenderWidth) * s->RenderHeight);
        RunPass(*s, threads, capacity, tally, pass * 4);
        EXPECT_EQ(tally.overfull.load(), 0);
        EXPECT_EQ(tally.badFirst.load(), 0);
        EXPECT_EQ(tally.outside.load(), 0);
        int32_t wrong = 0;
        for (int32_t y = 0; y < s->RenderHeight; ++y) {
          for (int32_t x = 0; x < s->RenderWidth; ++x) {
            const size_t k = static_cast<size_t>(y) * s->RenderWidth + x;
            wrong += tally.samples[k] != 4 || tally.runs[k] != 1 ||
                     s->GetFilm().Budget.Counts[s->GetFilm().PixelIndex(x, y)] != static_cast<uint32_t>(4 * (pass + 1));
          }
        }
        EXPECT_EQ(wrong, 0);
        // No bucket was lost: all were handed out and walked to the end.
        EXPECT_GE(s->NextBucket.load(), s->GetFilm().Buckets.Count);
        for (uint32_t i = 0; i < s->GetFilm().Buckets.Count; ++i)
          EXPECT_EQ(s->GetFilm().Buckets.Table[i].NextPixel, s->GetFilm().Buckets.PixelsPerBucket);
      }
    }
  }
}

TEST(CameraSamplerWalk, RegionRenderingSkipsPixelsOutsideTheRegion) {
  SettingsScope scope;
  PlainFilter();
  gSettings.RegionX = 10;
  gSettings.RegionY = 5;
  gSettings.RegionSizeX = 21;
  gSettings.RegionSizeY = 13;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  EXPECT_EQ(s->RegionX, 10);
  EXPECT_EQ(s->RegionY, 5);
  EXPECT_EQ(s->RenderWidth, 21);
  EXPECT_EQ(s->RenderHeight, 13);
  EXPECT_EQ(s->FullWidth, 64);
  EXPECT_EQ(s->RegionLastX, 30);
  EXPECT_EQ(s->RegionLastY, 17);
  s->SetPassInfo(0, 0, 0, 0);
  s->ResetBuckets();
  PixelRun runs[kBucketBatchLanes];
  Bucket* current = nullptr;
  std::vector<int32_t> samples(21 * 13);
  int32_t outside = 0, badUV = 0;
  for (;;) {
    int32_t total = 0;
    const int32_t n = s->WalkBucket(&current, 256, runs, kBucketBatchLanes, &total);
    if (n == 0) {
      if (!current) break;
      current = nullptr;
      continue;
    }
    for (int32_t i = 0; i < n; ++i) {
      const PixelRun& r = runs[i];
      if (r.X >= 21 || r.Y >= 13) {
        ++outside;
        continue;
      }
      samples[r.Y * 21 + r.X] += r.Samples;
      // Film coordinates count from the image corner, not the region's.
      badUV += std::fabs(r.U - (10 + r.X) / 64.0f) > 1e-6f || std::fabs(r.V - (5 + r.Y) / 48.0f) > 1e-6f;
    }
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(badUV, 0);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 4), 21 * 13);
}

TEST(CameraSamplerWalk, SmallCapacityAndRunLimitLeaveThePixelForTheNextCall) {
  SettingsScope scope;
  PlainFilter();
  gSettings.RaysPerPixel = 3;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  PixelRun runs[8];
  Bucket* current = nullptr;
  int32_t total = 0;
  // 8 samples: two pixels of 3, the third waits.
  ASSERT_EQ(s->WalkBucket(&current, 8, runs, 8, &total), 2);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(total, 6);
  EXPECT_EQ(current->NextPixel, 2u);
  // Run limit 1: one pixel.
  ASSERT_EQ(s->WalkBucket(&current, 256, runs, 1, &total), 1);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(current->NextPixel, 3u);
  // A capacity below one pixel's samples still makes progress, one pixel
  // per call, instead of answering 0 for an unfinished bucket.
  ASSERT_EQ(s->WalkBucket(&current, 2, runs, 8, &total), 1);
  EXPECT_EQ(total, 2);
  // The base projection answers no rays and drops the bucket.
  Bucket* held = current;
  EXPECT_EQ(s->TraceBucket(nullptr, 256, &held, nullptr), 0);
  EXPECT_EQ(held, nullptr);
}

// ---------------------------------------------------------------------------
// Weight-map values
// ---------------------------------------------------------------------------

struct MapFixture {
  SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> s;
  MapFixture() {
    PlainFilter();
    gSettings.RaysPerPixel = 4;
    gSettings.UseImageNoiseAdaptation = 1;
    auto record = MakeRecord();
    s = MakeSampler(*record);
  }
  float& At(int32_t x, int32_t y) { return s->GetFilm().Budget.Map[s->GetFilm().BudgetIndex(x, y)]; }
  uint32_t& Count(int32_t x, int32_t y) { return s->GetFilm().Budget.Counts[s->GetFilm().PixelIndex(x, y)]; }
  void Fill(float v) {
    for (int32_t y = 0; y < s->RenderHeight; ++y)
      for (int32_t x = 0; x < s->RenderWidth; ++x) At(x, y) = v;
  }
  // One whole pass on one thread; the samples per pixel.
  std::vector<int32_t> Pass(int32_t index) {
    s->SetPassInfo(index, 3, 0, 99);
    s->ResetBuckets();
    std::vector<int32_t> n(static_cast<size_t>(s->RenderWidth) * s->RenderHeight);
    PixelRun runs[kBucketBatchLanes];
    Bucket* current = nullptr;
    for (;;) {
      int32_t total = 0;
      const int32_t k = s->WalkBucket(&current, 256, runs, kBucketBatchLanes, &total);
      if (k == 0) {
        if (!current) break;
        current = nullptr;
        continue;
      }
      for (int32_t i = 0; i < k; ++i) n[runs[i].Y * s->RenderWidth + runs[i].X] += runs[i].Samples;
    }
    return n;
  }
};

TEST(CameraSamplerWeights, MapStartsAtTheRateAndBothMapsExist) {
  MapFixture f;
  ASSERT_NE(f.s->GetFilm().Budget.Map, nullptr);
  EXPECT_NE(f.s->GetFilm().Budget.Noise, nullptr);
  EXPECT_EQ(f.s->AdaptiveMapActive, 1);
  int32_t wrong = 0;
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) wrong += f.At(x, y) != 4.0f;
  EXPECT_EQ(wrong, 0);
  // An integral rate gives exactly that many samples in even and odd passes.
  for (int32_t pass = 0; pass < 3; ++pass) {
    const auto n = f.Pass(pass);
    EXPECT_EQ(std::count(n.begin(), n.end(), 4), 64 * 48) << "pass " << pass;
  }
}

TEST(CameraSamplerWeights, PendingAndOneSampleMarkers) {
  MapFixture f;
  struct Case {
    int32_t pass;
    uint32_t count;
    int32_t want;
  };
  // R = 4 x RaysPerPixel x (pass + 1); n = min(R - c, 16) below R, else 0.
  const Case cases[] = {{0, 0, 16}, {0, 10, 6}, {0, 16, 0}, {0, 40, 0}, {2, 16, 16}, {2, 40, 8}, {2, 48, 0}};
  for (const Case& c : cases) {
    f.s->SetPassInfo(c.pass, 0, 0, 0);
    f.At(5, 6) = kPendingWeight;
    f.Count(5, 6) = c.count;
    EXPECT_EQ(f.s->PixelSampleCount(5, 6, 0.5f), c.want) << "pass " << c.pass << " count " << c.count;
    EXPECT_EQ(f.At(5, 6), kPendingWeight);  // the marker stays
  }
  for (float v : {-5e29f, -1e30f}) {
    f.At(7, 8) = v;
    for (int32_t pass : {0, 1}) {
      f.s->SetPassInfo(pass, 0, 0, 0);
      EXPECT_EQ(f.s->PixelSampleCount(7, 8, 0.9f), 1);
    }
  }
}

TEST(CameraSamplerWeights, FractionalRateDecidesOnEvenPassesAndRepeatsOnOdd) {
  MapFixture f;
  // Explicit draws: the extra sample when the fraction exceeds the draw,
  // the decision kept in the sign.
  f.s->SetPassInfo(0, 0, 0, 0);
  f.At(1, 1) = 2.25f;
  EXPECT_EQ(f.s->PixelSampleCount(1, 1, 0.1f), 3);
  EXPECT_EQ(f.At(1, 1), 2.25f);
  EXPECT_EQ(f.s->PixelSampleCount(1, 1, 0.5f), 2);
  EXPECT_EQ(f.At(1, 1), -2.25f);
  f.s->SetPassInfo(1, 0, 0, 0);
  EXPECT_EQ(f.s->PixelSampleCount(1, 1, 0.0f), 2);
  f.At(1, 1) = 2.25f;
  EXPECT_EQ(f.s->PixelSampleCount(1, 1, 0.99f), 3);
  EXPECT_EQ(f.At(1, 1), 2.25f);  // odd passes leave the map alone

  // Whole passes: each pixel takes 2 or 3; the odd pass repeats; about half
  // take the extra sample; a later even pass draws anew.
  f.Fill(2.5f);
  const auto even = f.Pass(0);
  const auto odd = f.Pass(1);
  int32_t extra = 0, mismatch = 0, bad = 0;
  for (size_t k = 0; k < even.size(); ++k) {
    bad += even[k] != 2 && even[k] != 3;
    extra += even[k] == 3;
    mismatch += odd[k] != even[k];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(mismatch, 0);
  const double share = static_cast<double>(extra) / even.size();
  EXPECT_GT(share, 0.4);  // 3,072 draws: sd ~0.009
  EXPECT_LT(share, 0.6);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(std::fabs(f.At(x, y)), 2.5f);
  const auto later = f.Pass(2);
  int32_t changed = 0;
  for (size_t k = 0; k < even.size(); ++k) changed += later[k] != even[k];
  EXPECT_GT(changed, 0);
}

TEST(CameraSamplerWeights, MarkPixelsPendingClipsToTheRegion) {
  MapFixture f;
  f.s->MarkPixelsPending(0, 0, 3);
  f.s->MarkPixelsPending(63, 47, 3);
  f.s->MarkPixelsPending(30, 20, 5);
  f.s->MarkPixelsPending(10, 10, -4);  // no square
  int32_t pending = 0;
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      const bool want = (x <= 1 && y <= 1) || (x >= 62 && y >= 46) || (std::abs(x - 30) <= 2 && std::abs(y - 20) <= 2);
      EXPECT_EQ(f.At(x, y) == kPendingWeight, want) << x << "," << y;
      pending += f.At(x, y) == kPendingWeight;
    }
  }
  EXPECT_EQ(pending, 4 + 4 + 25);
}

TEST(CameraSamplerWeights, SetRegionWeightsAllocatesAndFillsTheRectangle) {
  SettingsScope scope;
  PlainFilter();
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  ASSERT_EQ(s->GetFilm().Budget.Map, nullptr);
  s->SetRegionWeights(0, 0, 0, 5);  // empty and no map: nothing
  EXPECT_EQ(s->GetFilm().Budget.Map, nullptr);
  EXPECT_EQ(s->AdaptiveMapActive, 0);

  struct Case {
    int32_t x, y, w, h;
    int32_t x0, y0, x1, y1;  // the 4.0 rectangle, inclusive
  };
  const Case cases[] = {
      {10, 5, 8, 4, 10, 5, 17, 8},
      {60, 40, 100, 100, 60, 40, 63, 47},  // cut at the region's end
      {-5, -7, 3, 2, 0, 0, 2, 1},          // corner clamped into the region
      {20, 30, 0, -1, 20, 30, 63, 47},     // empty means to the region's end
  };
  for (const Case& c : cases) {
    s->SetRegionWeights(c.x, c.y, c.w, c.h);
    ASSERT_NE(s->GetFilm().Budget.Map, nullptr);
    EXPECT_EQ(s->AdaptiveMapActive, 1);
    int32_t wrong = 0;
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 64; ++x) {
        const bool inside = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
        wrong += s->GetFilm().Budget.Map[s->GetFilm().BudgetIndex(x, y)] != (inside ? 4.0f : 0.25f);
      }
    }
    EXPECT_EQ(wrong, 0) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

TEST(CameraSamplerWeights, SetRegionWeightsWithoutMemoryLeavesAdaptationOff) {
  SettingsScope scope;
  PlainFilter();
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  {
    platform::ScopedAllocationFailure fail;
    s->SetRegionWeights(1, 1, 4, 4);
  }
  EXPECT_EQ(s->GetFilm().Budget.Map, nullptr);
  EXPECT_EQ(s->AdaptiveMapActive, 0);
}

// ---------------------------------------------------------------------------
// RaysPerPixel bounds
// ---------------------------------------------------------------------------

TEST(CameraSamplerRays, RaysPerPixelIsClampedToOneBatchWithAWarning) {
  struct Case {
    int32_t asked, want;
    bool warns;
  };
  const Case cases[] = {{1000, 256, true}, {256, 256, false}, {0, 1, true}, {-7, 1, true}, {9, 9, false}};
  for (const Case& c : cases) {
    SettingsScope scope;
    PlainFilter();
    gSettings.RaysPerPixel = c.asked;
    RecordingCallback log;
    gVemoLog.SetCallback(&log);
    auto record = MakeRecord();
    auto s = MakeSampler(*record);
    gVemoLog.SetCallback(nullptr);
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(s->RaysPerPixel, c.want);
    const std::string digits = std::to_string(c.want);
    const std::u16string using_ = u"using " + std::u16string(digits.begin(), digits.end());
    int32_t warnings = 0;
    for (const auto& r : log.Reports()) {
      if (r.kind == 1 && r.text.find(u"RaysPerPixel") != std::u16string::npos &&
          r.text.find(using_) != std::u16string::npos)
        ++warnings;
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
  }
}

TEST(CameraSamplerRays, OversizedRateStillTracesEveryPixel) {
  SettingsScope scope;
  PlainFilter();
  gSettings.ImageSizeX = 16;
  gSettings.ImageSizeY = 16;
  gSettings.RaysPerPixel = 5000;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  s->SetPassInfo(0, 0, 0, 0);
  s->ResetBuckets();
  PassTally tally(256);
  RunPass(*s, 1, 256, tally, 0);
  EXPECT_EQ(std::count_if(tally.samples.begin(), tally.samples.end(), [](const auto& v) { return v == 256; }), 256);
}

TEST(CameraSamplerRays, EveryAnswerIsCappedAtTheBatchShare) {
  MapFixture f;
  f.s->SetPassInfo(0, 0, 0, 0);
  f.At(2, 2) = 1000.0f;
  EXPECT_EQ(f.s->PixelSampleCount(2, 2, 0.5f), 256);
  f.At(2, 2) = 1e29f;
  EXPECT_EQ(f.s->PixelSampleCount(2, 2, 0.5f), 256);
  f.At(2, 2) = std::nanf("");
  EXPECT_EQ(f.s->PixelSampleCount(2, 2, 0.5f), 4);
  f.s->Stereo.StereoType = 1;  // two eyes share a batch
  f.At(2, 2) = 1000.0f;
  EXPECT_EQ(f.s->PixelSampleCount(2, 2, 0.5f), 128);
}

// Needs the stereo block of the record.
TEST(CameraSamplerRays, StereoCameraClampsToHalfABatch) {
  SettingsScope scope;
  PlainFilter();
  gSettings.RaysPerPixel = 1000;
  auto record = MakeRecord();
  record->Desc.StereoType = 1;
  record->Desc.StereoBase = 0.065f;
  auto s = MakeSampler(*record);
  ASSERT_EQ(s->Stereo.StereoType, 1);
  EXPECT_EQ(s->RaysPerPixel, 128);
}

// ---------------------------------------------------------------------------
// Pass info, secondary cameras, statistics buffers, fingerprint
// ---------------------------------------------------------------------------

TEST(CameraSamplerPass, SetPassInfoAndLockedPattern) {
  SettingsScope scope;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  s->SetPassInfo(5, 77, 3, 4242);
  EXPECT_EQ(s->GetPassIndex(), 5);
  EXPECT_EQ(s->GetFrameSeed(), 77);
  EXPECT_EQ(s->PatternSeed, 77);
  EXPECT_EQ(s->PassWord, 3);
  EXPECT_EQ(s->PassSeed, 4242);
  gSettings.LockSamplingPattern = 1;
  s->SetPassInfo(6, 78, 0, 1);
  EXPECT_EQ(s->GetFrameSeed(), 78);
  EXPECT_EQ(s->PatternSeed, 0);
}

TEST(CameraSamplerPass, SecondaryCameraOwnsNoFilmOrBuckets) {
  SettingsScope scope;
  gSettings.UseImageNoiseAdaptation = 1;
  gSettings.UseTimeAdaptation = 1;
  auto record = MakeRecord();
  record->CameraId = 3;
  int32_t level = -1;
  auto s = MakeSampler(*record, &level, false);
  EXPECT_EQ(level, 0);
  EXPECT_FALSE(s->IsMainCamera);
  EXPECT_EQ(s->GetFilm().Buckets.Table, nullptr);
  EXPECT_EQ(s->GetFilm().Buckets.PixelOrder, nullptr);
  EXPECT_EQ(s->GetFilm().Buckets.Count, 0u);
  EXPECT_EQ(s->GetFilm().Budget.Counts, nullptr);
  EXPECT_EQ(s->GetFilm().Budget.Map, nullptr);
  EXPECT_EQ(s->GetFilm().Budget.Noise, nullptr);
  EXPECT_EQ(s->GetFilm().TimeBins.Bins[0], nullptr);
  EXPECT_EQ(s->GetFilm().Channels[0].PrimaryBuffers[0].Data, nullptr);
  EXPECT_EQ(s->GetFilm().Scratch.Slots, nullptr);
  // The projection's own curves are left to the projection: unused until set.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(CurveSegmentIsEmpty(s->Focal.FocalLengthCurve.Segments[i]));
    EXPECT_TRUE(CurveSegmentIsEmpty(s->Focal.ZoomCurve.Segments[i]));
  }
  // Its projection still has the image geometry.
  EXPECT_FLOAT_EQ(s->Projection.InverseFullSize[0], 1.0f / 64);
  EXPECT_FLOAT_EQ(s->Projection.HalfFullSize[1], 24.0f);
  Bucket* current = nullptr;
  PixelRun runs[4];
  int32_t total = 7;
  EXPECT_EQ(s->WalkBucket(&current, 256, runs, 4, &total), 0);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(total, 0);
}

TEST(CameraSamplerPass, AdaptationBlockBuffersStartWithEvenBins) {
  SettingsScope scope;
  gSettings.UseTimeAdaptation = 1;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  int32_t rows = 0;
  const float* bounds = s->GetTimeBlockBuffer(&rows);
  ASSERT_NE(bounds, nullptr);
  EXPECT_EQ(rows, s->GetFilm().BinCellsY);
  const int32_t blocks = s->GetFilm().BinCellsX * s->GetFilm().BinCellsY;
  int32_t wrong = 0;
  for (int32_t b = 0; b < blocks; ++b)
    for (int i = 0; i < 8; ++i) wrong += bounds[b * 8 + i] != (i + 1) / 8.0f;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(s->GetSpectrumBlockBuffer(&rows), nullptr);  // RGB render
  // A still shutter has nothing to adapt over time.
  gFrame.ShutterClose = gFrame.ShutterOpen;
  auto still = MakeSampler(*record);
  EXPECT_EQ(still->GetTimeBlockBuffer(&rows), nullptr);
}

TEST(CameraSamplerPass, PixelStatBuffersFollowFireflyRemoval) {
  SettingsScope scope;
  gSettings.RemoveFireFlies = 0.5f;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  int32_t on = -1;
  void *a = nullptr, *b = nullptr;
  uint64_t bytes = 0;
  s->AllocatePixelStatBuffers(&on, &a, &b, &bytes);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(bytes, uint64_t{s->GetFilm().PixelCount} * 16);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(a)[bytes - 1], 0);
  platform::VirtualRelease(a);
  platform::VirtualRelease(b);
  {
    // Only one page of the pair: neither is handed out.
    platform::FailNthAllocation(2);
    s->AllocatePixelStatBuffers(&on, &a, &b, &bytes);
    platform::FailNthAllocation(0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
  }
  gSettings.RemoveFireFlies = -1.0f;
  auto off = MakeSampler(*record);
  off->AllocatePixelStatBuffers(&on, &a, &b, &bytes);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST(CameraSamplerPass, ImageFingerprintReadsTheRegionOfBothBuffers) {
  SettingsScope scope;
  PlainFilter();
  gSettings.ImageSizeX = 0;  // no region
  auto record = MakeRecord();
  EXPECT_EQ(MakeSampler(*record)->ImageFingerprint(), 0u);

  gSettings.ImageSizeX = 64;
  auto s = MakeSampler(*record);
  FilmChannel& image = s->GetFilm().Channels[0];
  const uint64_t bytes = uint64_t{s->GetFilm().PixelCount} * 16;
  void* ownA = nullptr;
  void* ownB = nullptr;
  if (!image.PrimaryBuffers[0].Data || !image.PrimaryBuffers[1].Data) {
    ownA = image.PrimaryBuffers[0].Data = platform::VirtualAllocCommit(bytes);
    ownB = image.PrimaryBuffers[1].Data = platform::VirtualAllocCommit(bytes);
  }
  auto* a = static_cast<uint8_t*>(image.PrimaryBuffers[0].Data);
  auto* b = static_cast<uint8_t*>(image.PrimaryBuffers[1].Data);
  for (uint64_t i = 0; i < bytes; ++i) a[i] = static_cast<uint8_t>(i * 7), b[i] = static_cast<uint8_t>(i * 13);
  const uint64_t base = s->ImageFingerprint();
  EXPECT_NE(base, 0u);
  EXPECT_EQ(s->ImageFingerprint(), base);
  const uint64_t pixel = uint64_t{s->GetFilm().PixelIndex(3, 2)} * 16;
  for (uint8_t* buffer : {a, b}) {
    buffer[pixel + 5] ^= 1;
    EXPECT_NE(s->ImageFingerprint(), base);
    buffer[pixel + 5] ^= 1;
  }
  // Swapping two pixels changes it too: the walk is ordered.
  const uint64_t other = uint64_t{s->GetFilm().PixelIndex(4, 2)} * 16;
  uint8_t tmp[16];
  std::memcpy(tmp, a + pixel, 16);
  std::memcpy(a + pixel, a + other, 16);
  std::memcpy(a + other, tmp, 16);
  EXPECT_NE(s->ImageFingerprint(), base);
  std::memcpy(a + other, a + pixel, 16);
  std::memcpy(a + pixel, tmp, 16);
  EXPECT_EQ(s->ImageFingerprint(), base);
  // Rows below the region are padding and not read.
  a[uint64_t{s->GetFilm().PixelIndex(0, 50)} * 16] ^= 0xFF;
  EXPECT_EQ(s->ImageFingerprint(), base);
  if (ownA) {
    platform::VirtualRelease(ownA);
    platform::VirtualRelease(ownB);
    image.PrimaryBuffers[0].Data = image.PrimaryBuffers[1].Data = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Out of memory
// ---------------------------------------------------------------------------

TEST(CameraSamplerMemory, NoMemoryAtAllGivesLevelFourAndAnEmptyCamera) {
  SettingsScope scope;
  gSettings.UseImageNoiseAdaptation = 1;
  gSettings.UseTimeAdaptation = 1;
  gSettings.UseSubKernels = 1;  // blue-noise samplers wanted
  auto record = MakeRecord();
  int32_t level = 0;
  std::unique_ptr<camtest::TestCameraSampler> s;
  {
    platform::ScopedAllocationFailure fail;
    s = MakeSampler(*record, &level);
  }
  EXPECT_EQ(level, 4);
  EXPECT_EQ(s->BlueNoiseRaygen, 0);  // their set-up failed
  EXPECT_EQ(s->GetFilm().Budget.Counts, nullptr);
  EXPECT_EQ(s->GetFilm().Budget.Map, nullptr);
  EXPECT_EQ(s->AdaptiveMapActive, 0);
  EXPECT_EQ(s->GetFilm().Buckets.Table, nullptr);
  EXPECT_EQ(s->GetFilm().Buckets.Count, 0u);
  s->ResetBuckets();
  Bucket* current = nullptr;
  PixelRun runs[4];
  int32_t total = 0;
  EXPECT_EQ(s->WalkBucket(&current, 256, runs, 4, &total), 0);
  EXPECT_EQ(current, nullptr);
  s.reset();  // the destructor copes with the missing parts
}

TEST(CameraSamplerMemory, EachSingleFailureIsReportedAndSurvived) {
  SettingsScope scope;
  gSettings.UseImageNoiseAdaptation = 1;
  gSettings.UseTimeAdaptation = 1;
  auto record = MakeRecord();
  MakeSampler(*record).reset();  // pools that stay once touched are touched now
  const platform::VirtualMemoryStats before = platform::GetVirtualMemoryStats();
  int32_t failuresSeen = 0;
  for (uint64_t n = 1; n <= 64; ++n) {
    const uint64_t injected = platform::InjectedAllocationFailures();
    int32_t level = 0;
    platform::FailNthAllocation(n);
    auto s = MakeSampler(*record, &level);
    platform::FailNthAllocation(0);
    if (platform::InjectedAllocationFailures() == injected) break;  // past the last allocation
    ++failuresSeen;
    SCOPED_TRACE(n);
    EXPECT_GE(level, 1);
    // The second map is optional, but not without the first.
    if (!s->GetFilm().Budget.Noise) {
      EXPECT_EQ(s->GetFilm().Budget.Map, nullptr);
      EXPECT_EQ(s->AdaptiveMapActive, 0);
    }
    if (!s->GetFilm().Buckets.Table) {
      EXPECT_EQ(s->GetFilm().Buckets.Count, 0u);
    }
    // Whatever exists still works.
    s->SetPassInfo(0, 0, 0, 0);
    s->ResetBuckets();
    PassTally tally(static_cast<size_t>(s->RenderWidth) * s->RenderHeight);
    if (s->GetFilm().Buckets.Table) RunPass(*s, 2, 256, tally, s->GetFilm().Budget.Counts ? 0 : -1);
  }
  EXPECT_GT(failuresSeen, 3);
  const platform::VirtualMemoryStats after = platform::GetVirtualMemoryStats();
  EXPECT_EQ(after.liveRegions, before.liveRegions);  // nothing leaked
}

TEST(CameraSamplerMemory, DestructorReleasesTheMapsItHolds) {
  class CountingMap final : public iTexmap {
   public:
    float* Evaluate(float* out, const ShadingContext&) const override { return out; }
  };
  SettingsScope scope;
  auto record = MakeRecord();
  auto* map = new CountingMap;  // our reference
  {
    auto s = MakeSampler(*record);
    map->Retain();
    s->ApertureMap = map;
    EXPECT_EQ(map->References(), 2);
  }
  EXPECT_EQ(map->References(), 1);
  map->Release();
}

TEST(CameraSamplerMemory, OutputChannelCountFromSettingsIsBounded) {
  SettingsScope scope;
  gSettings.SaveAOV = 1;
  auto record = MakeRecord();
  for (int32_t count : {1000, -3, 32}) {
    int32_t level = 0;
    auto t = std::make_unique<camtest::TestCameraSampler>(*record, gSettings.Channels, count, &level, true);
    EXPECT_LE(level, 4);
  }
}

}  // namespace
