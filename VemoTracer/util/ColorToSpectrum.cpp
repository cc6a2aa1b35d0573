#include "VemoTracer/util/ColorToSpectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/SpectralData.h"
#include "VemoTracer/util/SplineCurve.h"

constinit ColorToSpectrumConverter_Zero gColorToSpectrumZero(gFrame.ChannelCurves);
constinit ColorToSpectrumConverter_Splines gColorToSpectrumSplines(gFrame.ChannelCurves);
constinit ColorToSpectrumConverter_Smits1931 gColorToSpectrumSmits1931(gFrame.ChannelCurves);
constinit ColorToSpectrumConverter_LHTSS3 gColorToSpectrumLHTSS3(gFrame.ChannelCurves);
constinit ColorToSpectrumConverter_LHTSS7 gColorToSpectrumLHTSS7(gFrame.ChannelCurves);

namespace {

constexpr int kMaxChannels = 8;

inline int32_t ClampChannels(int32_t channels) { return std::clamp(channels, 0, kMaxChannels); }

// Keeps the lanes whose wavelength lies in the frame's range: the LHTSS bases
// cover 380-720 nm, lanes of the frame outside it take the end entries.
inline Spectrum8 KeepFrameRange(const Spectrum8& value, const Spectrum8& u) {
  __m256 in = _mm256_and_ps(_mm256_cmp_ps(u.v, _mm256_setzero_ps(), _CMP_GE_OQ),
                            _mm256_cmp_ps(u.v, _mm256_set1_ps(1.0f), _CMP_LE_OQ));
  return _mm256_and_ps(in, value.v);
}

// Entry index per lane: floor(u * s + o) clamped to [0, last].
inline __m256i EntryIndex(const Spectrum8& u, float s, float o, int last) {
  __m256 p = _mm256_fmadd_ps(u.v, _mm256_set1_ps(s), _mm256_set1_ps(o));
  p = _mm256_max_ps(p, _mm256_setzero_ps());  // also turns NaN into 0
  p = _mm256_min_ps(p, _mm256_set1_ps(float(last)));
  return _mm256_cvttps_epi32(p);
}

}  // namespace

Spectrum8 ColorToSpectrumConverter::AddCurveChannels(Spectrum8 sum, const float* colour, int32_t first,
                                                     int32_t channels, const Spectrum8& u) const {
  channels = ClampChannels(channels);
  for (int32_t c = first; c < channels; ++c) {
    if (colour[c] == 0.0f) continue;
    sum = MulAdd(Spectrum8::Splat(colour[c]), EvaluateChannelCurve(ChannelCurves[c], u), sum);
  }
  return sum;
}

Spectrum8 ColorToSpectrumConverter_Zero::ToSpectrum(const float*, int32_t, const Spectrum8&, bool) const {
  return Spectrum8::Zero();
}

Spectrum8 ColorToSpectrumConverter_Splines::ToSpectrum(const float* colour, int32_t channels,
                                                       const Spectrum8& wavelengths, bool) const {
  return AddCurveChannels(Spectrum8::Zero(), colour, 0, channels, wavelengths);
}

// --- Tables --------------------------------------------------------------------

void SpectralTable::Clear() { std::memset(this, 0, sizeof(*this)); }

void SpectralTable::Fill(const double* data, int32_t n, int32_t stride, double firstNm, double lastNm, float minNm,
                         float rangeNm) {
  Clear();
  n = std::clamp(n, 0, kMaxSamples);
  count = n;
  lo = float((firstNm - minNm) / rangeNm);
  hi = float((lastNm - minNm) / rangeNm);
  invStep = hi - lo > 0.0f ? float(n - 1) / (hi - lo) : 0.0f;
  for (int32_t i = 0; i < n; ++i) samples[i] = float(data[size_t(i) * stride]);
}

float SpectralTable::Value(float u) const {
  if (count <= 0 || !(u >= lo && u <= hi)) return 0.0f;
  float p = (u - lo) * invStep;
  int32_t i = std::clamp(int32_t(p), 0, count - 1);
  float t = p - float(i);
  return samples[i] + t * (samples[i + 1] - samples[i]);
}

