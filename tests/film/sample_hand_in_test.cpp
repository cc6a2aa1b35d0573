#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/ReconstructionFilter.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"
#include "tests/util/watchdog.h"

namespace {

struct Sums {
  double l[4] = {0, 0, 0, 0};
};

const float* Pixel(const CameraSampler& c, const void* buffer, int32_t x, int32_t y) {
  return static_cast<const float*>(buffer) + uint64_t{c.GetFilm().PixelIndex(x, y)} * 4;
}

Sums SumFilm(const CameraSampler& c, const void* buffer) {
  Sums s;
  for (int32_t y = 0; y < c.RenderHeight; ++y)
    for (int32_t x = 0; x < c.RenderWidth; ++x)
      for (int k = 0; k < 4; ++k) s.l[k] += Pixel(c, buffer, x, y)[k];
  return s;
}

using filmtest::SampleAt;

uint32_t BucketAt(const CameraSampler& c, int32_t x, int32_t y) {
  for (uint32_t i = 0; i < c.GetFilm().Buckets.Count; ++i)
    if (c.GetFilm().Buckets.Table[i].X == x && c.GetFilm().Buckets.Table[i].Y == y) return i;
  ADD_FAILURE() << "no bucket at " << x << ", " << y;
  return 0;
}

struct FilmSetup {
  int32_t filter;
  int32_t subKernels;
  int32_t interactive;
};

class HandInTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;

  void Make(FilmSetup f = {SettingsFilter::BOX, 0, 0}) {
    gSettings.ReconstructionFilter = f.filter;
    gSettings.UseReconstructionSubKernels = f.subKernels;
    gFrame.InteractiveRender = f.interactive;
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(cam->GetFilm().Channels[0].PrimaryBuffers[0].Data, nullptr);
  }
  void* Main() const { return cam->GetFilm().Channels[0].PrimaryBuffers[0].Data; }
};

// Normalised taps: a sample away from the film's edge adds exactly its
// weight (and its colour, which carries the weight) over all its taps,
// whichever way the taps are chosen.
TEST_F(HandInTest, InteriorSampleAddsItsWeight) {
  const struct {
    FilmSetup f;
    bool exact;
    bool bucketOwned;
  } cases[] = {
      {{SettingsFilter::BOX, 0, 0}, false, false},       // centred taps, locked
      {{SettingsFilter::GAUSSIAN, 0, 0}, false, true},   // centred taps, bucket
      {{SettingsFilter::GAUSSIAN, 1, 0}, false, false},  // taps from the position
      {{SettingsFilter::TENT, 0, 0}, true, false},       // exact taps
      {{SettingsFilter::GAUSSIAN, 0, 1}, false, true},   // pure mode
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << k.f.filter << " sub " << k.f.subKernels << " pure "
                                    << k.f.interactive << " exact " << k.exact);
    Make(k.f);
    const CameraRay s = SampleAt(*cam, 20.3f, 17.8f, 2.0f);
    const float colour[4] = {2.0f, 4.0f, 6.0f, 99.0f};  // lane 3 becomes the weight
    HandInSampleXYZ(cam->GetFilm(), s, -1, colour, k.bucketOwned, k.exact);
    const Sums sum = SumFilm(*cam, Main());
    EXPECT_NEAR(sum.l[0], 2.0, 1e-5);
    EXPECT_NEAR(sum.l[1], 4.0, 1e-5);
    EXPECT_NEAR(sum.l[2], 6.0, 1e-5);
    EXPECT_NEAR(sum.l[3], 2.0, 1e-5);
  }
}

// Taps over the film's edge are dropped and the rest are not renormalised;
// the second half goes to the second buffer.
TEST_F(HandInTest, CornerSampleLosesOuterTapsAndHalvesSplit) {
  Make({SettingsFilter::GAUSSIAN, 0, 0});
  CameraRay s = SampleAt(*cam, 0.5f, 0.5f);
  s.filmTarget = 1;  // half 1
  const float colour[4] = {1, 1, 1, 0};
  HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
  EXPECT_EQ(SumFilm(*cam, Main()).l[3], 0.0);
  const Sums sum = SumFilm(*cam, cam->GetFilm().Channels[0].PrimaryBuffers[1].Data);
  EXPECT_GT(sum.l[3], 0.2);
  EXPECT_LT(sum.l[3], 0.9);
  // Every tap at (x, y) with the corner's tap set: only pixels 0..3.
  for (int32_t y = 0; y < cam->RenderHeight; ++y)
    for (int32_t x = 0; x < cam->RenderWidth; ++x)
      if (x > 3 || y > 3) {
        ASSERT_EQ(Pixel(*cam, cam->GetFilm().Channels[0].PrimaryBuffers[1].Data, x, y)[3], 0.0f);
      }
}

