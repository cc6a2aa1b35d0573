// The object kernels against outside truths: Embree 3 on the same geometry
// (closest hit and any hit, per tree type), and a double-precision brute
// force on small meshes (including rays aimed exactly at shared vertices and
// edges, and rays from inside a closed box). Blocks come from the real
// builders; the kernels are called as the top level calls them, with an
// identity instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/accel/EmbreeScene.h"
#include "tests/accel/MeshGenerators.h"
#include "tests/accel/RayReference.h"

namespace {

using meshgen::Block;
using meshgen::BuildEnvironment;
using meshgen::QueryScratch;

// Rays per case (triangles: per tree type, half on each mesh; every ray is
// asked both queries). The whole file runs in seconds, sanitizers included.
constexpr size_t kTriangleRays = 1000000;
constexpr size_t kSphereRays = 1000000;
constexpr size_t kHairRays = 1000000;

struct Bounds {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  void Add(const float* p, float r = 0.0f) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k] - r), hi[k] = std::max(hi[k], p[k] + r);
  }
};

Bounds BoundsOf(const meshgen::TriMeshData& m) {
  Bounds b;
  for (size_t v = 0; v < m.VertexCount(); ++v) b.Add(&m.positions[3 * v]);
  return b;
}

// Rays at the box: most from a sphere around it towards a random point
// inside, the rest from inside in random directions. `unit` normalises the
// directions; otherwise their lengths vary (distances are in units of it).
// `shadow` gives each ray a finite interval that ends near its target.
std::vector<Ray> AimedRays(const Bounds& b, size_t n, uint32_t seed, bool unit, bool shadow, float insideShare = 0.2f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f), u11(-1.0f, 1.0f);
  float c[3], ext[3], diag = 0.0f;
  for (int k = 0; k < 3; ++k) {
    c[k] = 0.5f * (b.lo[k] + b.hi[k]);
    ext[k] = 0.5f * (b.hi[k] - b.lo[k]);
    diag += ext[k] * ext[k];
  }
  diag = std::sqrt(diag);
  std::vector<Ray> out(n);
  for (size_t i = 0; i < n; ++i) {
    float o[3], target[3], d[3];
    for (int k = 0; k < 3; ++k) target[k] = c[k] + u11(rng) * ext[k];
    if (u01(rng) < insideShare) {
      for (int k = 0; k < 3; ++k) o[k] = c[k] + u11(rng) * ext[k];
      float l = 0.0f;
      do {
        l = 0.0f;
        for (int k = 0; k < 3; ++k) d[k] = u11(rng), l += d[k] * d[k];
      } while (l > 1.0f || l < 1e-4f);
      for (int k = 0; k < 3; ++k) target[k] = o[k] + d[k] / std::sqrt(l) * diag;
    } else {
      float l = 0.0f;
      do {
        l = 0.0f;
        for (int k = 0; k < 3; ++k) d[k] = u11(rng), l += d[k] * d[k];
      } while (l > 1.0f || l < 1e-4f);
      for (int k = 0; k < 3; ++k) o[k] = c[k] + d[k] / std::sqrt(l) * 2.0f * diag;
    }
    float len = 0.0f;
    for (int k = 0; k < 3; ++k) d[k] = target[k] - o[k], len += d[k] * d[k];
    len = std::sqrt(len);
    const float scale = unit ? 1.0f / len : (0.25f + 4.0f * u01(rng)) / len;
    for (int k = 0; k < 3; ++k) d[k] *= scale;
        // The target lies at distance 1 / scale.
    const float tmax = shadow ? 1.5f * u01(rng) / scale : 1e30f;
    out[i] = meshgen::MakeRay(o, d, 0.0f, tmax);
  }
  return out;
}

rayref::RayD ToRayD(const Ray& r) {
  rayref::RayD d;
  for (int k = 0; k < 3; ++k) d.o[k] = r.origin[k], d.d[k] = r.direction[k];
  d.tmin = r.minDistance;
  d.tmax = r.maxDistance;
  return d;
}

