// Quality presets of the tree builders' options and the plane cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/QualityPresets.h"

namespace {

// Read during static initialisation, before any test can change it.
const uint32_t kCapAtLoad = GetBspPlaneCap();

class QualityPresetsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetBspPlaneCap(); }
  void TearDown() override { SetBspPlaneCap(saved_); }

  static SceneBspOptionsSet Make(int32_t type, int32_t level) {
    SceneBspOptionsSet set;
    std::memset(&set, 0xA5, sizeof(set));  // every byte must be written
    InitQualityPreset(set, type, level);
    return set;
  }

 private:
  uint32_t saved_ = 0;
};

// What the table gives one block for one type and level.
struct Expected {
  float weights[4];
  std::vector<int> kinds;  // enabled wide kinds, 101 .. 106
  uint8_t leafFlags[3];
  int32_t directions;
  int32_t depthLimit;
  uint32_t exhaustive;
  uint32_t exactSweep;
  uint32_t smallNode;
  int32_t treeType;
  uint8_t pageRule;
};

void Check(const BspBuildOptions& o, const Expected& e, const char* block) {
  SCOPED_TRACE(block);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(o.CostWeights[i], e.weights[i]) << "weight " << i;
  EXPECT_EQ(o.LeafSizes[0], 32);
  EXPECT_EQ(o.LeafSizes[1], 8);
  for (int k = 101; k <= 106; ++k) {
    const bool on = std::find(e.kinds.begin(), e.kinds.end(), k) != e.kinds.end();
    EXPECT_EQ(o.EnableKind[k - 101], on ? 1 : 0) << "kind " << k;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.LeafFlags[i], e.leafFlags[i]) << "leaf flag " << i;
  EXPECT_EQ(o.InteriorOnly, 0);
  EXPECT_EQ(o.DirectionCount, e.directions);
  EXPECT_EQ(o.DepthLimit, e.depthLimit);
  EXPECT_EQ(o.DepthBound, 24);
  EXPECT_EQ(o.StraddlerLimit, 8u);
  EXPECT_EQ(o.ExhaustiveLimit, e.exhaustive);
  EXPECT_EQ(o.ExactSweepLimit, e.exactSweep);
  EXPECT_EQ(o.SmallNodeLimit, e.smallNode);
  EXPECT_EQ(o.TreeType, e.treeType);
  EXPECT_EQ(o.PageRule, e.pageRule);
  EXPECT_EQ(o.InitialUnits, 0u);
  EXPECT_EQ(o.BuildSwitch, 1);
  EXPECT_EQ(o.BoxEnlargement, 0.0f);
  for (uint8_t b : o.Padding0) EXPECT_EQ(b, 0);
  for (uint8_t b : o.Padding1) EXPECT_EQ(b, 0);
  for (uint8_t b : o.Padding2) EXPECT_EQ(b, 0);
}

TEST_F(QualityPresetsTest, TableOverTypesAndLevels) {
  SetBspPlaneCap(kBspPlaneCapFrame);
  struct Level {
    int32_t level;
    int32_t directions;
    uint32_t exhaustive;
    uint32_t exactSweep;
  };
  const Level levels[] = {{0, 4, 0, 256}, {1, 14, 16, 1024}, {2, 245, 16, 16384}, {5, 245, 16, 16384}};
  for (int32_t type = 0; type <= 4; ++type) {
    for (const Level& l : levels) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " level " << l.level);
      const SceneBspOptionsSet set = Make(type, l.level);
      const std::vector<int> meshKinds = type == 0 ? std::vector<int>{103} : std::vector<int>{105, 106};
      const std::vector<int> sceneKinds = type == 0 ? std::vector<int>{103} : std::vector<int>{103, 104};
      const uint8_t triPage = (type == 3 || type == 4) ? 1 : 0;
      Check(set.Scene,
            {{1, 1, 1, 1.1f}, sceneKinds, {0, 0, 0}, l.directions, 24, l.exhaustive, l.exactSweep, 0, type, 0},
            "scene");
      Check(set.Triangle.Common,
            {{1, 1, 1, 1.1f}, meshKinds, {0, 0, 0}, l.directions, 24, l.exhaustive, l.exactSweep, 1024, type,
             triPage},
            "triangle");
      Check(set.Hair.Common,
            {{1, 1, 5, 9}, meshKinds, {1, 1, 0}, l.directions, 24, l.exhaustive, l.exactSweep, 1024, type, 0},
            "hair");
      Check(set.Particle.Common,
            {{1, 1, 5, 9}, meshKinds, {1, 1, 0}, l.directions, 64, l.exhaustive, l.exactSweep, 1024, type, 0},
            "particle");
    }
  }
}

