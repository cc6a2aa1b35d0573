// Hair geometry blocks: piece cylinders hold their tubes, every piece sits in
// exactly one leaf, segment records round-trip, outside indices and counts
// are checked, and the block is the same with any team size.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/scene/CacheFolderFixture.h"
#include "tests/scene/NullCallback.h"

namespace {

// Strands of `perStrand` segments along random directions.
std::vector<HairSegment> MakeStrands(std::mt19937& rng, int strands, int perStrand, float length) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(0.01f, 0.05f);
  std::vector<HairSegment> out;
  for (int s = 0; s < strands; ++s) {
    float p[4] = {u(rng) * 5, u(rng) * 5, u(rng) * 5, r(rng)};
    for (int j = 0; j < perStrand; ++j) {
      HairSegment h{};
      std::memcpy(h.controlPoints[0], p, sizeof(p));
      for (int c = 1; c < 4; ++c) {
        for (int k = 0; k < 3; ++k) h.controlPoints[c][k] = h.controlPoints[c - 1][k] + u(rng) * length;
        h.controlPoints[c][3] = r(rng);
      }
      std::memcpy(p, h.controlPoints[3], sizeof(p));
      const int32_t index = int32_t(out.size());
      h.segmentValues[0] = 0.25f;
      h.segmentValues[1] = 0.5f;
      h.startValue = float(j) / perStrand;
      h.endValue = float(j + 1) / perStrand;
      h.strandValue = 0.75f;
      h.materialAndIndex = uint32_t(s % 7) | (uint32_t(j) << 24);
      h.sliceIndex = index;
      h.prevSegment = j == 0 ? -1 : index - 1;
      h.nextSegment = j + 1 == perStrand ? -1 : index + 1;
      out.push_back(h);
    }
  }
  return out;
}

// Keeps the strand value.
struct Chain : buildtest::FurSliceChain {
  Chain(std::vector<std::vector<HairSegment>> data, std::vector<std::pair<float, float>> times)
      : FurSliceChain(std::move(data), std::move(times), 1) {}
};

// With the frame's plane cap, as a render sets it: without it the presets
// offer no split direction and no split search runs.
HairBspOptions Options(int32_t type = 0, int32_t level = 2) {
  const uint32_t cap = GetBspPlaneCap();
  SetBspPlaneCap(kBspPlaneCapFrame);
  SceneBspOptionsSet set;
  InitQualityPreset(set, type, level);
  SetBspPlaneCap(cap);
  return set.Hair;
}

class FurFixture : public buildtest::BuilderFixture {
 protected:
  ResourceEntry* Build(const Chain& c, const HairBspOptions& o, int32_t threads, int32_t* level) {
    BspCreator_SlicedFurMesh b(o);
    return b.BuildGeometry(&c.mesh, threads, level, nullptr);
  }
};

float Half(uint16_t h) { return _cvtsh_ss(h); }

struct LeafPiece {
  uint32_t number;  // segment record number
  uint32_t piece;
  uint32_t level;
  float start[3], direction[3], length, radius;
};

// Reads the leaves of one interval's tree by scanning its leaf units.
std::vector<LeafPiece> ScanLeaves(const uint8_t* block, const FurIntervalView& e, uint64_t treeBytes,
                                  std::string* error, uint64_t* leafCount = nullptr) {
  std::vector<LeafPiece> out;
  if (leafCount) *leafCount = 0;
  uint64_t u = e.leafStart;
  const uint64_t units = treeBytes / 64;
  while (u < units) {
    const uint8_t* p = block + e.treeOffset + u * 64;
    uint32_t count;
    std::memcpy(&count, p + 28, 4);
    if (count == 0) {  // skipped for the page rule
      ++u;
      continue;
    }
    if (count > 8) {
      *error = "bad leaf count";
      return out;
    }
    if (leafCount) ++*leafCount;
    if (count <= 4) {
      FurLeaf4 f;
      std::memcpy(&f, p, sizeof(f));
      for (uint32_t i = 0; i < count; ++i) {
        LeafPiece q{f.piece[i] & (kFurMaxSegments - 1), f.piece[i] >> 28, (f.levels >> (4 * i)) & 15, {}, {}, 0, 0};
        for (int k = 0; k < 3; ++k) {
          q.start[k] = f.centre[k] + f.halfDiagonal * Half(f.start[k][i]);
          q.direction[k] = Half(f.direction[k][i]);
        }
        q.length = f.length[i];
        q.radius = f.radius[i];
        out.push_back(q);
      }
      u += 2;
    } else {
      FurLeaf8 f;
      std::memcpy(&f, p, sizeof(f));
      for (uint32_t i = 0; i < count; ++i) {
        LeafPiece q{f.piece[i] & (kFurMaxSegments - 1), f.piece[i] >> 28, (f.levels >> (4 * i)) & 15, {}, {}, 0, 0};
        for (int k = 0; k < 3; ++k) {
          q.start[k] = f.centre[k] + f.halfDiagonal * Half(f.start[k][i]);
          q.direction[k] = Half(f.direction[k][i]);
        }
        q.length = f.endDistance * Half(f.length[i]);
        q.radius = f.largestRadius * Half(f.radius[i]);
        out.push_back(q);
      }
      u += 3;
    }
  }
  return out;
}

void CurvePoint(const float P[4][4], float t, float out[4]) {
  const float s = 1.0f - t;
  for (int k = 0; k < 4; ++k)
    out[k] = s * s * s * P[0][k] + 3 * s * s * t * P[1][k] + 3 * s * t * t * P[2][k] + t * t * t * P[3][k];
}

