// Triangle kernels against built blocks of every tree type (index, edge,
// plane and paged edge leaves): agreement with a double-precision brute
// force, the same answer from every leaf form, watertightness at shared
// edges and corners, moving meshes, keys, materials and the crossing list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "VemoTracer/accel/ObjectKernels.h"
#include "tests/accel/MeshGenerators.h"
#include "tests/accel/RayReference.h"
#include "tests/materials/FeatureFakes.h"

namespace {

using meshgen::Block;
using meshgen::TriChain;
using meshgen::TriMeshData;

constexpr int32_t kTypes[] = {1, 2, 3, 4};

struct Kernels {
  MeshClosestHitFn closest;
  MeshAllCrossingsFn all;
  MeshAnyHitFn any;
  MeshCrossingsToBlockerFn blocker;
};

Kernels KernelsFor(const void* block) {
  switch (meshgen::KindWord(block, 24)) {
    case 1:
      return {IntersectTriangles_ClosestHit, IntersectTriangles_AllCrossings, IntersectTriangles_AnyHit,
              IntersectTriangles_CrossingsToBlocker};
    case 3:
      return {IntersectTrianglePlanes_ClosestHit, IntersectTrianglePlanes_AllCrossings,
              IntersectTrianglePlanes_AnyHit, IntersectTrianglePlanes_CrossingsToBlocker};
    default:
      return {IntersectTriangleEdges_ClosestHit, IntersectTriangleEdges_AllCrossings, IntersectTriangleEdges_AnyHit,
              IntersectTriangleEdges_CrossingsToBlocker};
  }
}

Ray MakeRay(const float o[3], const float d[3], float tmin = 0.0f, float tmax = 1e30f, float time = 0.0f) {
  Ray r = meshgen::MakeRay(o, d, tmin, tmax);
  r.time = time;
  return r;
}

struct Closest {
  bool hit = false;
  HitRecord record{};
};

Closest RunClosest(const Block& b, const Ray& ray, IgnoreKey i0 = kNoKey, IgnoreKey i1 = kNoKey) {
  const LocalRay l = meshgen::ToLocal(ray);
  Closest c;
  meshgen::InitHit(&c.record, ray.maxDistance);
  c.record.ignore[0] = i0;
  c.record.ignore[1] = i1;
  c.hit = KernelsFor(b.data).closest(b.data, &l, &c.record);
  return c;
}

// A list query's records, with a sentinel record after the capacity.
struct Listed {
  std::vector<CrossingRecord> records;
  int32_t remaining = 0;
  bool result = false;
  float distance = 0.0f;
  bool sentinelIntact = true;
};

enum class ListQuery { All, Any, Blocker };

Listed RunList(const Block& b, const Ray& ray, ListQuery q, int32_t capacity = 32, uint32_t mask = 0,
               IgnoreKey i0 = kNoKey) {
  const LocalRay l = meshgen::ToLocal(ray);
  HitRecord hit;
  meshgen::InitHit(&hit, ray.maxDistance, mask);
  hit.ignore[0] = i0;
  hit.instanceIndex = 77;
  hit.instanceAttribute = 5;
  hit.instanceTransform[0][3] = 9.0f;
  std::vector<CrossingRecord> storage(size_t(capacity) + 1);
  std::memset(static_cast<void*>(storage.data()), 0xAB, storage.size() * sizeof(CrossingRecord));
  CrossingRecord* cursor = storage.data();
  Listed out;
  out.remaining = capacity;
  const Kernels k = KernelsFor(b.data);
  switch (q) {
    case ListQuery::All: k.all(b.data, &l, &hit, &cursor, &out.remaining); break;
    case ListQuery::Any: out.result = k.any(b.data, &l, &hit, &cursor, &out.remaining); break;
    case ListQuery::Blocker: out.distance = k.blocker(b.data, &l, &hit, &cursor, &out.remaining); break;
  }
  EXPECT_EQ(cursor - storage.data(), capacity - out.remaining);
  const auto* s = reinterpret_cast<const uint8_t*>(&storage[size_t(capacity)]);
  for (size_t i = 0; i < sizeof(CrossingRecord); ++i) out.sentinelIntact &= s[i] == 0xAB;
  out.records.assign(storage.begin(), storage.begin() + (capacity - out.remaining));
  return out;
}

uint32_t TriangleOf(const Block& b, const HitRecord& h) {
  const uint8_t* record;
  std::memcpy(&record, h.primitiveB, sizeof(record));
  return meshgen::TriangleOfHit(b.data, record);
}

// One mesh built in every tree type.
struct Built {
  std::unique_ptr<TriChain> chain;
  Block blocks[4];
};

Built BuildAll(const TriMeshData& mesh, int32_t material = 0) {
  Built b;
  b.chain = std::make_unique<TriChain>(mesh, true, material);
  for (int i = 0; i < 4; ++i) {
    b.blocks[i] = meshgen::BuildTriBlock(*b.chain, kTypes[i]);
    EXPECT_TRUE(b.blocks[i]) << "type " << kTypes[i];
    EXPECT_EQ(meshgen::KindWord(b.blocks[i].data, 24), kTypes[i]);
  }
  return b;
}

class TriKernels : public ::testing::Test {
 protected:
  meshgen::BuildEnvironment env_;
};

// --- Agreement ------------------------------------------------------------------

TEST_F(TriKernels, RandomSoupMatchesTheDoubleReferenceInEveryLeafForm) {
  const TriMeshData soup = meshgen::RandomSoup(3000, 10.0f, 1.5f, 21);
  Built b = BuildAll(soup);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  int compared = 0, hits = 0, listsCompared = 0;
  for (int n = 0; n < 3000; ++n) {
    float o[3], d[3];
    for (int k = 0; k < 3; ++k) o[k] = u(rng) * 13.0f, d[k] = u(rng);
    const float tmin = n % 3 == 0 ? 2.0f : 0.0f, tmax = n % 5 == 0 ? 6.0f : 1e30f;
    const Ray ray = MakeRay(o, d, tmin, tmax);
    const rayref::RayD rd{{o[0], o[1], o[2]}, {d[0], d[1], d[2]}, tmin, tmax};
    const rayref::TriHit ref = rayref::NearestTriangle(soup, rd, 1e-5);
    const std::vector<rayref::TriHit> all = rayref::AllTriangleCrossings(soup, rd, 1e-5);
    Closest first;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("type " + std::to_string(kTypes[i]) + " ray " + std::to_string(n));
      const Closest c = RunClosest(b.blocks[i], ray);
      // Every leaf form sees the same corners: the same bits come out.
      if (i == 0) {
        first = c;
      } else {
        ASSERT_EQ(c.hit, first.hit);
        if (c.hit) {
          EXPECT_EQ(TriangleOf(b.blocks[i], c.record), TriangleOf(b.blocks[0], first.record));
          EXPECT_EQ(std::memcmp(c.record.distance, first.record.distance, 32), 0);
          EXPECT_EQ(c.record.u, first.record.u);
          EXPECT_EQ(c.record.v, first.record.v);
        }
      }
      if (!ref.doubtful) {
        ASSERT_EQ(c.hit, ref.hit);
        if (ref.hit) {
          EXPECT_EQ(TriangleOf(b.blocks[i], c.record), ref.primitive);
          EXPECT_NEAR(c.record.distance[0], ref.t, 1e-4 * std::max(1.0, ref.t));
          EXPECT_NEAR(c.record.u, ref.u, 1e-3);
          EXPECT_NEAR(c.record.v, ref.v, 1e-3);
          EXPECT_EQ(c.record.hitKind, HitKind::Triangle);
          EXPECT_EQ(c.record.object, b.blocks[i].data);
          EXPECT_EQ(c.record.sliceWeight, 1.0f);
        }
        ++compared;
        hits += ref.hit;
      }
      const bool anyDoubt = std::any_of(all.begin(), all.end(), [](const rayref::TriHit& h) { return h.doubtful; });
      if (!anyDoubt && all.size() <= 32) {
        const Listed l = RunList(b.blocks[i], ray, ListQuery::All);
        std::multiset<uint32_t> got, want;
        for (const CrossingRecord& c : l.records) got.insert(TriangleOf(b.blocks[i], c));
        for (const rayref::TriHit& h : all) want.insert(h.primitive);
        EXPECT_EQ(got, want);
        ++listsCompared;
      }
    }
  }
  EXPECT_GT(compared, 4 * 2500);
  EXPECT_GT(hits, 4 * 300);
  EXPECT_GT(listsCompared, 4 * 2000);
}

