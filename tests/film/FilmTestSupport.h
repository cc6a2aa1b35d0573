#pragma once
// Helpers shared by the film tests.
#include <cmath>
#include <cstdint>
#include <memory>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace filmtest {

// A camera sample at a film position given in pixels of the bordered image,
// in the even pass of the first eye, with the given weight.
inline CameraRay SampleAt(const CameraSampler& c, float px, float py, float weight = 1.0f) {
  CameraRay r;
  r.filmU = px / static_cast<float>(c.FullWidth);
  r.filmV = py / static_cast<float>(c.FullHeight);
  r.pixelCol = static_cast<int32_t>(std::floor(px)) - c.RegionX;
  r.pixelRow = static_cast<int32_t>(std::floor(py)) - c.RegionY;
  r.sampleScale = weight;
  r.time = 0.5f;
  return r;
}

// A w x h camera with image noise and time adaptation on, so that its film
// has the budget map and the bin buffers.
struct AdaptiveCamera {
  camtest::SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> cam;
  AdaptiveCamera(int32_t w, int32_t h) {
    gSettings.ImageSizeX = w;
    gSettings.ImageSizeY = h;
    gSettings.UseImageNoiseAdaptation = 1;
    gSettings.UseTimeAdaptation = 1;
    auto record = camtest::MakeRecord();
    cam = camtest::MakeSampler(*record);
  }
  float& Budget(int32_t x, int32_t y) { return cam->GetFilm().Budget.Map[cam->GetFilm().BudgetIndex(x, y)]; }
};

}  // namespace filmtest
