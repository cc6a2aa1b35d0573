// Sphere-particle queries on blocks from the real particle builder, checked
// against the analytic roots of every sphere in double precision: nearest
// hit and full crossing lists over random sets (mixed materials, empty and
// zero-radius particles, moving particles), scaled directions, ignore keys,
// short crossing lists and blocking materials.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "VemoTracer/accel/BspCreator_SprMesh.h"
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

using Chain = buildtest::SprSliceChain;

class PassingMaterial final : public FakeFeature {
 public:
  uint32_t GetStaticLobeFlags() const override { return 0x20000u; }
};

constexpr int32_t kOpaque = 3, kClear = 5;
constexpr uint32_t kInstance = 7;

// A particle of the reference at the ray's time.
struct RefSphere {
  double c[3], r;
  int32_t material;
  float values[3];
};

struct RefCrossing {
  double t;
  int side;  // +1 entering, -1 leaving
  const RefSphere* sphere;
};

std::vector<RefCrossing> RefCrossings(const std::vector<RefSphere>& spheres, const double o[3], const double d[3],
                                      double tmin, double tmax) {
  std::vector<RefCrossing> out;
  const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  for (const RefSphere& s : spheres) {
    if (!(s.r > 0)) continue;
    double oc[3], b = 0, c = -s.r * s.r;
    for (int k = 0; k < 3; ++k) oc[k] = o[k] - s.c[k], b += oc[k] * d[k], c += oc[k] * oc[k];
    const double disc = b * b - a * c;
    if (disc <= 0) continue;
    const double h = std::sqrt(disc);
    const double t0 = (-b - h) / a, t1 = (-b + h) / a;
    if (t0 > tmin && t0 < tmax) out.push_back({t0, +1, &s});
    if (t1 > tmin && t1 < tmax) out.push_back({t1, -1, &s});
  }
  std::sort(out.begin(), out.end(), [](const RefCrossing& x, const RefCrossing& y) { return x.t < y.t; });
  return out;
}

// Whether float rounding could change the answer: a root near the interval
// ends, a nearly tangent sphere, or two crossings close together.
bool Ambiguous(const std::vector<RefSphere>& spheres, const double o[3], const double d[3], double tmin,
               double tmax) {
  const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  std::vector<double> ts;
  for (const RefSphere& s : spheres) {
    if (!(s.r > 0)) continue;
    double oc[3], b = 0, c = -s.r * s.r;
    for (int k = 0; k < 3; ++k) oc[k] = o[k] - s.c[k], b += oc[k] * d[k], c += oc[k] * oc[k];
    const double disc = b * b - a * c;
    if (std::fabs(disc) < 1e-3 * a * s.r * s.r) return true;
    if (disc <= 0) continue;
    const double h = std::sqrt(disc);
    for (double t : {(-b - h) / a, (-b + h) / a}) {
      if (std::fabs(t - tmin) < 1e-3 || std::fabs(t - tmax) < 1e-3) return true;
      ts.push_back(t);
    }
  }
  std::sort(ts.begin(), ts.end());
  for (size_t i = 1; i < ts.size(); ++i)
    if (ts[i] - ts[i - 1] < 1e-3) return true;
  return false;
}

LocalRay MakeRay(const float o[3], const float d[3], float tmin, float tmax, float time) {
  LocalRay r{};
  for (int k = 0; k < 3; ++k) r.origin[k] = o[k], r.direction[k] = d[k];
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
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) h.instanceTransform[r][c] = float(r * 4 + c);
  return h;
}

