#pragma once
// What a material feature answers when a medium tracker asks about its
// medium at a point: the coefficients there, or the region around the point
// with the bounds of the coefficients inside it. Coefficients are per metre,
// one lane per wavelength of the path.
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"

enum class MediumQueryCode : int32_t {
  Region = 3,                    // box around the point and the coefficient bounds in it
  Coefficients = 6,              // absorption and scattering at the point
  CoefficientsAndEmission = 14,  // the same with the emission
};

// Lowest and highest absorption and scattering over a region (lowest over
// the lanes in use, highest over all wavelengths of the path).
struct alignas(16) MediumBounds {
  float lowAbsorption;
  float lowScattering;
  float highAbsorption;
  float highScattering;

  MediumBounds& operator+=(const MediumBounds& b) {
    lowAbsorption += b.lowAbsorption;
    lowScattering += b.lowScattering;
    highAbsorption += b.highAbsorption;
    highScattering += b.highScattering;
    return *this;
  }
};

struct alignas(32) MediumSample {
  Spectrum8 absorption;
  Spectrum8 scattering;
  Spectrum8 anisotropy;
  Spectrum8 emission;
  Spectrum8 extraSpectrum;
  float extraScalars[2];
  Float4 boxMin;  // the region in the medium's local space
  Float4 boxMax;
  MediumBounds bounds;

  // The answer of a feature without a medium: nothing at the point and an
  // empty region, whose exit lies behind every point.
  void SetEmpty() {
    absorption = scattering = anisotropy = emission = extraSpectrum = Spectrum8::Zero();
    extraScalars[0] = extraScalars[1] = 1.0f;
    boxMin = {1e30f, 1e30f, 1e30f, 1e30f};
    boxMax = {-1e30f, -1e30f, -1e30f, -1e30f};
    bounds = {0.0f, 0.0f, 0.0f, 0.0f};
  }
};
