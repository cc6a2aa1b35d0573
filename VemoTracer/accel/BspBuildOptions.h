#pragma once
// Options of the tree builders: the record every build reads, the mesh
// builders' blocks that extend it, and the set of four blocks the scene
// builder keeps for a frame.
//
// Every byte is declared (padding included) and the presets set every byte:
// the mesh builders hash whole blocks into their cache keys, so stray bytes
// would give a new key for the same geometry.
#include <cstdint>

#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "shared/records/Layout.h"

// Wide node kinds the build may produce: EnableKind[BspWideKindSlot(kind)].
constexpr int kBspWideKindCount = 6;  // Wide4Half .. Wide8Byte
constexpr int32_t BspWideKindSlot(BspNodeKind kind) {
  return BspKindIndex(kind) - BspKindIndex(BspNodeKind::Wide4Half);
}

struct BspBuildOptions {
  float CostWeights[4];
  int32_t LeafSizes[2];
  uint8_t EnableKind[kBspWideKindCount];
  uint8_t LeafFlags[3];
  uint8_t InteriorOnly;       // with kind 106: byte 8-child nodes take interior children only
  uint8_t Padding0[2];
  int32_t DirectionCount;     // directions 1 .. count-1 of the split table are tried
  int32_t DepthLimit;
  int32_t DepthBound;
  uint32_t StraddlerLimit;
  uint32_t ExhaustiveLimit;
  uint32_t ExactSweepLimit;   // larger nodes use binned evaluation
  uint32_t SmallNodeLimit;
  int32_t TreeType;
  uint8_t PageRule;           // wide nodes never straddle a 4 KB page
  uint8_t Padding1[3];
  uint32_t InitialUnits;      // units reserved before the root
  uint8_t BuildSwitch;        // 0: compute only the bounds
  uint8_t Padding2[3];
  float BoxEnlargement;
};
VEMO_CHECK_SIZE(BspBuildOptions, 84);
VEMO_CHECK_OFFSET(BspBuildOptions, CostWeights, 0);
VEMO_CHECK_OFFSET(BspBuildOptions, LeafSizes, 16);
VEMO_CHECK_OFFSET(BspBuildOptions, EnableKind, 24);
VEMO_CHECK_OFFSET(BspBuildOptions, LeafFlags, 30);
VEMO_CHECK_OFFSET(BspBuildOptions, InteriorOnly, 33);
VEMO_CHECK_OFFSET(BspBuildOptions, Padding0, 34);
VEMO_CHECK_OFFSET(BspBuildOptions, DirectionCount, 36);
VEMO_CHECK_OFFSET(BspBuildOptions, DepthLimit, 40);
VEMO_CHECK_OFFSET(BspBuildOptions, DepthBound, 44);
VEMO_CHECK_OFFSET(BspBuildOptions, StraddlerLimit, 48);
VEMO_CHECK_OFFSET(BspBuildOptions, ExhaustiveLimit, 52);
VEMO_CHECK_OFFSET(BspBuildOptions, ExactSweepLimit, 56);
VEMO_CHECK_OFFSET(BspBuildOptions, SmallNodeLimit, 60);
VEMO_CHECK_OFFSET(BspBuildOptions, TreeType, 64);
VEMO_CHECK_OFFSET(BspBuildOptions, PageRule, 68);
VEMO_CHECK_OFFSET(BspBuildOptions, Padding1, 69);
VEMO_CHECK_OFFSET(BspBuildOptions, InitialUnits, 72);
VEMO_CHECK_OFFSET(BspBuildOptions, BuildSwitch, 76);
VEMO_CHECK_OFFSET(BspBuildOptions, Padding2, 77);
VEMO_CHECK_OFFSET(BspBuildOptions, BoxEnlargement, 80);

// Triangle leaf kinds 1 .. 6: LeafKindEnable[TriLeafKindSlot(kind)].
constexpr int kTriLeafKindCount = 6;
constexpr int32_t TriLeafKindSlot(TriLeafKind kind) { return TriLeafKindIndex(kind) - 1; }

