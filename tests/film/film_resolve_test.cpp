#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"

namespace {

// sRGB (D65) to XYZ, the published inverse of the resolve's matrix.
void RgbToXyz(const float* rgb, double* xyz) {
  xyz[0] = 0.4124564 * rgb[0] + 0.3575761 * rgb[1] + 0.1804375 * rgb[2];
  xyz[1] = 0.2126729 * rgb[0] + 0.7151522 * rgb[1] + 0.0721750 * rgb[2];
  xyz[2] = 0.0193339 * rgb[0] + 0.1191920 * rgb[1] + 0.9503041 * rgb[2];
}

CameraRay SampleAt(const CameraSampler& c, float px, float py, float weight = 1.0f, uint8_t target = 0) {
  CameraRay r = filmtest::SampleAt(c, px, py, weight);
  r.filmTarget = target;
  return r;
}

using ResolveFn = void (*)(const Film&, float*, int32_t, int32_t, const ResolveOptions&);

class ResolveTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;
  std::vector<float> row;

  void Make(bool caustics = false) {
    gSettings.CausticUseParticles = caustics ? 1 : 0;
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(cam->GetFilm().Channels[0].PrimaryBuffers[0].Data, nullptr);
    ASSERT_NE(cam->GetFilm().Channels[0].PrimaryBuffers[1].Data, nullptr);
    if (caustics) {
      ASSERT_NE(cam->GetFilm().Channels[0].CausticBuffers[0].Data, nullptr);
    }
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    b.PrimaryGain = 1.0f;
    b.CausticGain = 1.0f;
    // 4 pixels of slack after the row to catch writes past FilmWidth.
    row.assign(4 * (static_cast<size_t>(cam->RenderWidth) + 4), -7.0f);
  }
  float* Entry(void* buffer, int32_t x, int32_t y) {
    return static_cast<float*>(buffer) + cam->GetFilm().PixelIndex(x, y) * 4;
  }
  void Set(void* buffer, int32_t x, int32_t y, float a, float b, float c, float w) {
    float* e = Entry(buffer, x, y);
    e[0] = a, e[1] = b, e[2] = c, e[3] = w;
  }
  const float* Resolve(ResolveFn fn, int32_t y, int32_t type = 0, bool gain = false, bool primary = true,
                       bool caustic = true, const float* pff = nullptr, const float* cff = nullptr) {
    ResolveOptions o;
    o.UsePrimary = primary;
    o.UseCaustic = caustic;
    o.PrimaryFirefly = pff;
    o.CausticFirefly = cff;
    o.ApplyColorGain = gain;
    o.FinishingType = type;
    fn(cam->GetFilm(), row.data(), -1, y, o);
    return row.data();
  }
  const FilmChannel& Main() const { return cam->GetFilm().Channels[0]; }
};

// XYZ handed in to sRGB out: D65 white is (1, 1, 1), the sRGB primaries
// and white come back as themselves.
TEST_F(ResolveTest, XyzHandInResolvesToSrgb) {
  Make();
  struct Case {
    float xyz[3];
    float rgb[3];
  } cases[] = {
      {{0.95047f, 1.0f, 1.08883f}, {1, 1, 1}},
      {{0.4124564f, 0.2126729f, 0.0193339f}, {1, 0, 0}},
      {{0.3575761f, 0.7151522f, 0.1191920f}, {0, 1, 0}},
      {{0.1804375f, 0.0721750f, 0.9503041f}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    ClearFilm(cam->GetFilm(), false, false);
    const float colour[4] = {c.xyz[0], c.xyz[1], c.xyz[2], 0.0f};
    HandInSampleXYZ(cam->GetFilm(), SampleAt(*cam, 10.5f, 7.5f), -1, colour, false, false);
    const float* p = Resolve(ResolveRows, 7) + 4 * 10;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.rgb[k], 1e-4) << c.xyz[0] << " lane " << k;
    EXPECT_EQ(p[3], 0.0f);
  }
}

