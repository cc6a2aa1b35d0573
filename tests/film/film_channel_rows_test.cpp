#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

constexpr int32_t kNormals = 0;  // output channel 0: kind 9 ("NRM")
constexpr int32_t kDepth = 1;    // output channel 1: kind 3 ("DEPTH")

struct Rgba {
  float r, g, b, a;
};

void ExpectColour(const float* p, Rgba e, const char* what) {
  EXPECT_NEAR(p[0], e.r, 1e-6) << what;
  EXPECT_NEAR(p[1], e.g, 1e-6) << what;
  EXPECT_NEAR(p[2], e.b, 1e-6) << what;
  EXPECT_NEAR(p[3], e.a, 1e-6) << what;
}

class ChannelRowsTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;
  std::vector<float> out;

  void Make() {
    gSettings.SaveAOV = 1;
    gSettings.NumChannels = 2;
    gSettings.Channels[0].type = 9;
    gSettings.Channels[1].type = 3;
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    ASSERT_EQ(level, 0);
    ASSERT_EQ(cam->GetFilm().Channels[kNormals + 1].BytesPerPixel, 16u);
    ASSERT_EQ(cam->GetFilm().Channels[kDepth + 1].BytesPerPixel, 8u);
    out.assign(4 * static_cast<size_t>(cam->RenderWidth), -7.0f);
  }
  float* Entry(int32_t channel, int32_t x, int32_t y, bool second = false) {
    const FilmChannel& c = cam->GetFilm().Channels[channel + 1];
    return static_cast<float*>(second ? c.PrimaryBuffers[1].Data : c.PrimaryBuffers[0].Data) +
           cam->GetFilm().PixelIndex(x, y) * (c.BytesPerPixel / 4);
  }
  void Set(int32_t channel, int32_t x, int32_t y, std::initializer_list<float> v, bool second = false) {
    float* e = Entry(channel, x, y, second);
    for (float f : v) *e++ = f;
  }
};

TEST_F(ChannelRowsTest, ReadChannelRowAverages) {
  Make();
  Set(kNormals, 0, 3, {6.0f, 8.0f, 0.0f, 2.0f});
  Set(kNormals, 1, 3, {1.0f, 1.0f, 1.0f, 0.0f});  // no weight
  Set(kNormals, 2, 3, {6.0f, 8.0f, 0.0f, 2.0f});
  const uint32_t held = 0xFFFFFFFFu;
  std::memcpy(Entry(kNormals, 2, 3) + 1, &held, 4);
  ReadChannelRow(cam->GetFilm(), out.data(), kNormals, 3, false, true);
  ExpectColour(&out[0], {3, 4, 0, 1}, "average");
  ExpectColour(&out[4], {0, 0, 0, 0}, "empty");
  ExpectColour(&out[8], {0, 0, 0, 0}, "held");
  ReadChannelRow(cam->GetFilm(), out.data(), kNormals, 3, true, true);
  ExpectColour(&out[0], {0.6f, 0.8f, 0, 0.2f}, "unit");
  ExpectColour(&out[4], {0, 0, 0, 0}, "empty stays 0");

  // Wrong pixel size, channels and rows outside the film, missing eye: zeros.
  struct Bad {
    int32_t channel, row;
    bool firstEye;
  } bad[] = {{kDepth, 3, true}, {5, 3, true}, {32, 3, true}, {-2, 3, true}, {kNormals, -1, true},
             {kNormals, cam->RenderHeight, true}, {kNormals, 3, false}};
  for (const Bad& c : bad) {
    std::fill(out.begin(), out.end(), -7.0f);
    ReadChannelRow(cam->GetFilm(), out.data(), c.channel, c.row, true, c.firstEye);
    for (float v : out) ASSERT_EQ(v, 0.0f) << c.channel << " " << c.row;
  }
}

