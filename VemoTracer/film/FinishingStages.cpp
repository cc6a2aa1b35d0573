#include "VemoTracer/film/FinishingStages.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "VemoTracer/film/Film.h"

namespace {

constexpr float kExpLimit = 88.3762589f;

// Operator codes of the row routines: -1 no tone stage, 4 every operator
// without a curve (DISABLED and unknown values; the clamp still applies).
constexpr int kNoTone = -1;

int OperatorCode(int32_t op) { return op >= 0 && op <= 3 ? op : 4; }

inline __m128 Reinhard(__m128 p, float k) {
  alignas(16) float v[4];
  _mm_store_ps(v, p);
  const float y = 0.212671f * v[0] + 0.71516f * v[1] + 0.072169f * v[2];
  // Black (and a luminance at or below 0, where 1 + Y could vanish) gives 0.
  if (!(y > 0.0f)) return _mm_setzero_ps();
  const float f = (1.0f + k * y) / (1.0f + y);
  return _mm_mul_ps(p, _mm_set1_ps(f));
}

inline __m128 AcesFitted(__m128 p) {
  alignas(16) float v[4];
  _mm_store_ps(v, p);
  static constexpr float kIn[3][3] = {
      {0.59719f, 0.35458f, 0.04823f}, {0.07600f, 0.90834f, 0.01566f}, {0.02840f, 0.13383f, 0.83777f}};
  static constexpr float kOut[3][3] = {
      {1.60475f, -0.53108f, -0.07367f}, {-0.10208f, 1.10813f, -0.00605f}, {-0.00327f, -0.07276f, 1.07602f}};
  float c[3];
  for (int i = 0; i < 3; ++i) {
    const float x = kIn[i][0] * v[0] + kIn[i][1] * v[1] + kIn[i][2] * v[2];
    c[i] = (x * (x + 0.0245786f) - 0.000090537f) / (x * (0.983729f * x + 0.432951f) + 0.238081f);
  }
  return _mm_setr_ps(kOut[0][0] * c[0] + kOut[0][1] * c[1] + kOut[0][2] * c[2],
                     kOut[1][0] * c[0] + kOut[1][1] * c[1] + kOut[1][2] * c[2],
                     kOut[2][0] * c[0] + kOut[2][1] * c[1] + kOut[2][2] * c[2], 0.0f);
}

// Single-precision ln and exp on four lanes (Cephes polynomials). LogPs
// expects positive finite lanes; ExpPs clamps its argument to +-88.376.
inline __m128 LogPs(__m128 x) {
  x = _mm_max_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x00800000)));
  __m128i bits = _mm_srli_epi32(_mm_castps_si128(x), 23);
  x = _mm_or_ps(_mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(~0x7f800000))), _mm_set1_ps(0.5f));
  __m128 e = _mm_add_ps(_mm_cvtepi32_ps(_mm_sub_epi32(bits, _mm_set1_epi32(0x7f))), _mm_set1_ps(1.0f));
  const __m128 small = _mm_cmplt_ps(x, _mm_set1_ps(0.707106781186547524f));
  const __m128 tmp = _mm_and_ps(x, small);
  x = _mm_sub_ps(x, _mm_set1_ps(1.0f));
  e = _mm_sub_ps(e, _mm_and_ps(_mm_set1_ps(1.0f), small));
  x = _mm_add_ps(x, tmp);
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(7.0376836292e-2f);
  for (float c : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f, -1.6668057665e-1f,
                  2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
    y = _mm_fmadd_ps(y, x, _mm_set1_ps(c));
  y = _mm_mul_ps(_mm_mul_ps(y, x), z);
  y = _mm_fmadd_ps(e, _mm_set1_ps(-2.12194440e-4f), y);
  y = _mm_fnmadd_ps(_mm_set1_ps(0.5f), z, y);
  x = _mm_add_ps(x, y);
  return _mm_fmadd_ps(e, _mm_set1_ps(0.693359375f), x);
}