// Runs f(index, scratch) over [0, n) on several threads.
void ParallelFor(size_t n, const std::function<void(size_t, QueryScratch*)>& f) {
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> team;
  std::atomic<size_t> next{0};
  for (unsigned t = 0; t < threads; ++t)
    team.emplace_back([&] {
      auto scratch = std::make_unique<QueryScratch>();
      for (;;) {
        const size_t begin = next.fetch_add(4096);
        if (begin >= n) break;
        for (size_t i = begin; i < std::min(n, begin + 4096); ++i) f(i, scratch.get());
      }
    });
  for (auto& t : team) t.join();
}

struct Tally {
  std::atomic<size_t> rays{0}, agree{0}, ties{0}, onlyOurs{0}, onlyTheirs{0}, otherPrimitive{0}, otherDistance{0};
  std::atomic<size_t> anyRays{0}, anyAgree{0};
  double Closest() const { return rays ? double(agree + ties) / double(rays) : 1.0; }
  double Any() const { return anyRays ? double(anyAgree) / double(anyRays) : 1.0; }
  std::string Text() const {
    char buf[320];
    std::snprintf(buf, sizeof(buf),
                  "closest %zu/%zu agree (%zu equal-distance ties; only ours hit %zu, only Embree hit %zu, other "
                  "primitive %zu, other distance %zu) = %.6f; any hit %zu/%zu = %.6f",
                  size_t(agree), size_t(rays), size_t(ties), size_t(onlyOurs), size_t(onlyTheirs),
                  size_t(otherPrimitive), size_t(otherDistance), Closest(), size_t(anyAgree), size_t(anyRays), Any());
    return buf;
  }
};

// Distances along `ray` agree to `rel` of the distance travelled, or of one
// unit of space for hits closer than that (the scenes are of unit scale).
bool SameDistance(const Ray& ray, double a, double b, double rel) {
  const double len = std::sqrt(double(ray.direction[0]) * ray.direction[0] +
                               double(ray.direction[1]) * ray.direction[1] + double(ray.direction[2]) * ray.direction[2]);
  return std::fabs(a - b) * len <= rel * std::max(std::fabs(b) * len, 1.0);
}

// --- Harness check: Embree against the brute force ---------------------------

TEST(EmbreeAgreement, EmbreeMatchesTheBruteForceOnTrianglesAndSpheres) {
  // Confirms the wrapper and the reference before either judges our kernels.
  meshgen::TriMeshData mesh = meshgen::RandomSoup(800, 2.0f, 0.4f, 21);
  mesh.Append(meshgen::DisplacedIcosphere(3, 1.0f, 0.1f));
  EmbreeScene tri;
  tri.AddTriangles(mesh);
  tri.Commit(RTC_BUILD_QUALITY_HIGH, true);
  const std::vector<Ray> rays = AimedRays(BoundsOf(mesh), 5000, 22, false, false);
  size_t checked = 0, agree = 0;
  std::string first;
  for (const Ray& r : rays) {
    const rayref::TriHit ref = rayref::NearestTriangle(mesh, ToRayD(r), 1e-5);
    if (ref.doubtful) continue;
    const EmbreeScene::Hit e = tri.Closest(r);
    ++checked;
    if (e.hit == ref.hit && (!e.hit || (e.primitive == ref.primitive && SameDistance(r, e.distance, ref.t, 1e-5))))
      ++agree;
    else if (first.empty())
      first = "Embree " + std::to_string(e.primitive) + " at " + std::to_string(e.distance) + ", brute force " +
              std::to_string(ref.primitive) + " at " + std::to_string(ref.t);
  }
  EXPECT_GT(checked, rays.size() * 9 / 10);
  EXPECT_EQ(agree, checked) << first;

  const meshgen::SphereData spheres = meshgen::RandomSpheres(500, 3.0f, 0.05f, 0.4f, 23);
  EmbreeScene spr;
  spr.AddSpheres(spheres);
  spr.Commit();
  Bounds b;
  for (size_t i = 0; i < spheres.Count(); ++i) b.Add(&spheres.xyzr[4 * i], spheres.xyzr[4 * i + 3]);
  const std::vector<Ray> sr = AimedRays(b, 5000, 24, true, false);
  checked = agree = 0;
  for (const Ray& r : sr) {
    const rayref::SphereHit ref = rayref::NearestSphere(spheres, ToRayD(r), 1e-3);
    if (ref.doubtful) continue;
    const EmbreeScene::Hit e = spr.Closest(r);
    ++checked;
    if (e.hit == ref.hit && (!e.hit || (e.primitive == ref.primitive && SameDistance(r, e.distance, ref.t, 1e-4))))
      ++agree;
  }
  EXPECT_GT(checked, sr.size() * 9 / 10);
  EXPECT_EQ(agree, checked);
}