// --- Watertightness -----------------------------------------------------------

// Rays through `target` along `d` (dyadic values, so the ray passes exactly
// through the target point).
void ExpectOneCrossingEach(const Built& b, const float target[3], const float d[3], float back, bool single) {
  float o[3];
  for (int k = 0; k < 3; ++k) o[k] = target[k] - back * d[k];
  const Ray ray = MakeRay(o, d);
  uint32_t triangle = ~0u;
  size_t count = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("type " + std::to_string(kTypes[i]));
    const Closest c = RunClosest(b.blocks[i], ray);
    ASSERT_TRUE(c.hit) << "ray leaks through";
    const uint32_t t = TriangleOf(b.blocks[i], c.record);
    if (i == 0) triangle = t;
    EXPECT_EQ(t, triangle) << "leaf forms disagree";
    const Listed l = RunList(b.blocks[i], ray, ListQuery::All);
    if (single) {
      EXPECT_EQ(l.records.size(), 1u) << "a shared edge or corner counted twice";
    }
    if (i == 0) count = l.records.size();
    EXPECT_EQ(l.records.size(), count);
  }
}

TEST_F(TriKernels, RaysAtSharedCornersAndEdgesOfAGridHitExactlyOnce) {
  const TriMeshData grid = meshgen::IntegerGrid(6);
  Built b = BuildAll(grid);
  const float dirs[][3] = {{0, 0, -1}, {0.25f, 0.5f, -1}, {-0.375f, 0.125f, -1}, {1, 0, -0.5f}, {0, -1, -0.25f},
                           {1, 1, -1}, {-1, 1, -1}};
  for (int y = 1; y < 12; ++y)
    for (int x = 1; x < 12; ++x) {
      // Corners, edge midpoints and diagonal midpoints, in half steps.
      const float target[3] = {0.5f * float(x), 0.5f * float(y), 0.0f};
      for (const auto& d : dirs) {
        SCOPED_TRACE(std::to_string(target[0]) + "," + std::to_string(target[1]) + " dir " + std::to_string(d[0]) +
                     "," + std::to_string(d[1]));
        ExpectOneCrossingEach(b, target, d, 4.0f, true);
      }
    }
}

