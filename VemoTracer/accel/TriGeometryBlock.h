#pragma once
// Byte layout of a triangle geometry block, as the builder writes it and the
// traversal and the emission pass read it. All offsets are from the block
// start unless said otherwise.
#include <cstdint>

#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

// Tree types: which leaf kinds a block holds.
inline constexpr int32_t kTriTreeIndexLeaves = 1;  // index leaves only
inline constexpr int32_t kTriTreeWideLeaves = 2;   // four- and eight-wide leaves
inline constexpr int32_t kTriTreePlaneLeaves = 3;  // four- and eight-wide plane leaves, one interval only
inline constexpr int32_t kTriTreeWidePaged = 4;    // as 2, leaves never straddle a page

// Leaf kinds.
enum class TriLeafKind : int32_t {
  None = 0,  // no kind is enabled
  Index = 1,
  Four = 3,
  Eight = 4,
  PlaneFour = 5,
  PlaneEight = 6,
};
constexpr int32_t TriLeafKindIndex(TriLeafKind kind) { return static_cast<int32_t>(kind); }

struct TriBlockHeader {
  Hash128 hash;  // CityHash128 of the whole block while these bytes are zero
  uint64_t size;
  int32_t treeType;
  uint32_t intervalCount;
  uint32_t attributeCount;     // per corner, after the first attribute
  uint32_t cornerRecordBytes;  // 12 + 12 attributeCount
  uint32_t verticesPerSlice;
  uint32_t cornersPerSlice;
  float expectedCost;
  // Records the leaves use, numbered from 0 in every interval's areas; the
  // rest of each area stays zero and must not be read as geometry.
  uint32_t usedVertices;
  uint32_t usedCorners;
  uint8_t zero[4];
};
VEMO_CHECK_SIZE(TriBlockHeader, 64);
VEMO_CHECK_OFFSET(TriBlockHeader, size, 16);
VEMO_CHECK_OFFSET(TriBlockHeader, treeType, 24);
VEMO_CHECK_OFFSET(TriBlockHeader, intervalCount, 28);
VEMO_CHECK_OFFSET(TriBlockHeader, attributeCount, 32);
VEMO_CHECK_OFFSET(TriBlockHeader, cornerRecordBytes, 36);
VEMO_CHECK_OFFSET(TriBlockHeader, verticesPerSlice, 40);
VEMO_CHECK_OFFSET(TriBlockHeader, cornersPerSlice, 44);
VEMO_CHECK_OFFSET(TriBlockHeader, expectedCost, 48);
VEMO_CHECK_OFFSET(TriBlockHeader, usedVertices, 52);
VEMO_CHECK_OFFSET(TriBlockHeader, usedCorners, 56);

// One per time interval, right after the header.
struct TriIntervalEntry {
  float boxMin[3];
  float t0;
  float boxMax[3];
  float t1;
  uint64_t treeOffset;
  uint64_t vertexOffset;   // vertex area: 12 bytes per vertex
  uint64_t cornerOffset;   // corner area: cornerRecordBytes per corner
  uint32_t leafStart;      // first unit after the wide nodes
  uint32_t fourChildStart;
  uint32_t eightLeafEnd;   // first unit after the eight-wide leaves; 0 with index leaves
  uint32_t rootUnit;
  uint8_t zero[8];
};
VEMO_CHECK_SIZE(TriIntervalEntry, 80);
VEMO_CHECK_OFFSET(TriIntervalEntry, t0, 12);
VEMO_CHECK_OFFSET(TriIntervalEntry, t1, 28);
VEMO_CHECK_OFFSET(TriIntervalEntry, treeOffset, 32);
VEMO_CHECK_OFFSET(TriIntervalEntry, vertexOffset, 40);
VEMO_CHECK_OFFSET(TriIntervalEntry, cornerOffset, 48);
VEMO_CHECK_OFFSET(TriIntervalEntry, leafStart, 56);
VEMO_CHECK_OFFSET(TriIntervalEntry, fourChildStart, 60);
VEMO_CHECK_OFFSET(TriIntervalEntry, eightLeafEnd, 64);
VEMO_CHECK_OFFSET(TriIntervalEntry, rootUnit, 68);

// A leaf's triangle: renumbered vertices, with edge flag k in bit 31 of
// vertex k, then renumbered corners.
struct TriLeafRecord {
  uint32_t vertex[3];
  uint32_t corner[3];
};
VEMO_CHECK_SIZE(TriLeafRecord, 24);
inline constexpr uint32_t kTriEdgeFlagBit = 0x80000000u;
inline constexpr uint32_t kTriLeafMaxWide = 8;

// Rows of one slice before a wide leaf's count: nine rows of 4 or 8 lanes
// (v0.z, v0.x, v0.y, v1.x, v1.y, v1.z, v2.x, v2.y, v2.z). The corners are
// stored as positions, not as edges: a corner rebuilt from a rounded edge
// differs between the triangles that share it, and the ray test is only
// watertight when every triangle sees a shared corner with the same bits.
inline constexpr uint32_t kTriFourRowBytes = 144;
inline constexpr uint32_t kTriEightRowBytes = 288;
// Plane leaves (one time copy only): the nine corner rows above, then the
// unnormalised geometric normal (v1 - v0) x (v2 - v0) in three more rows.
inline constexpr uint32_t kTriPlaneFourRowBytes = 192;
inline constexpr uint32_t kTriPlaneEightRowBytes = 384;

// Bytes before the count of a wide leaf at `unit` of an interval's tree, by
// the block's tree type; 0 for index leaves.
inline uint32_t TriLeafRowBytes(int32_t treeType, uint32_t unit, uint32_t eightLeafEnd, bool moving) {
  if (treeType == kTriTreeIndexLeaves) return 0;
  const bool eight = unit < eightLeafEnd;
  if (treeType == kTriTreePlaneLeaves) return eight ? kTriPlaneEightRowBytes : kTriPlaneFourRowBytes;
  return (eight ? kTriEightRowBytes : kTriFourRowBytes) * (moving ? 2 : 1);
}

inline const TriIntervalEntry* TriIntervals(const void* block) {
  return reinterpret_cast<const TriIntervalEntry*>(static_cast<const uint8_t*>(block) + sizeof(TriBlockHeader));
}