inline __m128 ExpPs(__m128 x) {
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-kExpLimit)), _mm_set1_ps(kExpLimit));
  const __m128 fx = _mm_floor_ps(_mm_fmadd_ps(x, _mm_set1_ps(1.44269504088896341f), _mm_set1_ps(0.5f)));
  x = _mm_fnmadd_ps(fx, _mm_set1_ps(0.693359375f), x);
  x = _mm_fnmadd_ps(fx, _mm_set1_ps(-2.12194440e-4f), x);
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(1.9875691500e-4f);
  for (float c : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f})
    y = _mm_fmadd_ps(y, x, _mm_set1_ps(c));
  y = _mm_add_ps(_mm_fmadd_ps(y, z, x), _mm_set1_ps(1.0f));
  // 2^fx in two steps, so that fx = 128 (x near the upper limit) stays finite.
  const __m128i n = _mm_cvttps_epi32(fx);
  const __m128i half = _mm_srai_epi32(n, 1);
  const __m128 p0 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(half, _mm_set1_epi32(0x7f)), 23));
  const __m128 p1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(n, half), _mm_set1_epi32(0x7f)), 23));
  return _mm_mul_ps(_mm_mul_ps(y, p0), p1);
}

// The curve lives in x / W; each lane picks its own segment (toe below x0,
// shoulder from x1 on).
inline __m128 Filmic(__m128 p, const float (*t)[4]) {
  const __m128 u = _mm_mul_ps(p, _mm_load_ps(t[1]));
  const __m128 toe = _mm_cmplt_ps(u, _mm_load_ps(t[2]));
  const __m128 shoulder = _mm_cmpge_ps(u, _mm_load_ps(t[3]));
  auto pick = [&](int k) {
    const __m128 mid = _mm_load_ps(t[12 + k]);
    return _mm_blendv_ps(_mm_blendv_ps(mid, _mm_load_ps(t[6 + k]), toe), _mm_load_ps(t[18 + k]), shoulder);
  };
  const __m128 X = _mm_fmsub_ps(u, pick(1), pick(5));
  const __m128 y = ExpPs(_mm_fmadd_ps(pick(4), LogPs(_mm_max_ps(X, _mm_set1_ps(1e-30f))), pick(3)));
  const __m128 yp = _mm_and_ps(y, _mm_cmpgt_ps(X, _mm_setzero_ps()));
  return _mm_max_ps(_mm_fmadd_ps(yp, pick(2), pick(0)), _mm_setzero_ps());
}

