#include "VemoTracer/camera/OrthoKernels.h"

#include <immintrin.h>

#include <algorithm>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/Math8.h"

namespace {

constexpr float kFocusCurveTolerance = 0x1p-20f;

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// Origin += lens offset on z = 0, direction towards (image point, zf).
inline void LensRay(float* ox, float* oy, float* oz, float* dx, float* dy, float* dz, const float* lx,
                    const float* ly, __m256 zf) {
  const __m256 x = Load(lx), y = Load(ly);
  const __m256 neg = Set(-0.0f);
  Store(ox, _mm256_add_ps(Load(ox), x));
  Store(oy, _mm256_add_ps(Load(oy), y));
  Store(oz, _mm256_setzero_ps());
  Store(dx, _mm256_xor_ps(x, neg));
  Store(dy, _mm256_xor_ps(y, neg));
  Store(dz, zf);
}

// Camera-space depth of the focus target's origin at a time.
inline float TargetDepth(const CameraSampler& s, const Matrix3x4& toCamera, float t) {
  const ProjectionParams& p = s.Projection;
  Matrix3x4 target;
  if (p.TargetTrackStatic)
    target = p.TargetMatrix;
  else
    EvaluateTrackCached(p.TargetTrack, t, &target);
  const float* r = toCamera.m[2];
  return r[0] * target.m[0][3] + r[1] * target.m[1][3] + r[2] * target.m[2][3] + r[3];
}

}  // namespace

template <int L, bool kBlur>
void OrthoRaysLens(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n) {
  n = std::min<int32_t>(n, L);
  if (n <= 0) return;
  const int groups = LaneGroups8(n);
  const ProjectionParams& p = s.Projection;
  const float open = gFrame.ShutterOpen;
  const __m256 signBit = Set(-0.0f);

  switch (p.FocusKind) {
    case FocusKind::Curve: {
      // Only the four lanes' curve searches differ; the halving runs together.
      alignas(32) float zf[8] = {};
      alignas(16) const float openTimes[4] = {open, open, open, open};
      if constexpr (!kBlur) {
        EvaluateCurve4Lanes(p.FocusDistanceCurve, openTimes, zf, kFocusCurveTolerance);
        for (int k = 4; k < 8; ++k) zf[k] = zf[k - 4];
      }
      for (int g = 0; g < groups; ++g) {
        const int i = 8 * g;
        if constexpr (kBlur) {
          EvaluateCurve4Lanes(p.FocusDistanceCurve, b.time + i, zf, kFocusCurveTolerance);
          if (i + 4 < n) EvaluateCurve4Lanes(p.FocusDistanceCurve, b.time + i + 4, zf + 4, kFocusCurveTolerance);
        }
        LensRay(b.originX + i, b.originY + i, b.originZ + i, b.dirX + i, b.dirY + i, b.dirZ + i, b.lensX + i,
                b.lensY + i, _mm256_or_ps(Load(zf), signBit));
      }
      break;
    }
    case FocusKind::Track: {
      // Ray by ray: two transforms per ray unless nothing moves per ray.
      const bool cameraStill = p.CameraTrackStatic != 0;
      const Matrix3x4 fixedView = s.WorldToCameraAt(open);
      const float fixedDepth = TargetDepth(s, fixedView, open);
      alignas(32) float zf[8] = {};
      for (int g = 0; g < groups; ++g) {
        const int i = 8 * g;
        for (int k = 0; k < 8; ++k) {
          if (!kBlur || i + k >= n) {
            zf[k] = fixedDepth;
            continue;
          }
          const float t = b.time[i + k];
          zf[k] = TargetDepth(s, cameraStill ? fixedView : s.WorldToCameraAt(t), t);
        }
        LensRay(b.originX + i, b.originY + i, b.originZ + i, b.dirX + i, b.dirY + i, b.dirZ + i, b.lensX + i,
                b.lensY + i, Load(zf));
      }
      break;
    }
    default: {
      // Constant (and any unknown kind, so that no ray is left unwritten).
      const __m256 zf = _mm256_or_ps(Load(p.L.FocusDistance), signBit);
      for (int g = 0; g < groups; ++g) {
        const int i = 8 * g;
        LensRay(b.originX + i, b.originY + i, b.originZ + i, b.dirX + i, b.dirY + i, b.dirZ + i, b.lensX + i,
                b.lensY + i, zf);
      }
      break;
    }
  }
}

