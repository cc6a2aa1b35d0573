#pragma once
// How much of a sampled light arrives along a shadow ray: the surfaces on
// the ray are collected (one that cannot pass light blocks it at once), each
// material decides what passes (cut-outs, thin and refracting surfaces,
// medium boundaries), the boundaries update a copy of the path's medium
// stack, and the media between consecutive surfaces attenuate.
//
// Both forms run on the render thread that owns the path and use only its
// workspace's shadow records (hit buffer, shadow point, stack copy, merged
// media and a part of the layer area); the path's own stack and media are
// never changed. No allocation.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/lights/LightRequests.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/util/Spectrum8.h"

struct PathState;

// ShadowRayRequest::flags: the light point lies inside an emitting medium,
// whose group id is the low half of the request's light key.
inline constexpr uint32_t kShadowRequestInMedium = 0x10;

// What one shadow ray works on: the traversal record naming the keys the
// query skips (the light's own geometry, the surface the path stands on),
// and the two factors the operations multiply. The caller sets both
// factors (1 in the lanes it wants) before the call.
struct alignas(32) ShadowQuery {
  TraversalContext* traversal;
  Spectrum8 transmittance;
  Spectrum8 passProbability;  // multiplied by the MIS form only
};

// Multiplies `query.transmittance` by the transmittance of `ray` (origin,
// unit direction, time, start distance and end distance `maxDistance`).
// `frame` is the material call record of the path's vertex: its lanes,
// sampler and thread index go to the materials, its `media` (else the
// path's stack) is the stack the ray starts in; it is not changed. `scene`
// is the scene tree (null: nothing to cross). `infinite`: the light point is
// at infinity, so the last segment has no end. `target`: the light sample,
// or null; a sample inside an emitting medium arrives only when the ray ends
// inside that medium.
void TraceShadowTransmittance(PathState& path, const void* scene, const BsdfQuery& frame, ShadowQuery& query,
                              const Ray& ray, bool infinite, const ShadowRayRequest* target);

// The same, and multiplies `query.passProbability` by the probability that
// the path's own walk would cross the same ray: the materials' pass
// densities and, on each homogeneous segment through media the bounce
// routines scatter in (while the path may still scatter there: GI events
// below MaxEventsGI and MaxVolumetricScatter above 0), the segment's pass
// factor. 0 whenever the transmittance ends at 0.
void TraceShadowTransmittanceMIS(PathState& path, const void* scene, const BsdfQuery& frame, ShadowQuery& query,
                                 const Ray& ray, bool infinite, const ShadowRayRequest* target);
