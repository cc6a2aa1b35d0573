#include "VemoTracer/materials/DiffuseModels.h"

#include <cmath>

#include "VemoTracer/util/Math8.h"

namespace {

constexpr float kInvPi = 0.318309886183790672f;
constexpr float kTwoOverPi = 0.636619772367581343f;
constexpr float kFourOverPiSquared = 0.405284734569351086f;
constexpr float kPiOver4 = 0.785398163397448310f;
constexpr float kPiOver2 = 1.57079632679489662f;

// Below this sine a direction's azimuth is meaningless; the Oren-Nayar
// azimuth term is dropped rather than amplify rounding noise.
constexpr float kMinAzimuthSine = 0.00012207031f;  // 2^-13

// Spread angles of the neighbour rays: pi/512 normally, pi/128 when the
// hit's spread selector asks for a wider footprint.
constexpr float kNarrowSpreadSin = 0.0061358847f, kNarrowSpreadCos = 0.99998116f;
constexpr float kWideSpreadSin = 0.024541229f, kWideSpreadCos = 0.99969882f;

inline float Lane0(const Spectrum8& s) { return _mm256_cvtss_f32(s.v); }

inline Spectrum8 Pow5(const Spectrum8& x) {
  const Spectrum8 x2 = x * x;
  return x2 * x2 * x;
}

// |z| of both directions, clamped to 1 so that a direction a rounding step
// too long cannot push the arc cosine out of its domain.
inline Spectrum8 AbsCos(__m256 z) { return Min(Abs(Spectrum8(z)), Spectrum8(1.0f)); }

inline Spectrum8 SinFromCos(const Spectrum8& c) { return Sqrt(Max(Spectrum8::Zero(), 1.0f - c * c)); }

// (1 - cos) clamped to [0, 1], to the fifth power: the Schlick-style weight
// of the DISNEY and HAMMON models.
inline Spectrum8 SchlickWeight(const Spectrum8& c) { return Pow5(Clamp01(1.0f - c)); }

// Half vector of o and i (both in the upper hemisphere), left unnormalised
// when it has no length.
struct Half8 {
  Spectrum8 x, y, z;
};
inline Half8 HalfVector(const Direction8& wo, const Spectrum8& cosO, const Direction8& wi, const Spectrum8& cosI) {
  Half8 h{Spectrum8(wo.x) + Spectrum8(wi.x), Spectrum8(wo.y) + Spectrum8(wi.y), cosO + cosI};
  const Spectrum8 len2 = h.x * h.x + h.y * h.y + h.z * h.z;
  const Spectrum8 scale = Select(CmpGt(len2, Spectrum8::Zero()), Rsqrt(len2), Spectrum8(1.0f));
  h.x *= scale;
  h.y *= scale;
  h.z *= scale;
  return h;
}

inline Float4 Transform(const Matrix3x4& m, float x, float y, float z) {
  return {m.m[0][0] * x + m.m[0][1] * y + m.m[0][2] * z, m.m[1][0] * x + m.m[1][1] * y + m.m[1][2] * z,
          m.m[2][0] * x + m.m[2][1] * y + m.m[2][2] * z, 0.0f};
}

inline __m256 LaneBitsMask(uint32_t bits) {
  const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_castsi256_ps(
      _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lanes), lanes));
}

}  // namespace

Spectrum8 LambertTerm(const Direction8&, const Direction8& wi, const Spectrum8& rho) {
  return rho * AbsCos(wi.z) * kInvPi;
}

