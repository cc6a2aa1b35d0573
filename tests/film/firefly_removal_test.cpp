#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FireflyRemoval.h"
#include "VemoTracer/film/ReconstructionFilter.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"

namespace {

using filmtest::SampleAt;

// A small deterministic spread of values in [0, 1).
float Jitter(uint32_t n) {
  n = (n ^ 61u) ^ (n >> 16);
  n *= 9u;
  n ^= n >> 4;
  n *= 0x27d4eb2du;
  n ^= n >> 15;
  return static_cast<float>(n >> 8) / 16777216.0f;
}

struct FilmSetup {
  int32_t filter;
  int32_t subKernels;
  int32_t pure;
  int32_t width, height;
};

struct Film {
  std::unique_ptr<camtest::TestCameraSampler> cam;
  std::vector<float> primary, caustic;  // firefly buffers
};

class FireflyTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();

  Film Make(FilmSetup f) {
    gSettings.ImageSizeX = f.width;
    gSettings.ImageSizeY = f.height;
    gSettings.ReconstructionFilter = f.filter;
    gSettings.UseReconstructionSubKernels = f.subKernels;
    gSettings.RemoveFireFlies = 0.0f;
    gSettings.CausticUseParticles = 1;
    gFrame.InteractiveRender = f.pure;
    int32_t level = 0;
    Film film;
    film.cam = camtest::MakeSampler(*record, &level);
    EXPECT_EQ(level, 0);
    const FilmChannel& main = film.cam->GetFilm().Channels[0];
    EXPECT_TRUE(main.HasTopSamples && main.TopSamples2[0] && main.TopSamples4[0] && main.CausticBuffers[0].Data);
    film.primary.assign(uint64_t{film.cam->GetFilm().PixelCount} * 4, 0.0f);
    film.caustic.assign(uint64_t{film.cam->GetFilm().PixelCount} * 4, 0.0f);
    return film;
  }

  // `perPixel` ordinary samples in every film pixel, colours in [0.4, 0.6).
  static void Fill(CameraSampler& c, int perPixel, bool causticLayer = false) {
    for (int32_t y = 0; y < c.RenderHeight; ++y) {
      for (int32_t x = 0; x < c.RenderWidth; ++x) {
        for (int n = 0; n < perPixel; ++n) {
          const uint32_t key = (uint32_t(y) * 977u + uint32_t(x)) * 64u + uint32_t(n);
          const float fx = float(x + c.RegionX) + 0.05f + 0.9f * Jitter(key * 3u);
          const float fy = float(y + c.RegionY) + 0.05f + 0.9f * Jitter(key * 3u + 1u);
          const float b = 0.4f + 0.2f * Jitter(key * 3u + 2u);
          const float colour[4] = {b, 0.9f * b, 0.8f * b, 0.0f};
          if (causticLayer)
            HandInCausticSampleXYZ(c.GetFilm(), SampleAt(c, fx, fy), -1, colour);
          else
            HandInSampleXYZ(c.GetFilm(), SampleAt(c, fx, fy), -1, colour, false, false);
        }
      }
    }
  }

  static void RemoveAll(Film& f) {
    for (uint32_t b = 0; b < f.cam->GetFilm().Buckets.Count; ++b) {
      RemovePrimaryFireflies(f.cam->GetFilm(), f.primary.data(), -1, b, true);
      RemoveCausticFireflies(f.cam->GetFilm(), f.caustic.data(), -1, b, true);
    }
  }

  // The primary layer as the resolve sees it: both halves plus the buffer.
  static void Resolved(const Film& f, int32_t x, int32_t y, float* out) {
    const uint64_t i = uint64_t{f.cam->GetFilm().PixelIndex(x, y)} * 4;
    const auto* a = static_cast<const float*>(f.cam->GetFilm().Channels[0].PrimaryBuffers[0].Data);
    const auto* b = static_cast<const float*>(f.cam->GetFilm().Channels[0].PrimaryBuffers[1].Data);
    for (int k = 0; k < 4; ++k) out[k] = a[i + k] + b[i + k] + f.primary[i + k];
  }
};

