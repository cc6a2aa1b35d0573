#include "VemoTracer/render/StartMedium.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/accel/SceneTraversal.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/FloatKeySort.h"
#include "VemoTracer/render/HitSetup.h"
#include "VemoTracer/util/Random.h"

namespace {

// The query a material's crossing test receives: the surface's local
// outgoing direction and its negation, the geometric normal, the path's
// wavelengths and the stack the material enters or leaves its medium on.
void CrossingQuery(BsdfQuery& q, ShadingPoint& point, const PathLanes& lanes, MediumStack& stack,
                   int32_t threadIndex, const Float4& outgoing, const Float4& geometricNormal) {
  std::memset(static_cast<void*>(&q), 0, sizeof(q));
  q.outgoing = outgoing;
  q.incoming = Float4{-outgoing.x, -outgoing.y, -outgoing.z, 0.0f};
  q.geometricNormal = geometricNormal;
  q.lanes = &lanes;
  q.point = &point;
  q.context = &point.context;
  q.media = &stack;
  q.threadIndex = int16_t(threadIndex);
}

// Crossings of transmissive surfaces only (the filter bits), passing lights
// and hair skipped.
constexpr uint32_t kProbeQueryMask = 0xC000000Au;
// (0.01, 0.02, 1) normalised: off the axes, so that the probe does not run
// along the faces of axis-aligned geometry.
constexpr Float4 kProbeDirection = {0.009997501f, 0.019995002f, 0.99975014f, 0.0f};
constexpr float kRetrySlope = 10.0f;
constexpr float kProbeMargin = 0.01f;
constexpr float kProbeMinimumMargin = 1e-3f;

bool IsLightHit(const HitRecord& h) {
  const uint32_t kind = static_cast<uint16_t>(h.hitKind);
  return (kind & (HitKindBit(HitKind::LightPassing) | HitKindBit(HitKind::LightBlocking))) != 0;
}

// A probe from the origin must end outside the scene's box wherever the
// camera stands and however flat the scene is: beyond the box corner
// farthest from the origin. 0 for a scene without a box.
float ProbeLength(const SceneTreeHeader& scene, const Float4& origin) {
  const float o[3] = {origin.x, origin.y, origin.z};
  double far2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double lo = scene.BoundsMin[a], hi = scene.BoundsMax[a];
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return 0.0f;
    const double d = std::max(std::fabs(lo - o[a]), std::fabs(hi - o[a]));
    far2 += d * d;
  }
  const float far = float(std::sqrt(far2));
  return far + std::max(far * kProbeMargin, kProbeMinimumMargin);
}

Ray ProbeRay(const Float4& origin, const Float4& direction, float length, float time) {
  Ray r{};
  r.origin[0] = origin.x, r.origin[1] = origin.y, r.origin[2] = origin.z, r.origin[3] = 1.0f;
  r.direction[0] = direction.x, r.direction[1] = direction.y, r.direction[2] = direction.z;
  r.time = time;
  r.minDistance = 0.0f;
  r.maxDistance = length;
  return r;
}

void SetToCache(StartMediumCache& cache, const MediumStack& stack) {
  cache.stack.CopyFrom(stack);
  cache.valid = true;
}

}  // namespace

void InitSampleState(EmitterSampleState& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  state.lightWeight = 1.0f;
  state.lightSampleCount = 1.0f;
}

void InitMediumStack(MediumStack& stack, const iBSDF* material, ShadingPoint& scratch, const Spectrum8& wavelengths,
                     int32_t threadIndex) {
  stack.Clear();
  if (!material) {
    MediumRecord vacuum;
    vacuum.SetVacuum();
    stack.Push(vacuum);
    return;
  }
  // A point inside the material, seen through a surface whose front faces
  // the point: crossing it enters the medium.
  std::memset(static_cast<void*>(&scratch.context), 0, sizeof(scratch.context));
  scratch.context.filterOverride = kNoTextureOverride;
  scratch.context.tilingOverride = kNoTextureOverride;
  scratch.context.uvwChannelOverride = -1;
  scratch.context.auxiliaryWeight = 1.0f;
  scratch.context.objectId = -1;
  scratch.context.side = {1.0f, 1.0f, 1.0f, 1.0f};
  wavelengths.Store(scratch.context.wavelengths);
  scratch.material = nullptr;
  scratch.lightIndex = -1;
  alignas(32) PathLanes lanes{Spectrum8::Splat(1.0f), wavelengths};
  alignas(32) BsdfQuery crossing;
  CrossingQuery(crossing, scratch, lanes, stack, threadIndex, Float4{0.0f, 0.0f, 1.0f, 0.0f},
                Float4{0.0f, 0.0f, 1.0f, 0.0f});
  material->TestShadowPass(crossing, nullptr);
}