// Locked writers from many threads on one pixel: integer colours and
// dyadic taps keep float sums exact, so any lost update shows.
TEST_F(HandInTest, SixteenThreadsOnOnePixelLocked) {
  Make({SettingsFilter::BOX, 0, 0});
  constexpr int kThreads = 16, kPerThread = 4000;
  test_support::RunWithDeadline("locked hand-in", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const CameraRay s = SampleAt(*cam, 10.25f + 0.03f * t, 7.5f);
        const float colour[4] = {1.0f, 2.0f, static_cast<float>(t % 3), 0.0f};
        for (int i = 0; i < kPerThread; ++i) HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
      });
    }
    for (auto& th : threads) th.join();
  });
  const float* p = Pixel(*cam, Main(), 10, 7);
  double third = 0;
  for (int t = 0; t < kThreads; ++t) third += (t % 3) * kPerThread;
  EXPECT_EQ(p[0], kThreads * kPerThread * 1.0f);
  EXPECT_EQ(p[1], kThreads * kPerThread * 2.0f);
  EXPECT_EQ(p[2], static_cast<float>(third));
  EXPECT_EQ(p[3], kThreads * kPerThread * 1.0f);
}

// Four bucket owners around a bucket corner and twelve locked writers
// (resumed paths) all land on the four pixels at that corner: the owners
// must lock pixels outside their interior, and interior pixels stay the
// owner's alone.
TEST_F(HandInTest, SixteenThreadsAtBucketCornerBucketAndLocked) {
  Make({SettingsFilter::TENT, 1, 0});
  const int32_t b = cam->BucketSize;
  ASSERT_GE(cam->RenderWidth, 2 * b);
  ASSERT_GE(cam->RenderHeight, 2 * b);
  const uint32_t owners[4] = {BucketAt(*cam, 0, 0), BucketAt(*cam, b, 0), BucketAt(*cam, 0, b), BucketAt(*cam, b, b)};
  constexpr int kThreads = 16, kPerThread = 4000;
  // The corner of film pixel (b, b): tent taps of 1/4 on its four pixels.
  const float corner = static_cast<float>(b);
  test_support::RunWithDeadline("bucket hand-in", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const bool owner = t < 4;
        CameraRay s = SampleAt(*cam, corner, corner);
        if (owner) {
          const Bucket& bk = cam->GetFilm().Buckets.Table[owners[t]];
          s.bucketIndex = static_cast<uint16_t>(owners[t]);
          s.pixelCol = bk.X + b - 1;
          s.pixelRow = bk.Y + b - 1;
          // The owner also writes an interior pixel of its own, unlocked.
          CameraRay inner = SampleAt(*cam, bk.X + b / 2 + 0.5f, bk.Y + b / 2 + 0.5f);
          inner.bucketIndex = s.bucketIndex;
          const float one[4] = {1, 1, 1, 0};
          for (int i = 0; i < kPerThread; ++i) HandInSampleXYZ(cam->GetFilm(), inner, -1, one, true, false);
        }
        const float colour[4] = {4.0f, 8.0f, 12.0f, 0.0f};
        for (int i = 0; i < kPerThread; ++i) HandInSampleXYZ(cam->GetFilm(), s, -1, colour, owner, false);
      });
    }
    for (auto& th : threads) th.join();
  });
  for (int32_t y : {b - 1, b}) {
    for (int32_t x : {b - 1, b}) {
      const float* p = Pixel(*cam, Main(), x, y);
      EXPECT_EQ(p[0], kThreads * kPerThread * 1.0f) << x << "," << y;
      EXPECT_EQ(p[1], kThreads * kPerThread * 2.0f);
      EXPECT_EQ(p[2], kThreads * kPerThread * 3.0f);
      EXPECT_EQ(p[3], kThreads * kPerThread * 0.25f);
    }
  }
  for (uint32_t o : owners) {
    const Bucket& bk = cam->GetFilm().Buckets.Table[o];
    EXPECT_EQ(Pixel(*cam, Main(), bk.X + b / 2, bk.Y + b / 2)[3], static_cast<float>(kPerThread));
  }
}