TEST_F(TriKernels, ClosedMeshesHaveNoGapsAtCornersOrEdges) {
  // From inside a star-shaped closed mesh every ray crosses it once.
  {
    const float lo[3] = {-1, -2, -1}, hi[3] = {2, 1, 3};
    const TriMeshData box = meshgen::ClosedBox(lo, hi);
    Built b = BuildAll(box);
    std::vector<std::array<float, 3>> targets;
    for (size_t v = 0; v < box.VertexCount(); ++v) targets.push_back({box.Vertex(v)[0], box.Vertex(v)[1], box.Vertex(v)[2]});
    for (size_t t = 0; t < box.TriangleCount(); ++t)
      for (int k = 0; k < 3; ++k) {
        const float* a = box.Vertex(box.indices[3 * t + k]);
        const float* c = box.Vertex(box.indices[3 * t + (k + 1) % 3]);
        targets.push_back({0.5f * (a[0] + c[0]), 0.5f * (a[1] + c[1]), 0.5f * (a[2] + c[2])});
      }
    const float insides[2][3] = {{0, 0, 0}, {0.5f, -0.5f, 1}};
    for (const float* inside : insides) {
      for (const auto& target : targets) {
        const float d[3] = {target[0] - inside[0], target[1] - inside[1], target[2] - inside[2]};
        SCOPED_TRACE(std::to_string(target[0]) + "," + std::to_string(target[1]) + "," + std::to_string(target[2]));
        ExpectOneCrossingEach(b, target.data(), d, 1.0f, true);
      }
    }
    // From outside through corners and edges: an even count, the same in
    // every leaf form (checked inside), never one.
    for (const auto& target : targets) {
      const float d[3] = {0.5f, 0.25f, 1.0f};
      float o[3];
      for (int k = 0; k < 3; ++k) o[k] = target[k] - 8.0f * d[k];
      const Ray ray = MakeRay(o, d);
      for (int i = 0; i < 4; ++i) {
        const Listed l = RunList(b.blocks[i], ray, ListQuery::All);
        EXPECT_EQ(l.records.size() % 2, 0u) << "type " << kTypes[i];
      }
    }
  }
  {
    const TriMeshData sphere = meshgen::DisplacedIcosphere(3, 2.0f, 0.05f);
    Built b = BuildAll(sphere);
    for (size_t v = 0; v < sphere.VertexCount(); ++v) {
      const float* p = sphere.Vertex(uint32_t(v));
      SCOPED_TRACE(v);
      ExpectOneCrossingEach(b, p, p, 1.0f, true);
    }
    for (size_t t = 0; t < sphere.TriangleCount(); t += 3) {
      const float* a = sphere.Vertex(sphere.indices[3 * t]);
      const float* c = sphere.Vertex(sphere.indices[3 * t + 1]);
      const float m[3] = {0.5f * (a[0] + c[0]), 0.5f * (a[1] + c[1]), 0.5f * (a[2] + c[2])};
      SCOPED_TRACE(t);
      ExpectOneCrossingEach(b, m, m, 1.0f, true);
    }
  }
}

