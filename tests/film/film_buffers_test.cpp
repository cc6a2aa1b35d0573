#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

bool AllZero(const void* p, uint64_t bytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (uint64_t i = 0; i < bytes; ++i)
    if (b[i]) return false;
  return true;
}

class FilmClearTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;

  void SetUp() override {
    gSettings.RemoveFireFlies = 0.5f;       // top samples
    gSettings.CausticUseParticles = 1;      // caustic layer
    gSettings.UseImageNoiseAdaptation = 1;  // budget and noise image
    record->Desc.StereoType = 0;
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(cam->GetFilm().Budget.Map, nullptr);
    ASSERT_NE(cam->GetFilm().Budget.Noise, nullptr);
  }

  // Samples in both halves, the caustic layer, a path count, sample counters
  // and a noise image, so that every clear has something to clear.
  void Dirty() {
    for (int i = 0; i < 40; ++i) {
      CameraRay s;
      const float x = 3.0f + static_cast<float>(i % 20) * 2.7f, y = 2.0f + static_cast<float>(i / 20) * 9.1f;
      s.filmU = x / static_cast<float>(cam->FullWidth);
      s.filmV = y / static_cast<float>(cam->FullHeight);
      s.pixelCol = static_cast<int32_t>(x) - cam->RegionX;
      s.pixelRow = static_cast<int32_t>(y) - cam->RegionY;
      s.filmTarget = static_cast<uint8_t>(i & 1);
      s.bucketIndex = 0;
      s.sampleScale = 1.0f;
      s.time = 0.5f;
      const float colour[4] = {1.0f + i, 2.0f, 3.0f, 0.0f};
      HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
      HandInCausticSampleXYZ(cam->GetFilm(), s, -1, colour);
    }
    cam->AddRayCount(12345);
    for (uint32_t i = 0; i < cam->GetFilm().PixelCount; i += 7) cam->GetFilm().Budget.Counts[i] = i + 1;
    for (uint32_t i = 0; i < cam->GetFilm().Budget.MapSize; i += 5) cam->GetFilm().Budget.Noise[i] = 0.5f;
    const FilmChannel& m = cam->GetFilm().Channels[0];
    ASSERT_FALSE(AllZero(m.PrimaryBuffers[0].Data, m.PixelCount * 16));
    ASSERT_FALSE(AllZero(m.PrimaryBuffers[1].Data, m.PixelCount * 16));
    ASSERT_FALSE(AllZero(m.CausticBuffers[0].Data, m.PixelCount * 16));
    ASSERT_FALSE(AllZero(m.TopSamples2[0], m.PixelCount * 48));
    ASSERT_FALSE(AllZero(m.TopSamples4[0], m.PixelCount * 96));
  }
  float& Budget(int32_t x, int32_t y) { return cam->GetFilm().Budget.Map[cam->GetFilm().BudgetIndex(x, y)]; }
};

TEST_F(FilmClearTest, ClearFilmResetsEverything) {
  Dirty();
  Budget(4, 4) = 1e30f;
  Budget(5, 4) = 17.0f;
  ClearFilm(cam->GetFilm(), false, false);
  const FilmChannel& m = cam->GetFilm().Channels[0];
  EXPECT_TRUE(AllZero(m.PrimaryBuffers[0].Data, m.PixelCount * 16));
  EXPECT_TRUE(AllZero(m.PrimaryBuffers[1].Data, m.PixelCount * 16));
  EXPECT_TRUE(AllZero(m.CausticBuffers[0].Data, m.PixelCount * 16));
  EXPECT_TRUE(AllZero(m.TopSamples2[0], m.PixelCount * 48));
  EXPECT_TRUE(AllZero(m.TopSamples4[0], m.PixelCount * 96));
  EXPECT_EQ(m.PrimaryBuffers[2].Data, nullptr);  // no stereo: skipped, not touched
  EXPECT_EQ(cam->RayCount(), 0u);
  EXPECT_TRUE(AllZero(cam->GetFilm().Budget.Counts, uint64_t{cam->GetFilm().PixelCount} * 4));
  // Budgets are reset only when asked.
  EXPECT_EQ(Budget(4, 4), 1e30f);
  EXPECT_EQ(Budget(5, 4), 17.0f);
  EXPECT_EQ(cam->GetFilm().Budget.Noise[5], 0.5f);

  // The counter keeps counting from zero.
  cam->AddRayCount(3);
  EXPECT_EQ(cam->RayCount(), 3u);
}