// Equal energy at every wavelength, handed in through the spectral hand-in,
// is illuminant E: chromaticity (1/3, 1/3).
TEST_F(ResolveTest, FlatSpectrumIsEqualEnergyWhite) {
  gSettings.EnableSpectralMode = 1;
  BuildSpectralTables(gFrame, gSettings);
  ASSERT_EQ(gFrame.SpectralMode, 1);
  Make();
  const SpectralXYZTable& t = *gFrame.SpectralTable;
  constexpr int kBatches = 256;
  for (int j = 0; j < kBatches; ++j) {
    float wl[8];
    for (int l = 0; l < 8; ++l) {
      const float u = (static_cast<float>(j * 8 + l) + 0.5f) / (8.0f * kBatches);
      wl[l] = t.lo[l] + (t.hi[l] - t.lo[l]) * u;
    }
    SpectrumSample s{Spectrum8(1.0f), Spectrum8(wl[0], wl[1], wl[2], wl[3], wl[4], wl[5], wl[6], wl[7])};
    HandInSample(cam->GetFilm(), SampleAt(*cam, 20.5f, 9.5f), -1, s, false, false);
  }
  const float* p = Resolve(ResolveRows, 9) + 4 * 20;
  double xyz[3];
  RgbToXyz(p, xyz);
  const double sum = xyz[0] + xyz[1] + xyz[2];
  ASSERT_GT(sum, 0.0);
  EXPECT_NEAR(xyz[0] / sum, 1.0 / 3.0, 1e-3);
  EXPECT_NEAR(xyz[1] / sum, 1.0 / 3.0, 1e-3);
}

// Samples of both pass halves resolve to their weighted mean colour, on every
// pixel the filter reached; untouched pixels stay black.
TEST_F(ResolveTest, HandInsResolveToWeightedMean) {
  gSettings.ReconstructionFilter = SettingsFilter::GAUSSIAN;
  Make();
  struct S {
    float rgb[3];
    float w;
    uint8_t half;
  } samples[] = {{{1.0f, 0.5f, 0.25f}, 1.0f, 0}, {{0.2f, 0.4f, 2.0f}, 3.0f, 1}, {{0.0f, 1.0f, 0.0f}, 0.5f, 1}};
  double mean[3] = {0, 0, 0}, wsum = 0;
  for (const S& s : samples) {
    const float c[4] = {s.rgb[0] * s.w, s.rgb[1] * s.w, s.rgb[2] * s.w, 0.0f};
    HandInSampleXYZ(cam->GetFilm(), SampleAt(*cam, 30.25f, 20.75f, s.w, s.half), -1, c, false, false);
    for (int k = 0; k < 3; ++k) mean[k] += s.rgb[k] * s.w;
    wsum += s.w;
  }
  int reached = 0;
  for (int32_t y = 0; y < cam->RenderHeight; ++y) {
    const float* r = Resolve(ResolveRowsAlt, y);
    for (int32_t x = 0; x < cam->RenderWidth; ++x) {
      const float* p = r + 4 * x;
      if (Entry(Main().PrimaryBuffers[0].Data, x, y)[3] == 0.0f &&
          Entry(Main().PrimaryBuffers[1].Data, x, y)[3] == 0.0f) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(p[k], 0.0f) << x << "," << y;
        continue;
      }
      ++reached;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], mean[k] / wsum, 1e-5) << x << "," << y;
      EXPECT_NEAR(p[3], 1.0f, 1e-5);
    }
  }
  EXPECT_GT(reached, 1);
}

