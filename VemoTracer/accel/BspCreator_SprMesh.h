#pragma once
// Particle geometry blocks: per time interval of a particle chain, a tree
// whose leaves hold the spheres themselves in rows of four or eight lanes;
// identical chains share one block of the resource manager under a 128-bit
// key. Follows the hair builder and reuses its leaf cost and split rule.
#include <atomic>
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/MotionBounds.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

class IVemoRenderCallback;
struct ResourceEntry;

// Head of a particle geometry block; SprIntervalView entries follow it.
struct SprBlockHeader {
  Hash128 hash;  // of the whole block while these bytes are zero
  uint64_t size;
  uint32_t intervalCount;
  int32_t commonMaterial;
  float expectedCost;
  int32_t treeType;
  uint8_t zero[24];
};
VEMO_CHECK_SIZE(SprBlockHeader, 64);
VEMO_CHECK_OFFSET(SprBlockHeader, size, 16);
VEMO_CHECK_OFFSET(SprBlockHeader, intervalCount, 24);
VEMO_CHECK_OFFSET(SprBlockHeader, commonMaterial, 28);
VEMO_CHECK_OFFSET(SprBlockHeader, expectedCost, 32);
VEMO_CHECK_OFFSET(SprBlockHeader, treeType, 36);

// Interval entry; read by the bounds pass as a BspSprSlice.
struct SprIntervalView {
  float boxMin[3];
  float start;
  float boxMax[3];
  float end;
  uint64_t treeOffset;
  uint64_t rootOffset;
  uint32_t leafStart;
  uint32_t eightLeafEnd;  // eight-wide leaves lie in [leafStart, eightLeafEnd)
  uint32_t fourLeafEnd;   // four-wide leaves in [eightLeafEnd, fourLeafEnd)
  uint32_t zero;
};
VEMO_CHECK_SIZE(SprIntervalView, 64);
VEMO_CHECK_OFFSET(SprIntervalView, treeOffset, 32);
VEMO_CHECK_OFFSET(SprIntervalView, leafStart, 48);
VEMO_CHECK_OFFSET(SprIntervalView, eightLeafEnd, 52);
VEMO_CHECK_OFFSET(SprIntervalView, fourLeafEnd, 56);
static_assert(sizeof(SprIntervalView) == sizeof(BspSprSlice));

inline constexpr uint32_t kSprLeafMaxItems = 8;
// Particles per slice; item and particle numbers are 32-bit.
inline constexpr uint64_t kSprMaxParticles = 0x7FFFFFFFull;

// One particle of a tree build. The start centre and radius ride along so
// that projections onto other directions need no slice array.
struct bspSprEx {
  BspBox box;  // Min[3]: weight (1.0)
  int32_t side;
  uint32_t particle;
  float centre[3];
  float radius;
  uint8_t unused[8];

  // Extent relative to `origin` along `dir`: box bounds on the axes, the
  // start sphere otherwise.
  static void ExtentAlong(const bspSprEx& it, const float* origin, const float* dir, float* lo, float* hi);
};
VEMO_CHECK_SIZE(bspSprEx, 64);
VEMO_CHECK_OFFSET(bspSprEx, side, 32);
VEMO_CHECK_OFFSET(bspSprEx, particle, 36);

// Per-interval context of a tree build.
struct bspSprExInfo {
  const SphereParticle* startParticles;
  const SphereParticle* endParticles;  // the start array when there is none
  bspSprEx* items;
  int32_t commonMaterial;
  // Moving leaves: two arrays, or an interval before the last (readers take
  // every interval but the last as moving; its end rows repeat the start).
  bool moving;
};

// Leaf cost of n particles in one box (the hair formula).
double SprLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n);

struct SprTreeRules : BspDefaultInfo<bspSprEx> {
  static void Project(const bspSprEx& it, const float* dir, const float* centre, float* lo, float* hi) {
    bspSprEx::ExtentAlong(it, centre, dir, lo, hi);
  }
  static double LeafCost(const BspBox& box, uint32_t count, const BspBuildOptions& o) {
    return SprLeafCost(box, o, count);
  }
  static bool LeafAtRequest(uint32_t, const void*, const BspBuildOptions&) { return false; }
  static bool LeafAtSplit(const BspBuildTask& t, const BspBuildOptions& o) { return FurTreeRules::LeafAtSplit(t, o); }
  // Never empty, so every particle node is split by a plane.
  static const void* ChildGroupKey(const bspSprEx* items, uint32_t first, uint32_t, const void*) {
    return &items[first];
  }
};

