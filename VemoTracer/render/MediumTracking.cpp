#include <algorithm>
#include <cmath>
#include <cstdint>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightSelection.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "VemoTracer/util/Math8.h"

namespace {

// Nudge of a region query along the ray, so that a point on a region
// boundary is answered by the region ahead.
constexpr float kQueryOffset = 0.0009765625f;  // 2^-10
constexpr int kRegionQueryTries = 10;
constexpr float kMajorantMargin = 0.1f;
constexpr int64_t kBaseBudget = 4096;
constexpr int64_t kMaxBudget = int64_t{1} << 30;
// Null collisions of one walk; a majorant so large that the walk would not
// end in reasonable time counts as opaque, like a used-up budget.
constexpr int64_t kMaxCollisions = int64_t{1} << 20;
constexpr float kShortSegmentScale = 25.0f;
constexpr float kShortSegmentMaxBoost = 128.0f;
constexpr float kExpLimit = 88.3762626647949f;

Float4 TransformPoint(const Matrix3x4& m, const Float4& p) {
  Float4 r;
  r.x = m.m[0][0] * p.x + m.m[0][1] * p.y + m.m[0][2] * p.z + m.m[0][3];
  r.y = m.m[1][0] * p.x + m.m[1][1] * p.y + m.m[1][2] * p.z + m.m[1][3];
  r.z = m.m[2][0] * p.x + m.m[2][1] * p.y + m.m[2][2] * p.z + m.m[2][3];
  r.w = 1.0f;
  return r;
}

Float4 TransformDirection(const Matrix3x4& m, const Float4& d) {
  Float4 r;
  r.x = m.m[0][0] * d.x + m.m[0][1] * d.y + m.m[0][2] * d.z;
  r.y = m.m[1][0] * d.x + m.m[1][1] * d.y + m.m[1][2] * d.z;
  r.z = m.m[2][0] * d.x + m.m[2][1] * d.y + m.m[2][2] * d.z;
  r.w = 0.0f;
  return r;
}

Float4 PointAlong(const Float4& o, const Float4& d, float t) {
  return {o.x + t * d.x, o.y + t * d.y, o.z + t * d.z, 1.0f};
}

float ExpClamped(float x) {
  const float c = std::min(std::max(x, -kExpLimit), kExpLimit);
  return _mm256_cvtss_f32(Math8::Exp(_mm256_set1_ps(c)));
}

float Ln(float x) { return _mm256_cvtss_f32(Math8::Log(_mm256_set1_ps(x))); }

int32_t EntryCount(const ActiveMedia& media) { return std::clamp(media.count, 0, kMaxMediumEntries); }

void Query(const MediumRecord& e, const MediaContext& context, MediumQueryCode code, MediumSample& out) {
  if (e.feature)
    e.feature->QueryMedium(context, code, out);
  else
    out.SetEmpty();
}

// The features answer in their own space: the walk's point is theirs while
// they are asked.
void SetIdentityTransforms(ShadingPoint& p) {
  p.context.objectToWorld = kIdentityMatrix3x4;
  p.context.worldToObject = kIdentityMatrix3x4;
}

// Writes the query point of a region entry for the world point p.
void SetQueryPoint(ShadingPoint& sp, const MediumRecord& e, const Float4& p, const Float4& direction, float offset) {
  const Float4 pl = TransformPoint(e.worldToMedium, p);
  const Float4 dl = TransformDirection(e.worldToMedium, direction);
  sp.context.position = {pl.x + dl.x * offset, pl.y + dl.y * offset, pl.z + dl.z * offset, 1.0f};
}

// Bounds of the merged constant coefficients: lowest over the lanes that
// carry throughput, highest over the wavelengths in use.
MediumBounds MergedBounds(const MediumRecord& m, __m256 laneMask, __m256 wavelengthMask) {
  if ((m.absorption + m.scattering).IsZero()) return {0.0f, 0.0f, 0.0f, 0.0f};
  const Spectrum8 big = Spectrum8::Splat(1e30f), zero = Spectrum8::Zero();
  return {Select(laneMask, m.absorption, big).MinLane(), Select(laneMask, m.scattering, big).MinLane(),
          Select(wavelengthMask, m.absorption, zero).MaxLane(), Select(wavelengthMask, m.scattering, zero).MaxLane()};
}

// Ray parameter where the ray O + tD leaves the box, in the medium's space.
float BoxExit(const MediumSample& s, const Float4& ol, const Float4& dl) {
  const float o[3] = {ol.x, ol.y, ol.z};
  const float d[3] = {dl.x, dl.y, dl.z};
  const float lo[3] = {s.boxMin.x, s.boxMin.y, s.boxMin.z};
  const float hi[3] = {s.boxMax.x, s.boxMax.y, s.boxMax.z};
  float exit = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float da = d[a] == 0.0f ? 1e-10f : d[a];
    const float plane = da >= 0.0f ? hi[a] : lo[a];
    const float ta = (plane - o[a]) / da;
    exit = a == 0 ? ta : std::min(exit, ta);
  }
  return exit;
}

