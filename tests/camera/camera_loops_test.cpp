// The bucket and single-pixel loops of the planar cameras: bucket hand-out,
// per-pixel counts, seeding, pattern values, batch limits, stereo dispatch
// and the single-pixel rebuild.
//
// The loops reach the variants through a dispatch callable; most tests drive
// the loop on the base sampler with a recording dispatch, a few go through
// the real TraceBucket / TracePixel of both cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/camera/CameraLoops.h"
#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/render/CameraRay.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/util/watchdog.h"

namespace {

using camtest::MakeRecord;
using camtest::MakeSampler;
using camtest::PlainFilter;
using camtest::SettingsScope;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// What a variant saw of one lane.
struct LaneView {
  int32_t x, y, sampleIndex;
  uint64_t start0, start1, state0, state1;
  float u, v, lensX, lensY, lensU, lensV, time, wavelengthU;
  bool operator==(const LaneView&) const = default;
};

struct CallView {
  int32_t variant, bucketIndex, count, eye;
  bool cone;
  const Matrix3x4* transformOverride;
  std::vector<LaneView> lanes;
};

// A dispatch that records each call and writes `survivors(count)` rays.
template <int L>
struct Recorder {
  std::vector<CallView> calls;
  int32_t dropEvery = 0;  // drop one ray in this many samples (0: none)
  // Scribbles over the channels a variant rewrites, as a real variant does.
  bool scribble = false;

  int32_t operator()(int32_t variant, CameraSampleBlock<L>& b, int32_t bucketIndex, CameraRay* out, int32_t count,
                     int32_t eye, ShadingContext&, const Matrix3x4* transformOverride, bool cone) {
    CallView c{variant, bucketIndex, count, eye, cone, transformOverride, {}};
    for (int32_t i = 0; i < count; ++i) {
      c.lanes.push_back({b.pixelX[i], b.pixelY[i], b.sampleIndex[i], b.rngStartState0[i], b.rngStartState1[i],
                         b.rngState0[i], b.rngState1[i], b.pixelCornerU[i], b.pixelCornerV[i], b.lensX[i], b.lensY[i],
                         b.lensU[i], b.lensV[i], b.time[i], b.wavelengthU[i]});
    }
    calls.push_back(std::move(c));
    if (scribble) {
      for (int32_t i = 0; i < LaneGroups8(count) * 8; ++i) {
        b.lensX[i] = b.lensY[i] = b.lensU[i] = b.lensV[i] = -7.0f;
        b.time[i] = b.wavelengthU[i] = b.weight[i] = b.rawTime[i] = b.farDistance[i] = -7.0f;
        b.rngState0[i] ^= 0x5555;
        b.rngState1[i] += 3;
      }
    }
    const int32_t n = dropEvery > 0 ? count - count / dropEvery : count;
    for (int32_t i = 0; i < n; ++i) out[i].pixelCol = eye;
    return n;
  }
};

// A 64 x 48 image of 8 x 8 buckets on the base sampler.
struct LoopFixture {
  SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> s;
  std::unique_ptr<BucketSampleBlock> block = std::make_unique<BucketSampleBlock>();
  std::vector<CameraRay> out = std::vector<CameraRay>(1024);
  Bucket* slot = nullptr;

  explicit LoopFixture(int32_t raysPerPixel = 4, bool adaptive = false, int32_t stereoType = 0) {
    PlainFilter();
    gSettings.RaysPerPixel = raysPerPixel;
    gSettings.UseImageNoiseAdaptation = adaptive ? 1 : 0;
    auto record = MakeRecord();
    if (stereoType) {
      record->Desc.StereoType = stereoType;
      record->Desc.StereoBase = 0.065f;
    }
    s = MakeSampler(*record);
    Pass(0);
  }
  void Pass(int32_t index, int32_t frame = 7, int32_t passSeed = 1234) {
    s->SetPassInfo(index, frame, 0, passSeed);
    s->ResetBuckets();
    slot = nullptr;
  }
  template <class D>
  int32_t Call(D& dispatch, int32_t capacity = 256, bool stereoCapable = true) {
    return camloops::TraceBucketLoop(*s, out.data(), capacity, &slot, block.get(), stereoCapable, dispatch);
  }
  // Every call of a whole pass; the samples laid out per pixel.
  template <class D>
  std::vector<int32_t> WholePass(D& dispatch, int32_t capacity = 256) {
    std::vector<int32_t> n(static_cast<size_t>(s->RenderWidth) * s->RenderHeight);
    for (;;) {
      const size_t before = dispatch.calls.size();
      const int32_t k = Call(dispatch, capacity);
      for (size_t c = before; c < dispatch.calls.size(); ++c) {
        if (dispatch.calls[c].eye == 1) continue;  // the second eye of a stereo batch
        for (const LaneView& l : dispatch.calls[c].lanes) n[l.y * s->RenderWidth + l.x]++;
      }
      if (k == 0) {
        if (!slot) break;
        slot = nullptr;
      }
    }
    return n;
  }
  uint64_t Key(int32_t x, int32_t y) const {
    return camloops::PixelKey(s->GetFilm().PixelIndex(x, y), camloops::SeedWord(*s));
  }
  float& Rate(int32_t x, int32_t y) { return s->GetFilm().Budget.Map[s->GetFilm().BudgetIndex(x, y)]; }
  uint32_t& Count(int32_t x, int32_t y) { return s->GetFilm().Budget.Counts[s->GetFilm().PixelIndex(x, y)]; }
};

// Synthetic pattern tables published render-wide for the duration of a test.
struct PatternScope {
  SamplePatternTables saved = gSamplePatterns;
  std::vector<PatternRecord> scramble = std::vector<PatternRecord>(kPatternRecords);
  std::vector<float> points2D = std::vector<float>(65536 * 2, 0.0f);
  std::vector<float> points1D = std::vector<float>(65536, 0.0f);
  std::vector<float> tile2D = std::vector<float>(16384 * 4, 0.0f);
  std::vector<float> tile1D = std::vector<float>(16384 * 2, 0.0f);
  std::vector<float> block2D = std::vector<float>(4096 * 2, 0.0f);
  std::vector<float> block1D = std::vector<float>(4096, 0.0f);