Spectrum8 OrenNayarTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& r) {
  const Spectrum8 zero = Spectrum8::Zero();
  const Spectrum8 sigma = r * 0.70710677f;
  const Spectrum8 s2 = sigma * sigma;
  const Spectrum8 c1 = 1.0f - 0.5f * s2 / (s2 + 0.33f);
  const Spectrum8 k = s2 / (s2 + 0.09f);

  const Spectrum8 cosI = AbsCos(wi.z), cosO = AbsCos(wo.z);
  const Spectrum8 sinI = SinFromCos(cosI), sinO = SinFromCos(cosO);
  const Spectrum8 thetaI = Math8::Acos(cosI.v), thetaO = Math8::Acos(cosO.v);
  const Spectrum8 alpha = Max(thetaI, thetaO), beta = Min(thetaI, thetaO);
  const __m256 outMore = CmpGt(cosO, cosI);
  const Spectrum8 tanBeta = Select(outMore, sinO / cosO, sinI / cosI);
  const Spectrum8 sinAlpha = Select(outMore, sinI, sinO);
  const Spectrum8 sinBeta = Select(outMore, sinO, sinI);

  // cos(phi_i - phi_o) from the directions' own x and y over their sines.
  const __m256 azimuthValid = _mm256_and_ps(CmpGt(sinI, Spectrum8(kMinAzimuthSine)),
                                            CmpGt(sinO, Spectrum8(kMinAzimuthSine)));
  const Spectrum8 lo(-1.0f), hi(1.0f);
  const Spectrum8 cpI = Clamp(Spectrum8(wi.x) / sinI, lo, hi), spI = Clamp(Spectrum8(wi.y) / sinI, lo, hi);
  const Spectrum8 cpO = Clamp(Spectrum8(wo.x) / sinO, lo, hi), spO = Clamp(Spectrum8(wo.y) / sinO, lo, hi);
  const Spectrum8 c = KeepLanes(azimuthValid, cpI * cpO + spI * spO);

  const Spectrum8 twoBetaPi = beta * kTwoOverPi;
  const Spectrum8 c2 = 0.45f * k * Select(CmpGt(c, zero), sinAlpha, sinAlpha - twoBetaPi * twoBetaPi * twoBetaPi);
  const Spectrum8 ab = alpha * beta * kFourOverPiSquared;
  const Spectrum8 c3 = 0.125f * k * ab * ab;

  const Spectrum8 den = SinFromCos(sinAlpha) + SinFromCos(sinBeta);
  const Spectrum8 t = Select(CmpEq(den, zero), zero, (sinAlpha + sinBeta) / den);

  const Spectrum8 l1 = rho * (c1 + c2 * c * tanBeta + c3 * (1.0f - Abs(c)) * t);
  const Spectrum8 l2 = 0.17f * rho * rho * s2 / (s2 + 0.13f) * (1.0f - c * twoBetaPi * twoBetaPi);
  return (l1 + l2) * cosI * kInvPi;
}

Spectrum8 DisneyTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& t,
                     const Spectrum8& r) {
  const Spectrum8 cosI = AbsCos(wi.z), cosO = AbsCos(wo.z);
  const Half8 h = HalfVector(wo, cosO, wi, cosI);
  const Spectrum8 cosD = Spectrum8(wi.x) * h.x + Spectrum8(wi.y) * h.y + cosI * h.z;
  const Spectrum8 fi = SchlickWeight(cosI), fo = SchlickWeight(cosO);
  const Spectrum8 rr = r * r * cosD * cosD;
  const Spectrum8 fd90 = 0.5f + 2.0f * rr;
  const Spectrum8 fd = (1.0f + (fd90 - 1.0f) * fi) * (1.0f + (fd90 - 1.0f) * fo);
  const Spectrum8 fss = (1.0f + (rr - 1.0f) * fi) * (1.0f + (rr - 1.0f) * fo);
  const Spectrum8 ss = 1.25f * (fss * (1.0f / (cosI + cosO) - 0.5f) + 0.5f);
  return (fd + t * (ss - fd)) * rho * kInvPi * cosI;
}

Spectrum8 HammonTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& r) {
  const Spectrum8 cosI = AbsCos(wi.z), cosO = AbsCos(wo.z);
  const Half8 h = HalfVector(wo, cosO, wi, cosI);
  const Spectrum8 facing = 0.5f + 0.5f * (Spectrum8(wo.x) * Spectrum8(wi.x) + Spectrum8(wo.y) * Spectrum8(wi.y) +
                                          cosO * cosI);
  const Spectrum8 rough = facing * (0.9f - 0.4f * facing) * (0.5f + h.z) / h.z;
  const Spectrum8 smooth = 1.05f * (1.0f - SchlickWeight(cosI)) * (1.0f - SchlickWeight(cosO));
  return ((1.0f - r) * smooth + r * rough + 0.1159f * r * rho) * rho * kInvPi * cosI;
}

