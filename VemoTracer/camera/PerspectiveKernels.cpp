// Perspective ray kernels. The pinhole, range and lens kernels run over whole
// groups of eight lanes; per-ray work is limited to what needs a curve or a
// transform at each ray's own time (the axis shift, the focus target).
#include "VemoTracer/camera/PerspectiveKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/Math8.h"
#include "VemoTracer/util/TimeCurves.h"

namespace {

constexpr float kCurveTolerance = 1.0f / 1048576.0f;  // 2^-20
constexpr float kPlaneMin = 1.0f / 1048576.0f;        // 2^-20
constexpr float kFarFocus = 1048576.0f;               // 2^20

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// Eight-lane form of PerspectiveLensFactor.
inline __m256 LensFactor8(__m256 d, __m256 f, bool target) {
  const __m256 upper = _mm256_cmp_ps(d, f, _CMP_GT_OQ);
  const __m256 gap = _mm256_max_ps(_mm256_fnmadd_ps(Set(2.0f), f, d), _mm256_mul_ps(Set(kLensFactorPoleFraction), f));
  const __m256 up = _mm256_div_ps(_mm256_sub_ps(d, f), gap);
  __m256 lo = _mm256_setzero_ps();
  if (!target) {
    // D <= f: 2f - D >= f > 0.
    const __m256 below = _mm256_fmsub_ps(Set(2.0f), f, d);
    lo = _mm256_div_ps(_mm256_sub_ps(f, d), Math8::Select(upper, Set(1.0f), below));
  }
  const __m256 k = Math8::Select(upper, up, lo);
  const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_setzero_ps(), _CMP_GT_OQ), _mm256_cmp_ps(k, k, _CMP_ORD_Q));
  return _mm256_and_ps(ok, k);
}

template <int L, RayFocal kFocal>
inline __m256 FocalAt(const CameraSampler_Perspective& s, const CameraSampleBlock<L>& b, int i) {
  if constexpr (kFocal == RayFocal::TimeCurve) return Load(b.focalValue + i);
  return Load(s.Focal.L.FocalScale);
}

// The time of ray i by the batch timing.
template <int L, RayTiming kTiming>
inline float RayTime(const CameraSampleBlock<L>& b, int i) {
  if constexpr (kTiming == RayTiming::Blur) return b.time[i];
  return gFrame.ShutterOpen;
}

// The lens ray of the eight lanes at i from the focus scale t and lens factor k.
template <int L, RayCatEye kCatEye>
inline void BuildLensGroup(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int i, __m256 f, __m256 t,
                           __m256 k, bool weightsIn) {
  const __m256 px = Load(b.originX + i);
  const __m256 py = Load(b.originY + i);
  const __m256 F = _mm256_sub_ps(_mm256_setzero_ps(), f);
  const __m256 lx = _mm256_mul_ps(k, Load(b.lensX + i));
  const __m256 ly = _mm256_mul_ps(k, Load(b.lensY + i));
  const __m256 dx = _mm256_fmsub_ps(t, px, lx);
  const __m256 dy = _mm256_fmsub_ps(t, py, ly);
  const __m256 dz = _mm256_mul_ps(t, F);
  Store(b.originX + i, lx);
  Store(b.originY + i, ly);
  Store(b.originZ + i, _mm256_setzero_ps());
  Store(b.dirX + i, dx);
  Store(b.dirY + i, dy);
  Store(b.dirZ + i, dz);
  Store(b.diffDirX + i, _mm256_fmsub_ps(t, _mm256_add_ps(px, Load(s.Projection.L.ProjectionTerms[0])), lx));
  Store(b.diffDirY + i, _mm256_fmsub_ps(t, _mm256_add_ps(py, Load(s.Projection.L.ProjectionTerms[1])), ly));
  if constexpr (kCatEye == RayCatEye::CatEye) {
    // Where the ray crosses the cat-eye plane z = -distance.
    const __m256 sc = _mm256_div_ps(Load(s.Lens.L.NegCatEyeDistance), dz);
    const __m256 qx = _mm256_fmadd_ps(sc, dx, lx);
    const __m256 qy = _mm256_fmadd_ps(sc, dy, ly);
    const __m256 r2 = _mm256_fmadd_ps(qx, qx, _mm256_mul_ps(qy, qy));
    const __m256 pass = _mm256_cmp_ps(r2, Load(s.Lens.L.CatEyeRadiusSq), _CMP_LT_OQ);
    const __m256 w = weightsIn ? Load(b.lensWeight + i) : Set(1.0f);
    Store(b.lensWeight + i, _mm256_and_ps(pass, w));
  }
}