  PatternScope() {
    std::memset(static_cast<void*>(scramble.data()), 0, scramble.size() * sizeof(PatternRecord));
    SamplePatternTables t{};
    t.PatternIndexTable = scramble.data();
    t.Strata2DRows = points2D.data();
    t.Strata1DRows = points1D.data();
    t.BlueNoiseRecords = tile2D.data();
    t.BlueNoisePairs = tile1D.data();
    t.Strata2D = block2D.data();
    t.Strata1D = block1D.data();
    gSamplePatterns = t;
  }
  ~PatternScope() { gSamplePatterns = saved; }
};

// ---------------------------------------------------------------------------
// Seeding and keys
// ---------------------------------------------------------------------------

// CityHash 1.1 of 12 bytes written out from its published definition
// (HashLen0to16, the 8..16-byte path) and the SplitMix64 reference.
uint64_t HandHash12(const uint8_t* s) {
  constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
  constexpr uint64_t mul = k2 + 12 * 2;
  auto fetch = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  auto rot = [](uint64_t v, int r) { return (v >> r) | (v << (64 - r)); };
  const uint64_t a = fetch(s) + k2;
  const uint64_t b = fetch(s + 4);
  const uint64_t c = rot(b, 37) * mul + a;
  const uint64_t d = (rot(a, 25) + b) * mul;
  uint64_t x = (c ^ d) * mul;
  x ^= x >> 47;
  uint64_t y = (d ^ x) * mul;
  y ^= y >> 47;
  return y * mul;
}

uint64_t HandSplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

TEST(CameraLoopsSeeding, GeneratorIsCityHashThenTwoSplitMixOutputs) {
  const uint64_t key = 0x0123456789abcdefULL;
  const uint32_t n = 0xdeadbeef;
  uint8_t bytes[12];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  const uint64_t h = HandHash12(bytes);
  EXPECT_EQ(h, CityHash64(bytes, 12));
  uint64_t state = h;
  const uint64_t s0 = HandSplitMix(state);
  const uint64_t s1 = HandSplitMix(state);
  const Xoroshiro128Plus g = camloops::SeedSampleGenerator(key, n);
  EXPECT_EQ(g.s0, s0);
  EXPECT_EQ(g.s1, s1);
  // No steps are discarded, unlike the pattern builder's seeding.
  EXPECT_NE(Xoroshiro128Plus::FromKeyWords(key, n).s0, s0);
}

TEST(CameraLoopsSeeding, SeedWordAndPixelKeyBitFields) {
  SettingsScope scope;
  auto record = MakeRecord();
  auto s = MakeSampler(*record);
  struct Case {
    int32_t frame, word, passSeed;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, 0, 0x12345, 0x2345},                              // 16 bits of the pass seed
      {0, 0x1f, 0, uint64_t{0xf} << 16},                    // 4 bits of the group word
      {0x7fff, 0, 0, uint64_t{0x3fff} << 20},               // 14 bits of the frame seed
      {1, 2, 3, (uint64_t{1} << 20) | (uint64_t{2} << 16) | 3},
  };
  for (const Case& c : cases) {
    s->SetPassInfo(0, c.frame, c.word, c.passSeed);
    EXPECT_EQ(camloops::SeedWord(*s), c.want) << c.frame << " " << c.word << " " << c.passSeed;
  }
  EXPECT_EQ(camloops::PixelKey(5, 0x3ffffffffULL), (uint64_t{5} << 34) + 0x3ffffffffULL);
  EXPECT_EQ(camloops::PixelKey(1, 0x7ffffffffULL), (uint64_t{1} << 34) + 0x3ffffffffULL);
}

// ---------------------------------------------------------------------------
// Bucket loop: hand-out, limits, dispatch
// ---------------------------------------------------------------------------

