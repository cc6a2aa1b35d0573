#include "VemoTracer/accel/QualityPresets.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint32_t> g_bspPlaneCap{0};

struct Preset {
  int32_t type;       // 0 .. 4
  int32_t directions; // already cut to the cap
  uint32_t exhaustive;
  uint32_t exactSweep;
};

Preset MakePreset(int32_t type, int32_t level) {
  Preset p{};
  p.type = (type >= 0 && type <= 4) ? type : 0;
  int32_t directions = 245;
  p.exhaustive = 16;
  p.exactSweep = 16384;
  if (level == 0) {
    directions = 4;
    p.exhaustive = 0;
    p.exactSweep = 256;
  } else if (level == 1) {
    directions = 14;
    p.exactSweep = 1024;
  }
  const uint32_t cap = GetBspPlaneCap();
  p.directions = static_cast<uint32_t>(directions) > cap ? static_cast<int32_t>(cap) : directions;
  return p;
}

void EnableKind(BspBuildOptions& o, BspNodeKind kind) { o.EnableKind[BspWideKindSlot(kind)] = 1; }
void EnableLeafKind(TriangleBspOptions& b, TriLeafKind kind) { b.LeafKindEnable[TriLeafKindSlot(kind)] = 1; }

// The fields every block shares; o must be cleared before.
void FillCommon(BspBuildOptions& o, const Preset& p) {
  o.CostWeights[0] = 1.0f;
  o.CostWeights[1] = 1.0f;
  o.CostWeights[2] = 1.0f;
  o.CostWeights[3] = 1.1f;
  o.LeafSizes[0] = 32;
  o.LeafSizes[1] = 8;
  o.DirectionCount = p.directions;
  o.DepthLimit = 24;
  o.DepthBound = 24;
  o.StraddlerLimit = 8;
  o.ExhaustiveLimit = p.exhaustive;
  o.ExactSweepLimit = p.exactSweep;
  o.SmallNodeLimit = 1024;
  o.TreeType = p.type;
  o.InitialUnits = 0;
  o.BuildSwitch = 1;
  o.BoxEnlargement = 0.0f;
}

// Mesh trees use the byte nodes once a frame has chosen a tree type.
void EnableMeshKinds(BspBuildOptions& o, const Preset& p) {
  if (p.type == 0) {
    EnableKind(o, BspNodeKind::Wide4Float);
  } else {
    EnableKind(o, BspNodeKind::Wide4Byte);
    EnableKind(o, BspNodeKind::Wide8Byte);
  }
}

template <class Block>
void FillStrandFields(Block& b) {
  b.ModelSlicesPerFrame = 1;
  b.ModelSubStepsMinusOne = 0;
  b.MergeTolerance = 0.05f;
  b.ItemMarginLargest = 0.1f;
  b.ItemMarginRelative = 0.01f;
  b.ItemMarginSmallest = 0.0f;
}

void FillScene(BspBuildOptions& o, const Preset& p) {
  FillCommon(o, p);
  o.SmallNodeLimit = 0;
  EnableKind(o, BspNodeKind::Wide4Float);
  if (p.type != 0) EnableKind(o, BspNodeKind::Wide8Float);
}

// Hair and particles share their common preset.
void FillStrandCommon(BspBuildOptions& o, const Preset& p) {
  FillCommon(o, p);
  o.CostWeights[2] = 5.0f;
  o.CostWeights[3] = 9.0f;
  o.LeafFlags[0] = 1;
  o.LeafFlags[1] = 1;
  EnableMeshKinds(o, p);
}

void FillHair(HairBspOptions& b, const Preset& p) {
  FillStrandCommon(b.Common, p);
  FillStrandFields(b);
  b.ReservedFar = 1e30f;
}

void FillParticle(ParticleBspOptions& b, const Preset& p) {
  FillStrandCommon(b.Common, p);
  b.Common.DepthLimit = 64;
  FillStrandFields(b);
}

}  // namespace

uint32_t GetBspPlaneCap() { return g_bspPlaneCap.load(std::memory_order_relaxed); }

void SetBspPlaneCap(uint32_t cap) { g_bspPlaneCap.store(cap, std::memory_order_relaxed); }

void InitQualityPresetBlock(TriangleBspOptions& block, int32_t type, int32_t level) {
  const Preset p = MakePreset(type, level);
  // Whole block, padding included: it is hashed into the geometry key.
  std::memset(&block, 0, sizeof(block));
  BspBuildOptions& o = block.Common;
  FillCommon(o, p);
  EnableMeshKinds(o, p);
  if (p.type == 3 || p.type == 4) o.PageRule = 1;
  FillStrandFields(block);
  switch (p.type) {
    case 0:
    case 1:
      EnableLeafKind(block, TriLeafKind::Index);
      break;
    case 2:
    case 4:
      EnableLeafKind(block, TriLeafKind::Four);
      EnableLeafKind(block, TriLeafKind::Eight);
      break;
    case 3:
      EnableLeafKind(block, TriLeafKind::PlaneFour);
      EnableLeafKind(block, TriLeafKind::PlaneEight);
      break;
  }
}

void InitQualityPreset(SceneBspOptionsSet& set, int32_t type, int32_t level) {
  std::memset(&set, 0, sizeof(set));
  const Preset p = MakePreset(type, level);
  FillScene(set.Scene, p);
  InitQualityPresetBlock(set.Triangle, type, level);
  FillHair(set.Hair, p);
  FillParticle(set.Particle, p);
}
