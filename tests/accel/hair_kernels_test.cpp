// Hair queries on blocks from the real hair builder, checked against a
// double-precision reference: the tube of a segment is the union of the
// spheres along its centre curve, sampled densely; the segments are the
// block's own packed records, so the reference sees the geometry the kernels
// see. Nearest hit, per-segment crossing lists, moving strands, scaled
// directions, ignore keys, short lists, blocking materials, and the
// flattened tube on a planar arc.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/HairSegmentIntersect.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/bridge/BridgeMesh.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/materials/FeatureFakes.h"

namespace {

// Drops the strand value unless told to keep it.
struct Chain : buildtest::FurSliceChain {
  Chain(std::vector<std::vector<HairSegment>> data, std::vector<std::pair<float, float>> times, int32_t keep = 0)
      : FurSliceChain(std::move(data), std::move(times), keep) {}
};

// Strands of `perStrand` smooth segments; material = strand % 4.
std::vector<HairSegment> MakeStrands(std::mt19937& rng, int strands, int perStrand, float length) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(0.03f, 0.08f);
  std::vector<HairSegment> out;
  for (int s = 0; s < strands; ++s) {
    float p[4] = {u(rng) * 2.5f, u(rng) * 2.5f, u(rng) * 2.5f, r(rng)};
    float dir[3] = {u(rng), u(rng), u(rng)};
    for (int j = 0; j < perStrand; ++j) {
      HairSegment h{};
      std::memcpy(h.controlPoints[0], p, sizeof(p));
      for (int c = 1; c < 4; ++c) {
        for (int k = 0; k < 3; ++k) {
          dir[k] += 0.4f * u(rng);
          h.controlPoints[c][k] = h.controlPoints[c - 1][k] + dir[k] * length;
        }
        h.controlPoints[c][3] = r(rng);
      }
      std::memcpy(p, h.controlPoints[3], sizeof(p));
      const int32_t index = int32_t(out.size());
      h.materialAndIndex = uint32_t(s % 4) | (uint32_t(j) << 24);
      h.strandValue = 0.5f;
      h.sliceIndex = index;
      h.prevSegment = j == 0 ? -1 : index - 1;
      h.nextSegment = j + 1 == perStrand ? -1 : index + 1;
      out.push_back(h);
    }
  }
  return out;
}

class PassingMaterial final : public FakeFeature {
 public:
  uint32_t GetStaticLobeFlags() const override { return 0x800000u; }
};

constexpr uint32_t kInstance = 3;

// Instance attribute record carrying a hair detail index.
struct Attributes {
  uint8_t bytes[48] = {};
  explicit Attributes(int32_t detail) { std::memcpy(bytes + 4, &detail, 4); }
};

LocalRay MakeRay(const double o[3], const double d[3], float tmin, float tmax, float time) {
  LocalRay r{};
  for (int k = 0; k < 3; ++k) r.origin[k] = float(o[k]), r.direction[k] = float(d[k]);
  r.origin[3] = 1.0f;
  for (int k = 0; k < 8; ++k) r.minDistance[k] = tmin, r.maxDistance[k] = tmax;
  r.time = time;
  return r;
}

HitRecord MakeHit() {
  HitRecord h{};
  h.ignore[0] = h.ignore[1] = kNoKey;
  h.instanceIndex = kInstance;
  h.hitKey = kNoKey;
  return h;
}

// One segment of the reference at the ray's time.
struct RefSegment {
  double P[4][4];
  int32_t curveId;
  uint32_t material;
  uint32_t index;  // record number in its slice
};

// The block's segment records at `time` (a time strictly inside one slice).
std::vector<RefSegment> SegmentsAt(const uint8_t* block, float time) {
  FurBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  const auto* slices = reinterpret_cast<const FurIntervalView*>(block + sizeof(h));
  uint32_t i = 0;
  while (i + 1 < h.intervalCount && !(slices[i].start <= time && time <= slices[i].end)) ++i;
  const FurIntervalView& a = slices[i];
  const FurIntervalView& b = i + 1 < h.intervalCount ? slices[i + 1] : a;
  const double w = a.end == a.start || h.intervalCount == 1 ? 1.0 : (double(a.end) - time) / (double(a.end) - a.start);
  const auto* A = reinterpret_cast<const FurSegment*>(block + a.segmentOffset);
  const auto* B = reinterpret_cast<const FurSegment*>(block + b.segmentOffset);
  std::vector<RefSegment> out;
  for (uint32_t s = 0; s < h.segmentCount; ++s) {
    float pa[4][4], pb[4][4];
    DecodeFurSegment(A[s], pa[0], pa[1], pa[2], pa[3]);
    DecodeFurSegment(B[s], pb[0], pb[1], pb[2], pb[3]);
    RefSegment r{};
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) r.P[c][k] = pb[c][k] + (double(pa[c][k]) - pb[c][k]) * w;
    r.curveId = A[s].curveId;
    r.material = A[s].materialId;
    r.index = s;
    out.push_back(r);
  }
  return out;
}