// --- Moving meshes -----------------------------------------------------------------

// A chain of one large triangle at z = heights[s] in slice s.
struct MovingChain {
  bridgeTriangleMesh mesh{};
  meshgen::StaticSlice st;
  std::vector<std::unique_ptr<meshgen::TimeSlice>> slices;

  MovingChain(const std::vector<float>& heights, const std::vector<std::pair<float, float>>& times) {
    st.tv = {0, 1, 2};
    st.tc = {0, 0, 0, 0};
    st.edges = {0, 0};
    st.triVertices = st.tv.data();
    st.triCorners = st.tc.data();
    st.edgeVisibility = st.edges.data();
    st.numVertices = 3;
    st.numTriangles = 1;
    st.numCorners = 1;
    for (size_t s = 0; s < heights.size(); ++s) {
      auto ts = std::make_unique<meshgen::TimeSlice>();
      const float z = heights[s];
      ts->pos = {-1, -1, z, 1, 3, -1, z, 1, -1, 3, z, 1};
      ts->cor.resize(1);
      std::memset(static_cast<void*>(ts->cor.data()), 0, sizeof(CornerRecord));
      ts->positions = ts->pos.data();
      ts->corners = ts->cor.data();
      ts->time0 = times[s].first;
      ts->time1 = times[s].second;
      slices.push_back(std::move(ts));
    }
    for (size_t s = 0; s + 1 < slices.size(); ++s) slices[s]->next = slices[s + 1].get();
    mesh.staticSlice = &st;
    mesh.timeSlices = slices[0].get();
  }
};

