#pragma once
// Triangle geometry blocks: per time interval of a triangle-mesh chain, a
// tree whose leaves hold the triangles (as corner positions in rows of four
// or eight lanes, with the normal for plane leaves, or as index records
// only), followed by the interval's vertex and corner areas; identical
// chains share one block of the resource manager under a 128-bit key.
// Layout: TriGeometryBlock.h.
#include <atomic>
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/MotionBounds.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

class IVemoRenderCallback;
struct ResourceEntry;

// Vertex and corner numbers keep bit 31 free for the edge flags.
inline constexpr uint64_t kTriMaxVertices = 0x7FFFFFFFull;
inline constexpr uint64_t kTriMaxCorners = 0xFFFFFFFEull;
inline constexpr uint64_t kTriMaxTriangles = 0x7FFFFFFFull;
inline constexpr int32_t kTriMaxAttributes = 8;

// Merged triangle: vertex numbers in a slice block, then the three edge
// flags (0 or 1) and a zero byte.
struct TriMergedTriangle {
  uint32_t v[3];
  uint8_t edge[3];
  uint8_t zero;
};
VEMO_CHECK_SIZE(TriMergedTriangle, 16);

// Merged corner indices: three corner numbers, then the material id.
struct TriMergedCorners {
  uint32_t c[3];
  uint32_t material;
};
VEMO_CHECK_SIZE(TriMergedCorners, 16);

// One triangle of a tree build.
struct bspsmTriangleEx {
  uint32_t v[3];
  uint32_t material;
  BspBox box;  // Min[3]: weight (1.0); Max[3]: spare
  int32_t side;
  uint32_t triangle;  // in the merged triangle array
  uint8_t unused[8];
};
VEMO_CHECK_SIZE(bspsmTriangleEx, 64);
VEMO_CHECK_OFFSET(bspsmTriangleEx, material, 12);
VEMO_CHECK_OFFSET(bspsmTriangleEx, box, 16);
VEMO_CHECK_OFFSET(bspsmTriangleEx, side, 48);
VEMO_CHECK_OFFSET(bspsmTriangleEx, triangle, 52);

// Per-interval context of a tree build.
struct bspsmExInfo {
  const float* startVertices;  // x, y, z, w per vertex
  const float* endVertices;    // the start block when the interval has no end
  bspsmTriangleEx* items;
  const CornerRecord* startCorners;
  uint32_t* vertexMap;  // made by the first interval, ~0 until numbered
  uint32_t* cornerMap;
  uint32_t cornerRecordBytes;
  uint32_t position;  // of the interval in the list
  uint64_t vertexMapBytes;
  uint64_t cornerMapBytes;
  uint64_t itemBytes;
};

// Leaf cost of n triangles in one box.
double TriLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n);

// Triangles at once (S) and by cost (L) for a range with a common material.
uint32_t TriLeafAtOnce(const BspBuildOptions& o);
uint32_t TriLeafByCost(const BspBuildOptions& o);

// Tree rules of the triangle instance: projections use the three start
// vertices, and no leaf mixes materials.
struct TriTreeRules : BspDefaultInfo<bspsmTriangleEx> {
  const float* vertices = nullptr;  // the interval's start vertices

  void Project(const bspsmTriangleEx& it, const float* dir, const float* centre, float* lo, float* hi) const {
    float l = 0.0f, h = 0.0f;
    for (int k = 0; k < 3; ++k) {
      const float* p = vertices + 4 * uint64_t(it.v[k]);
      const float d = (p[0] - centre[0]) * dir[0] + (p[1] - centre[1]) * dir[1] + (p[2] - centre[2]) * dir[2];
      if (k == 0 || d < l) l = d;
      if (k == 0 || d > h) h = d;
    }
    *lo = l;
    *hi = h;
  }
  static double LeafCost(const BspBox& box, uint32_t count, const BspBuildOptions& o) {
    return TriLeafCost(box, o, count);
  }
  static bool LeafAtRequest(uint32_t count, const void* groupKey, const BspBuildOptions& o) {
    return count <= (groupKey ? TriLeafAtOnce(o) : 1u);
  }
  static bool LeafAtSplit(const BspBuildTask& t, const BspBuildOptions& o);
  static const void* ChildGroupKey(const bspsmTriangleEx* items, uint32_t first, uint32_t count,
                                   const void* parentKey);
  static constexpr bool kGroupsItems = true;
  static bool SameGroup(const bspsmTriangleEx& a, const bspsmTriangleEx& b) { return a.material == b.material; }
};