// --- Smits ---------------------------------------------------------------------

void ColorToSpectrumConverter_Smits1931::Build(float minNm, float maxNm) {
  float range = maxNm - minNm;
  for (int b = 0; b < 7; ++b) {
    Tables[0][b].Fill(SpectralData::kSmitsIlluminant[b], SpectralData::kSmitsCount, 1, SpectralData::kSmitsFirst,
                      SpectralData::kSmitsLast, minNm, range);
    Tables[1][b].Fill(SpectralData::kSmitsReflectance[b], SpectralData::kSmitsCount, 1, SpectralData::kSmitsFirst,
                      SpectralData::kSmitsLast, minNm, range);
  }
}

Spectrum8 ColorToSpectrumConverter_Smits1931::ToSpectrum(const float* colour, int32_t channels,
                                                         const Spectrum8& wavelengths, bool reflectance) const {
  using namespace SpectralData;
  const SpectralTable* set = Tables[reflectance ? 1 : 0];
  const float r = colour[0], g = colour[1], b = colour[2];
  int second, third;
  float cw, c2, c3;
  if (r <= g && r <= b) {
    cw = r;
    second = kSmitsCyan;
    if (b < g) {
      c2 = b - r, third = kSmitsGreen, c3 = g - b;
    } else {
      c2 = g - r, third = kSmitsBlue, c3 = b - g;
    }
  } else if (g <= r && g <= b) {
    cw = g;
    second = kSmitsMagenta;
    if (b < r) {
      c2 = b - g, third = kSmitsRed, c3 = r - b;
    } else {
      c2 = r - g, third = kSmitsBlue, c3 = b - r;
    }
  } else {
    cw = b;
    second = kSmitsYellow;
    if (g < r) {
      c2 = g - b, third = kSmitsRed, c3 = r - g;
    } else {
      c2 = r - b, third = kSmitsGreen, c3 = g - r;
    }
  }
  // All fourteen tables share their bounds.
  const SpectralTable& t0 = set[kSmitsWhite];
  __m256 u = wavelengths.v;
  __m256 lo = _mm256_set1_ps(t0.lo), hi = _mm256_set1_ps(t0.hi);
  __m256 in = _mm256_and_ps(_mm256_cmp_ps(u, lo, _CMP_GE_OQ), _mm256_cmp_ps(u, hi, _CMP_LE_OQ));
  __m256 uc = _mm256_min_ps(_mm256_max_ps(u, lo), hi);
  __m256 p = _mm256_mul_ps(_mm256_sub_ps(uc, lo), _mm256_set1_ps(t0.invStep));
  p = _mm256_min_ps(_mm256_max_ps(p, _mm256_setzero_ps()), _mm256_set1_ps(float(kSmitsCount - 1)));
  __m256 fl = _mm256_floor_ps(p);
  __m256i idx = _mm256_cvttps_epi32(fl);
  __m256 t = _mm256_sub_ps(p, fl);
  auto basis = [&](int k) {
    const float* s = set[k].samples;
    __m256 a = _mm256_i32gather_ps(s, idx, 4);
    __m256 bb = _mm256_i32gather_ps(s + 1, idx, 4);
    return _mm256_fmadd_ps(t, _mm256_sub_ps(bb, a), a);
  };
  __m256 sum = _mm256_mul_ps(_mm256_set1_ps(cw), basis(kSmitsWhite));
  sum = _mm256_fmadd_ps(_mm256_set1_ps(c2), basis(second), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(c3), basis(third), sum);
  sum = _mm256_mul_ps(_mm256_and_ps(in, sum), _mm256_set1_ps(reflectance ? 0.94f : 0.86445f));
  return AddCurveChannels(sum, colour, 3, channels, wavelengths);
}

// --- LHTSS -----------------------------------------------------------------------