TEST_F(TriKernels, MovingMeshesHitAtTheBlendedPositions) {
  struct Case {
    std::vector<float> heights;
    std::vector<std::pair<float, float>> times;
    float time;
    float z;          // analytic height at the time
    uint32_t slice;   // slice A named by the hit
    float weight;
  };
  const Case cases[] = {
      {{0, 2}, {{0, 0.5f}, {0.5f, 1}}, 0.25f, 1.0f, 0, 0.5f},
      {{0, 2}, {{0, 0.5f}, {0.5f, 1}}, 0.0f, 0.0f, 0, 1.0f},
      // The boundary takes the earlier slice at weight 0.
      {{0, 2}, {{0, 0.5f}, {0.5f, 1}}, 0.5f, 2.0f, 0, 0.0f},
      // After the last moving span the geometry rests at the last positions.
      {{0, 2}, {{0, 0.5f}, {0.5f, 1}}, 0.75f, 2.0f, 0, 0.0f},
      {{0, 1, 4}, {{0, 0.25f}, {0.25f, 0.75f}, {0.75f, 1}}, 0.5f, 2.5f, 1, 0.5f},
      {{0, 1, 4}, {{0, 0.25f}, {0.25f, 0.75f}, {0.75f, 1}}, 0.25f, 1.0f, 0, 0.0f},
      {{0, 1, 4}, {{0, 0.25f}, {0.25f, 0.75f}, {0.75f, 1}}, 0.75f, 4.0f, 1, 0.0f},
  };
  for (const Case& c : cases) {
    MovingChain chain(c.heights, c.times);
    for (int32_t type : {1, 2, 3, 4}) {
      SCOPED_TRACE("type " + std::to_string(type) + " time " + std::to_string(c.time));
      TriangleBspOptions o;
      InitQualityPresetBlock(o, type, 2);
      BspCreator_SlicedTriMesh builder(o);
      int32_t level = -1;
      const Block b = meshgen::FromEntry(builder.BuildGeometry(&chain.mesh, 2, &level, nullptr), level);
      ASSERT_TRUE(b);
      // Plane leaves hold one time copy: a moving mesh gets paged edge leaves.
      EXPECT_EQ(meshgen::KindWord(b.data, 24), type == 3 ? 4 : type);
      const float o3[3] = {0.25f, 0.5f, 10.0f}, d[3] = {0, 0, -1};
      const Closest h = RunClosest(b, MakeRay(o3, d, 0.0f, 1e30f, c.time));
      ASSERT_TRUE(h.hit);
      EXPECT_FLOAT_EQ(h.record.distance[0], 10.0f - c.z);
      const TriIntervalEntry* sliceA;
      std::memcpy(&sliceA, h.record.primitiveA, sizeof(sliceA));
      EXPECT_EQ(sliceA, TriIntervals(b.data) + c.slice);
      EXPECT_FLOAT_EQ(h.record.sliceWeight, c.weight);
      EXPECT_FLOAT_EQ(h.record.u, 0.3125f);
      EXPECT_FLOAT_EQ(h.record.v, 0.375f);
      // Outside the shutter span nothing is there.
      EXPECT_FALSE(RunClosest(b, MakeRay(o3, d, 0.0f, 1e30f, 1.5f)).hit);
      EXPECT_FALSE(RunClosest(b, MakeRay(o3, d, 0.0f, 1e30f, -0.5f)).hit);
    }
  }
}

// --- Keys -----------------------------------------------------------------------

