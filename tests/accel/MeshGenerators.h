#pragma once
// Deterministic test geometry for the ray-query tests and benchmarks:
// triangle meshes (displaced icosphere, box field, integer grid, closed box,
// random soup), sphere sets and hair strands, and the glue that turns them
// into builder chains and built blocks. Header-only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/bridge/BridgeMesh.h"
#include "tests/accel/BuilderTestSupport.h"

namespace meshgen {

// --- Plain geometry -------------------------------------------------------------

struct TriMeshData {
  std::vector<float> positions;  // x, y, z per vertex
  std::vector<uint32_t> indices;  // three per triangle
  size_t VertexCount() const { return positions.size() / 3; }
  size_t TriangleCount() const { return indices.size() / 3; }
  const float* Vertex(uint32_t i) const { return &positions[3 * size_t(i)]; }
  void Append(const TriMeshData& o) {
    const uint32_t base = uint32_t(VertexCount());
    positions.insert(positions.end(), o.positions.begin(), o.positions.end());
    for (uint32_t i : o.indices) indices.push_back(base + i);
  }
};

// Smooth pseudo-random displacement: a sum of a few fixed sinusoids.
inline float Displacement(const float p[3], uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> f(1.0f, 9.0f), ph(0.0f, 6.2831853f);
  float d = 0.0f;
  for (int k = 0; k < 4; ++k) {
    const float a = f(rng), b = f(rng), c = f(rng), phase = ph(rng);
    d += std::sin(a * p[0] + b * p[1] + c * p[2] + phase) / float(k + 1);
  }
  return d;
}

// Unit icosphere subdivided `levels` times (20 * 4^levels triangles), every
// vertex pushed along its normal by amplitude * a smooth noise, scaled to
// `radius`. Outward-facing triangles.
inline TriMeshData DisplacedIcosphere(uint32_t levels, float radius = 1.0f, float amplitude = 0.05f,
                                      uint32_t seed = 7) {
  const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  std::vector<std::array<float, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                         {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<uint32_t, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                            {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                            {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                            {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  auto normalise = [](std::array<float, 3> p) {
    const float l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return std::array<float, 3>{p[0] / l, p[1] / l, p[2] / l};
  };
  for (auto& p : v) p = normalise(p);
  for (uint32_t level = 0; level < levels; ++level) {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mid;
    auto middle = [&](uint32_t a, uint32_t b) {
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      const std::array<float, 3> m = {(v[a][0] + v[b][0]) * 0.5f, (v[a][1] + v[b][1]) * 0.5f,
                                      (v[a][2] + v[b][2]) * 0.5f};
      v.push_back(normalise(m));
      return mid[key] = uint32_t(v.size() - 1);
    };
    std::vector<std::array<uint32_t, 3>> g;
    g.reserve(f.size() * 4);
    for (const auto& tri : f) {
      const uint32_t a = middle(tri[0], tri[1]), b = middle(tri[1], tri[2]), c = middle(tri[2], tri[0]);
      g.push_back({tri[0], a, c});
      g.push_back({tri[1], b, a});
      g.push_back({tri[2], c, b});
      g.push_back({a, b, c});
    }
    f.swap(g);
  }
  TriMeshData out;
  out.positions.reserve(v.size() * 3);
  for (const auto& p : v) {
    const float s = radius * (1.0f + amplitude * Displacement(p.data(), seed));
    out.positions.insert(out.positions.end(), {p[0] * s, p[1] * s, p[2] * s});
  }
  out.indices.reserve(f.size() * 3);
  for (const auto& tri : f) out.indices.insert(out.indices.end(), {tri[0], tri[1], tri[2]});
  return out;
}

// Axis-aligned box of 8 vertices and 12 outward-facing triangles.
inline TriMeshData ClosedBox(const float lo[3], const float hi[3]) {
  TriMeshData out;
  for (int i = 0; i < 8; ++i)
    out.positions.insert(out.positions.end(), {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1],
                                                (i & 4) ? hi[2] : lo[2]});
  // Faces as quads (counter-clockwise seen from outside).
  const uint32_t q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& f : q) out.indices.insert(out.indices.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
  return out;
}

// n^3 boxes of random size on a regular lattice of the given spacing.
inline TriMeshData BoxField(uint32_t n, float spacing = 1.0f, uint32_t seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> size(0.1f, 0.45f), jitter(-0.2f, 0.2f);
  TriMeshData out;
  for (uint32_t z = 0; z < n; ++z)
    for (uint32_t y = 0; y < n; ++y)
      for (uint32_t x = 0; x < n; ++x) {
        const float c[3] = {(float(x) + 0.5f + jitter(rng)) * spacing, (float(y) + 0.5f + jitter(rng)) * spacing,
                            (float(z) + 0.5f + jitter(rng)) * spacing};
        float lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
          const float h = size(rng) * spacing;
          lo[k] = c[k] - h;
          hi[k] = c[k] + h;
        }
        out.Append(ClosedBox(lo, hi));
      }
  return out;
}

// A flat (z = 0) grid of n x n unit quads with every vertex on integer
// coordinates, two triangles per quad facing +z; the diagonal alternates.
inline TriMeshData IntegerGrid(uint32_t n) {
  TriMeshData out;
  for (uint32_t y = 0; y <= n; ++y)
    for (uint32_t x = 0; x <= n; ++x) out.positions.insert(out.positions.end(), {float(x), float(y), 0.0f});
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      if ((x + y) & 1)
        out.indices.insert(out.indices.end(), {a, b, d, a, d, c});
      else
        out.indices.insert(out.indices.end(), {a, b, c, b, d, c});
    }
  return out;
}

// n independent triangles of about `size` inside the cube [-extent, extent]^3.
inline TriMeshData RandomSoup(uint32_t n, float extent, float size, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  TriMeshData out;
  for (uint32_t i = 0; i < n; ++i) {
    const float c[3] = {u(rng) * extent, u(rng) * extent, u(rng) * extent};
    for (int k = 0; k < 3; ++k) {
      out.positions.insert(out.positions.end(), {c[0] + u(rng) * size, c[1] + u(rng) * size, c[2] + u(rng) * size});
      out.indices.push_back(3 * i + uint32_t(k));
    }
  }
  return out;
}

struct SphereData {
  std::vector<float> xyzr;  // centre and radius per sphere
  size_t Count() const { return xyzr.size() / 4; }
};

inline SphereData RandomSpheres(uint32_t n, float extent, float rmin, float rmax, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(rmin, rmax);
  SphereData out;
  for (uint32_t i = 0; i < n; ++i) out.xyzr.insert(out.xyzr.end(), {u(rng) * extent, u(rng) * extent, u(rng) * extent, r(rng)});
  return out;
}

// Hair: strands of cubic Bezier segments, four control points (x, y, z,
// radius) per segment; consecutive segments of a strand share end points.
struct HairData {
  std::vector<std::array<float, 16>> segments;
  std::vector<uint32_t> strandOf;      // per segment
  std::vector<uint32_t> indexInStrand;  // per segment
  size_t Count() const { return segments.size(); }
};

inline HairData RandomStrands(uint32_t strands, uint32_t perStrand, float extent, float step, float rmin, float rmax,
                              uint32_t seed = 9) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(rmin, rmax);
  HairData out;
  const float points = float(3 * perStrand);
  for (uint32_t s = 0; s < strands; ++s) {
    // Each strand tapers from its root radius to 60% of it at the tip.
    const float root = r(rng);
    auto radiusAt = [&](uint32_t point) { return root * (1.0f - 0.4f * float(point) / points); };
    float p[4] = {u(rng) * extent, u(rng) * extent, u(rng) * extent, radiusAt(0)};
    // A gently curving walk: the heading drifts a little per control point.
    float dir[3] = {u(rng), u(rng), u(rng)};
    for (uint32_t j = 0; j < perStrand; ++j) {
      std::array<float, 16> seg{};
      std::memcpy(&seg[0], p, sizeof(p));
      for (int c = 1; c < 4; ++c) {
        float l = 0.0f;
        for (int k = 0; k < 3; ++k) dir[k] += 0.4f * u(rng), l += dir[k] * dir[k];
        l = std::sqrt(std::max(l, 1e-12f));
        for (int k = 0; k < 3; ++k) seg[4 * c + k] = seg[4 * (c - 1) + k] + dir[k] / l * step;
        seg[4 * c + 3] = radiusAt(3 * j + uint32_t(c));
      }
      std::memcpy(p, &seg[12], sizeof(p));
      out.segments.push_back(seg);
      out.strandOf.push_back(s);
      out.indexInStrand.push_back(j);
    }
  }
  return out;
}

// Control points after the block's compression (the geometry the hair
// kernels see), for feeding another intersector the same curves.
inline HairData DecodedHair(const HairData& in) {
  HairData out = in;
  for (auto& seg : out.segments) {
    float P[4][4];
    std::memcpy(P, seg.data(), sizeof(P));
    FurSegment s{};
    if (!EncodeFurSegment(P, 0, 0, &s)) continue;
    DecodeFurSegment(s, &seg[0], &seg[4], &seg[8], &seg[12]);
  }
  return out;
}

// --- Builder chains -------------------------------------------------------------

using StaticSlice = buildtest::TriStaticTestSlice;
using TimeSlice = buildtest::TriTimeTestSlice;

// One static triangle mesh. With `tagTriangles` every triangle has its own
// corner record carrying the triangle number in its normal's x, so that a
// hit's leaf record leads back to the input triangle (exact up to 2^24);
// without it all triangles share one corner (large benchmark meshes).
struct TriChain {
  bridgeTriangleMesh mesh;
  StaticSlice st;
  TimeSlice slice;

