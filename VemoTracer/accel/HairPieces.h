#pragma once
// Hair segments cut into pieces for the hair tree: the packed segment record
// that the traversal reads, the builder's uncompressed segment, the tube box
// of a piece and the two team-wide passes that choose piece levels and write
// the piece items.
#include <cstdint>

#include "VemoTracer/accel/BspTreeCreator.h"
#include "shared/records/Layout.h"

// One packed cubic segment (64 bytes) of a hair slice.
struct FurSegment {
  float firstEnd[3];
  float radiusScale;
  float secondEnd[3];
  int32_t curveId;
  uint16_t firstInner[4];   // offset from the first end over the extent, then radius code
  uint16_t secondInner[4];  // offset from the second end over the extent, then radius code
  uint16_t firstEndRadius;
  uint16_t secondEndRadius;
  uint16_t shading[4];
  uint16_t shape;
  uint16_t materialId;
};
VEMO_CHECK_SIZE(FurSegment, 64);
VEMO_CHECK_OFFSET(FurSegment, curveId, 28);
VEMO_CHECK_OFFSET(FurSegment, firstInner, 32);
VEMO_CHECK_OFFSET(FurSegment, secondInner, 40);
VEMO_CHECK_OFFSET(FurSegment, firstEndRadius, 48);
VEMO_CHECK_OFFSET(FurSegment, shading, 52);
VEMO_CHECK_OFFSET(FurSegment, shape, 60);
VEMO_CHECK_OFFSET(FurSegment, materialId, 62);

// The four control points (x, y, z, radius) of a packed segment.
void DecodeFurSegment(const FurSegment& segment, float p0[4], float p1[4], float p2[4], float p3[4]);

// Packs control points (x, y, z, radius) into a record. The material id has
// 16 bits in the record: a larger id is refused with a warning (false, the
// record untouched) rather than silently becoming another material.
bool EncodeFurSegment(const float points[4][4], int32_t curveId, uint32_t materialId, FurSegment* out);

// The builder's uncompressed record of one segment in a time slice.
struct FurBuildSegment {
  float P[4][4];  // control points x, y, z, radius
  float shading[5];
  uint32_t materialId;
  int32_t curveId;
  int32_t references[3];  // the first always valid, the others negative when absent
};
VEMO_CHECK_OFFSET(FurBuildSegment, references, 92);

// Level settings and segment count of one hair mesh of a chain.
struct HairChainRecord {
  uint32_t segmentCount;
  int32_t subdivide;  // 0: every segment stays whole
  int32_t minLevel;
  int32_t maxLevel;
  float lengthTolerance;
};

inline constexpr int32_t kMaxPieceLevel = 4;

// The segment arrays of the two slices an interval's pieces move between;
// `end` is `start` when the interval has no successor.
struct FurSlicePair {
  const FurBuildSegment* start;
  const FurBuildSegment* end;
};

// One item of the hair tree build: a piece of a segment; its box carries
// the weight 1.
struct bspFurStrandEx {
  BspBox box;
  int32_t side;
  int32_t segment;
  int32_t level;
  int32_t piece;

  // Interval of the piece's tube along d, relative to o, over both slices.
  // The three axes read the padded box; any other direction the curves
  // themselves, unpadded, so slanted splits see the strand and not its box.
  void ExtentAlong(const float o[4], const float d[4], const FurSlicePair& slices, float* lo, float* hi) const;
};
VEMO_CHECK_OFFSET(bspFurStrandEx, side, 32);
VEMO_CHECK_OFFSET(bspFurStrandEx, piece, 44);

// Relative factor, upper and lower limit of the padding of item boxes.
struct BoxMargin {
  float relative;
  float upper;
  float lower;
};

// Length estimate of the centre curve (x, y, z of the points): control
// polygon against chord, halved at 1/2 while they differ by more than the
// relative flatness, at most `depth` times.
float EstimateCurveLength(const float p0[4], const float p1[4], const float p2[4], const float p3[4],
                          float flatness = 0.01f, int32_t depth = 6);

// Control points (x, y, z, radius) of piece j of 2^level of a cubic, cut by
// de Casteljau; level 0..4 and j below 2^level are the caller's to keep.
void CutTubePiece(const float P[4][4], int32_t level, int32_t piece, float Q[4][4]);

// Range over t in [0, 1] of c(t) - r(t) and c(t) + r(t) for the cubics with
// control values c and r: taken at the ends and the derivatives' roots.
void TubeLaneRange(const float c[4], const float r[4], float* lo, float* hi);

// Exact per-axis box of the tube of piece j of 2^level (centre -+ radius).
// Levels outside 0..4 are clamped, piece indices outside 0..2^level - 1
// give false and an empty box.
bool TubePieceBounds(const float P[4][4], int32_t level, int32_t piece, float outMin[4], float outMax[4]);

// Team pass (thread t of n): shifts the mesh's segment references into the
// chain's numbering and raises the segment's level bytes. References outside
// the mesh's own segments become -1. Segments beyond the level array are
// left at level 0. Returns the number of references this thread refused.
uint32_t ChooseSegmentLevels(FurBuildSegment* segments, const HairChainRecord& mesh, uint32_t baseIndex,
                             int8_t* levels, uint32_t levelCount, int32_t thread, int32_t threads);

// Total item count of a chain: sum of 2^level (level bytes clamped to 0..4).
uint64_t CountPieceItems(const int8_t* levels, uint32_t segmentCount);

// Team pass (thread t of n): writes the items of every piece of the chain's
// segments, segment i owning 2^level(i) consecutive items. B is the
// successor's array (A itself when there is none). Writing stops at
// itemCount; false when the items would not fit.
bool MakePieceItems(const FurBuildSegment* A, const FurBuildSegment* B, uint32_t segmentCount,
                    bspFurStrandEx* items, uint64_t itemCount, const int8_t* levels, const BoxMargin& margin,
                    int32_t thread, int32_t threads);
