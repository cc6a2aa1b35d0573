#include "VemoTracer/render/RayWalk.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/FloatKeySort.h"
#include "VemoTracer/render/HitSetup.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/util/Math8.h"

namespace {

// Merged medium flags of the bounce routines' own walk.
constexpr uint16_t kMediumRoutineScatter = 0x100;  // the routines sample scattering distances themselves
constexpr uint16_t kMediumHalfPass = 0x2000;       // half of the walks pass a segment unscattered

constexpr float kExpLimit = 88.37625885f;
constexpr float kNearRangeScale = 1.125f;
constexpr float kMaxTargetedShare = 0.99f;

constexpr size_t kLayerOffset = size_t(kLayerStackCapacity) * kLayerEntryBytes;
static_assert(sizeof(ThreadWorkspace::layerArea) >= kLayerOffset + kLayerStackCapacity * sizeof(Spectrum8));
static_assert(kLayerOffset % alignof(Spectrum8) == 0);

// Each hit's rank is the number of hits that come before it.
void OrderUpToFour(const HitRecord* hits, int32_t n, uint32_t* order) {
  float key[4];
  for (int32_t i = 0; i < n; ++i) {
    const float d = hits[i].distance[0];
    key[i] = d == d ? d : __builtin_inff();
  }
  for (int32_t i = 0; i < n; ++i) {
    uint32_t rank = 0;
    for (int32_t j = 0; j < n; ++j) rank += j < i ? (key[j] <= key[i]) : (j > i && key[j] < key[i]);
    order[rank] = uint32_t(i);
  }
}

}  // namespace

size_t RayWalkLayerOffset() { return kLayerOffset; }

void OrderHitsByDistance(const HitRecord* hits, int32_t n, uint32_t* order, HitSort sort) {
  if (n <= 0) return;
  if (n <= 4) {
    OrderUpToFour(hits, n, order);
    return;
  }
  n = std::min(n, int32_t(kWorkspaceHitRecords));
  FloatKeyPair pairs[kWorkspaceHitRecords];
  for (int32_t i = 0; i < n; ++i) {
    pairs[i].key = hits[i].distance[0];
    pairs[i].index = uint32_t(i);
  }
  if (sort == HitSort::FloatPair)
    SortByFloatKey_FloatPair(pairs, uint64_t(n));
  else
    SortByFloatKey_KeyIndex(pairs, pairs + (n - 1));
  for (int32_t i = 0; i < n; ++i) order[i] = pairs[i].index;
}

Spectrum8 ExpNegClamped(const Spectrum8& x) {
  const __m256 e = _mm256_sub_ps(_mm256_setzero_ps(), x.v);
  return Math8::Exp(_mm256_min_ps(_mm256_max_ps(e, _mm256_set1_ps(-kExpLimit)), _mm256_set1_ps(kExpLimit)));
}

float LightTargetedShare(const ActiveMedia& media) {
  // Walks that target a light always scatter on the segment.
  const RenderState* lights = gRenderState;
  if (!lights || !lights->HasLocalLights()) return 0.0f;
  const int32_t copies = std::clamp(media.count, 0, kMaxMediumEntries);
  float share = 0.0f;
  for (int32_t i = 0; i < copies; ++i)
    if (const iBSDF* f = media.entries[i].feature) share = std::max(share, f->GetEquiangularFactor());
  return std::min(share, kMaxTargetedShare);
}

void SegmentPassRule::Prepare(const ActiveMedia& media, int32_t giEvents, const ThreadWorkspace& ws) {
  const uint16_t flags = media.merged.flags;
  active = (flags & kMediumRoutineScatter) && (flags & kMediumTracked) && giEvents < ws.maxEventsGI &&
           ws.maxVolumetricScatter > 0;
  near = halfPass = false;
  targetedShare = 0.0f;
  if (!active) return;
  const int32_t copies = std::clamp(media.count, 0, kMaxMediumEntries);
  near = copies == 1 && (flags & kMediumShortSegments) && giEvents == 0;
  halfPass = !near && (flags & kMediumHalfPass);
  targetedShare = LightTargetedShare(media);
}

// With the half-pass rule half of the walks pass and the other half scatter
// within the segment; otherwise the free path is drawn over the range R and
// passes when it reaches past the segment.
Spectrum8 SegmentPassRule::Factor(const Spectrum8& sigmaT, const Spectrum8& segment, float length, bool infinite,
                                  float invMetric, float far) const {
  if (halfPass) return Spectrum8::Splat(0.5f);
  const float range = near && !infinite ? std::min(far, kNearRangeScale * length) : far;
  const Spectrum8 zero = Spectrum8::Zero(), one = Spectrum8::Splat(1.0f);
  const Spectrum8 inRange = one - ExpNegClamped(sigmaT * (range * invMetric));
  const Spectrum8 inSegment = one - segment;
  const Spectrum8 ratio = Select(CmpNe(inRange, zero), inSegment / inRange, zero);
  // A segment longer than the range is never crossed.
  const Spectrum8 pass = one - ratio;
  return KeepLanes(CmpGt(pass, zero), Min(pass, one)) * (1.0f - targetedShare);
}

Spectrum8 TrackedSegmentTransmittance(ShadingPoint& point, Xoroshiro128Plus* random, const ThreadWorkspace& ws,
                                      const Spectrum8& live, const Float4& start, const Float4& direction,
                                      float length, ActiveMedia& media) {
  ShadingContext& c = point.context;
  const Matrix3x4 objectToWorld = c.objectToWorld, worldToObject = c.worldToObject;
  const Float4 position = c.position;
  const __m256 laneMask = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ws.laneMask)));
  const __m256 liveLanes = CmpGt(live, Spectrum8::Zero());
  const Spectrum8 t =
      TrackMediumStack(MediaContext{random, &point}, laneMask, liveLanes, start, direction, length, media);
  c.objectToWorld = objectToWorld;
  c.worldToObject = worldToObject;
  c.position = position;
  return t;
}

void StoreWalkRay(ShadingContext& context, const Float4& direction, float time, const Spectrum8& wavelengths) {
  context.rayDirection = direction;
  context.time = time;
  wavelengths.Store(context.wavelengths);
}

Float4 SetUpWalkHit(ShadingPoint& point, const HitRecord& hit, const Ray& ray, const Float4& origin,
                    const Float4& direction, float t, float d, const Spectrum8& wavelengths, bool variant) {
  const Float4 position = {origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z, 1.0f};
  std::memcpy(static_cast<void*>(&point.hit), &hit, sizeof(HitRecord));
  point.material = nullptr;
  point.lightIndex = -1;
  StoreWalkRay(point.context, direction, ray.time, wavelengths);
  point.context.hitDistance = d;
  point.context.position = position;
  if (variant)
    SetupShadingPointVariant(&point, &ray);
  else
    SetupShadingPoint(&point, &ray);
  return position;
}