enum class PointQuery { Sample, Evaluate };

// The coefficients of the region entries at the shading point's position,
// added to `io` and kept in the entries. With `lightIds`, also the
// selection probabilities of the emissive entries.
float AddPointCoefficients(MediumInterval& io, const MediaContext& context, const Float4& direction, ActiveMedia& media,
                           PointQuery kind, const uint32_t* lightIds, LightSelectionQuery* query) {
  ShadingPoint& sp = *context.point;
  SetIdentityTransforms(sp);
  const Float4 p = {sp.context.position.x, sp.context.position.y, sp.context.position.z, 1.0f};
  const MediumQueryCode code =
      kind == PointQuery::Sample ? MediumQueryCode::Coefficients : MediumQueryCode::CoefficientsAndEmission;
  float lightPdf = 0.0f;
  const int32_t n = EntryCount(media);
  for (int32_t i = 0; i < n; ++i) {
    MediumRecord& e = media.entries[i];
    if (lightIds && (e.flags & kMediumEmissive)) {
      query->position = p;
      lightPdf += LightSelectionProbability(LightWeightKind::Ordinary, lightIds[i], *query);
    }
    if (!(e.flags & kMediumRegion)) continue;
    SetQueryPoint(sp, e, p, direction, kQueryOffset);
    alignas(32) MediumSample s;
    Query(e, context, code, s);
    io.absorption += s.absorption;
    io.scattering += s.scattering;
    if (kind == PointQuery::Evaluate) io.emission += s.emission;
    e.absorption = s.absorption;
    e.scattering = s.scattering;
    e.anisotropy = s.anisotropy;
    e.extraSpectrum = s.extraSpectrum;
    e.extraScalars[0] = s.extraScalars[0];
    e.extraScalars[1] = s.extraScalars[1];
  }
  sp.context.position = p;
  return lightPdf;
}

void MaskInterval(MediumInterval& io, __m256 laneMask) {
  io.absorption = KeepLanes(laneMask, io.absorption);
  io.scattering = KeepLanes(laneMask, io.scattering);
  io.emission = KeepLanes(laneMask, io.emission);
}

}  // namespace

bool StepMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, __m256 wavelengthMask,
                     float length, const Float4& origin, const Float4& direction, float t, ActiveMedia& media) {
  out.intervalEnd = length;
  out.bounds = MergedBounds(media.merged, laneMask, wavelengthMask);
  ShadingPoint& sp = *context.point;
  SetIdentityTransforms(sp);
  const Float4 p = {sp.context.position.x, sp.context.position.y, sp.context.position.z, 1.0f};
  const int32_t n = EntryCount(media);
  for (int32_t i = 0; i < n; ++i) {
    const MediumRecord& e = media.entries[i];
    if (!(e.flags & kMediumRegion)) continue;
    const Float4 ol = TransformPoint(e.worldToMedium, origin);
    const Float4 dl = TransformDirection(e.worldToMedium, direction);
    float offset = kQueryOffset;
    bool ahead = false;
    for (int q = 0; q < kRegionQueryTries && !ahead; ++q, offset *= 2.0f) {
      SetQueryPoint(sp, e, p, direction, offset);
      alignas(32) MediumSample s;
      Query(e, context, MediumQueryCode::Region, s);
      const float exit = BoxExit(s, ol, dl);
      if (exit > t) {
        out.intervalEnd = std::min(out.intervalEnd, exit);
        out.bounds += s.bounds;
        ahead = true;
      }
    }
    if (!ahead) return false;
  }
  sp.context.position = p;
  return true;
}

void SampleMediumStack(MediumInterval& io, const MediaContext& context, __m256 laneMask, const Float4& direction,
                       ActiveMedia& media) {
  io.absorption = media.merged.absorption;
  io.scattering = media.merged.scattering;
  AddPointCoefficients(io, context, direction, media, PointQuery::Sample, nullptr, nullptr);
  MaskInterval(io, laneMask);
}

void EvaluateMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, const Float4& direction,
                         ActiveMedia& media) {
  out.absorption = media.merged.absorption;
  out.scattering = media.merged.scattering;
  out.emission = media.merged.emission;
  AddPointCoefficients(out, context, direction, media, PointQuery::Evaluate, nullptr, nullptr);
  MaskInterval(out, laneMask);
}