TEST(CameraLoopsBucket, BucketOutsideTheRegionIsFinishedAtOnce) {
  LoopFixture f;
  Recorder<256> rec;
  f.s->GetFilm().Buckets.Table[0].X = f.s->RenderWidth;  // every pixel of bucket 0 lies outside
  EXPECT_EQ(f.Call(rec), 0);
  ASSERT_EQ(f.slot, &f.s->GetFilm().Buckets.Table[0]);
  EXPECT_EQ(f.s->GetFilm().Buckets.Table[0].NextPixel, f.s->GetFilm().Buckets.PixelsPerBucket);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(f.Call(rec), 0);  // still finished
  f.slot = nullptr;
  EXPECT_EQ(f.Call(rec), 256);
  EXPECT_EQ(f.slot, &f.s->GetFilm().Buckets.Table[1]);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].bucketIndex, 1);
}

TEST(CameraLoopsBucket, NoBucketLeftLeavesTheSlotEmpty) {
  LoopFixture f;
  Recorder<256> rec;
  f.s->NextBucket.store(f.s->GetFilm().Buckets.Count);
  EXPECT_EQ(f.Call(rec), 0);
  EXPECT_EQ(f.slot, nullptr);
}

TEST(CameraLoopsBucket, BatchLimitsByStereoAndRate) {
  struct Case {
    int32_t rays, stereo, capacity;
    bool stereoCapable;
    int32_t wantPixels, wantCalls, wantTotal;
  };
  const Case cases[] = {
      {4, 1, 256, true, 32, 2, 256},    // stereo: 128 samples, two eyes
      {4, 1, 256, false, 64, 1, 256},   // the orthographic loop never doubles
      {4, 0, 256, true, 64, 1, 256},
      {16, 0, 256, true, 16, 1, 256},   // 16 pixels fill a batch
      {16, 0, 512, true, 32, 2, 512},   // the 256 limit dispatches inside one call
      {3, 0, 256, true, 64, 1, 192},    // the bucket ends before the batch is full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rays " + std::to_string(c.rays) + " stereo " + std::to_string(c.stereo) + " capacity " +
                 std::to_string(c.capacity));
    LoopFixture f(c.rays, false, c.stereo);
    ASSERT_EQ(f.s->Stereo.StereoType, c.stereo);
    Recorder<256> rec;
    EXPECT_EQ(f.Call(rec, c.capacity, c.stereoCapable), c.wantTotal);
    EXPECT_EQ(static_cast<int32_t>(f.s->GetFilm().Buckets.Table[0].NextPixel), c.wantPixels);
    ASSERT_EQ(static_cast<int32_t>(rec.calls.size()), c.wantCalls);
    const bool stereo = c.stereo && c.stereoCapable;
    for (size_t k = 0; k < rec.calls.size(); ++k) {
      EXPECT_EQ(rec.calls[k].eye, stereo ? (k == 0 ? 2 : 1) : 0);
      EXPECT_LE(rec.calls[k].count, 256);
    }
  }
}

TEST(CameraLoopsBucket, DroppedRaysLeaveRoomAndThePixelThatDoesNotFitWaits) {
  // Stereo, capacity 256, four samples: 128 samples make 2 x 96 rays when a
  // quarter is dropped; the 33rd pixel still waits (the room test is made
  // before the dispatch) and the next call starts with it.
  LoopFixture f(4, false, 1);
  Recorder<256> rec;
  rec.dropEvery = 4;
  EXPECT_EQ(f.Call(rec), 192);
  EXPECT_EQ(f.s->GetFilm().Buckets.Table[0].NextPixel, 32u);
  const BucketPixel& e = f.s->GetFilm().Buckets.PixelOrder[f.s->GetFilm().Buckets.Table[0].NextPixel];
  const int32_t wx = f.s->GetFilm().Buckets.Table[0].X + e.X, wy = f.s->GetFilm().Buckets.Table[0].Y + e.Y;
  EXPECT_EQ(f.Count(wx, wy), 0u);
  rec.calls.clear();
  EXPECT_EQ(f.Call(rec), 192);
  EXPECT_EQ(rec.calls[0].lanes[0].x, wx);
  EXPECT_EQ(rec.calls[0].lanes[0].y, wy);
  EXPECT_EQ(f.Call(rec), 0);  // the bucket is finished
}

TEST(CameraLoopsBucket, CapacityBelowOnePixelStillMakesProgress) {
  LoopFixture f(4, false, 1);
  Recorder<256> rec;
  // Capacity 6 in stereo: a pixel of 4 samples would need 8 rays; it takes
  // the call alone with 3 samples instead of stalling its bucket.
  EXPECT_EQ(f.Call(rec, 6), 6);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].count, 3);
  EXPECT_EQ(f.s->GetFilm().Buckets.Table[0].NextPixel, 1u);
}

TEST(CameraLoopsBucket, VariantChoiceAndCallValues) {
  struct Case {
    float open, close;
    uint8_t blue;
    int32_t caustics, particles;
    int32_t variant;
    bool cone;
  };
  const Case cases[] = {
      {0, 1, 1, 1, 1, 1, true}, {0, 1, 0, 1, 0, 2, false}, {0.5f, 0.5f, 1, 0, 1, 3, false},
      {1, 0, 0, 0, 0, 4, false},
  };
  for (const Case& c : cases) {
    LoopFixture f;
    gFrame.ShutterOpen = c.open;
    gFrame.ShutterClose = c.close;
    gSettings.EnableCaustics = c.caustics;
    gSettings.CausticUseParticles = c.particles;
    f.s->BlueNoiseRaygen = c.blue;
    f.block->fixedTimeFlag = f.block->fixedWavelengthFlag = 1;
    Recorder<256> rec;
    f.Call(rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].variant, c.variant);
    EXPECT_EQ(rec.calls[0].cone, c.cone);
    EXPECT_EQ(rec.calls[0].transformOverride, nullptr);
    EXPECT_EQ(f.block->fixedTimeFlag, 0);
    EXPECT_EQ(f.block->fixedWavelengthFlag, 0);
  }
}