// A NaN whose bits are all ones is the lock pattern itself: stored, it would
// leave the pixel locked forever. Non-finite samples are dropped and
// counted; the pixel stays usable.
TEST_F(HandInTest, NonFiniteSamplesAreRefused) {
  Make({SettingsFilter::TENT, 1, 0});
  const float lockNaN = std::bit_cast<float>(0xFFFFFFFFu);
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float colour[3];
    float weight;
    float u;
  } cases[] = {
      {{lockNaN, 1, 1}, 1, 0}, {{1, 1, inf}, 1, 0}, {{1, -inf, 1}, 1, 0},
      {{1, 1, 1}, lockNaN, 0}, {{1, 1, 1}, inf, 0}, {{1, 1, 1}, 1, lockNaN},
  };
  uint64_t expected = 0;
  test_support::RunWithDeadline("non-finite hand-in", [&] {
    for (const auto& k : cases) {
      CameraRay s = SampleAt(*cam, 12.5f, 9.5f, k.weight);
      if (k.u != 0) s.filmU = k.u;
      const float colour[4] = {k.colour[0], k.colour[1], k.colour[2], 0};
      HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
      HandInSampleXYZ(cam->GetFilm(), s, -1, colour, true, true);
      HandInColor(cam->GetFilm(), s, -1, colour, false);
      expected += 3;
      const Sums sum = SumFilm(*cam, Main());
      ASSERT_EQ(sum.l[0], 0.0);
      ASSERT_EQ(sum.l[3], 0.0);
      EXPECT_EQ(cam->GetFilm().RejectedSamples.load(), expected);
    }
    // The pixel still takes a sound sample.
    const float colour[4] = {1, 2, 3, 0};
    HandInSampleXYZ(cam->GetFilm(), SampleAt(*cam, 12.5f, 9.5f), -1, colour, false, false);
  });
  EXPECT_FLOAT_EQ(Pixel(*cam, Main(), 12, 9)[3], 1.0f);
}

// A channel index outside -1..31, a channel without buffers and a colour
// hand-in to a channel of another pixel size take nothing.
TEST_F(HandInTest, ChannelsWithoutBuffersTakeNothing) {
  Make();
  const CameraRay s = SampleAt(*cam, 5.5f, 5.5f);
  const float colour[4] = {1, 1, 1, 0};
  for (int32_t channel : {-2, 0, 31, 32, 1000}) HandInSampleXYZ(cam->GetFilm(), s, channel, colour, false, false);
  HandInValue(cam->GetFilm(), s, -1, 1.0f, false, false);  // the main image has 16-byte pixels
  EXPECT_EQ(SumFilm(*cam, Main()).l[3], 0.0);
  // A bucket index past the table falls back to locking.
  CameraRay far = s;
  far.bucketIndex = 60000;
  HandInSampleXYZ(cam->GetFilm(), far, -1, colour, true, false);
  EXPECT_EQ(SumFilm(*cam, Main()).l[3], 1.0);
}

// Two brightest samples per pixel: e1 the brightest, e0 the second.
TEST_F(HandInTest, TopSamplesKeepTheBrightest) {
  gSettings.RemoveFireFlies = 0.5f;
  Make();
  const FilmChannel& ch = cam->GetFilm().Channels[0];
  ASSERT_NE(ch.TopSamples2[0], nullptr);
  const int32_t x = 6, y = 3;
  const float* rec = reinterpret_cast<const float*>(ch.TopSamples2[0]) + (uint64_t(y) * cam->RenderWidth + x) * 12;
  auto hand = [&](float bright, float weight, bool owned) {
    const CameraRay s = SampleAt(*cam, x + 0.25f, y + 0.75f, weight);
    const float colour[4] = {bright, 0.5f * bright, 0, 0};
    HandInSampleXYZ(cam->GetFilm(), s, -1, colour, owned, false);
  };
  hand(5, 1, false);  // first: e1, e0 empty
  EXPECT_EQ(rec[4], 5.0f);
  EXPECT_EQ(rec[7], 1.0f);
  EXPECT_EQ(rec[3], 0.0f);
  EXPECT_FLOAT_EQ(rec[10], (x + 0.25f) / cam->FullWidth);
  hand(3, 2, true);  // darker: e0
  EXPECT_EQ(rec[0], 3.0f);
  EXPECT_EQ(rec[3], 2.0f);
  EXPECT_EQ(rec[4], 5.0f);
  hand(1, 1, false);  // darker than both: nothing
  EXPECT_EQ(rec[0], 3.0f);
  hand(9, 3, false);  // brightest: e1 moves to e0
  EXPECT_EQ(rec[0], 5.0f);
  EXPECT_EQ(rec[3], 1.0f);
  EXPECT_EQ(rec[4], 9.0f);
  EXPECT_EQ(rec[7], 3.0f);
}

