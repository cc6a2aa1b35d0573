// Triangle geometry blocks, read back through a decoder of the wide nodes and
// the leaf formats: every triangle sits in exactly one leaf of one material,
// every decoded box holds the vertices below it at both ends of its
// interval, leaf rows are the triangles' corners (and normal), outside
// indices are refused, and the block is the same with any team size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/scene/CacheFolderFixture.h"
#include "tests/scene/NullCallback.h"
#include "tests/scene/RecordingCallback.h"

namespace {

// --- Input --------------------------------------------------------------------

using TestStatic = buildtest::TriStaticTestSlice;
using TestTime = buildtest::TriTimeTestSlice;

using Vec3 = std::array<float, 3>;
using Tri = std::array<int32_t, 3>;

// One mesh: corners are 3t + k unless shared, and corner c carries c in its
// normal's x, so that a leaf record leads back to its triangle.
struct Mesh {
  bridgeTriangleMesh mesh;
  TestStatic st;
  std::vector<std::unique_ptr<TestTime>> slices;
  std::vector<Tri> tris;
  std::vector<uint32_t> materials;
  std::vector<std::vector<Vec3>> positions;  // per slice

  Mesh(std::vector<std::vector<Vec3>> pos, std::vector<Tri> t, std::vector<uint32_t> mats,
       std::vector<std::pair<float, float>> times, uint32_t edgeSeed = 1)
      : tris(std::move(t)), materials(std::move(mats)), positions(std::move(pos)) {
    const int32_t T = int32_t(tris.size());
    const int32_t V = positions.empty() ? 0 : int32_t(positions[0].size());
    for (int32_t i = 0; i < T; ++i) {
      for (int k = 0; k < 3; ++k) st.tv.push_back(tris[i][k]);
      for (int k = 0; k < 3; ++k) st.tc.push_back(3 * i + k);
      st.tc.push_back(int32_t(materials.empty() ? 0 : materials[size_t(i) % materials.size()]));
    }
    st.edges.assign((3 * size_t(T) + 31) / 32 + 1, 0);
    std::mt19937 rng(edgeSeed);
    for (uint32_t& w : st.edges) w = rng();
    st.triVertices = st.tv.empty() ? nullptr : st.tv.data();
    st.triCorners = st.tc.empty() ? nullptr : st.tc.data();
    st.edgeVisibility = st.edges.data();
    st.numVertices = V;
    st.numTriangles = T;
    st.numCorners = 3 * T;
    st.numUVWChannels = 1;
    for (size_t s = 0; s < positions.size(); ++s) {
      auto ts = std::make_unique<TestTime>();
      for (const Vec3& p : positions[s]) ts->pos.insert(ts->pos.end(), {p[0], p[1], p[2], 1.0f});
      ts->cor.resize(size_t(3 * T));
      for (int32_t c = 0; c < 3 * T; ++c) {
        CornerRecord& r = ts->cor[size_t(c)];
        std::memset(&r, 0, sizeof(r));
        r.normal[0] = float(c);
        r.normal[1] = float(s);
        r.normal[3] = 1.0f;
        r.uvw[0][0] = 0.5f * float(c);
      }
      ts->positions = ts->pos.empty() ? nullptr : ts->pos.data();
      ts->corners = ts->cor.empty() ? nullptr : ts->cor.data();
      ts->time0 = times[s].first;
      ts->time1 = times[s].second;
      slices.push_back(std::move(ts));
    }
    for (size_t s = 0; s + 1 < slices.size(); ++s) slices[s]->next = slices[s + 1].get();
    mesh.staticSlice = &st;
    mesh.timeSlices = slices.empty() ? nullptr : slices[0].get();
  }
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  uint32_t Material(size_t t) const { return uint32_t(st.tc[4 * t + 3]); }
  bool Edge(size_t t, int k) const { return (st.edges[(3 * t + k) >> 5] >> ((3 * t + k) & 31)) & 1; }
};

std::vector<Vec3> RandomPoints(std::mt19937& rng, size_t n, float scale, Vec3 offset = {0, 0, 0}) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Vec3> out(n);
  for (Vec3& p : out)
    for (int k = 0; k < 3; ++k) p[k] = offset[k] + u(rng) * scale;
  return out;
}

// Triangles of nearby vertices (a soup over a point cloud).
std::vector<Tri> NearTriangles(std::mt19937& rng, int32_t V, size_t n) {
  std::uniform_int_distribution<int32_t> pick(0, V - 1), step(-3, 3);
  std::vector<Tri> out(n);
  for (Tri& t : out) {
    t[0] = pick(rng);
    t[1] = std::clamp(t[0] + step(rng), 0, V - 1);
    t[2] = std::clamp(t[0] + step(rng), 0, V - 1);
  }
  return out;
}

TriangleBspOptions Options(int32_t type = 2, int32_t level = 2) {
  const uint32_t cap = GetBspPlaneCap();
  SetBspPlaneCap(kBspPlaneCapFrame);
  TriangleBspOptions o;
  InitQualityPresetBlock(o, type, level);
  SetBspPlaneCap(cap);
  return o;
}

// --- Decoder ------------------------------------------------------------------

struct LeafView {
  TriLeafKind kind = TriLeafKind::None;
  uint32_t unit = 0, n = 0, material = 0;
  int32_t depth = 0;
  std::vector<TriLeafRecord> records;
};

struct IntervalView {
  TriIntervalEntry entry{};
  bool tree = false, moving = false;
  uint32_t endInterval = 0;
  std::vector<LeafView> leaves;  // in walk order
};

// Reads a whole block: header, entries and every tree, checking the
// structure on the way. Geometry checks against the input are the tests'.
class BlockDecoder {
 public:
  BlockDecoder(const uint8_t* block, uint64_t size) : b_(block) {
    std::memcpy(&h, block, sizeof(h));
    if (h.size != size) Fail("size");
    for (uint32_t i = 0; i < h.intervalCount; ++i) {
      IntervalView v;
      std::memcpy(&v.entry, block + 64 + 80ull * i, 80);
      intervals.push_back(v);
    }
    for (uint32_t i = 0; i < h.intervalCount; ++i) {
      IntervalView& v = intervals[i];
      v.endInterval = i;
      for (uint32_t j = i + 1; j < h.intervalCount; ++j)
        if (intervals[j].entry.t0 == v.entry.t1) {
          v.endInterval = j;
          break;
        }
      v.moving = v.endInterval != i;
      v.tree = v.entry.vertexOffset > v.entry.treeOffset;
      if (v.tree) {
        current_ = i;
        const float* mn = v.entry.boxMin;
        const float* mx = v.entry.boxMax;
        Box box = Visit(v.entry.rootUnit, 0, mn, mx);
        CheckInside(mn, mx, box, "root box");
      }
    }
  }

  const float* Vertex(uint32_t interval, uint32_t number) const {
    return reinterpret_cast<const float*>(b_ + intervals[interval].entry.vertexOffset + 12ull * number);
  }
  const float* Corner(uint32_t interval, uint32_t number) const {
    return reinterpret_cast<const float*>(b_ + intervals[interval].entry.cornerOffset +
                                          uint64_t(h.cornerRecordBytes) * number);
  }
  bool WideLeaves() const { return h.treeType == 2 || h.treeType == 3 || h.treeType == 4; }
  bool PlaneLeaves() const { return h.treeType == 3; }