struct RefHit {
  double t = 1e300;
  double u = 0;
  double depth = -1e300;  // deepest (r^2 - distance^2) / r^2 of the ray to a centre sample
  bool near = false;      // the ray starts inside or next to the tube
};

// Nearest entry after tmin of the unit ray into the union of spheres along
// the segment's curve.
RefHit RefSegmentHit(const RefSegment& s, const double o[3], const double d[3], double tmin, double tmax) {
  constexpr int kSamples = 4000;
  RefHit h;
  for (int i = 0; i <= kSamples; ++i) {
    const double u = double(i) / kSamples, v = 1 - u;
    const double b[4] = {v * v * v, 3 * u * v * v, 3 * u * u * v, u * u * u};
    double c[4] = {0, 0, 0, 0};
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) c[k] += b[j] * s.P[j][k];
    double oc[3], along = 0, d2 = 0;
    for (int k = 0; k < 3; ++k) oc[k] = c[k] - o[k] - tmin * d[k], along += oc[k] * d[k];
    for (int k = 0; k < 3; ++k) d2 += (oc[k] - along * d[k]) * (oc[k] - along * d[k]);
    const double r2 = c[3] * c[3];
    if (!(r2 > 0)) continue;
    h.depth = std::max(h.depth, (r2 - d2) / r2);
    double dist2 = 0;
    for (int k = 0; k < 3; ++k) dist2 += oc[k] * oc[k];
    if (dist2 < r2 * 1.2) h.near = true;
    if (d2 > r2) continue;
    const double entry = along - std::sqrt(r2 - d2);
    if (entry >= 0 && tmin + entry < tmax && tmin + entry < h.t) h.t = tmin + entry, h.u = u;
  }
  return h;
}

class HairKernels : public buildtest::BuilderFixture {
 protected:
  void SetUp() override {
    BuilderFixture::SetUp();
    savedLibrary_ = gMaterialLibrary;
    gMaterialLibrary = &library_;
    library_.SetFeature(1, new PassingMaterial);
    library_.SetFeature(3, new PassingMaterial);
  }
  void TearDown() override {
    BuilderFixture::TearDown();
    gMaterialLibrary = savedLibrary_;
  }
  const uint8_t* Build(const Chain& c) {
    const uint32_t cap = GetBspPlaneCap();
    SetBspPlaneCap(kBspPlaneCapFrame);
    SceneBspOptionsSet set;
    // Tree type 1: quantized byte nodes.
    InitQualityPreset(set, 1, 2);
    SetBspPlaneCap(cap);
    BspCreator_SlicedFurMesh b(set.Hair);
    int32_t level = 0;
    ResourceEntry* e = b.BuildGeometry(&c.mesh, 2, &level, nullptr);
    EXPECT_EQ(level, 0);
    return e ? static_cast<const uint8_t*>(e->data) : nullptr;
  }

  TracerMaterialLibrary* savedLibrary_ = nullptr;
  TracerMaterialLibrary library_;
};

struct Probe {
  double o[3], d[3];
  float tmin, tmax, time;
};

Probe RandomProbe(std::mt19937& rng, const std::vector<RefSegment>& segs, float time) {
  std::uniform_real_distribution<double> u(-1.0, 1.0), f(0.0, 1.0);
  std::uniform_int_distribution<size_t> pick(0, segs.size() - 1);
  Probe p{};
  // From outside the cloud towards a point near a random curve.
  const RefSegment& s = segs[pick(rng)];
  const double t = f(rng), v = 1 - t;
  const double b[4] = {v * v * v, 3 * t * v * v, 3 * t * t * v, t * t * t};
  double target[3] = {0, 0, 0};
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 3; ++k) target[k] += b[j] * s.P[j][k];
  double len = 0;
  for (int k = 0; k < 3; ++k) p.d[k] = u(rng), len += p.d[k] * p.d[k];
  for (int k = 0; k < 3; ++k) p.d[k] /= std::sqrt(len);
  for (int k = 0; k < 3; ++k) {
    target[k] += 0.05 * u(rng);
    p.o[k] = target[k] - 12.0 * p.d[k];
  }
  p.tmin = f(rng) < 0.3 ? float(6.0 * f(rng)) : 0.0f;
  p.tmax = f(rng) < 0.3 ? float(8.0 + 8.0 * f(rng)) : 1e30f;
  p.time = time;
  return p;
}