// Four brightest caustic samples in ascending order.
TEST_F(HandInTest, CausticTopSamplesAscending) {
  gSettings.RemoveFireFlies = 0.5f;
  gSettings.CausticUseParticles = 1;
  Make();
  const FilmChannel& ch = cam->GetFilm().Channels[0];
  ASSERT_NE(ch.TopSamples4[0], nullptr);
  ASSERT_NE(ch.CausticBuffers[0].Data, nullptr);
  const int32_t x = 2, y = 2;
  const float* rec = reinterpret_cast<const float*>(ch.TopSamples4[0]) + (uint64_t(y) * cam->RenderWidth + x) * 24;
  for (float b : {4.0f, 2.0f, 7.0f, 1.0f, 5.0f, 3.0f}) {
    const float colour[4] = {0, b, 0, 0};
    HandInCausticSampleXYZ(cam->GetFilm(), SampleAt(*cam, x + 0.5f, y + 0.5f), -1, colour);
  }
  const float want[4] = {3, 4, 5, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rec[4 * i + 1], want[i]) << i;
  EXPECT_EQ(SumFilm(*cam, ch.CausticBuffers[0].Data).l[1], 22.0);
  EXPECT_EQ(SumFilm(*cam, Main()).l[3], 0.0);
}

// Brightness per eighth of the shutter, main image only.
TEST_F(HandInTest, TimeStatisticsBinsAndDivision) {
  gSettings.UseTimeAdaptation = 1;
  Make();
  ASSERT_NE(cam->GetFilm().TimeBins.Bins[0], nullptr);
  const float* cells = reinterpret_cast<const float*>(cam->GetFilm().TimeBins.Bins[0]);
  const int32_t x = 9, y = 6;  // cell (2, 1)
  const float* cell = cells + (uint64_t(1) * cam->GetFilm().BinCellsX + 2) * 16;
  const struct {
    float time, weight, r, g;
    int bin;
    float add;
  } cases[] = {
      {1.0f, 1.0f, 3.0f, 1.0f, 7, 3.0f},   // time 1 is the last bin
      {-0.2f, 1.0f, 1.0f, 2.0f, 0, 2.0f},  // negative time is the first
      {0.3f, 2.0f, 8.0f, 1.0f, 2, 4.0f},   // divided by the weight
      {0.3f, 0.0f, 8.0f, 1.0f, 2, 0.0f},   // no weight, no brightness
  };
  float sums[8] = {}, counts[8] = {};
  for (const auto& k : cases) {
    CameraRay s = SampleAt(*cam, x + 0.5f, y + 0.5f, k.weight);
    s.time = k.time;
    const float colour[4] = {k.r, k.g, 0, 0};
    HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
    sums[k.bin] += k.add;
    counts[k.bin] += 1;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(cell[i], sums[i]) << i;
      EXPECT_EQ(cell[8 + i], counts[i]) << i;
    }
  }
}