bool SolveLHTSS(const LhtssProblem& problem, const float target[3], float* out, int32_t cap) {
  const int n = std::clamp(problem.N, 1, 64);
  if (target[0] == 0.0f && target[1] == 0.0f && target[2] == 0.0f) {
    for (int j = 0; j < n; ++j) out[j] = 0.0f;
    return true;
  }
  const int m = n + 3;
  double z[64] = {}, l[3] = {};
  double d0[64], d1[64], d2[64], tl[64];
  static thread_local double J[67][67];
  double F[67], delta[67];
  bool converged = false;
  for (int32_t k = 1;; ++k) {
    for (int j = 0; j < n; ++j) {
      double th = std::tanh(z[j]);
      double sech2 = 1.0 - th * th;
      d0[j] = 0.5 * (th + 1.0);
      d1[j] = 0.5 * sech2;
      d2[j] = -sech2 * th;
      tl[j] = double(problem.T[0][j]) * l[0] + double(problem.T[1][j]) * l[1] + double(problem.T[2][j]) * l[2];
    }
    auto small = [](double v, double eps) { return std::fabs(v) <= eps ? 0.0 : v; };
    for (int j = 0; j < n; ++j) {
      double dz = 0.0;
      for (int i = 0; i < n; ++i) dz += double(problem.D[j][i]) * z[i];
      F[j] = small(dz + d1[j] * tl[j], 1e-12);
    }
    for (int r = 0; r < 3; ++r) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += double(problem.T[r][j]) * d0[j];
      F[n + r] = small(s - double(target[r]), 1e-12);
    }
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) J[i][j] = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) J[i][j] = problem.D[i][j];
      J[i][i] += small(d2[i] * tl[i], 1e-12);
      for (int r = 0; r < 3; ++r) {
        double v = small(d1[i] * double(problem.T[r][i]), 1e-12);
        J[i][n + r] = v;
        J[n + r][i] = v;
      }
    }
    // J delta = -F by Gaussian elimination with partial pivoting.
    for (int i = 0; i < m; ++i) delta[i] = -F[i];
    for (int c = 0; c < m; ++c) {
      int piv = c;
      for (int r = c + 1; r < m; ++r)
        if (std::fabs(J[r][c]) > std::fabs(J[piv][c])) piv = r;
      if (piv != c) {
        for (int j = 0; j < m; ++j) std::swap(J[c][j], J[piv][j]);
        std::swap(delta[c], delta[piv]);
      }
      if (std::fabs(J[c][c]) <= 1e-10) continue;
      for (int r = c + 1; r < m; ++r) {
        double f = J[r][c] / J[c][c];
        if (f == 0.0) continue;
        for (int j = c; j < m; ++j) J[r][j] -= f * J[c][j];
        delta[r] -= f * delta[c];
      }
    }
    for (int i = m - 1; i >= 0; --i) {
      double s = delta[i];
      for (int j = i + 1; j < m; ++j) s -= J[i][j] * delta[j];
      delta[i] = std::fabs(J[i][i]) <= 1e-10 ? s : s / J[i][i];
    }
    for (int j = 0; j < n; ++j) z[j] += delta[j];
    for (int r = 0; r < 3; ++r) l[r] += delta[n + r];
    double worst = 0.0;
    for (int i = 0; i < m; ++i) worst = std::max(worst, std::fabs(F[i]));
    if (worst <= 1e-8) {
      converged = true;
      break;
    }
    if (k > cap) break;
  }
  for (int j = 0; j < n; ++j) out[j] = float(0.5 * (std::tanh(z[j]) + 1.0) * double(problem.OutputFactor));
  return converged;
}

