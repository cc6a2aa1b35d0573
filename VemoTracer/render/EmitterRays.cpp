#include "VemoTracer/render/EmitterRays.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "VemoTracer/accel/SceneTraversal.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightQueries.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/render/Accumulate.h"
#include "VemoTracer/render/AdaptationSamples.h"
#include "VemoTracer/render/HitSetup.h"
#include "VemoTracer/render/LightHitPdf.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/PathFlags.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RayWalk.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/util/ColorToSpectrum.h"

namespace {

// Static lobe flags read here.
constexpr uint32_t kLobeEmissionOnly = 0x4;  // emits through its material; never sampled as a light
constexpr uint32_t kLobeAnyEmission = lobe::kEmits | kLobeEmissionOnly;
constexpr uint32_t kLobeWorthFollowing = 0x446;  // emission of any kind along the ray

// Path flags read and set here.
constexpr uint32_t kPathCaustic = 0x80;
constexpr uint32_t kPathMis = 0x200;

constexpr uint32_t kLightHitKinds = HitKindBit(HitKind::LightPassing) | HitKindBit(HitKind::LightBlocking);

// Floats of a light's multiplier record.
constexpr int kFirstBounceMultiplier = 0;
constexpr int kDeeperBounceMultiplier = 1;
constexpr int kEmissionScale = 8;

enum class Form { Full, NextHit, NoMediumEmission };

// (a + b) / (n pL + a + b) per lane, 0 where the divisor is 0.
Spectrum8 BalanceWeight(const EmitterSampleState& s, const Spectrum8& lightPdf) {
  const Spectrum8 bsdf = s.extraSampleDensity + s.pathSampleDensity;
  const Spectrum8 divisor = lightPdf * s.lightSampleCount + bsdf;
  return Select(CmpNe(divisor, Spectrum8::Zero()), bsdf / divisor, Spectrum8::Zero());
}

const LightEntry* EntryOfIndex(int32_t index) {
  const RenderState* state = gRenderState;
  if (!state || index < 0 || uint32_t(index) >= state->LightCount()) return nullptr;
  return &state->Lights()[index];
}

Float4 ApplyPoint(const Matrix3x4& m, const Float4& p) {
  return {m.m[0][0] * p.x + m.m[0][1] * p.y + m.m[0][2] * p.z + m.m[0][3],
          m.m[1][0] * p.x + m.m[1][1] * p.y + m.m[1][2] * p.z + m.m[1][3],
          m.m[2][0] * p.x + m.m[2][1] * p.y + m.m[2][2] * p.z + m.m[2][3], 1.0f};
}
Float4 ApplyDirection(const Matrix3x4& m, const Float4& d) {
  return {m.m[0][0] * d.x + m.m[0][1] * d.y + m.m[0][2] * d.z, m.m[1][0] * d.x + m.m[1][1] * d.y + m.m[1][2] * d.z,
          m.m[2][0] * d.x + m.m[2][1] * d.y + m.m[2][2] * d.z, 0.0f};
}

template <Form kForm>
class EmitterWalk {
 public:
  static constexpr bool kMediaEmit = kForm != Form::NoMediumEmission;

  EmitterWalk(const BsdfQuery& frame, LightSelectionQuery& lightQuery, PathState& path, PathResult& result,
              Spectrum8& throughput, const Ray& ray)
      : ws_(*path.workspace),
        sp_(ws_.emitterPoint),
        frame_(frame),
        lightQuery_(lightQuery),
        path_(path),
        result_(result),
        throughput_(throughput),
        ray_(ray) {
    origin_ = {ray.origin[0], ray.origin[1], ray.origin[2], 1.0f};
    direction_ = {ray.direction[0], ray.direction[1], ray.direction[2], 0.0f};
    // Scene units per metre; a factor that is not positive counts as 1.
    invMetric_ = gFrame.Metric > 0.0f ? 1.0f / gFrame.Metric : 1.0f;
    wavelengths_ = frame.lanes ? frame.lanes->wavelengths : Spectrum8::Zero();
    random_ = frame.sampler ? &frame.sampler->generator : &fallbackRandom_;
    if (!frame.sampler) fallbackRandom_ = Xoroshiro128Plus::FromKey12(&origin_);
    // The boundaries update the caller's stack copy; without one the path's
    // own stack is copied, never changed.
    if (!frame.media) ws_.shadowStack.CopyFrom(path.medium);
    stack_ = frame.media ? frame.media : &ws_.shadowStack;
    frame_.point = &sp_;
    frame_.context = &sp_.context;
    frame_.media = stack_;
  }

