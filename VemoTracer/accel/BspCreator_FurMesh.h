#pragma once
// Hair geometry blocks: per time interval of a hair chain, a tree over small
// pieces of the strand segments whose leaves hold capped cylinders, and a
// packed copy of every segment; identical chains share one block of the
// resource manager under a 128-bit key.
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/MotionBounds.h"
#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

class bridgeFurMesh;
class BspCreator_Scene;
class IVemoRenderCallback;
struct ResourceEntry;

// Head of a hair geometry block; BspFurSlice interval entries follow it.
struct FurBlockHeader {
  Hash128 hash;  // of the whole block while these bytes are zero
  uint64_t size;
  uint32_t segmentCount;  // per interval, all meshes of the chain
  uint32_t intervalCount;
  float expectedCost;
  int32_t treeType;
  uint8_t zero[24];
};
VEMO_CHECK_SIZE(FurBlockHeader, 64);
VEMO_CHECK_OFFSET(FurBlockHeader, size, 16);
VEMO_CHECK_OFFSET(FurBlockHeader, segmentCount, 24);
VEMO_CHECK_OFFSET(FurBlockHeader, intervalCount, 28);
VEMO_CHECK_OFFSET(FurBlockHeader, expectedCost, 32);
VEMO_CHECK_OFFSET(FurBlockHeader, treeType, 36);

// The fields of an interval entry (BspFurSlice) that live in its spare bytes.
struct FurIntervalView {
  float boxMin[3];
  float start;
  float boxMax[3];
  float end;
  uint64_t treeOffset;
  uint64_t rootOffset;
  uint64_t segmentOffset;
  uint32_t leafStart;
  uint32_t zero;
};
VEMO_CHECK_SIZE(FurIntervalView, 64);
static_assert(sizeof(FurIntervalView) == sizeof(BspFurSlice));

// Leaf of 1 to 4 cylinders (two units).
struct FurLeaf4 {
  float centre[3];
  float halfDiagonal;
  uint8_t zero[8];
  uint32_t levels;  // 4 bits per item
  uint32_t count;
  float radius[4];
  float length[4];
  uint16_t start[3][4];  // (Q - c) / l
  uint16_t direction[3][4];
  uint32_t piece[4];  // segment number (low 28 bits), piece (top 4 bits)
};
VEMO_CHECK_SIZE(FurLeaf4, 128);
VEMO_CHECK_OFFSET(FurLeaf4, levels, 24);
VEMO_CHECK_OFFSET(FurLeaf4, radius, 32);
VEMO_CHECK_OFFSET(FurLeaf4, start, 64);
VEMO_CHECK_OFFSET(FurLeaf4, direction, 88);
VEMO_CHECK_OFFSET(FurLeaf4, piece, 112);

// Leaf of 5 to 8 cylinders (three units).
struct FurLeaf8 {
  float centre[3];
  float halfDiagonal;
  float largestRadius;
  float endDistance;
  uint32_t levels;
  uint32_t count;
  uint16_t radius[8];  // / largestRadius
  uint16_t length[8];  // / endDistance
  uint16_t start[3][8];
  uint16_t direction[3][8];
  uint32_t piece[8];
};
VEMO_CHECK_SIZE(FurLeaf8, 192);
VEMO_CHECK_OFFSET(FurLeaf8, radius, 32);
VEMO_CHECK_OFFSET(FurLeaf8, length, 48);
VEMO_CHECK_OFFSET(FurLeaf8, start, 64);
VEMO_CHECK_OFFSET(FurLeaf8, direction, 112);
VEMO_CHECK_OFFSET(FurLeaf8, piece, 160);

inline constexpr uint32_t kFurSegmentNumberBits = 28;
inline constexpr uint32_t kFurMaxSegments = 1u << kFurSegmentNumberBits;
inline constexpr uint32_t kFurLeafMaxItems = 8;

// Per-interval context of a tree build.
struct bspFurExInfo {
  const FurBuildSegment* startSegments;
  const FurBuildSegment* endSegments;  // the start array when there is none
  bspFurStrandEx* items;
  uint32_t* orderMap;       // block record number per segment, ~0 until given
  int64_t nextNumber;       // -1: numbers are given already
  uint32_t segmentCount;
};

