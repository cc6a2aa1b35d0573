#include "VemoTracer/render/ShadowRays.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "VemoTracer/accel/SceneTraversal.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/render/FloatKeySort.h"
#include "VemoTracer/render/HitSetup.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RayWalk.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/util/Math8.h"

namespace {

template <bool kMis>
class ShadowWalk {
 public:
  ShadowWalk(PathState& path, ThreadWorkspace& ws, const BsdfQuery& frame, ShadowQuery& query, const Ray& ray)
      : path_(path), ws_(ws), sp_(ws.shadowPoint), frame_(frame), query_(query), ray_(ray) {
    origin_ = {ray.origin[0], ray.origin[1], ray.origin[2], 1.0f};
    direction_ = {ray.direction[0], ray.direction[1], ray.direction[2], 0.0f};
    // Scene units per metre; a factor that is not positive counts as 1.
    invMetric_ = gFrame.Metric > 0.0f ? 1.0f / gFrame.Metric : 1.0f;
    wavelengths_ = frame.lanes ? frame.lanes->wavelengths : Spectrum8::Zero();
    // A tracked medium draws its free paths from the path's own generator.
    random_ = frame.sampler ? &frame.sampler->generator : &fallbackRandom_;
    if (!frame.sampler) fallbackRandom_ = Xoroshiro128Plus::FromKey12(&origin_);

    ws.shadowStack.CopyFrom(frame.media ? *frame.media : path.medium);
    frame_.point = &sp_;
    frame_.context = &sp_.context;
    frame_.media = &ws.shadowStack;
    Resolve();
  }

  void Run(int32_t n, bool infinite, const ShadowRayRequest* target) {
    const float end = ray_.maxDistance;
    if (n == 0 && !infinite) {
      if (flags_ & kMediumCoefficients) {
        if (Tracked()) {
          sp_.Reset();
          StoreContextRay();
        }
        Segment(origin_, end, false);
      }
      if constexpr (kMis) ZeroPassWhenBlocked();
      sp_.context.shadowRay = 0;
      return;
    }

    uint32_t order[kWorkspaceHitRecords];
    OrderHitsByDistance(ws_.hitBuffer, n, order, HitSort::FloatPair);
    const TracerMaterialLibrary* library = gMaterialLibrary;
    float previous = 0.0f;
    Float4 segmentStart = origin_;
    for (int32_t k = 0; k < n; ++k) {
      const HitRecord& hit = ws_.hitBuffer[order[k]];
      const float t = hit.distance[0];
      const float d = t - previous;
      const Float4 position = SetUpWalkHit(sp_, hit, ray_, origin_, direction_, t, d, wavelengths_, true);
      const iBSDF* material = library ? library->GetMaterial(hit.material) : nullptr;
      sp_.material = const_cast<iBSDF*>(material);
      sp_.context.shadowRay = 1;
      previous = t;

      if ((flags_ & kMediumCoefficients) && d > 0.0f) {
        Segment(segmentStart, d, false);
        if (query_.transmittance.IsZero()) return Stop();
      }
      segmentStart = position;

      // A surface the traversal let through but that has no feature cannot
      // say what passes.
      if (!material) return Stop();
      frame_.outgoing = sp_.context.localOutgoing;
      frame_.incoming = Float4{-frame_.outgoing.x, -frame_.outgoing.y, -frame_.outgoing.z, 0.0f};
      frame_.geometricNormal = sp_.context.localGeometricNormal;
      LayerStack layers{reinterpret_cast<Spectrum8*>(ws_.layerArea + RayWalkLayerOffset()), kLayerStackCapacity, 0};
      material->BuildLayerStack(frame_, &layers);
      LayerStack* stack = layers.count > 0 ? &layers : nullptr;
      Spectrum8 value = Spectrum8::Zero();
      Spectrum8 passDensity = Spectrum8::Zero();
      material->Evaluate(&value, frame_, stack, &passDensity, EvalMode::PassThrough);
      query_.transmittance *= value;
      if constexpr (kMis) query_.passProbability *= passDensity;
      if (query_.transmittance.IsZero()) return Stop();
      if (material->TestShadowPass(frame_, stack)) Resolve();
    }

    if (target && (target->flags & kShadowRequestInMedium) && !EndsInMedium(int32_t(uint32_t(target->lightKey)))) {
      query_.transmittance = Spectrum8::Zero();
      sp_.context.shadowRay = 0;
      return;
    }

    const float rest = end - previous;
    if ((flags_ & kMediumCoefficients) && (infinite || rest > 0.0f)) Segment(segmentStart, rest, infinite);
    if constexpr (kMis) ZeroPassWhenBlocked();
    sp_.context.shadowRay = 0;
  }

 private:
  bool Tracked() const { return (flags_ & kMediumRegion) != 0; }

  void StoreContextRay() { StoreWalkRay(sp_.context, direction_, ray_.time, wavelengths_); }