// The caustic layer is scaled by CausticGain / PathCount and gated by its
// weight sum against the threshold (4 with a caustic firefly buffer, else 0).
TEST_F(ResolveTest, CausticLayerScaledByPathCount) {
  Make(true);
  cam->GetFilm().ColorBlock.CausticGain = 2.0f;
  std::vector<float> cff(uint64_t{cam->GetFilm().PixelCount} * 4, 0.0f);
  struct Case {
    uint64_t paths;
    float weight;       // caustic buffer weight
    float fireflyWeight;
    bool withFirefly;
    float expected;  // red of the pixel
  } cases[] = {
      {4, 1.0f, 0.0f, false, 2.0f * 8.0f / 4.0f},
      {3, 0.25f, 0.0f, false, 2.0f * 8.0f / 3.0f},
      {0, 1.0f, 0.0f, false, 0.0f},
      {4, 3.0f, 1.0f, true, 0.0f},  // sum 4: not above the threshold
      {4, 3.0f, 1.5f, true, 2.0f * 8.0f / 4.0f},
      {4, 0.0f, 0.0f, false, 0.0f},
  };
  for (const Case& c : cases) {
    ClearFilm(cam->GetFilm(), false, false);
    cam->AddRayCount(c.paths);
    Set(Main().CausticBuffers[0].Data, 5, 3, 8.0f, 0.0f, 0.0f, c.weight);
    Set(cff.data(), 5, 3, 0.0f, 0.0f, 0.0f, c.fireflyWeight);
    const float* p = Resolve(ResolveRowsAlt, 3, 0, false, true, true, nullptr, c.withFirefly ? cff.data() : nullptr);
    EXPECT_FLOAT_EQ(p[4 * 5], c.expected) << c.paths << " " << c.weight;
    // Primary untouched: caustics alone.
    EXPECT_EQ(p[4 * 4], 0.0f);
  }
  // With no paths even an infinite caustic entry adds nothing.
  ClearFilm(cam->GetFilm(), false, false);
  Set(Main().CausticBuffers[0].Data, 5, 3, std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 1.0f);
  Set(Main().PrimaryBuffers[0].Data, 5, 3, 1.0f, 1.0f, 1.0f, 1.0f);
  const float* p = Resolve(ResolveRowsAlt, 3);
  EXPECT_EQ(p[4 * 5], 1.0f);
  // useCaustic false drops the layer, usePrimary false the primary.
  cam->AddRayCount(1);
  EXPECT_EQ(Resolve(ResolveRowsAlt, 3, 0, false, true, false)[4 * 5], 1.0f);
  Set(Main().CausticBuffers[0].Data, 5, 3, 3.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_EQ(Resolve(ResolveRowsAlt, 3, 0, false, false, true)[4 * 5], 6.0f);
}

// A held entry (all-ones lane) counts as zero; the other half still counts.
TEST_F(ResolveTest, LockedEntriesReadAsZero) {
  Make(true);
  cam->AddRayCount(1);
  const uint32_t held = 0xFFFFFFFFu;
  for (int lane = 0; lane < 4; ++lane) {
    ClearFilm(cam->GetFilm(), false, false);
    cam->AddRayCount(1);
    Set(Main().PrimaryBuffers[0].Data, 6, 2, 9.0f, 9.0f, 9.0f, 1.0f);
    std::memcpy(Entry(Main().PrimaryBuffers[0].Data, 6, 2) + lane, &held, 4);
    Set(Main().PrimaryBuffers[1].Data, 6, 2, 2.0f, 4.0f, 6.0f, 2.0f);
    Set(Main().PrimaryBuffers[0].Data, 7, 2, 4.0f, 4.0f, 4.0f, 1.0f);  // pair neighbour: must not catch the lock
    Set(Main().CausticBuffers[0].Data, 7, 2, 1.0f, 1.0f, 1.0f, 1.0f);
    std::memcpy(Entry(Main().CausticBuffers[0].Data, 7, 2) + lane, &held, 4);
    const float* p = Resolve(ResolveRowsAlt, 2);
    EXPECT_FLOAT_EQ(p[4 * 6 + 0], 1.0f) << lane;
    EXPECT_FLOAT_EQ(p[4 * 6 + 1], 2.0f) << lane;
    EXPECT_FLOAT_EQ(p[4 * 6 + 2], 3.0f) << lane;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p[4 * 7 + k], 4.0f) << lane;
  }
}

// The firefly buffer of the primary layer adds to the halves, unlocked.
TEST_F(ResolveTest, PrimaryFireflyBufferAdds) {
  Make();
  std::vector<float> pff(uint64_t{cam->GetFilm().PixelCount} * 4, 0.0f);
  Set(Main().PrimaryBuffers[0].Data, 1, 1, 1.0f, 0.0f, 0.0f, 1.0f);
  Set(pff.data(), 1, 1, 3.0f, 0.0f, 0.0f, 1.0f);
  Set(pff.data(), 2, 1, 0.0f, 5.0f, 0.0f, 0.5f);
  const float* p = Resolve(ResolveRowsAlt, 1, 0, false, true, false, pff.data());
  EXPECT_FLOAT_EQ(p[4], 2.0f);
  EXPECT_FLOAT_EQ(p[9], 10.0f);
  // usePrimary false: the firefly buffer alone.
  p = Resolve(ResolveRowsAlt, 1, 0, false, false, false, pff.data());
  EXPECT_FLOAT_EQ(p[4], 3.0f);
}

