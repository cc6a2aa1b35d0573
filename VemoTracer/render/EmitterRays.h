#pragma once
// Emitted light that a ray leaving a path vertex runs into before anything
// stops it: the emission of the media it crosses, emissive surfaces, the
// geometry of lights and, when it leaves the scene, the background. What
// next-event estimation could also have found is weighed against it by the
// balance heuristic, so that both techniques together count each light path
// once. Surfaces that are not opaque let the ray pass with their
// straight-through transmission and update the media; no hit becomes a new
// path vertex.
//
// All three forms run on the render thread that owns the path and use its
// workspace's hit buffer, emitter point, second merged-media record and a
// part of the layer area. No allocation.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/lights/LightSelection.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/util/Spectrum8.h"

struct PathState;
struct PathResult;
struct ShadingPoint;

// The frame's environment light, -1 while the scene has none.
int32_t FrameEnvironmentLightId();

// Arguments of all three forms:
// `scene` the scene tree (null: nothing to meet); `frame` the material call
// record of the vertex the ray leaves: its lanes, sampler and thread index
// go to the materials and its `media` (else a copy of the path's stack) is
// the stack at the ray's origin, which the boundaries on the ray update;
// `lightQuery` the thread's light-density query, refilled for every hit;
// `throughput` the weight with which the ray arrives, updated in place;
// `traversal` the reset query record naming the keys to skip; `ray` origin,
// unit direction, time and the maximum distance.
// Contributions go to the path's main or caustic accumulators and render
// elements; light the path could also have sampled is weighted with the
// path's density shares, light-sample count and light-group mask.

// For an extra material sample of a surface vertex: media emit and
// attenuate, and the path's own density share is multiplied by the
// probability that its walk would cross the same homogeneous segments
// unscattered and pass the same surfaces. Returns -1.
int32_t BounceRoutine_EmitterMIS(const void* scene, const BsdfQuery& frame, LightSelectionQuery& lightQuery,
                                 PathState& path, PathResult& result, Spectrum8& throughput,
                                 TraversalContext& traversal, const Ray& ray);

// For a continuation ray from a medium scattering point: as above without
// touching the density shares. With `nearest` the nearest hit that is not
// passing light geometry is also copied there (with its distance, position,
// ray direction and material): 1 when there was one, else 0 with `nearest`
// untouched; -1 without `nearest`.
int32_t BounceRoutine_EmitterMISNextHit(const void* scene, const BsdfQuery& frame, LightSelectionQuery& lightQuery,
                                        PathState& path, PathResult& result, Spectrum8& throughput,
                                        TraversalContext& traversal, const Ray& ray, ShadingPoint* nearest);

// For light geometry met on the path's own ray: follows the ray only across
// light geometry and stops at the first other surface, which the caller
// handles; media only attenuate. Returns -1.
int32_t BounceRoutine_EmitterMISNoMediumEmission(const void* scene, const BsdfQuery& frame,
                                                 LightSelectionQuery& lightQuery, PathState& path, PathResult& result,
                                                 Spectrum8& throughput, TraversalContext& traversal, const Ray& ray);