// SpectrumToXYZ8 against a linear table: entry i = (i, 2i, 3i, 0) over
// positions [0, 1] with 10 intervals.
TEST(SpectrumToXyz, InterpolatesAndSkipsLanes) {
  auto table = std::make_unique<SpectralXYZTable>();
  std::memset(table.get(), 0, sizeof *table);
  for (int l = 0; l < 8; ++l) {
    table->lo[l] = 0.0f;
    table->hi[l] = 1.0f;
    table->invStep[l] = 10.0f;
    table->loTimesInvStep[l] = 0.0f;
  }
  for (int i = 0; i <= 10; ++i) {
    table->entries[i][0] = i;
    table->entries[i][1] = 2.0f * i;
    table->entries[i][2] = 3.0f * i;
    table->entries[i][3] = 100.0f;
  }
  const float wl[8] = {0.25f, 0.5f, 1.0f, 0.25f, 1.5f, -0.1f, 0.0f, 0.7f};
  const float values[8] = {1.0f, 2.0f, 1.0f, 0.0f, 1.0f, 1.0f, 5.0f, -3.0f};
  float xyz[4];
  SpectrumToXYZ8(*table, wl, values, xyz);
  // 1 x 2.5 + 2 x 5 + 1 x 10 + 5 x 0; the others are out of range or not positive.
  EXPECT_FLOAT_EQ(xyz[0], 22.5f);
  EXPECT_FLOAT_EQ(xyz[1], 45.0f);
  EXPECT_FLOAT_EQ(xyz[2], 67.5f);

  // A spectral sample of nothing adds no colour but still its weight.
  camtest::SettingsScope scope;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);
  SpectralXYZTable* savedTable = gFrame.SpectralTable;
  gFrame.SpectralMode = 1;
  gFrame.SpectralTable = table.get();
  SpectrumSample spectrum{Spectrum8(0, -1, 0, 0, 0, 0, 0, 0), Spectrum8(0.5f)};
  HandInSample(cam->GetFilm(), SampleAt(*cam, 4.5f, 4.5f), -1, spectrum, false, false);
  spectrum = {Spectrum8(1.0f), Spectrum8(0.45f)};
  HandInSample(cam->GetFilm(), SampleAt(*cam, 4.5f, 4.5f), -1, spectrum, false, false);
  gFrame.SpectralTable = savedTable;
  const Sums sum = SumFilm(*cam, cam->GetFilm().Channels[0].PrimaryBuffers[0].Data);
  EXPECT_NEAR(sum.l[0], 8 * 4.5, 1e-4);
  EXPECT_NEAR(sum.l[3], 2.0, 1e-6);
}

// 8-byte pixels: value and weight.
TEST(SplatValue, AddsValueAndWeight) {
  camtest::SettingsScope scope;
  gSettings.ReconstructionFilter = SettingsFilter::GAUSSIAN;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);
  std::vector<float> buffer(uint64_t{cam->GetFilm().PixelCount} * 2, 0.0f);
  const float value[2] = {3.0f, 1.5f};
  const CameraRay s = SampleAt(*cam, 30.5f, 20.5f);
  SplatValueLocked(cam->GetFilm(), buffer.data(), s.filmU, s.filmV, value, s.pixelCol, s.pixelRow);
  SplatValueExact(cam->GetFilm(), buffer.data(), s.filmU, s.filmV, value, s.pixelCol, s.pixelRow);
  double v = 0, w = 0;
  for (uint64_t i = 0; i < buffer.size(); i += 2) v += buffer[i], w += buffer[i + 1];
  EXPECT_NEAR(v, 6.0, 1e-5);
  EXPECT_NEAR(w, 3.0, 1e-5);
}

}  // namespace

namespace {

// The eye and half bits pick the buffer: 2 x eye + half for the main image.
TEST(HandInStereo, EyeAndHalfPickTheBuffer) {
  camtest::SettingsScope scope;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);
  FilmChannel& m = cam->GetFilm().Channels[0];
  // Second-eye buffers of our own; detached again before the film is freed.
  std::vector<float> eye1(m.PixelCount * 4, 0.0f), eye1Half(m.PixelCount * 4, 0.0f);
  ASSERT_EQ(m.PrimaryBuffers[2].Data, nullptr);
  m.PrimaryBuffers[2].Data = eye1.data();
  m.PrimaryBuffers[3].Data = eye1Half.data();
  void* const buffers[4] = {m.PrimaryBuffers[0].Data, m.PrimaryBuffers[1].Data, m.PrimaryBuffers[2].Data,
                            m.PrimaryBuffers[3].Data};
  const float colour[4] = {1, 1, 1, 0};
  for (uint8_t target = 0; target < 4; ++target) {
    CameraRay s = SampleAt(*cam, 8.5f, 8.5f, static_cast<float>(target + 1));
    s.filmTarget = target;
    HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
  }
  m.PrimaryBuffers[2].Data = m.PrimaryBuffers[3].Data = nullptr;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(SumFilm(*cam, buffers[i]).l[3], i + 1.0, 1e-5) << i;
}

}  // namespace

