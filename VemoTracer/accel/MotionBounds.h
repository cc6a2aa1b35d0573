#pragma once
// World-space boxes of a mesh instance over equal motion intervals of the
// shutter, filled by one team-wide pass per mesh kind.
//
// Boxes must hold the instance at every time of their interval, not only at
// the sampled times: between samples a rotating transform carries points off
// the chord (a spin of several turns per frame can leave the sampled points
// nowhere near the path). Each pass therefore also bounds the transform over
// the gap between consecutive samples by interval arithmetic on the track's
// ops, and the geometry over the gap by the hull of the positions of every
// slice the gap can select.
#include <atomic>
#include <cstdint>

#include "VemoTracer/util/TransformTrack.h"
#include "shared/records/Layout.h"

class IVemoRenderCallback;

struct BoundingSlice {
  float min[3];
  float max[3];
  float start;
  float end;
};
VEMO_CHECK_SIZE(BoundingSlice, 32);

// Record of one instance; its S BoundingSlice records follow it.
struct BoundingInfo {
  BoundingInfo* next;
  uint8_t intervalCount;
  float costWeight;
  float boxMin[3];
  float boxMax[3];

  BoundingSlice* Slices() { return reinterpret_cast<BoundingSlice*>(this + 1); }
  const BoundingSlice* Slices() const { return reinterpret_cast<const BoundingSlice*>(this + 1); }
};
static_assert(sizeof(BoundingInfo) % alignof(BoundingSlice) == 0);

inline uint64_t BoundingInfoBytes(uint32_t intervals) {
  return sizeof(BoundingInfo) + uint64_t{intervals} * sizeof(BoundingSlice);
}

// Cuts [open, close] into the interval count (clamped to 1..255; 1 when close
// is not after open) and empties every box; the memory must hold
// BoundingInfoBytes(255) or BoundingInfoBytes of the clamped count.
void InitBoundingInfo(BoundingInfo* info, int32_t intervals, float open, float close);

// Triangle mesh slice (80 bytes).
struct BspSlice {
  uint8_t reserved0[12];
  float start;
  uint8_t reserved1[12];
  float end;
  int64_t nodeOffset;
  int64_t vertexOffset;  // x, y, z float32 per vertex
  uint8_t reserved2[8];
  int32_t innerNodeCount;
  int32_t reserved3;
  int32_t narrowLeafStart;
  int32_t root;
  uint8_t reserved4[8];
};
VEMO_CHECK_SIZE(BspSlice, 80);
VEMO_CHECK_OFFSET(BspSlice, start, 12);
VEMO_CHECK_OFFSET(BspSlice, end, 28);
VEMO_CHECK_OFFSET(BspSlice, vertexOffset, 40);
VEMO_CHECK_OFFSET(BspSlice, innerNodeCount, 56);
VEMO_CHECK_OFFSET(BspSlice, narrowLeafStart, 64);
VEMO_CHECK_OFFSET(BspSlice, root, 68);

// Hair mesh slice (64 bytes).
struct BspFurSlice {
  uint8_t reserved0[12];
  float start;
  uint8_t reserved1[12];
  float end;
  int64_t nodeOffset;
  uint8_t reserved2[8];
  int64_t segmentOffset;  // FurSegment records
  int32_t innerNodeCount;
  int32_t reserved3;
};
VEMO_CHECK_SIZE(BspFurSlice, 64);
VEMO_CHECK_OFFSET(BspFurSlice, segmentOffset, 48);
VEMO_CHECK_OFFSET(BspFurSlice, innerNodeCount, 56);

// Particle set slice (64 bytes).
struct BspSprSlice {
  uint8_t reserved0[12];
  float start;
  uint8_t reserved1[12];
  float end;
  int64_t slotOffset;
  uint8_t reserved2[8];
  uint32_t leafStart;
  uint32_t fourSphereStart;
  uint32_t slotEnd;  // leaves lie in [leafStart, slotEnd)
  uint32_t reserved3;
};
VEMO_CHECK_SIZE(BspSprSlice, 64);
VEMO_CHECK_OFFSET(BspSprSlice, slotOffset, 32);
VEMO_CHECK_OFFSET(BspSprSlice, leafStart, 48);
VEMO_CHECK_OFFSET(BspSprSlice, slotEnd, 56);

// A = the first slice holding t, else the first slice when t is not after its
// end, else the last; B = its successor or A. Returns the weight of A.
template <class Slice>
float SelectSlicePair(float t, const Slice** a, const Slice** b, const Slice* first, const Slice* end) {
  const Slice* s = first;
  while (s < end && !(s->start <= t && t <= s->end)) ++s;
  if (s == end) s = t <= first->end ? first : end - 1;
  *a = s;
  *b = s + 1 < end ? s + 1 : s;
  if (!(s->end > s->start)) return 1.0f;
  const float w = (s->end - t) / (s->end - s->start);
  return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

// Every matrix the track gives at a time in [t0, t1] lies entrywise between
// lo and hi. False for streams that are evaluated inverted (only look-at
// streams are), which are not bounded this way.
struct MatrixRange3x4 {
  float lo[3][4];
  float hi[3][4];
};
bool BoundTransformOverTime(const TransformTrack* track, float t0, float t1, MatrixRange3x4* out);

// A point through a matrix, as every pass maps sampled points.
inline void TransformPoint3(const Matrix3x4& m, const float p[3], float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m.m[i][0] * p[0] + m.m[i][1] * p[1] + m.m[i][2] * p[2] + m.m[i][3];
}

// Shared state of one pass, owned by the calling builder.
struct IntervalBoundsShared {
  std::atomic<uint32_t> lock{0};
  std::atomic<uint64_t> ticket{0};
  std::atomic<uint8_t> abort{0};
};

struct IntervalBoundsJob {
  IntervalBoundsShared* shared;
  BoundingInfo* info;
  const TransformTrack* track;  // object to world; null is the identity
  int32_t subSamples;           // N
  IVemoRenderCallback* callback;  // may be null
};

// Team passes: every thread of one OpenMP team calls the pass of its mesh
// kind. `mesh` is the start of the mesh block that the slice offsets count
// from. Slice arrays must hold at least one slice.
void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspSlice* first,
                           const BspSlice* end, uint32_t vertexCount);
void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspFurSlice* first,
                           const BspFurSlice* end, uint32_t segmentCount);
void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspSprSlice* first,
                           const BspSprSlice* end);
