#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/CdfWarps.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/Math8.h"
#include "VemoTracer/util/SplineCurve.h"

namespace {

constexpr float kShapeTolerance = 1.0f / 1024.0f;     // 2^-10
constexpr float kZoomTolerance = 1.0f / 1048576.0f;   // 2^-20
constexpr float kFocalTolerance = 1.0f / 1024.0f;     // 2^-10, focal length and field of view
constexpr int kHalvingGroups = 7;                     // of four halvings each

// A count from the caller never reaches past the block.
template <int L>
inline int32_t ClampCount(int32_t count) {
  return count < 0 ? 0 : (count > L ? L : count);
}

// Tail remap of eight samples: p is the shutter position, `inside` the lanes
// strictly between the tails. The end is tested first (NaN counts as at or
// above it), then the result against the start, so a start at or above 1
// sends every outside lane to 0.
struct Tails {
  __m256 p;
  __m256 inside;
};

inline Tails RemapTails(const TimeParams::Lanes& T, __m256 u) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 above = _mm256_cmp_ps(u, _mm256_load_ps(T.ShutterTailE), _CMP_NLT_UQ);
  const __m256 o = _mm256_blendv_ps(u, one, above);
  const __m256 below = _mm256_cmp_ps(o, _mm256_load_ps(T.ShutterTailS), _CMP_LE_OQ);
  const __m256 inside = _mm256_andnot_ps(_mm256_or_ps(above, below), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  const __m256 outside = _mm256_blendv_ps(one, _mm256_setzero_ps(), below);
  const __m256 mapped = _mm256_fmsub_ps(u, _mm256_load_ps(T.TailScale), _mm256_load_ps(T.TailOffset));
  return {_mm256_blendv_ps(outside, mapped, inside), inside};
}

inline __m256 Combine(__m256 old, __m256 factor, bool valid) { return valid ? _mm256_mul_ps(old, factor) : factor; }

// Constant: the scale W into every group's weight.
template <int L>
void ScaleWeights(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  const bool valid = *weightValid != 0;
  const __m256 w = _mm256_load_ps(s.Time.L.ShutterNorm);
  const int groups = LaneGroups8(count);
  for (int g = 0; g < groups; ++g) {
    float* wp = b.weight + 8 * g;
    _mm256_store_ps(wp, Combine(_mm256_load_ps(wp), w, valid));
  }
  *weightValid = 1;
}

// Ramp: the ramp's density 2u is sampled exactly by sqrt(u). Outside lanes
// (tails) keep 0 or 1 with the factor u x 2W.
template <int L, bool kTails>
void RampWeights(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  const bool valid = *weightValid != 0;
  const __m256 w = _mm256_load_ps(s.Time.L.ShutterNorm);
  const __m256 twoW = _mm256_add_ps(w, w);
  const int groups = LaneGroups8(count);
  for (int g = 0; g < groups; ++g) {
    float* tp = b.time + 8 * g;
    float* wp = b.weight + 8 * g;
    const __m256 u = _mm256_load_ps(tp);
    __m256 t, factor;
    if constexpr (kTails) {
      const Tails r = RemapTails(s.Time.L, u);
      t = _mm256_blendv_ps(r.p, _mm256_sqrt_ps(r.p), r.inside);
      factor = _mm256_blendv_ps(_mm256_mul_ps(r.p, twoW), w, r.inside);
    } else {
      t = _mm256_sqrt_ps(u);
      factor = w;
    }
    _mm256_store_ps(tp, t);
    _mm256_store_ps(wp, Combine(_mm256_load_ps(wp), factor, valid));
  }
  *weightValid = 1;
}

// Tabulated: inside lanes are warped through the tabulated shape (position t,
// density d), outside lanes keep 0 or 1 with density 1; the weight is
// W x shape(t) / d, which is unbiased for W x the integral of shape x g
// whatever the table's accuracy. Four lanes per step (the curve values are
// scalar look-ups through the shared cache).
template <int L, bool kTails>
void TableWeights(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  const bool valid = *weightValid != 0;
  const TimeParams& T = s.Time;
  const int groups = LaneGroups8(count);
  for (int g = 0; g < groups; ++g) {
    float* tp = b.time + 8 * g;
    float* wp = b.weight + 8 * g;
    alignas(32) float p[8];
    alignas(32) uint32_t inside[8];
    const __m256 u = _mm256_load_ps(tp);
    // Warped positions stay in [0, 1): a remapped time that rounds to 1 (or
    // an input of 1) would reach past the last bin of positive mass.
    const __m256 below1 = _mm256_set1_ps(0.99999994f);
    if constexpr (kTails) {
      const Tails r = RemapTails(T.L, u);
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(r.p, _mm256_setzero_ps()), below1);
      _mm256_store_ps(p, _mm256_blendv_ps(r.p, clamped, r.inside));
      _mm256_store_ps(reinterpret_cast<float*>(inside), r.inside);
    } else {
      _mm256_store_ps(p, _mm256_min_ps(_mm256_max_ps(u, _mm256_setzero_ps()), below1));
      _mm256_store_si256(reinterpret_cast<__m256i*>(inside), _mm256_set1_epi32(-1));
    }
    for (int h = 0; h < 2 && 8 * g + 4 * h < count; ++h) {
      alignas(16) float t[4], d[4], v[4];
      SampleShutterShapeTable(t, p + 4 * h, inside + 4 * h, d, T.ShutterTable);
      for (int i = 0; i < 4; ++i) {
        if (inside[4 * h + i] == 0) t[i] = p[4 * h + i], d[i] = 1.0f;
        const float x = t[i];
        v[i] = x <= 0.0f ? T.ShutterOpenValue
                         : (x >= 1.0f ? T.ShutterCloseValue
                                      : EvaluateSplineCurveCached(&s.ShutterCache, T.ShutterCurve, x, kShapeTolerance));
      }
      __m128 w = _mm_mul_ps(_mm_load_ps(v), _mm_set1_ps(T.ShutterNorm));
      if (valid) w = _mm_mul_ps(w, _mm_load_ps(wp + 4 * h));
      _mm_store_ps(wp + 4 * h, _mm_div_ps(w, _mm_load_ps(d)));
      _mm_store_ps(tp + 4 * h, _mm_load_ps(t));
    }
  }
  *weightValid = 1;
}