  TriChain(const TriMeshData& m, bool tagTriangles, int32_t material = 0) {
    const size_t T = m.TriangleCount();
    const size_t C = tagTriangles ? T : 1;
    st.tv.resize(3 * T);
    st.tc.resize(4 * T);
    for (size_t i = 0; i < T; ++i) {
      for (int k = 0; k < 3; ++k) {
        st.tv[3 * i + k] = int32_t(m.indices[3 * i + k]);
        st.tc[4 * i + k] = tagTriangles ? int32_t(i) : 0;
      }
      st.tc[4 * i + 3] = material;
    }
    st.edges.assign((3 * T + 31) / 32 + 1, 0xFFFFFFFFu);
    st.triVertices = st.tv.data();
    st.triCorners = st.tc.data();
    st.edgeVisibility = st.edges.data();
    st.numVertices = int32_t(m.VertexCount());
    st.numTriangles = int32_t(T);
    st.numCorners = int32_t(C);
    st.numUVWChannels = 0;
    slice.pos.reserve(4 * m.VertexCount());
    for (size_t v = 0; v < m.VertexCount(); ++v)
      slice.pos.insert(slice.pos.end(), {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2], 1.0f});
    slice.cor.resize(C);
    for (size_t c = 0; c < C; ++c) {
      CornerRecord& r = slice.cor[c];
      std::memset(&r, 0, sizeof(r));
      r.normal[0] = float(c);
      r.normal[3] = 1.0f;
    }
    slice.positions = slice.pos.data();
    slice.corners = slice.cor.data();
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    mesh.staticSlice = &st;
    mesh.timeSlices = &slice;
  }
  TriChain(const TriChain&) = delete;
  TriChain& operator=(const TriChain&) = delete;
};