TEST_F(TriKernels, KeysAreUniqueAndIgnoringOneFindsTheNextNearest) {
  // Twelve coinciding triangles stay in one index leaf (more than eight).
  {
    TriMeshData same;
    same.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) same.indices.insert(same.indices.end(), {0, 1, 2});
    Built b = BuildAll(same);
    const float o[3] = {0.25f, 0.25f, 1}, d[3] = {0, 0, -1};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kTypes[i]);
      const Listed l = RunList(b.blocks[i], MakeRay(o, d), ListQuery::All);
      ASSERT_EQ(l.records.size(), 12u);
      std::set<IgnoreKey> keys;
      std::set<uint32_t> triangles;
      for (const CrossingRecord& c : l.records) {
        keys.insert(c.hitKey);
        triangles.insert(TriangleOf(b.blocks[i], c));
        EXPECT_EQ(uint32_t(c.hitKey), 77u);
      }
      EXPECT_EQ(keys.size(), 12u) << "two triangles share a key";
      EXPECT_EQ(triangles.size(), 12u);
      // Ignoring one key hides exactly that triangle.
      const Listed rest = RunList(b.blocks[i], MakeRay(o, d), ListQuery::All, 32, 0, l.records[9].hitKey);
      EXPECT_EQ(rest.records.size(), 11u);
    }
  }
  // Three stacked triangles of one leaf: ignoring the nearest finds the next.
  {
    TriMeshData stack;
    for (int k = 0; k < 3; ++k) {
      const float z = 0.25f * float(k);
      stack.positions.insert(stack.positions.end(), {0, 0, z, 1, 0, z, 0, 1, z});
      stack.indices.insert(stack.indices.end(), {uint32_t(3 * k), uint32_t(3 * k + 1), uint32_t(3 * k + 2)});
    }
    Built b = BuildAll(stack);
    const float o[3] = {0.25f, 0.25f, 2}, d[3] = {0, 0, -1};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kTypes[i]);
      const Closest first = RunClosest(b.blocks[i], MakeRay(o, d));
      ASSERT_TRUE(first.hit);
      EXPECT_EQ(TriangleOf(b.blocks[i], first.record), 2u);
      EXPECT_FLOAT_EQ(first.record.distance[0], 1.5f);
      const Closest second = RunClosest(b.blocks[i], MakeRay(o, d), kNoKey, first.record.hitKey);
      ASSERT_TRUE(second.hit);
      EXPECT_EQ(TriangleOf(b.blocks[i], second.record), 1u);
      EXPECT_FLOAT_EQ(second.record.distance[0], 1.75f);
      EXPECT_NE(second.record.hitKey, first.record.hitKey);
      const Closest third = RunClosest(b.blocks[i], MakeRay(o, d), first.record.hitKey, second.record.hitKey);
      ASSERT_TRUE(third.hit);
      EXPECT_EQ(TriangleOf(b.blocks[i], third.record), 0u);
    }
  }
}

// --- Materials and the crossing list ---------------------------------------------------

class FlagsFeature final : public FakeFeature {
 public:
  explicit FlagsFeature(uint32_t f) : flags_(f) {}
  uint32_t GetStaticLobeFlags() const override { return flags_; }

 private:
  uint32_t flags_;
};

constexpr int32_t kOpaque = 1;      // no bit of 0x49E0000: blocks
constexpr int32_t kThin = 2;        // passes, listed by the filter
constexpr int32_t kFiltered = 3;    // passes, refused by the filter (0x2000000)

// Planes at z = 3 (thin), 2 (filtered), 1 (opaque), 0 (thin), one material
// each; a ray from z = 4 downwards meets them in that order.
struct Layers {
  TracerMaterialLibrary library;
  TracerMaterialLibrary* saved = gMaterialLibrary;
  Block blocks[4];
  std::vector<std::unique_ptr<TriChain>> chains;

  Layers() {
    library.SetFeature(kOpaque, new FlagsFeature(0x10));
    library.SetFeature(kThin, new FlagsFeature(0x20000));
    library.SetFeature(kFiltered, new FlagsFeature(0x20000 | 0x2000000));
    gMaterialLibrary = &library;
  }
  ~Layers() { gMaterialLibrary = saved; }