struct Reference {
  std::vector<std::pair<RefHit, const RefSegment*>> hits;  // per segment met, nearest first
  bool ambiguous = false;
};

Reference RefAll(const std::vector<RefSegment>& segs, const Probe& p, double grazing) {
  Reference r;
  for (const RefSegment& s : segs) {
    // Far from the ray's line: no sample can come near it.
    double c[3] = {0, 0, 0}, reach = 0;
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 3; ++k) c[k] += 0.25 * s.P[j][k];
    for (int j = 0; j < 4; ++j) {
      double e = 0;
      for (int k = 0; k < 3; ++k) e += (s.P[j][k] - c[k]) * (s.P[j][k] - c[k]);
      reach = std::max(reach, std::sqrt(e) + std::fabs(s.P[j][3]));
    }
    double oc[3], along = 0, d2 = 0;
    for (int k = 0; k < 3; ++k) oc[k] = c[k] - p.o[k], along += oc[k] * p.d[k];
    for (int k = 0; k < 3; ++k) d2 += (oc[k] - along * p.d[k]) * (oc[k] - along * p.d[k]);
    if (d2 > 4 * reach * reach) continue;
    const RefHit h = RefSegmentHit(s, p.o, p.d, p.tmin, p.tmax);
    if (h.near || std::fabs(h.depth) < grazing) r.ambiguous = true;
    if (h.t < 1e300) {
      const double tEnd = std::min<double>(p.tmax, 1e30);
      if (h.t - p.tmin < 1e-3 || tEnd - h.t < 1e-3) r.ambiguous = true;
      r.hits.push_back({h, &s});
    }
  }
  std::sort(r.hits.begin(), r.hits.end(), [](auto& a, auto& b) { return a.first.t < b.first.t; });
  return r;
}

// ClosestHit and AllCrossings against the reference; returns the rays
// compared. Segments are whole pieces unless `listsToo` is false.
int Compare(const uint8_t* block, std::mt19937& rng, int rays, float time, float scale, const void* attributes,
            double grazing, double tol, bool listsToo, bool coarse = false) {
  const auto segs = SegmentsAt(block, time);
  int compared = 0, hits = 0;
  std::vector<CrossingRecord> list(64);
  for (int i = 0; i < rays; ++i) {
    const Probe p = RandomProbe(rng, segs, time);
    const Reference ref = RefAll(segs, p, grazing);
    if (ref.ambiguous) continue;
    ++compared;
    const double ds[3] = {p.d[0] * scale, p.d[1] * scale, p.d[2] * scale};
    const LocalRay ray = MakeRay(p.o, ds, p.tmin / scale, p.tmax == 1e30f ? 1e30f : p.tmax / scale, time);
    HitRecord hit = MakeHit();
    const bool found = BspFurMesh::ClosestHit(block, attributes, &ray, &hit);
    EXPECT_EQ(found, !ref.hits.empty()) << i;
    if (found && !ref.hits.empty()) {
      ++hits;
      const auto& [rh, rs] = ref.hits[0];
      EXPECT_EQ(hit.distance[7], hit.distance[0]);
      if (coarse) {
        // Sample spheres lie inside the tube: never in front of it.
        EXPECT_GE(hit.distance[0] * scale, rh.t - 1e-3) << i;
        EXPECT_LE(hit.distance[0] * scale, rh.t + tol) << i;
      } else {
        EXPECT_NEAR(hit.distance[0] * scale, rh.t, tol) << i;
      }
      if (!coarse && (ref.hits.size() < 2 || ref.hits[1].first.t - rh.t > 2 * tol)) {
        EXPECT_EQ(hit.hitKey, PrimitiveKey(kInstance, uint32_t(rs->curveId))) << i;
        // The record pointer lies in the segment array of the hit's slice A.
        const FurSegment* seg;
        const FurIntervalView* sliceA;
        std::memcpy(&seg, hit.primitiveB, sizeof(seg));
        std::memcpy(&sliceA, hit.primitiveA, sizeof(sliceA));
        EXPECT_EQ(seg - reinterpret_cast<const FurSegment*>(block + sliceA->segmentOffset), int64_t(rs->index)) << i;
        EXPECT_NEAR(hit.primitiveParameter, rh.u, 0.05) << i;
        EXPECT_EQ(hit.u, hit.primitiveParameter);
        EXPECT_EQ(hit.material, int32_t(rs->material));
      }
      // The normal faces the ray; the tangent follows the curve.
      EXPECT_LT(hit.normal[0] * ds[0] + hit.normal[1] * ds[1] + hit.normal[2] * ds[2], 0.0f);
      EXPECT_EQ(hit.hitKind, HitKind::Hair);
      EXPECT_EQ(hit.object, block);
    }
    if (!listsToo) continue;
    CrossingRecord* cursor = list.data();
    int32_t remaining = int32_t(list.size());
    hit = MakeHit();
    BspFurMesh::AllCrossings(block, attributes, &ray, &hit, &cursor, &remaining);
    std::vector<double> got;
    for (CrossingRecord* c = list.data(); c < cursor; ++c) got.push_back(double(c->distance[0]) * scale);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), ref.hits.size()) << i;
    if (got.size() != ref.hits.size()) continue;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], ref.hits[k].first.t, tol) << i << " " << k;
  }
  EXPECT_GT(hits, compared / 5);
  return compared;
}