TEST_F(QualityPresetsTest, MeshBlocksOwnFields) {
  SetBspPlaneCap(kBspPlaneCapFrame);
  // Leaf kinds 1 .. 6 per tree type.
  const uint8_t leafKinds[5][6] = {
      {1, 0, 0, 0, 0, 0},  // 0
      {1, 0, 0, 0, 0, 0},  // 1
      {0, 0, 1, 1, 0, 0},  // 2
      {0, 0, 0, 0, 1, 1},  // 3
      {0, 0, 1, 1, 0, 0},  // 4
  };
  for (int32_t type = 0; type <= 4; ++type) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    const SceneBspOptionsSet set = Make(type, 1);
    const TriangleBspOptions& t = set.Triangle;
    EXPECT_EQ(t.ModelSlicesPerFrame, 1);
    EXPECT_EQ(t.ModelSubStepsMinusOne, 0);
    EXPECT_EQ(t.MergeTolerance, 0.05f);
    EXPECT_EQ(t.ItemMarginLargest, 0.1f);
    EXPECT_EQ(t.ItemMarginRelative, 0.01f);
    EXPECT_EQ(t.ItemMarginSmallest, 0.0f);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t.LeafKindEnable[k], leafKinds[type][k]) << "leaf kind " << k + 1;
    EXPECT_EQ(t.Spare[0], 0);
    EXPECT_EQ(t.Spare[1], 0);

    const HairBspOptions& h = set.Hair;
    EXPECT_EQ(h.ModelSlicesPerFrame, 1);
    EXPECT_EQ(h.ModelSubStepsMinusOne, 0);
    EXPECT_EQ(h.MergeTolerance, 0.05f);
    EXPECT_EQ(h.ItemMarginLargest, 0.1f);
    EXPECT_EQ(h.ItemMarginRelative, 0.01f);
    EXPECT_EQ(h.ItemMarginSmallest, 0.0f);
    EXPECT_EQ(h.Reserved[0], 0);
    EXPECT_EQ(h.Reserved[1], 0);
    EXPECT_EQ(h.ReservedFar, 1e30f);

    const ParticleBspOptions& p = set.Particle;
    EXPECT_EQ(p.ModelSlicesPerFrame, 1);
    EXPECT_EQ(p.ModelSubStepsMinusOne, 0);
    EXPECT_EQ(p.MergeTolerance, 0.05f);
    EXPECT_EQ(p.ItemMarginLargest, 0.1f);
    EXPECT_EQ(p.ItemMarginRelative, 0.01f);
    EXPECT_EQ(p.ItemMarginSmallest, 0.0f);
  }
}

// The block alone sets every byte, padding included, exactly as the set does:
// the mesh builders hash it whole.
TEST_F(QualityPresetsTest, BlockAloneMatchesTheSetsTriangleBlock) {
  SetBspPlaneCap(kBspPlaneCapFrame);
  for (int32_t type : {0, 1, 2, 3, 4, 9}) {
    for (int32_t level : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " level " << level);
      const SceneBspOptionsSet set = Make(type, level);
      TriangleBspOptions block;
      std::memset(&block, 0x5A, sizeof(block));
      InitQualityPresetBlock(block, type, level);
      EXPECT_EQ(std::memcmp(&block, &set.Triangle, sizeof(block)), 0);
    }
  }
}

TEST_F(QualityPresetsTest, TypeOutsideRangeIsTypeZero) {
  SetBspPlaneCap(kBspPlaneCapFrame);
  for (int32_t type : {7, 5, -1}) {
    for (int32_t level : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " level " << level);
      const SceneBspOptionsSet odd = Make(type, level);
      const SceneBspOptionsSet zero = Make(0, level);
      EXPECT_EQ(odd.Scene.TreeType, 0);
      EXPECT_EQ(std::memcmp(&odd, &zero, sizeof(odd)), 0);
    }
  }
}

TEST_F(QualityPresetsTest, NegativeLevelCountsAsHighest) {
  SetBspPlaneCap(kBspPlaneCapFrame);
  const SceneBspOptionsSet neg = Make(2, -1);
  const SceneBspOptionsSet top = Make(2, 2);
  EXPECT_EQ(std::memcmp(&neg, &top, sizeof(neg)), 0);
}

TEST_F(QualityPresetsTest, PlaneCapCutsDirectionCounts) {
  EXPECT_EQ(kCapAtLoad, 0u);
  struct Case {
    uint32_t cap;
    int32_t level;
    int32_t directions;
  };
  const Case cases[] = {
      // Before the first frame: no split direction at all.
      {0, 0, 0}, {0, 1, 0}, {0, 2, 0},
      {10, 0, 4}, {10, 1, 10}, {10, 5, 10},
      // After BeginFrame.
      {kBspPlaneCapFrame, 0, 4}, {kBspPlaneCapFrame, 1, 14}, {kBspPlaneCapFrame, 5, 245},
      {1000, 5, 245},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << " level " << c.level);
    SetBspPlaneCap(c.cap);
    EXPECT_EQ(GetBspPlaneCap(), c.cap);
    const SceneBspOptionsSet set = Make(4, c.level);
    EXPECT_EQ(set.Scene.DirectionCount, c.directions);
    EXPECT_EQ(set.Triangle.Common.DirectionCount, c.directions);
    EXPECT_EQ(set.Hair.Common.DirectionCount, c.directions);
    EXPECT_EQ(set.Particle.Common.DirectionCount, c.directions);
    TriangleBspOptions block;
    InitQualityPresetBlock(block, 4, c.level);
    EXPECT_EQ(block.Common.DirectionCount, c.directions);
  }
}

}  // namespace