// ResolveRows never gives negatives; ResolveRowsAlt keeps them without a
// clamping stage.
TEST_F(ResolveTest, NegativesClampedOnlyInSpectralResolve) {
  Make();
  Set(Main().PrimaryBuffers[0].Data, 3, 4, -1.0f, 2.0f, 0.5f, 1.0f);
  const float* p = Resolve(ResolveRowsAlt, 4);
  EXPECT_EQ(p[12], -1.0f);
  EXPECT_EQ(p[13], 2.0f);
  EXPECT_EQ(p[15], 1.0f);
  Set(Main().PrimaryBuffers[0].Data, 4, 4, 1.0f, 0.0f, 0.0f, 1.0f);
  p = Resolve(ResolveRows, 4);
  for (int k = 0; k < 4; ++k) EXPECT_GE(p[12 + k], 0.0f);
  // Pure X: its sRGB green is negative before the clamp.
  EXPECT_FLOAT_EQ(p[16], 3.2404542f);
  EXPECT_EQ(p[17], 0.0f);
  EXPECT_FLOAT_EQ(p[18], 0.0556434f);
}

// Gain without the colour stage: v x exposure x ColorGain x WhiteBalance;
// applyColorGain false drops exposure and ColorGain.
TEST_F(ResolveTest, GainWithoutColorStage) {
  Make();
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  cam->GetFilm().ExposureScale = 0.5f;
  for (int k = 0; k < 4; ++k) b.ColorGain[k] = 2.0f + k, b.WhiteBalance[k] = 1.0f + 0.5f * k;
  Set(Main().PrimaryBuffers[0].Data, 0, 0, 1.0f, 1.0f, 1.0f, 1.0f);
  const float* p = Resolve(ResolveRowsAlt, 0, 0, true);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(p[k], 0.5f * (2.0f + k) * (1.0f + 0.5f * k)) << k;
  p = Resolve(ResolveRowsAlt, 0, 0, false);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(p[k], 1.0f + 0.5f * k) << k;
}

double Lum(const float* v) { return 0.212671 * v[0] + 0.71516 * v[1] + 0.072169 * v[2]; }

// Colour stage: the white balance keeps luminance, the gain follows, highlight
// compression of 1 changes nothing and below 1 compresses.
TEST_F(ResolveTest, ColorStage) {
  Make();
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  Set(Main().PrimaryBuffers[0].Data, 0, 0, 0.3f, 0.6f, 0.9f, 1.0f);
  Set(Main().PrimaryBuffers[0].Data, 1, 0, 1.0f, 0.0f, 0.0f, 1.0f);
  const float* p = Resolve(ResolveRowsAlt, 0, kFinishColor);
  EXPECT_FLOAT_EQ(p[0], 0.3f);
  EXPECT_FLOAT_EQ(p[2], 0.9f);

  b.WhiteBalance[0] = 1.5f, b.WhiteBalance[1] = 1.0f, b.WhiteBalance[2] = 0.5f;
  const float in[3] = {0.3f, 0.6f, 0.9f};
  p = Resolve(ResolveRowsAlt, 0, kFinishColor);
  EXPECT_NEAR(Lum(p), Lum(in), 1e-6);
  EXPECT_GT(p[0] / p[2], in[0] / in[2]);  // hue moved towards red
  // A balance that zeroes the luminance gives black.
  b.WhiteBalance[0] = 0.0f, b.WhiteBalance[1] = 0.0f, b.WhiteBalance[2] = 0.0f;
  p = Resolve(ResolveRowsAlt, 0, kFinishColor);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(p[4 + k], 0.0f);

  b.WhiteBalance[0] = b.WhiteBalance[1] = b.WhiteBalance[2] = 1.0f;
  cam->GetFilm().ExposureScale = 2.0f;
  for (float h : {1.0f, 0.5f, 0.0f, -1.0f}) {
    b.HighlightCompress = h;
    p = Resolve(ResolveRowsAlt, 0, kFinishColor, true);
    const float v = 2.0f * 0.9f;
    const float expected = h > 0.0f ? v * (1.0f + h * v) / (1.0f + v) : v;
    EXPECT_FLOAT_EQ(p[2], expected) << h;
  }
  // The stage clamps negatives, also in the plain resolve.
  b.HighlightCompress = 1.0f;
  Set(Main().PrimaryBuffers[0].Data, 2, 0, -1.0f, 0.5f, 0.0f, 1.0f);
  p = Resolve(ResolveRowsAlt, 0, kFinishColor, false);
  EXPECT_EQ(p[8], 0.0f);
  EXPECT_EQ(p[9], 0.5f);
}

