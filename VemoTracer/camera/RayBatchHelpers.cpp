#include <cmath>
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

Matrix3x4 CameraSampler::CameraToWorldAt(float time) const {
  return Projection.CameraTrackStatic ? Projection.CameraMatrix : EvaluateTrackA(time);
}

Matrix3x4 CameraSampler::WorldToCameraAt(float time) const { return InvertAffine(CameraToWorldAt(time)); }

Matrix3x4 InvertAffine(const Matrix3x4& m) {
  // Double precision: camera matrices may carry large scene offsets.
  const double a = m.m[0][0], b = m.m[0][1], c = m.m[0][2];
  const double d = m.m[1][0], e = m.m[1][1], f = m.m[1][2];
  const double g = m.m[2][0], h = m.m[2][1], k = m.m[2][2];
  const double c00 = e * k - f * h, c01 = c * h - b * k, c02 = b * f - c * e;
  const double c10 = f * g - d * k, c11 = a * k - c * g, c12 = c * d - a * f;
  const double c20 = d * h - e * g, c21 = b * g - a * h, c22 = a * e - b * d;
  const double det = a * c00 + b * c10 + c * c20;
  if (!(det != 0.0) || !std::isfinite(det)) return kIdentityMatrix3x4;
  const double inv = 1.0 / det;
  const double r[3][3] = {{c00 * inv, c01 * inv, c02 * inv}, {c10 * inv, c11 * inv, c12 * inv},
                          {c20 * inv, c21 * inv, c22 * inv}};
  Matrix3x4 out;
  for (int i = 0; i < 3; ++i) {
    double t = 0.0;
    for (int j = 0; j < 3; ++j) {
      out.m[i][j] = static_cast<float>(r[i][j]);
      t -= r[i][j] * m.m[j][3];
    }
    out.m[i][3] = static_cast<float>(t);
  }
  return out;
}

void ScaleVectors8(float* block, float f) {
  for (int i = 0; i < 64; ++i) block[i] *= f;
}