// An injected outlier, taken back out, leaves the film that was built without
// it, pixel by pixel, in every tap mode; the other kept samples stay.
TEST_F(FireflyTest, RemovingInjectedOutlierRestoresTheFilm) {
  const struct {
    FilmSetup f;
    int outliers;  // at one pixel, equally bright
    float ox, oy;  // position in bordered-image pixels
  } cases[] = {
      {{SettingsFilter::GAUSSIAN, 0, 0, 64, 48}, 1, 20.3f, 17.6f},
      {{SettingsFilter::MITCHELL, 0, 0, 64, 48}, 2, 31.5f, 12.5f},
      {{SettingsFilter::GAUSSIAN, 1, 0, 64, 48}, 1, 9.8f, 30.2f},
      // Pure mode: each sample's share of its pixel is its own tap, not a
      // corner's; with two equal outliers a wrong share leaves both.
      {{SettingsFilter::GAUSSIAN, 0, 1, 64, 48}, 2, 20.5f, 17.5f},
      {{SettingsFilter::GAUSSIAN, 0, 1, 64, 48}, 1, 40.2f, 8.9f},
      // Partial buckets at the right and bottom edges: offsets past the film
      // must not read (and remove) another pixel's kept samples.
      {{SettingsFilter::GAUSSIAN, 0, 0, 61, 45}, 1, 62.5f, 46.5f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << k.f.filter << " sub " << k.f.subKernels << " pure " << k.f.pure
                                    << " outliers " << k.outliers);
    Film with = Make(k.f);
    Film without = Make(k.f);
    Fill(*with.cam, 20);
    Fill(*without.cam, 20);
    const float bright[4] = {1000.0f, 900.0f, 800.0f, 0.0f};
    for (int n = 0; n < k.outliers; ++n)
      HandInSampleXYZ(with.cam->GetFilm(), SampleAt(*with.cam, k.ox, k.oy), -1, bright, false, false);
    RemoveAll(with);
    RemoveAll(without);
    for (float v : without.primary) ASSERT_EQ(v, 0.0f);
    int32_t differing = 0;
    for (int32_t y = 0; y < with.cam->RenderHeight; ++y) {
      for (int32_t x = 0; x < with.cam->RenderWidth; ++x) {
        float a[4], b[4];
        Resolved(with, x, y, a);
        Resolved(without, x, y, b);
        for (int l = 0; l < 4; ++l) {
          // Rounding of sums that held the outlier for a while.
          if (std::fabs(a[l] - b[l]) > 2e-3f) ++differing;
        }
      }
    }
    EXPECT_EQ(differing, 0);

    // The same through the resolve, which adds the firefly buffer itself.
    const int32_t w = with.cam->RenderWidth;
    std::vector<float> rowA(size_t(w) * 4), rowB(size_t(w) * 4);
    for (int32_t y = 0; y < with.cam->RenderHeight; ++y) {
      ResolveRowsAlt(with.cam->GetFilm(), rowA.data(), -1, y,
                     {.UseCaustic = false, .PrimaryFirefly = with.primary.data(), .ApplyColorGain = false});
      ResolveRowsAlt(without.cam->GetFilm(), rowB.data(), -1, y,
                     {.UseCaustic = false, .PrimaryFirefly = without.primary.data(), .ApplyColorGain = false});
      for (size_t i = 0; i < rowA.size(); ++i)
        ASSERT_NEAR(rowA[i], rowB[i], 1e-4f * (1.0f + std::fabs(rowB[i]))) << "row " << y << " lane " << i;
    }
  }
}

// The removal adds into the buffers: a second run removes the samples again.
TEST_F(FireflyTest, SecondRunRemovesAgain) {
  Film f = Make({SettingsFilter::GAUSSIAN, 0, 0, 64, 48});
  Fill(*f.cam, 20);
  const float bright[4] = {500.0f, 500.0f, 500.0f, 0.0f};
  HandInSampleXYZ(f.cam->GetFilm(), SampleAt(*f.cam, 12.5f, 12.5f), -1, bright, false, false);
  RemoveAll(f);
  const std::vector<float> once = f.primary;
  RemoveAll(f);
  double removed = 0.0;
  for (size_t i = 0; i < once.size(); ++i) {
    ASSERT_FLOAT_EQ(f.primary[i], 2.0f * once[i]);
    removed += once[i];
  }
  EXPECT_LT(removed, -1000.0);
}

// A pixel whose summed weight is below 16 keeps even a glaring sample.
TEST_F(FireflyTest, LightPixelsKeepTheirSamples) {
  Film f = Make({SettingsFilter::GAUSSIAN, 0, 0, 64, 48});
  Fill(*f.cam, 8);
  const float bright[4] = {1000.0f, 1000.0f, 1000.0f, 0.0f};
  HandInSampleXYZ(f.cam->GetFilm(), SampleAt(*f.cam, 20.5f, 20.5f), -1, bright, false, false);
  RemoveAll(f);
  for (float v : f.primary) ASSERT_EQ(v, 0.0f);
}