inline __m128 Saturate(__m128 p, float saturation) {
  alignas(16) float v[4];
  _mm_store_ps(v, _mm_min_ps(_mm_max_ps(p, _mm_setzero_ps()), _mm_set1_ps(1.0f)));
  const float r = v[0], g = v[1], b = v[2];
  const float V = std::max(r, std::max(g, b));
  if (V == 0.0f) return _mm_setzero_ps();
  const float d = V - std::min(r, std::min(g, b));
  float S = d / V;
  float h;
  if (V == r)
    h = d != 0.0f ? (g - b) / d : 0.0f;
  else if (V == g)
    h = (d != 0.0f ? (b - r) / d : 0.0f) + 2.0f;
  else
    h = (d != 0.0f ? (r - g) / d : 0.0f) + 4.0f;
  h /= 6.0f;
  h -= std::floor(h);
  S = std::clamp(S * saturation, 0.0f, 1.0f);
  h = std::clamp(h, 0.0f, 1.0f);
  float o0 = V, o1 = V, o2 = V;
  if (S != 0.0f) {
    const float h6 = h * 6.0f;
    const int sector = static_cast<int>(std::floor(h6));
    const float f = h6 - static_cast<float>(sector);
    const float pp = V * (1.0f - S), q = V * (1.0f - S * f), tt = V * (1.0f - S * (1.0f - f));
    switch (sector) {
      case 0: o0 = V, o1 = tt, o2 = pp; break;
      case 1: o0 = q, o1 = V, o2 = pp; break;
      case 2: o0 = pp, o1 = V, o2 = tt; break;
      case 3: o0 = pp, o1 = q, o2 = V; break;
      case 4: o0 = tt, o1 = pp, o2 = V; break;
      default: o0 = V, o1 = pp, o2 = q; break;  // 5, and 6 for H = 1
    }
  }
  return _mm_min_ps(_mm_max_ps(_mm_setr_ps(o0, o1, o2, 0.0f), _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

// Colour lanes above 0 raised to the power; alpha kept when above 0; the
// rest become 0.
inline __m128 ApplyGamma(__m128 p, __m128 gamma) {
  const __m128 positive = _mm_cmpgt_ps(p, _mm_setzero_ps());
  const __m128 powered = ExpPs(_mm_mul_ps(gamma, LogPs(p)));
  const __m128 colour = _mm_blend_ps(powered, p, 0x8);
  return _mm_and_ps(colour, positive);
}

struct Bez {
  float x0, y0, x1, y1, x2, y2, x3, y3;
};

}  // namespace

float EvaluateChannelCurve(const float (*curve)[8], float v) {
  // Stored pairs: P0, P2, P1, P3.
  if (curve[0][0] > curve[0][6]) return 0.0f;
  if (v < curve[0][0]) return curve[0][1];
  int last = 0;
  for (int s = 0; s < 32; ++s) {
    const float* g = curve[s];
    if (g[0] > g[6]) break;
    last = s;
    if (g[0] <= v && v <= g[6]) {
      Bez b{g[0], g[1], g[4], g[5], g[2], g[3], g[6], g[7]};
      if (b.x0 > b.x1) return b.y0;
      for (int step = 0; step < 7; ++step) {
        const float mx = (b.x0 + 3.0f * b.x1 + 3.0f * b.x2 + b.x3) * 0.125f;
        const float my = (b.y0 + 3.0f * b.y1 + 3.0f * b.y2 + b.y3) * 0.125f;
        if (mx < v) {
          b = Bez{mx, my, (b.x1 + 2.0f * b.x2 + b.x3) * 0.25f, (b.y1 + 2.0f * b.y2 + b.y3) * 0.25f,
                  (b.x2 + b.x3) * 0.5f, (b.y2 + b.y3) * 0.5f, b.x3, b.y3};
        } else {
          b = Bez{b.x0, b.y0, (b.x0 + b.x1) * 0.5f, (b.y0 + b.y1) * 0.5f, (b.x0 + 2.0f * b.x1 + b.x2) * 0.25f,
                  (b.y0 + 2.0f * b.y1 + b.y2) * 0.25f, mx, my};
        }
        if (b.x3 - b.x0 <= 0.0009765625f) break;
      }
      return b.y0;
    }
  }
  return v > curve[last][6] ? curve[last][7] : 0.0f;
}

namespace {

inline __m128 Curves(__m128 p, const PostProcessBlock& b) {
  alignas(16) float v[4];
  _mm_store_ps(v, p);
  if (b.CurveMask & 1) v[0] = EvaluateChannelCurve(b.CurveR, v[0]);
  if (b.CurveMask & 2) v[1] = EvaluateChannelCurve(b.CurveG, v[1]);
  if (b.CurveMask & 4) v[2] = EvaluateChannelCurve(b.CurveB, v[2]);
  return _mm_load_ps(v);
}

inline __m128 LutCoord(__m128 p, const PostProcessBlock& b) {
  const __m128 c = _mm_fmadd_ps(p, _mm_load_ps(b.LutScale), _mm_load_ps(b.LutOffset));
  // max first, so that NaN lands on 0.
  return _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_load_ps(b.LutMaxIndex));
}

inline __m128 Lut3D(__m128 p, const PostProcessBlock& b) {
  alignas(16) float c[4];
  _mm_store_ps(c, LutCoord(p, b));
  const int n = b.LutIndexBits;
  const int top = static_cast<int>(b.LutMaxIndex[0]);
  int i0[3], i1[3];
  float f[3];
  for (int k = 0; k < 3; ++k) {
    i0[k] = static_cast<int>(c[k]);
    f[k] = c[k] - static_cast<float>(i0[k]);
    i1[k] = std::min(i0[k] + 1, top);
  }
  auto at = [&](int r, int g, int bl) {
    const size_t idx = (size_t(bl) << (2 * n)) | (size_t(g & ~1) << n) | (size_t(r) << 1) | size_t(g & 1);
    return _mm_load_ps(b.LutTable + idx * 4);
  };
  auto lerp = [](__m128 a, __m128 c2, float t) { return _mm_fmadd_ps(_mm_sub_ps(c2, a), _mm_set1_ps(t), a); };
  const __m128 c00 = lerp(at(i0[0], i0[1], i0[2]), at(i1[0], i0[1], i0[2]), f[0]);
  const __m128 c10 = lerp(at(i0[0], i1[1], i0[2]), at(i1[0], i1[1], i0[2]), f[0]);
  const __m128 c01 = lerp(at(i0[0], i0[1], i1[2]), at(i1[0], i0[1], i1[2]), f[0]);
  const __m128 c11 = lerp(at(i0[0], i1[1], i1[2]), at(i1[0], i1[1], i1[2]), f[0]);
  return lerp(lerp(c00, c10, f[1]), lerp(c01, c11, f[1]), f[2]);
}

inline __m128 Lut1D(__m128 p, const PostProcessBlock& b) {
  alignas(16) float c[4];
  _mm_store_ps(c, LutCoord(p, b));
  const float* t = b.LutTable;
  const int top = static_cast<int>(b.LutMaxIndex[0]);
  for (int k = 0; k < 3; ++k) {
    const int i = static_cast<int>(c[k]);
    const int j = std::min(i + 1, top);
    c[k] = t[i] + (t[j] - t[i]) * (c[k] - static_cast<float>(i));
  }
  c[3] = 0.0f;
  return _mm_load_ps(c);
}

template <int Op, bool Sat, bool Gam, bool Vig, bool Curve, int Lut>
void FinishRowT(const PostProcessBlock& b, float* px, int32_t count, int32_t row, int32_t firstColumn,
                const FinishRowPlace& place) {
  const float k = b.ReinhardWhiteInv2;
  const __m128 cs = _mm_set1_ps(b.ContrastScale), co = _mm_set1_ps(b.ContrastOffset);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 gamma = _mm_set1_ps(b.Gamma);
  float dx = 0.0f, dy2 = 0.0f;
  if constexpr (Vig) {
    dx = static_cast<float>(place.RegionX + firstColumn) - static_cast<float>(place.ImageWidth) * 0.5f;
    const float dy = static_cast<float>(place.RegionY + row) - static_cast<float>(place.ImageHeight) * 0.5f;
    dy2 = dy * dy;
  }
  for (int32_t i = 0; i < count; ++i, dx += 1.0f) {
    float* q = px + 4 * static_cast<size_t>(i);
    __m128 p = _mm_loadu_ps(q);
    if constexpr (Op != kNoTone) {
      if constexpr (Op == 1) p = Reinhard(p, k);
      if constexpr (Op == 2) p = AcesFitted(p);
      if constexpr (Op == 3) p = Filmic(p, b.FilmicCurve);
      if constexpr (Sat) p = Saturate(p, b.Saturation);
      if constexpr (Gam) p = ApplyGamma(p, gamma);
      p = _mm_fmadd_ps(p, cs, co);
      if constexpr (Vig) {
        const float angle = std::fabs(std::sqrt(dx * dx + dy2) * place.VignetteScale);
        const float f = 1.0f + (std::max(std::cos(angle), 0.0f) - 1.0f) * b.Vignette;
        p = _mm_mul_ps(p, _mm_set1_ps(f));
      }
    }
    if constexpr (Curve) p = Curves(p, b);
    if constexpr (Lut == 3) p = Lut3D(p, b);
    if constexpr (Lut == 1) p = Lut1D(p, b);
    if constexpr (Op != kNoTone && Op != 0) p = _mm_min_ps(_mm_max_ps(p, zero), one);
    _mm_storeu_ps(q, p);
  }
}

template <typename F>
void WithBool(bool v, F f) {
  if (v)
    f(std::true_type{});
  else
    f(std::false_type{});
}

template <typename F>
void WithOp(int op, F f) {
  switch (op) {
    case 0: f(std::integral_constant<int, 0>{}); break;
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    default: f(std::integral_constant<int, kNoTone>{}); break;
  }
}

template <typename F>
void WithLut(int lut, F f) {
  if (lut == 3)
    f(std::integral_constant<int, 3>{});
  else if (lut == 1)
    f(std::integral_constant<int, 1>{});
  else
    f(std::integral_constant<int, 0>{});
}

}  // namespace

void FinishPixels(const PostProcessBlock& b, float* pixels, int32_t count, int32_t row, int32_t firstColumn,
                  const FinishRowPlace& place, int32_t finishingType) {
  // A type outside the table (beyond the resolve's colour bit 4) finishes
  // nothing: the pixels pass through unchanged.
  if (finishingType < 0 || finishingType > 7) return;
  const bool tone = (finishingType & kFinishTone) != 0;
  const bool curveStage = (finishingType & kFinishCurves) != 0;
  if (pixels == nullptr || count <= 0 || (!tone && !curveStage)) return;

  const int op = tone ? OperatorCode(b.OperatorType) : kNoTone;
  const bool sat = tone && b.Saturation != 1.0f;
  const bool gam = tone && b.Gamma != 1.0f;
  const bool vig = tone && b.Vignette > 0.0f;
  const bool curves = curveStage && b.CurveMask != 0;
  const int lut = curveStage && b.LutIndexBits != 0 && b.LutTable != nullptr ? (b.LutKind == 3 ? 3 : 1) : 0;

  WithOp(op, [&](auto O) {
    WithBool(sat, [&](auto S) {
      WithBool(gam, [&](auto G) {
        WithBool(vig, [&](auto V) {
          WithBool(curves, [&](auto C) {
            WithLut(lut, [&](auto L) {
              FinishRowT<O.value, S.value, G.value, V.value, C.value, L.value>(b, pixels, count, row, firstColumn,
                                                                                place);
            });
          });
        });
      });
    });
  });
}

FinishRowPlace FinishRowPlaceOf(const Film& film) {
  FinishRowPlace place;
  place.ImageWidth = film.ImageWidth;
  place.ImageHeight = film.ImageHeight;
  place.RegionX = film.RegionX;
  place.RegionY = film.RegionY;
  place.VignetteScale = film.RimScale;
  return place;
}

void FinishRow(const Film& film, float* pixels, int32_t row, int32_t finishingType) {
  FinishPixels(film.ColorBlock, pixels, film.FilmWidth, row, 0, FinishRowPlaceOf(film), finishingType);
}

void ToneMapColor(const PostProcessBlock& b, const float* color, float* out) {
  __m128 c = _mm_max_ps(_mm_setr_ps(color[0], color[1], color[2], 0.0f), _mm_setzero_ps());
  if (_mm_movemask_ps(_mm_cmpneq_ps(c, _mm_setzero_ps())) != 0) {
    switch (b.OperatorType) {
      case 1: c = Reinhard(c, b.ReinhardWhiteInv2); break;
      case 2: c = AcesFitted(c); break;
      case 3: c = Filmic(c, b.FilmicCurve); break;
      default: break;
    }
  }
  _mm_storeu_ps(out, c);
}
