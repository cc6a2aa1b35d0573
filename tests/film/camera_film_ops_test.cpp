#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"

namespace {

// The render threads reach the film only through the camera's interface:
// a sample handed in there resolves to what it carries, and a clear
// through it empties the film again.
TEST(CameraFilmOps, HandInResolveAndClearThroughTheCameraInterface) {
  camtest::SettingsScope scope;
  auto record = camtest::MakeRecord();
  int32_t level = 0;
  auto cam = camtest::MakeSampler(*record, &level);
  ASSERT_EQ(level, 0);
  cam->GetFilm().ColorBlock.PrimaryGain = 1.0f;
  CameraSampler& film = *cam;

  const int32_t x = film.RenderWidth / 2, y = film.RenderHeight / 2;
  const float px = static_cast<float>(film.RegionX + x) + 0.5f;
  const float py = static_cast<float>(film.RegionY + y) + 0.5f;
  const float colour[4] = {0.25f, 0.5f, 2.0f, 0.0f};
  for (int i = 0; i < 4; ++i) film.HandInColor(filmtest::SampleAt(film, px, py), -1, colour, false);

  std::vector<float> row(4 * static_cast<size_t>(film.RenderWidth));
  film.ResolveRowsAlt(row.data(), -1, y, {.UseCaustic = false, .ApplyColorGain = false});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(row[4 * x + c], colour[c], 1e-6f) << c;

  film.ClearFilm(true, false);
  film.ResolveRowsAlt(row.data(), -1, y, {.UseCaustic = false, .ApplyColorGain = false});
  for (int c = 0; c < 3; ++c) EXPECT_EQ(row[4 * x + c], 0.0f) << c;
}

}  // namespace