// The input triangle of a triangle-kernel hit on a block built from a
// tagged chain: the leaf record's first corner carries it.
inline uint32_t TriangleOfHit(const void* block, const void* leafRecord) {
  const auto* h = static_cast<const TriBlockHeader*>(block);
  const TriIntervalEntry* e = TriIntervals(block);
  TriLeafRecord r;
  std::memcpy(&r, leafRecord, sizeof(r));
  float tag;
  std::memcpy(&tag, static_cast<const uint8_t*>(block) + e->cornerOffset + uint64_t(h->cornerRecordBytes) * r.corner[0],
              4);
  return uint32_t(tag);
}

using SprSlice = buildtest::SprTestSlice;

struct SprChain {
  bridgeSprMesh mesh;
  SprSlice slice;
  explicit SprChain(const SphereData& s, int32_t material = 0) {
    slice.data.resize(s.Count());
    for (size_t i = 0; i < s.Count(); ++i) {
      SphereParticle& p = slice.data[i];
      std::memset(&p, 0, sizeof(p));
      for (int k = 0; k < 3; ++k) p.position[k] = s.xyzr[4 * i + k];
      p.radius = s.xyzr[4 * i + 3];
      p.materialId = material;
    }
    slice.particles = slice.data.data();
    slice.particleBytes = slice.data.size() * sizeof(SphereParticle);
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    mesh.timeSlices = &slice;
    mesh.numParticles = int32_t(s.Count());
  }
  SprChain(const SprChain&) = delete;
  SprChain& operator=(const SprChain&) = delete;
};

using FurSlice = buildtest::FurTestSlice;