TEST_F(HairKernels, StaticStrandsMatchTheSweptSpheres) {
  std::mt19937 rng(21);
  Chain chain({MakeStrands(rng, 60, 4, 0.25f)}, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const Attributes finest(8);
  EXPECT_GT(Compare(block, rng, 300, 0.0f, 1.0f, finest.bytes, 0.05, 2e-3, true), 150);
}

TEST_F(HairKernels, ScaledDirectionGivesDistancesInItsUnits) {
  std::mt19937 rng(22);
  Chain chain({MakeStrands(rng, 40, 3, 0.25f)}, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const Attributes finest(8);
  for (float scale : {0.2f, 4.0f}) EXPECT_GT(Compare(block, rng, 150, 0.0f, scale, finest.bytes, 0.05, 2e-3, true), 70);
}

TEST_F(HairKernels, SubdividedPiecesFindTheNearestHit) {
  std::mt19937 rng(23);
  Chain chain({MakeStrands(rng, 40, 3, 0.4f)}, {{0.0f, 0.0f}});
  chain.SetLevels(1, 1, 3, 0.05f);
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const Attributes finest(8);
  EXPECT_GT(Compare(block, rng, 200, 0.0f, 1.0f, finest.bytes, 0.05, 2e-3, false), 100);
}

TEST_F(HairKernels, MovingStrandsAtTheirTimes) {
  std::mt19937 rng(24);
  auto a = MakeStrands(rng, 40, 3, 0.25f);
  auto b = a;
  std::normal_distribution<float> step(0.0f, 0.3f);
  for (size_t s = 0; s < b.size(); s += 3) {
    const float m[3] = {step(rng), step(rng), step(rng)};
    for (size_t j = s; j < s + 3; ++j)
      for (auto& p : b[j].controlPoints)
        for (int k = 0; k < 3; ++k) p[k] += m[k];
  }
  Chain chain({a, b}, {{0.0f, 1.0f}, {1.0f, 1.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const Attributes finest(8);
  for (float time : {0.1f, 0.5f, 0.9f}) EXPECT_GT(Compare(block, rng, 100, time, 1.0f, finest.bytes, 0.05, 2e-3, true), 40);

  // The last slice spans time of its own: the strands stay where the
  // motion into it ends.
  Chain held({a, b}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  const uint8_t* heldBlock = Build(held);
  ASSERT_TRUE(heldBlock);
  for (float time : {0.25f, 0.75f}) EXPECT_GT(Compare(heldBlock, rng, 100, time, 1.0f, finest.bytes, 0.05, 2e-3, true), 40);

  // Outside every slice: nothing, and the far distance comes back as given.
  const double o[3] = {-10, 0, 0}, d[3] = {1, 0, 0};
  const LocalRay ray = MakeRay(o, d, 0.0f, 50.0f, -0.5f);
  HitRecord hit = MakeHit();
  EXPECT_FALSE(BspFurMesh::ClosestHit(block, nullptr, &ray, &hit));
  std::vector<CrossingRecord> list(4);
  CrossingRecord* cursor = list.data();
  int32_t remaining = 4;
  EXPECT_EQ(BspFurMesh::CrossingsToBlocker(block, nullptr, &ray, &hit, &cursor, &remaining), 50.0f);
  EXPECT_EQ(remaining, 4);
}

TEST_F(HairKernels, CoarsePrecisionStaysCloseOnDeepHits) {
  // K = 8: a sub-curve up to eight first radii long is finished by eight
  // samples, so the tube is a string of beads about one radius apart: a
  // ray through its core still meets it, a little behind the true surface
  // when it runs along the tube.
  std::mt19937 rng(25);
  Chain chain({MakeStrands(rng, 40, 3, 0.25f)}, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  EXPECT_GT(Compare(block, rng, 200, 0.0f, 1.0f, nullptr, 0.5, 0.25, false, true), 50);
}

// A ray straight through strand 0's first segment, for the exact cases.
struct Straight {
  std::vector<HairSegment> segs;
  Straight(uint32_t material, int copies) {
    for (int c = 0; c < copies; ++c) {
      HairSegment h{};
      for (int i = 0; i < 4; ++i) {
        h.controlPoints[i][0] = float(i) / 3.0f;
        h.controlPoints[i][1] = 0.0f;
        h.controlPoints[i][2] = 2.0f * c;
        h.controlPoints[i][3] = 0.1f;
      }
      h.materialAndIndex = material;
      h.sliceIndex = c;
      h.prevSegment = h.nextSegment = -1;
      segs.push_back(h);
    }
  }
};

TEST_F(HairKernels, IgnoreKeysShortListsAndMaterials) {
  // Three parallel rods along x at z = 0, 2, 4; the ray runs up z at x = 0.5.
  for (uint32_t material : {0u, 1u}) {
    Straight s(material, 3);
    Chain chain({s.segs}, {{0.0f, 0.0f}});
    const uint8_t* block = Build(chain);
    ASSERT_TRUE(block);
    const double o[3] = {0.5, 0, -5}, d[3] = {0, 0, 1};
    const LocalRay ray = MakeRay(o, d, 0.0f, 1e30f, 0.0f);
    const Attributes finest(8);
    HitRecord hit = MakeHit();
    ASSERT_TRUE(BspFurMesh::ClosestHit(block, finest.bytes, &ray, &hit));
    EXPECT_NEAR(hit.distance[0], 4.9, 1e-4);
    EXPECT_NEAR(hit.primitiveParameter, 0.5, 1e-3);
    EXPECT_EQ(hit.v, hit.u);
    const IgnoreKey first = hit.hitKey;
    hit = MakeHit();
    hit.ignore[1] = first;
    ASSERT_TRUE(BspFurMesh::ClosestHit(block, finest.bytes, &ray, &hit));
    EXPECT_NEAR(hit.distance[0], 6.9, 1e-4);

    // Room for one: the nearest crossing is the one kept.
    std::vector<CrossingRecord> list(4);
    CrossingRecord* cursor = list.data();
    int32_t remaining = 1;
    hit = MakeHit();
    BspFurMesh::AllCrossings(block, finest.bytes, &ray, &hit, &cursor, &remaining);
    ASSERT_EQ(cursor, list.data() + 1);
    EXPECT_EQ(remaining, 0);
    EXPECT_NEAR(list[0].distance[0], 4.9, 1e-4);
    EXPECT_EQ(list[0].secondKey, kNoKey);
    // No room: nothing written.
    CrossingRecord guard{};
    cursor = &guard;
    remaining = 0;
    BspFurMesh::AllCrossings(block, finest.bytes, &ray, &hit, &cursor, &remaining);
    EXPECT_EQ(cursor, &guard);

    // Material 0 blocks, 1 lets the ray pass.
    cursor = list.data();
    remaining = 4;
    const bool blocked = BspFurMesh::AnyHit(block, finest.bytes, &ray, &hit, &cursor, &remaining);
    EXPECT_EQ(blocked, material == 0);
    EXPECT_EQ(remaining, material == 0 ? 4 : 1);
    cursor = list.data();
    remaining = 4;
    const float far = BspFurMesh::CrossingsToBlocker(block, finest.bytes, &ray, &hit, &cursor, &remaining);
    if (material == 0) {
      EXPECT_NEAR(far, 4.9f, 1e-4);
      ASSERT_EQ(remaining, 3);
      EXPECT_NEAR(list[0].distance[0], 4.9f, 1e-4);
    } else {
      EXPECT_EQ(far, 1e30f);
      EXPECT_EQ(remaining, 1);
    }
  }
}

TEST_F(HairKernels, FlattenedTubeOnAPlanarArc) {
  // A quarter-circle-like arc in the xy plane, radius 0.1 everywhere; with
  // shape f = 2 the tube is half as thick along the principal normal (in
  // the plane, towards the arc's centre) and as wide across it.
  auto arc = [](float f) {
    HairSegment h{};
    const float P[4][2] = {{1, 0}, {1, 0.55f}, {0.55f, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
      h.controlPoints[i][0] = P[i][0];
      h.controlPoints[i][1] = P[i][1];
      h.controlPoints[i][3] = 0.1f;
    }
    h.strandValue = f;
    h.prevSegment = h.nextSegment = -1;
    return std::vector<HairSegment>{h};
  };
  // The arc's midpoint B(0.5) lies on the diagonal; the principal normal
  // there points to the origin.
  const double m = 0.125 * 1 + 0.375 * 1 + 0.375 * 0.55;
  for (float f : {1.0f, 2.0f}) {
    Chain chain({arc(f)}, {{0.0f, 0.0f}}, 1);
    const uint8_t* block = Build(chain);
    ASSERT_TRUE(block);
    const Attributes finest(8);
    // Along the normal, from the arc's centre side outwards.
    const double s = std::sqrt(0.5);
    const double o1[3] = {m - 2 * s, m - 2 * s, 0}, d1[3] = {s, s, 0};
    // Across the plane, down onto the midpoint.
    const double o2[3] = {m, m, 2}, d2[3] = {0, 0, -1};
    HitRecord hit = MakeHit();
    LocalRay ray = MakeRay(o1, d1, 0.0f, 1e30f, 0.0f);
    ASSERT_TRUE(BspFurMesh::ClosestHit(block, finest.bytes, &ray, &hit)) << f;
    EXPECT_NEAR(hit.distance[0], 2.0 - 0.1 / f, 2e-3) << f;
    EXPECT_NEAR(hit.primitiveParameter, 0.5, 0.02) << f;
    EXPECT_GE(hit.v, 0.5f);
    EXPECT_LE(hit.v, 1.5f);
    hit = MakeHit();
    ray = MakeRay(o2, d2, 0.0f, 1e30f, 0.0f);
    ASSERT_TRUE(BspFurMesh::ClosestHit(block, finest.bytes, &ray, &hit)) << f;
    EXPECT_NEAR(hit.distance[0], 1.9, 2e-3) << f;
    EXPECT_GE(hit.v, 0.5f);
    EXPECT_LE(hit.v, 1.5f);
  }
}

TEST(HairSegment, PieceRangeAndPrecisionTable) {
  // A straight segment along x from 0 to 1; a ray down at x = 0.35 only
  // meets pieces whose range holds 0.35 (the tube is 0.05 thick).
  const float P[4][4] = {{0, 0, 0, 0.05f}, {1.0f / 3, 0, 0, 0.05f}, {2.0f / 3, 0, 0, 0.05f}, {1, 0, 0, 0.05f}};
  const float o[3] = {0.35f, 0, 1}, d[3] = {0, 0, -1};
  const FurRayFrame frame = FurRayFrame::Make(o, d, 0.0f);
  struct Case {
    int32_t level, piece;
    bool hit;
  };
  const Case cases[] = {{0, 0, true}, {1, 0, true}, {1, 1, false}, {2, 1, true}, {2, 3, false}, {2, 0, false}};
  for (const Case& c : cases) {
    FurPieceHit h;
    EXPECT_EQ(IntersectFurPiece(P, c.level, c.piece, 0, 0.03125f, 10.0f, frame, &h), c.hit)
        << c.level << " " << c.piece;
    if (c.hit) {
      EXPECT_NEAR(h.z, 0.95f, 1e-4);
      EXPECT_NEAR(h.curveParameter, 0.35f, 2e-3);
      EXPECT_GT(h.tangent[0], 0.0f);
      EXPECT_GT(h.normal[2], 0.0f);  // object space: facing up, against the ray
    }
  }
  // The limit cuts: nothing before 0.9.
  FurPieceHit h;
  EXPECT_FALSE(IntersectFurPiece(P, 0, 0, 0, 0.03125f, 0.9f, frame, &h));
  const Attributes coarse(0), fine(8), outside(40);
  EXPECT_EQ(FurPrecisionOf(nullptr), 8.0f);
  EXPECT_EQ(FurPrecisionOf(coarse.bytes), 8.0f);
  EXPECT_EQ(FurPrecisionOf(fine.bytes), 0.03125f);
  EXPECT_EQ(FurPrecisionOf(outside.bytes), 0.03125f);
}

}  // namespace