// Focal curvature: t moves towards D / |(px, py, F)|, the sphere of radius D.
inline __m256 Curved(__m256 t, __m256 d, __m256 px, __m256 py, __m256 f, __m256 c) {
  const __m256 len = _mm256_sqrt_ps(_mm256_fmadd_ps(px, px, _mm256_fmadd_ps(py, py, _mm256_mul_ps(f, f))));
  return _mm256_fmadd_ps(c, _mm256_sub_ps(_mm256_div_ps(d, len), t), t);
}

// The focus target in camera space at a time: P = worldToCamera x target.
inline void TargetInCamera(const CameraSampler_Perspective& s, float time, float p[3], float a[3]) {
  const ProjectionParams& pp = s.Projection;
  Matrix3x4 scratch;
  const Matrix3x4* t = &pp.TargetMatrix;
  if (!pp.TargetTrackStatic) t = EvaluateTrackCached(pp.TargetTrack, time, &scratch);
  const Matrix3x4 c = s.WorldToCameraAt(time);
  for (int r = 0; r < 3; ++r) {
    p[r] = c.m[r][0] * t->m[0][3] + c.m[r][1] * t->m[1][3] + c.m[r][2] * t->m[2][3] + c.m[r][3];
    a[r] = c.m[r][0] * t->m[0][2] + c.m[r][1] * t->m[1][2] + c.m[r][2] * t->m[2][2];
  }
}

// A target track, one ray: the focus scale and lens factor from the target at its time.
inline void TargetScale(const float p[3], const float a0[3], bool tilt, bool curved, float curvature, float px,
                        float py, float f, float* t, float* k) {
  const float F = -f;
  if (tilt) {
    float a[3] = {a0[0], a0[1], a0[2]};
    float d = p[0] * a[0] + p[1] * a[1] + p[2] * a[2];
    if (d < 0.0f) {
      d = -d;
      for (float& v : a) v = -v;
    }
    *k = PerspectiveLensFactor(d, f, true);
    const float den = std::max(kPlaneMin, a[0] * px + a[1] * py + a[2] * F);
    *t = d / den;
    return;
  }
  const float depth = -p[2];
  *k = PerspectiveLensFactor(depth, f, true);
  float tt = depth / f;
  if (curved) tt += curvature * (depth / std::sqrt(px * px + py * py + F * F) - tt);
  *t = tt;
}

}  // namespace

float PerspectiveLensFactor(float distance, float focal, bool target) {
  if (!(focal > 0.0f)) return 0.0f;
  if (std::isinf(distance)) return distance > 0.0f || !target ? 1.0f : 0.0f;
  if (distance > focal) return (distance - focal) / std::max(distance - 2.0f * focal, kLensFactorPoleFraction * focal);
  if (target || !(distance == distance)) return 0.0f;
  return (focal - distance) / (2.0f * focal - distance);
}