// Tone and curves come from the finishing stages at the pixel's place, with
// the final clamp once an operator is on.
TEST_F(ResolveTest, ToneStageFollowsColorStage) {
  Make();
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  b.OperatorType = 1;
  b.ReinhardWhiteInv2 = 0.0f;
  b.Vignette = 0.5f;
  b.HighlightCompress = 0.5f;
  for (int32_t x = 0; x < cam->RenderWidth; ++x)
    Set(Main().PrimaryBuffers[0].Data, x, 5, 3.0f, 1.0f + 0.1f * x, 0.5f, 1.0f);
  std::vector<float> expected(4 * static_cast<size_t>(cam->RenderWidth));
  Resolve(ResolveRowsAlt, 5, kFinishColor);
  std::memcpy(expected.data(), row.data(), expected.size() * sizeof(float));
  FinishRow(cam->GetFilm(), expected.data(), 5, kFinishTone);
  const float* p = Resolve(ResolveRowsAlt, 5, kFinishColor | kFinishTone);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(p[i], expected[i]) << i;
    EXPECT_LE(p[i], 1.0f);
    EXPECT_GE(p[i], 0.0f);
  }
}

// Out-of-range finishing types leave the buffer alone; channels and rows from
// outside the film, and the missing second eye, read as zeros; nothing is
// written past FilmWidth.
TEST_F(ResolveTest, RangesAndRowEnd) {
  gSettings.ImageSizeX = 63;  // an odd width ends on half a tile pair
  Make();
  const int32_t w = cam->RenderWidth;
  ASSERT_EQ(w % 2, 1);
  for (int32_t x = 0; x < w; ++x) Set(Main().PrimaryBuffers[0].Data, x, 0, 1.0f, 2.0f, 3.0f, 1.0f);
  const float* p = Resolve(ResolveRowsAlt, 0);
  EXPECT_EQ(p[4 * (w - 1) + 2], 3.0f);
  for (size_t i = 4 * static_cast<size_t>(w); i < row.size(); ++i) EXPECT_EQ(p[i], -7.0f);

  for (int32_t type : {8, 9, -1, 1000}) {
    std::fill(row.begin(), row.end(), -7.0f);
    ResolveRowsAlt(cam->GetFilm(), row.data(), -1, 0, {.FinishingType = type});
    for (float v : row) ASSERT_EQ(v, -7.0f) << type;
  }
  struct Bad {
    int32_t channel, y;
    bool firstEye;
  } bad[] = {{-2, 0, true}, {32, 0, true}, {1 << 30, 0, true}, {-1, -1, true}, {-1, cam->RenderHeight, true},
             {-1, 1 << 30, true}, {-1, 0, false}, {0, 0, true}};
  for (const Bad& c : bad) {
    std::fill(row.begin(), row.end(), -7.0f);
    ResolveRowsAlt(cam->GetFilm(), row.data(), c.channel, c.y, {.FirstEye = c.firstEye, .ApplyColorGain = false});
    for (int32_t i = 0; i < 4 * w; ++i) ASSERT_EQ(row[i], 0.0f) << c.channel << " " << c.y;
  }
}

}  // namespace