Spectrum8 DiffuseModelTerm(DiffuseModel model, const Direction8& wo, const Direction8& wi, const Spectrum8& rho,
                           const Spectrum8& t, const Spectrum8& r) {
  switch (model) {
    case 1: return OrenNayarTerm(wo, wi, rho, r);
    case 2: return DisneyTerm(wo, wi, rho, t, r);
    case 3: return HammonTerm(wo, wi, rho, r);
    default: return LambertTerm(wo, wi, rho);
  }
}

Spectrum8 DiffuseLobeValue(DiffuseModel model, bool transmission, Float4 wo, Float4 wiMirrored,
                           const DiffuseLobeStack& stack) {
  const Spectrum8& rho = transmission ? stack.transmissionAlbedo : stack.reflectionAlbedo;
  const Spectrum8 factor = transmission ? stack.translucency : 1.0f - stack.translucency;
  return DiffuseModelTerm(model, Direction8::Broadcast(wo), Direction8::Broadcast(wiMirrored), rho,
                          stack.translucency, stack.roughness) *
         factor;
}

Float4 ConcentricCosineDirection(Float2 u) {
  const float a = 2.0f * u.x - 1.0f, b = 2.0f * u.y - 1.0f;
  float r = 0.0f, phi = 0.0f;
  if (a * a > b * b) {
    r = a;
    phi = kPiOver4 * (b / a);
  } else if (b != 0.0f) {
    r = b;
    phi = kPiOver2 - kPiOver4 * (a / b);
  }
  __m256 s, c;
  Math8::SinCos(_mm256_set1_ps(phi), s, c);
  const float oneMinusR2 = 1.0f - r * r;
  return {r * _mm256_cvtss_f32(c), r * _mm256_cvtss_f32(s), oneMinusR2 > 0.0f ? std::sqrt(oneMinusR2) : 0.0f, 0.0f};
}

uint32_t DiffuseSplitReflectionCount(uint32_t n, float p) {
  if (n < 2) return n;
  const float k = std::trunc(static_cast<float>(n) * p + 0.5f);
  if (!(k >= 1.0f)) return 1;  // also a NaN probability
  if (k > static_cast<float>(n - 1)) return n - 1;
  return static_cast<uint32_t>(k);
}

DiffuseLobeDraw PrepareDiffuseLobeDraw(uint32_t staticLobeFlags, bool splitFlag, uint32_t splitCount,
                                       uint32_t splitIndex, const DiffuseLobeStack& stack) {
  DiffuseLobeDraw d;
  const uint32_t lobes = staticLobeFlags & (kDiffuseReflectionLobe | kDiffuseTransmissionLobe);
  if (lobes == 0) return d;
  d.anyLobe = true;
  d.drawSplitCount = splitCount;
  d.drawSplitIndex = splitIndex;
  if (lobes != (kDiffuseReflectionLobe | kDiffuseTransmissionLobe)) {
    d.lobe = lobes;
    d.fixedChoice = true;
    return d;
  }
  if (splitFlag && splitCount > 1) {
    const uint32_t k = DiffuseSplitReflectionCount(splitCount, Lane0(stack.reflectionProbability));
    d.fixedChoice = true;
    d.split = true;
    if (splitIndex < k) {
      d.lobe = kDiffuseReflectionLobe;
      d.drawSplitCount = k;
    } else {
      d.lobe = kDiffuseTransmissionLobe;
      d.drawSplitCount = splitCount - k;
      d.drawSplitIndex = splitIndex - k;
    }
    d.probability = static_cast<float>(d.drawSplitCount) / static_cast<float>(splitCount);
  }
  return d;
}