template <int L, RayFocal kFocal, RayTiming kTiming>
void PerspectiveRaysAxisShift(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n, bool rightEye) {
  const int count = std::min<int32_t>(n, L);
  const StereoParams& st = s.Stereo;
  const float ex = rightEye ? st.StereoBase : -st.StereoBase;
  for (int i = 0; i < count; ++i) {
    const float tau = RayTime<L, kTiming>(b, i);
    float d = 0.0f;
    if (st.StereoFocusKind == FocusKind::Constant) {
      d = st.StereoFocusValue;
    } else if (st.StereoFocusKind == FocusKind::Curve) {
      d = EvaluateTimeCurve(st.StereoFocusCurve, tau, kCurveTolerance);
    } else {
      float w[3];
      if (st.StereoTrackStatic) {
        for (int r = 0; r < 3; ++r) w[r] = st.StereoMatrix.m[r][3];
      } else {
        Matrix3x4 m;
        const Matrix3x4* t = EvaluateTrackCached(st.StereoTrack, tau, &m);
        for (int r = 0; r < 3; ++r) w[r] = t->m[r][3];
      }
      const Matrix3x4 c = s.WorldToCameraAt(tau);
      d = -(c.m[2][0] * w[0] + c.m[2][1] * w[1] + c.m[2][2] * w[2] + c.m[2][3]);
    }
    const float f = kFocal == RayFocal::TimeCurve ? b.focalValue[i] : s.Focal.FocalScale;
    b.stereoShiftX[i] = d != 0.0f ? -f * ex / d : 0.0f;
  }
}

template <int L, RayFocal kFocal>
void PerspectiveRaysPinhole(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n) {
  const int groups = LaneGroups8(std::min<int32_t>(n, L));
  const __m256 sx = Load(s.Projection.L.ProjectionTerms[0]);
  const __m256 sy = Load(s.Projection.L.ProjectionTerms[1]);
  const __m256 nearP = Load(s.Projection.L.NearPlane);
  const __m256 nearMinusFar = _mm256_sub_ps(nearP, Load(s.Projection.L.FarPlane));
  const bool clip = s.Projection.ClipActive != 0;
  for (int g = 0; g < groups; ++g) {
    const int i = g * 8;
    const __m256 px = Load(b.originX + i);
    const __m256 py = Load(b.originY + i);
    const __m256 af = Math8::Abs(FocalAt<L, kFocal>(s, b, i));
    const __m256 F = _mm256_sub_ps(_mm256_setzero_ps(), af);
    const __m256 len = _mm256_sqrt_ps(_mm256_fmadd_ps(px, px, _mm256_fmadd_ps(py, py, _mm256_mul_ps(F, F))));
    const __m256 r = _mm256_div_ps(Set(1.0f), len);
    Store(b.dirX + i, _mm256_mul_ps(px, r));
    Store(b.dirY + i, _mm256_mul_ps(py, r));
    Store(b.dirZ + i, _mm256_mul_ps(F, r));
    Store(b.diffDirX + i, _mm256_mul_ps(_mm256_add_ps(px, sx), r));
    Store(b.diffDirY + i, _mm256_mul_ps(_mm256_add_ps(py, sy), r));
    Store(b.lensPointX + i, _mm256_setzero_ps());
    Store(b.lensPointY + i, _mm256_setzero_ps());
    if (clip) {
      const __m256 t = _mm256_div_ps(nearP, af);
      Store(b.originX + i, _mm256_mul_ps(px, t));
      Store(b.originY + i, _mm256_mul_ps(py, t));
      Store(b.originZ + i, _mm256_mul_ps(F, t));
      Store(b.nearDistance + i, _mm256_mul_ps(len, t));
      Store(b.farDistance + i, _mm256_mul_ps(_mm256_div_ps(len, F), nearMinusFar));
    } else {
      Store(b.originX + i, _mm256_setzero_ps());
      Store(b.originY + i, _mm256_setzero_ps());
      Store(b.originZ + i, _mm256_setzero_ps());
    }
  }
}