  TriBlockHeader h{};
  std::vector<IntervalView> intervals;
  bool ok = true;
  std::string error;
  int32_t maxDepth = 0;

 private:
  struct Box {
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    void Add(const float* p) {
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    }
    void Add(const Box& o) {
      Add(o.lo);
      Add(o.hi);
    }
  };
  void Fail(const std::string& why) {
    if (ok) error = why;
    ok = false;
  }
  void CheckInside(const float* mn, const float* mx, const Box& box, const char* what) {
    if (box.lo[0] > box.hi[0]) return;
    for (int a = 0; a < 3; ++a) {
      const float tol = 1e-6f * std::max({1.0f, std::fabs(mn[a]), std::fabs(mx[a])});
      if (mn[a] > box.lo[a] + tol || mx[a] < box.hi[a] - tol)
        Fail(std::string(what) + " does not hold its vertices on axis " + std::to_string(a) + ": " +
             std::to_string(mn[a]) + ".." + std::to_string(mx[a]) + " vs " + std::to_string(box.lo[a]) + ".." +
             std::to_string(box.hi[a]));
    }
  }
  const uint8_t* Unit(uint32_t unit) const { return b_ + intervals[current_].entry.treeOffset + 64ull * unit; }

  Box Visit(uint32_t unit, int32_t depth, const float* nodeMin, const float* nodeMax) {
    Box box;
    const IntervalView& v = intervals[current_];
    const uint64_t treeBytes = v.entry.vertexOffset - v.entry.treeOffset;
    if (64ull * unit + 64 > treeBytes) {
      Fail("unit outside the tree");
      return box;
    }
    if (depth > 64) {
      Fail("too deep");
      return box;
    }
    if (unit >= v.entry.leafStart) return Leaf(unit, depth);
    const uint8_t* p = Unit(unit);
    uint32_t word;
    std::memcpy(&word, p, 4);
    const bool four = word >> 31;
    int children = 0;
    for (uint32_t j = 0; j < (four ? 4u : 8u); ++j) {
      float mn[3], mx[3];
      uint32_t child;
      if (four) {
        Wide4Byte n;
        std::memcpy(&n, p, sizeof(n));
        const uint8_t* q[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
        child = n.Child[j];
        if (child == 0) continue;
        for (int a = 0; a < 3; ++a) {
          mn[a] = std::fma(-n.Scale[a], float(q[2 * a][j]), n.Origin[a]);
          mx[a] = std::fma(-n.Scale[a], float(q[2 * a + 1][j]), n.Origin[a]);
        }
      } else {
        Wide8Byte n;
        std::memcpy(&n, p, sizeof(n));
        const uint8_t* q[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
        if (q[0][j] == 255 && q[1][j] == 0) continue;
        child = uint32_t(BspWide8ByteChildUnit(unit, j));
        for (int a = 0; a < 3; ++a) {
          mn[a] = std::fma(n.Scale, float(q[2 * a][j]), n.Origin[a]);
          mx[a] = std::fma(n.Scale, float(q[2 * a + 1][j]), n.Origin[a]);
        }
      }
      ++children;
      const Box sub = Visit(child, depth + 1, mn, mx);
      CheckInside(mn, mx, sub, "child box");
      box.Add(sub);
    }
    if (children == 0) Fail("wide node without children");
    (void)nodeMin;
    (void)nodeMax;
    return box;
  }

  Box Leaf(uint32_t unit, int32_t depth) {
    Box box;
    IntervalView& v = intervals[current_];
    LeafView leaf;
    leaf.unit = unit;
    leaf.depth = depth;
    maxDepth = std::max(maxDepth, depth);
    uint32_t rowBytes = 0, lanes = 0;
    if (!WideLeaves()) {
      leaf.kind = TriLeafKind::Index;
    } else if (PlaneLeaves()) {
      if (v.moving) Fail("plane leaves in a moving tree");
      if (unit < v.entry.eightLeafEnd)
        leaf.kind = TriLeafKind::PlaneEight, rowBytes = kTriPlaneEightRowBytes, lanes = 8;
      else
        leaf.kind = TriLeafKind::PlaneFour, rowBytes = kTriPlaneFourRowBytes, lanes = 4;
    } else if (unit < v.entry.eightLeafEnd) {
      leaf.kind = TriLeafKind::Eight, rowBytes = kTriEightRowBytes, lanes = 8;
    } else {
      leaf.kind = TriLeafKind::Four, rowBytes = kTriFourRowBytes, lanes = 4;
    }
    const uint32_t slices = v.moving && !PlaneLeaves() ? 2 : 1;
    const uint8_t* p = Unit(unit);
    const uint64_t treeBytes = v.entry.vertexOffset - v.entry.treeOffset;
    if (64ull * unit + rowBytes * slices + 8 > treeBytes) {
      Fail("leaf head outside the tree");
      return box;
    }
    std::memcpy(&leaf.n, p + rowBytes * slices, 4);
    std::memcpy(&leaf.material, p + rowBytes * slices + 4, 4);
    if (64ull * unit + rowBytes * slices + 8 + 24ull * leaf.n > treeBytes) {
      Fail("leaf records outside the tree");
      return box;
    }
    if (leaf.n == 0 || (lanes && leaf.n > lanes)) Fail("leaf count " + std::to_string(leaf.n));
    if ((h.treeType == 3 || h.treeType == 4) && rowBytes && unit / 64 != (unit + (rowBytes * slices - 1) / 64) / 64)
      Fail("leaf rows straddle a page");
    for (uint32_t i = 0; i < leaf.n; ++i) {
      TriLeafRecord r;
      std::memcpy(&r, p + rowBytes * slices + 8 + 24ull * i, 24);
      leaf.records.push_back(r);
      for (int k = 0; k < 3; ++k) {
        const uint32_t number = r.vertex[k] & ~kTriEdgeFlagBit;
        if (number >= h.usedVertices || r.corner[k] >= h.usedCorners) {
          Fail("record number outside the used records");
          return box;
        }
        box.Add(Vertex(current_, number));
        box.Add(Vertex(v.endInterval, number));
      }
    }
    // Rows: the three corners of each lane from the area's positions (v0
    // z first), and for plane leaves the unnormalised normal.
    const uint32_t rowCount = PlaneLeaves() ? 12 : 9;
    for (uint32_t s = 0; s < (lanes ? slices : 0); ++s) {
      const uint32_t from = s == 0 ? current_ : v.endInterval;
      std::vector<float> rows(rowCount * lanes);
      std::memcpy(rows.data(), p + rowBytes * s, rowBytes);
      for (uint32_t i = 0; i < lanes; ++i) {
        float expect[12] = {};
        if (i < leaf.n) {
          const TriLeafRecord& r = leaf.records[i];
          const float* v0 = Vertex(from, r.vertex[0] & ~kTriEdgeFlagBit);
          const float* v1 = Vertex(from, r.vertex[1] & ~kTriEdgeFlagBit);
          const float* v2 = Vertex(from, r.vertex[2] & ~kTriEdgeFlagBit);
          const float e1[3] = {v1[0] - v0[0], v1[1] - v0[1], v1[2] - v0[2]};
          const float e2[3] = {v2[0] - v0[0], v2[1] - v0[1], v2[2] - v0[2]};
          const float e[12] = {v0[2], v0[0], v0[1], v1[0], v1[1], v1[2], v2[0], v2[1], v2[2],
                               e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
          std::memcpy(expect, e, sizeof(e));
        }
        for (uint32_t row = 0; row < rowCount; ++row)
          if (std::memcmp(&rows[row * lanes + i], &expect[row], 4) != 0) Fail("leaf row differs");
      }
    }
    v.leaves.push_back(std::move(leaf));
    return box;
  }

  const uint8_t* b_;
  uint32_t current_ = 0;
};

// Checks every tree of a block against the chain it was built from: each
// triangle in exactly one leaf per tree, at its own vertices and corners,
// with its edge flags and its material.
struct Placement {
  std::string error;
  size_t leaves = 0;
  uint32_t largestLeaf = 0;
};
Placement CheckAgainstInput(const BlockDecoder& d, const std::vector<const Mesh*>& chain, uint32_t leafLimit) {
  Placement out;
  auto fail = [&](const std::string& why) {
    if (out.error.empty()) out.error = why;
  };
  // Corner numbers of the merged chain: mesh m's corners follow the earlier ones.
  std::vector<size_t> triBase, cornerBase, vertexBase;
  size_t T = 0, C = 0, V = 0;
  for (const Mesh* m : chain) {
    triBase.push_back(T), cornerBase.push_back(C), vertexBase.push_back(V);
    T += m->tris.size(), C += 3 * m->tris.size(), V += m->positions[0].size();
  }
  // Merged corner -> (mesh, triangle); each mesh's corner c carries c.
  auto locate = [&](uint32_t interval, uint32_t number, size_t* mesh, size_t* tri, int* k) {
    const float* rec = d.Corner(interval, number);
    const float c = rec[0];
    const float slice = rec[1];
    (void)slice;
    // Two meshes can carry the same local number: the normal's z tells
    // the mesh (TagMesh).
    *mesh = size_t(rec[2]);
    if (*mesh >= chain.size()) return false;
    const size_t local = size_t(c);
    *tri = local / 3;
    *k = int(local % 3);
    return *tri < chain[*mesh]->tris.size();
  };
  if (d.h.verticesPerSlice != V || d.h.cornersPerSlice != C) fail("header counts");
  for (uint32_t i = 0; i < d.intervals.size(); ++i) {
    const IntervalView& v = d.intervals[i];
    if (!v.tree) continue;
    std::vector<int> seen(T, 0);
    for (const LeafView& leaf : v.leaves) {
      ++out.leaves;
      out.largestLeaf = std::max(out.largestLeaf, leaf.n);
      if (leaf.kind == TriLeafKind::Index && leaf.n > leafLimit) fail("index leaf over the limit");
      if ((leaf.kind == TriLeafKind::Four || leaf.kind == TriLeafKind::PlaneFour) && leaf.n > 4)
        fail("four-wide leaf over 4");
      if ((leaf.kind == TriLeafKind::Eight || leaf.kind == TriLeafKind::PlaneEight) && (leaf.n < 5 || leaf.n > 8))
        fail("eight-wide leaf outside 5..8");
      for (const TriLeafRecord& r : leaf.records) {
        size_t mesh = 0, tri = 0;
        int k0 = 0;
        if (!locate(i, r.corner[0], &mesh, &tri, &k0) || k0 != 0) {
          fail("corner 0 does not lead back to a triangle");
          continue;
        }
        const Mesh& m = *chain[mesh];
        ++seen[triBase[mesh] + tri];
        if (m.Material(tri) != leaf.material) fail("leaf mixes materials");
        for (int k = 0; k < 3; ++k) {
          size_t mk = 0, tk = 0;
          int kk = 0;
          if (!locate(i, r.corner[k], &mk, &tk, &kk) || mk != mesh || tk != tri || kk != k) fail("corner k");
          const uint32_t number = r.vertex[k] & ~kTriEdgeFlagBit;
          if (((r.vertex[k] & kTriEdgeFlagBit) != 0) != m.Edge(tri, k)) fail("edge flag");
          for (uint32_t s : {i, v.endInterval}) {
            const float* p = d.Vertex(s, number);
            const uint32_t sliceOf = s;  // one slice per interval in the test chains
            const Vec3& q = m.positions[std::min<size_t>(sliceOf, m.positions.size() - 1)][size_t(m.tris[tri][k])];
            if (std::memcmp(p, q.data(), 12) != 0) fail("vertex position");
          }
        }
      }
    }
    for (size_t t = 0; t < T; ++t)
      if (seen[t] != 1) {
        fail("triangle " + std::to_string(t) + " in " + std::to_string(seen[t]) + " leaves of interval " +
             std::to_string(i));
        break;
      }
  }
  return out;
}

// Tags the meshes of a chain apart in their corner records.
void TagMesh(Mesh& m, size_t index) {
  for (auto& s : m.slices)
    for (CornerRecord& c : s->cor) c.normal[2] = float(index);
}

// --- Fixtures -----------------------------------------------------------------

class TriFixture : public buildtest::LoggedBuilderFixture {
 protected:
  ResourceEntry* Build(const Mesh& m, int32_t threads, int32_t* level, const TriangleBspOptions& o = Options(),
                       IVemoRenderCallback* cb = nullptr) {
    BspCreator_SlicedTriMesh b(o);
    return b.BuildGeometry(&m.mesh, threads, level, cb);
  }
  bool Logged(const std::u16string& text, int kind = 0) {
    for (const auto& r : log_.Reports())
      if (r.kind == kind && r.text.find(text) != std::u16string::npos) return true;
    return false;
  }
};

void Tag(Mesh& m) { TagMesh(m, 0); }

// --- Rules --------------------------------------------------------------------

TEST(TriRules, LeafCostFollowsTheLeafKinds) {
  BspBuildOptions o = Options(2).Common;
  const BspBox box = {{0, 0, 0, 1}, {1, 2, 3, 0}};  // area 2 (2 + 6 + 3) = 22
  struct Case {
    uint8_t four, eight, index;
    uint32_t n;
    double cost;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 0.0},         {1, 1, 0, 3, 22.0},        {1, 1, 0, 4, 22.0},
      {1, 1, 0, 5, 22.0 * 1.1f}, {1, 1, 0, 9, 22.0 * 2.2f}, {0, 0, 1, 7, 22.0 * 7},
      {1, 0, 0, 9, 22.0 * 3},    {0, 1, 0, 3, 22.0 * 1.1f}, {0, 0, 0, 3, 22.0 * 1.1f},
  };
  for (const Case& c : cases) {
    o.LeafFlags[0] = c.four, o.LeafFlags[1] = c.eight, o.LeafFlags[2] = c.index;
    EXPECT_NEAR(TriLeafCost(box, o, c.n), c.cost, 1e-5) << int(c.four) << int(c.eight) << int(c.index) << " " << c.n;
  }
  // At once and by cost: S2 and S1 with index leaves, else the row width.
  o.LeafFlags[0] = 1, o.LeafFlags[1] = 1, o.LeafFlags[2] = 0;
  EXPECT_EQ(TriLeafAtOnce(o), 8u);
  EXPECT_EQ(TriLeafByCost(o), 8u);
  o.LeafFlags[1] = 0;
  EXPECT_EQ(TriLeafAtOnce(o), 4u);
  o.LeafFlags[0] = 0, o.LeafFlags[2] = 1;
  EXPECT_EQ(TriLeafAtOnce(o), 8u);
  EXPECT_EQ(TriLeafByCost(o), 32u);
  o.LeafFlags[2] = 0;
  EXPECT_EQ(TriLeafAtOnce(o), 1u);

  const TriangleBspOptions wide = Options(2), index = Options(1);
  for (uint32_t n = 1; n <= 8; ++n) {
    EXPECT_EQ(TriLeafKindFor(wide, n), n <= 4 ? TriLeafKind::Four : TriLeafKind::Eight) << n;
    EXPECT_EQ(TriLeafKindFor(index, n), TriLeafKind::Index) << n;
  }
  EXPECT_EQ(TriLeafBytes(TriLeafKind::Index, 3, true), 8u + 72u);
  EXPECT_EQ(TriLeafBytes(TriLeafKind::Four, 4, false), 144u + 8u + 96u);
  EXPECT_EQ(TriLeafBytes(TriLeafKind::Eight, 5, true), 576u + 8u + 120u);
  const TriangleBspOptions planes = Options(3);
  for (uint32_t n = 1; n <= 8; ++n)
    EXPECT_EQ(TriLeafKindFor(planes, n), n <= 4 ? TriLeafKind::PlaneFour : TriLeafKind::PlaneEight) << n;
  EXPECT_EQ(TriLeafBytes(TriLeafKind::PlaneFour, 2, false), 192u + 8u + 48u);
  EXPECT_EQ(TriLeafBytes(TriLeafKind::PlaneEight, 6, false), 384u + 8u + 144u);
}

TEST(TriRules, PresetsMatchTheTriangleTable) {
  for (int32_t level : {0, 1, 2}) {
    for (int32_t type : {1, 2, 4}) {
      const TriangleBspOptions o = Options(type, level);
      const BspBuildOptions& c = o.Common;
      EXPECT_EQ(c.CostWeights[0], 1.0f);
      EXPECT_EQ(c.CostWeights[3], 1.1f);
      EXPECT_EQ(c.LeafSizes[0], 32);
      EXPECT_EQ(c.LeafSizes[1], 8);
      EXPECT_TRUE(c.EnableKind[4] && c.EnableKind[5]);
      EXPECT_EQ(c.DirectionCount, level == 0 ? 4 : level == 1 ? 14 : 245);
      EXPECT_EQ(c.PageRule, type == 4 ? 1 : 0);
      EXPECT_EQ(o.ItemMarginLargest, 0.1f);
      EXPECT_EQ(o.ItemMarginRelative, 0.01f);
      EXPECT_EQ(o.MergeTolerance, 0.05f);
      EXPECT_EQ(o.LeafKindEnable[0], type == 1 ? 1 : 0);
      EXPECT_EQ(o.LeafKindEnable[2], type == 1 ? 0 : 1);
      EXPECT_EQ(o.LeafKindEnable[3], type == 1 ? 0 : 1);
    }
  }
}

// --- Trees --------------------------------------------------------------------

struct Shape {
  const char* name;
  std::vector<Vec3> points;
  std::vector<Tri> tris;
};

std::vector<Shape> AdversarialShapes() {
  std::mt19937 rng(3);
  std::vector<Shape> out;
  {
    Shape s{"soup", RandomPoints(rng, 400, 5.0f), {}};
    s.tris = NearTriangles(rng, 400, 700);
    out.push_back(std::move(s));
  }
  {
    // Long thin slivers along x, crossing each other.
    Shape s{"slivers", {}, {}};
    for (int i = 0; i < 300; ++i) {
      const float y = float(i % 17) * 1e-3f, z = float(i % 5) * 1e-3f;
      s.points.push_back({-50.0f + float(i) * 0.01f, y, z});
      s.points.push_back({50.0f - float(i) * 0.01f, y + 1e-4f, z});
      s.points.push_back({0.0f, y + 2e-4f, z + 1e-5f});
      s.tris.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    out.push_back(std::move(s));
  }
  {
    // Points, segments and duplicates of one triangle.
    Shape s{"degenerate", RandomPoints(rng, 60, 2.0f), {}};
    for (int i = 0; i < 60; ++i) s.tris.push_back({i, i, i});
    for (int i = 0; i + 1 < 60; ++i) s.tris.push_back({i, i + 1, i});
    for (int i = 0; i < 80; ++i) s.tris.push_back({1, 2, 3});
    out.push_back(std::move(s));
  }
  {
    Shape s{"huge", RandomPoints(rng, 300, 1e6f, {3e6f, -2e6f, 1e6f}), {}};
    s.tris = NearTriangles(rng, 300, 500);
    out.push_back(std::move(s));
  }
  {
    Shape s{"tiny", RandomPoints(rng, 300, 1e-6f, {1e-5f, 0, -1e-5f}), {}};
    s.tris = NearTriangles(rng, 300, 500);
    out.push_back(std::move(s));
  }
  out.push_back({"single", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}});
  return out;
}

TEST_F(TriFixture, AdversarialShapesKeepTheTreeInvariants) {
  for (const Shape& shape : AdversarialShapes()) {
    for (int32_t type : {1, 2, 3, 4}) {
      for (std::vector<uint32_t> mats : {std::vector<uint32_t>{7}, std::vector<uint32_t>{1, 2, 2, 3}}) {
        SCOPED_TRACE(std::string(shape.name) + " type " + std::to_string(type) + " materials " +
                     std::to_string(mats.size()));
        Mesh m({shape.points}, shape.tris, mats, {{0.0f, 1.0f}});
        Tag(m);
        int32_t level = -1;
        ResourceEntry* e = Build(m, 4, &level, Options(type));
        ASSERT_EQ(level, 0);
        ASSERT_NE(e, nullptr);
        const auto* block = static_cast<const uint8_t*>(e->data);
        ASSERT_TRUE(TriBlockIsSound(block, e->size));
        BlockDecoder d(block, e->size);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.h.treeType, type);
        EXPECT_LE(d.maxDepth, Options(type).Common.DepthLimit);
        const Placement p = CheckAgainstInput(d, {&m}, 32);
        EXPECT_TRUE(p.error.empty()) << p.error;
        EXPECT_GT(d.h.expectedCost, 0.0f);
        rm_.DestroyAll();
      }
    }
  }
}

TEST_F(TriFixture, MillionTrianglesKeepTheInvariants) {
  // A 708 x 708 grid of quads: 1,000,000 triangles over 500,000 vertices.
  const int32_t W = 708;
  std::vector<Vec3> pts;
  for (int32_t y = 0; y <= W; ++y)
    for (int32_t x = 0; x <= W; ++x)
      pts.push_back({float(x), float(y), std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.07f) * 20.0f});
  std::vector<Tri> tris;
  for (int32_t y = 0; y < W && tris.size() < 1000000; ++y)
    for (int32_t x = 0; x < W && tris.size() < 1000000; ++x) {
      const int32_t a = y * (W + 1) + x;
      tris.push_back({a, a + 1, a + W + 1});
      if (tris.size() < 1000000) tris.push_back({a + 1, a + W + 2, a + W + 1});
    }
  ASSERT_EQ(tris.size(), 1000000u);
  Mesh m({pts}, tris, {4}, {{0.0f, 1.0f}});
  Tag(m);
  m.st.numUVWChannels = 0;
  int32_t level = -1;
  ResourceEntry* e = Build(m, 16, &level, Options(2, 0));
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.h.cornerRecordBytes, 12u);
  const Placement p = CheckAgainstInput(d, {&m}, 32);
  EXPECT_TRUE(p.error.empty()) << p.error;
  EXPECT_GT(p.leaves, 1000000u / 8);
}

