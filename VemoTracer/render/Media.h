#pragma once
// The participating media of a path: the record of one medium, the priority
// stack of the media that enclose a path, the merged media of the segment
// being traced, and the trackers that walk a segment through them.
//
// Coefficients are per metre, one lane per wavelength of the path; distances
// along rays are in scene units and become metres through the frame's
// metric factor k (scene units per metre): d scene units are d / k metres.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/materials/MediumQuery.h"
#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/Spectrum8.h"

class iBSDF;
struct ShadingPoint;
struct LightSelectionQuery;

// Flag word of a medium record.
inline constexpr uint16_t kMediumCoefficients = 0x1;    // carries absorption, scattering, emission
inline constexpr uint16_t kMediumRefraction = 0x2;      // carries indexA, the refraction factor
inline constexpr uint16_t kMediumSecondFactors = 0x4;   // carries indexB
inline constexpr uint16_t kMediumKernelScatter = 0x8;   // homogeneous; the kernel samples it itself
inline constexpr uint16_t kMediumTracked = 0x10;        // walked by the bounce routines and trackers
inline constexpr uint16_t kMediumExclusive = 0x20;      // replaces instead of adding when merged
inline constexpr uint16_t kMediumShortSegments = 0x40;  // merged flags: raise the majorant on short segments
inline constexpr uint16_t kMediumRegion = 0x80;         // adds no constant coefficients; asked per region
inline constexpr uint16_t kMediumEmissive = 0x200;      // its light-selection probability is summed
inline constexpr uint16_t kMediumMiePhase = 0x400;      // phase function from the Mie kernel
inline constexpr uint16_t kMediumNoNextEvent = 0x1000;  // no next-event estimation at its scattering points

inline constexpr int32_t kMaxMediumEntries = 32;
inline constexpr int32_t kNoMediumGroup = -1;

// One medium as a material feature supplies it.
struct alignas(32) MediumRecord {
  const iBSDF* feature;  // null for vacuum
  int16_t priority;      // nesting priority
  uint16_t flags;        // kMedium* bits
  int32_t groupId;       // kNoMediumGroup: none
  Matrix3x4 worldToMedium;
  Spectrum8 absorption;  // region media: the last value reported at a point
  Spectrum8 scattering;
  Spectrum8 emission;    // not refreshed by the point queries
  Spectrum8 anisotropy;  // Henyey-Greenstein g
  Spectrum8 indexA;      // refraction factor, 1 in vacuum
  Spectrum8 indexB;      // second factor set, 1 in vacuum
  Spectrum8 extraSpectrum;
  uint16_t counters[8];  // added when merged
  float extraScalars[2];
  uint8_t pad[8];

  // No medium: zero coefficients, unit factors, identity transform, no group.
  void SetVacuum();
};
static_assert(sizeof(MediumRecord) == 320);

// The copy of a record's identity that the stack keeps beside it.
struct MediumHeader {
  const iBSDF* feature;
  int16_t priority;
  uint16_t flags;
  int32_t groupId;
};
static_assert(sizeof(MediumHeader) == 16);

// The media that enclose a path, in stack order. The three head blocks
// belong to the start of a camera path: the first holds a ready merged
// record when its indexA has a non-zero lane.
struct alignas(32) MediumStack {
  MediumRecord heads[3];
  int32_t count;  // 0 to kMaxMediumEntries
  MediumHeader headers[kMaxMediumEntries];
  MediumRecord entries[kMaxMediumEntries];

  // Count 0 and no ready merged record.
  void Clear();
  // Appends the record and its header; false, with nothing changed, when
  // the stack is full.
  bool Push(const MediumRecord& record);
  // Removes the topmost entry of this feature and group; false when there
  // is none.
  bool Remove(const iBSDF* feature, int32_t groupId);
  // Copies the heads, the count and the entries in use.
  void CopyFrom(const MediumStack& other);
};

// The media of the segment being traced, merged from a MediumStack: the
// merged record and copies of the tracked entries that took part.
struct alignas(32) ActiveMedia {
  int32_t count;  // tracked copies in `entries`
  MediumRecord merged;
  MediumRecord entries[kMaxMediumEntries];
};

// The merge: vacuum for an empty stack; the first head block when it is
// ready; otherwise the entries of the highest priority among those with
// flags, in stack order (an exclusive entry replaces what came before it,
// other entries add; once exclusive, only exclusive entries and entries of
// the current group take part).
void MergeMediumStack(const MediumStack& stack, ActiveMedia& out);

// --- Tracking a segment ------------------------------------------------------

// What the medium queries of a path receive: its random state and the
// shading point whose position the features read as the query point.
struct MediaContext {
  Xoroshiro128Plus* random;
  ShadingPoint* point;
};

// What a material's TestShadowPass receives when a ray crosses its
// surface: the directions in the surface's shading frame, the path's
// wavelengths, and the stack on which it enters or leaves its medium.
struct alignas(32) MediumCrossing {
  Float4 outgoing;  // back towards the ray's origin
  Float4 incoming;  // the negated outgoing direction
  Float4 geometricNormal;
  Spectrum8 wavelengths;
  MediumStack* stack;
  const ShadingPoint* point;  // side tells whether the ray enters (front) or leaves
  int32_t threadIndex;
};

// One interval of a walk and the coefficients the point routines add.
struct alignas(32) MediumInterval {
  Spectrum8 absorption;
  Spectrum8 scattering;
  Spectrum8 emission;
  float intervalEnd;  // ray parameter, scene units
  MediumBounds bounds;
};

// Lane masks below are eight all-ones or all-zeros lanes: `laneMask` the
// lanes that still carry throughput, `wavelengthMask` the wavelengths in use.

// Transmittance of the segment from `origin` along `direction` over
// `length` scene units through every medium of `media`, by ratio tracking
// against a majorant whose constant part is taken in closed form. Zero in
// the lanes outside `laneMask`; zero everywhere when the walk's budget runs
// out. Moves the shading point's position along the walk (it ends at the
// last point set) and refreshes the point caches of the region entries.
Spectrum8 TrackMediumStack(const MediaContext& context, __m256 wavelengthMask, __m256 laneMask, const Float4& origin,
                           const Float4& direction, float length, ActiveMedia& media);

// One interval of a walk that stands at distance t: where the next region
// boundary lies and the coefficient bounds until there. False when a region
// medium gives no region ahead of t (the shading point then holds the last
// query point).
bool StepMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, __m256 wavelengthMask,
                     float length, const Float4& origin, const Float4& direction, float t, ActiveMedia& media);

// The absorption and scattering of all media at the shading point's
// position, masked with `laneMask`.
void SampleMediumStack(MediumInterval& io, const MediaContext& context, __m256 laneMask, const Float4& direction,
                       ActiveMedia& media);

// The same with the emission.
void EvaluateMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, const Float4& direction,
                         ActiveMedia& media);

// EvaluateMediumStack, returning the summed light-selection probabilities
// of the emissive entries at the point. `entryLightIds` holds the light id
// of each entry; the query's position is set to the point.
float EvaluateMediumStackLightPdf(MediumInterval& out, const MediaContext& context, __m256 laneMask,
                                  const Float4& direction, ActiveMedia& media, const uint32_t* entryLightIds,
                                  LightSelectionQuery& query);