DiffuseLobeSample SampleLobes(DiffuseModel model, const DiffuseLobeDraw& draw, Float2 u, Float4 wo,
                              const DiffuseLobeStack& stack) {
  DiffuseLobeSample out;
  out.weight = Spectrum8::Zero();
  out.density = Spectrum8::Zero();
  out.wi = {0.0f, 0.0f, 0.0f, 0.0f};
  out.lobe = 0;
  out.offsetSign = 0.0f;
  if (!draw.anyLobe || wo.z == 0.0f) return out;

  uint32_t lobe = draw.lobe;
  Spectrum8 q(draw.probability);
  if (lobe == 0) {
    // One number both picks the lobe and, rescaled, places the direction.
    const float p = Lane0(stack.reflectionProbability);
    const float pt = Lane0(stack.transmissionProbability);
    if (p > u.x) {
      lobe = kDiffuseReflectionLobe;
      u.x = u.x / p;
      q = stack.reflectionProbability;
    } else {
      // Both probabilities zero (nothing to scatter at this throughput):
      // no lobe can be chosen.
      if (!(pt > 0.0f)) return out;
      lobe = kDiffuseTransmissionLobe;
      u.x = (u.x - p) / pt;
      q = stack.transmissionProbability;
    }
  }

  const Float4 d = ConcentricCosineDirection(u);
  if (!(d.z > 0.0f)) return out;
  const bool transmission = lobe == kDiffuseTransmissionLobe;
  const float s = wo.z > 0.0f ? 1.0f : -1.0f;
  const float side = transmission ? -s : s;

  out.wi = {d.x, d.y, side * d.z, 0.0f};
  out.lobe = lobe;
  out.offsetSign = side;
  out.density = q * (d.z * kInvPi);
  const Spectrum8 value = DiffuseLobeValue(model, transmission, wo, d, stack);
  out.weight = Select(CmpGt(out.density, Spectrum8::Zero()), value / out.density, Spectrum8::Zero());
  return out;
}

void SpreadDiffuseRayDifferentials(Float4 wi, const Matrix3x4& localToWorld, Float4 hitPoint, bool wideSpread,
                                   Float4& originX, Float4& originY, Float4& dirX, Float4& dirY) {
  if (dirX.x == 0.0f && dirX.y == 0.0f && dirX.z == 0.0f && dirX.w == 0.0f) return;
  originX = hitPoint;
  originY = hitPoint;
  const Float4 dw = Transform(localToWorld, wi.x, wi.y, wi.z);
  // Neighbours that coincided carry no footprint to widen.
  if (dirX.x == dirY.x && dirX.y == dirY.y && dirX.z == dirY.z) {
    dirX = dw;
    dirY = dw;
    return;
  }
  const bool useY = std::fabs(wi.x) > 0.99f;
  const float ex = useY ? 0.0f : 1.0f, ey = useY ? 1.0f : 0.0f;
  // t = d x e, b = t x d
  float tx = wi.y * 0.0f - wi.z * ey, ty = wi.z * ex - wi.x * 0.0f, tz = wi.x * ey - wi.y * ex;
  const float len2 = tx * tx + ty * ty + tz * tz;
  if (len2 > 0.0f) {
    const float inv = 1.0f / std::sqrt(len2);
    tx *= inv;
    ty *= inv;
    tz *= inv;
  }
  const float bx = ty * wi.z - tz * wi.y, by = tz * wi.x - tx * wi.z, bz = tx * wi.y - ty * wi.x;
  const Float4 tw = Transform(localToWorld, tx, ty, tz);
  const Float4 bw = Transform(localToWorld, bx, by, bz);
  const float sa = wideSpread ? kWideSpreadSin : kNarrowSpreadSin;
  const float ca = wideSpread ? kWideSpreadCos : kNarrowSpreadCos;
  dirX = {sa * bw.x + ca * dw.x, sa * bw.y + ca * dw.y, sa * bw.z + ca * dw.z, 0.0f};
  dirY = {sa * tw.x + ca * dw.x, sa * tw.y + ca * dw.y, sa * tw.z + ca * dw.z, 0.0f};
}

void DiffuseOffsetNormal(const Matrix3x4& localToWorld, float sign, float out[8]) {
  const float n[4] = {localToWorld.m[0][2], localToWorld.m[1][2], localToWorld.m[2][2], 1.0f};
  for (int i = 0; i < 8; ++i) out[i] = n[i & 3] * sign;
}