// Leaf cost of n pieces in one box.
double FurLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n);

// Tree rules of the hair instance.
struct FurTreeRules : BspDefaultInfo<bspFurStrandEx> {
  // The slices of the interval being built, set before each build.
  FurSlicePair slices{nullptr, nullptr};

  // Split planes see the strands, not their boxes; without slices only the
  // boxes are known.
  void Project(const bspFurStrandEx& it, const float* dir, const float* centre, float* lo, float* hi) const {
    if (!slices.start) return BspDefaultInfo::Project(it, dir, centre, lo, hi);
    it.ExtentAlong(centre, dir, slices, lo, hi);
  }
  static double LeafCost(const BspBox& box, uint32_t count, const BspBuildOptions& o) {
    return FurLeafCost(box, o, count);
  }
  static bool LeafAtRequest(uint32_t, const void*, const BspBuildOptions&) { return false; }
  // Up to eight pieces stay a leaf unless the best split is clearly cheaper.
  static bool LeafAtSplit(const BspBuildTask& t, const BspBuildOptions& o);
  // Never empty, so every hair node is split by a plane.
  static const void* ChildGroupKey(const bspFurStrandEx* items, uint32_t first, uint32_t, const void*) {
    return &items[first];
  }
};

// Capped cylinder around one piece over both slices of its interval.
struct FurCylinder {
  float start[3];
  float direction[3];
  float length;
  float radius;
};
FurCylinder FurPieceCylinder(const FurBuildSegment& a, const FurBuildSegment& b, bool twoSlices, int32_t level,
                             int32_t piece);

// Local-frame extent of a cubic tube (x, y, z, radius per point), halved
// `depth` times: z minimum, z maximum, largest squared distance from the z axis.
void BezierAxisExtent(const float P[4][4], int32_t depth, float* zMin, float* zMax, float* distance2);

class BspCreator_SlicedFurMesh : public BspTreeCreator<bspFurStrandEx, FurTreeRules> {
 public:
  using Base = BspTreeCreator<bspFurStrandEx, FurTreeRules>;
  explicit BspCreator_SlicedFurMesh(const HairBspOptions& hairOptions);
  ~BspCreator_SlicedFurMesh() override;
  BspCreator_SlicedFurMesh(const BspCreator_SlicedFurMesh&) = delete;
  BspCreator_SlicedFurMesh& operator=(const BspCreator_SlicedFurMesh&) = delete;

  void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) override;
  int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind, void* context,
                      int32_t* level, uint64_t implicitIndex) override;
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context, BspBuildResult* result,
                       int32_t* level) override;
  void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                 int32_t* level) override;

  // Finds or builds the chain's block; null with *level raised.
  ResourceEntry* BuildGeometry(const bridgeFurMesh* chain, int32_t threads, int32_t* level,
                               IVemoRenderCallback* callback);
  // The block's key for the current options and shutter.
  Hash128 GeometryKey(const bridgeFurMesh* chain);

  HairBspOptions saved;
  HairBspOptions working;

 private:
  void PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth, bspFurExInfo* info, int32_t* level);
  void WriteFurLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspFurExInfo* info);

  std::atomic<uint32_t> sumLock_{0};
};

// 128-bit hash of a hair mesh's slices (segment arrays and times) and settings.
Hash128 HashFurMesh(const bridgeFurMesh& mesh, Hash128 running);

// Checks a block found under a key before it is used: sizes, offsets and
// counts must agree with its bytes, and every node and leaf that traversal
// can reach must lie in its tree and be reached once.
bool FurBlockIsSound(const uint8_t* block, uint64_t size);

// The model-record bounding pass over a hair block; context: the block bytes.
void FurModelBoundsPass(const IntervalBoundsJob& job, const void* context);

// Builds (or finds) the chain's geometry, makes its model record and puts it
// at the front of the list; a chain without slices is an instance of the
// master entered under its mesh id. Returns the geometry, or null with
// *level raised (1 instance without master, 2 bad input, 4 memory, 5 stop).
ResourceEntry* BuildMeshBsp_SlicedFurMesh(const HairBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeFurMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback);