// A value handed in through the film reads back as itself wherever the
// filter put weight.
TEST_F(ChannelRowsTest, ReadScalarChannelRow) {
  gSettings.ReconstructionFilter = SettingsFilter::GAUSSIAN;
  Make();
  CameraRay r;
  r.filmU = 12.3f / static_cast<float>(cam->FullWidth);
  r.filmV = 6.6f / static_cast<float>(cam->FullHeight);
  r.pixelCol = 12 - cam->RegionX;
  r.pixelRow = 6 - cam->RegionY;
  r.filmTarget = 0;
  r.bucketIndex = 0;
  r.sampleScale = 1.0f;
  r.time = 0.5f;
  HandInValue(cam->GetFilm(), r, kDepth, 5.0f, false, false);
  HandInValue(cam->GetFilm(), r, kDepth, 7.0f, false, false);
  int reached = 0;
  for (int32_t y = 0; y < cam->RenderHeight; ++y) {
    ReadScalarChannelRow(cam->GetFilm(), out.data(), kDepth, y, true);
    for (int32_t x = 0; x < cam->RenderWidth; ++x) {
      if (Entry(kDepth, x, y)[1] == 0.0f) {
        ASSERT_EQ(out[x], 0.0f);
        continue;
      }
      ++reached;
      EXPECT_NEAR(out[x], 6.0f, 1e-5) << x << "," << y;
    }
  }
  EXPECT_GT(reached, 1);

  const uint32_t held = 0xFFFFFFFFu;
  std::memcpy(Entry(kDepth, 12, 6), &held, 4);
  ReadScalarChannelRow(cam->GetFilm(), out.data(), kDepth, 6, true);
  EXPECT_EQ(out[12], 0.0f);
  for (int32_t channel : {kNormals, -1, 2, 40, -5}) {
    std::fill(out.begin(), out.end(), -7.0f);
    ReadScalarChannelRow(cam->GetFilm(), out.data(), channel, 6, true);
    for (int32_t x = 0; x < cam->RenderWidth; ++x) ASSERT_EQ(out[x], 0.0f) << channel;
  }
}

TEST(ColourRamps, HeatSnrAndValue) {
  struct Case {
    float v;
    Rgba c;
  };
  const Case heat[] = {{-1, {0, 0, 0, 1}}, {0, {0, 0, 0, 1}},     {0.25f, {0, 0, 0.5f, 1}}, {0.5f, {0, 0, 1, 1}},
                       {1, {0, 1, 0, 1}},  {1.5f, {0.5f, 1, 0, 1}}, {2, {1, 1, 0, 1}},       {3, {1, 0, 1, 1}},
                       {3.5f, {1, 0, 0.5f, 1}}, {4, {1, 0, 0, 1}},   {100, {1, 0, 0, 1}},     {NAN, {0, 0, 0, 1}}};
  float p[4];
  for (const Case& c : heat) {
    HeatRamp(c.v, p);
    ExpectColour(p, c.c, ("heat " + std::to_string(c.v)).c_str());
  }
  const Case value[] = {{-1, {0, 0, 0, 1}}, {0.1f, {0, 0.5f, 0, 1}}, {0.2f, {0, 1, 0, 1}}, {0.4f, {0, 1, 1, 1}},
                        {0.6f, {0, 0, 1, 1}}, {0.8f, {1, 1, 0, 1}},  {1, {1, 0, 0, 1}},    {7, {1, 0, 0, 1}}};
  for (const Case& c : value) {
    ValueRamp(c.v, p);
    ExpectColour(p, c.c, ("value " + std::to_string(c.v)).c_str());
  }
  struct Snr {
    float s, avr;
    Rgba c;
  } snr[] = {{21, 21, {0, 1, 0, 1}},   {21, 5, {0, 1, 0, 1}},    {20, 21, {1, 0, 0, 1}},  {-50, 21, {1, 0, 0, 1}},
             {20.5f, 21, {1, 0, 1, 1}}, {35, 40, {0, 0, 1, 1}},   {37.5f, 40, {0, 1, 1, 1}}, {40, 40, {0, 1, 0, 1}},
             {50, 40, {0.5f, 1, 0.5f, 1}}, {60, 40, {1, 1, 1, 1}}, {90, 40, {1, 1, 1, 1}}};
  for (const Snr& c : snr) {
    SnrRamp(c.s, c.avr, p);
    ExpectColour(p, c.c, ("snr " + std::to_string(c.s)).c_str());
  }
}

TEST_F(ChannelRowsTest, SnrAndRampRowsUseSettings) {
  gSettings.AvrNoise = 10.0f;  // at most 21 counts
  Make();
  std::vector<float> in(static_cast<size_t>(cam->RenderWidth), 21.0f);
  ViewSnrRow(cam->GetFilm(), out.data(), in.data());
  for (int32_t x = 0; x < cam->RenderWidth; ++x) ExpectColour(&out[4 * x], {0, 1, 0, 1}, "21 dB");
  in.assign(in.size(), 0.4f);
  ViewRampRow(cam->GetFilm(), out.data(), in.data());
  ExpectColour(&out[4 * (cam->RenderWidth - 1)], {0, 1, 1, 1}, "ramp");
}