TEST_F(TriFixture, SameBytesWithAnyTeamSize) {
  std::mt19937 rng(8);
  const std::vector<Vec3> a = RandomPoints(rng, 2000, 10.0f);
  std::vector<Vec3> b = a;
  for (Vec3& p : b) p[2] += 0.5f;
  const std::vector<Tri> tris = NearTriangles(rng, 2000, 3000);
  Mesh m({a, b}, tris, {1, 2, 3}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  for (int32_t type : {1, 4}) {
    std::vector<uint8_t> reference;
    for (int threads : {1, 4, 16}) {
      int32_t level = -1;
      ResourceEntry* e = Build(m, threads, &level, Options(type, 1));
      ASSERT_EQ(level, 0);
      ASSERT_NE(e, nullptr);
      const auto* p = static_cast<const uint8_t*>(e->data);
      std::vector<uint8_t> bytes(p, p + e->size);
      if (reference.empty()) reference = bytes;
      EXPECT_TRUE(bytes == reference) << "type " << type << " threads " << threads;
      rm_.DestroyAll();
    }
  }
}

TEST_F(TriFixture, MovingChainBoxesHoldEverySlice) {
  std::mt19937 rng(9);
  const std::vector<Vec3> a = RandomPoints(rng, 500, 4.0f);
  std::vector<Vec3> b = a, c = a;
  for (size_t i = 0; i < a.size(); ++i) {
    b[i][0] += 3.0f + float(i % 7) * 0.1f;
    c[i][1] -= 5.0f;
  }
  const std::vector<Tri> tris = NearTriangles(rng, 500, 900);
  for (int32_t type : {1, 2, 3, 4}) {
    SCOPED_TRACE(type);
    Mesh m({a, b, c}, tris, {5, 6}, {{0.0f, 0.4f}, {0.4f, 0.8f}, {0.8f, 1.0f}});
    Tag(m);
    int32_t level = -1;
    ResourceEntry* e = Build(m, 4, &level, Options(type));
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
    ASSERT_TRUE(d.ok) << d.error;
    // Plane leaves hold one time copy: a moving chain gets paged edge leaves.
    EXPECT_EQ(d.h.treeType, type == 3 ? 4 : type);
    ASSERT_EQ(d.intervals.size(), 3u);
    // Two moving trees; the last interval is reached by the second's end and
    // keeps only its bounds and areas.
    EXPECT_TRUE(d.intervals[0].tree && d.intervals[0].moving);
    EXPECT_TRUE(d.intervals[1].tree && d.intervals[1].moving);
    EXPECT_FALSE(d.intervals[2].tree);
    EXPECT_EQ(d.intervals[2].entry.t0, 0.8f);
    EXPECT_EQ(d.intervals[2].entry.t1, 1.0f);
    const std::vector<Vec3>* slices[3] = {&a, &b, &c};
    for (uint32_t i = 0; i < 3; ++i) {
      const TriIntervalEntry& en = d.intervals[i].entry;
      EXPECT_EQ(en.treeOffset % (i == 0 ? 64 : 4096), 0u);
      for (uint32_t s : {i, d.intervals[i].endInterval})
        for (const Tri& t : tris)
          for (int32_t v : t)
            for (int k = 0; k < 3; ++k) {
              EXPECT_LE(en.boxMin[k], (*slices[s])[size_t(v)][k]);
              EXPECT_GE(en.boxMax[k], (*slices[s])[size_t(v)][k]);
            }
    }
    const Placement p = CheckAgainstInput(d, {&m}, 32);
    EXPECT_TRUE(p.error.empty()) << p.error;
    // Moving four-wide leaves carry both row sets: 288 bytes before the count.
    rm_.DestroyAll();
  }
}

TEST_F(TriFixture, SlicesAtTheShutterEdges) {
  std::mt19937 rng(10);
  const std::vector<Vec3> a = RandomPoints(rng, 100, 1.0f);
  std::vector<Vec3> b = a, c = a;
  for (Vec3& p : b) p[0] += 1.0f;
  for (Vec3& p : c) p[0] += 2.0f;
  const std::vector<Tri> tris = NearTriangles(rng, 100, 150);
  struct Case {
    std::vector<std::pair<float, float>> times;
    std::vector<std::pair<float, float>> intervals;
    std::vector<bool> trees;
  };
  const Case cases[] = {
      // A slice beyond the close collapses onto it; not last: dropped.
      {{{0.0f, 1.0f}, {1.2f, 1.5f}, {0.0f, 1.0f}}, {{0.0f, 1.0f}, {0.0f, 1.0f}}, {true, true}},
      // Last: kept as an instant at the close, ending the first tree.
      {{{0.0f, 0.5f}, {0.5f, 1.0f}, {1.2f, 1.5f}}, {{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 1.0f}}, {true, true, false}},
      // Reversed and host-zeroed ends are ordered; a gap gives every
      // interval its own tree.
      {{{0.5f, 0.0f}, {0.75f, 1.0f}, {0.9f, 0.0f}}, {{0.0f, 0.5f}, {0.75f, 1.0f}, {0.0f, 0.9f}}, {true, true, true}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.times.size());
    Mesh m({a, b, c}, tris, {1}, cs.times);
    Tag(m);
    int32_t level = -1;
    ResourceEntry* e = Build(m, 2, &level, Options(2));
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.intervals.size(), cs.intervals.size());
    for (size_t i = 0; i < cs.intervals.size(); ++i) {
      EXPECT_EQ(d.intervals[i].entry.t0, cs.intervals[i].first) << i;
      EXPECT_EQ(d.intervals[i].entry.t1, cs.intervals[i].second) << i;
      EXPECT_EQ(d.intervals[i].tree, cs.trees[i]) << i;
    }
    rm_.DestroyAll();
  }
}