  // The early test: something on the ray up to the blocker can emit, or the
  // ray escapes toward an environment light, or it starts in a tracked
  // emissive medium.
  bool WorthWalking(int32_t n, float blocker, bool full) {
    Resolve();
    if (FrameEnvironmentLightId() >= 0 && !full && blocker >= ray_.maxDistance) return true;
    if (kMediaEmit && (flags_ & kMediumEmissive) && (flags_ & kMediumRegion)) return true;
    const TracerMaterialLibrary* library = gMaterialLibrary;
    for (int32_t i = 0; i < n; ++i) {
      const HitRecord& hit = ws_.hitBuffer[i];
      if (!(hit.distance[0] <= blocker)) continue;
      const uint32_t kind = HitKindBit(hit.hitKind);
      if (kind & kLightHitKinds) return true;
      const iBSDF* g = library ? library->GetMaterial(hit.material) : nullptr;
      if (g && (g->GetStaticLobeFlags() & kLobeWorthFollowing)) return true;
    }
    return false;
  }

  void Run(int32_t n, float blocker, bool full) {
    uint32_t order[kWorkspaceHitRecords];
    OrderHitsByDistance(ws_.hitBuffer, n, order, HitSort::KeyIndex);
    sp_.Reset();
    const TracerMaterialLibrary* library = gMaterialLibrary;
    float previous = 0.0f;
    Float4 segmentStart = origin_;
    for (int32_t k = 0; k < n; ++k) {
      const HitRecord& hit = ws_.hitBuffer[order[k]];
      const uint32_t kind = HitKindBit(hit.hitKind);
      const bool lightGeometry = (kind & kLightHitKinds) != 0;
      if (kForm == Form::NoMediumEmission && !lightGeometry) return End();
      const iBSDF* g = !lightGeometry && library ? library->GetMaterial(hit.material) : nullptr;
      const uint32_t lobes = g ? g->GetStaticLobeFlags() : 0u;
      const float t = hit.distance[0];
      // Only an emitting blocker is still evaluated.
      if (t >= blocker && hit.hitKind != HitKind::LightBlocking && !(lobes & kLobeAnyEmission)) return End();

      const float d = t - previous;
      const Float4 position = SetUpWalkHit(sp_, hit, ray_, origin_, direction_, t, d, wavelengths_, false);
      sp_.material = const_cast<iBSDF*>(g);
      sp_.context.shadowRay = 1;
      previous = t;

      if ((flags_ & kMediumCoefficients) && d > 0.0f && !throughput_.IsZero()) {
        Segment(segmentStart, d);
        if (throughput_.IsZero()) return End();
      }
      segmentStart = position;

      const LightEntry* entry = EntryOfIndex(sp_.lightIndex);
      if ((entry && entry->selectionGroup <= 0) || (lobes & kLobeAnyEmission)) LightAtHit(g, lobes, position);
      // Light geometry that stops the ray ends it, whatever it gave.
      if (hit.hitKind == HitKind::LightBlocking) return End();

      if (g && !PassThrough(*g)) return End();
    }
    // A full buffer may hide a blocker beyond its last hit: nothing past it
    // counts.
    if (!full) Escape();
    End();
  }

 private:
  bool Tracked() const { return (flags_ & kMediumRegion) != 0; }

  void StoreContextRay() { StoreWalkRay(sp_.context, direction_, ray_.time, wavelengths_); }


  void Resolve() {
    ActiveMedia& media = ws_.shadowMedia;
    MergeMediumStack(*stack_, media);
    flags_ = media.merged.flags;
    sigmaT_ = media.merged.absorption + media.merged.scattering;
    if constexpr (kForm == Form::Full) passRule_.Prepare(media, path_.giEvents, ws_);
    if constexpr (kMediaEmit) {
      // The lights of the emissive tracked media, for their emission along
      // tracked segments.
      const RenderState* lights = gRenderState;
      const int32_t copies = std::clamp(media.count, 0, kMaxMediumEntries);
      for (int32_t i = 0; i < copies; ++i) {
        const MediumRecord& e = media.entries[i];
        mediumLightIds_[i] = (e.flags & kMediumEmissive) && lights ? lights->FindLightByKey(uint32_t(e.groupId))
                                                                  : kNoLightId;
      }
    }
  }