// One focal-curve value per lane for four times (the batch rule), written to
// out; `halves` 2 evaluates all eight, 1 the first four (copied up).
inline void Curve8(const SplineCurve4& curve, const float* times, float* out, float tolerance, int halves) {
  EvaluateCurve4Lanes(curve, times, out, tolerance);
  if (halves > 1) {
    EvaluateCurve4Lanes(curve, times + 4, out + 4, tolerance);
  } else {
    _mm_store_ps(out + 4, _mm_load_ps(out));
  }
}

// Focal values of eight times (`halves` 1: only the first four are
// evaluated, the others copy them). PerRay and FromFov only.
void FocalValues8(const CameraSampler& s, const float* times, int halves, const SplineCurve4& fovCurve,
                  float* out) {
  const FocalParams& F = s.Focal;
  alignas(32) float z[8], c[8];
  if (F.ZoomConstant) {
    _mm256_store_ps(z, _mm256_load_ps(F.L.ZoomValue));
  } else {
    Curve8(F.ZoomCurve, times, z, kZoomTolerance, halves);
  }
  __m256 result;
  if (F.FocalMode == FocalMode::PerRay) {
    __m256 f;
    if (F.FocalLengthConstant) {
      f = _mm256_load_ps(F.L.FocalScale);
    } else {
      Curve8(F.FocalLengthCurve, times, c, kFocalTolerance, halves);
      f = _mm256_load_ps(c);
    }
    result = _mm256_mul_ps(_mm256_load_ps(z), f);
  } else {
    Curve8(fovCurve, times, c, kFocalTolerance, halves);
    __m256 sn, cs;
    Math8::SinCos(_mm256_mul_ps(_mm256_load_ps(c), _mm256_set1_ps(0.5f)), sn, cs);
    const __m256 halfSensor = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_load_ps(s.Projection.L.SensorSize));
    result = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(halfSensor, _mm256_load_ps(z)), cs), sn);
  }
  _mm256_storeu_ps(out, result);
}

}  // namespace

template <int L>
void RemapShutterTimes(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count) {
  count = ClampCount<L>(count);
  const int groups = LaneGroups8(count);
  for (int g = 0; g < groups; ++g) {
    float* tp = b.time + 8 * g;
    _mm256_store_ps(tp, RemapTails(s.Time.L, _mm256_load_ps(tp)).p);
  }
}

template <int L>
void ApplyShutterWeights(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  count = ClampCount<L>(count);
  switch (s.Time.ShutterKind) {
    case ShutterKind::Constant:
      // The tails apply whatever the constant's value: remapping only under
      // W != 1 would drop them for one shape value and keep them for another.
      RemapShutterTimes(s, b, count);
      if (s.Time.NormActive) ScaleWeights(s, b, count, weightValid);
      break;
    case ShutterKind::Ramp:
      RampWeights<L, true>(s, b, count, weightValid);
      break;
    case ShutterKind::Tabulated:
      TableWeights<L, true>(s, b, count, weightValid);
      break;
    default:
      break;
  }
}