TEST_F(TriFixture, LeafWidthsAndSizesFollowTheTreeType) {
  // n coinciding triangles of one material: a range of up to S at once is a
  // leaf; four-wide up to 4, eight-wide 5 to 8, index leaves up to 8 at once.
  for (int32_t type : {1, 2, 3, 4}) {
    for (uint32_t n : {1u, 4u, 5u, 8u}) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(n));
      std::vector<Tri> tris(n, Tri{0, 1, 2});
      Mesh m({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, tris, {3}, {{0.0f, 1.0f}});
      Tag(m);
      int32_t level = -1;
      ResourceEntry* e = Build(m, 2, &level, Options(type));
      ASSERT_EQ(level, 0);
      BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
      ASSERT_TRUE(d.ok) << d.error;
      ASSERT_EQ(d.intervals[0].leaves.size(), 1u);
      const LeafView& leaf = d.intervals[0].leaves[0];
      EXPECT_EQ(leaf.n, n);
      EXPECT_EQ(leaf.kind, type == 1   ? TriLeafKind::Index
                           : type == 3 ? (n <= 4 ? TriLeafKind::PlaneFour : TriLeafKind::PlaneEight)
                           : n <= 4    ? TriLeafKind::Four
                                       : TriLeafKind::Eight);
      EXPECT_EQ(d.h.treeType, type);
      // The root is the leaf.
      EXPECT_EQ(d.intervals[0].entry.rootUnit, leaf.unit);
      const Placement p = CheckAgainstInput(d, {&m}, 32);
      EXPECT_TRUE(p.error.empty()) << p.error;
      rm_.DestroyAll();
    }
  }
  // Index leaves: more than 8 coinciding triangles still stay together up
  // to 32 (no split beats the leaf), never beyond.
  for (uint32_t n : {20u, 32u, 70u}) {
    std::vector<Tri> tris(n, Tri{0, 1, 2});
    Mesh m({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, tris, {3}, {{0.0f, 1.0f}});
    Tag(m);
    int32_t level = -1;
    ResourceEntry* e = Build(m, 2, &level, Options(1));
    ASSERT_EQ(level, 0);
    BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
    ASSERT_TRUE(d.ok) << d.error;
    const Placement p = CheckAgainstInput(d, {&m}, 32);
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_GT(p.largestLeaf, 8u) << n;
    EXPECT_LE(p.largestLeaf, 32u) << n;
    rm_.DestroyAll();
  }
}