  // The media between the previous surface and this one: homogeneous media
  // emit (in closed form) and attenuate; tracked media attenuate.
  void Segment(const Float4& start, float length) {
    if (Tracked()) {
      throughput_ *= TrackedSegmentTransmittance(sp_, random_, ws_, throughput_, start, direction_, length, ws_.shadowMedia);
      return;
    }
    const Spectrum8 zero = Spectrum8::Zero();
    const float metres = length * invMetric_;
    const Spectrum8 segment = ExpNegClamped(sigmaT_ * metres);
    if constexpr (kMediaEmit) {
      const Spectrum8& emission = ws_.shadowMedia.merged.emission;
      if (!emission.IsZero()) {
        // The emission integrated over the segment: (1 - T) / sigma_t, or
        // the length where nothing attenuates.
        const Spectrum8 w = Select(CmpNe(sigmaT_, zero), 1.0f / sigmaT_, zero);
        const Spectrum8 gathered = Select(CmpGt(w, zero), w - w * segment, Spectrum8::Splat(metres));
        const Spectrum8 e =
            gathered * emission * throughput_ * path_.branchWeight * path_.sampleState.lightWeight;
        AccumulateClampedContribution(ws_, e, path_.depth, path_.lightGroupMask, path_.pathFlags,
                                      path_.mainAccumulator, path_.aovMain);
      }
    }
    if constexpr (kForm == Form::Full)
      if (passRule_.active)
        path_.sampleState.pathSampleDensity *=
            passRule_.Factor(sigmaT_, segment, length, false, invMetric_, ws_.defaultSegmentLength);
    throughput_ *= segment;
  }

  void FillLightQuery(const Float4& position) {
    lightQuery_.position = position;
    lightQuery_.cell = path_.sampleState.selectionCell;
  }

  void LightAtHit(const iBSDF* g, uint32_t lobes, const Float4& position) {
    frame_.outgoing = Float4{0.0f, 0.0f, 1.0f, 1.0f};
    frame_.incoming = sp_.context.localOutgoing;
    frame_.geometricNormal = sp_.context.localGeometricNormal;
    uint32_t id = sp_.lightIndex != -1 ? uint32_t(sp_.lightIndex) << kLightIdIndexShift : kLightIdNone;
    const int32_t group = sp_.context.groupIndex;
    EmitterHitContext context{};
    context.wavelengths = wavelengths_;
    context.time = ray_.time;
    context.direction = direction_;
    const Matrix3x4& toLocal = sp_.context.worldToObject;
    float v = 0.0f;
    int32_t tag = 0;
    uint32_t outId = 0;
    const Spectrum8 radiance =
        EvaluateLightHit(&id, g, &frame_, 0, context, ApplyPoint(toLocal, position), ApplyDirection(toLocal, direction_),
                         sp_.hit, sp_.hit.hitKey, &v, &tag, &outId);
    const RenderState* lights = gRenderState;
    float first = 1.0f, deeper = 1.0f, scale = 1.0f;
    if (lights) {
      const float* record = lights->GetLightRecord(id);
      first = record[kFirstBounceMultiplier], deeper = record[kDeeperBounceMultiplier];
      scale = record[kEmissionScale];
    }
    Spectrum8 e = radiance * throughput_ * ((path_.giEvents <= 1 ? first : deeper) * scale);
    if (e.IsZero()) return;
    const bool sampled = !(lobes & kLobeEmissionOnly);
    if ((path_.pathFlags & kPathMis) && sampled) {
      FillLightQuery(position);
      e *= BalanceWeight(path_.sampleState, GetHitLightSelectPdf(sp_, lightQuery_));
    }
    e *= path_.branchWeight * path_.sampleState.lightWeight;
    if (sampled) RecordSample(e, id, SurfaceCredit());
    const uint32_t groupBit = group > 0 && group <= 32 ? 1u << (group - 1) : 0u;
    Route(e, v > 0.0f, path_.lightGroupMask | groupBit, path_.pathFlags);
  }

  // Straight-through transmission of a surface; false when nothing passes.
  bool PassThrough(const iBSDF& g) {
    frame_.outgoing = sp_.context.localOutgoing;
    frame_.incoming = Float4{-frame_.outgoing.x, -frame_.outgoing.y, -frame_.outgoing.z, 0.0f};
    frame_.geometricNormal = sp_.context.localGeometricNormal;
    LayerStack layers{reinterpret_cast<Spectrum8*>(ws_.layerArea + RayWalkLayerOffset()), kLayerStackCapacity, 0};
    g.BuildLayerStack(frame_, &layers);
    LayerStack* stack = layers.count > 0 ? &layers : nullptr;
    Spectrum8 value = Spectrum8::Zero();
    Spectrum8 passDensity = Spectrum8::Zero();
    g.Evaluate(&value, frame_, stack, &passDensity, EvalMode::PassThrough);
    throughput_ *= value;
    if (throughput_.IsZero()) return false;
    if constexpr (kForm == Form::Full) path_.sampleState.pathSampleDensity *= passDensity;
    if (g.TestShadowPass(frame_, stack)) Resolve();
    return true;
  }