TEST(CameraLoopsBucket, LanesCarryPixelCornerAndSeededStates) {
  LoopFixture f(2);
  Recorder<256> rec;
  f.Pass(0);
  f.Call(rec);
  ASSERT_EQ(rec.calls.size(), 1u);
  const CallView& call = rec.calls[0];
  int32_t bad = 0;
  for (int32_t i = 0; i < call.count; ++i) {
    const LaneView& l = call.lanes[i];
    const uint32_t j = static_cast<uint32_t>(i & 1);  // two samples per pixel, first pass
    const Xoroshiro128Plus g = camloops::SeedSampleGenerator(f.Key(l.x, l.y), j);
    // Without blue noise nothing is drawn: the live state is the seed.
    bad += l.start0 != g.s0 || l.start1 != g.s1 || l.state0 != g.s0 || l.state1 != g.s1;
    bad += std::fabs(l.u - l.x / 64.0f) > 1e-6f || std::fabs(l.v - l.y / 48.0f) > 1e-6f;
    if (i & 1) bad += l.x != call.lanes[i - 1].x || l.y != call.lanes[i - 1].y;
  }
  EXPECT_EQ(bad, 0);
  // The next pass continues the pixel's sequence: samples 2 and 3.
  f.Pass(1);
  rec.calls.clear();
  f.Call(rec);
  const LaneView& l = rec.calls[0].lanes[1];
  EXPECT_EQ(l.start0, camloops::SeedSampleGenerator(f.Key(l.x, l.y), 3).s0);
}

TEST(CameraLoopsBucket, SameSeedsGiveSameStatesAndOtherSeedsOthers) {
  PatternScope patterns;
  auto lanes = [](int32_t frame, int32_t passSeed) {
    LoopFixture f;
    f.s->BlueNoiseRaygen = 1;
    f.Pass(0, frame, passSeed);
    Recorder<256> rec;
    f.Call(rec);
    return rec.calls.at(0).lanes;
  };
  const auto a = lanes(3, 77), b = lanes(3, 77), c = lanes(3, 78), d = lanes(4, 77);
  ASSERT_EQ(a.size(), 256u);
  int32_t differ = 0, sameAsOther = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    differ += !(a[i] == b[i]);
    sameAsOther += a[i].start0 == c[i].start0 || a[i].start0 == d[i].start0;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(sameAsOther, 0);
}

TEST(CameraLoopsBucket, EveryPixelGetsItsSamplesOnAnyThreadCount) {
  for (int threads : {1, 4, 16}) {
    SettingsScope scope;
    camtest::SetWalkImage(threads);
    auto record = MakeRecord();
    auto s = MakeSampler(*record);
    SCOPED_TRACE("threads " + std::to_string(threads));
    for (int32_t pass = 0; pass < 2; ++pass) {
      s->SetPassInfo(pass, 1, 0, 2);
      s->ResetBuckets();
      std::vector<std::atomic<int32_t>> tally(static_cast<size_t>(s->RenderWidth) * s->RenderHeight);
      std::atomic<int32_t> wrongCount{0};
      auto worker = [&] {
        auto block = std::make_unique<BucketSampleBlock>();
        std::vector<CameraRay> out(256);
        Bucket* slot = nullptr;
        auto dispatch = [&](int32_t, BucketSampleBlock& b, int32_t, CameraRay*, int32_t count, int32_t,
                            ShadingContext&, const Matrix3x4*, bool) {
          for (int32_t i = 0; i < count; ++i) tally[b.pixelY[i] * s->RenderWidth + b.pixelX[i]]++;
          return count;
        };
        for (;;) {
          const int32_t n = camloops::TraceBucketLoop(*s, out.data(), 256, &slot, block.get(), true, dispatch);
          if (n > 256) wrongCount++;
          if (n == 0) {
            if (!slot) break;
            slot = nullptr;
          }
        }
      };
      camtest::RunWorkers("loop pass", threads, worker);
      EXPECT_EQ(wrongCount.load(), 0);
      int32_t wrong = 0;
      for (int32_t y = 0; y < s->RenderHeight; ++y)
        for (int32_t x = 0; x < s->RenderWidth; ++x)
          wrong += tally[y * s->RenderWidth + x] != 4 ||
                   s->GetFilm().Budget.Counts[s->GetFilm().PixelIndex(x, y)] != static_cast<uint32_t>(4 * (pass + 1));
      EXPECT_EQ(wrong, 0);
      for (uint32_t i = 0; i < s->GetFilm().Buckets.Count; ++i)
        EXPECT_EQ(s->GetFilm().Buckets.Table[i].NextPixel, s->GetFilm().Buckets.PixelsPerBucket);
    }
  }
}