// Distance of the tube point beyond the cylinder (<= 0 inside).
float Outside(const FurCylinder& c, const float p[4]) {
  float d[3] = {p[0] - c.start[0], p[1] - c.start[1], p[2] - c.start[2]};
  const float along = d[0] * c.direction[0] + d[1] * c.direction[1] + d[2] * c.direction[2];
  float radial2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - along * along;
  const float radial = std::sqrt(std::max(radial2, 0.0f)) + std::fabs(p[3]);
  return std::max({radial - c.radius, -along - std::fabs(p[3]), along + std::fabs(p[3]) - c.length});
}

TEST(FurPieces, LeafCostTable) {
  BspBuildOptions o{};
  o.CostWeights[2] = 5.0f;
  o.CostWeights[3] = 9.0f;
  const BspBox box{{0, 0, 0, 1}, {1, 1, 1, 0}};  // area 6
  struct Case {
    uint8_t four, eight;
    uint32_t n;
    double cost;
  };
  const Case cases[] = {{1, 1, 0, 0.0},       {1, 1, 1, 30.0},      {1, 1, 4, 30.0},  {1, 1, 5, 54.0},
                        {1, 1, 9, 108.0},     {1, 0, 5, 60.0},      {1, 0, 8, 60.0},  {1, 0, 9, 90.0},
                        {0, 0, 3, 54.0},      {0, 1, 3, 54.0},      {0, 0, 17, 162.0}};
  for (const Case& c : cases) {
    o.LeafFlags[0] = c.four;
    o.LeafFlags[1] = c.eight;
    EXPECT_DOUBLE_EQ(FurLeafCost(box, o, c.n), c.cost) << int(c.four) << int(c.eight) << " " << c.n;
  }
}

TEST(FurPieces, CylindersHoldTheirTubesInBothSlices) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(0.0f, 0.1f);
  for (int trial = 0; trial < 200; ++trial) {
    FurBuildSegment a{}, b{};
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 3; ++k) a.P[c][k] = u(rng), b.P[c][k] = a.P[c][k] + 0.3f * u(rng);
      a.P[c][3] = r(rng), b.P[c][3] = r(rng);
    }
    if (trial % 10 == 0) std::memcpy(a.P[3], a.P[0], 12);  // closed loop
    const bool two = trial % 2 == 1;
    const int32_t level = trial % 5;
    for (int32_t piece = 0; piece < (1 << level); ++piece) {
      const FurCylinder c = FurPieceCylinder(a, b, two, level, piece);
      const float t0 = float(piece) / float(1 << level), t1 = float(piece + 1) / float(1 << level);
      for (int s = 0; s <= 16; ++s) {
        const float t = t0 + (t1 - t0) * float(s) / 16.0f;
        for (float w : {0.0f, 0.3f, 1.0f}) {
          if (!two && w != 0.0f) continue;
          float pa[4], pb[4], p[4];
          CurvePoint(a.P, t, pa);
          CurvePoint(b.P, t, pb);
          for (int k = 0; k < 4; ++k) p[k] = pa[k] + (pb[k] - pa[k]) * w;
          ASSERT_LE(Outside(c, p), 1e-4f) << trial << " piece " << piece << " t " << t << " w " << w;
        }
      }
    }
  }
}

TEST(FurPieces, AxisExtentOfAStraightTube) {
  const float P[4][4] = {{0, 0, -1, 0.5f}, {0, 0, 0, 0.5f}, {0, 0, 1, 0.5f}, {0, 0, 2, 0.5f}};
  float zMin, zMax, d2;
  BezierAxisExtent(P, 6, &zMin, &zMax, &d2);
  EXPECT_FLOAT_EQ(zMin, -1.5f);
  EXPECT_FLOAT_EQ(zMax, 2.5f);
  EXPECT_FLOAT_EQ(d2, 0.5f);  // corners of the 1 x 1 square
}