TEST_F(TriFixture, MixedMaterialsNeverShareALeaf) {
  // Coinciding triangles: no plane can part them, only their materials.
  for (int32_t type : {1, 2}) {
    std::vector<Tri> tris(12, Tri{0, 1, 2});
    Mesh m({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, tris, {1, 2, 1, 3}, {{0.0f, 1.0f}});
    Tag(m);
    int32_t level = -1;
    ResourceEntry* e = Build(m, 3, &level, Options(type));
    ASSERT_EQ(level, 0);
    BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
    ASSERT_TRUE(d.ok) << d.error;
    const Placement p = CheckAgainstInput(d, {&m}, 32);
    EXPECT_TRUE(p.error.empty()) << p.error;
    std::map<uint32_t, uint32_t> perMaterial;
    for (const LeafView& leaf : d.intervals[0].leaves) perMaterial[leaf.material] += leaf.n;
    EXPECT_EQ(perMaterial, (std::map<uint32_t, uint32_t>{{1, 6}, {2, 3}, {3, 3}}));
    // One leaf per material: each group fits a leaf at once.
    EXPECT_EQ(d.intervals[0].leaves.size(), 3u) << type;
    rm_.DestroyAll();
  }
}

TEST_F(TriFixture, UnusedVerticesKeepNoPlaceAndNumberingFollowsTheLeaves) {
  std::mt19937 rng(12);
  std::vector<Vec3> pts = RandomPoints(rng, 200, 3.0f);
  pts.push_back({1000.0f, 1000.0f, 1000.0f});  // used by no triangle
  std::vector<Tri> tris = NearTriangles(rng, 200, 300);
  Mesh m({pts}, tris, {2}, {{0.0f, 1.0f}});
  Tag(m);
  std::vector<bool> used(pts.size(), false);
  for (const Tri& t : tris)
    for (int32_t v : t) used[size_t(v)] = true;
  const uint32_t usedCount = uint32_t(std::count(used.begin(), used.end(), true));
  ModelList models;
  int32_t level = -1;
  ResourceEntry* e = BuildMeshBsp_SlicedTriMesh(Options(2), &models, nullptr, &m.mesh, 4, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.h.usedVertices, usedCount);
  EXPECT_EQ(d.h.verticesPerSlice, pts.size());
  // No area slot holds the unused vertex; the slots past the used ones stay zero.
  for (uint32_t v = 0; v < d.h.verticesPerSlice; ++v) {
    const float* p = d.Vertex(0, v);
    EXPECT_NE(p[0], 1000.0f);
    if (v >= usedCount) {
      EXPECT_EQ(p[0], 0.0f);
    }
  }
  // Vertex and corner 0 are the first of the first leaf in unit order.
  const LeafView* first = nullptr;
  for (const LeafView& leaf : d.intervals[0].leaves)
    if (!first || leaf.unit < first->unit) first = &leaf;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->records[0].vertex[0] & ~kTriEdgeFlagBit, 0u);
  EXPECT_EQ(first->records[0].corner[0], 0u);
  // The model box ignores the unused vertex.
  ASSERT_EQ(models.count, 1u);
  EXPECT_LT(models.head->boxMax[0], 10.0f);
  EXPECT_EQ(models.head->kind, ModelKindByte(ModelKind::Triangles));
  models.Clear();
}