// ---------------------------------------------------------------------------
// Bucket loop: per-pixel counts
// ---------------------------------------------------------------------------

TEST(CameraLoopsCounts, WarmUpCatchesUpInBursts) {
  struct Case {
    int32_t pass;
    uint32_t taken;
    int32_t want;
  };
  // RaysPerPixel 2: target (pass + 1) x 8.
  const Case cases[] = {{0, 5, 3}, {1, 8, 8}, {1, 20, 0}, {0, 0, 8}, {3, 0, 16}};
  for (const Case& c : cases) {
    LoopFixture f(2, true);
    ASSERT_NE(f.s->GetFilm().Budget.Map, nullptr);
    f.Pass(c.pass);
    f.Rate(3, 2) = kPendingWeight;
    f.Count(3, 2) = c.taken;
    Recorder<256> rec;
    const auto n = f.WholePass(rec);
    EXPECT_EQ(n[2 * 64 + 3], c.want) << "pass " << c.pass << " taken " << c.taken;
    EXPECT_EQ(f.Count(3, 2), c.taken + static_cast<uint32_t>(c.want));
    EXPECT_EQ(n[2 * 64 + 4], 2);  // a neighbour at the plain rate
  }
}

TEST(CameraLoopsCounts, FractionalRateDrawsOnEvenPassesFromThePixelKey) {
  LoopFixture f(2, true);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) f.Rate(x, y) = 2.25f;
  Recorder<256> rec;
  f.Pass(0);
  const auto even = f.WholePass(rec);
  int32_t bad = 0, extra = 0;
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      const float xi = camloops::SeedSampleGenerator(f.Key(x, y), 0).NextFloat();
      const bool more = 0.25f > xi;
      extra += more;
      bad += even[y * 64 + x] != (more ? 3 : 2) || f.Rate(x, y) != (more ? 2.25f : -2.25f);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(extra, 0);
  EXPECT_LT(extra, 64 * 48);
  f.Pass(1);
  rec.calls.clear();
  const auto odd = f.WholePass(rec);
  EXPECT_EQ(odd, even);
}

TEST(CameraLoopsCounts, OneSampleMarkerOnEveryPass) {
  LoopFixture f(4, true);
  for (int32_t pass : {0, 1, 2}) {
    f.Pass(pass);
    f.Rate(9, 9) = -5e29f;
    Recorder<256> rec;
    const auto n = f.WholePass(rec);
    EXPECT_EQ(n[9 * 64 + 9], 1) << pass;
    EXPECT_EQ(n[9 * 64 + 10], 4);
  }
}

// ---------------------------------------------------------------------------
// Bucket loop: pattern values
// ---------------------------------------------------------------------------

// The first lane laid out for pixel (0, 0) of bucket 0 with its sample
// index forced to j.
LaneView FirstLane(LoopFixture& f, uint32_t j) {
  f.Pass(0);
  f.Count(0, 0) = j;
  Recorder<256> rec;
  f.WholePass(rec);
  for (const CallView& c : rec.calls)
    for (const LaneView& l : c.lanes)
      if (l.x == 0 && l.y == 0) return l;
  ADD_FAILURE() << "pixel (0, 0) not laid out";
  return {};
}

TEST(CameraLoopsPatterns, TableValuesBlockOffsetsAndShear) {
  PatternScope p;
  LoopFixture f(1);
  f.s->BlueNoiseRaygen = 1;
  gFrame.SpectralMode = 1;
  // Every pixel's scramble byte 0 for slots 0 and 2, 3 for slot 1, 1 for slot 3.
  for (PatternRecord& r : p.scramble) {
    r.Rows[0][1] = 3;
    r.Rows[0][3] = 1;
  }
  for (uint32_t i = 0; i < 65536; ++i) {
    p.points2D[2 * i] = 0.25f, p.points2D[2 * i + 1] = 0.5f;
    p.points1D[i] = 0.125f;
  }
  p.points2D[2 * (3 * 256 + 255)] = 0.0625f;  // the lens pair of sample 255
  p.points1D[1 * 256 + 255] = 0.0f;           // the wavelength of sample 255
  p.block2D[2] = 8.0f, p.block2D[3] = 4.0f;   // block 1: + (0.5, 0.25)
  p.block1D[1] = 64.0f;                       // block 1: + 0.25

  // Sample 255: no block offset; the lens pair read at scramble 3.
  const LaneView a = FirstLane(f, 255);
  EXPECT_EQ(a.sampleIndex, 255);
  EXPECT_FLOAT_EQ(a.lensU, 0.0625f);
  EXPECT_FLOAT_EQ(a.lensV, 0.5f);
  // The jitter pair is sheared: u + 7/16 v, then v - 7/16 u'.
  EXPECT_FLOAT_EQ(a.lensX, 0.46875f);
  EXPECT_FLOAT_EQ(a.lensY, 0.294921875f);
  EXPECT_FLOAT_EQ(a.time, 0.125f);
  EXPECT_FLOAT_EQ(a.wavelengthU, 0.0f);
  // Nothing was drawn below 2^20.
  EXPECT_EQ(a.state0, a.start0);
  EXPECT_EQ(a.state1, a.start1);

  // Sample 256: block 1's offsets; the lens pair is not sheared.
  const LaneView b = FirstLane(f, 256);
  EXPECT_FLOAT_EQ(b.lensU, 0.75f);
  EXPECT_FLOAT_EQ(b.lensV, 0.75f);
  EXPECT_FLOAT_EQ(b.time, 0.375f);

  // The tile offsets with their rotation word: (a, b, -, r) = (1, 2, -, 0.25)
  // gives (1 + 4, 2 + 4) / 16; (a, r) = (3, 0.5) gives (3 + 128) / 256.
  p.tile2D[0] = 1.0f, p.tile2D[1] = 2.0f, p.tile2D[3] = 0.25f;
  p.tile1D[0] = 3.0f, p.tile1D[1] = 0.5f;
  const LaneView c = FirstLane(f, 0);
  EXPECT_FLOAT_EQ(c.lensU, 0.25f + 5.0f / 16);
  EXPECT_FLOAT_EQ(c.lensV, std::fmod(0.5f + 6.0f / 16, 1.0f));
  EXPECT_FLOAT_EQ(c.time, 0.125f + 131.0f / 256);
}