class ParticleKernels : public buildtest::BuilderFixture {
 protected:
  void SetUp() override {
    BuilderFixture::SetUp();
    savedLibrary_ = gMaterialLibrary;
    gMaterialLibrary = &library_;
    library_.SetFeature(kClear, new PassingMaterial);
  }
  void TearDown() override {
    BuilderFixture::TearDown();
    gMaterialLibrary = savedLibrary_;
  }
  const uint8_t* Build(const Chain& c) {
    SceneBspOptionsSet set;
    // Tree type 1: quantized byte nodes, the kind word the particle table
    // takes to these kernels.
    InitQualityPreset(set, 1, 2);
    BspCreator_SlicedSprMesh b(set.Particle);
    int32_t level = 0;
    ResourceEntry* e = b.BuildGeometry(&c.mesh, 2, &level, nullptr);
    EXPECT_EQ(level, 0);
    if (!e) return nullptr;
    return static_cast<const uint8_t*>(e->data);
  }

  TracerMaterialLibrary* savedLibrary_ = nullptr;
  TracerMaterialLibrary library_;
};

// Random particles: materials opaque or clear (some with values), a few
// empty ones, zero radii and negative radii.
std::vector<SphereParticle> RandomParticles(std::mt19937& rng, int n) {
  std::uniform_real_distribution<float> u(-4.0f, 4.0f), r(0.1f, 0.6f), f(0.0f, 1.0f);
  std::vector<SphereParticle> out(n);
  for (SphereParticle& p : out) {
    for (float& c : p.position) c = u(rng);
    p.radius = r(rng);
    p.materialId = kOpaque;
    const float pick = f(rng);
    if (pick < 0.05f) p.radius = 0.0f;
    else if (pick < 0.1f) p.radius = -p.radius;
    else if (pick < 0.15f) p.materialId = -1;
    if (f(rng) < 0.2f) {
      p.materialId = kClear;
      p.values[0] = f(rng), p.values[1] = f(rng), p.values[2] = f(rng);
    }
  }
  return out;
}

// The reference spheres at `time` for slices that move linearly from
// data[i] at times[i] to data[i + 1] at times[i + 1].
std::vector<RefSphere> SpheresAt(const std::vector<std::vector<SphereParticle>>& data, const std::vector<float>& keys,
                                 float time) {
  size_t i = 0;
  while (i + 2 < keys.size() && time > keys[i + 1]) ++i;
  const double w = keys.size() < 2 ? 0.0 : (double(time) - keys[i]) / (double(keys[i + 1]) - keys[i]);
  const auto& A = data[i];
  const auto& B = data[std::min(i + 1, data.size() - 1)];
  std::vector<RefSphere> out;
  for (size_t p = 0; p < A.size(); ++p) {
    const SphereParticle& a = A[p];
    SphereParticle b = B[p];
    const bool emptyA = a.materialId == -1 || a.radius < 0;
    if (emptyA) continue;
    if (b.materialId == -1 || b.radius < 0) b = a;
    RefSphere s{};
    for (int k = 0; k < 3; ++k) s.c[k] = a.position[k] + (double(b.position[k]) - a.position[k]) * w;
    s.r = a.radius + (double(b.radius) - a.radius) * w;
    s.material = a.materialId;
    std::memcpy(s.values, a.values, 12);
    out.push_back(s);
  }
  return out;
}

void RandomRay(std::mt19937& rng, const std::vector<RefSphere>& spheres, float o[3], float d[3]) {
  std::uniform_real_distribution<float> u(-6.0f, 6.0f), n(-1.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, spheres.size() - 1);
  for (int k = 0; k < 3; ++k) o[k] = u(rng);
  const RefSphere& s = spheres[pick(rng)];
  double len = 0;
  for (int k = 0; k < 3; ++k) d[k] = float(s.c[k] - o[k] + 0.3 * n(rng)), len += double(d[k]) * d[k];
  for (int k = 0; k < 3; ++k) d[k] = float(d[k] / std::sqrt(len));
}