  void Build() {
    TriMeshData m;
    const float z[4] = {3, 2, 1, 0};
    for (int k = 0; k < 4; ++k) {
      m.positions.insert(m.positions.end(), {-1, -1, z[k], 3, -1, z[k], -1, 3, z[k]});
      m.indices.insert(m.indices.end(), {uint32_t(3 * k), uint32_t(3 * k + 1), uint32_t(3 * k + 2)});
    }
    auto chain = std::make_unique<TriChain>(m, true, 0);
    const int32_t mats[4] = {kThin, kFiltered, kOpaque, kThin};
    for (int k = 0; k < 4; ++k) chain->st.tc[4 * k + 3] = mats[k];
    for (int i = 0; i < 4; ++i) blocks[i] = meshgen::BuildTriBlock(*chain, kTypes[i]);
    chains.push_back(std::move(chain));
  }
};

TEST_F(TriKernels, MaterialsDecideBlockingAndTheCrossingFilter) {
  Layers layers;
  layers.Build();
  const float o[3] = {0.25f, 0.5f, 4}, d[3] = {0, 0, -1};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kTypes[i]);
    const Block& b = layers.blocks[i];
    // Above the opaque layer only the two passing ones.
    const Listed above = RunList(b, MakeRay(o, d, 0.0f, 2.5f), ListQuery::Any);
    EXPECT_FALSE(above.result);
    EXPECT_EQ(above.records.size(), 2u);
    const Listed oneAbove = RunList(b, MakeRay(o, d, 0.0f, 1.5f), ListQuery::Any);
    EXPECT_FALSE(oneAbove.result);
    EXPECT_EQ(oneAbove.records.size(), 1u);
    const Listed through = RunList(b, MakeRay(o, d), ListQuery::Any);
    EXPECT_TRUE(through.result);
    for (const CrossingRecord& c : through.records) EXPECT_NE(c.material, kOpaque);
    // The blocker lowers the far distance; the layer behind it is not listed.
    const Listed toBlocker = RunList(b, MakeRay(o, d), ListQuery::Blocker);
    EXPECT_FLOAT_EQ(toBlocker.distance, 3.0f);
    std::multiset<int32_t> mats;
    for (const CrossingRecord& c : toBlocker.records) {
      if (c.distance[0] < toBlocker.distance) mats.insert(c.material);
      EXPECT_EQ(c.secondKey, kNoKey);
      EXPECT_EQ(c.sliceWeight, 1.0f);
      EXPECT_EQ(c.objectIdOverride, 0);
      EXPECT_EQ(c.instanceTransform[0][3], 9.0f);
    }
    EXPECT_EQ(mats, (std::multiset<int32_t>{kThin, kFiltered}));
    // AllCrossings: everything, or with bit 30 or 31 only what the filter passes.
    EXPECT_EQ(RunList(b, MakeRay(o, d), ListQuery::All).records.size(), 4u);
    for (uint32_t bit : {0x40000000u, 0x80000000u}) {
      const Listed filtered = RunList(b, MakeRay(o, d), ListQuery::All, 32, bit);
      ASSERT_EQ(filtered.records.size(), 2u);
      for (const CrossingRecord& c : filtered.records) {
        EXPECT_EQ(c.material, kThin);
        EXPECT_EQ(c.objectIdOverride, 5);
        EXPECT_EQ(c.hitKind, HitKind::Triangle);
      }
    }
  }
}