TEST(CameraLoopsPatterns, FromTwoToTheTwentyTheGeneratorGivesEveryValue) {
  PatternScope p;
  LoopFixture f(1);
  f.s->BlueNoiseRaygen = 1;
  gFrame.SpectralMode = 1;
  const uint32_t j = 1u << 20;
  const LaneView l = FirstLane(f, j);
  Xoroshiro128Plus g = camloops::SeedSampleGenerator(f.Key(0, 0), j);
  EXPECT_EQ(l.start0, g.s0);
  float d[6];
  for (float& v : d) v = g.NextFloat();
  // A pair: the second draw first.
  EXPECT_EQ(l.lensX, d[1]);
  EXPECT_EQ(l.lensY, d[0]);
  EXPECT_EQ(l.lensU, d[3]);
  EXPECT_EQ(l.lensV, d[2]);
  EXPECT_EQ(l.time, d[4]);
  EXPECT_EQ(l.wavelengthU, d[5]);
  EXPECT_EQ(l.state0, g.s0);
  EXPECT_EQ(l.state1, g.s1);
  // Without motion or spectral mode their draws are left out.
  gFrame.SpectralMode = 0;
  gFrame.ShutterClose = gFrame.ShutterOpen;
  const LaneView m = FirstLane(f, j);
  Xoroshiro128Plus h = camloops::SeedSampleGenerator(f.Key(0, 0), j);
  h.Advance(4);
  EXPECT_EQ(m.state0, h.s0);
}

// ---------------------------------------------------------------------------
// Stereo: both eyes start from the samples as laid out
// ---------------------------------------------------------------------------

TEST(CameraLoopsStereo, SecondEyeSeesTheSamplesOfTheFirst) {
  for (uint8_t blue : {1, 0}) {
    PatternScope p;
    for (uint32_t i = 0; i < 65536; ++i) {
      p.points2D[2 * i] = static_cast<float>(i % 97) / 97.0f;
      p.points2D[2 * i + 1] = static_cast<float>(i % 89) / 89.0f;
      p.points1D[i] = static_cast<float>(i % 83) / 83.0f;
    }
    LoopFixture f(4, false, 1);
    f.s->BlueNoiseRaygen = blue;
    gFrame.SpectralMode = 1;
    Recorder<256> rec;
    rec.scribble = true;
    EXPECT_EQ(f.Call(rec), 256);
    ASSERT_EQ(rec.calls.size(), 2u);
    const CallView &right = rec.calls[0], &left = rec.calls[1];
    EXPECT_EQ(right.eye, 2);
    EXPECT_EQ(left.eye, 1);
    ASSERT_EQ(right.count, left.count);
    int32_t differ = 0;
    for (int32_t i = 0; i < right.count; ++i)
      differ += !(right.lanes[i] == left.lanes[i]);
    EXPECT_EQ(differ, 0) << "blue " << int{blue};
    // The records of the second eye follow those of the first.
    EXPECT_EQ(f.out[0].pixelCol, 2);
    EXPECT_EQ(f.out[128].pixelCol, 1);
  }
}

// ---------------------------------------------------------------------------
// Single-pixel loop
// ---------------------------------------------------------------------------

struct PixelFixture {
  LoopFixture f{1};
  PixelSampleBlock block{};
  CameraRay source;
  CameraRay out[4];
  FixedSampleRecord fixed{};
  Recorder<8> rec;

  PixelFixture() {
    source.pixelCol = 10;
    source.pixelRow = 20;
    source.pathState.blueNoiseSample = 5;
    source.pathState.blueNoisePixel = 4242;
    source.rngStartState[0] = 0x1111;
    source.rngStartState[1] = 0x2222;
    source.bucketIndex = 0xffff;  // read as signed: -1
    source.isStereo = 0;
    source.filmTarget = 1;
    fixed.TimeShift = kImposeFixed;
    fixed.WavelengthShift = kImposeFixed;
    fixed.FixedTime = 0.375f;
    for (int k = 0; k < 8; ++k) fixed.Wavelengths[k] = 0.1f * k;
  }
  bool Run(bool stereoCapable = true) {
    return camloops::TracePixelLoop(*f.s, source, out, &block, fixed, nullptr, stereoCapable, rec);
  }
};