namespace {

// sRGB (BT.709, D65) primaries in XYZ.
constexpr float kRed[3] = {0.4124564f, 0.2126729f, 0.0193339f};
constexpr float kGreen[3] = {0.3575761f, 0.7151522f, 0.1191920f};
constexpr float kBlue[3] = {0.1804375f, 0.0721750f, 0.9503041f};

// The sample count behind the bases' scale and the illuminant mean. For the
// CIE observers it is the observer's count, which equals the illuminant's; a
// custom observer's count is that of its own resampling and has nothing to do
// with the range the bases are integrated over, so the illuminant's is used.
int32_t ScaleCount(const SpectralTable& x, const SpectralTable& illuminant) {
  return std::max(illuminant.count > 0 ? illuminant.count : x.count, 1);
}

// The emission (set 0) and reflection (set 1) problems of the LHTSS bases.
void MakeProblems(int n, const SpectralTable& x, const SpectralTable& y, const SpectralTable& z,
                  const SpectralTable& illuminant, float minNm, float maxNm, LhtssProblem& a, LhtssProblem& b) {
  const SpectralTable* obs[3] = {&x, &y, &z};
  a.N = b.N = n;
  float range = maxNm - minNm;
  for (int j = 0; j < n; ++j) {
    float lambda = 380.0f + 340.0f * float(j) / float(n - 1);
    float u = (lambda - minNm) / range;
    bool outside = lambda < minNm || lambda > maxNm;
    float e = illuminant.Value(u);
    for (int k = 0; k < 3; ++k) {
      float o = outside ? 0.0f : obs[k]->Value(u);
      a.T[k][j] = o;
      b.T[k][j] = outside ? 0.0f : e * o;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      float v = i == j ? 4.0f : (i == j + 1 || j == i + 1) ? -2.0f : 0.0f;
      a.D[i][j] = b.D[i][j] = v;
    }
  a.D[0][0] = b.D[0][0] = 2.0f;
  a.D[n - 1][n - 1] = b.D[n - 1][n - 1] = 2.0f;
  a.OutputFactor = 1.0f;
  // The illuminant sum starts at 1: for D65 (sum about 4e4) that is a
  // relative change of 2.5e-5.
  const int32_t count = ScaleCount(x, illuminant);
  double sum = 1.0;
  for (int32_t i = 0; i < std::min(count, SpectralTable::kMaxSamples); ++i) sum += illuminant.samples[i];
  b.OutputFactor = float(sum / count);
}

void RangeFields(int n, float minNm, float maxNm, float& a0, float& a1, float& s, float& o) {
  a0 = (minNm - 380.0f) / 340.0f;
  a1 = (maxNm - 380.0f) / 340.0f;
  s = (maxNm - minNm) / 340.0f * float(n - 1);
  o = (minNm - 380.0f) / 340.0f * float(n - 1);
}

}  // namespace

void ColorToSpectrumConverter_LHTSS3::Build(const SpectralTable& x, const SpectralTable& y, const SpectralTable& z,
                                           const SpectralTable& illuminant, float factor, float gain, float minNm,
                                           float maxNm) {
  constexpr int n = kSamples;
  static thread_local LhtssProblem a, b;
  MakeProblems(n, x, y, z, illuminant, minNm, maxNm, a, b);
  const float* targets[3] = {kRed, kGreen, kBlue};
  float scale = 115600.0f / float(n * ScaleCount(x, illuminant)) * 0.70914125f;
  std::memset(Entries, 0, sizeof(Entries));
  for (int c = 0; c < 3; ++c) {
    float sa[n], sb[n];
    SolveLHTSS(a, targets[c], sa, 15);
    SolveLHTSS(b, targets[c], sb, 50);
    for (int j = 0; j < n; ++j) {
      Entries[0][j][c] = sa[j] * scale * factor;
      Entries[1][j][c] = sb[j] * scale * gain;
    }
  }
  RangeFields(n, minNm, maxNm, A0, A1, S, O);
}

Spectrum8 ColorToSpectrumConverter_LHTSS3::ToSpectrum(const float* colour, int32_t channels,
                                                      const Spectrum8& wavelengths, bool reflectance) const {
  const float r = colour[0], g = colour[1], b = colour[2];
  Spectrum8 sum = Spectrum8::Zero();
  if (r != 0.0f || g != 0.0f || b != 0.0f) {
    __m256i idx = _mm256_slli_epi32(EntryIndex(wavelengths, S, O, kSamples - 1), 2);
    const float* e = &Entries[reflectance ? 1 : 0][0][0];
    __m256 v = _mm256_mul_ps(_mm256_set1_ps(r), _mm256_i32gather_ps(e, idx, 4));
    v = _mm256_fmadd_ps(_mm256_set1_ps(g), _mm256_i32gather_ps(e + 1, idx, 4), v);
    v = _mm256_fmadd_ps(_mm256_set1_ps(b), _mm256_i32gather_ps(e + 2, idx, 4), v);
    sum = v;
  }
  sum = AddCurveChannels(sum, colour, 3, channels, wavelengths);
  return KeepFrameRange(sum, wavelengths);
}

void ColorToSpectrumConverter_LHTSS7::Build(const SpectralTable& x, const SpectralTable& y, const SpectralTable& z,
                                           const SpectralTable& illuminant, float factor, float gain, float minNm,
                                           float maxNm) {
  constexpr int n = kSamples;
  static thread_local LhtssProblem a, b;
  MakeProblems(n, x, y, z, illuminant, minNm, maxNm, a, b);
  // Slot = mask of the primaries: yellow 3, magenta 5, cyan 6, white 7.
  float targets[8][3] = {};
  for (int k = 0; k < 3; ++k) {
    targets[1][k] = kRed[k];
    targets[2][k] = kGreen[k];
    targets[4][k] = kBlue[k];
    targets[3][k] = kRed[k] + kGreen[k];
    targets[5][k] = kRed[k] + kBlue[k];
    targets[6][k] = kGreen[k] + kBlue[k];
    targets[7][k] = kRed[k] + kGreen[k] + kBlue[k];
  }
  float scale = 115600.0f / float(n * ScaleCount(x, illuminant)) * 2.836565f;
  std::memset(Entries, 0, sizeof(Entries));
  for (int c = 1; c < 8; ++c) {
    float sa[n], sb[n];
    SolveLHTSS(a, targets[c], sa, 50);
    SolveLHTSS(b, targets[c], sb, 50);
    for (int j = 0; j < n; ++j) {
      Entries[0][j][c] = sa[j] * scale * factor;
      Entries[1][j][c] = sb[j] * scale * gain;
    }
  }
  RangeFields(n, minNm, maxNm, A0, A1, S, O);
}

Spectrum8 ColorToSpectrumConverter_LHTSS7::ToSpectrum(const float* colour, int32_t channels,
                                                      const Spectrum8& wavelengths, bool reflectance) const {
  // Negative (and NaN) components count as 0.
  const float c[3] = {colour[0] > 0.0f ? colour[0] : 0.0f, colour[1] > 0.0f ? colour[1] : 0.0f,
                      colour[2] > 0.0f ? colour[2] : 0.0f};
  Spectrum8 sum = Spectrum8::Zero();
  if (c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f) {
    // White takes the smallest component, the mixture of the channels above
    // it their smallest excess, and the largest channel what is left.
    float m0 = std::min({c[0], c[1], c[2]});
    int mask1 = 0;
    float m1 = 1e30f;
    for (int k = 0; k < 3; ++k)
      if (c[k] > m0) {
        mask1 |= 1 << k;
        m1 = std::min(m1, c[k] - m0);
      }
    int mask2 = 0;
    float w2 = 0.0f;
    for (int k = 0; k < 3; ++k)
      if (c[k] - m0 > m1) {
        mask2 |= 1 << k;
        w2 = c[k] - m0 - m1;
      }
    __m256i idx = _mm256_slli_epi32(EntryIndex(wavelengths, S, O, kSamples - 1), 3);
    const float* e = &Entries[reflectance ? 1 : 0][0][0];
    __m256 v = _mm256_mul_ps(_mm256_set1_ps(m0), _mm256_i32gather_ps(e + 7, idx, 4));
    if (mask1) v = _mm256_fmadd_ps(_mm256_set1_ps(m1), _mm256_i32gather_ps(e + mask1, idx, 4), v);
    if (mask2) v = _mm256_fmadd_ps(_mm256_set1_ps(w2), _mm256_i32gather_ps(e + mask2, idx, 4), v);
    sum = v;
  }
  sum = AddCurveChannels(sum, colour, 3, channels, wavelengths);
  return KeepFrameRange(sum, wavelengths);
}