template <int L>
void PerspectiveRaysLensRange(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n, bool clip) {
  const int groups = LaneGroups8(std::min<int32_t>(n, L));
  const __m256 nearP = Load(s.Projection.L.NearPlane);
  const __m256 nearMinusFar = _mm256_sub_ps(nearP, Load(s.Projection.L.FarPlane));
  for (int g = 0; g < groups; ++g) {
    const int i = g * 8;
    __m256 ox = Load(b.originX + i), oy = Load(b.originY + i), oz = Load(b.originZ + i);
    const __m256 dx = Load(b.dirX + i), dy = Load(b.dirY + i), dz = Load(b.dirZ + i);
    Store(b.lensPointX + i, ox);
    Store(b.lensPointY + i, oy);
    const __m256 len = _mm256_sqrt_ps(_mm256_fmadd_ps(dx, dx, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dz, dz))));
    if (clip) {
      const __m256 t = _mm256_div_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_setzero_ps(), nearP), oz), dz);
      ox = _mm256_fmadd_ps(t, dx, ox);
      oy = _mm256_fmadd_ps(t, dy, oy);
      oz = _mm256_fmadd_ps(t, dz, oz);
      Store(b.originX + i, ox);
      Store(b.originY + i, oy);
      Store(b.originZ + i, oz);
      Store(b.nearDistance + i, _mm256_mul_ps(len, t));
      Store(b.farDistance + i, _mm256_mul_ps(_mm256_div_ps(len, dz), nearMinusFar));
    }
    const __m256 r = _mm256_div_ps(Set(1.0f), len);
    Store(b.dirX + i, _mm256_mul_ps(dx, r));
    Store(b.dirY + i, _mm256_mul_ps(dy, r));
    Store(b.dirZ + i, _mm256_mul_ps(dz, r));
    Store(b.diffDirX + i, _mm256_mul_ps(Load(b.diffDirX + i), r));
    Store(b.diffDirY + i, _mm256_mul_ps(Load(b.diffDirY + i), r));
  }
}

template <int L, RayFocal kFocal, RayTiming kTiming, RayCatEye kCatEye>
void PerspectiveRaysLens(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n,
                         uint8_t* lensWeightValid) {
  const int count = std::min<int32_t>(n, L);
  if (count <= 0) return;
  const int groups = LaneGroups8(count);
  const ProjectionParams& pp = s.Projection;
  const bool weightsIn = kCatEye == RayCatEye::CatEye && *lensWeightValid != 0;
  const bool curved = s.Focal.HasFocalCurvature != 0;
  const __m256 curvature = Load(s.Focal.L.FocalCurvature);
  const bool tilt = pp.TargetAxisFlag != 0;
  const FocusKind mode = pp.FocusKind;

  if (mode == FocusKind::Constant && tilt) {
    // The tilted plane n . x = d through a still target.
    const __m256 nx = Set(pp.FocusAxis[0]), ny = Set(pp.FocusAxis[1]), nz = Set(pp.FocusAxis[2]);
    const __m256 d = Set(pp.FocusDot);
    for (int g = 0; g < groups; ++g) {
      const int i = g * 8;
      const __m256 f = FocalAt<L, kFocal>(s, b, i);
      const __m256 k = LensFactor8(d, f, false);
      const __m256 den0 = _mm256_fmadd_ps(nx, Load(b.originX + i),
                                          _mm256_fmsub_ps(ny, Load(b.originY + i), _mm256_mul_ps(nz, f)));
      const __m256 small = _mm256_cmp_ps(Math8::Abs(den0), Set(kPlaneMin), _CMP_LE_OQ);
      const __m256 den = Math8::Select(small, Math8::CopySign(Set(kPlaneMin), den0), den0);
      __m256 t = _mm256_div_ps(d, den);
      // Behind the lens or parallel: focus very far away.
      t = Math8::Select(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LE_OQ), _mm256_mul_ps(Set(kFarFocus), d), t);
      BuildLensGroup<L, kCatEye>(s, b, i, f, t, k, weightsIn);
    }
  } else if (mode == FocusKind::Constant || mode == FocusKind::Curve) {
    const bool fixedDistance = mode == FocusKind::Constant || kTiming == RayTiming::NoBlur;
    __m256 dConst = Set(pp.FocusDistanceValue);
    if (mode == FocusKind::Curve && kTiming == RayTiming::NoBlur) {
      alignas(32) float times[4] = {gFrame.ShutterOpen, gFrame.ShutterOpen, gFrame.ShutterOpen, gFrame.ShutterOpen};
      alignas(32) float v[4];
      EvaluateCurve4Lanes(pp.FocusDistanceCurve, times, v, kCurveTolerance);
      dConst = Set(v[0]);
    }
    __m256 kConst = _mm256_setzero_ps(), tConst = _mm256_setzero_ps();
    if (kFocal == RayFocal::Fixed && fixedDistance) {
      const float dv = _mm256_cvtss_f32(dConst);
      const float fv = s.Focal.FocalScale;
      kConst = Set(PerspectiveLensFactor(dv, fv, false));
      tConst = Set(dv / fv);
    }
    for (int g = 0; g < groups; ++g) {
      const int i = g * 8;
      const __m256 f = FocalAt<L, kFocal>(s, b, i);
      __m256 d = dConst;
      if (!fixedDistance) {
        alignas(32) float v[8];
        EvaluateCurve4Lanes(pp.FocusDistanceCurve, b.time + i, v, kCurveTolerance);
        EvaluateCurve4Lanes(pp.FocusDistanceCurve, b.time + i + 4, v + 4, kCurveTolerance);
        d = Load(v);
      }
      __m256 t, k;
      if (kFocal == RayFocal::Fixed && fixedDistance) {
        t = tConst, k = kConst;
      } else {
        t = _mm256_div_ps(d, f);
        k = LensFactor8(d, f, false);
      }
      if (curved) t = Curved(t, d, Load(b.originX + i), Load(b.originY + i), f, curvature);
      BuildLensGroup<L, kCatEye>(s, b, i, f, t, k, weightsIn);
    }
  } else {
    // A target track: the target at each ray's time (once per batch without blur).
    float p[3], a[3];
    if (kTiming == RayTiming::NoBlur) TargetInCamera(s, gFrame.ShutterOpen, p, a);
    for (int g = 0; g < groups; ++g) {
      const int i = g * 8;
      const __m256 f = FocalAt<L, kFocal>(s, b, i);
      alignas(32) float fl[8], tl[8], kl[8];
      Store(fl, f);
      for (int j = 0; j < 8; ++j) {
        if (i + j >= count) {
          tl[j] = 1.0f, kl[j] = 0.0f;
          continue;
        }
        if (kTiming == RayTiming::Blur) TargetInCamera(s, b.time[i + j], p, a);
        TargetScale(p, a, tilt, curved, s.Focal.FocalCurvature, b.originX[i + j], b.originY[i + j], fl[j], tl + j,
                    kl + j);
      }
      BuildLensGroup<L, kCatEye>(s, b, i, f, Load(tl), Load(kl), weightsIn);
    }
  }
  if constexpr (kCatEye == RayCatEye::CatEye) *lensWeightValid = 1;
}

