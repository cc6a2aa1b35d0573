// Particle geometry blocks: every particle sits in exactly one leaf of the
// right width and format, empty and refused records become the empty
// particle, outside counts are checked, and the block is the same with any
// team size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/scene/CacheFolderFixture.h"

namespace {

std::vector<SphereParticle> MakeParticles(std::mt19937& rng, int n, int32_t material = 3) {
  std::uniform_real_distribution<float> u(-5.0f, 5.0f), r(0.01f, 0.2f);
  std::vector<SphereParticle> out(n);
  for (SphereParticle& p : out) {
    for (float& c : p.position) c = u(rng);
    p.radius = r(rng);
    p.materialId = material;
  }
  return out;
}

using Chain = buildtest::SprSliceChain;

ParticleBspOptions Options(int32_t type = 0, int32_t level = 2) {
  SceneBspOptionsSet set;
  InitQualityPreset(set, type, level);
  return set.Particle;
}

class SprFixture : public buildtest::BuilderFixture {
 protected:
  ResourceEntry* Build(const Chain& c, int32_t threads, int32_t* level, const ParticleBspOptions& o = Options()) {
    BspCreator_SlicedSprMesh b(o);
    return b.BuildGeometry(&c.mesh, threads, level, nullptr);
  }
};

struct LeafSphere {
  float start[4];  // x, y, z, stored radius
  float end[4];
  float values[3];
  int32_t material;
  bool records, moving, eight;
  uint32_t leaf;
};

// Walks the leaf regions of one interval back to back, as the bounds pass does.
std::vector<LeafSphere> ScanLeaves(const uint8_t* block, const SprIntervalView& e, bool moving, std::string* error,
                                   uint32_t* leafCount) {
  std::vector<LeafSphere> out;
  *leafCount = 0;
  uint64_t unit = e.leafStart;
  for (int kind = 0; kind < 2; ++kind) {
    const uint32_t L = kind == 0 ? 8 : 4;
    const uint64_t end = kind == 0 ? e.eightLeafEnd : e.fourLeafEnd;
    const uint64_t part = L / 4;
    while (unit < end) {
      const float* f = reinterpret_cast<const float*>(block + e.treeOffset + unit * 64);
      bool records = false;
      for (uint32_t k = 0; k < L; ++k) records |= f[3 * L + k] < 0.0f;
      const uint64_t size = part * (1 + (moving ? 1 : 0) + (records ? 1 : 0));
      if (unit + size > end) {
        *error = "leaf runs past its region";
        return out;
      }
      const float* endRows = moving ? f + 4 * L : f;
      const float* rec = f + (moving ? 8 : 4) * L;
      for (uint32_t i = 0; i < L; ++i) {
        LeafSphere s{};
        for (int k = 0; k < 4; ++k) s.start[k] = f[k * L + i], s.end[k] = endRows[k * L + i];
        if (records) {
          std::memcpy(s.values, rec + 4 * i, 12);
          std::memcpy(&s.material, rec + 4 * i + 3, 4);
        }
        s.records = records;
        s.moving = moving;
        s.eight = L == 8;
        s.leaf = *leafCount;
        out.push_back(s);
      }
      ++*leafCount;
      unit += size;
    }
  }
  return out;
}

SprIntervalView Interval(const uint8_t* block, uint32_t i) {
  SprIntervalView v;
  std::memcpy(&v, block + 64 + 64 * i, sizeof(v));
  return v;
}

// The lane holding that start position, or null.
const LeafSphere* Find(const std::vector<LeafSphere>& lanes, const float* p, int* hits) {
  const LeafSphere* found = nullptr;
  *hits = 0;
  for (const LeafSphere& s : lanes)
    if (std::memcmp(s.start, p, 12) == 0) found = &s, ++*hits;
  return found;
}

TEST(SprLeaves, FormatSizes) {
  const uint32_t sizes[8] = {64, 128, 128, 256, 128, 256, 192, 384};
  for (uint32_t f = 0; f < kSprLeafFormatCount; ++f) {
    const SprLeafFormat format = SprLeafFormatFrom(f & 1, f & 2, f & 4);
    EXPECT_EQ(SprLeafFormatIndex(format), f);
    EXPECT_EQ(SprLeafBytes(format), sizes[f]) << f;
  }
  EXPECT_EQ(SprLeafBytes(SprLeafFormat::FourStaticPlain), 64u);
  EXPECT_EQ(SprLeafBytes(SprLeafFormat::EightMoving), 384u);
}

TEST(SprLeaves, CommonMaterialTable) {
  auto p = [](int32_t id) {
    SphereParticle s{};
    s.materialId = id;
    return s;
  };
  struct Case {
    std::vector<int32_t> ids;
    int32_t common;
  };
  const Case cases[] = {{{5, 6}, 5}, {{-1, 7, 8}, 7}, {{-1, -1}, -1}, {{}, -1}, {{0, -1}, 0}};
  for (const Case& c : cases) {
    std::vector<SphereParticle> v;
    for (int32_t id : c.ids) v.push_back(p(id));
    EXPECT_EQ(SprCommonMaterial(v.data(), v.size()), c.common);
  }
}

TEST(SprLeaves, ExtentAlongAxesAndOtherDirections) {
  bspSprEx it{};
  it.box = {{-1, -2, -3, 1}, {4, 5, 6, 0}};
  it.centre[0] = 1, it.centre[1] = 1, it.centre[2] = 1;
  it.radius = 0.5f;
  const float origin[3] = {1, 2, 3};
  const float axes[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const float expected[3][2] = {{-2, 3}, {-4, 3}, {-6, 3}};
  for (int a = 0; a < 3; ++a) {
    float lo, hi;
    bspSprEx::ExtentAlong(it, origin, axes[a], &lo, &hi);
    EXPECT_EQ(lo, expected[a][0]);
    EXPECT_EQ(hi, expected[a][1]);
  }
  const float d[4] = {0.6f, 0.8f, 0.0f, 0.0f};
  float lo, hi;
  bspSprEx::ExtentAlong(it, origin, d, &lo, &hi);
  const float p = 0.0f * 0.6f + -1.0f * 0.8f;
  EXPECT_FLOAT_EQ(lo, p - 0.5f);
  EXPECT_FLOAT_EQ(hi, p + 0.5f);
}

TEST_F(SprFixture, StaticChainPlacesEveryParticleOnceInPlainLeaves) {
  std::mt19937 rng(11);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 500);
  Chain c({ps}, {{0.0f, 1.0f}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, 4, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  ASSERT_TRUE(SprBlockIsSound(block, e->size));
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  EXPECT_EQ(h.size, e->size);
  EXPECT_EQ(h.intervalCount, 1u);
  EXPECT_EQ(h.commonMaterial, 3);
  EXPECT_GT(h.expectedCost, 0.0f);
  std::vector<uint8_t> copy(block, block + e->size);
  std::memset(copy.data(), 0, 16);
  EXPECT_EQ(CityHash128(copy.data(), copy.size()), h.hash);

  const SprIntervalView v = Interval(block, 0);
  EXPECT_EQ(v.treeOffset % 64, 0u);
  EXPECT_EQ(v.treeOffset + 64ull * v.fourLeafEnd, e->size);
  std::string error;
  uint32_t leaves = 0;
  const std::vector<LeafSphere> lanes = ScanLeaves(block, v, false, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  for (const LeafSphere& s : lanes) EXPECT_FALSE(s.records);
  // Every particle once, at its own place; every other lane zero.
  uint32_t used = 0;
  for (const SphereParticle& p : ps) {
    int hits = 0;
    const LeafSphere* s = Find(lanes, p.position, &hits);
    ASSERT_EQ(hits, 1);
    EXPECT_EQ(s->start[3], p.radius);
    ++used;
  }
  std::vector<uint32_t> perLeaf(leaves, 0);
  for (const LeafSphere& s : lanes) {
    if (s.start[3] != 0.0f) {
      ++perLeaf[s.leaf];
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(s.start[k] - s.start[3], v.boxMin[k]);
        EXPECT_LE(s.start[k] + s.start[3], v.boxMax[k]);
      }
    } else {
      EXPECT_EQ(s.start[0], 0.0f);
    }
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < leaves; ++i) {
    EXPECT_GE(perLeaf[i], 1u);
    // Four-wide leaves hold 1 to 4, eight-wide 5 to 8.
    const bool eight = std::find_if(lanes.begin(), lanes.end(), [&](const LeafSphere& s) { return s.leaf == i; })->eight;
    if (eight) {
      EXPECT_GE(perLeaf[i], 5u);
    } else {
      EXPECT_LE(perLeaf[i], 4u);
    }
    total += perLeaf[i];
  }
  EXPECT_EQ(total, ps.size());
  EXPECT_EQ(used, ps.size());
}

TEST_F(SprFixture, LeafWidthFollowsTheCount) {
  // Up to 4 items: four-wide, 5 to 8: eight-wide; uniform static leaves are
  // one unit (four-wide) or two (eight-wide).
  for (int count = 1; count <= 40; count += (count < 10 ? 1 : 7)) {
    std::vector<SphereParticle> ps;
    for (int i = 0; i < count; ++i) {
      SphereParticle p{};
      p.position[0] = float(i) * 0.01f;
      p.position[1] = float(i % 3) * 0.01f;
      p.radius = 0.001f;
      p.materialId = 1;
      ps.push_back(p);
    }
    Chain c({ps}, {{0, 1}});
    int32_t level = -1;
    ResourceEntry* e = Build(c, 2, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    const SprIntervalView v = Interval(static_cast<const uint8_t*>(e->data), 0);
    std::string error;
    uint32_t leaves = 0;
    const auto lanes = ScanLeaves(static_cast<const uint8_t*>(e->data), v, false, &error, &leaves);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<uint32_t> perLeaf(leaves, 0);
    std::vector<bool> eight(leaves, false);
    uint32_t eightLeaves = 0, total = 0;
    for (const auto& s : lanes) {
      perLeaf[s.leaf] += s.start[3] != 0.0f;
      eight[s.leaf] = s.eight;
    }
    for (uint32_t l = 0; l < leaves; ++l) {
      EXPECT_EQ(eight[l], perLeaf[l] > 4) << count << " leaf " << l << " holds " << perLeaf[l];
      eightLeaves += eight[l];
      total += perLeaf[l];
    }
    EXPECT_EQ(total, uint32_t(count));
    EXPECT_EQ(v.eightLeafEnd - v.leafStart, 2 * eightLeaves);
    EXPECT_EQ(v.fourLeafEnd - v.eightLeafEnd, leaves - eightLeaves);
    if (count <= 4) {
      EXPECT_EQ(eightLeaves, 0u);
    }
    rm_.DestroyAll();
  }
}

TEST_F(SprFixture, NonUniformAndEmptyParticlesInStaticLeaves) {
  std::mt19937 rng(2);
  std::vector<SphereParticle> ps = MakeParticles(rng, 60, 4);
  ps[7].values[1] = 0.5f;   // a value: non-uniform
  ps[9].materialId = 6;     // another material: non-uniform
  ps[11].materialId = -1;   // empty slot
  ps[12].position[0] = std::numeric_limits<float>::quiet_NaN();  // refused: empty
  ps[13].radius = std::numeric_limits<float>::infinity();
  ps[14].radius = -1.0f;
  Chain c({ps}, {{0, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, 3, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  const SprIntervalView v = Interval(block, 0);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(v.boxMin[k]) && std::isfinite(v.boxMax[k]));
  std::string error;
  uint32_t leaves = 0;
  const auto lanes = ScanLeaves(block, v, false, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  int hits = 0;
  const LeafSphere* a = Find(lanes, ps[7].position, &hits);
  ASSERT_EQ(hits, 1);
  EXPECT_TRUE(a->records);
  EXPECT_EQ(a->start[3], -ps[7].radius);
  EXPECT_EQ(a->values[1], 0.5f);
  EXPECT_EQ(a->material, 4);
  const LeafSphere* b = Find(lanes, ps[9].position, &hits);
  ASSERT_EQ(hits, 1);
  EXPECT_TRUE(b->records);
  EXPECT_EQ(b->material, 6);
  for (int i : {11, 12, 13, 14}) {
    Find(lanes, ps[i].position, &hits);
    EXPECT_EQ(hits, 0) << i;
  }
  // The four empty particles: zero position and radius, common material.
  int emptyRecords = 0, plainLanes = 0;
  for (const LeafSphere& s : lanes) {
    if (s.records && s.start[0] == 0 && s.start[1] == 0 && s.start[2] == 0 && s.material == 4 &&
        s.values[0] == 0 && s.values[1] == 0 && s.values[2] == 0 && std::fabs(s.start[3]) <= FLT_MIN)
      ++emptyRecords;
    if (!s.records && s.start[3] != 0.0f) ++plainLanes;
  }
  EXPECT_GE(emptyRecords, 4);
}

TEST_F(SprFixture, AllEmptyChainKeepsItsMarkAndCommonIdMinusOne) {
  std::vector<SphereParticle> ps(6);
  for (SphereParticle& p : ps) p.materialId = -1;
  ps[0].values[0] = 1.0f;
  Chain c({ps}, {{0, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, 1, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  EXPECT_EQ(h.commonMaterial, -1);
  // The value makes its leaf non-uniform; every lane is still the empty
  // particle at the origin.
  const SprIntervalView v = Interval(block, 0);
  std::string error;
  uint32_t leaves = 0;
  const auto lanes = ScanLeaves(block, v, false, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  for (const LeafSphere& s : lanes)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.start[k], 0.0f);
  EXPECT_GT(leaves, 0u);
}

TEST_F(SprFixture, ZeroRadiusNonUniformLeafStillCarriesTheMark) {
  std::vector<SphereParticle> ps(3);
  for (int i = 0; i < 3; ++i) {
    ps[i].position[0] = float(i) * 0.001f;
    ps[i].radius = 0.0f;
    ps[i].materialId = i == 0 ? 1 : 2;  // two materials: non-uniform
  }
  Chain c({ps}, {{0, 1}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, 1, &level);
  ASSERT_EQ(level, 0);
  const SprIntervalView v = Interval(static_cast<const uint8_t*>(e->data), 0);
  std::string error;
  uint32_t leaves = 0;
  const auto lanes = ScanLeaves(static_cast<const uint8_t*>(e->data), v, false, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  uint32_t nonUniform = 0;
  for (const auto& s : lanes) nonUniform += s.records;
  EXPECT_GT(nonUniform, 0u);
  // The walk covers the whole leaf region.
  EXPECT_EQ(uint64_t(v.treeOffset) + 64ull * v.fourLeafEnd, e->size);
}

TEST_F(SprFixture, MovingLeavesKeepStartAndEndAndFillEmptyEnds) {
  std::mt19937 rng(5);
  std::vector<SphereParticle> a = MakeParticles(rng, 80, 2);
  std::vector<SphereParticle> b = a;
  for (SphereParticle& p : b) p.position[1] += 0.25f, p.radius *= 2.0f;
  b[3].materialId = -1;  // end alone empty: keeps its start
  a[4].materialId = -1;  // start empty: empty at both times
  Chain c({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  int32_t level = -1;
  ResourceEntry* e = Build(c, 4, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  ASSERT_EQ(h.intervalCount, 2u);
  ASSERT_TRUE(SprBlockIsSound(block, e->size));
  // First interval moves from slice 0 to slice 1.
  const SprIntervalView v = Interval(block, 0);
  std::string error;
  uint32_t leaves = 0;
  const auto lanes = ScanLeaves(block, v, true, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  int hits = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const LeafSphere* s = Find(lanes, a[i].position, &hits);
    if (i == 4) {
      EXPECT_EQ(hits, 0);
      continue;
    }
    ASSERT_EQ(hits, 1) << i;
    EXPECT_EQ(std::fabs(s->start[3]), a[i].radius);
    const SphereParticle& end = i == 3 ? a[i] : b[i];
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s->end[k], end.position[k]) << i;
    EXPECT_EQ(s->end[3], end.radius);
    // Boxes hold both times.
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(std::min(s->start[k] - std::fabs(s->start[3]), s->end[k] - s->end[3]), v.boxMin[k]);
      EXPECT_LE(std::max(s->start[k] + std::fabs(s->start[3]), s->end[k] + s->end[3]), v.boxMax[k]);
    }
  }
  // The last interval reuses the moving tree: only its bounds are kept.
  const SprIntervalView last = Interval(block, 1);
  EXPECT_EQ(last.fourLeafEnd, 0u);
  EXPECT_EQ(last.start, 0.5f);
  EXPECT_EQ(last.end, 1.0f);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 3) continue;
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(last.boxMin[k], b[i].position[k] - b[i].radius);
      EXPECT_GE(last.boxMax[k], b[i].position[k] + b[i].radius);
    }
  }
}

TEST_F(SprFixture, SameBytesWithAnyTeamSize) {
  std::mt19937 rng(8);
  std::vector<SphereParticle> a = MakeParticles(rng, 3000);
  std::vector<SphereParticle> b = a;
  for (size_t i = 0; i < b.size(); ++i) {
    b[i].position[2] += 0.5f;
    if (i % 17 == 0) b[i].values[0] = 1.0f;
  }
  Chain c({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  std::vector<uint8_t> reference;
  for (int threads : {1, 4, 16}) {
    int32_t level = -1;
    ResourceEntry* e = Build(c, threads, &level);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    const auto* p = static_cast<const uint8_t*>(e->data);
    std::vector<uint8_t> bytes(p, p + e->size);
    if (reference.empty()) reference = bytes;
    EXPECT_EQ(bytes, reference) << threads;
    rm_.DestroyAll();
  }
}

TEST_F(SprFixture, ChainChecksRefuseBadInput) {
  std::mt19937 rng(1);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 10);
  int32_t level = 0;
  {
    Chain c({ps}, {{0, 1}});
    c.mesh.numParticles = -3;
    EXPECT_EQ(Build(c, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelError);
  }
  {
    Chain c({ps}, {{0, 1}});
    c.mesh.numParticles = 11;  // more than the array holds
    EXPECT_EQ(Build(c, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelError);
  }
  {
    Chain c({ps}, {{0, 1}});
    c.slices[0].particleBytes = 9 * sizeof(SphereParticle) + 31;
    EXPECT_EQ(Build(c, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelError);
  }
  {
    Chain first({ps, ps}, {{0, 0.5f}, {0.5f, 1}});
    Chain second({ps}, {{0, 0.5f}});
    first.mesh.next = &second.mesh;
    EXPECT_EQ(Build(first, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelError);
  }
  {
    Chain first({ps}, {{0, 1}});
    Chain second({ps}, {{0, 1}});
    first.mesh.numParticles = 0x7FFFFFFF;
    first.slices[0].particles = nullptr;  // no array: counted, not read
    second.mesh.numParticles = 5;
    first.mesh.next = &second.mesh;
    EXPECT_EQ(Build(first, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelError);
  }
  {
    Chain c({std::vector<SphereParticle>{}}, {{0, 1}});
    EXPECT_EQ(Build(c, 1, &level), nullptr);
    EXPECT_EQ(level, kLevelOutOfMemory);
  }
}

TEST_F(SprFixture, TwoMeshesShareTheSlicesAndTheKeyFollowsTheInput) {
  std::mt19937 rng(9);
  const std::vector<SphereParticle> a = MakeParticles(rng, 30, 1), b = MakeParticles(rng, 20, 2);
  Chain first({a}, {{0, 1}});
  Chain second({b}, {{0, 1}});
  first.mesh.next = &second.mesh;
  int32_t level = -1;
  ResourceEntry* e = Build(first, 2, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* block = static_cast<const uint8_t*>(e->data);
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  EXPECT_EQ(h.commonMaterial, 1);
  std::string error;
  uint32_t leaves = 0;
  const auto lanes = ScanLeaves(block, Interval(block, 0), false, &error, &leaves);
  ASSERT_TRUE(error.empty());
  int hits = 0;
  for (const auto* v : {&a, &b})
    for (const SphereParticle& p : *v) {
      const LeafSphere* s = Find(lanes, p.position, &hits);
      ASSERT_EQ(hits, 1);
      if (s->records) {
        EXPECT_EQ(s->material, p.materialId);
      }
    }

  BspCreator_SlicedSprMesh k1(Options()), k2(Options());
  const Hash128 key = k1.GeometryKey(&first.mesh);
  EXPECT_EQ(k2.GeometryKey(&first.mesh), key);
  const float radius = second.slices[0].data[3].radius;
  second.slices[0].data[3].radius += 1.0f;
  EXPECT_NE(k1.GeometryKey(&first.mesh), key);
  second.slices[0].data[3].radius = radius;
  second.slices[0].time1 = 0.75f;
  EXPECT_NE(k1.GeometryKey(&first.mesh), key);
  second.slices[0].time1 = 1.0f;
  ParticleBspOptions other = Options();
  other.ItemMarginSmallest += 0.5f;
  BspCreator_SlicedSprMesh k3(other);
  EXPECT_NE(k3.GeometryKey(&first.mesh), key);
  EXPECT_EQ(k2.GeometryKey(&first.mesh), key);
}

TEST_F(SprFixture, FullEntryMakesRecordsForMastersAndInstances) {
  std::mt19937 rng(4);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 200);
  ModelList models;
  MasterTable masters;
  Chain instance({}, {});
  instance.mesh.geometryId = 7;
  instance.mesh.objectId = 3;
  int32_t level = 0;
  EXPECT_EQ(BuildMeshBsp_SlicedSprMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), nullptr);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(models.count, 0u);

  Chain c({ps}, {{0, 1}});
  c.mesh.clientKey = 42;
  c.mesh.objectId = 2;
  c.mesh.geometryId = 7;
  level = -1;
  ResourceEntry* geometry = BuildMeshBsp_SlicedSprMesh(Options(), &models, &masters, &c.mesh, 4, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(geometry, nullptr);
  ASSERT_EQ(models.count, 1u);
  const ModelRecord* r = models.head;
  EXPECT_EQ(r->geometry, geometry);
  EXPECT_EQ(masters.Find(7), r);
  EXPECT_EQ(r->kind, ModelKindByte(ModelKind::Particles));
  EXPECT_EQ(r->meshValue, 0);
  EXPECT_EQ(r->clientKey, 42u);
  EXPECT_EQ(r->objectId, 2);
  for (const SphereParticle& p : ps)
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(r->boxMin[k], p.position[k] - p.radius + 1e-4f);
      EXPECT_GE(r->boxMax[k], p.position[k] + p.radius - 1e-4f);
    }
  level = -1;
  EXPECT_EQ(BuildMeshBsp_SlicedSprMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), geometry);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(models.count, 2u);
  models.Clear();
}

TEST_F(SprFixture, PagedPresetsStillPackLeavesBackToBack) {
  std::mt19937 rng(13);
  std::vector<SphereParticle> ps = MakeParticles(rng, 2000);
  for (size_t i = 0; i < ps.size(); i += 5) ps[i].values[2] = 0.25f;
  Chain c({ps}, {{0, 1}});
  for (int32_t type : {0, 3, 4}) {
    const ParticleBspOptions o = Options(type, 2);
    int32_t level = -1;
    ResourceEntry* e = Build(c, 4, &level, o);
    ASSERT_EQ(level, 0) << type;
    ASSERT_NE(e, nullptr);
    const auto* block = static_cast<const uint8_t*>(e->data);
    ASSERT_TRUE(SprBlockIsSound(block, e->size));
    std::string error;
    uint32_t leaves = 0;
    const auto lanes = ScanLeaves(block, Interval(block, 0), false, &error, &leaves);
    ASSERT_TRUE(error.empty()) << type << " " << error;
    int hits = 0;
    // A leaf is non-uniform exactly when one of its particles has a value.
    std::vector<int> valued(leaves, 0), marked(leaves, 0);
    for (const SphereParticle& p : ps) {
      const LeafSphere* s = Find(lanes, p.position, &hits);
      ASSERT_EQ(hits, 1) << type;
      valued[s->leaf] |= p.values[2] != 0.0f;
      marked[s->leaf] = s->records;
      if (s->records) {
        EXPECT_EQ(s->values[2], p.values[2]);
      }
    }
    EXPECT_EQ(valued, marked) << type;
    rm_.DestroyAll();
  }
}

TEST_F(SprFixture, MissingSliceArrayGivesEmptyParticles) {
  std::mt19937 rng(14);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 12);
  Chain c({ps}, {{0, 1}});
  c.slices[0].particles = nullptr;
  int32_t level = -1;
  ResourceEntry* e = Build(c, 2, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  SprBlockHeader h;
  std::memcpy(&h, e->data, sizeof(h));
  EXPECT_EQ(h.commonMaterial, -1);
}

TEST_F(SprFixture, MovingRecordBoxHoldsBothSlices) {
  std::mt19937 rng(15);
  std::vector<SphereParticle> a = MakeParticles(rng, 100);
  std::vector<SphereParticle> b = a;
  for (SphereParticle& p : b) p.position[0] += 20.0f;
  Chain c({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  c.mesh.motionSegments = 4;
  ModelList models;
  int32_t level = -1;
  ASSERT_NE(BuildMeshBsp_SlicedSprMesh(Options(), &models, nullptr, &c.mesh, 4, &level, nullptr), nullptr);
  ASSERT_EQ(level, 0);
  const ModelRecord* r = models.head;
  ASSERT_NE(r, nullptr);
  for (const auto* v : {&a, &b})
    for (const SphereParticle& p : *v)
      for (int k = 0; k < 3; ++k) {
        EXPECT_LE(r->boxMin[k], p.position[k] - p.radius + 1e-3f);
        EXPECT_GE(r->boxMax[k], p.position[k] + p.radius - 1e-3f);
      }
  models.Clear();
}

TEST_F(SprFixture, LeafCountersMatchTheFormatsAndSums) {
  std::mt19937 rng(16);
  std::vector<SphereParticle> a = MakeParticles(rng, 400);
  for (size_t i = 0; i < a.size(); i += 9) a[i].values[0] = 1.0f;
  std::vector<SphereParticle> b = a;
  for (SphereParticle& p : b) p.position[2] -= 0.5f;
  Chain c({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  BspCreator_SlicedSprMesh builder(Options());
  int32_t level = -1;
  ASSERT_NE(builder.BuildGeometry(&c.mesh, 4, &level, nullptr), nullptr);
  ASSERT_EQ(level, 0);
  const BspBuildStats& st = builder.stats;
  int32_t four = 0, eight = 0, moving = 0;
  for (uint32_t f = 0; f < kSprLeafFormatCount; ++f) {
    const int32_t n = builder.formatCounts[f].load();
    ((f & 1) ? eight : four) += n;
    if (f & 2) moving += n;
  }
  EXPECT_EQ(st.LeafCounters[0], 0);
  EXPECT_EQ(st.LeafCounters[1], four);
  EXPECT_EQ(st.LeafCounters[2], eight);
  EXPECT_EQ(moving, four + eight);  // only the first interval has a tree
  EXPECT_GT(builder.formatCounts[SprLeafFormatIndex(SprLeafFormat::EightMoving)].load() +
                builder.formatCounts[SprLeafFormatIndex(SprLeafFormat::FourMoving)].load(),
            0);
  EXPECT_EQ(st.ItemsInLeaves, int32_t(a.size()));
  EXPECT_FLOAT_EQ(st.LeafSums[1], float(a.size()) * 0.125f);
}

TEST_F(SprFixture, RefusalsAreLogged) {
  RecordingCallback log;
  testing::internal::CaptureStderr();
  gVemoLog.SetCallback(&log);
  std::mt19937 rng(17);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 5);
  int32_t level = 0;
  {
    Chain c({ps}, {{0, 1}});
    c.mesh.numParticles = -1;
    EXPECT_EQ(Build(c, 1, &level), nullptr);
  }
  {
    Chain c({std::vector<SphereParticle>{}}, {{0, 1}});
    EXPECT_EQ(Build(c, 1, &level), nullptr);
  }
  gVemoLog.SetCallback(nullptr);
  testing::internal::GetCapturedStderr();
  bool chain = false, memory = false;
  for (const auto& r : log.Reports()) {
    chain |= r.kind == 0 && r.text.find(u"BSP Creator: different time slices for a model chain") != std::u16string::npos;
    memory |= r.kind == 0 && r.text.find(u"BSP Creator: Memory allocation fail") != std::u16string::npos;
  }
  EXPECT_TRUE(chain);
  EXPECT_TRUE(memory);
}

TEST_F(SprFixture, GappedSlicesKeepEverySliceAndTheirRecordBox) {
  std::mt19937 rng(18);
  std::vector<SphereParticle> a = MakeParticles(rng, 100);
  std::vector<SphereParticle> b = a;
  for (SphereParticle& p : b) p.position[0] += 20.0f;
  // No interval starts where the first ends: the first has no successor.
  Chain c({a, b}, {{0.0f, 0.3f}, {0.5f, 1.0f}});
  c.mesh.motionSegments = 4;
  ModelList models;
  int32_t level = -1;
  ResourceEntry* e = BuildMeshBsp_SlicedSprMesh(Options(), &models, nullptr, &c.mesh, 4, &level, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(level, 0);
  const auto* block = static_cast<const uint8_t*>(e->data);
  std::string error;
  uint32_t leaves = 0;
  int hits = 0;
  // Read as the bounds pass reads them: every interval but the last moves.
  const auto first = ScanLeaves(block, Interval(block, 0), true, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  for (const SphereParticle& p : a) {
    const LeafSphere* s = Find(first, p.position, &hits);
    ASSERT_EQ(hits, 1);
    EXPECT_EQ(std::memcmp(s->start, s->end, 16), 0);  // still
  }
  const auto second = ScanLeaves(block, Interval(block, 1), false, &error, &leaves);
  ASSERT_TRUE(error.empty()) << error;
  for (const SphereParticle& p : b) {
    Find(second, p.position, &hits);
    EXPECT_EQ(hits, 1);
  }
  const ModelRecord* r = models.head;
  ASSERT_NE(r, nullptr);
  for (const auto* v : {&a, &b})
    for (const SphereParticle& p : *v)
      for (int k = 0; k < 3; ++k) {
        EXPECT_LE(r->boxMin[k], p.position[k] - p.radius + 1e-3f);
        EXPECT_GE(r->boxMax[k], p.position[k] + p.radius - 1e-3f);
      }
  models.Clear();
}

using SprCache = buildtest::BlockCacheFixture;

TEST_F(SprCache, SameChainFindsItsStoredBlock) {
  std::mt19937 rng(12);
  const std::vector<SphereParticle> ps = MakeParticles(rng, 100);
  Chain c({ps}, {{0, 1}});
  const ParticleBspOptions o = Options();
  ParticleBspOptions other = o;
  other.ItemMarginSmallest += 0.5f;
  ExpectStoredBlockFound<BspCreator_SlicedSprMesh>(o, other, &c.mesh);
}

}  // namespace