// Runs ClosestHit and AllCrossings for many rays and compares with the
// reference; `scale` multiplies the direction (distances shrink by it).
void CompareWithReference(const uint8_t* block, const std::vector<std::vector<SphereParticle>>& data,
                          const std::vector<float>& keys, std::mt19937& rng, float scale, int rays) {
  std::uniform_real_distribution<float> f(0.0f, 1.0f);
  int compared = 0, hits = 0;
  std::vector<CrossingRecord> list(256);
  for (int i = 0; i < rays; ++i) {
    const float time = keys.size() > 1 ? keys.front() + (keys.back() - keys.front()) * f(rng) : keys[0];
    const auto spheres = SpheresAt(data, keys, time);
    float o[3], d[3];
    RandomRay(rng, spheres, o, d);
    const float tmin = f(rng) < 0.3f ? 2.0f * f(rng) : 0.0f, tmax = f(rng) < 0.3f ? 4.0f + 6.0f * f(rng) : 1e30f;
    const double od[3] = {o[0], o[1], o[2]}, dd[3] = {d[0], d[1], d[2]};
    if (Ambiguous(spheres, od, dd, tmin, tmax)) continue;
    ++compared;
    const auto ref = RefCrossings(spheres, od, dd, tmin, tmax);
    const float ds[3] = {d[0] * scale, d[1] * scale, d[2] * scale};
    const LocalRay ray = MakeRay(o, ds, tmin / scale, tmax == 1e30f ? 1e30f : tmax / scale, time);
    const double tol = 2e-4 * (1.0 + std::fabs(ref.empty() ? 0.0 : ref[0].t));

    HitRecord hit = MakeHit();
    const bool found = BspSprMesh::ClosestHit(block, nullptr, &ray, &hit);
    ASSERT_EQ(found, !ref.empty()) << i;
    if (found) {
      ++hits;
      const RefCrossing& r = ref[0];
      EXPECT_NEAR(hit.distance[0] * scale, r.t, tol) << i;
      EXPECT_EQ(hit.distance[7], hit.distance[0]);
      EXPECT_EQ(hit.side, float(r.side));
      float a[4];
      std::memcpy(a, hit.primitiveA, 16);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], r.sphere->c[k], 1e-4);
      EXPECT_NEAR(a[3], r.sphere->r, 1e-4);
      EXPECT_EQ(hit.material, r.sphere->material);
      float b[3];
      std::memcpy(b, hit.primitiveB, 12);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(b[k], r.sphere->values[k]);
      EXPECT_EQ(hit.hitKind, HitKind::Sphere);
      EXPECT_EQ(hit.object, block);
      EXPECT_EQ(uint32_t(hit.hitKey), kInstance);
      EXPECT_EQ(hit.hitKey >> 32, 2 * uint64_t(hit.primitiveIndex) + (r.side > 0 ? 0 : 1));
    }

    CrossingRecord* cursor = list.data();
    int32_t remaining = int32_t(list.size());
    hit = MakeHit();
    BspSprMesh::AllCrossings(block, nullptr, &ray, &hit, &cursor, &remaining);
    const size_t n = size_t(cursor - list.data());
    ASSERT_EQ(n, ref.size()) << i;
    EXPECT_EQ(remaining, int32_t(list.size() - n));
    std::vector<CrossingRecord*> got;
    for (size_t k = 0; k < n; ++k) got.push_back(&list[k]);
    std::sort(got.begin(), got.end(), [](auto* x, auto* y) { return x->distance[0] < y->distance[0]; });
    for (size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(got[k]->distance[0] * scale, ref[k].t, tol) << i << " " << k;
      EXPECT_EQ(got[k]->side, float(ref[k].side));
      EXPECT_EQ(got[k]->secondKey, kNoKey);
      EXPECT_EQ(got[k]->hitKind, HitKind::Sphere);
      EXPECT_EQ(std::memcmp(got[k]->instanceTransform, hit.instanceTransform, 48), 0);
    }
  }
  EXPECT_GT(compared, rays * 3 / 4);
  EXPECT_GT(hits, compared / 4);
}

