#pragma once
// The records of the participating media a path travels in: one medium as a
// material feature supplies it, the priority stack of the media that enclose
// a path, the merged media of the segment being traced, and the crossing
// record through which a material enters or leaves its medium. The features
// change the stack; the tracking code walks it.
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/materials/MediumQuery.h"
#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/Spectrum8.h"

class iBSDF;
struct ShadingPoint;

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

