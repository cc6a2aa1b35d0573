#include "VemoTracer/film/ReconstructionFilter.h"

#include <cmath>
#include <cstring>

#include "VemoTracer/util/Math8.h"

FilterTaps CentredTaps;
FilterTaps SubPixelGaussTaps[16];

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kCut = 1.25e-5f;
constexpr float kKaiserBeta = 4.1225877f;

inline __m256 Zero() { return _mm256_setzero_ps(); }
inline __m256 Less(__m256 a, float b) { return _mm256_cmp_ps(a, _mm256_set1_ps(b), _CMP_LT_OQ); }
// Keeps w where mask is set, else 0 (NaN arguments fail every comparison).
inline __m256 Keep(__m256 mask, __m256 w) { return _mm256_and_ps(mask, w); }
// Weights of magnitude below the cut become 0.
inline __m256 Cut(__m256 w) { return _mm256_and_ps(_mm256_cmp_ps(Math8::Abs(w), _mm256_set1_ps(kCut), _CMP_GE_OQ), w); }

// sin(u)/u for u >= 0, with its Taylor start near 0 where the quotient loses
// precision.
inline __m256 SincOf(__m256 u) {
  const __m256 u2 = _mm256_mul_ps(u, u);
  // 1 - u^2/6 + u^4/120
  const __m256 series = _mm256_fmadd_ps(
      u2, _mm256_fmadd_ps(u2, _mm256_set1_ps(1.0f / 120.0f), _mm256_set1_ps(-1.0f / 6.0f)), _mm256_set1_ps(1.0f));
  const __m256 exact = _mm256_div_ps(Math8::Sin(u), u);
  return Math8::Select(Less(u, 0.01f), series, exact);
}
inline __m256 SincPi(__m256 t) { return SincOf(_mm256_mul_ps(t, _mm256_set1_ps(kPi))); }

// The exact Blackman window.
inline __m256 BlackmanWindow(__m256 t) {
  const __m256 c1 = Math8::Cos(t);
  const __m256 c2 = Math8::Cos(_mm256_add_ps(t, t));
  return _mm256_fmadd_ps(_mm256_set1_ps(0.07684867f), c2,
                         _mm256_fmadd_ps(_mm256_set1_ps(0.49656063f), c1, _mm256_set1_ps(0.42659071f)));
}

// I0 by its power series; a lane stops once its squared term is at most
// 1e-16 of its sum, and after 99 terms beyond the first in any case.
inline __m256 BesselI0(__m256 z) {
  __m256 sum = _mm256_set1_ps(1.0f);
  __m256 term = _mm256_set1_ps(1.0f);
  __m256 active = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const __m256 half = _mm256_mul_ps(z, _mm256_set1_ps(0.5f));
  for (int k = 1; k <= 99; ++k) {
    term = _mm256_mul_ps(term, _mm256_div_ps(half, _mm256_set1_ps(static_cast<float>(k))));
    const __m256 sq = _mm256_mul_ps(term, term);
    sum = _mm256_add_ps(sum, _mm256_and_ps(active, sq));
    active = _mm256_and_ps(active, _mm256_cmp_ps(sq, _mm256_mul_ps(sum, _mm256_set1_ps(1e-16f)), _CMP_GT_OQ));
    if (_mm256_testz_ps(active, active)) break;
  }
  return sum;
}

constexpr float BesselI0Scalar(float z) {
  float sum = 1.0f, term = 1.0f;
  for (int k = 1; k <= 99; ++k) {
    term = term * (z * 0.5f / static_cast<float>(k));
    const float sq = term * term;
    sum += sq;
    if (!(sq > sum * 1e-16f)) break;
  }
  return sum;
}
constexpr float kInvI0Beta = 1.0f / BesselI0Scalar(kKaiserBeta);

}  // namespace

__m256 ReconstructionFilter_Box(__m256 x) {
  const __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-0.5f), _CMP_GT_OQ),
                                  _mm256_cmp_ps(x, _mm256_set1_ps(0.5f), _CMP_LE_OQ));
  return Keep(in, _mm256_set1_ps(1.0f));
}

__m256 ReconstructionFilter_Tent(__m256 x) {
  const __m256 a = Math8::Abs(x);
  return Keep(Less(a, 1.0f), _mm256_sub_ps(_mm256_set1_ps(1.0f), a));
}

__m256 ReconstructionFilter_Bell(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 inner = _mm256_fnmadd_ps(a, a, _mm256_set1_ps(0.75f));
  const __m256 t = _mm256_fmsub_ps(_mm256_set1_ps(0.70710677f), a, _mm256_set1_ps(1.0606601f));
  const __m256 outer = _mm256_mul_ps(t, t);
  return Keep(Less(a, 1.5f), Math8::Select(Less(a, 0.5f), inner, outer));
}