// Level 1: every lit pixel loses its kept samples, so the buffer is the
// negated splat of all of them. Levels above 1 act as 1; in particular black
// caustic splats with weight, which do not stand out, stay.
TEST_F(FireflyTest, LevelOneRemovesKeptSamplesAndHigherLevelsActAsOne) {
  EXPECT_EQ(FireflyFactor(0.0f), 3.0f);
  EXPECT_EQ(FireflyFactor(1.0f), 0.0f);
  EXPECT_EQ(FireflyFactor(7.0f), 0.0f);
  EXPECT_LT(FireflyFactor(-0.5f), 0.0f);
  EXPECT_LT(FireflyFactor(std::nanf("")), 0.0f);

  Film f = Make({SettingsFilter::GAUSSIAN, 0, 0, 64, 48});
  Fill(*f.cam, 20);
  f.cam->AddRayCount(50);
  const float black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int n = 0; n < 3; ++n) HandInCausticSampleXYZ(f.cam->GetFilm(), SampleAt(*f.cam, 30.5f, 30.5f, 2.0f), -1, black);

  // Expected: every kept primary sample, negated, splatted at its position.
  std::vector<float> expected(f.primary.size(), 0.0f);
  const auto* top = reinterpret_cast<const float*>(f.cam->GetFilm().Channels[0].TopSamples2[0]);
  const auto* accum = static_cast<const float*>(f.cam->GetFilm().Channels[0].PrimaryBuffers[0].Data);
  for (int32_t y = 0; y < f.cam->RenderHeight; ++y) {
    for (int32_t x = 0; x < f.cam->RenderWidth; ++x) {
      // Edge pixels lose taps and may stay below the weight of 16.
      if (accum[uint64_t{f.cam->GetFilm().PixelIndex(x, y)} * 4 + 3] < 16.0f) continue;
      const float* rec = top + (uint64_t(y) * uint64_t(f.cam->RenderWidth) + uint64_t(x)) * 12;
      for (int i = 0; i < 2; ++i) {
        const float neg[4] = {-rec[4 * i], -rec[4 * i + 1], -rec[4 * i + 2], -rec[4 * i + 3]};
        SplatColorLocked(f.cam->GetFilm(), expected.data(), rec[8 + 2 * i], rec[9 + 2 * i], neg, x, y);
      }
    }
  }

  gSettings.RemoveFireFlies = 1.0f;
  RemoveAll(f);
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(f.primary[i], expected[i], 1e-5f) << i;
  for (float v : f.caustic) ASSERT_EQ(v, 0.0f);

  for (float level : {1.5f, 100.0f}) {
    SCOPED_TRACE(level);
    Film g{nullptr, std::vector<float>(f.primary.size(), 0.0f), std::vector<float>(f.caustic.size(), 0.0f)};
    g.cam = std::move(f.cam);
    gSettings.RemoveFireFlies = level;
    RemoveAll(g);
    EXPECT_EQ(0, std::memcmp(g.primary.data(), f.primary.data(), f.primary.size() * sizeof(float)));
    for (float v : g.caustic) ASSERT_EQ(v, 0.0f);
    f.cam = std::move(g.cam);
  }

  // A negative level switches the removal off.
  gSettings.RemoveFireFlies = -1.0f;
  std::vector<float> before = f.primary;
  RemoveAll(f);
  EXPECT_EQ(before, f.primary);
}

// Caustic layer: a splat that is its pixel's only light goes; a pixel of many
// similar splats keeps them; the buffer takes back exactly what was added.
TEST_F(FireflyTest, CausticSoleLightIsRemoved) {
  Film f = Make({SettingsFilter::GAUSSIAN, 0, 0, 64, 48});
  f.cam->AddRayCount(100);
  Fill(*f.cam, 6, true);
  const uint64_t lone = uint64_t{f.cam->GetFilm().PixelIndex(10, 40)} * 4;
  const auto* caustic = static_cast<const float*>(f.cam->GetFilm().Channels[0].CausticBuffers[0].Data);
  RemoveAll(f);
  for (float v : f.caustic) ASSERT_EQ(v, 0.0f);

  // A lone splat on an otherwise dark film.
  Film g = Make({SettingsFilter::GAUSSIAN, 0, 0, 64, 48});
  g.cam->AddRayCount(100);
  const float light[4] = {5.0f, 4.0f, 3.0f, 0.0f};
  HandInCausticSampleXYZ(g.cam->GetFilm(), SampleAt(*g.cam, 10.5f, 40.5f), -1, light);
  caustic = static_cast<const float*>(g.cam->GetFilm().Channels[0].CausticBuffers[0].Data);
  EXPECT_GT(caustic[lone], 0.0f);
  RemoveAll(g);
  for (size_t i = 0; i < g.caustic.size(); ++i) ASSERT_NEAR(g.caustic[i] + caustic[i], 0.0f, 1e-6f) << i;
  for (float v : g.primary) ASSERT_EQ(v, 0.0f);
}

// A film pixel being written (all-ones lane) reads as zero: its weight is
// then below 16 and nothing is taken from it.
TEST_F(FireflyTest, LockedPixelReadsAsZero) {
  Film f = Make({SettingsFilter::BOX, 0, 0, 64, 48});
  Fill(*f.cam, 20);
  const float bright[4] = {1000.0f, 1000.0f, 1000.0f, 0.0f};
  HandInSampleXYZ(f.cam->GetFilm(), SampleAt(*f.cam, 20.5f, 20.5f), -1, bright, false, false);
  auto* accum = static_cast<uint32_t*>(f.cam->GetFilm().Channels[0].PrimaryBuffers[0].Data);
  uint32_t& lane = accum[uint64_t{f.cam->GetFilm().PixelIndex(20, 20)} * 4 + 1];
  const uint32_t saved = lane;
  lane = 0xFFFFFFFFu;
  RemoveAll(f);
  for (float v : f.primary) ASSERT_EQ(v, 0.0f);
  lane = saved;
  RemoveAll(f);
  EXPECT_LT(f.primary[uint64_t{f.cam->GetFilm().PixelIndex(20, 20)} * 4], -900.0f);
}

}  // namespace