struct TriangleBspOptions {
  BspBuildOptions Common;
  int32_t ModelSlicesPerFrame;    // BoundingIntervalsPerFrame
  int32_t ModelSubStepsMinusOne;  // BoundingEstimationSubsampling
  float MergeTolerance;           // relative, for merging model slices
  float ItemMarginLargest;
  float ItemMarginRelative;
  float ItemMarginSmallest;
  uint8_t LeafKindEnable[kTriLeafKindCount];
  uint8_t Spare[2];
};
VEMO_CHECK_SIZE(TriangleBspOptions, 116);
VEMO_CHECK_OFFSET(TriangleBspOptions, Common, 0);
VEMO_CHECK_OFFSET(TriangleBspOptions, ModelSlicesPerFrame, 84);
VEMO_CHECK_OFFSET(TriangleBspOptions, ModelSubStepsMinusOne, 88);
VEMO_CHECK_OFFSET(TriangleBspOptions, MergeTolerance, 92);
VEMO_CHECK_OFFSET(TriangleBspOptions, ItemMarginLargest, 96);
VEMO_CHECK_OFFSET(TriangleBspOptions, ItemMarginRelative, 100);
VEMO_CHECK_OFFSET(TriangleBspOptions, ItemMarginSmallest, 104);
VEMO_CHECK_OFFSET(TriangleBspOptions, LeafKindEnable, 108);
VEMO_CHECK_OFFSET(TriangleBspOptions, Spare, 114);

struct HairBspOptions {
  BspBuildOptions Common;
  int32_t ModelSlicesPerFrame;    // not read by the hair builder
  int32_t ModelSubStepsMinusOne;
  float MergeTolerance;
  float ItemMarginLargest;
  float ItemMarginRelative;
  float ItemMarginSmallest;
  int32_t Reserved[2];            // not read; hashed with the block
  float ReservedFar;              // not read; 1e30 in the presets
};
VEMO_CHECK_SIZE(HairBspOptions, 120);
VEMO_CHECK_OFFSET(HairBspOptions, Common, 0);
VEMO_CHECK_OFFSET(HairBspOptions, ModelSlicesPerFrame, 84);
VEMO_CHECK_OFFSET(HairBspOptions, ModelSubStepsMinusOne, 88);
VEMO_CHECK_OFFSET(HairBspOptions, MergeTolerance, 92);
VEMO_CHECK_OFFSET(HairBspOptions, ItemMarginLargest, 96);
VEMO_CHECK_OFFSET(HairBspOptions, ItemMarginRelative, 100);
VEMO_CHECK_OFFSET(HairBspOptions, ItemMarginSmallest, 104);
VEMO_CHECK_OFFSET(HairBspOptions, Reserved, 108);
VEMO_CHECK_OFFSET(HairBspOptions, ReservedFar, 116);

// The hair block without its last 12 bytes.
struct ParticleBspOptions {
  BspBuildOptions Common;
  int32_t ModelSlicesPerFrame;    // not read by the particle builder
  int32_t ModelSubStepsMinusOne;
  float MergeTolerance;
  float ItemMarginLargest;
  float ItemMarginRelative;
  float ItemMarginSmallest;
};
VEMO_CHECK_SIZE(ParticleBspOptions, 108);
VEMO_CHECK_OFFSET(ParticleBspOptions, Common, 0);
VEMO_CHECK_OFFSET(ParticleBspOptions, ModelSlicesPerFrame, 84);
VEMO_CHECK_OFFSET(ParticleBspOptions, ModelSubStepsMinusOne, 88);
VEMO_CHECK_OFFSET(ParticleBspOptions, MergeTolerance, 92);
VEMO_CHECK_OFFSET(ParticleBspOptions, ItemMarginLargest, 96);
VEMO_CHECK_OFFSET(ParticleBspOptions, ItemMarginRelative, 100);
VEMO_CHECK_OFFSET(ParticleBspOptions, ItemMarginSmallest, 104);

// What the scene builder holds for a frame; the scene tree's own options are
// Scene, the mesh builders copy their block from here.
struct SceneBspOptionsSet {
  BspBuildOptions Scene;
  TriangleBspOptions Triangle;
  HairBspOptions Hair;
  ParticleBspOptions Particle;
};
VEMO_CHECK_SIZE(SceneBspOptionsSet, 428);
VEMO_CHECK_OFFSET(SceneBspOptionsSet, Scene, 0);
VEMO_CHECK_OFFSET(SceneBspOptionsSet, Triangle, 84);
VEMO_CHECK_OFFSET(SceneBspOptionsSet, Hair, 200);
VEMO_CHECK_OFFSET(SceneBspOptionsSet, Particle, 320);