template <int L>
void ApplyShutterShapeWeights(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  count = ClampCount<L>(count);
  switch (s.Time.ShutterKind) {
    case ShutterKind::Constant:
      if (s.Time.NormActive) ScaleWeights(s, b, count, weightValid);
      break;
    case ShutterKind::Ramp:
      RampWeights<L, false>(s, b, count, weightValid);
      break;
    case ShutterKind::Tabulated:
      TableWeights<L, false>(s, b, count, weightValid);
      break;
    default:
      break;
  }
}

template <int L>
void RunShutterStage(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid) {
  if (s.Time.TailActive) {
    if (s.Time.ShutterWeighted) {
      ApplyShutterWeights(s, b, count, weightValid);
    } else {
      RemapShutterTimes(s, b, count);
    }
  } else if (s.Time.ShutterWeighted) {
    ApplyShutterShapeWeights(s, b, count, weightValid);
  }
}

template <int L>
void EvaluateTimeCurveBatch(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count,
                            const SplineCurve4& fovCurve) {
  count = ClampCount<L>(count);
  const int groups = LaneGroups8(count);
  const FocalMode mode = s.Focal.FocalMode;
  if (mode == FocalMode::Fixed) {
    const __m256 f = _mm256_load_ps(s.Focal.L.FocalScale);
    for (int g = 0; g < groups; ++g) _mm256_store_ps(b.focalValue + 8 * g, f);
    return;
  }
  if ((mode != FocalMode::PerRay && mode != FocalMode::FromFov) || groups == 0) return;
  // Lanes past the count stay finite for whoever divides by them later.
  _mm256_store_ps(b.focalValue + 8 * (groups - 1), _mm256_set1_ps(1.0f));
  for (int g = 0; g < groups; ++g) {
    const int halves = 8 * g + 4 < count ? 2 : 1;
    alignas(32) float out[8];
    FocalValues8(s, b.time + 8 * g, halves, fovCurve, out);
    if (halves == 2) {
      _mm256_store_ps(b.focalValue + 8 * g, _mm256_load_ps(out));
    } else {
      _mm_store_ps(b.focalValue + 8 * g, _mm_load_ps(out));
    }
  }
}

template <int L>
void FillFixedCurveValue(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count,
                         const SplineCurve4& fovCurve) {
  count = ClampCount<L>(count);
  const int groups = LaneGroups8(count);
  const FocalMode mode = s.Focal.FocalMode;
  __m256 f;
  if (mode == FocalMode::Fixed) {
    f = _mm256_load_ps(s.Focal.L.FocalScale);
  } else if (mode == FocalMode::PerRay || mode == FocalMode::FromFov) {
    if (groups == 0) return;
    alignas(32) float times[8], out[8];
    _mm256_store_ps(times, _mm256_set1_ps(gFrame.ShutterOpen));
    FocalValues8(s, times, 1, fovCurve, out);
    f = _mm256_set1_ps(out[0]);
  } else {
    return;
  }
  for (int g = 0; g < groups; ++g) _mm256_store_ps(b.focalValue + 8 * g, f);
}