  // The shadow media from the stack copy, and what the segments need of
  // them.
  void Resolve() {
    ActiveMedia& media = ws_.shadowMedia;
    MergeMediumStack(ws_.shadowStack, media);
    flags_ = media.merged.flags;
    sigmaT_ = media.merged.absorption + media.merged.scattering;
    if constexpr (kMis) passRule_.Prepare(media, path_.giEvents, ws_);
  }

  // Attenuates over one segment; `infinite`: it has no end.
  void Segment(const Float4& start, float length, bool infinite) {
    if (Tracked()) {
      query_.transmittance *= TrackedSegmentTransmittance(sp_, random_, ws_, query_.transmittance, start, direction_, length, ws_.shadowMedia);
      return;
    }
    const Spectrum8 zero = Spectrum8::Zero(), one = Spectrum8::Splat(1.0f);
    const Spectrum8 segment =
        infinite ? Select(CmpLe(sigmaT_, zero), one, zero) : ExpNegClamped(sigmaT_ * (length * invMetric_));
    query_.transmittance *= segment;
    if constexpr (kMis)
      if (passRule_.active)
        query_.passProbability *=
            passRule_.Factor(sigmaT_, segment, length, infinite, invMetric_, ws_.defaultSegmentLength);
  }

  bool EndsInMedium(int32_t id) const {
    const ActiveMedia& media = ws_.shadowMedia;
    const int32_t copies = std::clamp(media.count, 0, kMaxMediumEntries);
    for (int32_t i = 0; i < copies; ++i)
      if (media.entries[i].groupId != kNoMediumGroup && media.entries[i].groupId == id) return true;
    return false;
  }

  void ZeroPassWhenBlocked() {
    if (query_.transmittance.IsZero()) query_.passProbability = Spectrum8::Zero();
  }

  void Stop() {
    query_.transmittance = Spectrum8::Zero();
    if constexpr (kMis) query_.passProbability = Spectrum8::Zero();
    sp_.context.shadowRay = 0;
  }

  PathState& path_;
  ThreadWorkspace& ws_;
  ShadingPoint& sp_;
  BsdfQuery frame_;  // the caller's, pointing at the shadow records
  ShadowQuery& query_;
  const Ray& ray_;
  Float4 origin_, direction_;
  float invMetric_ = 1.0f;
  Spectrum8 wavelengths_;
  Xoroshiro128Plus* random_ = nullptr;
  Xoroshiro128Plus fallbackRandom_;
  uint16_t flags_ = 0;
  Spectrum8 sigmaT_;
  SegmentPassRule passRule_;
};

template <bool kMis>
void TraceShadow(PathState& path, const void* scene, const BsdfQuery& frame, ShadowQuery& query, const Ray& inRay,
                 bool infinite, const ShadowRayRequest* target) {
  ThreadWorkspace& ws = *path.workspace;
  Ray ray = inRay;
  ray.origin[3] = 1.0f;
  ray.direction[3] = 1.0f;

  int32_t kind = 0;
  if (scene) std::memcpy(&kind, static_cast<const uint8_t*>(scene) + offsetof(SceneTreeHeader, TreeType), 4);
  const uint32_t slot = uint32_t(kind) < uint32_t(kQueryTableSlots) ? uint32_t(kind) : 0u;
  TraversalContext local;
  TraversalContext* traversal = query.traversal;
  if (!traversal) {
    local.Reset(0);
    traversal = &local;
  }
  CrossingRecord* cursor = ws.hitBuffer;
  int32_t remaining = kWorkspaceHitRecords;
  const int32_t blocked = kTopAnyHit[slot](scene, traversal, &ray, &cursor, &remaining);
  ++ws.passRayCount;
  const ptrdiff_t listed = cursor - ws.hitBuffer;
  // A full buffer may hide a blocker beyond its last hit: the ray counts as
  // blocked.
  if (blocked || listed >= kWorkspaceHitRecords) {
    query.transmittance = Spectrum8::Zero();
    if constexpr (kMis) query.passProbability = Spectrum8::Zero();
    return;
  }
  ShadowWalk<kMis> walk(path, ws, frame, query, ray);
  walk.Run(listed > 0 ? int32_t(listed) : 0, infinite, target);
}

}  // namespace

void TraceShadowTransmittance(PathState& path, const void* scene, const BsdfQuery& frame, ShadowQuery& query,
                              const Ray& ray, bool infinite, const ShadowRayRequest* target) {
  TraceShadow<false>(path, scene, frame, query, ray, infinite, target);
}

void TraceShadowTransmittanceMIS(PathState& path, const void* scene, const BsdfQuery& frame, ShadowQuery& query,
                                 const Ray& ray, bool infinite, const ShadowRayRequest* target) {
  TraceShadow<true>(path, scene, frame, query, ray, infinite, target);
}