namespace {

// Identifier pixels: six slots per cell, then overflow cells from the
// camera's block allocators; identifier 0 only adds to the total. Several
// threads on one pixel keep exact coverages.
TEST(HandInIds, SlotsOverflowAndTotals) {
  camtest::SettingsScope scope;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);  // BOX, centred taps: one tap of 1
  std::vector<CryptomatteCell> cells(cam->GetFilm().PixelCount);
  std::memset(static_cast<void*>(cells.data()), 0, cells.size() * sizeof(CryptomatteCell));
  const CameraRay s = SampleAt(*cam, 7.5f, 5.5f);
  const CryptomatteCell& cell = cells[cam->GetFilm().PixelIndex(7, 5)];

  const CryptomatteIdPair zero[] = {{0, 0.5f}};
  SplatIdsLocked(cam->GetFilm(), cells.data(), s.filmU, s.filmV, {1, zero}, s.pixelCol, s.pixelRow);
  EXPECT_EQ(cell.total, 0.5f);
  EXPECT_EQ(cell.coverage[0], 0.0f);

  constexpr int kThreads = 8, kRounds = 500;
  CryptomatteIdPair ids[13];
  for (int i = 0; i < 13; ++i) ids[i] = {100u + i, 1.0f};
  test_support::RunWithDeadline("identifier hand-in", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r)
          SplatIdsLocked(cam->GetFilm(), cells.data(), s.filmU, s.filmV, {13, ids}, s.pixelCol, s.pixelRow);
      });
    for (auto& th : threads) th.join();
  });
  const float each = kThreads * kRounds;
  EXPECT_EQ(cell.total, 0.5f + 13 * each);
  EXPECT_EQ(cell.lock, 0);
  // Ids in arrival order over the chain: 6 here, 6 in the first overflow
  // cell, the thirteenth in a second one.
  const CryptomatteCell* chain[3] = {&cell, cell.overflow, cell.overflow ? cell.overflow->overflow : nullptr};
  ASSERT_NE(chain[1], nullptr);
  ASSERT_NE(chain[2], nullptr);
  EXPECT_EQ(chain[2]->overflow, nullptr);
  for (int i = 0; i < 13; ++i) {
    const CryptomatteCell* c = chain[i / 6];
    EXPECT_EQ(c->ids[i % 6], 100u + i);
    EXPECT_EQ(c->coverage[i % 6], each) << i;
  }
  EXPECT_EQ(chain[2]->coverage[1], 0.0f);
}

}  // namespace

namespace {

// BOX with sub-pixel kernels: colour goes out with tent taps, identifiers
// with the box's own.
TEST(HandInIds, BoxWithSubKernelsKeepsBoxForIdentifiers) {
  camtest::SettingsScope scope;
  gSettings.ReconstructionFilter = SettingsFilter::BOX;
  gSettings.UseReconstructionSubKernels = 1;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);
  ASSERT_EQ(cam->FilterBorder, 1);
  const CameraRay s = SampleAt(*cam, 10.75f, 6.5f);
  const float colour[4] = {1, 1, 1, 0};
  HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
  int colourPixels = 0;
  for (int32_t y = 0; y < cam->RenderHeight; ++y)
    for (int32_t x = 0; x < cam->RenderWidth; ++x)
      colourPixels += Pixel(*cam, cam->GetFilm().Channels[0].PrimaryBuffers[0].Data, x, y)[3] > 0;
  EXPECT_EQ(colourPixels, 2);

  std::vector<CryptomatteCell> cells(cam->GetFilm().PixelCount);
  std::memset(static_cast<void*>(cells.data()), 0, cells.size() * sizeof(CryptomatteCell));
  const CryptomatteIdPair id[] = {{7, 1.0f}};
  SplatIdsLocked(cam->GetFilm(), cells.data(), s.filmU, s.filmV, {1, id}, s.pixelCol, s.pixelRow);
  int idPixels = 0;
  for (const CryptomatteCell& c : cells) idPixels += c.total > 0;
  EXPECT_EQ(idPixels, 1);
  EXPECT_EQ(cells[cam->GetFilm().PixelIndex(10 - cam->RegionX, 6)].coverage[0], 1.0f);
}

}  // namespace