TEST(CameraLoopsPixel, ImposedTimeAndWavelengthsWithOrWithoutBlueNoise) {
  for (uint8_t blue : {0, 1}) {
    PatternScope p;
    PixelFixture t;
    t.f.s->BlueNoiseRaygen = blue;
    gFrame.SpectralMode = 1;
    t.block.fixedTimeFlag = t.block.fixedWavelengthFlag = 0;
    ASSERT_TRUE(t.Run());
    EXPECT_EQ(t.block.fixedTimeFlag, 1);
    EXPECT_EQ(t.block.fixedTime, 0.375f);
    EXPECT_EQ(t.block.fixedWavelengthFlag, 1);
    EXPECT_EQ(t.block.fixedWavelengths[7], t.fixed.Wavelengths[7]);
    ASSERT_EQ(t.rec.calls.size(), 1u);
    const CallView& c = t.rec.calls[0];
    EXPECT_EQ(c.variant, blue ? 1 : 2);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.eye, 0);
    EXPECT_EQ(c.bucketIndex, -1);
    EXPECT_TRUE(c.cone);
    EXPECT_EQ(c.lanes[0].start0, 0x1111u);
    EXPECT_EQ(c.lanes[0].start1, 0x2222u);
    // The record takes the source's film target and blue-noise pixel.
    EXPECT_EQ(t.out[0].filmTarget, 1);
    EXPECT_EQ(t.out[0].pathState.blueNoisePixel, 4242);
  }
  // A closed shutter imposes no time; a real shift is not an imposition.
  PixelFixture t;
  gFrame.ShutterClose = gFrame.ShutterOpen;
  t.fixed.WavelengthShift = 0.5f;
  gFrame.SpectralMode = 1;
  ASSERT_TRUE(t.Run());
  EXPECT_EQ(t.block.fixedTimeFlag, 0);
  EXPECT_EQ(t.block.fixedWavelengthFlag, 0);
  EXPECT_EQ(t.rec.calls[0].variant, 4);
}

TEST(CameraLoopsPixel, JitterOffsetAndShiftsWithBlueNoise) {
  PatternScope p;
  for (uint32_t i = 0; i < 65536; ++i) {
    p.points2D[2 * i] = 0.25f, p.points2D[2 * i + 1] = 0.5f;
    p.points1D[i] = 0.125f;
  }
  PixelFixture t;
  t.f.s->BlueNoiseRaygen = 1;
  gFrame.SpectralMode = 1;
  t.fixed.OffsetX = 0.75f;  // 10 + 0.46875 + 0.75 -> pixel 11
  t.fixed.OffsetY = -0.5f;  // 20 + 0.294921875 - 0.5 -> pixel 19
  t.fixed.LensShiftU = 0.875f;
  t.fixed.LensShiftV = 0.25f;
  t.fixed.TimeShift = 0.5f;
  t.fixed.WavelengthShift = 0.25f;
  ASSERT_TRUE(t.Run());
  const LaneView& l = t.rec.calls.at(0).lanes.at(0);
  EXPECT_EQ(l.x, 11);
  EXPECT_EQ(l.y, 19);
  EXPECT_FLOAT_EQ(l.u, 11.0f / 64);
  EXPECT_FLOAT_EQ(l.v, 19.0f / 48);
  EXPECT_FLOAT_EQ(l.lensX, 0.21875f);
  EXPECT_FLOAT_EQ(l.lensY, 0.794921875f);
  EXPECT_FLOAT_EQ(l.lensU, 0.125f);
  EXPECT_FLOAT_EQ(l.lensV, 0.75f);
  EXPECT_FLOAT_EQ(l.time, 0.625f);
  EXPECT_FLOAT_EQ(l.wavelengthU, 0.375f);
  EXPECT_EQ(l.sampleIndex, 5);
  EXPECT_EQ(t.block.fixedTimeFlag, 0);
}

TEST(CameraLoopsPixel, OutsideTheRegionMakesNoCall) {
  struct Case {
    int32_t col, row;
    float ox, oy;
    bool inside;
  };
  const Case cases[] = {{63, 0, 1.0f, 0.0f, false}, {62, 0, 1.0f, 0.0f, true}, {0, 0, -1.0f, 0.0f, false},
                        {0, 47, 0.0f, 1.0f, false}, {0, 0, 0.0f, -1e30f, false}, {5, 5, 3e9f, 0.0f, false}};
  for (const Case& c : cases) {
    PixelFixture t;  // without blue noise and tables the jitter comes from the generator
    t.source.pixelCol = c.col;
    t.source.pixelRow = c.row;
    t.fixed.OffsetX = c.ox;
    t.fixed.OffsetY = c.oy;
    EXPECT_EQ(t.Run(), c.inside) << c.col << " " << c.row;
    EXPECT_EQ(t.rec.calls.size(), c.inside ? 1u : 0u);
  }
}

