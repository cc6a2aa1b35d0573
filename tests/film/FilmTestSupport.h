#pragma once
// Helpers shared by the film tests.
#include <cmath>
#include <cstdint>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/render/CameraRay.h"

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

}  // namespace filmtest