bool BuildProbeStartStack(StartMediumProbe& probe, const SceneTreeHeader* scene, const Ray& ray, MediumStack& stack,
                          const Spectrum8& wavelengths) {
  stack.Clear();
  if (!scene) return false;
  int32_t kind = scene->TreeType;
  if (kind < 0 || kind >= kQueryTableSlots) kind = 0;
  probe.traversal.Reset(kProbeQueryMask);
  CrossingRecord* cursor = probe.crossings;
  int32_t remaining = kProbeCrossings;
  kTopAllCrossings[kind](scene, &probe.traversal, &ray, &cursor, &remaining);
  if (probe.passRayCount) ++*probe.passRayCount;
  const int64_t listed = cursor - probe.crossings;
  const int32_t n = listed < 0 ? 0 : (listed > kProbeCrossings ? kProbeCrossings : int32_t(listed));
  if (n == 0) return false;

  // Turned around, the ray starts at the probe's far end, outside every
  // medium, and comes back to the origin.
  const float length = ray.maxDistance;
  Ray back = ray;
  for (int a = 0; a < 3; ++a) {
    back.origin[a] = ray.origin[a] + ray.direction[a] * length;
    back.direction[a] = -ray.direction[a];
  }
  FloatKeyPair order[kProbeCrossings];
  for (int32_t i = 0; i < n; ++i) {
    order[i].key = length - probe.crossings[i].distance[0];
    order[i].index = uint32_t(i);
  }
  SortByFloatKey_KeyIndex(order, order + n - 1);

  ShadingPoint& sp = probe.point;
  const TracerMaterialLibrary* library = gMaterialLibrary;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t i = order[k].index;
    const float t = order[k].key;
    std::memcpy(static_cast<void*>(&sp.hit), &probe.crossings[i], sizeof(HitRecord));
    for (float& d : sp.hit.distance) d = t;
    sp.lightIndex = -1;
    const iBSDF* material = !IsLightHit(sp.hit) && library ? library->GetMaterial(sp.hit.material) : nullptr;
    sp.material = const_cast<iBSDF*>(material);
    sp.context.hitDistance = t;
    sp.context.rayDirection = {back.direction[0], back.direction[1], back.direction[2], 0.0f};
    sp.context.position = {back.origin[0] + back.direction[0] * t, back.origin[1] + back.direction[1] * t,
                           back.origin[2] + back.direction[2] * t, 1.0f};
    wavelengths.Store(sp.context.wavelengths);
    SetupShadingPointVariant(&sp, &back);
    if (!material) {
      stack.Clear();
      continue;
    }
    alignas(32) PathLanes lanes{Spectrum8::Splat(1.0f), wavelengths};
    alignas(32) BsdfQuery crossing;
    CrossingQuery(crossing, sp, lanes, stack, probe.threadIndex, sp.context.localOutgoing,
                  sp.context.localGeometricNormal);
    material->TestShadowPass(crossing, nullptr);
  }
  return stack.count > 0;
}

bool PrepareBatchHits(StartMediumProbe& probe, StartMediumCache& cache, const SceneTreeHeader* scene,
                      MediumStack& stack, const Float4& origin, float time, const Spectrum8& wavelengths) {
  if (cache.valid) {
    stack.CopyFrom(cache.stack);
    return stack.count > 0;
  }
  stack.Clear();

  if (probe.forceStartingMedium) {
    const TracerMaterialLibrary* library = gMaterialLibrary;
    if (probe.startingMaterial == -1 || !library) return false;
    // An id the library does not hold gives its default feature, which has
    // no medium: the path starts in vacuum.
    InitMediumStack(stack, library->GetMaterial(probe.startingMaterial), probe.point, wavelengths, probe.threadIndex);
    if (!probe.spectral) SetToCache(cache, stack);
    return stack.count > 0;
  }

  const float length = scene ? ProbeLength(*scene, origin) : 0.0f;
  Ray ray = ProbeRay(origin, kProbeDirection, length, time);
  BuildProbeStartStack(probe, scene, ray, stack, wavelengths);
  if (probe.dependsOnPixel) return stack.count > 0;

  // The retries lean away from the first direction by up to a tenth; their
  // generator starts from the origin, so a camera always probes alike.
  Xoroshiro128Plus random = Xoroshiro128Plus::FromKey12(&origin);
  for (int r = 0; r < kProbeRetries && stack.count == 0; ++r) {
    const float a = random.NextFloat();
    const float b = random.NextFloat();
    const float x = 2.0f * a - 1.0f, y = 2.0f * b - 1.0f;
    const float inv = 1.0f / std::sqrt(x * x + y * y + kRetrySlope * kRetrySlope);
    ray.direction[0] = x * inv;
    ray.direction[1] = y * inv;
    ray.direction[2] = kRetrySlope * inv;
    BuildProbeStartStack(probe, scene, ray, stack, wavelengths);
  }
  if (stack.count == 0 || !probe.spectral) SetToCache(cache, stack);
  return stack.count > 0;
}