template <int L>
void OrthoRaysLensRange(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n) {
  n = std::min<int32_t>(n, L);
  if (n <= 0) return;
  const int groups = LaneGroups8(n);
  const ProjectionParams& p = s.Projection;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 minusOne = Set(-1.0f);
  if (p.ClipActive) {
    const __m256 negNear = _mm256_sub_ps(zero, Load(p.L.NearPlane));
    const __m256 negRange = _mm256_sub_ps(zero, Load(p.L.DepthRange));
    for (int g = 0; g < groups; ++g) {
      const int i = 8 * g;
      __m256 dx = Load(b.dirX + i), dy = Load(b.dirY + i), dz = Load(b.dirZ + i);
      // A focus depth of 0 leaves a direction in the image plane that meets
      // neither clip plane: such a ray runs along the axis instead.
      const __m256 flat = _mm256_cmp_ps(dz, zero, _CMP_EQ_UQ);
      dx = _mm256_andnot_ps(flat, dx);
      dy = _mm256_andnot_ps(flat, dy);
      dz = Math8::Select(flat, minusOne, dz);
      const __m256 inv = _mm256_div_ps(Set(1.0f), dz);
      const __m256 toNear = _mm256_mul_ps(negNear, inv);
      Store(b.originX + i, _mm256_fmadd_ps(dx, toNear, Load(b.originX + i)));
      Store(b.originY + i, _mm256_fmadd_ps(dy, toNear, Load(b.originY + i)));
      Store(b.originZ + i, _mm256_fmadd_ps(dz, toNear, Load(b.originZ + i)));
      const __m256 toFar = _mm256_mul_ps(negRange, inv);
      Store(b.dirX + i, _mm256_mul_ps(dx, toFar));
      Store(b.dirY + i, _mm256_mul_ps(dy, toFar));
      Store(b.dirZ + i, negRange);
    }
    return;
  }
  const __m256 length = Set(gFrame.MaxRayLength);
  for (int g = 0; g < groups; ++g) {
    const int i = 8 * g;
    __m256 dx = Load(b.dirX + i), dy = Load(b.dirY + i), dz = Load(b.dirZ + i);
    const __m256 flat = _mm256_cmp_ps(dz, zero, _CMP_EQ_UQ);
    dx = _mm256_andnot_ps(flat, dx);
    dy = _mm256_andnot_ps(flat, dy);
    dz = Math8::Select(flat, minusOne, dz);
    const __m256 len = Math8::Sqrt(_mm256_fmadd_ps(dx, dx, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dz, dz))));
    const __m256 scale = _mm256_div_ps(length, len);
    Store(b.dirX + i, _mm256_mul_ps(dx, scale));
    Store(b.dirY + i, _mm256_mul_ps(dy, scale));
    Store(b.dirZ + i, _mm256_mul_ps(dz, scale));
  }
}

template <int L>
void OrthoRaysPinhole(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n) {
  n = std::min<int32_t>(n, L);
  if (n <= 0) return;
  const int groups = LaneGroups8(n);
  const ProjectionParams& p = s.Projection;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 oz = p.ClipActive ? _mm256_sub_ps(zero, Load(p.L.NearPlane)) : zero;
  const __m256 dz = p.ClipActive ? _mm256_sub_ps(zero, Load(p.L.DepthRange)) : Set(-gFrame.MaxRayLength);
  for (int g = 0; g < groups; ++g) {
    const int i = 8 * g;
    Store(b.originZ + i, oz);
    Store(b.dirX + i, zero);
    Store(b.dirY + i, zero);
    Store(b.dirZ + i, dz);
  }
}

#define VEMO_INSTANTIATE_ORTHO(L)                                                        \
  template void OrthoRaysLens<L, true>(const CameraSampler&, CameraSampleBlock<L>&, int32_t);  \
  template void OrthoRaysLens<L, false>(const CameraSampler&, CameraSampleBlock<L>&, int32_t); \
  template void OrthoRaysLensRange<L>(const CameraSampler&, CameraSampleBlock<L>&, int32_t);   \
  template void OrthoRaysPinhole<L>(const CameraSampler&, CameraSampleBlock<L>&, int32_t);
VEMO_INSTANTIATE_ORTHO(8)
VEMO_INSTANTIATE_ORTHO(256)