// --- Triangles, per tree type ---------------------------------------------------

class TriangleAgreement : public ::testing::TestWithParam<int32_t> {
 protected:
  // The block of the parameter's tree type.
  Block Build(const meshgen::TriChain& chain, int32_t quality = 2) {
    const Block b = meshgen::BuildTriBlock(chain, GetParam(), 8, quality);
    EXPECT_TRUE(b) << "level " << b.level;
    return b;
  }
  BuildEnvironment env_;
};

TEST_P(TriangleAgreement, ClosestAndAnyHitAgreeWithEmbree) {
  // The larger mesh at the middle builder quality, to keep the build short.
  struct Case {
    const char* name;
    meshgen::TriMeshData mesh;
    int32_t quality;
  };
  Case cases[] = {{"displaced icosphere", meshgen::DisplacedIcosphere(6, 1.0f, 0.08f), 1},
                  {"box field", meshgen::BoxField(10, 1.0f), 2}};
  uint32_t seed = 100;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    meshgen::TriChain chain(c.mesh, true);
    const auto t0 = std::chrono::steady_clock::now();
    const Block block = Build(chain, c.quality);
    const double buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(block);
    EmbreeScene embree;
    embree.AddTriangles(c.mesh);
    embree.Commit(RTC_BUILD_QUALITY_HIGH, true);
    const Bounds b = BoundsOf(c.mesh);
    const std::vector<Ray> rays = AimedRays(b, kTriangleRays / 2, seed++, false, false);
    const std::vector<Ray> shadow = AimedRays(b, kTriangleRays / 2, seed++, false, true);
    Tally tally;
    ParallelFor(rays.size(), [&](size_t i, QueryScratch* s) {
      const EmbreeScene::Hit e = embree.Closest(rays[i]);
      const bool ours = meshgen::TriClosest(block.data, rays[i], s);
      ++tally.rays;
      if (!ours && !e.hit) {
        ++tally.agree;
      } else if (ours && !e.hit) {
        ++tally.onlyOurs;
      } else if (!ours && e.hit) {
        ++tally.onlyTheirs;
      } else {
        const void* record;
        std::memcpy(&record, s->hit.primitiveB, sizeof(record));
        const uint32_t triangle = meshgen::TriangleOfHit(block.data, record);
        const bool near = SameDistance(rays[i], s->hit.distance[0], e.distance, 1e-5);
        if (triangle == e.primitive && near)
          ++tally.agree;
        else if (near)
          ++tally.ties;  // another triangle at the same distance: a shared edge or vertex
        else if (triangle != e.primitive)
          ++tally.otherPrimitive;
        else
          ++tally.otherDistance;
      }
      const bool occluded = embree.Occluded(shadow[i]);
      ++tally.anyRays;
      if (meshgen::TriAny(block.data, shadow[i], s) == occluded) ++tally.anyAgree;
    });
    std::printf("[ tree type %d, %s, %zu triangles, built in %.2f s ] %s\n", GetParam(), c.name,
                c.mesh.TriangleCount(), buildSeconds, tally.Text().c_str());
    EXPECT_GE(tally.Closest(), 0.9999) << tally.Text();
    EXPECT_GE(tally.Any(), 0.9999) << tally.Text();
    EXPECT_LE(double(tally.ties), 1e-4 * double(tally.rays)) << tally.Text();
  }
}