TEST_F(TriFixture, TwoMeshesMergeIntoOneChain) {
  std::mt19937 rng(13);
  const std::vector<Vec3> pa = RandomPoints(rng, 80, 2.0f), pb = RandomPoints(rng, 60, 2.0f, {5, 0, 0});
  Mesh first({pa}, NearTriangles(rng, 80, 100), {1}, {{0.0f, 1.0f}});
  Mesh second({pb}, NearTriangles(rng, 60, 70), {9}, {{0.0f, 1.0f}});
  TagMesh(first, 0);
  TagMesh(second, 1);
  second.st.numUVWChannels = 3;  // the largest count wins
  first.mesh.next = &second.mesh;
  int32_t level = -1;
  ResourceEntry* e = Build(first, 4, &level, Options(2));
  ASSERT_EQ(level, 0);
  BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.h.attributeCount, 3u);
  EXPECT_EQ(d.h.cornerRecordBytes, 48u);
  const Placement p = CheckAgainstInput(d, {&first, &second}, 32);
  EXPECT_TRUE(p.error.empty()) << p.error;
  // Corner records carry the first a + 1 entries: normal, then uvw 0.
  const float* rec = d.Corner(0, 0);
  EXPECT_EQ(rec[3], 0.5f * rec[0]);
}

// --- Keys, cache and failures -------------------------------------------------

TEST_F(TriFixture, KeyFollowsEveryInput) {
  std::mt19937 rng(14);
  Mesh m({RandomPoints(rng, 50, 1.0f)}, NearTriangles(rng, 50, 60), {1}, {{0.0f, 1.0f}});
  BspCreator_SlicedTriMesh k1(Options()), k2(Options());
  const Hash128 key = k1.GeometryKey(&m.mesh);
  EXPECT_EQ(k2.GeometryKey(&m.mesh), key);
  auto changed = [&](auto&& mutate, auto&& restore) {
    mutate();
    const bool differs = !(k1.GeometryKey(&m.mesh) == key);
    restore();
    return differs && k1.GeometryKey(&m.mesh) == key;
  };
  float& x = m.slices[0]->pos[17];
  const float x0 = x;
  EXPECT_TRUE(changed([&] { x += 1.0f; }, [&] { x = x0; }));
  EXPECT_TRUE(changed([&] { m.slices[0]->cor[5].uvw[0][1] = 3.0f; }, [&] { m.slices[0]->cor[5].uvw[0][1] = 0.0f; }));
  EXPECT_TRUE(changed([&] { m.slices[0]->time1 = 0.9f; }, [&] { m.slices[0]->time1 = 1.0f; }));
  EXPECT_TRUE(changed([&] { m.mesh.subdivision[51] = 1; }, [&] { m.mesh.subdivision[51] = 0; }));
  EXPECT_TRUE(changed([&] { m.st.edges[0] ^= 4; }, [&] { m.st.edges[0] ^= 4; }));
  EXPECT_TRUE(changed([&] { m.st.tc[3] = 77; }, [&] { m.st.tc[3] = 1; }));
  EXPECT_TRUE(changed([&] { m.st.numUVWChannels = 2; }, [&] { m.st.numUVWChannels = 1; }));
  EXPECT_TRUE(changed([&] { gFrame.ShutterClose = 0.5f; }, [&] { gFrame.ShutterClose = 1.0f; }));
  TriangleBspOptions other = Options();
  other.ItemMarginSmallest = 0.5f;
  BspCreator_SlicedTriMesh k3(other);
  EXPECT_FALSE(k3.GeometryKey(&m.mesh) == key);
}

