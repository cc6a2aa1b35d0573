// Depth-of-field lens stage: one algorithm for both batch widths, both lens
// sample sources and both focal sources. The round and polygon kinds work on
// groups of eight lanes with masks and blends; the kind, its flags and the
// edge form are chosen once per batch. The map kind calls the aperture map
// one sample at a time.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/VariantSteps.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/Math8.h"

namespace {

constexpr float kPi = 3.14159274f;
constexpr float kHalfPi = 1.57079637f;
constexpr float kQuarterPi = 0.785398185f;
constexpr float kTwoPi = 6.28318548f;
constexpr float kInvTwoPi = 0.159154937f;
constexpr float kFnumberTolerance = 1.0f / 1024.0f;
constexpr float kPowClamp = 88.3762589f;

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// sign(x) |x|^e as exp(e ln|x|), the exponent clamped so it stays finite; 0
// where |x| is 0 or not a number.
inline __m256 SignedPow(__m256 x, __m256 e) {
  const __m256 ax = Math8::Abs(x);
  __m256 t = _mm256_mul_ps(e, Math8::Log(ax));
  t = _mm256_min_ps(_mm256_max_ps(t, Set(-kPowClamp)), Set(kPowClamp));
  const __m256 p = Math8::Exp(t);
  const __m256 ok = _mm256_cmp_ps(ax, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_and_ps(ok, Math8::CopySign(p, x));
}

// Concentric map of (u, v) onto the unit disk: signed radius r and angle phi.
inline void Concentric(__m256 u, __m256 v, __m256& r, __m256& phi) {
  const __m256 a = _mm256_fmsub_ps(u, Set(2.0f), Set(1.0f));
  const __m256 b = _mm256_fmsub_ps(v, Set(2.0f), Set(1.0f));
  const __m256 first = _mm256_cmp_ps(_mm256_fmsub_ps(a, a, _mm256_mul_ps(b, b)), _mm256_setzero_ps(), _CMP_GT_OQ);
  const __m256 num = Math8::Select(first, b, a);
  const __m256 den = Math8::Select(first, a, b);
  // A zero divisor counts as 1 with a quotient of 0.
  const __m256 zero = _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const __m256 q = _mm256_andnot_ps(zero, _mm256_div_ps(num, Math8::Select(zero, Set(1.0f), den)));
  r = den;
  phi = Math8::Select(first, _mm256_mul_ps(Set(kQuarterPi), q), _mm256_fnmadd_ps(Set(kQuarterPi), q, Set(kHalfPi)));
  phi = _mm256_andnot_ps(zero, phi);  // the centre: angle 0
}

// The lens stage's view of the sampler, read once per batch.
struct LensSetup {
  ApertureKind kind;
  bool bias, aspect, rotation, curved;
  __m256 biasExp, aspectX, aspectY, m00, m01, m10, m11;
  __m256 bladeCount, inverseBladeCount, bladeCos, areaScale;
  __m256 arcCenter, arcTerm, arcSign, arcRadiusSq;
};

inline LensSetup ReadSetup(const CameraSampler& s) {
  const LensParams& p = s.Lens;
  LensSetup o;
  o.kind = p.ApertureKind;
  if (o.kind < ApertureKind::Map || o.kind > ApertureKind::PolygonEffects) o.kind = ApertureKind::Round;
  // Without a map the map kind has nothing to weight by: the round aperture stands in.
  if (o.kind == ApertureKind::Map && s.ApertureMap == nullptr) o.kind = ApertureKind::Round;
  o.bias = p.CenterBiasActive != 0;
  o.aspect = p.AspectActive != 0;
  o.rotation = p.RotationActive != 0;
  o.curved = p.CurvedBlades != 0;
  o.biasExp = Load(p.L.CenterBias);
  o.aspectX = Load(p.L.AspectScaleX);
  o.aspectY = Load(p.L.AspectScaleY);
  o.m00 = Load(p.L.RotationMatrix[0]);
  o.m01 = Load(p.L.RotationMatrix[1]);
  o.m10 = Load(p.L.RotationMatrix[2]);
  o.m11 = Load(p.L.RotationMatrix[3]);
  o.bladeCount = Load(p.L.BladeCount);
  o.inverseBladeCount = Load(p.L.InverseBladeCount);
  o.bladeCos = Load(p.L.BladeCos);
  o.areaScale = Load(p.L.ApertureAreaScale);
  o.arcCenter = Load(p.L.BladeArcCenter);
  o.arcTerm = Load(p.L.BladeArcTerm);
  o.arcSign = Load(p.L.BladeArcSign);
  o.arcRadiusSq = Load(p.L.BladeArcRadiusSq);
  return o;
}

// 0.5 / F at each of eight times; an F that is not positive gives 0.
inline __m256 HalfInverseFnumber(const SplineCurve4& curve, const float* times) {
  alignas(32) float f[8];
  EvaluateCurve4Lanes(curve, times, f, kFnumberTolerance);
  EvaluateCurve4Lanes(curve, times + 4, f + 4, kFnumberTolerance);
  const __m256 fv = Load(f);
  const __m256 ok = _mm256_cmp_ps(fv, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_and_ps(ok, _mm256_div_ps(Set(0.5f), Math8::Select(ok, fv, Set(1.0f))));
}

// The lens radius of the eight samples at lane i.
template <int L, LensFocalSource kFocal>
inline __m256 Radius(const CameraSampler& s, const CameraSampleBlock<L>& b, int i, bool scaleValid) {
  const __m256 focal = kFocal == LensFocalSource::PerRay ? Load(b.focalValue + i) : Load(s.Focal.L.FocalScale);
  const __m256 scale = scaleValid ? Load(s.Lens.L.ApertureScale) : HalfInverseFnumber(s.Lens.FnumberCurve, b.time + i);
  return _mm256_mul_ps(focal, scale);
}

// Aspect squeeze, the radius, then the rotation.
inline void Finish(const LensSetup& k, __m256 radius, __m256 x, __m256 y, float* outX, float* outY) {
  if (k.aspect) {
    x = _mm256_mul_ps(x, k.aspectX);
    y = _mm256_mul_ps(y, k.aspectY);
  }
  x = _mm256_mul_ps(x, radius);
  y = _mm256_mul_ps(y, radius);
  if (k.rotation) {
    const __m256 rx = _mm256_fmadd_ps(k.m00, x, _mm256_mul_ps(k.m01, y));
    const __m256 ry = _mm256_fmadd_ps(k.m10, x, _mm256_mul_ps(k.m11, y));
    x = rx, y = ry;
  }
  Store(outX, x);
  Store(outY, y);
}

template <int L, LensFocalSource kFocal>
void RoundKind(const CameraSampler& s, CameraSampleBlock<L>& b, int count, const float* u, const float* v,
               const LensSetup& k, bool scaleValid, bool effects) {
  const int groups = LaneGroups8(count);
  for (int g = 0; g < groups; ++g) {
    const int i = g * 8;
    const __m256 radius = Radius<L, kFocal>(s, b, i, scaleValid);
    __m256 r, phi, sn, cs;
    Concentric(Load(u + i), Load(v + i), r, phi);
    Math8::SinCos(phi, sn, cs);
    if (!effects) {
      const __m256 ar = _mm256_mul_ps(radius, r);
      Store(b.lensX + i, _mm256_mul_ps(ar, cs));
      Store(b.lensY + i, _mm256_mul_ps(ar, sn));
      continue;
    }
    const __m256 rho = k.bias ? SignedPow(r, k.biasExp) : r;
    Finish(k, radius, _mm256_mul_ps(rho, cs), _mm256_mul_ps(rho, sn), b.lensX + i, b.lensY + i);
  }
}

// Polygon kinds: kEffects picks PolygonEffects, kCurved its blade-arc edges.
template <int L, LensFocalSource kFocal, bool kEffects, bool kCurved>
void PolygonKind(const CameraSampler& s, CameraSampleBlock<L>& b, int count, const float* u, const float* v,
                 const LensSetup& k, bool scaleValid, bool weightsIn) {
  const int groups = LaneGroups8(count);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sectorScale = _mm256_mul_ps(k.bladeCount, Set(kInvTwoPi));
  const __m256 sectorAngle = _mm256_mul_ps(k.inverseBladeCount, Set(kTwoPi));
  const __m256 halfSector = _mm256_mul_ps(k.inverseBladeCount, Set(kPi));
  for (int g = 0; g < groups; ++g) {
    const int i = g * 8;
    const __m256 radius = Radius<L, kFocal>(s, b, i, scaleValid);
    __m256 r, phi, sn, cs;
    Concentric(Load(u + i), Load(v + i), r, phi);
    Math8::SinCos(phi, sn, cs);
    const __m256 ar = Math8::Abs(r);
    // The angle from the centre line of the blade sector holding the point.
    const __m256 neg = _mm256_cmp_ps(r, zero, _CMP_LT_OQ);
    const __m256 dir = _mm256_add_ps(phi, _mm256_and_ps(neg, Set(kPi)));
    const __m256 t = _mm256_mul_ps(dir, sectorScale);
    const __m256 w = _mm256_fmsub_ps(_mm256_sub_ps(t, Math8::Floor(t)), sectorAngle, halfSector);
    __m256 sw, cw;
    if constexpr (kCurved) {
      Math8::SinCos(w, sw, cw);
    } else {
      cw = Math8::Cos(w);
      sw = zero;
    }
    const __m256 X = _mm256_mul_ps(ar, cw);
    __m256 inside;
    if constexpr (kCurved) {
      const __m256 dx = _mm256_sub_ps(X, k.arcCenter);
      const __m256 Y = _mm256_mul_ps(ar, sw);
      const __m256 d2 = _mm256_fmadd_ps(dx, dx, _mm256_mul_ps(Y, Y));
      inside = _mm256_cmp_ps(_mm256_mul_ps(d2, k.arcSign), k.arcRadiusSq, _CMP_LE_OQ);
    } else {
      inside = _mm256_cmp_ps(X, k.bladeCos, _CMP_LE_OQ);
    }
    const __m256 kept = weightsIn ? Load(b.lensWeight + i) : Set(1.0f);
    Store(b.lensWeight + i, _mm256_and_ps(inside, kept));

    __m256 rho = r;
    if (kEffects && k.bias) {
      // Distance from the centre to the blade edge along the point's direction.
      __m256 edge;
      if constexpr (kCurved) {
        const __m256 disc = _mm256_fmsub_ps(cw, cw, k.arcTerm);
        const __m256 root = Math8::Sqrt(_mm256_max_ps(disc, zero));
        const __m256 l1 = _mm256_mul_ps(k.arcCenter, _mm256_sub_ps(cw, root));
        const __m256 l2 = _mm256_mul_ps(k.arcCenter, _mm256_add_ps(cw, root));
        edge = Math8::Select(_mm256_cmp_ps(l2, zero, _CMP_GE_OQ), l2, ar);
        edge = Math8::Select(_mm256_cmp_ps(l1, zero, _CMP_GE_OQ), l1, edge);
        const __m256 fallback =
            _mm256_or_ps(_mm256_cmp_ps(disc, zero, _CMP_LT_OQ), _mm256_cmp_ps(ar, zero, _CMP_EQ_OQ));
        edge = Math8::Select(fallback, ar, edge);
      } else {
        edge = _mm256_div_ps(k.bladeCos, cw);
      }
      const __m256 edgeOk = _mm256_cmp_ps(edge, zero, _CMP_GT_OQ);
      const __m256 q = _mm256_and_ps(edgeOk, _mm256_div_ps(ar, Math8::Select(edgeOk, edge, Set(1.0f))));
      rho = Math8::CopySign(_mm256_mul_ps(edge, SignedPow(q, k.biasExp)), r);
    }
    const __m256 scaled = _mm256_mul_ps(k.areaScale, rho);
    if constexpr (kEffects) {
      Finish(k, radius, _mm256_mul_ps(scaled, cs), _mm256_mul_ps(scaled, sn), b.lensX + i, b.lensY + i);
    } else {
      const __m256 sr = _mm256_mul_ps(radius, scaled);
      Store(b.lensX + i, _mm256_mul_ps(sr, cs));
      Store(b.lensY + i, _mm256_mul_ps(sr, sn));
    }
  }
}

template <int L, LensFocalSource kFocal>
void MapKind(const CameraSampler& s, CameraSampleBlock<L>& b, int count, const float* u, const float* v,
             bool scaleValid, bool weightsIn, ShadingContext& context) {
  const int groups = LaneGroups8(count);
  alignas(32) float radius[8];
  float value[8];
  for (int g = 0; g < groups; ++g) {
    const int i = g * 8;
    Store(radius, Radius<L, kFocal>(s, b, i, scaleValid));
    const int end = std::min(count - i, 8);
    for (int j = 0; j < end; ++j) {
      const float su = u[i + j], sv = v[i + j];
      context.uvw[0].x = su;
      context.uvw[0].y = sv;
      context.uvw[0].z = 0.0f;
      context.uvw[0].w = 0.0f;
      s.ApertureMap->Evaluate(value, context);
      // A transmission is never negative; a NaN from the map drops the sample.
      const float w = value[0] > 0.0f ? value[0] : 0.0f;
      b.lensWeight[i + j] = weightsIn ? b.lensWeight[i + j] * w : w;
      b.lensX[i + j] = (2.0f * su - 1.0f) * radius[j];
      b.lensY[i + j] = (2.0f * sv - 1.0f) * radius[j];
    }
  }
}

}  // namespace

template <int L, LensSampleSource kSource, LensFocalSource kFocal>
void RunLensStage(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* lensWeightValid,
                  ShadingContext& context) {
  const int n = std::clamp<int32_t>(count, 0, L);
  const LensSetup k = ReadSetup(s);
  const bool setsWeights =
      k.kind == ApertureKind::Map || k.kind == ApertureKind::Polygon || k.kind == ApertureKind::PolygonEffects;
  if (n == 0) {
    if (setsWeights) *lensWeightValid = 1;
    return;
  }
  if constexpr (kSource == LensSampleSource::Generator) camsteps::DrawPair(b, n, b.lensX, b.lensY);
  const float* u = kSource == LensSampleSource::Pattern ? b.lensU : b.lensX;
  const float* v = kSource == LensSampleSource::Pattern ? b.lensV : b.lensY;
  const bool scaleValid = s.Lens.ApertureScaleValid != 0;
  const bool weightsIn = *lensWeightValid != 0;

  switch (k.kind) {
    case ApertureKind::Map:
      MapKind<L, kFocal>(s, b, n, u, v, scaleValid, weightsIn, context);
      break;
    case ApertureKind::RoundEffects:
      RoundKind<L, kFocal>(s, b, n, u, v, k, scaleValid, true);
      break;
    case ApertureKind::Polygon:
      PolygonKind<L, kFocal, false, false>(s, b, n, u, v, k, scaleValid, weightsIn);
      break;
    case ApertureKind::PolygonEffects:
      if (k.curved)
        PolygonKind<L, kFocal, true, true>(s, b, n, u, v, k, scaleValid, weightsIn);
      else
        PolygonKind<L, kFocal, true, false>(s, b, n, u, v, k, scaleValid, weightsIn);
      break;
    default:
      RoundKind<L, kFocal>(s, b, n, u, v, k, scaleValid, false);
      break;
  }
  if (setsWeights) *lensWeightValid = 1;
}

#define VEMO_INSTANTIATE_LENS(L, S, F) \
  template void RunLensStage<L, S, F>(const CameraSampler&, CameraSampleBlock<L>&, int32_t, uint8_t*, ShadingContext&);
#define VEMO_INSTANTIATE_WIDTH(L)                                                       \
  VEMO_INSTANTIATE_LENS(L, LensSampleSource::Pattern, LensFocalSource::PerRay)          \
  VEMO_INSTANTIATE_LENS(L, LensSampleSource::Pattern, LensFocalSource::Fixed)           \
  VEMO_INSTANTIATE_LENS(L, LensSampleSource::Generator, LensFocalSource::PerRay)        \
  VEMO_INSTANTIATE_LENS(L, LensSampleSource::Generator, LensFocalSource::Fixed)
VEMO_INSTANTIATE_WIDTH(8)
VEMO_INSTANTIATE_WIDTH(256)