// Round tubes (shape 0), no subdivision settings; a hit's key carries the
// strand's first segment index.
struct FurChain {
  bridgeFurMesh mesh;
  FurSlice slice;
  explicit FurChain(const HairData& h, uint32_t material = 0) {
    slice.data.resize(h.Count());
    for (size_t i = 0; i < h.Count(); ++i) {
      HairSegment& s = slice.data[i];
      std::memset(&s, 0, sizeof(s));
      std::memcpy(s.controlPoints, h.segments[i].data(), sizeof(s.controlPoints));
      const uint32_t j = h.indexInStrand[i];
      const bool last = i + 1 == h.Count() || h.strandOf[i + 1] != h.strandOf[i];
      s.materialAndIndex = material | (j << 24);
      s.sliceIndex = int32_t(i);
      s.prevSegment = j == 0 ? -1 : int32_t(i) - 1;
      s.nextSegment = last ? -1 : int32_t(i) + 1;
    }
    slice.segments = slice.data.data();
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    mesh.timeSlices = &slice;
    mesh.numSegments = int32_t(h.Count());
    const int32_t zero = 0, keep = 1;
    const float target = 1e30f;
    std::memcpy(mesh.hair + 0, &zero, 4);
    std::memcpy(mesh.hair + 4, &zero, 4);
    std::memcpy(mesh.hair + 8, &zero, 4);
    std::memcpy(mesh.hair + 12, &target, 4);
    std::memcpy(mesh.hair + 48, &keep, 4);
  }
  FurChain(const FurChain&) = delete;
  FurChain& operator=(const FurChain&) = delete;
};

// --- Building -------------------------------------------------------------------

// What a frame sets up before the builders and kernels run: a resource
// manager owning the blocks, a [0, 1] shutter, no data cache, a material
// library (every id opaque), the frame's plane cap. Restores all on exit.
class BuildEnvironment {
 public:
  BuildEnvironment() {
    frame_.Begin(&rm_, buildtest::FrameOptions{.clearDataCache = true, .framePlaneCap = true});
    savedLibrary_ = gMaterialLibrary;
    if (!gMaterialLibrary) gMaterialLibrary = &library_;
  }
  ~BuildEnvironment() {
    frame_.End();
    gMaterialLibrary = savedLibrary_;
  }
  BuildEnvironment(const BuildEnvironment&) = delete;
  BuildEnvironment& operator=(const BuildEnvironment&) = delete;

 private:
  ResourceManager rm_;
  TracerMaterialLibrary library_;
  buildtest::FrameSetup frame_;
  TracerMaterialLibrary* savedLibrary_ = nullptr;
};

// A built block: its bytes (owned by the environment's resource manager).
struct Block {
  const void* data = nullptr;
  uint64_t size = 0;
  int32_t level = -1;
  explicit operator bool() const { return data != nullptr; }
};

inline Block FromEntry(ResourceEntry* e, int32_t level) {
  Block b;
  b.level = level;
  if (e) {
    b.data = e->data;
    b.size = e->size;
  }
  return b;
}

// Tree type 1 (index leaves), 2 (edge leaves), 4 (edge leaves, paged) or 3
// (plane leaves, once the builder makes them); quality level 0..2.
inline Block BuildTriBlock(const TriChain& chain, int32_t treeType, int32_t threads = 4, int32_t quality = 2) {
  TriangleBspOptions o;
  InitQualityPresetBlock(o, treeType, quality);
  BspCreator_SlicedTriMesh b(o);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&chain.mesh, threads, &level, nullptr);
  return FromEntry(e, level);
}

// Tree type as a frame sets it (1, 2 or 4; 0 would make an empty kind).
inline Block BuildSprBlock(const SprChain& chain, int32_t threads = 4, int32_t quality = 2, int32_t treeType = 4) {
  SceneBspOptionsSet set;
  InitQualityPreset(set, treeType, quality);
  BspCreator_SlicedSprMesh b(set.Particle);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&chain.mesh, threads, &level, nullptr);
  return FromEntry(e, level);
}

inline Block BuildFurBlock(const FurChain& chain, int32_t threads = 4, int32_t quality = 2, int32_t treeType = 4) {
  SceneBspOptionsSet set;
  InitQualityPreset(set, treeType, quality);
  BspCreator_SlicedFurMesh b(set.Hair);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&chain.mesh, threads, &level, nullptr);
  return FromEntry(e, level);
}

// --- Kernel calls as the top level makes them (identity instance) ------------

inline LocalRay ToLocal(const Ray& r) {
  LocalRay l{};
  for (int k = 0; k < 8; ++k) {
    l.minDistance[k] = r.minDistance;
    l.maxDistance[k] = r.maxDistance;
  }
  for (int k = 0; k < 3; ++k) {
    l.origin[k] = r.origin[k];
    l.direction[k] = r.direction[k];
  }
  l.origin[3] = 1.0f;
  l.direction[3] = 0.0f;
  l.time = r.time;
  return l;
}