TEST_F(TriFixture, DamagedBlocksAreRecognised) {
  std::mt19937 rng(15);
  const std::vector<Vec3> a = RandomPoints(rng, 100, 2.0f);
  std::vector<Vec3> b = a;
  for (Vec3& p : b) p[1] += 1.0f;
  Mesh m({a, b}, NearTriangles(rng, 100, 150), {1}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  int32_t level = -1;
  ResourceEntry* e = Build(m, 2, &level);
  ASSERT_NE(e, nullptr);
  const std::vector<uint8_t> good(static_cast<const uint8_t*>(e->data),
                                  static_cast<const uint8_t*>(e->data) + e->size);
  ASSERT_TRUE(TriBlockIsSound(good.data(), good.size()));
  EXPECT_FALSE(TriBlockIsSound(good.data(), good.size() - 64));
  EXPECT_FALSE(TriBlockIsSound(good.data(), 40));
  EXPECT_FALSE(TriBlockIsSound(nullptr, 0));
  struct Patch {
    size_t offset;
    uint64_t value;
    int bytes;
  };
  const Patch patches[] = {
      {28, 0, 4},                 // no intervals
      {28, 0x7FFFFFFF, 4},        // more entries than the block holds
      {32, 9, 4},                 // attribute count
      {40, 0x7FFFFFFF, 4},        // more vertices than the areas hold
      {52, 0xFFFFFF, 4},          // more used vertices than there are
      {64 + 32, 1ull << 40, 8},   // tree outside
      {64 + 40, 1ull << 40, 8},   // vertex area outside
      {64 + 48, 64, 8},           // corner area inside the vertex area
      {64 + 68, 0xFFFFFF, 4},     // root beyond the tree
      {144 + 40, 1ull << 40, 8},  // second entry
      {2000, 0x5A, 1},            // any byte: the hash no longer fits
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + p.offset, &p.value, size_t(p.bytes));
    EXPECT_FALSE(TriBlockIsSound(bad.data(), bad.size())) << p.offset << " " << p.value;
  }
}

class StopAtPoll final : public NullCallback {
 public:
  bool PollAbort(int32_t* state) override {
    if (state) *state = 0;
    return true;
  }
};

TEST_F(TriFixture, StopRequestGivesLevelFiveAndNoBlock) {
  std::mt19937 rng(16);
  Mesh m({RandomPoints(rng, 100, 2.0f)}, NearTriangles(rng, 100, 200), {1}, {{0.0f, 1.0f}});
  StopAtPoll stop;
  int32_t level = 0;
  EXPECT_EQ(Build(m, 2, &level, Options(), &stop), nullptr);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(rm_.Count(), 0u);
}

TEST_F(TriFixture, AllocationFailureAtEveryStepLeavesNothing) {
  std::mt19937 rng(17);
  const std::vector<Vec3> a = RandomPoints(rng, 200, 2.0f);
  std::vector<Vec3> b = a;
  for (Vec3& p : b) p[2] += 1.0f;
  Mesh m({a, b}, NearTriangles(rng, 200, 400), {1, 2}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  Tag(m);
  const TriangleBspOptions o = Options(4);
  // One build first: the pool keeps per-thread pages for the process, and
  // they must not count as a leak of the failing builds.
  {
    BspCreator_SlicedTriMesh b(o);
    int32_t level = 0;
    ASSERT_NE(b.BuildGeometry(&m.mesh, 3, &level, nullptr), nullptr);
    rm_.DestroyAll();
  }
  int failures = 0;
  int refused = 0;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 10000u);
    const int64_t regions = platform::GetVirtualMemoryStats().liveRegions;
    int32_t level = 0;
    ResourceEntry* e = nullptr;
    const uint64_t before = platform::InjectedAllocationFailures();
    {
      BspCreator_SlicedTriMesh b(o);
      platform::FailNthAllocation(nth);
      e = b.BuildGeometry(&m.mesh, 3, &level, nullptr);
      platform::FailNthAllocation(0);
    }
    const bool injected = platform::InjectedAllocationFailures() != before;
    if (injected) ++failures;
    if (injected && level != 0) {
      ++refused;
      EXPECT_EQ(level, kLevelOutOfMemory);
      EXPECT_EQ(e, nullptr);
    } else {
      // Not injected, or the one failure the template absorbs: a thread
      // without its exact-sweep scratch evaluates binned instead.
      EXPECT_EQ(level, 0);
      ASSERT_NE(e, nullptr);
      BlockDecoder d(static_cast<const uint8_t*>(e->data), e->size);
      EXPECT_TRUE(d.ok) << d.error;
      EXPECT_TRUE(CheckAgainstInput(d, {&m}, 32).error.empty());
    }
    rm_.DestroyAll();
    EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, regions);
    if (!injected) break;
  }
  EXPECT_GT(refused, failures / 2);
  EXPECT_GT(failures, 5);
}