TEST_F(FilmClearTest, ClearFilmResetsBudgetsKeepingMarked) {
  const float rays = static_cast<float>(cam->RaysPerPixel);
  for (bool keepMarked : {true, false}) {
    SCOPED_TRACE(keepMarked);
    Dirty();
    Budget(4, 4) = 1e30f;
    Budget(cam->RenderWidth - 1, cam->RenderHeight - 1) = 1e30f;
    Budget(5, 4) = 17.0f;
    Budget(0, 0) = 0.0f;
    ClearFilm(cam->GetFilm(), true, keepMarked);
    EXPECT_TRUE(AllZero(cam->GetFilm().Budget.Noise, uint64_t{cam->GetFilm().Budget.MapSize} * 4));
    EXPECT_EQ(Budget(4, 4), keepMarked ? 1e30f : rays);
    EXPECT_EQ(Budget(cam->RenderWidth - 1, cam->RenderHeight - 1), keepMarked ? 1e30f : rays);
    EXPECT_EQ(Budget(5, 4), rays);
    EXPECT_EQ(Budget(0, 0), rays);
    EXPECT_EQ(cam->RayCount(), 0u);
    EXPECT_TRUE(AllZero(cam->GetFilm().Channels[0].PrimaryBuffers[0].Data, cam->GetFilm().Channels[0].PixelCount * 16));
  }
}

TEST_F(FilmClearTest, ClearCausticLayerKeepsThePrimaryLayer) {
  Dirty();
  const FilmChannel& m = cam->GetFilm().Channels[0];
  const uint64_t bytes = m.PixelCount * 16;
  std::unique_ptr<uint8_t[]> primary(new uint8_t[bytes]);
  std::unique_ptr<uint8_t[]> stats(new uint8_t[m.PixelCount * 48]);
  std::memcpy(primary.get(), m.PrimaryBuffers[0].Data, bytes);
  std::memcpy(stats.get(), m.TopSamples2[0], m.PixelCount * 48);
  const uint32_t counter = cam->GetFilm().Budget.Counts[7];
  Budget(3, 3) = 17.0f;

  ClearCausticLayer(cam->GetFilm());
  EXPECT_TRUE(AllZero(m.CausticBuffers[0].Data, bytes));
  EXPECT_TRUE(AllZero(m.TopSamples4[0], m.PixelCount * 96));
  EXPECT_EQ(cam->RayCount(), 0u);
  EXPECT_EQ(std::memcmp(primary.get(), m.PrimaryBuffers[0].Data, bytes), 0);
  EXPECT_EQ(std::memcmp(stats.get(), m.TopSamples2[0], m.PixelCount * 48), 0);
  EXPECT_EQ(cam->GetFilm().Budget.Counts[7], counter);
  EXPECT_EQ(Budget(3, 3), 17.0f);
}

// Refused samples are counted per film and the count goes with a clear.
TEST_F(FilmClearTest, RejectedSampleCountIsCleared) {
  CameraRay s;
  s.filmU = s.filmV = 0.5f;
  s.pixelCol = s.pixelRow = 10;
  s.sampleScale = std::nanf("");
  s.filmTarget = 0;
  const float colour[4] = {1, 1, 1, 0};
  HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
  EXPECT_EQ(cam->GetFilm().RejectedSamples.load(), 1u);
  ClearFilm(cam->GetFilm(), false, false);
  EXPECT_EQ(cam->GetFilm().RejectedSamples.load(), 0u);
}

}  // namespace