__m256 ReconstructionFilter_BSpline(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 a2 = _mm256_mul_ps(a, a);
  // 2/3 - a^2 + a^3/2
  const __m256 inner =
      _mm256_fmadd_ps(_mm256_mul_ps(a2, a), _mm256_set1_ps(0.5f), _mm256_sub_ps(_mm256_set1_ps(2.0f / 3.0f), a2));
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(2.0f), a);
  const __m256 outer = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(t, t), t), _mm256_set1_ps(1.0f / 6.0f));
  return Keep(Less(a, 2.0f), Math8::Select(Less(a, 1.0f), inner, outer));
}

namespace {
// p0 a^3 + p1 a^2 + p2 a + p3 for a < 1, q0 a^3 + q1 a^2 + q2 a + q3 for
// a < 2, else 0.
inline __m256 PiecewiseCubic(__m256 x, float p0, float p1, float p2, float p3, float q0, float q1, float q2,
                             float q3) {
  const __m256 a = Math8::Abs(x);
  const __m256 inner1 = Less(a, 1.0f);
  const __m256 c0 = Math8::Select(inner1, _mm256_set1_ps(p0), _mm256_set1_ps(q0));
  const __m256 c1 = Math8::Select(inner1, _mm256_set1_ps(p1), _mm256_set1_ps(q1));
  const __m256 c2 = Math8::Select(inner1, _mm256_set1_ps(p2), _mm256_set1_ps(q2));
  const __m256 c3 = Math8::Select(inner1, _mm256_set1_ps(p3), _mm256_set1_ps(q3));
  const __m256 v = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(c0, a, c1), a, c2), a, c3);
  return Keep(Less(a, 2.0f), v);
}
}  // namespace

__m256 ReconstructionFilter_Mitchell(__m256 x) {
  return PiecewiseCubic(x, 7.0f, -12.0f, 0.0f, 16.0f / 3.0f, -7.0f / 3.0f, 12.0f, -20.0f, 32.0f / 3.0f);
}

__m256 ReconstructionFilter_CatmullRom(__m256 x) {
  return PiecewiseCubic(x, 9.0f, -15.0f, 0.0f, 6.0f, -3.0f, 15.0f, -24.0f, 12.0f);
}

__m256 ReconstructionFilter_Lanczos2(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 w = _mm256_mul_ps(SincPi(a), SincPi(_mm256_mul_ps(a, _mm256_set1_ps(0.5f))));
  return Cut(Keep(Less(a, 2.0f), w));
}

__m256 ReconstructionFilter_Lanczos3(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 w = _mm256_mul_ps(SincPi(a), SincPi(_mm256_mul_ps(a, _mm256_set1_ps(1.0f / 3.0f))));
  return Cut(Keep(Less(a, 3.0f), w));
}

__m256 ReconstructionFilter_Kaiser(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 q = _mm256_mul_ps(a, _mm256_set1_ps(1.0f / 3.0f));
  const __m256 inside = _mm256_fnmadd_ps(q, q, _mm256_set1_ps(1.0f));
  const __m256 r = Keep(_mm256_cmp_ps(inside, Zero(), _CMP_GT_OQ), Math8::Sqrt(_mm256_max_ps(inside, Zero())));
  const __m256 window = _mm256_mul_ps(BesselI0(_mm256_mul_ps(r, _mm256_set1_ps(kKaiserBeta))),
                                      _mm256_set1_ps(kInvI0Beta));
  return Cut(Keep(Less(a, 3.0f), _mm256_mul_ps(SincOf(a), window)));
}

__m256 ReconstructionFilter_GaussianBlackman(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 g = Math8::Exp(_mm256_mul_ps(_mm256_mul_ps(a, a), _mm256_set1_ps(-2.0f)));
  // The window's argument is the Gaussian's value, not the distance.
  const __m256 w = _mm256_mul_ps(g, BlackmanWindow(_mm256_mul_ps(g, _mm256_set1_ps(kPi / 3.0f))));
  return Cut(Keep(Less(a, 1.25f), w));
}

__m256 ReconstructionFilter_Blackman(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 w = _mm256_mul_ps(SincOf(a), BlackmanWindow(_mm256_mul_ps(a, _mm256_set1_ps(kPi / 3.0f))));
  return Cut(Keep(Less(a, 3.0f), w));
}

__m256 ReconstructionFilter_Gaussian(__m256 x) {
  const __m256 a = Math8::Abs(x);
  const __m256 g = Math8::Exp(_mm256_mul_ps(_mm256_mul_ps(a, a), _mm256_set1_ps(-1.2518024f)));
  return Cut(Keep(Less(a, PixelFilterRadius()), g));
}

