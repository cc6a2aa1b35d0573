#pragma once
// Colorimetry for the spectral tests: integrates converter output against the
// frame's observer table, and the sRGB (BT.709, D65) matrices.
#include <array>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/ColorToSpectrum.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "shared/records/RenderSettings.h"

namespace spectral_test {

using Vec3 = std::array<double, 3>;

inline Vec3 SrgbToXyz(const Vec3& c) {
  return {0.4124564 * c[0] + 0.3575761 * c[1] + 0.1804375 * c[2],
          0.2126729 * c[0] + 0.7151522 * c[1] + 0.0721750 * c[2],
          0.0193339 * c[0] + 0.1191920 * c[1] + 0.9503041 * c[2]};
}

inline Vec3 XyzToSrgb(const Vec3& x) {
  return {3.2404542 * x[0] - 1.5371385 * x[1] - 0.4985314 * x[2],
          -0.9692660 * x[0] + 1.8760108 * x[1] + 0.0415560 * x[2],
          0.0556434 * x[0] - 0.2040259 * x[1] + 1.0572252 * x[2]};
}

// The observer functions of the frame's table at u (linear interpolation, 0
// outside its bounds), as the film reads them.
inline Vec3 ObserverAt(const SpectralXYZTable& t, float u) {
  if (!(u >= t.lo[0] && u <= t.hi[0])) return {0, 0, 0};
  float p = u * t.invStep[0] - t.loTimesInvStep[0];
  int i = static_cast<int>(p);
  if (i < 0) i = 0;
  if (i > SpectralTable::kMaxSamples - 2) i = SpectralTable::kMaxSamples - 2;
  float f = p - static_cast<float>(i);
  Vec3 r;
  for (int k = 0; k < 3; ++k) r[k] = t.entries[i][k] + f * (t.entries[i + 1][k] - t.entries[i][k]);
  return r;
}

// XYZ of a converted colour with the midpoint rule over u in [0, 1]: for
// emission 8 * integral of S * cmf (an equal-energy spectrum of 1 has Y = 1);
// for reflectance the reflected D65 light relative to D65 itself.
inline Vec3 ConvertedXyz(const ColorToSpectrumConverter& conv, const float* colour, int channels, bool reflectance,
                         int samples = 4096) {
  Vec3 sum{0, 0, 0};
  double norm = 0.0;
  for (int s = 0; s < samples; s += 8) {
    alignas(32) float u[8];
    for (int k = 0; k < 8; ++k) u[k] = (static_cast<float>(s + k) + 0.5f) / static_cast<float>(samples);
    Spectrum8 w = Spectrum8::Load(u);
    alignas(32) float v[8];
    conv.ToSpectrum(colour, channels, w, reflectance).Store(v);
    for (int k = 0; k < 8; ++k) {
      Vec3 cmf = ObserverAt(gSpectralXYZTable, u[k]);
      double weight = v[k];
      if (reflectance) {
        double e = gSpectralTables.Illuminant.Value(u[k]);
        weight *= e;
        norm += e * cmf[1];
      }
      for (int c = 0; c < 3; ++c) sum[c] += weight * cmf[c];
    }
  }
  for (int c = 0; c < 3; ++c) sum[c] = reflectance ? sum[c] / norm : sum[c] * 8.0 / samples;
  return sum;
}

inline RenderSettings SpectralSettings(int32_t rgbToXyz, int32_t xyzToRgb) {
  RenderSettings s;
  InitRenderSettings(s);
  s.EnableSpectralMode = 1;
  s.RGBtoXYZ = rgbToXyz;
  s.XYZtoRGB = xyzToRgb;
  return s;
}

}  // namespace spectral_test