TEST_F(FurFixture, StaticChainPlacesEveryPieceOnceAndPacksEverySegment) {
  std::mt19937 rng(11);
  std::vector<HairSegment> segs = MakeStrands(rng, 40, 5, 0.4f);
  Chain c({segs}, {{0.0f, 1.0f}});
  c.SetLevels(1, 0, 3, 0.2f);
  const HairBspOptions o = Options();
  int32_t level = -1;
  ResourceEntry* e = Build(c, o, 4, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  ASSERT_TRUE(FurBlockIsSound(block, e->size));
  FurBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  EXPECT_EQ(h.size, e->size);
  EXPECT_EQ(h.segmentCount, segs.size());
  EXPECT_EQ(h.intervalCount, 1u);
  EXPECT_GT(h.expectedCost, 0.0f);
  EXPECT_EQ(h.treeType, o.Common.TreeType);
  // The stored hash is of the block with its first 16 bytes zero.
  std::vector<uint8_t> copy(block, block + e->size);
  std::memset(copy.data(), 0, 16);
  EXPECT_EQ(CityHash128(copy.data(), copy.size()), h.hash);

  FurIntervalView v;
  std::memcpy(&v, block + 64, sizeof(v));
  EXPECT_EQ(v.start, 0.0f);
  EXPECT_EQ(v.end, 1.0f);
  EXPECT_EQ(v.treeOffset % 64, 0u);
  EXPECT_EQ(v.segmentOffset % 64, 0u);
  EXPECT_EQ(v.segmentOffset + 64 * segs.size(), e->size);

  // Packed records: a permutation of the segments, each round-tripping.
  std::vector<int> recordOf(segs.size(), -1);
  for (uint32_t slot = 0; slot < segs.size(); ++slot) {
    FurSegment f;
    std::memcpy(&f, block + v.segmentOffset + 64 * slot, 64);
    float P[4][4];
    DecodeFurSegment(f, P[0], P[1], P[2], P[3]);
    int found = -1;
    for (size_t s = 0; s < segs.size(); ++s)
      if (std::memcmp(P[0], segs[s].controlPoints[0], 12) == 0 && std::memcmp(P[3], segs[s].controlPoints[3], 12) == 0)
        found = int(s);
    ASSERT_GE(found, 0) << slot;
    ASSERT_EQ(recordOf[found], -1);
    recordOf[found] = int(slot);
    const HairSegment& src = segs[found];
    for (int cp = 0; cp < 4; ++cp)
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(P[cp][k], src.controlPoints[cp][k], 2e-3f);
    EXPECT_EQ(f.curveId, src.sliceIndex - int32_t(src.IndexInStrand()));
    EXPECT_EQ(f.materialId, src.MaterialId());
    EXPECT_EQ(Half(f.shape), 0.75f);
  }

  // Leaves: every piece of every segment exactly once, with a cylinder
  // around its tube.
  std::string error;
  const uint64_t treeBytes = v.segmentOffset - v.treeOffset;
  std::vector<LeafPiece> pieces = ScanLeaves(block, v, treeBytes, &error);
  ASSERT_TRUE(error.empty()) << error;
  std::map<std::pair<int, uint32_t>, int> seen;
  std::vector<uint32_t> levelOf(segs.size(), 99);
  for (const LeafPiece& q : pieces) {
    auto it = std::find(recordOf.begin(), recordOf.end(), int(q.number));
    ASSERT_NE(it, recordOf.end());
    const int s = int(it - recordOf.begin());
    ++seen[{s, q.piece}];
    if (levelOf[s] == 99) levelOf[s] = q.level;
    EXPECT_EQ(levelOf[s], q.level);
    const FurCylinder cyl{{q.start[0], q.start[1], q.start[2]}, {q.direction[0], q.direction[1], q.direction[2]},
                          q.length, q.radius};
    float P[4][4];
    std::memcpy(P, segs[s].controlPoints, sizeof(P));
    const float t0 = float(q.piece) / float(1 << q.level), t1 = float(q.piece + 1) / float(1 << q.level);
    for (int k = 0; k <= 8; ++k) {
      float p[4];
      CurvePoint(P, t0 + (t1 - t0) * float(k) / 8.0f, p);
      // Half-precision rows: a small slack against the leaf's extent.
      EXPECT_LE(Outside(cyl, p), 0.02f) << s << " piece " << q.piece;
    }
  }
  bool subdivided = false;
  for (size_t s = 0; s < segs.size(); ++s) {
    ASSERT_LE(levelOf[s], 3u);
    subdivided |= levelOf[s] > 0;
    for (uint32_t p = 0; p < (1u << levelOf[s]); ++p) EXPECT_EQ((seen[{int(s), p}]), 1) << s << " " << p;
  }
  EXPECT_TRUE(subdivided);
  EXPECT_EQ(pieces.size(), seen.size());
}

TEST_F(FurFixture, SubdivisionOffGivesOnePiecePerSegmentAndMinimumLevelsHold) {
  std::mt19937 rng(3);
  std::vector<HairSegment> segs = MakeStrands(rng, 10, 3, 0.01f);  // short segments
  for (int minLevel : {0, 2}) {
    Chain c({segs}, {{0.0f, 1.0f}});
    c.SetLevels(minLevel > 0 ? 1 : 0, minLevel, 4, 1e30f);
    int32_t level = -1;
    ResourceEntry* e = Build(c, Options(), 2, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    const auto* block = static_cast<const uint8_t*>(e->data);
    FurIntervalView v;
    std::memcpy(&v, block + 64, sizeof(v));
    std::string error;
    std::vector<LeafPiece> pieces = ScanLeaves(block, v, v.segmentOffset - v.treeOffset, &error);
    ASSERT_TRUE(error.empty());
    EXPECT_EQ(pieces.size(), segs.size() << minLevel);
    for (const LeafPiece& q : pieces) EXPECT_EQ(q.level, uint32_t(minLevel));
    rm_.DestroyAll();
  }
}

TEST_F(FurFixture, SameBytesWithAnyTeamSize) {
  std::mt19937 rng(8);
  std::vector<HairSegment> a = MakeStrands(rng, 60, 4, 0.5f);
  std::vector<HairSegment> b = a;
  for (HairSegment& s : b)
    for (auto& p : s.controlPoints) p[1] += 0.5f;
  Chain c({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  c.SetLevels(1, 0, 2, 0.3f);
  std::vector<uint8_t> reference;
  for (int threads : {1, 4, 16}) {
    int32_t level = -1;
    ResourceEntry* e = Build(c, Options(), threads, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    const auto* p = static_cast<const uint8_t*>(e->data);
    std::vector<uint8_t> bytes(p, p + e->size);
    FurBlockHeader h;
    std::memcpy(&h, p, sizeof(h));
    EXPECT_EQ(h.intervalCount, 2u);
    if (reference.empty()) reference = bytes;
    EXPECT_EQ(bytes, reference) << threads;
    rm_.DestroyAll();
  }
}

TEST_F(FurFixture, ChainChecksRefuseBadInput) {
  std::mt19937 rng(1);
  std::vector<HairSegment> segs = MakeStrands(rng, 4, 2, 0.3f);
  {
    // Second mesh with two slices against the first's three.
    Chain first({segs, segs, segs}, {{0, 0.3f}, {0.3f, 0.6f}, {0.6f, 1}});
    Chain second({segs, segs}, {{0, 0.3f}, {0.3f, 0.6f}});
    first.mesh.next = &second.mesh;
    int32_t level = 0;
    EXPECT_EQ(Build(first, Options(), 2, &level), nullptr);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(rm_.Count(), 0u);
  }
  {
    // Same count, another time.
    Chain first({segs, segs}, {{0, 0.5f}, {0.5f, 1}});
    Chain second({segs, segs}, {{0, 0.5f}, {0.5f, 0.9f}});
    first.mesh.next = &second.mesh;
    int32_t level = 0;
    EXPECT_EQ(Build(first, Options(), 2, &level), nullptr);
    EXPECT_EQ(level, 2);
  }
  {
    Chain empty({std::vector<HairSegment>{}}, {{0, 1}});
    int32_t level = 0;
    EXPECT_EQ(Build(empty, Options(), 2, &level), nullptr);
    EXPECT_EQ(level, 4);
  }
  {
    Chain negative({segs}, {{0, 1}});
    negative.mesh.numSegments = -5;
    int32_t level = 0;
    EXPECT_EQ(Build(negative, Options(), 2, &level), nullptr);
    EXPECT_EQ(level, 2);
  }
}

TEST_F(FurFixture, OutsideSegmentIndicesAreRefusedNotFollowed) {
  std::mt19937 rng(2);
  std::vector<HairSegment> segs = MakeStrands(rng, 6, 3, 0.3f);
  segs[1].sliceIndex = 1 << 30;
  segs[2].prevSegment = -7777;
  segs[3].nextSegment = 99999;
  segs[4].sliceIndex = -3;
  Chain c({segs}, {{0, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, Options(), 3, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  FurIntervalView v;
  std::memcpy(&v, block + 64, sizeof(v));
  for (uint32_t slot = 0; slot < segs.size(); ++slot) {
    FurSegment f;
    std::memcpy(&f, block + v.segmentOffset + 64 * slot, 64);
    EXPECT_GE(f.curveId, -1);
    EXPECT_LT(f.curveId, int32_t(segs.size()));
  }
}

TEST_F(FurFixture, FullEntryMakesRecordsForMastersAndInstances) {
  std::mt19937 rng(4);
  std::vector<HairSegment> segs = MakeStrands(rng, 20, 3, 0.3f);
  ModelList models;
  MasterTable masters;
  Chain instance({}, {});
  instance.mesh.geometryId = 7;
  instance.mesh.objectId = 3;
  int32_t level = 0;
  // Before its master: refused, nothing added.
  EXPECT_EQ(BuildMeshBsp_SlicedFurMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), nullptr);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(models.count, 0u);

  Chain c({segs}, {{0, 1}});
  c.mesh.motionSegments = 3;
  c.mesh.clientKey = 42;
  c.mesh.objectId = 2;
  c.mesh.geometryId = 7;
  level = -1;
  ResourceEntry* geometry = BuildMeshBsp_SlicedFurMesh(Options(), &models, &masters, &c.mesh, 4, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(geometry, nullptr);
  ASSERT_EQ(models.count, 1u);
  const ModelRecord* r = models.head;
  EXPECT_EQ(r->geometry, geometry);
  EXPECT_EQ(masters.Find(7), r);
  EXPECT_EQ(r->kind, ModelKindByte(ModelKind::Hair));
  EXPECT_EQ(r->clientKey, 42u);
  EXPECT_EQ(r->objectId, 2);
  EXPECT_EQ(r->sliceCount, 1);  // static hair: the slices merge
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  // The curves, not their control hulls.
  for (const HairSegment& s : segs) {
    for (int j = 0; j <= 32; ++j) {
      float p[4];
      CurvePoint(s.controlPoints, float(j) / 32.0f, p);
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k] - p[3]), hi[k] = std::max(hi[k], p[k] + p[3]);
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(r->boxMin[k], lo[k] + 1e-4f);
    EXPECT_GE(r->boxMax[k], hi[k] - 1e-4f);
  }

  // Now the instance shares the master's geometry, under its own transform.
  TrackOpRecord move = DefaultTrackOpRecord();
  move.Kind = 13;  // static translate
  move.Payload[0] = 100.0f;
  move.Payload[1] = 0.0f;
  move.Payload[2] = 0.0f;
  move.Payload[3] = 1.0f;
  instance.mesh.transformSamples = &move;
  instance.mesh.numTransformSamples = 1;
  level = -1;
  EXPECT_EQ(BuildMeshBsp_SlicedFurMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), geometry);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(models.count, 2u);
  EXPECT_EQ(models.head->geometry, geometry);
  EXPECT_EQ(models.head->objectId, 3);
  EXPECT_EQ(models.head->next, r);
  EXPECT_NEAR(models.head->boxMin[0], r->boxMin[0] + 100.0f, 1e-3f);
  models.Clear();
  EXPECT_EQ(models.count, 0u);
}

TEST_F(FurFixture, SlicesBeyondTheShutterCollapseAndTrailingIntervalsGetNoTree) {
  std::mt19937 rng(6);
  std::vector<HairSegment> a = MakeStrands(rng, 8, 2, 0.3f);
  Chain c({a, a, a, a}, {{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 2.0f}, {2.0f, 3.0f}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, Options(), 2, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  ASSERT_TRUE(FurBlockIsSound(block, e->size));
  FurBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  // [1, 1] inside [0.5, 1] is dropped unless it is the last slice.
  ASSERT_EQ(h.intervalCount, 3u);
  const float times[3][2] = {{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 1.0f}};
  for (uint32_t i = 0; i < 3; ++i) {
    FurIntervalView v;
    std::memcpy(&v, block + 64 + 64 * i, sizeof(v));
    EXPECT_EQ(v.start, times[i][0]);
    EXPECT_EQ(v.end, times[i][1]);
    if (i < 2) {
      EXPECT_GT(v.segmentOffset, v.treeOffset) << i;
    } else {
      EXPECT_EQ(v.segmentOffset, v.treeOffset);  // bounds only
      EXPECT_LE(v.boxMin[0], v.boxMax[0]);
    }
  }
}

// Records what the split rules see while each interval's tree is built.
class SliceWatchingBuilder final : public BspCreator_SlicedFurMesh {
 public:
  using BspCreator_SlicedFurMesh::BspCreator_SlicedFurMesh;
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context, BspBuildResult* result,
                       int32_t* level) override {
    const auto* info = static_cast<const bspFurExInfo*>(context);
    seen.push_back({rules.slices, FurSlicePair{info->startSegments, info->endSegments}});
    BspCreator_SlicedFurMesh::AssignLeafUnits(root, counter, context, result, level);
  }
  std::vector<std::pair<FurSlicePair, FurSlicePair>> seen;
};

TEST_F(FurFixture, SplitRulesSeeEachIntervalsOwnSlices) {
  std::mt19937 rng(9);
  std::vector<HairSegment> a = MakeStrands(rng, 30, 3, 0.4f), b = a, d = a;
  for (HairSegment& h : b)
    for (auto& p : h.controlPoints) p[0] += 0.3f;
  for (HairSegment& h : d)
    for (auto& p : h.controlPoints) p[1] -= 0.2f;
  SliceWatchingBuilder builder(Options());
  {
    // Two moving intervals with trees; the trailing one gets bounds only.
    Chain c({a, b, d}, {{0.0f, 0.25f}, {0.25f, 0.5f}, {0.5f, 1.0f}});
    int32_t level = -1;
    ASSERT_NE(builder.BuildGeometry(&c.mesh, 2, &level, nullptr), nullptr);
    ASSERT_EQ(level, 0);
    ASSERT_EQ(builder.seen.size(), 2u);
    for (const auto& [rules, info] : builder.seen) {
      EXPECT_EQ(rules.start, info.start);
      EXPECT_EQ(rules.end, info.end);
      EXPECT_NE(rules.start, rules.end);
    }
    EXPECT_EQ(builder.seen[1].first.start, builder.seen[0].first.end);
    EXPECT_EQ(builder.rules.slices.start, nullptr);  // the arrays are gone after the build
  }
  builder.seen.clear();
  {
    Chain c({a}, {{0.0f, 1.0f}});
    int32_t level = -1;
    ASSERT_NE(builder.BuildGeometry(&c.mesh, 2, &level, nullptr), nullptr);
    ASSERT_EQ(builder.seen.size(), 1u);
    EXPECT_EQ(builder.seen[0].first.start, builder.seen[0].second.start);
    EXPECT_EQ(builder.seen[0].first.end, builder.seen[0].first.start);  // static: one curve per piece
  }
}

TEST_F(FurFixture, MaterialIdsBeyondTheRecordAreRefused) {
  std::mt19937 rng(9);
  std::vector<HairSegment> segs = MakeStrands(rng, 3, 1, 0.3f);
  segs[1].materialAndIndex = 0x12345;  // 17 bits
  Chain c({segs}, {{0, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, Options(), 1, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  FurIntervalView v;
  std::memcpy(&v, block + 64, sizeof(v));
  int empty = 0;
  for (uint32_t slot = 0; slot < segs.size(); ++slot) {
    FurSegment f;
    std::memcpy(&f, block + v.segmentOffset + 64 * slot, 64);
    if (f.radiusScale == 0.0f && f.materialId == 0 && f.firstEnd[0] == 0.0f) ++empty;
    EXPECT_NE(f.materialId, 0x2345);
  }
  EXPECT_EQ(empty, 1);
}

// Walks the wide nodes of one interval's tree: every leaf is reached once
// and every child box holds the tubes of the pieces below it.
struct TreeWalk {
  const uint8_t* tree;
  uint64_t units;
  uint32_t leafStart;
  const std::vector<HairSegment>* segs;
  const std::vector<int>* segmentOfNumber;
  std::map<uint64_t, int> leafVisits;
  std::string error;
  int32_t maxDepth = 0;

  void Fail(const std::string& why) {
    if (error.empty()) error = why;
  }
  // The union of the tube boxes below `unit`.
  BspBox Visit(uint64_t unit, int32_t depth, bool byteKinds) {
    BspBox box = kBspEmptyBox;
    if (unit >= units || depth > 40) {
      Fail("unit outside the tree");
      return box;
    }
    const uint8_t* p = tree + unit * 64;
    if (unit >= leafStart) {
      ++leafVisits[unit];
      maxDepth = std::max(maxDepth, depth);
      uint32_t count;
      std::memcpy(&count, p + 28, 4);
      const uint32_t* words = reinterpret_cast<const uint32_t*>(p + (count > 4 ? 160 : 112));
      uint32_t levels;
      std::memcpy(&levels, p + 24, 4);
      for (uint32_t i = 0; i < count && i < 8; ++i) {
        const uint32_t number = words[i] & (kFurMaxSegments - 1), piece = words[i] >> 28;
        if (number >= segmentOfNumber->size()) {
          Fail("bad segment number");
          continue;
        }
        const HairSegment& h = (*segs)[(*segmentOfNumber)[number]];
        float lo[4], hi[4];
        TubePieceBounds(h.controlPoints, int32_t((levels >> (4 * i)) & 15), int32_t(piece), lo, hi);
        for (int k = 0; k < 3; ++k) box.Min[k] = std::min(box.Min[k], lo[k]), box.Max[k] = std::max(box.Max[k], hi[k]);
      }
      return box;
    }
    uint32_t word;
    std::memcpy(&word, p, 4);
    const BspNodeKind kind = !byteKinds     ? BspNodeKind::Wide4Float
                             : (word >> 31) ? BspNodeKind::Wide4Byte
                                            : BspNodeKind::Wide8Byte;
    const int32_t k = BspChildCountOfKind(kind);
    for (int32_t j = 0; j < k; ++j) {
      float mn[3], mx[3];
      uint64_t child = 0;
      bool empty = false;
      if (kind == BspNodeKind::Wide4Float) {
        const auto* n = reinterpret_cast<const Wide4Float*>(p);
        mn[0] = n->MinX[j], mx[0] = n->MaxX[j], mn[1] = n->MinY[j], mx[1] = n->MaxY[j], mn[2] = n->MinZ[j],
        mx[2] = n->MaxZ[j];
        child = n->Child[j];
        empty = child == 0;
      } else if (kind == BspNodeKind::Wide4Byte) {
        const auto* n = reinterpret_cast<const Wide4Byte*>(p);
        const uint8_t* q[6] = {n->MinX, n->MaxX, n->MinY, n->MaxY, n->MinZ, n->MaxZ};
        child = n->Child[j];
        empty = child == 0;
        for (int a = 0; a < 3; ++a) {
          mn[a] = std::fma(-n->Scale[a], float(q[2 * a][j]), n->Origin[a]);
          mx[a] = std::fma(-n->Scale[a], float(q[2 * a + 1][j]), n->Origin[a]);
        }
      } else {
        const auto* n = reinterpret_cast<const Wide8Byte*>(p);
        const uint8_t* q[6] = {n->MinX, n->MaxX, n->MinY, n->MaxY, n->MinZ, n->MaxZ};
        empty = q[0][j] == 255 && q[1][j] == 0;
        child = BspWide8ByteChildUnit(unit, uint32_t(j));
        for (int a = 0; a < 3; ++a) {
          mn[a] = std::fma(n->Scale, float(q[2 * a][j]), n->Origin[a]);
          mx[a] = std::fma(n->Scale, float(q[2 * a + 1][j]), n->Origin[a]);
        }
      }
      if (empty) continue;
      const BspBox sub = Visit(child, depth + 1, byteKinds);
      for (int a = 0; a < 3; ++a) {
        const float tol = 1e-5f * std::max({1.0f, std::fabs(sub.Min[a]), std::fabs(sub.Max[a])});
        if (mn[a] > sub.Min[a] + tol || mx[a] < sub.Max[a] - tol) Fail("child box misses its subtree");
      }
      BspBoxMerge(box, sub);
    }
    return box;
  }
};

TEST_F(FurFixture, ChildBoxesHoldTheirTubesForFloatAndByteNodes) {
  std::mt19937 rng(14);
  std::vector<HairSegment> segs = MakeStrands(rng, 120, 4, 0.4f);
  for (int32_t type : {0, 3}) {
    SCOPED_TRACE(type);
    Chain c({segs}, {{0.0f, 1.0f}});
    c.SetLevels(1, 0, 2, 0.3f);
    int32_t level = -1;
    ResourceEntry* e = Build(c, Options(type, 2), 4, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    const auto* block = static_cast<const uint8_t*>(e->data);
    FurIntervalView v;
    std::memcpy(&v, block + 64, sizeof(v));
    // Record number -> segment, from the packed end points.
    std::vector<int> segmentOfNumber(segs.size(), -1);
    for (uint32_t slot = 0; slot < segs.size(); ++slot) {
      FurSegment f;
      std::memcpy(&f, block + v.segmentOffset + 64 * slot, 64);
      for (size_t s = 0; s < segs.size(); ++s)
        if (std::memcmp(f.firstEnd, segs[s].controlPoints[0], 12) == 0 &&
            std::memcmp(f.secondEnd, segs[s].controlPoints[3], 12) == 0)
          segmentOfNumber[slot] = int(s);
      ASSERT_GE(segmentOfNumber[slot], 0);
    }
    TreeWalk w{block + v.treeOffset, (v.segmentOffset - v.treeOffset) / 64, v.leafStart, &segs, &segmentOfNumber,
               {}, {}, 0};
    const uint64_t root = (v.rootOffset - v.treeOffset) / 64;
    ASSERT_LT(root, v.leafStart);
    w.Visit(root, 0, type != 0);
    EXPECT_TRUE(w.error.empty()) << w.error;
    EXPECT_LE(w.maxDepth, 24);
    std::string scanError;
    uint64_t scanned = 0;
    const std::vector<LeafPiece> pieces =
        ScanLeaves(block, v, v.segmentOffset - v.treeOffset, &scanError, &scanned);
    ASSERT_TRUE(scanError.empty());
    uint64_t leaves = 0;
    for (const auto& [unit, visits] : w.leafVisits) {
      EXPECT_EQ(visits, 1) << unit;
      ++leaves;
    }
    EXPECT_GT(leaves, 1u);
    EXPECT_EQ(leaves, scanned);  // no leaf outside the tree
    EXPECT_GE(pieces.size(), segs.size());
    rm_.DestroyAll();
  }
}

class StopAtPoll final : public NullCallback {
 public:
  bool PollAbort(int32_t* state) override {
    if (state) *state = 0;
    return true;
  }
};

TEST_F(FurFixture, StopRequestLeavesNoBlock) {
  std::mt19937 rng(15);
  std::vector<HairSegment> segs = MakeStrands(rng, 10, 2, 0.3f);
  Chain c({segs}, {{0, 1}});
  StopAtPoll stop;
  BspCreator_SlicedFurMesh b(Options());
  int32_t level = 0;
  EXPECT_EQ(b.BuildGeometry(&c.mesh, 2, &level, &stop), nullptr);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(rm_.Count(), 0u);
}

TEST_F(FurFixture, AllocationFailuresGiveLevelFourAndNoBlock) {
  std::mt19937 rng(16);
  std::vector<HairSegment> segs = MakeStrands(rng, 30, 3, 0.3f);
  Chain c({segs, segs}, {{0, 0.5f}, {0.5f, 1}});
  int failed = 0;
  for (uint64_t nth : {1ull, 2ull, 3ull, 4ull, 6ull, 9ull, 15ull}) {
    SCOPED_TRACE(nth);
    BspCreator_SlicedFurMesh b(Options());
    int32_t level = 0;
    const uint64_t before = platform::InjectedAllocationFailures();
    platform::FailNthAllocation(nth);
    ResourceEntry* e = b.BuildGeometry(&c.mesh, 3, &level, nullptr);
    platform::FailNthAllocation(0);
    if (platform::InjectedAllocationFailures() == before) continue;
    ++failed;
    if (level == 0) {
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(FurBlockIsSound(static_cast<const uint8_t*>(e->data), e->size));
    } else {
      EXPECT_EQ(level, 4);
      EXPECT_EQ(e, nullptr);
    }
    rm_.DestroyAll();
  }
  EXPECT_GT(failed, 3);
}

TEST_F(FurFixture, DamagedBlocksAreRecognised) {
  std::mt19937 rng(17);
  std::vector<HairSegment> segs = MakeStrands(rng, 12, 2, 0.3f);
  Chain c({segs, segs}, {{0, 0.5f}, {0.5f, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, Options(), 2, &level);
  ASSERT_NE(e, nullptr);
  const std::vector<uint8_t> good(static_cast<const uint8_t*>(e->data), static_cast<const uint8_t*>(e->data) + e->size);
  ASSERT_TRUE(FurBlockIsSound(good.data(), good.size()));
  EXPECT_FALSE(FurBlockIsSound(good.data(), good.size() - 64));
  EXPECT_FALSE(FurBlockIsSound(good.data(), 40));
  EXPECT_FALSE(FurBlockIsSound(nullptr, 0));
  struct Patch {
    size_t offset;
    uint64_t value;
    int bytes;
  };
  const Patch patches[] = {
      {24, 0, 4},                 // no segments
      {24, 1000000, 4},           // more segments than the block holds
      {28, 0, 4},                 // no intervals
      {28, 0x7FFFFFFF, 4},        // more entries than the block holds
      {64 + 48, 1ull << 40, 8},   // segment records outside
      {64 + 48, 64 + 1, 8},       // not on a line
      {64 + 32, 1ull << 40, 8},   // tree outside
      {64 + 40, 0, 8},            // root before the tree
      {64 + 56, 0xFFFFFFF, 4},    // leaves beyond the tree
      {128 + 48, 1ull << 40, 8},  // second entry
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + p.offset, &p.value, p.bytes);
    EXPECT_FALSE(FurBlockIsSound(bad.data(), bad.size())) << p.offset << " " << p.value;
  }
}

TEST_F(FurFixture, PageRuleKeepsLeavesInsideOnePage) {
  std::mt19937 rng(18);
  std::vector<HairSegment> segs = MakeStrands(rng, 150, 4, 0.4f);
  Chain c({segs}, {{0.0f, 1.0f}});
  c.SetLevels(1, 0, 2, 0.3f);
  HairBspOptions o = Options();
  o.Common.PageRule = 1;
  int32_t level = -1;
  ResourceEntry* e = Build(c, o, 4, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  FurIntervalView v;
  std::memcpy(&v, block + 64, sizeof(v));
  const uint64_t units = (v.segmentOffset - v.treeOffset) / 64;
  uint64_t u = v.leafStart, leaves = 0, pieces = 0;
  while (u < units) {
    uint32_t count;
    std::memcpy(&count, block + v.treeOffset + u * 64 + 28, 4);
    if (count == 0) {
      ++u;
      continue;
    }
    const uint64_t size = count > 4 ? 3 : 2;
    EXPECT_EQ(u / 64, (u + size - 1) / 64) << u;
    ++leaves;
    pieces += count;
    u += size;
  }
  EXPECT_GT(leaves, 64u);
  EXPECT_GE(pieces, segs.size());
}

TEST_F(FurFixture, GeometryKeySeesEveryInput) {
  std::mt19937 rng(19);
  std::vector<HairSegment> segs = MakeStrands(rng, 5, 2, 0.3f);
  Chain base({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  BspCreator_SlicedFurMesh b(Options());
  const Hash128 k0 = b.GeometryKey(&base.mesh);
  EXPECT_EQ(b.GeometryKey(&base.mesh), k0);
  std::vector<Hash128> keys;
  {
    Chain c({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
    c.slices[1].data[3].controlPoints[2][1] += 1e-3f;
    keys.push_back(b.GeometryKey(&c.mesh));
  }
  {
    Chain c({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
    c.slices[0].data[0].materialAndIndex ^= 1;
    keys.push_back(b.GeometryKey(&c.mesh));
  }
  {
    Chain c({segs, segs}, {{0.0f, 0.5f}, {0.5f, 0.9f}});
    keys.push_back(b.GeometryKey(&c.mesh));
  }
  {
    Chain c({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
    c.SetLevels(1, 0, 2, 0.5f);
    keys.push_back(b.GeometryKey(&c.mesh));
  }
  {
    Chain c({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
    Chain more({segs, segs}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
    c.mesh.next = &more.mesh;
    keys.push_back(b.GeometryKey(&c.mesh));
  }
  {
    BspCreator_SlicedFurMesh other(Options(0, 1));
    keys.push_back(other.GeometryKey(&base.mesh));
  }
  gFrame.ShutterClose = 0.75f;
  keys.push_back(b.GeometryKey(&base.mesh));
  gFrame.ShutterClose = 1.0f;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NE(keys[i], k0) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
}

TEST_F(FurFixture, ExpectedCostFollowsTheLeafStatistics) {
  std::mt19937 rng(20);
  std::vector<HairSegment> a = MakeStrands(rng, 40, 3, 0.4f);
  Chain c({a, a, a}, {{0.0f, 0.25f}, {0.25f, 0.75f}, {0.75f, 1.0f}});
  const HairBspOptions o = Options();
  BspCreator_SlicedFurMesh b(o);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&c.mesh, 2, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  FurBlockHeader h;
  std::memcpy(&h, e->data, sizeof(h));
  const BspBuildStats& st = b.stats;
  const double n = double(st.LeafCounters[0]) + st.LeafCounters[1] + st.LeafCounters[2];
  ASSERT_GT(n, 0.0);
  EXPECT_EQ(st.LeafCounters[0], 0);
  // Every interval but the last has a successor; the last has none.
  const float* C = o.Common.CostWeights;
  double expected = 0.0;
  for (double dt : {0.25, 0.5}) {
    expected += st.LeafDepthSum / n * dt * C[0] + st.LeafCounters[1] * dt * C[2] / n +
                st.LeafCounters[2] * dt * C[3] / n;
  }
  EXPECT_NEAR(h.expectedCost, expected, 1e-4 * expected);
  EXPECT_EQ(h.intervalCount, 3u);
}

// Whether the log got a line of that kind (0 error, 1 warning, 2 info)
// containing the text.
bool Logged(RecordingCallback& log, int kind, const std::u16string& text) {
  for (const auto& r : log.Reports())
    if (r.kind == kind && r.text.find(text) != std::u16string::npos) return true;
  return false;
}

TEST_F(FurFixture, RefusalsAreLoggedWithTheirMessages) {
  RecordingCallback log;
  testing::internal::CaptureStderr();
  gVemoLog.SetCallback(&log);
  std::mt19937 rng(21);
  std::vector<HairSegment> segs = MakeStrands(rng, 3, 2, 0.3f);
  int32_t level = 0;
  {
    Chain first({segs, segs}, {{0, 0.5f}, {0.5f, 1}});
    Chain second({segs}, {{0, 0.5f}});
    first.mesh.next = &second.mesh;
    EXPECT_EQ(Build(first, Options(), 1, &level), nullptr);
  }
  {
    Chain empty({std::vector<HairSegment>{}}, {{0, 1}});
    EXPECT_EQ(Build(empty, Options(), 1, &level), nullptr);
  }
  ModelList models;
  MasterTable masters;
  Chain instance({}, {});
  EXPECT_EQ(BuildMeshBsp_SlicedFurMesh(Options(), &models, &masters, &instance.mesh, 1, &level, nullptr), nullptr);
  {
    segs[0].materialAndIndex = 0x10000;
    Chain c({segs}, {{0, 1}});
    EXPECT_NE(BuildMeshBsp_SlicedFurMesh(Options(), &models, &masters, &c.mesh, 1, &level, nullptr), nullptr);
  }
  gVemoLog.SetCallback(nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Logged(log, 0, u"BSP Creator: different time slices for a model chain"));
  EXPECT_TRUE(Logged(log, 0, u"BSP Creator: Memory allocation fail"));
  EXPECT_TRUE(Logged(log, 0, u"  An instance without master geometry"));
  EXPECT_TRUE(Logged(log, 2, u"  Contains geometry"));
  EXPECT_TRUE(Logged(log, 1, u"does not fit a hair segment"));
  models.Clear();
}

using FurCache = buildtest::BlockCacheFixture;

TEST_F(FurCache, SameChainFindsItsStoredBlock) {
  std::mt19937 rng(12);
  std::vector<HairSegment> segs = MakeStrands(rng, 10, 2, 0.3f);
  Chain c({segs}, {{0, 1}});
  const HairBspOptions o = Options();
  HairBspOptions other = o;
  other.ItemMarginSmallest += 0.5f;
  ExpectStoredBlockFound<BspCreator_SlicedFurMesh>(o, other, &c.mesh);
}

}  // namespace