const ReconstructionFilterFn kReconstructionFilters[kReconstructionFilterCount] = {
    ReconstructionFilter_Box,         ReconstructionFilter_Tent,     ReconstructionFilter_Bell,
    ReconstructionFilter_BSpline,     ReconstructionFilter_Mitchell, ReconstructionFilter_Lanczos2,
    ReconstructionFilter_Lanczos3,    ReconstructionFilter_Lanczos3, ReconstructionFilter_Lanczos3,
    ReconstructionFilter_Lanczos3,    ReconstructionFilter_Kaiser,   ReconstructionFilter_GaussianBlackman,
    ReconstructionFilter_CatmullRom,  ReconstructionFilter_Blackman, ReconstructionFilter_Gaussian,
};

float ReconstructionFilterRadius(int32_t type) {
  static constexpr float kRadius[kReconstructionFilterCount] = {0.5f, 1.0f, 1.5f,  2.0f, 2.0f, 2.0f, 3.0f, 4.0f,
                                                                8.0f, 12.0f, 3.0f, 1.25f, 2.0f, 3.0f, 1.5f};
  return (type >= 0 && type < kReconstructionFilterCount) ? kRadius[type] : kRadius[kFilterBox];
}

float BuildReconstructionFilterTaps(FilterTaps& out, int32_t type, bool normalise, float x, float y, float scale) {
  if (type < 0 || type >= kReconstructionFilterCount) type = kFilterBox;
  if (!(scale > 0.0f) || std::isinf(scale)) scale = 1.0f;
  const ReconstructionFilterFn filter = kReconstructionFilters[type];

  const __m256 pixel = _mm256_setr_ps(-3.0f, -2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f);
  const __m256 scaleV = _mm256_set1_ps(scale);
  // Sub-pixel offset in [-0.5, 0.5). It is scaled together with the pixel
  // offsets: a stretched filter must be centred on the sample, not on the
  // sample's offset multiplied by the stretch.
  const float dx = (x - std::floor(x)) - 0.5f;
  const float dy = (y - std::floor(y)) - 0.5f;
  const __m256 wx = filter(_mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(dx), pixel), scaleV));
  alignas(32) float wy[8];
  _mm256_store_ps(wy, filter(_mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(dy), pixel), scaleV)));

  __m256 rows[8];
  __m256 total = Zero();
  for (int j = 0; j < 8; ++j) {
    rows[j] = _mm256_mul_ps(_mm256_set1_ps(wy[j]), wx);
    total = _mm256_add_ps(total, rows[j]);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, total);
  const float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));

  if (sum == 0.0f || !std::isfinite(sum)) {
    // The filter reaches no pixel centre (or the position is not a number):
    // the sample goes to its own pixel rather than vanishing or spreading NaN.
    std::memset(out.weights, 0, sizeof out.weights);
    out.weights[3][3] = 1.0f;
    out.FirstColumn = out.FirstRow = out.LastColumn = out.LastRow = 3;
    return 1.0f;
  }

  const float inv = 1.0f / sum;
  float result = inv;
  if (normalise) {
    const __m256 f = _mm256_set1_ps(inv);
    for (int j = 0; j < 8; ++j) rows[j] = _mm256_mul_ps(rows[j], f);
    result = 1.0f;
  }

  int32_t columnZero = 0xFF;
  int32_t firstRow = -1, lastRow = -1;
  for (int j = 0; j < 8; ++j) {
    _mm256_store_ps(out.weights[j], rows[j]);
    const int32_t zeroMask = _mm256_movemask_ps(_mm256_cmp_ps(rows[j], Zero(), _CMP_EQ_OQ));
    columnZero &= zeroMask;
    if (zeroMask != 0xFF) {
      if (firstRow < 0) firstRow = j;
      lastRow = j;
    }
  }
  if (firstRow < 0) {
    out.FirstRow = out.FirstColumn = 0;
    out.LastRow = out.LastColumn = -1;
    return result;
  }
  const uint32_t used = static_cast<uint32_t>(~columnZero) & 0xFFu;
  out.FirstRow = firstRow;
  out.LastRow = lastRow;
  out.FirstColumn = __builtin_ctz(used);
  out.LastColumn = 31 - __builtin_clz(used);
  return result;
}

void NormalizeKernelByMax32(float* kernel) {
  float m = 0.0f;
  for (int i = 0; i < 1024; ++i) {
    if (kernel[i] > m) m = kernel[i];
  }
  if (m > 0.0f) {
    // A division (not a multiplication by 1/m) makes the largest value
    // exactly 1.
    for (int i = 0; i < 1024; ++i) kernel[i] /= m;
  } else {
    for (int i = 0; i < 1024; ++i) kernel[i] = 0.0f;
  }
}

void BuildCentredTaps(int32_t filterType, float filterScale) {
  BuildReconstructionFilterTaps(CentredTaps, filterType, true, 0.5f, 0.5f, filterScale);
}

void BuildSubPixelGaussTaps() {
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      BuildReconstructionFilterTaps(SubPixelGaussTaps[4 * j + i], kFilterGaussian, true, (i + 0.5f) / 4.0f,
                                    (j + 0.5f) / 4.0f, 4.0f / 3.0f);
    }
  }
}