// Leaf formats: bit 0 eight-wide, bit 1 moving, bit 2 non-uniform (the
// lanes carry records).
enum class SprLeafFormat : uint32_t {
  FourStaticPlain = 0,
  EightStaticPlain = 1,
  FourMovingPlain = 2,
  EightMovingPlain = 3,
  FourStatic = 4,
  EightStatic = 5,
  FourMoving = 6,
  EightMoving = 7,
};
inline constexpr uint32_t kSprLeafFormatCount = 8;

constexpr uint32_t SprLeafFormatIndex(SprLeafFormat f) { return static_cast<uint32_t>(f); }
constexpr SprLeafFormat SprLeafFormatFrom(bool eight, bool moving, bool records) {
  return static_cast<SprLeafFormat>((eight ? 1u : 0u) | (moving ? 2u : 0u) | (records ? 4u : 0u));
}
constexpr bool SprLeafIsEight(SprLeafFormat f) { return (SprLeafFormatIndex(f) & 1u) != 0; }
constexpr bool SprLeafIsMoving(SprLeafFormat f) { return (SprLeafFormatIndex(f) & 2u) != 0; }
constexpr bool SprLeafHasRecords(SprLeafFormat f) { return (SprLeafFormatIndex(f) & 4u) != 0; }

// Bytes of a leaf of that format.
uint32_t SprLeafBytes(SprLeafFormat format);
// The format of a leaf of `count` items starting at `first`.
SprLeafFormat SprLeafFormatOf(const bspSprExInfo& info, const bspSprEx* first, uint32_t count);

class BspCreator_SlicedSprMesh : public BspTreeCreator<bspSprEx, SprTreeRules> {
 public:
  using Base = BspTreeCreator<bspSprEx, SprTreeRules>;
  explicit BspCreator_SlicedSprMesh(const ParticleBspOptions& particleOptions);
  ~BspCreator_SlicedSprMesh() override;
  BspCreator_SlicedSprMesh(const BspCreator_SlicedSprMesh&) = delete;
  BspCreator_SlicedSprMesh& operator=(const BspCreator_SlicedSprMesh&) = delete;

  void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) override;
  int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind, void* context,
                      int32_t* level, uint64_t implicitIndex) override;
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context, BspBuildResult* result,
                       int32_t* level) override;
  void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                 int32_t* level) override;

  // Finds or builds the chain's block; null with *level raised.
  ResourceEntry* BuildGeometry(const bridgeSprMesh* chain, int32_t threads, int32_t* level,
                               IVemoRenderCallback* callback);
  Hash128 GeometryKey(const bridgeSprMesh* chain);

  ParticleBspOptions saved;
  ParticleBspOptions working;
  std::atomic<int32_t> formatCounts[kSprLeafFormatCount] = {};  // leaves written per format index

 private:
  void PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth, const bspSprExInfo* info, bool eight,
                   int32_t* level);
  void WriteSprLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspSprExInfo* info);

  std::atomic<uint32_t> sumLock_{0};
};

// The chain's common material id: the first particle's id of the first
// slice, else the first id other than -1 there, else -1.
int32_t SprCommonMaterial(const SphereParticle* particles, uint64_t count);

// Checks a block found under a key before it is used: sizes and offsets
// must agree with its bytes, and every node and leaf that traversal can
// reach must lie in its tree and be reached once.
bool SprBlockIsSound(const uint8_t* block, uint64_t size);

// The model-record bounding pass over a particle block; context: the block.
void SprModelSliceBounds(const IntervalBoundsJob& job, const void* context);

ModelMeshFields ModelFieldsFromSprMesh(const bridgeSprMesh& mesh);

// Builds (or finds) the chain's geometry, makes its model record and puts it
// at the front of the list; a chain without slices is an instance of the
// master under its mesh id. Returns the geometry, or null with *level raised
// (1 instance without master, 2 bad input, 4 memory, 5 stop).
ResourceEntry* BuildMeshBsp_SlicedSprMesh(const ParticleBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeSprMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback);