  void Escape() {
    if (FrameEnvironmentLightId() >= 0) {
      // The environment light's radiance along the escaping ray is not
      // evaluated here; it is reached only by next-event estimation.
      return;
    }
    const float* background = gFrame.BackgroundColor;
    if (background[0] == 0.0f && background[1] == 0.0f && background[2] == 0.0f && background[3] == 0.0f) return;
    Spectrum8 colour;
    if (ws_.spectral && gFrame.Converter)
      colour = Max(gFrame.Converter->ToSpectrum(background, 3, wavelengths_, false), Spectrum8::Zero());
    else
      colour = Spectrum8(background[0], background[1], background[2], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    // Next-event estimation never samples the background, and the media at
    // the ray's end do not dim it.
    const Spectrum8 e = colour * throughput_ * path_.branchWeight * path_.sampleState.lightWeight;
    if (ws_.pathAdaptation || ws_.volumePathAdaptation)
      AddPathAdaptation(ws_, AdaptationMagnitude(e, ws_.spectral != 0), CellCredit::All);
    AccumulateClampedContribution(ws_, e, path_.depth, path_.lightGroupMask | kIdMaskSky,
                                  path_.pathFlags | PathFlag::Escaped, path_.mainAccumulator, path_.aovMain);
  }

  // Light reaching the newest vertex credits its cell only once the path
  // stops there.
  CellCredit SurfaceCredit() const {
    return (path_.pathFlags & PathFlag::StopAfterNextVertex) ? CellCredit::All : CellCredit::AllButNewest;
  }

  void RecordSample(const Spectrum8& e, uint32_t lightId, CellCredit credit) {
    if (!(ws_.emitterAdaptation || ws_.pathAdaptation || ws_.volumePathAdaptation) || e.IsZero()) return;
    RecordAdaptationSample(ws_, path_, result_, e, int32_t(lightId), path_.sampleState.previousPosition, credit);
  }

  // Contributions of a path that has seen no diffuse-class or volume event
  // since the camera, through enough specular events, are caustics.
  bool IsCaustic() const {
    if (!ws_.anyCausticDetection) return false;
    const bool noDiffuse = path_.diffuseEvents + path_.volumeEvents == 0;
    if (!noDiffuse) return false;
    return (ws_.detectPureRT && path_.specularEvents >= 2) ||
           (ws_.detectDOF && (path_.specularEvents >= 1 || path_.depth <= 1));
  }

  void Route(const Spectrum8& e, bool routable, uint32_t idMask, uint32_t pathFlags) {
    if (routable && IsCaustic()) {
      path_.pathFlags |= kPathCaustic;
      AccumulateClampedContribution(ws_, e, path_.depth, idMask, pathFlags | kPathCaustic, path_.causticAccumulator,
                                    path_.aovCaustic);
      result_.resultFlags |= kResultCaustic;
      return;
    }
    AccumulateClampedContribution(ws_, e, path_.depth, idMask, pathFlags, path_.mainAccumulator, path_.aovMain);
  }

  void End() { sp_.context.shadowRay = 0; }

  ThreadWorkspace& ws_;
  ShadingPoint& sp_;
  BsdfQuery frame_;  // the caller's, pointing at the emitter point
  LightSelectionQuery& lightQuery_;
  PathState& path_;
  PathResult& result_;
  Spectrum8& throughput_;
  const Ray& ray_;
  MediumStack* stack_ = nullptr;
  Float4 origin_, direction_;
  float invMetric_ = 1.0f;
  Spectrum8 wavelengths_;
  Xoroshiro128Plus* random_ = nullptr;
  Xoroshiro128Plus fallbackRandom_;
  uint16_t flags_ = 0;
  Spectrum8 sigmaT_;
  SegmentPassRule passRule_;
  uint32_t mediumLightIds_[kMaxMediumEntries];
};

// The nearest hit of the ray that is not passing light geometry, copied
// whole into `nearest`; the first recorded wins a tie. A full buffer may
// lack it, so the scene is asked again then.
int32_t StoreNearestHit(const void* scene, uint32_t slot, const TraversalContext& traversal, const Ray& ray,
                        const HitRecord* hits, int32_t n, bool full, ShadingPoint& nearest) {
  alignas(32) HitRecord found;
  const HitRecord* best = nullptr;
  if (full) {
    TraversalContext closest = traversal;
    closest.stack = closest.storage;
    closest.leafKindMask |= HitKindBit(HitKind::LightPassing);
    if (!kTopClosestHit[slot](scene, &closest, &ray, &found)) return 0;
    best = &found;
  } else {
    float bestDistance = 1.0e30f;
    for (int32_t i = 0; i < n; ++i)
      if (hits[i].hitKind != HitKind::LightPassing && hits[i].distance[0] < bestDistance)
        best = &hits[i], bestDistance = hits[i].distance[0];
    if (!best) return 0;
  }
  const float t = best->distance[0];
  std::memcpy(static_cast<void*>(&nearest.hit), best, sizeof(HitRecord));
  nearest.lightIndex = -1;
  nearest.context.hitDistance = t;
  nearest.context.rayDirection = Float4{ray.direction[0], ray.direction[1], ray.direction[2], 0.0f};
  nearest.context.position = Float4{ray.origin[0] + t * ray.direction[0], ray.origin[1] + t * ray.direction[1],
                                    ray.origin[2] + t * ray.direction[2], 1.0f};
  const TracerMaterialLibrary* library = gMaterialLibrary;
  const bool surface = !(HitKindBit(best->hitKind) & kLightHitKinds);
  nearest.material = surface && library ? const_cast<iBSDF*>(library->GetMaterial(best->material)) : nullptr;
  return 1;
}

template <Form kForm>
int32_t TraceEmitterRay(const void* scene, const BsdfQuery& frame, LightSelectionQuery& lightQuery, PathState& path,
                        PathResult& result, Spectrum8& throughput, TraversalContext& traversal, const Ray& inRay,
                        ShadingPoint* nearest) {
  ThreadWorkspace& ws = *path.workspace;
  Ray ray = inRay;
  ray.origin[3] = 1.0f;
  ray.direction[3] = 1.0f;

  int32_t kind = 0;
  if (scene) std::memcpy(&kind, static_cast<const uint8_t*>(scene) + offsetof(SceneTreeHeader, TreeType), 4);
  const uint32_t slot = uint32_t(kind) < uint32_t(kQueryTableSlots) ? uint32_t(kind) : 0u;
  // The empty scene meets nothing and answers distance 0.
  CrossingRecord* cursor = ws.hitBuffer;
  int32_t remaining = kWorkspaceHitRecords;
  traversal.stack = traversal.storage;
  const float blocker = slot ? kTopCrossingsToBlocker[slot](scene, &traversal, &ray, &cursor, &remaining) : 0.0f;
  ++ws.passRayCount;
  const int32_t n = int32_t(std::clamp<ptrdiff_t>(cursor - ws.hitBuffer, 0, kWorkspaceHitRecords));
  // A full buffer may hide what blocks the ray beyond its last record: the
  // ray counts as blocked there.
  const bool full = n >= kWorkspaceHitRecords;

  int32_t found = -1;
  if (kForm == Form::NextHit && nearest)
    found = StoreNearestHit(scene, slot, traversal, ray, ws.hitBuffer, n, full, *nearest);

  EmitterWalk<kForm> walk(frame, lightQuery, path, result, throughput, ray);
  if (!walk.WorthWalking(n, blocker, full)) return found;
  walk.Run(n, blocker, full);
  return found;
}

}  // namespace

int32_t FrameEnvironmentLightId() { return -1; }

int32_t BounceRoutine_EmitterMIS(const void* scene, const BsdfQuery& frame, LightSelectionQuery& lightQuery,
                                 PathState& path, PathResult& result, Spectrum8& throughput,
                                 TraversalContext& traversal, const Ray& ray) {
  return TraceEmitterRay<Form::Full>(scene, frame, lightQuery, path, result, throughput, traversal, ray, nullptr);
}

int32_t BounceRoutine_EmitterMISNextHit(const void* scene, const BsdfQuery& frame, LightSelectionQuery& lightQuery,
                                        PathState& path, PathResult& result, Spectrum8& throughput,
                                        TraversalContext& traversal, const Ray& ray, ShadingPoint* nearest) {
  return TraceEmitterRay<Form::NextHit>(scene, frame, lightQuery, path, result, throughput, traversal, ray, nearest);
}

int32_t BounceRoutine_EmitterMISNoMediumEmission(const void* scene, const BsdfQuery& frame,
                                                 LightSelectionQuery& lightQuery, PathState& path, PathResult& result,
                                                 Spectrum8& throughput, TraversalContext& traversal, const Ray& ray) {
  return TraceEmitterRay<Form::NoMediumEmission>(scene, frame, lightQuery, path, result, throughput, traversal, ray,
                                                 nullptr);
}