TEST_F(ParticleKernels, StaticSetMatchesAnalyticRoots) {
  std::mt19937 rng(11);
  // 8-wide and 4-wide leaves, plain and with per-particle records.
  for (int n : {3, 37, 600}) {
    std::vector<std::vector<SphereParticle>> data{RandomParticles(rng, n)};
    Chain chain(data, {{0.0f, 0.0f}});
    const uint8_t* block = Build(chain);
    ASSERT_TRUE(block);
    CompareWithReference(block, data, {0.0f}, rng, 1.0f, 300);
  }
}

TEST_F(ParticleKernels, ScaledDirectionGivesDistancesInItsUnits) {
  std::mt19937 rng(12);
  std::vector<std::vector<SphereParticle>> data{RandomParticles(rng, 200)};
  Chain chain(data, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  for (float scale : {0.25f, 3.0f}) CompareWithReference(block, data, {0.0f}, rng, scale, 200);
}

TEST_F(ParticleKernels, MovingParticlesAtTheirTimes) {
  std::mt19937 rng(13);
  std::normal_distribution<float> step(0.0f, 0.5f);
  std::vector<std::vector<SphereParticle>> data{RandomParticles(rng, 300)};
  for (int s = 0; s < 2; ++s) {
    auto next = data.back();
    for (SphereParticle& p : next) {
      for (float& c : p.position) c += step(rng);
      if (p.radius > 0) p.radius *= 1.5f;
    }
    data.push_back(next);
  }
  Chain chain(data, {{0.0f, 0.4f}, {0.4f, 1.0f}, {1.0f, 1.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  CompareWithReference(block, data, {0.0f, 0.4f, 1.0f}, rng, 1.0f, 400);

  // The last slice spans time of its own: the particles stay where the
  // motion into it ends.
  Chain held({data[0], data[1]}, {{0.0f, 0.5f}, {0.5f, 1.0f}});
  const uint8_t* heldBlock = Build(held);
  ASSERT_TRUE(heldBlock);
  CompareWithReference(heldBlock, {data[0], data[1]}, {0.0f, 0.5f, 1.0f}, rng, 1.0f, 300);

  // Outside every slice: nothing, and the far distance comes back as given.
  const float o[3] = {-10, 0, 0}, d[3] = {1, 0, 0};
  for (float time : {-0.5f, 1.5f}) {
    const LocalRay ray = MakeRay(o, d, 0.0f, 50.0f, time);
    HitRecord hit = MakeHit();
    EXPECT_FALSE(BspSprMesh::ClosestHit(block, nullptr, &ray, &hit));
    std::vector<CrossingRecord> list(4);
    CrossingRecord* cursor = list.data();
    int32_t remaining = 4;
    EXPECT_EQ(BspSprMesh::CrossingsToBlocker(block, nullptr, &ray, &hit, &cursor, &remaining), 50.0f);
    EXPECT_EQ(remaining, 4);
  }
}

// One sphere of radius 1 at the origin (plus a far one so the tree is a
// real leaf), for the exact cases.
struct UnitSphere {
  std::vector<std::vector<SphereParticle>> data;
  explicit UnitSphere(int32_t material) {
    SphereParticle a{}, b{};
    a.radius = 1.0f;
    a.materialId = material;
    b.position[0] = 100.0f;
    b.radius = 1.0f;
    b.materialId = material;
    data = {{a, b}};
  }
};

TEST_F(ParticleKernels, ExactCasesAndIgnoreKeys) {
  UnitSphere u(kOpaque);
  Chain chain(u.data, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  struct Case {
    float o[3], d[3];
    bool hit;
    float t, side;
  };
  const Case cases[] = {
      {{-3, 0, 0}, {1, 0, 0}, true, 2.0f, 1.0f},     // through the centre: tca - r
      {{-3, 1, 0}, {1, 0, 0}, false, 0, 0},          // grazing: q equals r^2
      {{0, 0, 0}, {0, 1, 0}, true, 1.0f, -1.0f},     // from inside: leaving only
      {{0, 0, -3}, {0, 0, 0}, false, 0, 0},          // no direction at all
  };
  for (const Case& c : cases) {
    const LocalRay ray = MakeRay(c.o, c.d, 0.0f, 1e30f, 0.0f);
    HitRecord hit = MakeHit();
    ASSERT_EQ(BspSprMesh::ClosestHit(block, nullptr, &ray, &hit), c.hit);
    if (!c.hit) continue;
    EXPECT_FLOAT_EQ(hit.distance[0], c.t);
    EXPECT_EQ(hit.side, c.side);
    EXPECT_EQ(hit.sliceWeight, 1.0f);
  }

  // Find the entering key of the sphere at the origin, then start rays on
  // its surface with that key ignored.
  const float o0[3] = {-3, 0, 0}, d0[3] = {1, 0, 0};
  LocalRay ray = MakeRay(o0, d0, 0.0f, 1e30f, 0.0f);
  HitRecord hit = MakeHit();
  ASSERT_TRUE(BspSprMesh::ClosestHit(block, nullptr, &ray, &hit));
  const IgnoreKey entering = hit.hitKey, leaving = entering + (IgnoreKey{1} << 32);
  const float surface[3] = {-1, 0, 0}, out[3] = {-1, 0, 0}, in[3] = {1, 0, 0};
  struct KeyCase {
    IgnoreKey key;
    const float* d;
    bool hit;
    float t;
  };
  const KeyCase keyCases[] = {{entering, out, false, 0}, {entering, in, true, 2.0f}, {leaving, in, true, 2.0f}};
  for (const KeyCase& k : keyCases) {
    ray = MakeRay(surface, k.d, 0.0f, 1e30f, 0.0f);
    hit = MakeHit();
    hit.ignore[1] = k.key;
    ASSERT_EQ(BspSprMesh::ClosestHit(block, nullptr, &ray, &hit), k.hit);
    if (k.hit) {
      EXPECT_NEAR(hit.distance[0], k.t, 1e-5);
      EXPECT_EQ(hit.hitKey, leaving);
      EXPECT_EQ(hit.side, -1.0f);
    }
  }
  // The list queries pass over an ignored crossing.
  ray = MakeRay(o0, d0, 0.0f, 50.0f, 0.0f);
  hit = MakeHit();
  hit.ignore[0] = entering;
  std::vector<CrossingRecord> list(4);
  CrossingRecord* cursor = list.data();
  int32_t remaining = 4;
  BspSprMesh::AllCrossings(block, nullptr, &ray, &hit, &cursor, &remaining);
  ASSERT_EQ(remaining, 3);
  EXPECT_EQ(list[0].hitKey, leaving);
  EXPECT_FLOAT_EQ(list[0].distance[0], 4.0f);
}

TEST_F(ParticleKernels, ShortListsKeepTheNearestCrossings) {
  // A row of spheres along x: the ray crosses all of them.
  std::vector<SphereParticle> row(40);
  for (int i = 0; i < 40; ++i) {
    row[i] = SphereParticle{};
    row[i].position[0] = float((i * 17) % 40) * 3.0f;
    row[i].radius = 1.0f;
    row[i].materialId = kClear;
  }
  Chain chain({row}, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const float o[3] = {-5, 0, 0}, d[3] = {1, 0, 0};
  const LocalRay ray = MakeRay(o, d, 0.0f, 1e30f, 0.0f);
  for (int32_t capacity : {1, 5}) {
    std::vector<CrossingRecord> list(8);
    CrossingRecord* cursor = list.data();
    int32_t remaining = capacity;
    HitRecord hit = MakeHit();
    BspSprMesh::AllCrossings(block, nullptr, &ray, &hit, &cursor, &remaining);
    ASSERT_EQ(cursor - list.data(), capacity);
    EXPECT_EQ(remaining, 0);
    std::vector<float> got;
    for (int32_t k = 0; k < capacity; ++k) got.push_back(list[k].distance[0]);
    std::sort(got.begin(), got.end());
    // Sphere i covers [3i - 1, 3i + 1]; from x = -5 the crossings are at
    // 4, 6, 7, 9, 10, ...
    const float nearest[5] = {4, 6, 7, 9, 10};
    for (int32_t k = 0; k < capacity; ++k) EXPECT_FLOAT_EQ(got[k], nearest[k]) << capacity;
  }
  // No room at all: nothing is written.
  CrossingRecord guard{};
  guard.distance[0] = -7.0f;
  CrossingRecord* cursor = &guard;
  int32_t remaining = 0;
  HitRecord hit = MakeHit();
  BspSprMesh::AllCrossings(block, nullptr, &ray, &hit, &cursor, &remaining);
  EXPECT_EQ(cursor, &guard);
  EXPECT_EQ(guard.distance[0], -7.0f);
  // AnyHit over clear spheres with room for one: one crossing, then blocked.
  std::vector<CrossingRecord> one(1);
  cursor = one.data();
  remaining = 1;
  EXPECT_TRUE(BspSprMesh::AnyHit(block, nullptr, &ray, &hit, &cursor, &remaining));
  EXPECT_EQ(remaining, 0);
}

TEST_F(ParticleKernels, BlockingAndPassingMaterials) {
  // Clear sphere at x = 0, opaque at x = 5, clear at x = 10.
  std::vector<SphereParticle> p(3);
  const int32_t mats[3] = {kClear, kOpaque, kClear};
  for (int i = 0; i < 3; ++i) {
    p[i].position[0] = 5.0f * i;
    p[i].radius = 1.0f;
    p[i].materialId = mats[i];
  }
  Chain chain({p}, {{0.0f, 0.0f}});
  const uint8_t* block = Build(chain);
  ASSERT_TRUE(block);
  const float o[3] = {-5, 0, 0}, d[3] = {1, 0, 0};
  std::vector<CrossingRecord> list(16);

  // Only the clear sphere in reach: both crossings listed, not blocked.
  LocalRay ray = MakeRay(o, d, 0.0f, 8.0f, 0.0f);
  HitRecord hit = MakeHit();
  CrossingRecord* cursor = list.data();
  int32_t remaining = 16;
  EXPECT_FALSE(BspSprMesh::AnyHit(block, nullptr, &ray, &hit, &cursor, &remaining));
  EXPECT_EQ(remaining, 14);
  // The opaque one in reach blocks.
  ray = MakeRay(o, d, 0.0f, 1e30f, 0.0f);
  cursor = list.data();
  remaining = 16;
  EXPECT_TRUE(BspSprMesh::AnyHit(block, nullptr, &ray, &hit, &cursor, &remaining));
  for (CrossingRecord* c = list.data(); c < cursor; ++c) EXPECT_EQ(c->material, kClear);

  // CrossingsToBlocker: stops at the opaque sphere's entry (x = 4, t = 9),
  // listing it and the clear sphere's two crossings.
  cursor = list.data();
  remaining = 16;
  EXPECT_FLOAT_EQ(BspSprMesh::CrossingsToBlocker(block, nullptr, &ray, &hit, &cursor, &remaining), 9.0f);
  std::vector<float> got;
  for (CrossingRecord* c = list.data(); c < cursor; ++c) got.push_back(c->distance[0]);
  std::sort(got.begin(), got.end());
  ASSERT_GE(got.size(), 3u);
  EXPECT_FLOAT_EQ(got[0], 4.0f);
  EXPECT_FLOAT_EQ(got[1], 6.0f);
  EXPECT_FLOAT_EQ(got[2], 9.0f);
  for (float t : got) EXPECT_LE(t, 9.0f);
}

}  // namespace