void EvaluateCurve4Lanes(const SplineCurve4& curve, const float* times, float* out, float tolerance) {
  float seg[4][8];
  int used = 0;
  for (; used < 4; ++used) {
    LoadCurveSegment(curve.Segments[used], seg[used]);
    if (seg[used][kSegP0t] > seg[used][kSegP3t]) break;
  }
  if (used == 0) {
    _mm_storeu_ps(out, _mm_setzero_ps());
    return;
  }
  // Outside the curve's range a focal curve would give 0 (a zero focal value
  // reaching the lens); clamp to its ends instead. NaN stays NaN and gives 0.
  __m128 tv = _mm_loadu_ps(times);
  tv = _mm_max_ps(_mm_set1_ps(seg[0][kSegP0t]), tv);
  tv = _mm_min_ps(_mm_set1_ps(seg[used - 1][kSegP3t]), tv);
  alignas(16) float t[4];
  _mm_store_ps(t, tv);

  // Per lane: a fixed value, or the segment to halve on (a later segment
  // that also holds t replaces an earlier one).
  alignas(32) float p[4][8] = {};  // control points P0..P3: t in lanes 0-3, v in lanes 4-7
  alignas(16) float value[4] = {0, 0, 0, 0};
  int halving = 0;
  int segOf[4] = {-1, -1, -1, -1};
  for (int i = 0; i < used; ++i) {
    const float* f = seg[i];
    const bool fixed = f[kSegP0t] > f[kSegP1t] ||
                       (f[kSegP0v] == f[kSegP1v] && f[kSegP0v] == f[kSegP2v] && f[kSegP0v] == f[kSegP3v]);
    for (int k = 0; k < 4; ++k) {
      if (!(f[kSegP0t] <= t[k] && t[k] <= f[kSegP3t])) continue;
      segOf[k] = fixed ? -1 : i;
      value[k] = f[kSegP0v];
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (segOf[k] < 0) continue;
    const float* f = seg[segOf[k]];
    p[0][k] = f[kSegP0t], p[0][k + 4] = f[kSegP0v];
    p[1][k] = f[kSegP1t], p[1][k + 4] = f[kSegP1v];
    p[2][k] = f[kSegP2t], p[2][k + 4] = f[kSegP2v];
    p[3][k] = f[kSegP3t], p[3][k + 4] = f[kSegP3v];
    halving |= 1 << k;
  }
  if (halving != 0) {
    __m256 p0 = _mm256_load_ps(p[0]), p1 = _mm256_load_ps(p[1]);
    __m256 p2 = _mm256_load_ps(p[2]), p3 = _mm256_load_ps(p[3]);
    const __m256 target = _mm256_mul_ps(_mm256_set_m128(tv, tv), _mm256_set1_ps(8.0f));
    const __m256 three = _mm256_set1_ps(3.0f), two = _mm256_set1_ps(2.0f);
    const __m256 half = _mm256_set1_ps(0.5f), quarter = _mm256_set1_ps(0.25f), eighth = _mm256_set1_ps(0.125f);
    const __m256 tol = _mm256_set1_ps(tolerance);
    for (int group = 0; group < kHalvingGroups; ++group) {
      for (int k = 0; k < 4; ++k) {
        // Eight times the midpoint; its t is compared with 8 t.
        const __m256 sum = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(p0, _mm256_mul_ps(three, p1)), _mm256_mul_ps(three, p2)), p3);
        const __m256 lt = _mm256_cmp_ps(sum, target, _CMP_LT_OQ);
        const __m256 right = _mm256_permute2f128_ps(lt, lt, 0x00);  // the t decision for v too
        const __m256 mid = _mm256_mul_ps(sum, eighth);
        const __m256 r1 = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(p1, _mm256_mul_ps(two, p2)), p3), quarter);
        const __m256 r2 = _mm256_mul_ps(_mm256_add_ps(p2, p3), half);
        const __m256 l1 = _mm256_mul_ps(_mm256_add_ps(p0, p1), half);
        const __m256 l2 = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(p0, _mm256_mul_ps(two, p1)), p2), quarter);
        p0 = _mm256_blendv_ps(p0, mid, right);
        p1 = _mm256_blendv_ps(l1, r1, right);
        p2 = _mm256_blendv_ps(l2, r2, right);
        p3 = _mm256_blendv_ps(mid, p3, right);
      }
      const __m256 narrow = _mm256_cmp_ps(_mm256_sub_ps(p3, p0), tol, _CMP_LE_OQ);
      if ((_mm256_movemask_ps(narrow) & 0xF) == 0xF) break;
    }
    alignas(32) float r[8];
    _mm256_store_ps(r, p0);
    for (int k = 0; k < 4; ++k)
      if (halving & (1 << k)) value[k] = r[k + 4];
  }
  _mm_storeu_ps(out, _mm_load_ps(value));
}

#define VEMO_INSTANTIATE(L)                                                                              \
  template void RemapShutterTimes<L>(const CameraSampler&, CameraSampleBlock<L>&, int32_t);              \
  template void ApplyShutterWeights<L>(CameraSampler&, CameraSampleBlock<L>&, int32_t, uint8_t*);        \
  template void ApplyShutterShapeWeights<L>(CameraSampler&, CameraSampleBlock<L>&, int32_t, uint8_t*);   \
  template void RunShutterStage<L>(CameraSampler&, CameraSampleBlock<L>&, int32_t, uint8_t*);            \
  template void EvaluateTimeCurveBatch<L>(const CameraSampler&, CameraSampleBlock<L>&, int32_t,          \
                                          const SplineCurve4&);                                          \
  template void FillFixedCurveValue<L>(const CameraSampler&, CameraSampleBlock<L>&, int32_t, const SplineCurve4&);
VEMO_INSTANTIATE(8)
VEMO_INSTANTIATE(256)