TEST_P(TriangleAgreement, KernelsMatchTheBruteForceOnSmallMeshes) {
  // A random soup: every ray not flagged doubtful agrees exactly in hit,
  // triangle and distance.
  {
    const meshgen::TriMeshData soup = meshgen::RandomSoup(600, 2.0f, 0.5f, 31);
    meshgen::TriChain chain(soup, true);
    const Block block = Build(chain);
    ASSERT_TRUE(block);
    const std::vector<Ray> rays = AimedRays(BoundsOf(soup), 20000, 32, false, false, 0.3f);
    auto s = std::make_unique<QueryScratch>();
    size_t checked = 0, agree = 0;
    for (const Ray& r : rays) {
      const rayref::TriHit ref = rayref::NearestTriangle(soup, ToRayD(r), 1e-5);
      if (ref.doubtful) continue;
      ++checked;
      const bool ours = meshgen::TriClosest(block.data, r, s.get());
      const void* record;
      std::memcpy(&record, s->hit.primitiveB, sizeof(record));
      if (ours == ref.hit &&
          (!ours || (meshgen::TriangleOfHit(block.data, record) == ref.primitive &&
                     SameDistance(r, s->hit.distance[0], ref.t, 1e-5) && std::fabs(s->hit.u - ref.u) < 1e-4 &&
                     std::fabs(s->hit.v - ref.v) < 1e-4)))
        ++agree;
    }
    EXPECT_GT(checked, rays.size() * 9 / 10);
    EXPECT_EQ(agree, checked) << "of " << checked << " rays away from edges";

    // AllCrossings lists exactly the triangles the brute force finds, at
    // their distances.
    size_t listed = 0, listAgree = 0;
    for (const Ray& r : rays) {
      const std::vector<rayref::TriHit> ref = rayref::AllTriangleCrossings(soup, ToRayD(r), 1e-5);
      if (ref.size() > 32 || std::any_of(ref.begin(), ref.end(), [](const rayref::TriHit& h) { return h.doubtful; }) ||
          rayref::NearestTriangle(soup, ToRayD(r), 1e-5).doubtful)
        continue;
      ++listed;
      const int32_t n = meshgen::TriAll(block.data, r, s.get());
      std::vector<std::pair<uint32_t, float>> got;
      for (int32_t k = 0; k < n; ++k) {
        const void* record;
        std::memcpy(&record, s->list[k].primitiveB, sizeof(record));
        got.emplace_back(meshgen::TriangleOfHit(block.data, record), s->list[k].distance[0]);
      }
      std::sort(got.begin(), got.end());
      std::vector<std::pair<uint32_t, double>> want;
      for (const rayref::TriHit& h : ref) want.emplace_back(h.primitive, h.t);
      std::sort(want.begin(), want.end());
      bool same = got.size() == want.size();
      for (size_t k = 0; same && k < got.size(); ++k)
        same = got[k].first == want[k].first && SameDistance(r, got[k].second, want[k].second, 1e-5);
      listAgree += same;
    }
    EXPECT_GT(listed, rays.size() * 8 / 10);
    EXPECT_EQ(listAgree, listed) << "crossing lists";
  }
  // Rays from inside a closed box always leave it, through the back side,
  // at the analytic distance.
  {
    const float lo[3] = {-1.0f, -2.0f, -0.5f}, hi[3] = {3.0f, 1.0f, 0.75f};
    const meshgen::TriMeshData box = meshgen::ClosedBox(lo, hi);
    meshgen::TriChain chain(box, true);
    const Block block = Build(chain);
    ASSERT_TRUE(block);
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u01(0.02f, 0.98f), u11(-1.0f, 1.0f);
    auto s = std::make_unique<QueryScratch>();
    size_t missed = 0, wrong = 0;
    const size_t n = 50000;
    for (size_t i = 0; i < n; ++i) {
      float o[3], d[3];
      for (int k = 0; k < 3; ++k) o[k] = lo[k] + (hi[k] - lo[k]) * u01(rng), d[k] = u11(rng);
      double exit = 1e300;
      for (int k = 0; k < 3; ++k) {
        if (d[k] > 0) exit = std::min(exit, (double(hi[k]) - o[k]) / d[k]);
        if (d[k] < 0) exit = std::min(exit, (double(lo[k]) - o[k]) / d[k]);
      }
      if (!meshgen::TriClosest(block.data, meshgen::MakeRay(o, d), s.get()))
        ++missed;
      else if (!SameDistance(meshgen::MakeRay(o, d), s->hit.distance[0], exit, 1e-5))
        ++wrong;
    }
    EXPECT_EQ(missed, 0u) << "rays escaped the closed box";
    EXPECT_EQ(wrong, 0u);
  }
  // Rays aimed exactly at shared vertices and edge midpoints of an integer
  // grid, from the front side, with exactly representable arithmetic: the
  // front-side test includes its edges, so none slips through the seams.
  {
    const uint32_t n = 8;
    const meshgen::TriMeshData grid = meshgen::IntegerGrid(n);
    meshgen::TriChain chain(grid, true);
    const Block block = Build(chain);
    ASSERT_TRUE(block);
    auto s = std::make_unique<QueryScratch>();
    const float dirs[][3] = {{0, 0, -1}, {0.25f, 0.5f, -1}, {-0.5f, 0.125f, -2}, {1, -1, -4}, {0.375f, 0.75f, -0.5f}};
    size_t rays = 0, missed = 0, wrong = 0;
    for (uint32_t y = 1; y < 2 * n; ++y)
      for (uint32_t x = 1; x < 2 * n; ++x) {
        // (x/2, y/2): a vertex, an edge midpoint or a diagonal midpoint.
        const float target[3] = {0.5f * float(x), 0.5f * float(y), 0.0f};
        for (const auto& d : dirs) {
          const float o[3] = {target[0] - 4.0f * d[0], target[1] - 4.0f * d[1], -4.0f * d[2]};
          ++rays;
          if (!meshgen::TriClosest(block.data, meshgen::MakeRay(o, d), s.get()))
            ++missed;
          else if (std::fabs(s->hit.distance[0] - 4.0f) > 4.0f * 1e-6f)  // t = T * (1 / det)
            ++wrong;
        }
      }
    EXPECT_EQ(missed, 0u) << "of " << rays << " rays at shared vertices and edges";
    EXPECT_EQ(wrong, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(TreeTypes, TriangleAgreement, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int32_t>& i) { return "Type" + std::to_string(i.param); });

// --- Spheres ------------------------------------------------------------------

TEST(EmbreeAgreement, SpheresAgreeWithEmbreeSpherePoints) {
  BuildEnvironment env;
  const meshgen::SphereData spheres = meshgen::RandomSpheres(20000, 10.0f, 0.05f, 0.3f, 51);
  meshgen::SprChain chain(spheres);
  const Block block = meshgen::BuildSprBlock(chain, 8);
  ASSERT_TRUE(block) << "level " << block.level;
  EmbreeScene embree;
  embree.AddSpheres(spheres);
  embree.Commit();
  // Our hits name the sphere by its centre and radius.
  std::unordered_map<uint64_t, uint32_t> byCentre;
  auto centreKey = [](const float* c) {
    uint32_t w[3];
    std::memcpy(w, c, 12);
    return (uint64_t(w[0]) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(w[1]) << 21) ^ (uint64_t(w[2]) * 0xC2B2AE3Dull);
  };
  for (uint32_t i = 0; i < spheres.Count(); ++i) byCentre[centreKey(&spheres.xyzr[4 * i])] = i;
  Bounds b;
  for (size_t i = 0; i < spheres.Count(); ++i) b.Add(&spheres.xyzr[4 * i], spheres.xyzr[4 * i + 3]);
  const std::vector<Ray> rays = AimedRays(b, kSphereRays, 52, true, false);
  const std::vector<Ray> shadow = AimedRays(b, kSphereRays, 53, true, true);
  Tally tally;
  ParallelFor(rays.size(), [&](size_t i, QueryScratch* s) {
    const EmbreeScene::Hit e = embree.Closest(rays[i]);
    const bool ours = meshgen::SprClosest(block.data, rays[i], s);
    ++tally.rays;
    if (!ours && !e.hit) {
      ++tally.agree;
    } else if (ours && !e.hit) {
      ++tally.onlyOurs;
    } else if (!ours && e.hit) {
      ++tally.onlyTheirs;
    } else {
      float centre[4];
      std::memcpy(centre, s->hit.primitiveA, 16);
      const auto it = byCentre.find(centreKey(centre));
      const uint32_t sphere = it == byCentre.end() ? ~0u : it->second;
      const bool near = SameDistance(rays[i], s->hit.distance[0], e.distance, 1e-5);
      if (sphere == e.primitive && near)
        ++tally.agree;
      else if (near)
        ++tally.ties;
      else if (sphere != e.primitive)
        ++tally.otherPrimitive;
      else
        ++tally.otherDistance;
    }
    ++tally.anyRays;
    if (meshgen::SprAny(block.data, shadow[i], s) == embree.Occluded(shadow[i])) ++tally.anyAgree;
  });
  std::printf("[ spheres, %zu ] %s\n", spheres.Count(), tally.Text().c_str());

  // Against the analytic roots, rays from inside included: the nearest root
  // in the interval, its sphere and whether it enters or leaves.
  const meshgen::SphereData few = meshgen::RandomSpheres(300, 2.0f, 0.1f, 0.5f, 54);
  meshgen::SprChain fewChain(few);
  const Block fewBlock = meshgen::BuildSprBlock(fewChain, 4);
  ASSERT_TRUE(fewBlock);
  Bounds fb;
  for (size_t i = 0; i < few.Count(); ++i) fb.Add(&few.xyzr[4 * i], few.xyzr[4 * i + 3]);
  const std::vector<Ray> fr = AimedRays(fb, 30000, 55, true, false, 0.5f);
  auto s = std::make_unique<QueryScratch>();
  size_t checked = 0, agree = 0;
  for (const Ray& r : fr) {
    const rayref::SphereHit ref = rayref::NearestSphere(few, ToRayD(r), 1e-3);
    if (ref.doubtful) continue;
    ++checked;
    const bool ours = meshgen::SprClosest(fewBlock.data, r, s.get());
    float centre[4];
    std::memcpy(centre, s->hit.primitiveA, 16);
    agree += ours == ref.hit &&
             (!ours || (std::memcmp(centre, &few.xyzr[4 * size_t(ref.primitive)], 16) == 0 &&
                        SameDistance(r, s->hit.distance[0], ref.t, 1e-5) && (s->hit.side > 0.0f) == ref.entering));
  }
  EXPECT_GT(checked, fr.size() * 9 / 10);
  EXPECT_EQ(agree, checked) << "against the analytic roots";
  EXPECT_GE(tally.Closest(), 0.9999) << tally.Text();
  EXPECT_GE(tally.Any(), 0.9999) << tally.Text();
}

// --- Hair -------------------------------------------------------------------------

// Our hair tube is a chain of spheres sampled along the curve (at most one
// first radius apart), Embree's the exact sweep: they differ within a band
// around the silhouette (about 13% of the radius for spheres one radius
// apart). A hit agrees when it names the same strand and its point lies on
// the exact tube's surface to 20% of the radius. Disagreements are sorted
// by how far the ray passes from the silhouette of the tubes involved.
TEST(EmbreeAgreement, HairAgreesWithEmbreeRoundCurves) {
  BuildEnvironment env;
  const meshgen::HairData hair = meshgen::RandomStrands(400, 6, 4.0f, 0.15f, 0.015f, 0.04f, 61);
  meshgen::FurChain chain(hair);
  const Block block = meshgen::BuildFurBlock(chain, 8);
  ASSERT_TRUE(block) << "level " << block.level;
  // Embree gets the curves as the block stores them (compressed control points).
  const meshgen::HairData decoded = meshgen::DecodedHair(hair);
  EmbreeScene embree;
  embree.AddRoundBezier(decoded);
  embree.Commit();
  Bounds b;
  for (const auto& seg : decoded.segments)
    for (int k = 0; k < 4; ++k) b.Add(&seg[4 * k], seg[4 * k + 3]);
  std::vector<Ray> rays = AimedRays(b, kHairRays, 62, true, false, 0.0f);
  std::vector<Ray> shadow = AimedRays(b, kHairRays, 63, true, true, 0.0f);
  // Half the rays aimed at points near the curves (within 1.5 radii).
  {
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f), u11(-1.0f, 1.0f);
    for (size_t i = 0; i < rays.size(); i += 2) {
      for (Ray* r : {&rays[i], &shadow[i]}) {
        const auto& seg = decoded.segments[size_t(u01(rng) * float(decoded.Count() - 1))];
        const float u = u01(rng), a = 1.0f - u;
        const float w[4] = {a * a * a, 3 * u * a * a, 3 * u * u * a, u * u * u};
        float target[3] = {0, 0, 0}, radius = 0.0f;
        for (int k = 0; k < 4; ++k) {
          for (int j = 0; j < 3; ++j) target[j] += w[k] * seg[4 * k + j];
          radius += w[k] * seg[4 * k + 3];
        }
        for (int j = 0; j < 3; ++j) target[j] += 1.5f * radius * u11(rng);
        float d[3], len = 0.0f;
        for (int j = 0; j < 3; ++j) d[j] = target[j] - r->origin[j], len += d[j] * d[j];
        len = std::sqrt(len);
        for (int j = 0; j < 3; ++j) r->direction[j] = d[j] / len;
        if (r == &shadow[i]) r->maxDistance = len * (0.5f + u01(rng));
      }
    }
  }
  // Our hit keys carry the strand's first segment.
  auto strandFirst = [&](uint32_t segment) { return segment - hair.indexInStrand[segment]; };
  auto strandEnd = [&](uint32_t first) {
    uint32_t s = first;
    while (s < hair.Count() && strandFirst(s) == first) ++s;
    return s;
  };
  // How far (over the radius) the ray passes from a segment's silhouette.
  auto margin = [&](const Ray& r, uint32_t segment) {
    double t, radius;
    const double gap = rayref::TubeClearance(decoded.segments[segment].data(), ToRayD(r), &t, &radius);
    return std::fabs(gap) / radius;
  };
  auto strandMargin = [&](const Ray& r, uint32_t first) {
    double m = 1e30;
    for (uint32_t s = first; s < strandEnd(first); ++s) m = std::min(m, margin(r, s));
    return m;
  };
  auto onSurface = [&](const Ray& r, float t, uint32_t first) {
    const double p[3] = {r.origin[0] + double(t) * r.direction[0], r.origin[1] + double(t) * r.direction[1],
                         r.origin[2] + double(t) * r.direction[2]};
    double best = 1e30;
    for (uint32_t s = first; s < strandEnd(first); ++s) {
      double radius;
      const double g = rayref::TubePointClearance(decoded.segments[s].data(), p, &radius);
      best = std::min(best, std::fabs(g) / radius);
    }
    return best <= 0.2;
  };
  // The ends of a strand differ by construction: the sampled tube begins at
  // its first sample (1/16 or less along the strand's first segment), the
  // exact one at the root; and Embree's sweep stops flat at the tip where
  // ours ends in the last sample's sphere. Hits at either end cap are set
  // apart.
  auto tipOf = [&](uint32_t first) { return &decoded.segments[strandEnd(first) - 1][12]; };
  auto embreeAtEnd = [&](uint32_t segment, float u) {
    const bool last = segment + 1 == hair.Count() || strandFirst(segment + 1) != strandFirst(segment);
    return (hair.indexInStrand[segment] == 0 && u < 0.125f) || (last && u > 0.875f);
  };
  auto oursAtEnd = [&](const Ray& r, const HitRecord& h) {
    const uint32_t first = uint32_t(h.hitKey >> 32);
    if (first >= hair.Count()) return false;
    const void* record;
    std::memcpy(&record, h.primitiveB, sizeof(record));
    FurSegment f;
    std::memcpy(&f, record, sizeof(f));
    const bool root = h.primitiveParameter < 0.125f && f.firstEnd[0] == decoded.segments[first][0] &&
                      f.firstEnd[1] == decoded.segments[first][1] && f.firstEnd[2] == decoded.segments[first][2];
    const float* tip = tipOf(first);
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double q = r.origin[k] + double(h.distance[0]) * r.direction[k] - tip[k];
      d2 += q * q;
    }
    return root || std::sqrt(d2) <= 1.01 * tip[3];
  };
  struct Counts {
    std::atomic<size_t> rays{0}, agree{0}, endCap{0}, within1{0}, within15{0}, beyond15{0};
    std::atomic<size_t> onlyOurs{0}, onlyTheirs{0}, otherStrand{0}, offSurface{0};
    double Beyond(double excluded) const {
      return double(agree) / std::max(1.0, double(rays) - double(endCap) - excluded);
    }
  } closest, any;
  auto classify = [](Counts& c, double m) {
    if (m < 0.01)
      ++c.within1;
    else if (m < 0.15)
      ++c.within15;
    else
      ++c.beyond15;
  };
  ParallelFor(rays.size(), [&](size_t i, QueryScratch* s) {
    const EmbreeScene::Hit e = embree.Closest(rays[i]);
    const bool ours = meshgen::FurClosest(block.data, rays[i], s);
    const uint32_t ourStrand = ours ? uint32_t(s->hit.hitKey >> 32) : ~0u;
    const uint32_t theirStrand = e.hit ? strandFirst(e.primitive) : ~0u;
    ++closest.rays;
    if (ours == e.hit && (!ours || (ourStrand == theirStrand && onSurface(rays[i], s->hit.distance[0], ourStrand)))) {
      ++closest.agree;
    } else if ((e.hit && embreeAtEnd(e.primitive, e.u)) || (ours && oursAtEnd(rays[i], s->hit))) {
      ++closest.endCap;
    } else {
      double m = 1e30;
      if (e.hit) m = std::min(m, margin(rays[i], e.primitive));
      if (ours && ourStrand < hair.Count()) m = std::min(m, strandMargin(rays[i], ourStrand));
      classify(closest, m);
      if (ours && !e.hit)
        ++closest.onlyOurs;
      else if (!ours && e.hit)
        ++closest.onlyTheirs;
      else if (ourStrand != theirStrand)
        ++closest.otherStrand;
      else
        ++closest.offSurface;
    }
    ++any.rays;
    if (meshgen::FurAny(block.data, shadow[i], s) == embree.Occluded(shadow[i])) {
      ++any.agree;
    } else {
      // The tubes that decide it: the first each side meets.
      const EmbreeScene::Hit full = embree.Closest(shadow[i]);
      const bool oursHit = meshgen::FurClosest(block.data, shadow[i], s);
      if ((full.hit && embreeAtEnd(full.primitive, full.u)) || (oursHit && oursAtEnd(shadow[i], s->hit))) {
        ++any.endCap;
        return;
      }
      double m = 1e30;
      if (full.hit) m = std::min(m, margin(shadow[i], full.primitive));
      if (oursHit && uint32_t(s->hit.hitKey >> 32) < hair.Count())
        m = std::min(m, strandMargin(shadow[i], uint32_t(s->hit.hitKey >> 32)));
      classify(any, m);
    }
  });
  for (Counts* c : {&closest, &any}) {
    const double beyond1 = c->Beyond(double(c->within1));
    const double beyond15 = c->Beyond(double(c->within1 + c->within15));
    std::printf("[ hair %s, %zu segments ] %zu/%zu agree, %zu at a strand's end cap; other disagreements within 1%% of the "
                "radius from the silhouette %zu, within 1-15%% %zu, farther %zu (only ours %zu, only Embree %zu, other "
                "strand %zu, off the surface %zu); agreement beyond 1%%: %.5f, beyond 15%%: %.5f\n",
                c == &closest ? "closest" : "any", hair.Count(), size_t(c->agree), size_t(c->rays), size_t(c->endCap),
                size_t(c->within1), size_t(c->within15), size_t(c->beyond15), size_t(c->onlyOurs),
                size_t(c->onlyTheirs), size_t(c->otherStrand), size_t(c->offSurface), beyond1, beyond15);
    // The band between the samples' spheres is where the two tubes differ
    // by design; beyond it they must agree, and the band must stay narrow.
    EXPECT_GE(beyond15, 0.999) << (c == &closest ? "closest hit" : "any hit");
    EXPECT_GE(beyond1, 0.99) << (c == &closest ? "closest hit" : "any hit");
  }
}

}  // namespace