TEST(CameraLoopsPixel, EyeFromTheSourceRay) {
  struct Case {
    uint8_t isStereo, filmTarget;
    bool stereoCapable;
    int32_t eye;
  };
  const Case cases[] = {{0, 3, true, 0}, {1, 0, true, 1}, {1, 1, true, 1}, {1, 2, true, 2}, {1, 3, true, 2},
                        {1, 3, false, 0}};
  for (const Case& c : cases) {
    PixelFixture t;
    t.source.isStereo = c.isStereo;
    t.source.filmTarget = c.filmTarget;
    ASSERT_TRUE(t.Run(c.stereoCapable));
    EXPECT_EQ(t.rec.calls.at(0).eye, c.eye);
    EXPECT_EQ(t.out[0].filmTarget, c.filmTarget);
  }
}

TEST(CameraLoopsPixel, NoRecordWrittenIsFalse) {
  PixelFixture t;
  auto none = [](int32_t, PixelSampleBlock&, int32_t, CameraRay*, int32_t, int32_t, ShadingContext&,
                 const Matrix3x4*, bool) { return 0; };
  EXPECT_FALSE(camloops::TracePixelLoop(*t.f.s, t.source, t.out, &t.block, t.fixed, nullptr, true, none));
}

// ---------------------------------------------------------------------------
// Through the cameras' own entry points
// ---------------------------------------------------------------------------

template <class Camera>
void WholePassThroughCamera(int32_t kind) {
  SettingsScope scope;
  PlainFilter();
  gSettings.RaysPerPixel = 3;
  auto record = MakeRecord();
  record->Desc.Kind = kind;
  int32_t level = 0;
  Camera cam(*record, gSettings.Channels, gSettings.NumChannels, &level, true);
  cam.SetPassInfo(0, 1, 0, 2);
  cam.ResetBuckets();
  auto block = std::make_unique<BucketSampleBlock>();
  auto batch = std::make_unique<RayBatch>();
  Bucket* slot = nullptr;
  test_support::RunWithDeadline("camera pass", [&] {
    for (;;) {
      const int32_t n = cam.TraceBucket(batch->Rays, kRayBatchCapacity, &slot, block.get());
      EXPECT_LE(n, kRayBatchCapacity);
      if (n == 0) {
        if (!slot) break;
        slot = nullptr;
      }
    }
    return 0;
  });
  int32_t wrong = 0;
  for (int32_t y = 0; y < cam.RenderHeight; ++y)
    for (int32_t x = 0; x < cam.RenderWidth; ++x)
      wrong += cam.GetFilm().Budget.Counts[cam.GetFilm().PixelIndex(x, y)] != 3;
  EXPECT_EQ(wrong, 0);
  // The single-pixel loop refuses a position past the last column.
  CameraRay source, out[2];
  source.pixelCol = cam.RenderWidth - 1;
  source.pixelRow = 0;
  source.rngStartState[0] = 1;
  source.rngStartState[1] = 2;
  PixelSampleBlock pixel;
  FixedSampleRecord fixed{};
  fixed.OffsetX = 1.0f;
  EXPECT_FALSE(cam.TracePixel(source, out, &pixel, fixed, nullptr));
}

// Through the real variants: each right-eye ray has a left-eye twin with
// the same seed, time, film position and live generator state.
TEST(CameraLoopsCameras, StereoEyesShareTheirSamples) {
  SettingsScope scope;
  PlainFilter();
  gSettings.RaysPerPixel = 4;
  auto record = MakeRecord();
  record->Desc.StereoType = 1;
  record->Desc.StereoBase = 0.065f;
  int32_t level = 0;
  CameraSampler_Perspective cam(*record, gSettings.Channels, gSettings.NumChannels, &level, true);
  ASSERT_EQ(cam.Stereo.StereoType, 1);
  cam.SetPassInfo(0, 1, 0, 2);
  cam.ResetBuckets();
  auto block = std::make_unique<BucketSampleBlock>();
  auto batch = std::make_unique<RayBatch>();
  Bucket* slot = nullptr;
  const int32_t n = cam.TraceBucket(batch->Rays, kRayBatchCapacity, &slot, block.get());
  ASSERT_GT(n, 0);
  int32_t right = 0, unmatched = 0;
  for (int32_t a = 0; a < n; ++a) {
    const CameraRay& r = batch->Rays[a];
    if (!(r.filmTarget & 2)) continue;
    ++right;
    bool found = false;
    for (int32_t b = 0; b < n && !found; ++b) {
      const CameraRay& l = batch->Rays[b];
      found = !(l.filmTarget & 2) && l.isStereo && l.rngStartState[0] == r.rngStartState[0] &&
              l.rngStartState[1] == r.rngStartState[1] && l.time == r.time && l.filmU == r.filmU &&
              l.filmV == r.filmV && l.rngState[0] == r.rngState[0] && l.rngState[1] == r.rngState[1];
    }
    unmatched += !found;
  }
  EXPECT_GT(right, 0);
  EXPECT_EQ(unmatched, 0);
}

TEST(CameraLoopsCameras, PerspectiveAndOrthographicPasses) {
  WholePassThroughCamera<CameraSampler_Perspective>(kCameraKindPerspective);
  WholePassThroughCamera<CameraSampler_Ortho>(kCameraKindOrtho);
}

}  // namespace