float EvaluateMediumStackLightPdf(MediumInterval& out, const MediaContext& context, __m256 laneMask,
                                  const Float4& direction, ActiveMedia& media, const uint32_t* entryLightIds,
                                  LightSelectionQuery& query) {
  out.absorption = media.merged.absorption;
  out.scattering = media.merged.scattering;
  out.emission = media.merged.emission;
  const float pdf = AddPointCoefficients(out, context, direction, media, PointQuery::Evaluate, entryLightIds, &query);
  MaskInterval(out, laneMask);
  return pdf;
}

Spectrum8 TrackMediumStack(const MediaContext& context, __m256 wavelengthMask, __m256 laneMask, const Float4& origin,
                           const Float4& direction, float length, ActiveMedia& media) {
  Spectrum8 transmittance = KeepLanes(laneMask, Spectrum8::Splat(1.0f));
  if (!(length > 0.0f)) return transmittance;
  const float k = gFrame.Metric;

  float m = 1.0f;
  const int32_t n = EntryCount(media);
  for (int32_t i = 0; i < n; ++i) {
    const MediumRecord& e = media.entries[i];
    if (!(e.flags & kMediumTracked) || !e.feature) continue;
    const float q = e.feature->GetSamplingQuality();
    if (q > m) m = q;  // a NaN scale counts as none
  }
  int64_t budget = kBaseBudget;
  if (m > 1.0f)
    budget = double(m) * double(kBaseBudget) < double(kMaxBudget) ? int64_t(m * float(kBaseBudget)) : kMaxBudget;

  const float end = length - kQueryOffset;
  const bool shortSegments = (media.merged.flags & kMediumShortSegments) != 0;
  ShadingPoint& sp = *context.point;
  float t = 0.0f;
  float freePath = 0.0f;  // 0: draw a new one
  float freePathMajorant = 0.0f;
  int64_t collisions = kMaxCollisions;
  alignas(32) MediumInterval interval;
  interval.emission = Spectrum8::Zero();

  while (budget > 0) {
    sp.context.position = PointAlong(origin, direction, t);
    if (!StepMediumStack(interval, context, laneMask, wavelengthMask, length, origin, direction, t, media))
      return transmittance;
    --budget;
    const float highest = interval.bounds.highAbsorption + interval.bounds.highScattering;
    if (!(highest > 0.0f)) {
      t = interval.intervalEnd;
      if (t >= end) return transmittance;
      continue;
    }
    const float lowest = interval.bounds.lowAbsorption + interval.bounds.lowScattering;
    float majorant = (highest + kMajorantMargin) * m;
    if (shortSegments)
      majorant *= std::clamp(kShortSegmentScale * m * k / (majorant * length), 1.0f, kShortSegmentMaxBoost);
    const float residual = majorant - lowest;
    // Unbounded coefficients (bounds from a damaged volume) block the ray.
    if (std::isinf(residual)) return Spectrum8::Zero();
    // The lower bound of the extinction is taken over the interval in
    // closed form; only the rest is tracked.
    if (lowest > 0.0f) transmittance *= ExpClamped(-lowest * (interval.intervalEnd - t) / k);
    if (!(residual > 0.0f)) {
      t = interval.intervalEnd;
      if (t >= end) return transmittance;
      continue;
    }
    for (;;) {
      if (freePath == 0.0f) {
        const float u = context.random->NextFloat();
        freePath = u > 0.0f ? -Ln(u) * k / residual : length;
        freePathMajorant = residual;
      }
      const float before = t;
      // A free path drawn under another majorant is rescaled to this one.
      const float next = t + freePath * freePathMajorant / residual;
      if (next >= interval.intervalEnd) {
        t = interval.intervalEnd;
        if (t >= end) return transmittance;
        freePath = std::max(freePath - (interval.intervalEnd - before) * majorant / freePathMajorant, 0.0f);
        break;
      }
      if (--collisions < 0) return Spectrum8::Zero();
      t = next;
      sp.context.position = PointAlong(origin, direction, t);
      SampleMediumStack(interval, context, laneMask, direction, media);
      // Ratio tracking: the null-collision probability of the point.
      const Spectrum8 extinction = interval.absorption + interval.scattering;
      transmittance *= Max(1.0f - (extinction - lowest) / residual, Spectrum8::Zero());
      if (transmittance.IsZero()) return transmittance;
      freePath = 0.0f;
    }
  }
  return Spectrum8::Zero();
}