// Leaf kind of a leaf of n triangles under the options' enabled kinds (None
// when no kind is enabled).
TriLeafKind TriLeafKindFor(const TriangleBspOptions& o, uint32_t n);
// Bytes of a leaf of that kind.
uint64_t TriLeafBytes(TriLeafKind kind, uint32_t n, bool moving);

// Thread t of n fills the items of triangles t, t + n, ...
void MakeTriItems(const bspsmExInfo& info, const TriMergedTriangle* triangles, const TriMergedCorners* corners,
                  uint32_t count, const TriangleBspOptions& o, int32_t thread, int32_t threads);

class BspCreator_SlicedTriMesh : public BspTreeCreator<bspsmTriangleEx, TriTreeRules> {
 public:
  using Base = BspTreeCreator<bspsmTriangleEx, TriTreeRules>;
  explicit BspCreator_SlicedTriMesh(const TriangleBspOptions& triangleOptions);
  ~BspCreator_SlicedTriMesh() override;
  BspCreator_SlicedTriMesh(const BspCreator_SlicedTriMesh&) = delete;
  BspCreator_SlicedTriMesh& operator=(const BspCreator_SlicedTriMesh&) = delete;

  void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) override;
  int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind, void* context,
                      int32_t* level, uint64_t implicitIndex) override;
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context, BspBuildResult* result,
                       int32_t* level) override;
  void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                 int32_t* level) override;
  void ComputeItemLayout(void* context, BspBuildResult* result, int32_t* level) override;
  void ComputeBlockSize(void* context, BspBuildResult* result, int32_t* level) override;
  void RemapItems(void* context, BspBuildResult* result, BspBuildRecord* created, int32_t* level) override;

  // Finds or builds the chain's block; null with *level raised.
  ResourceEntry* BuildGeometry(const bridgeTriangleMesh* chain, int32_t threads, int32_t* level,
                               IVemoRenderCallback* callback);
  // The block's key for the current options and shutter (the chain must
  // have passed the input checks).
  Hash128 GeometryKey(const bridgeTriangleMesh* chain);

  TriangleBspOptions saved;
  TriangleBspOptions working;

 private:
  void PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth, const bspsmExInfo* info, TriLeafKind kind,
                   int32_t* level);
  void NumberLeaves(BspBuildRecord* r, TriLeafKind kind, const bspsmExInfo* info);
  void WriteTriLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspsmExInfo* info);
  void ReleaseMerged();

  // The merged chain.
  TriMergedTriangle* triangles_ = nullptr;
  TriMergedCorners* cornerIndex_ = nullptr;
  float* vertices_ = nullptr;        // slice blocks of verticesPerSlice_ entries
  CornerRecord* corners_ = nullptr;  // slice blocks of cornersPerSlice_ entries
  uint32_t triangleCount_ = 0;
  uint32_t verticesPerSlice_ = 0;
  uint32_t cornersPerSlice_ = 0;
  uint32_t attributeCount_ = 0;
  // Numbering, made by the first interval.
  uint32_t* vertexMap_ = nullptr;
  uint32_t* cornerMap_ = nullptr;
  uint32_t usedVertices_ = 0;
  uint32_t usedCorners_ = 0;
};

// Checks a block found under a key before it is used, in place and in one
// pass: sizes, offsets and counts must agree with its bytes, every node and
// leaf that traversal can reach must lie in its tree and be reached once,
// every record a leaf names must lie in the areas, and its stored hash must
// agree with its contents.
bool TriBlockIsSound(const uint8_t* block, uint64_t size);

// 128-bit hashes of the chain's input.
Hash128 HashTriStaticSlice(const bridgeStaticSlice& slice, Hash128 running);
Hash128 HashTriMesh(const bridgeTriangleMesh& mesh, Hash128 running, bool slicesOnly);

// The model-record bounding pass over a triangle block; context: the block.
void TriModelSliceBounds(const IntervalBoundsJob& job, const void* context);

ModelMeshFields ModelFieldsFromTriMesh(const bridgeTriangleMesh& mesh);

// Builds (or finds) the chain's geometry, makes its model record, puts it at
// the front of the list and turns its emitting triangles into lights; a chain
// without a static slice is an instance of the master under its mesh id.
// Returns the geometry, or null with *level raised (1 instance without
// master, 2 bad input, 4 memory, 5 stop).
ResourceEntry* BuildMeshBsp_SlicedTriMesh(const TriangleBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeTriangleMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback);