// Summed weight of both halves per pass through the heat ramp.
TEST_F(ChannelRowsTest, SampleDensityView) {
  Make();
  Set(-1, 4, 2, {1, 1, 1, 3.0f});
  Set(-1, 4, 2, {1, 1, 1, 1.0f}, true);
  Set(-1, 5, 2, {1, 1, 1, 2.0f});
  const uint32_t held = 0xFFFFFFFFu;
  std::memcpy(Entry(-1, 5, 2, true), &held, 4);
  ViewSampleDensityRow(cam->GetFilm(), out.data(), -1, 2, 4, true);
  ExpectColour(&out[16], {0, 1, 0, 1}, "weight equals passes");
  ExpectColour(&out[20], {0, 0, 1, 1}, "held half counts 0");
  ExpectColour(&out[0], {0, 0, 0, 1}, "no samples");
  ViewSampleDensityRow(cam->GetFilm(), out.data(), -1, 2, 0, true);  // passes taken as 1
  ExpectColour(&out[16], {1, 0, 0, 1}, "no passes");
  ViewSampleDensityRow(cam->GetFilm(), out.data(), 77, 2, 4, true);
  ExpectColour(&out[16], {0, 0, 0, 1}, "bad channel");
}

TEST_F(ChannelRowsTest, SampleBudgetView) {
  Make();
  ASSERT_EQ(cam->GetFilm().Budget.Map, nullptr);
  ViewSampleBudgetRow(cam->GetFilm(), out.data(), 1);
  for (int32_t x = 0; x < cam->RenderWidth; ++x) ExpectColour(&out[4 * x], {0, 1, 0, 1}, "no budget");

  gSettings.UseImageNoiseAdaptation = 1;
  Make();
  ASSERT_NE(cam->GetFilm().Budget.Map, nullptr);
  float* map = cam->GetFilm().Budget.Map;
  const float rays = static_cast<float>(gSettings.RaysPerPixel);
  map[cam->GetFilm().BudgetIndex(0, 1)] = -1e30f;
  map[cam->GetFilm().BudgetIndex(1, 1)] = 1e30f;
  map[cam->GetFilm().BudgetIndex(2, 1)] = rays;
  map[cam->GetFilm().BudgetIndex(3, 1)] = -2.0f * rays;
  map[cam->GetFilm().BudgetIndex(4, 1)] = 0.0f;
  ViewSampleBudgetRow(cam->GetFilm(), out.data(), 1);
  ExpectColour(&out[0], {0, 0, 0, 1}, "finished");
  ExpectColour(&out[4], {1, 0, 0, 1}, "marked");
  ExpectColour(&out[8], {0, 1, 0, 1}, "full budget");
  ExpectColour(&out[12], {1, 1, 0, 1}, "negative budget");
  ExpectColour(&out[16], {0, 0, 0, 1}, "none left");
}

// The bin views blend the cells' cumulative tables and mix the bin colours.
TEST_F(ChannelRowsTest, TimeAndSpectralBinViews) {
  Make();
  ASSERT_EQ(cam->GetFilm().TimeBins.Cdf, nullptr);
  ViewTimeBinsRow(cam->GetFilm(), out.data(), 0);
  ExpectColour(&out[0], {1, 1, 1, 0}, "no time table");
  ViewSpectralBinsRow(cam->GetFilm(), out.data(), 0);
  ExpectColour(&out[0], {1, 1, 1, 0}, "no spectral table");

  gSettings.UseTimeAdaptation = 1;
  gSettings.UseSpectrumAdaptation = 1;
  gSettings.EnableSpectralMode = 1;
  Make();
  ASSERT_NE(cam->GetFilm().TimeBins.Cdf, nullptr);
  ASSERT_NE(cam->GetFilm().SpectralBins.Cdf, nullptr);
  // Fresh tables are uniform: the mean of the eight bin colours.
  ViewTimeBinsRow(cam->GetFilm(), out.data(), 5);
  const Rgba uniform{2.2f / 8, 3.6f / 8, 2.2f / 8, 0};
  for (int32_t x = 0; x < cam->RenderWidth; ++x) ExpectColour(&out[4 * x], uniform, "uniform");

  // Every cell with all of its mass in bin 0: red for time, blue for spectrum.
  const uint64_t cells = uint64_t(cam->GetFilm().BinCellsX) * uint64_t(cam->GetFilm().BinCellsY);
  for (void* table : {cam->GetFilm().TimeBins.Cdf, cam->GetFilm().SpectralBins.Cdf})
    for (uint64_t c = 0; c < cells * 8; ++c) static_cast<float*>(table)[c] = 1.0f;
  ViewTimeBinsRow(cam->GetFilm(), out.data(), 7);
  ExpectColour(&out[4 * 9], {1, 0, 0, 0}, "time bin 0");
  ViewSpectralBinsRow(cam->GetFilm(), out.data(), 7);
  ExpectColour(&out[4 * 9], {0, 0, 1, 0}, "spectral bin 0");
}

}  // namespace