bool EvaluateLobes(DiffuseModel model, uint32_t staticLobeFlags, Float4 wo, Float4 wi, Float4 g, bool splitFlag,
                   uint32_t splitCount, const DiffuseLobeStack& stack, Spectrum8& value, Spectrum8& density) {
  value = Spectrum8::Zero();
  if (wo.z == 0.0f) return false;
  const float s = wo.z > 0.0f ? 1.0f : -1.0f;
  const Float4 wip = {wi.x, wi.y, s * wi.z, 0.0f};
  const float gd = g.x * wip.x + g.y * wip.y + g.z * wip.z;

  bool transmission;
  if (wip.z > 0.0f && (staticLobeFlags & kDiffuseReflectionLobe) && gd > 0.0f) {
    transmission = false;
  } else if (wip.z < 0.0f && (staticLobeFlags & kDiffuseTransmissionLobe) && gd < 0.0f) {
    transmission = true;
  } else {
    return false;
  }

  Spectrum8 prob = transmission ? stack.transmissionProbability : stack.reflectionProbability;
  const uint32_t both = kDiffuseReflectionLobe | kDiffuseTransmissionLobe;
  if (splitFlag && (staticLobeFlags & both) == both && splitCount > 1) {
    const uint32_t k = DiffuseSplitReflectionCount(splitCount, Lane0(stack.reflectionProbability));
    const uint32_t chosen = transmission ? splitCount - k : k;
    prob = Spectrum8(static_cast<float>(chosen) / static_cast<float>(splitCount));
  }
  value = DiffuseLobeValue(model, transmission, wo, wip, stack);
  density = prob * (std::fabs(wip.z) * kInvPi);
  return true;
}

bool PdfLobes(DiffuseModel model, uint32_t staticLobeFlags, uint32_t laneBits, const Direction8& wo,
              const Direction8& wi, Float4 g, const DiffuseLobeStack& stack, Spectrum8& value, Spectrum8& density) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 active = _mm256_and_ps(LaneBitsMask(laneBits), _mm256_cmp_ps(wo.z, zero, _CMP_NEQ_OQ));
  if (_mm256_movemask_ps(active) == 0) {
    value = Spectrum8::Zero();
    return false;
  }
  // Mirror wi into the outgoing hemisphere: flip its z where wo.z is negative.
  const __m256 wipz = _mm256_xor_ps(wi.z, _mm256_and_ps(wo.z, _mm256_set1_ps(-0.0f)));
  const Direction8 wip{wi.x, wi.y, wipz};
  const __m256 gd = _mm256_fmadd_ps(_mm256_set1_ps(g.x), wi.x,
                                    _mm256_fmadd_ps(_mm256_set1_ps(g.y), wi.y, _mm256_mul_ps(_mm256_set1_ps(g.z), wipz)));
  const __m256 hasR = (staticLobeFlags & kDiffuseReflectionLobe) ? active : zero;
  const __m256 hasT = (staticLobeFlags & kDiffuseTransmissionLobe) ? active : zero;
  const __m256 refl = _mm256_and_ps(hasR, _mm256_and_ps(_mm256_cmp_ps(wipz, zero, _CMP_GT_OQ),
                                                        _mm256_cmp_ps(gd, zero, _CMP_GT_OQ)));
  const __m256 trans = _mm256_and_ps(hasT, _mm256_and_ps(_mm256_cmp_ps(wipz, zero, _CMP_LT_OQ),
                                                         _mm256_cmp_ps(gd, zero, _CMP_LT_OQ)));
  const __m256 either = _mm256_or_ps(refl, trans);

  const Spectrum8 cosine = Abs(Spectrum8(wipz)) * kInvPi;
  density = KeepLanes(either, cosine * Select(trans, stack.transmissionProbability, stack.reflectionProbability));

  const Spectrum8 rho = Select(trans, stack.transmissionAlbedo, stack.reflectionAlbedo);
  const Spectrum8 factor = Select(trans, stack.translucency, 1.0f - stack.translucency);
  value = KeepLanes(either, DiffuseModelTerm(model, wo, wip, rho, stack.translucency, stack.roughness) * factor);
  return true;
}