// The hit record as the top kernel hands it down: query parameters, and for
// ClosestHit the starting hit fields.
inline void InitHit(HitRecord* h, float maxDistance, uint32_t mask = 0) {
  for (int k = 0; k < 8; ++k) h->distance[k] = maxDistance;
  h->hitKey = h->secondKey = kNoKey;
  std::memset(h->primitiveB, 0, sizeof(h->primitiveB));
  h->instanceWord = 0;
  h->objectIdOverride = 0;
  h->modelIndex = 0x7FFFFFFF;
  for (int k = 0; k < 4; ++k) h->instanceP[k] = 1.0f, h->instanceQ[k] = 0.0f;
  h->instanceC = h->instanceD = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) h->instanceTransform[r][c] = r == c ? 1.0f : 0.0f;
  h->ignore[0] = h->ignore[1] = kNoKey;
  h->instanceIndex = 0;
  h->instanceAttribute = 0;
  h->leafKindMask = mask;
  h->listStart = nullptr;
}

inline int32_t KindWord(const void* object, uint32_t offset) {
  int32_t k;
  std::memcpy(&k, static_cast<const uint8_t*>(object) + offset, 4);
  return k;
}

inline MeshClosestHitFn TriClosestFor(int32_t kind) {
  switch (kind) {
    case 1: return &IntersectTriangles_ClosestHit;
    case 3: return &IntersectTrianglePlanes_ClosestHit;
    default: return &IntersectTriangleEdges_ClosestHit;
  }
}
inline MeshAnyHitFn TriAnyFor(int32_t kind) {
  switch (kind) {
    case 1: return &IntersectTriangles_AnyHit;
    case 3: return &IntersectTrianglePlanes_AnyHit;
    default: return &IntersectTriangleEdges_AnyHit;
  }
}

inline MeshAllCrossingsFn TriAllFor(int32_t kind) {
  switch (kind) {
    case 1: return &IntersectTriangles_AllCrossings;
    case 3: return &IntersectTrianglePlanes_AllCrossings;
    default: return &IntersectTriangleEdges_AllCrossings;
  }
}

// One thread's query state: the records a render thread keeps.
struct QueryScratch {
  HitRecord hit;
  CrossingRecord list[32];
};

inline bool TriClosest(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance);
  return TriClosestFor(KindWord(block, 24))(block, &l, &s->hit);
}
inline bool TriAny(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance, 0x10000002u);
  CrossingRecord* cursor = s->list;
  int32_t remaining = 32;
  return TriAnyFor(KindWord(block, 24))(block, &l, &s->hit, &cursor, &remaining);
}
// Lists up to 32 crossings; returns how many.
inline int32_t TriAll(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance);
  CrossingRecord* cursor = s->list;
  int32_t remaining = 32;
  TriAllFor(KindWord(block, 24))(block, &l, &s->hit, &cursor, &remaining);
  return 32 - remaining;
}
inline bool SprClosest(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance);
  return BspSprMesh::ClosestHit(block, nullptr, &l, &s->hit);
}
inline bool SprAny(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance, 0x10000002u);
  CrossingRecord* cursor = s->list;
  int32_t remaining = 32;
  return BspSprMesh::AnyHit(block, nullptr, &l, &s->hit, &cursor, &remaining);
}
inline bool FurClosest(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance);
  return BspFurMesh::ClosestHit(block, nullptr, &l, &s->hit);
}
inline bool FurAny(const void* block, const Ray& ray, QueryScratch* s) {
  const LocalRay l = ToLocal(ray);
  InitHit(&s->hit, ray.maxDistance, 0x10000002u);
  CrossingRecord* cursor = s->list;
  int32_t remaining = 32;
  return BspFurMesh::AnyHit(block, nullptr, &l, &s->hit, &cursor, &remaining);
}

inline Ray MakeRay(const float o[3], const float d[3], float tmin = 0.0f, float tmax = 1e30f) {
  Ray r{};
  for (int k = 0; k < 3; ++k) r.origin[k] = o[k], r.direction[k] = d[k];
  r.origin[3] = 1.0f;
  r.direction[3] = 0.0f;
  r.minDistance = tmin;
  r.maxDistance = tmax;
  r.time = 0.0f;
  return r;
}

}  // namespace meshgen