#define VEMO_PK_LENS(L, F, T)                                                                                   \
  template void PerspectiveRaysLens<L, F, T, RayCatEye::CatEye>(const CameraSampler_Perspective&,              \
                                                                CameraSampleBlock<L>&, int32_t, uint8_t*);     \
  template void PerspectiveRaysLens<L, F, T, RayCatEye::Plain>(const CameraSampler_Perspective&,               \
                                                               CameraSampleBlock<L>&, int32_t, uint8_t*);      \
  template void PerspectiveRaysAxisShift<L, F, T>(const CameraSampler_Perspective&, CameraSampleBlock<L>&, int32_t, \
                                                  bool);
#define VEMO_PK_WIDTH(L)                                                                                        \
  VEMO_PK_LENS(L, RayFocal::TimeCurve, RayTiming::Blur)                                                        \
  VEMO_PK_LENS(L, RayFocal::TimeCurve, RayTiming::NoBlur)                                                      \
  VEMO_PK_LENS(L, RayFocal::Fixed, RayTiming::Blur)                                                            \
  VEMO_PK_LENS(L, RayFocal::Fixed, RayTiming::NoBlur)                                                          \
  template void PerspectiveRaysPinhole<L, RayFocal::TimeCurve>(const CameraSampler_Perspective&,               \
                                                               CameraSampleBlock<L>&, int32_t);                \
  template void PerspectiveRaysPinhole<L, RayFocal::Fixed>(const CameraSampler_Perspective&, CameraSampleBlock<L>&, \
                                                           int32_t);                                           \
  template void PerspectiveRaysLensRange<L>(const CameraSampler_Perspective&, CameraSampleBlock<L>&, int32_t, bool);
VEMO_PK_WIDTH(8)
VEMO_PK_WIDTH(256)
#undef VEMO_PK_WIDTH
#undef VEMO_PK_LENS
