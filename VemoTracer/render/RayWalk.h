#pragma once
// What the walks along a ray through its surfaces share (shadow rays and
// emitter rays): the visiting order of the collected hits, the clamped
// exponential of the homogeneous segments, the share of light-targeted
// walks, and the chance that the path's own walk crosses a homogeneous
// segment without scattering.
#include <cstddef>
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/materials/MediumRecords.h"
#include "VemoTracer/util/Spectrum8.h"

struct ThreadWorkspace;
struct ShadingPoint;
struct ShadingContext;
struct Xoroshiro128Plus;

// The kernel's vertex keeps its layer stack in the first block of the layer
// area while the rays leaving it are walked, so the walks build behind it.
size_t RayWalkLayerOffset();

// How hits of more than four are ordered: the two sorts differ only in where
// equal distances end.
enum class HitSort { FloatPair, KeyIndex };

// Indexes of the n hits by increasing distance. Up to four: ties by index,
// a NaN distance last; more: by the chosen sort.
void OrderHitsByDistance(const HitRecord* hits, int32_t n, uint32_t* order, HitSort sort);

// e^-x per lane, the exponent clamped so that the polynomial stays finite.
Spectrum8 ExpNegClamped(const Spectrum8& x);

// The largest share of walks that the media's features send toward a light
// (at most 0.99); 0 while the scene has no light that can be targeted.
float LightTargetedShare(const ActiveMedia& media);

// The probability that the path's own walk crosses a homogeneous segment
// unscattered, set up once per merge of the media.
struct SegmentPassRule {
  bool active = false;    // the walk can scatter in these media
  bool near = false;      // free paths are drawn over 1.125 x the segment
  bool halfPass = false;  // half of the walks pass, half scatter
  float targetedShare = 0.0f;

  // The walk scatters only in media the bounce routines sample themselves,
  // and only while the path may still scatter (GI events below MaxEventsGI
  // and MaxVolumetricScatter above 0).
  void Prepare(const ActiveMedia& media, int32_t giEvents, const ThreadWorkspace& ws);
  // The factor for a segment of `length` scene units whose transmittance is
  // `segment` (e^-sigmaT length / k); `far` is the range of the free paths
  // drawn without the near rule.
  Spectrum8 Factor(const Spectrum8& sigmaT, const Spectrum8& segment, float length, bool infinite, float invMetric,
                   float far) const;
};

// The transmittance of a tracked segment from `start` over `length` scene
// units, in the lanes where `live` is above 0. The tracker moves the point
// and rewrites its transforms; both are put back.
Spectrum8 TrackedSegmentTransmittance(ShadingPoint& point, Xoroshiro128Plus* random, const ThreadWorkspace& ws,
                                      const Spectrum8& live, const Float4& start, const Float4& direction,
                                      float length, ActiveMedia& media);

// A walk's hit in the point: the hit record, no material or light yet, the
// ray fields, the distance `d` from the previous hit and the position at
// `t`; then the set-up, in its plain form or (without differentials) its
// variant. Returns the position at `t`.
Float4 SetUpWalkHit(ShadingPoint& point, const HitRecord& hit, const Ray& ray, const Float4& origin,
                    const Float4& direction, float t, float d, const Spectrum8& wavelengths, bool variant);

// The ray fields of the context that the materials on a walk read.
void StoreWalkRay(ShadingContext& context, const Float4& direction, float time, const Spectrum8& wavelengths);