TEST_F(TriKernels, FullListsKeepTheNearestAndNothingIsWrittenPastThem) {
  Layers layers;
  layers.Build();
  const float o[3] = {0.25f, 0.5f, 4}, d[3] = {0, 0, -1};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kTypes[i]);
    const Block& b = layers.blocks[i];
    for (int32_t capacity : {1, 2, 3}) {
      const Listed all = RunList(b, MakeRay(o, d), ListQuery::All, capacity);
      ASSERT_EQ(all.records.size(), size_t(capacity));
      EXPECT_TRUE(all.sentinelIntact);
      std::vector<float> t;
      for (const CrossingRecord& c : all.records) t.push_back(c.distance[0]);
      std::sort(t.begin(), t.end());
      for (int k = 0; k < capacity; ++k) EXPECT_EQ(t[size_t(k)], float(k + 1)) << "not the nearest crossings";
    }
    // Room for one: AnyHit calls the ray blocked after one passing crossing.
    const Listed any = RunList(b, MakeRay(o, d, 0.0f, 2.5f), ListQuery::Any, 1);
    EXPECT_TRUE(any.result);
    EXPECT_EQ(any.records.size(), 1u);
    EXPECT_TRUE(any.sentinelIntact);
    const Listed blocker = RunList(b, MakeRay(o, d), ListQuery::Blocker, 1);
    EXPECT_FLOAT_EQ(blocker.distance, 3.0f);
    ASSERT_EQ(blocker.records.size(), 1u);
    EXPECT_FLOAT_EQ(blocker.records[0].distance[0], 1.0f);
    // No room at all: nothing is written, the blocker is still found.
    for (ListQuery q : {ListQuery::All, ListQuery::Any, ListQuery::Blocker}) {
      const Listed none = RunList(b, MakeRay(o, d), q, 0);
      EXPECT_TRUE(none.records.empty());
      EXPECT_TRUE(none.sentinelIntact);
      EXPECT_EQ(none.remaining, 0);
      if (q == ListQuery::Any) {
        EXPECT_TRUE(none.result);
      }
      if (q == ListQuery::Blocker) {
        EXPECT_FLOAT_EQ(none.distance, 3.0f);
      }
    }
  }
}

// --- Degenerate input and early outs ------------------------------------------------------

TEST_F(TriKernels, DegenerateTrianglesAndEmptyIntervalsNeverHit) {
  TriMeshData m;
  m.positions = {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1};
  // A point, a segment, a collinear triple, and a doubled corner.
  m.indices = {0, 0, 0, 0, 1, 1, 0, 1, 2, 3, 3, 1};
  Built b = BuildAll(m);
  const float targets[][3] = {{0, 0, 0}, {0.5f, 0, 0}, {1.5f, 0, 0}, {0.5f, 0.5f, 0}, {0, 1, 0}};
  const float dirs[][3] = {{0, 0, -1}, {0, 1, 0}, {0.25f, -1, -0.5f}, {-1, 0, 0}};
  for (int i = 0; i < 4; ++i)
    for (const auto& t : targets)
      for (const auto& d : dirs) {
        float o[3];
        for (int k = 0; k < 3; ++k) o[k] = t[k] - 2.0f * d[k];
        EXPECT_FALSE(RunClosest(b.blocks[i], MakeRay(o, d)).hit) << kTypes[i];
        EXPECT_TRUE(RunList(b.blocks[i], MakeRay(o, d), ListQuery::All).records.empty());
      }

  const TriMeshData grid = meshgen::IntegerGrid(2);
  Built g = BuildAll(grid);
  const float o[3] = {0.25f, 0.5f, 1}, d[3] = {0, 0, -1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(RunClosest(g.blocks[i], MakeRay(o, d)).hit);
    // Empty interval, and hits at exactly the ends of the interval.
    EXPECT_FALSE(RunClosest(g.blocks[i], MakeRay(o, d, 2.0f, 2.0f)).hit);
    EXPECT_FALSE(RunClosest(g.blocks[i], MakeRay(o, d, 1.0f, 2.0f)).hit);
    EXPECT_FALSE(RunClosest(g.blocks[i], MakeRay(o, d, 0.0f, 1.0f)).hit);
    EXPECT_FLOAT_EQ(RunList(g.blocks[i], MakeRay(o, d, 3.0f, 2.0f), ListQuery::Blocker).distance, 2.0f);
    EXPECT_FALSE(RunList(g.blocks[i], MakeRay(o, d, 3.0f, 2.0f), ListQuery::Any).result);
  }
}

}  // namespace