TEST_F(TriFixture, RefusedChainsAreLogged) {
  std::mt19937 rng(18);
  const std::vector<Vec3> pts = RandomPoints(rng, 20, 1.0f);
  const std::vector<Tri> tris = NearTriangles(rng, 20, 30);
  struct Case {
    const char* name;
    void (*mutate)(Mesh&);
    int32_t level;
    const char16_t* message;
  };
  const Case cases[] = {
      {"vertex index high", [](Mesh& m) { m.st.tv[7] = 20; }, 2, u"vertex index outside the vertex array"},
      {"vertex index negative", [](Mesh& m) { m.st.tv[0] = -1; }, 2, u"vertex index outside the vertex array"},
      {"corner index high", [](Mesh& m) { m.st.tc[4 * 29 + 2] = 90; }, 2, u"corner index outside the corner array"},
      {"corner index negative", [](Mesh& m) { m.st.tc[1] = -5; }, 2, u"corner index outside the corner array"},
      {"vertex count low", [](Mesh& m) { m.st.numVertices = 3; }, 2, u"vertex index outside the vertex array"},
      {"negative count", [](Mesh& m) { m.st.numTriangles = -1; }, 2, u"negative count"},
      {"negative crease count", [](Mesh& m) { m.st.numEdgeCreases = -2; }, 2, u"negative count"},
      {"attributes", [](Mesh& m) { m.st.numUVWChannels = 9; }, 2, u"corner attribute count outside 0 to 8"},
      {"attributes negative", [](Mesh& m) { m.st.numUVWChannels = -1; }, 2, u"corner attribute count outside"},
      {"no triangle array", [](Mesh& m) { m.st.triVertices = nullptr; }, 2, u"mesh without triangle arrays"},
      {"no corner array", [](Mesh& m) { m.st.triCorners = nullptr; }, 2, u"mesh without triangle arrays"},
      {"no positions", [](Mesh& m) { m.slices[0]->positions = nullptr; }, 2, u"time slice without vertex"},
      {"no corners", [](Mesh& m) { m.slices[0]->corners = nullptr; }, 2, u"time slice without vertex"},
      {"no triangles", [](Mesh& m) { m.st.numTriangles = 0; }, 4, u"Memory allocation fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m({pts}, tris, {1}, {{0.0f, 1.0f}});
    c.mutate(m);
    int32_t level = 0;
    EXPECT_EQ(Build(m, 2, &level), nullptr);
    EXPECT_EQ(level, c.level);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(rm_.Count(), 0u);
  }
  // Time slices of the chain differ: the second mesh has one slice fewer.
  Mesh first({pts, pts, pts}, tris, {1}, {{0.0f, 0.3f}, {0.3f, 0.6f}, {0.6f, 1.0f}});
  Mesh second({pts, pts}, tris, {1}, {{0.0f, 0.3f}, {0.3f, 0.6f}});
  first.mesh.next = &second.mesh;
  int32_t level = 0;
  EXPECT_EQ(Build(first, 2, &level), nullptr);
  EXPECT_EQ(level, 2);
  EXPECT_TRUE(Logged(u"BSP Creator: different time slices for a model chain"));
  // Same count, another time.
  Mesh third({pts, pts, pts}, tris, {1}, {{0.0f, 0.3f}, {0.3f, 0.6f}, {0.6f, 0.9f}});
  first.mesh.next = &third.mesh;
  EXPECT_EQ(Build(first, 2, &level), nullptr);
  EXPECT_EQ(level, 2);
  // A later mesh without geometry.
  third.mesh.staticSlice = nullptr;
  EXPECT_EQ(Build(first, 2, &level), nullptr);
  EXPECT_EQ(level, 2);
  EXPECT_TRUE(Logged(u"mesh without geometry"));
}

TEST_F(TriFixture, PositionsThatAreNotNumbersBecomeZero) {
  std::mt19937 rng(19);
  std::vector<Vec3> pts = RandomPoints(rng, 50, 1.0f);
  pts[3][1] = std::numeric_limits<float>::quiet_NaN();
  pts[4][0] = std::numeric_limits<float>::infinity();
  Mesh m({pts}, NearTriangles(rng, 50, 80), {1}, {{0.0f, 1.0f}});
  int32_t level = -1;
  ResourceEntry* e = Build(m, 2, &level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  const auto* en = TriIntervals(e->data);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(en->boxMin[k]) && std::isfinite(en->boxMax[k]));
  EXPECT_TRUE(Logged(u"not finite", 1));
}

TEST_F(TriFixture, EntryMakesMastersInstancesAndEmissionFields) {
  std::mt19937 rng(20);
  const std::vector<Vec3> pts = RandomPoints(rng, 120, 3.0f);
  ModelList models;
  MasterTable masters;
  Mesh instance({}, {}, {}, {});
  instance.mesh.staticSlice = nullptr;
  instance.mesh.geometryId = 11;
  instance.mesh.objectId = 4;
  int32_t level = 0;
  // Before its master: refused.
  EXPECT_EQ(BuildMeshBsp_SlicedTriMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), nullptr);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(Logged(u"  An instance without master geometry"));
  EXPECT_EQ(models.count, 0u);

  Mesh m({pts}, NearTriangles(rng, 120, 200), {1}, {{0.0f, 1.0f}});
  m.mesh.geometryId = 11;
  m.mesh.objectId = 2;
  m.mesh.clientKey = 99;
  m.mesh.objectValue = 17;
  level = -1;
  ResourceEntry* g = BuildMeshBsp_SlicedTriMesh(Options(), &models, &masters, &m.mesh, 4, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(Logged(u"  Contains geometry", 2));
  ASSERT_EQ(models.count, 1u);
  ModelRecord* master = models.head;
  EXPECT_EQ(masters.Find(11), master);
  EXPECT_EQ(master->geometry, g);
  EXPECT_EQ(master->kind, ModelKindByte(ModelKind::Triangles));
  EXPECT_EQ(master->clientKey, 99u);
  EXPECT_EQ(master->meshValue, 17);
  // No lights from this block: the owner's field went from unknown to 0.
  EXPECT_EQ(master->emission, 0);
  for (const Vec3& p : pts)
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(master->boxMin[k], p[k] + 1e-4f);
      EXPECT_GE(master->boxMax[k], p[k] - 1e-4f);
    }
  level = -1;
  EXPECT_EQ(BuildMeshBsp_SlicedTriMesh(Options(), &models, &masters, &instance.mesh, 2, &level, nullptr), g);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(Logged(u"  An instance", 2));
  ASSERT_EQ(models.count, 2u);
  EXPECT_EQ(models.head->geometry, g);
  EXPECT_EQ(models.head->objectId, 4);
  EXPECT_EQ(models.head->emission, 0xFFFF);  // the owner's field decides
  models.Clear();
}

using TriCache = buildtest::BlockCacheFixture;

TEST_F(TriCache, SameChainFindsItsBlockAndDamagedOnesAreRebuilt) {
  std::mt19937 rng(21);
  Mesh m({RandomPoints(rng, 100, 2.0f)}, NearTriangles(rng, 100, 160), {1}, {{0.0f, 1.0f}});
  const TriangleBspOptions o = Options();
  TriangleBspOptions other = o;
  other.ItemMarginSmallest += 0.5f;
  const std::vector<uint8_t> first = ExpectStoredBlockFound<BspCreator_SlicedTriMesh>(o, other, &m.mesh);
  ASSERT_FALSE(first.empty());
  int32_t level = -1;
  // Damage the stored file: it is refused and the block built anew.
  size_t damaged = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_ + "/VemoData")) {
    if (!f.is_regular_file() || f.file_size() < first.size()) continue;
    // The block lies in the file behind whatever head the cache writes.
    const long at = long(f.file_size() - first.size() + first.size() / 2);
    std::FILE* fp = std::fopen(f.path().c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, at, SEEK_SET);
    const int byte = std::fgetc(fp);
    std::fseek(fp, at, SEEK_SET);
    std::fputc(byte ^ 0x40, fp);
    std::fclose(fp);
    ++damaged;
  }
  ASSERT_EQ(damaged, 1u);
  Rescan();
  {
    BspCreator_SlicedTriMesh b(o);
    ResourceEntry* e = b.BuildGeometry(&m.mesh, 2, &level, nullptr);
    ASSERT_EQ(level, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mapped, 0);
    EXPECT_GT(b.stats.ItemsInLeaves, 0);
    ASSERT_EQ(e->size, first.size());
    EXPECT_EQ(std::memcmp(e->data, first.data(), first.size()), 0);
  }
}

}  // namespace
