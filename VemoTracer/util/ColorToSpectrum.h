#pragma once
// Colour-to-spectrum converters: an RGB colour (plus up to five extra texture
// channels) to its values at a path's eight normalised wavelengths.
//
// One process-wide object per kind; the spectral set-up rebuilds the chosen
// one at the start of every spectral frame and stores its address in
// FrameContext::Converter. ToSpectrum is then read-only and lock-free.
#include <cstdint>

#include "VemoTracer/util/Spectrum8.h"
#include "shared/records/Curves.h"

struct SpectralTable;

class ColorToSpectrumConverter {
 public:
  // colour[0 .. channels-1]; channels 3 to 8 (0 to 2 for the decompositions'
  // red, green, blue, 3 and up through the texture-channel curves).
  // reflectance picks the basis set of the Smits and LHTSS kinds: true for
  // material and texture reflectances, false for emitted light. The result is
  // not clamped.
  virtual Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                               bool reflectance) const = 0;

  // The eight texture-channel curves (evaluation form) the kinds read; the
  // spectral set-up points every converter at its frame's curves.
  const SplineCurve* ChannelCurves;

 protected:
  constexpr explicit ColorToSpectrumConverter(const SplineCurve* curves) : ChannelCurves(curves) {}
  ~ColorToSpectrumConverter() = default;

  // Sum over channels first .. channels-1 with a non-zero value of colour[c]
  // times its curve at u (half-open segment spans).
  Spectrum8 AddCurveChannels(Spectrum8 sum, const float* colour, int32_t first, int32_t channels,
                             const Spectrum8& u) const;
};

class ColorToSpectrumConverter_Zero final : public ColorToSpectrumConverter {
 public:
  constexpr explicit ColorToSpectrumConverter_Zero(const SplineCurve* curves) : ColorToSpectrumConverter(curves) {}
  Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                       bool reflectance) const override;
};

class ColorToSpectrumConverter_Splines final : public ColorToSpectrumConverter {
 public:
  constexpr explicit ColorToSpectrumConverter_Splines(const SplineCurve* curves)
      : ColorToSpectrumConverter(curves) {}
  Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                       bool reflectance) const override;
};

// A sampled function of the normalised wavelength u: count samples equally
// spaced from u = lo to u = hi, read by linear interpolation at position
// (u - lo) * invStep. Samples past the count are zero.
struct SpectralTable {
  static constexpr int kMaxSamples = 512;
  int32_t count;
  float lo;
  float hi;
  float invStep;  // (count - 1) / (hi - lo), 0 when hi - lo is not positive
  float samples[kMaxSamples + 1];  // one zero past the last sample

  void Clear();
  // Fills from double data over [firstNm, lastNm] for the frame range.
  void Fill(const double* data, int32_t n, int32_t stride, double firstNm, double lastNm, float minNm,
            float rangeNm);
  // Linear interpolation; 0 outside [lo, hi] and for an empty table.
  float Value(float u) const;
};

class ColorToSpectrumConverter_Smits1931 final : public ColorToSpectrumConverter {
 public:
  constexpr explicit ColorToSpectrumConverter_Smits1931(const SplineCurve* curves)
      : ColorToSpectrumConverter(curves), Tables{} {}
  void Build(float minNm, float maxNm);
  Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                       bool reflectance) const override;

  // [set][basis]: set 0 illuminant, 1 reflectance; basis white, cyan,
  // magenta, yellow, red, green, blue.
  SpectralTable Tables[2][7];
};

// Input of SolveLHTSS: N samples, the 3 x N constraint matrix T (row k is
// observer function k, weighted by the illuminant for reflectances) and the
// N x N difference matrix D of the smoothness objective.
struct LhtssProblem {
  int32_t N;
  float T[3][64];
  float D[64][64];
  float OutputFactor;
};

// Burns' least hyperbolic tangent slope squared: rho = (tanh z + 1) / 2, the
// z of least summed squared neighbour differences with T rho = target, by
// Newton iterations on the Lagrangian (at most cap + 1 steps). Writes
// rho * OutputFactor and returns whether the iteration converged.
bool SolveLHTSS(const LhtssProblem& problem, const float target[3], float* out, int32_t cap);

class ColorToSpectrumConverter_LHTSS3 final : public ColorToSpectrumConverter {
 public:
  static constexpr int kSamples = 32;
  constexpr explicit ColorToSpectrumConverter_LHTSS3(const SplineCurve* curves)
      : ColorToSpectrumConverter(curves), A0(0), A1(0), S(0), O(0), Entries{} {}
  void Build(const SpectralTable& x, const SpectralTable& y, const SpectralTable& z, const SpectralTable& illuminant,
             float factor, float gain, float minNm, float maxNm);
  Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                       bool reflectance) const override;

  float A0, A1, S, O;  // u * S + O is the sample position of a lane
  alignas(32) float Entries[2][kSamples][4];  // {red, green, blue, 0}
};

class ColorToSpectrumConverter_LHTSS7 final : public ColorToSpectrumConverter {
 public:
  static constexpr int kSamples = 64;
  constexpr explicit ColorToSpectrumConverter_LHTSS7(const SplineCurve* curves)
      : ColorToSpectrumConverter(curves), A0(0), A1(0), S(0), O(0), Entries{} {}
  void Build(const SpectralTable& x, const SpectralTable& y, const SpectralTable& z, const SpectralTable& illuminant,
             float factor, float gain, float minNm, float maxNm);
  Spectrum8 ToSpectrum(const float* colour, int32_t channels, const Spectrum8& wavelengths,
                       bool reflectance) const override;

  float A0, A1, S, O;
  // {0, red, green, yellow, blue, magenta, cyan, white}: slot = mask of the
  // primaries (red 1, green 2, blue 4).
  alignas(32) float Entries[2][kSamples][8];
};

// The five process-wide converters.
extern ColorToSpectrumConverter_Zero gColorToSpectrumZero;
extern ColorToSpectrumConverter_Splines gColorToSpectrumSplines;
extern ColorToSpectrumConverter_Smits1931 gColorToSpectrumSmits1931;
extern ColorToSpectrumConverter_LHTSS3 gColorToSpectrumLHTSS3;
extern ColorToSpectrumConverter_LHTSS7 gColorToSpectrumLHTSS7;
