#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/render/CameraRay.h"

bool CameraSampler::TraceFixedSample(float offsetX, float offsetY, const CameraRay& source, CameraRay* out,
                                     float time, const float* wavelengths, const Matrix3x4* transformOverride) {
  FixedSampleRecord fixed{};
  fixed.OffsetX = offsetX;
  fixed.OffsetY = offsetY;
  fixed.TimeShift = kImposeFixed;
  fixed.WavelengthShift = kImposeFixed;
  fixed.FixedTime = time;
  if (wavelengths) std::memcpy(fixed.Wavelengths, wavelengths, sizeof fixed.Wavelengths);
  PixelSampleBlock block;
  return TracePixel(source, out, &block, fixed, transformOverride);
}

void ScaleVectors8(float* block, float f) {
  for (int i = 0; i < 64; ++i) block[i] *= f;
}
