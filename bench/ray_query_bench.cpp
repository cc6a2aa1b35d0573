// Single-ray queries on one triangle block, side by side with Embree 3 on the
// same machine and the same rays: coherent camera rays, the same rays
// shuffled, cosine-distributed bounce rays from the hit points, and shadow
// rays (any hit) towards a point light; on a displaced icosphere and a field
// of boxes (each over a million triangles). Build time and bytes per
// triangle are reported apart. Tree type: VEMO_BENCH_TREE_TYPE (default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "tests/accel/EmbreeScene.h"
#include "tests/accel/MeshGenerators.h"

namespace {

constexpr int kImage = 1024;  // camera rays: kImage^2

int32_t TreeType() {
  const char* v = std::getenv("VEMO_BENCH_TREE_TYPE");
  const int t = v ? std::atoi(v) : 4;
  return t >= 1 && t <= 4 ? t : 4;
}

// Builder quality level (0 base, 1 good, 2 highest): VEMO_BENCH_QUALITY.
int32_t Quality() {
  const char* v = std::getenv("VEMO_BENCH_QUALITY");
  const int q = v ? std::atoi(v) : 2;
  return q >= 0 && q <= 2 ? q : 2;
}

struct RaySets {
  std::vector<Ray> sets[4];  // coherent, shuffled, bounce, shadow
};

struct Scene {
  meshgen::TriMeshData mesh;
  std::unique_ptr<meshgen::TriChain> chain;
  meshgen::Block block;
  std::unique_ptr<EmbreeScene> embree;
  RaySets rays;
  double ourBuildSeconds = 0.0, embreeBuildSeconds = 0.0;
  double ourBytes = 0.0, embreeBytes = 0.0;
};

// One environment for the whole run: the blocks live in its resource manager.
meshgen::BuildEnvironment& Environment() {
  static meshgen::BuildEnvironment env;
  return env;
}

meshgen::TriMeshData MakeMesh(int scene) {
  // 20 * 4^8 = 1,310,720 triangles; 50^3 boxes of 12 = 1,500,000 triangles.
  return scene == 0 ? meshgen::DisplacedIcosphere(8, 1.0f, 0.08f) : meshgen::BoxField(50, 1.0f);
}

void MakeRays(Scene& s) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (size_t v = 0; v < s.mesh.VertexCount(); ++v)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], s.mesh.positions[3 * v + k]),
                                hi[k] = std::max(hi[k], s.mesh.positions[3 * v + k]);
  float c[3], size = 0.0f;
  for (int k = 0; k < 3; ++k) c[k] = 0.5f * (lo[k] + hi[k]), size = std::max(size, hi[k] - lo[k]);
  // Camera outside the bounds looking at the centre, 8 x 8 pixel tiles.
  const float eye[3] = {c[0] + 0.9f * size, c[1] + 0.6f * size, c[2] + 1.3f * size};
  float f[3], len = 0.0f;
  for (int k = 0; k < 3; ++k) f[k] = c[k] - eye[k], len += f[k] * f[k];
  len = std::sqrt(len);
  for (float& x : f) x /= len;
  float r[3] = {f[1] * 0.0f - f[2] * 1.0f, f[2] * 0.0f - f[0] * 0.0f, f[0] * 1.0f - f[1] * 0.0f};
  float rl = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  for (float& x : r) x /= rl;
  const float up[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
  const float fov = 0.75f * size / len;  // the object about fills the view
  std::vector<Ray>& coherent = s.rays.sets[0];
  coherent.reserve(size_t(kImage) * kImage);
  for (int ty = 0; ty < kImage; ty += 8)
    for (int tx = 0; tx < kImage; tx += 8)
      for (int y = ty; y < ty + 8; ++y)
        for (int x = tx; x < tx + 8; ++x) {
          const float px = (2.0f * (float(x) + 0.5f) / kImage - 1.0f) * fov;
          const float py = (2.0f * (float(y) + 0.5f) / kImage - 1.0f) * fov;
          float d[3], l = 0.0f;
          for (int k = 0; k < 3; ++k) d[k] = f[k] + px * r[k] + py * up[k], l += d[k] * d[k];
          l = std::sqrt(l);
          for (float& x2 : d) x2 /= l;
          coherent.push_back(meshgen::MakeRay(eye, d));
        }
  std::mt19937 rng(1);
  std::vector<Ray>& shuffled = s.rays.sets[1];
  shuffled = coherent;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Bounce and shadow rays from the camera rays' hits (found by Embree).
  const float light[3] = {c[0] - 0.7f * size, c[1] + 1.5f * size, c[2] + 0.4f * size};
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  const float eps = 1e-4f * size;
  for (const Ray& ray : coherent) {
    const EmbreeScene::Hit h = s.embree->Closest(ray);
    if (!h.hit) continue;
    float n[3] = {h.normal[0], h.normal[1], h.normal[2]};
    float nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (nl == 0.0f) continue;
    float facing = 0.0f;
    for (int k = 0; k < 3; ++k) n[k] /= nl, facing += n[k] * ray.direction[k];
    if (facing > 0.0f)
      for (float& x : n) x = -x;
    float p[3];
    for (int k = 0; k < 3; ++k) p[k] = ray.origin[k] + h.distance * ray.direction[k] + eps * n[k];
    // Cosine-distributed about n.
    const float a = 6.2831853f * u01(rng), b = u01(rng);
    const float sr = std::sqrt(b), z = std::sqrt(1.0f - b);
    float t[3] = {std::fabs(n[0]) > 0.9f ? 0.0f : 1.0f, std::fabs(n[0]) > 0.9f ? 1.0f : 0.0f, 0.0f};
    float tx[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
    const float tl = std::sqrt(tx[0] * tx[0] + tx[1] * tx[1] + tx[2] * tx[2]);
    for (float& x : tx) x /= tl;
    const float ty[3] = {n[1] * tx[2] - n[2] * tx[1], n[2] * tx[0] - n[0] * tx[2], n[0] * tx[1] - n[1] * tx[0]};
    float d[3];
    for (int k = 0; k < 3; ++k) d[k] = sr * std::cos(a) * tx[k] + sr * std::sin(a) * ty[k] + z * n[k];
    s.rays.sets[2].push_back(meshgen::MakeRay(p, d));
    float toLight[3];
    for (int k = 0; k < 3; ++k) toLight[k] = light[k] - p[k];
    s.rays.sets[3].push_back(meshgen::MakeRay(p, toLight, 0.0f, 0.9999f));
  }
}

Scene& GetScene(int index) {
  static std::unique_ptr<Scene> scenes[2];
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (!scenes[index]) {
    Environment();
    auto s = std::make_unique<Scene>();
    s->mesh = MakeMesh(index);
    s->chain = std::make_unique<meshgen::TriChain>(s->mesh, false);
    auto t0 = std::chrono::steady_clock::now();
    s->block = meshgen::BuildTriBlock(*s->chain, TreeType(), 16, Quality());
    auto t1 = std::chrono::steady_clock::now();
    s->ourBuildSeconds = std::chrono::duration<double>(t1 - t0).count();
    s->ourBytes = double(s->block.size);
    s->embree = std::make_unique<EmbreeScene>();
    const int64_t before = s->embree->Bytes();
    t0 = std::chrono::steady_clock::now();
    s->embree->AddTriangles(s->mesh);
    s->embree->Commit(RTC_BUILD_QUALITY_HIGH);
    t1 = std::chrono::steady_clock::now();
    s->embreeBuildSeconds = std::chrono::duration<double>(t1 - t0).count();
    s->embreeBytes = double(s->embree->Bytes() - before);
    MakeRays(*s);
    scenes[index] = std::move(s);
  }
  return *scenes[index];
}

enum Lib { kOurs = 0, kEmbree = 1 };

// Args: scene (0 icosphere, 1 box field), ray set (0 coherent, 1 shuffled,
// 2 bounce, 3 shadow). Each thread answers its share of the set per iteration.
template <Lib kLib>
void BM_Rays(benchmark::State& state) {
  Scene& s = GetScene(int(state.range(0)));
  const int set = int(state.range(1));
  const std::vector<Ray>& rays = s.rays.sets[set];
  if (!s.block && kLib == kOurs) {
    state.SkipWithError("block not built");
    return;
  }
  const size_t share = rays.size() / size_t(state.threads());
  const size_t begin = share * size_t(state.thread_index());
  auto scratch = std::make_unique<meshgen::QueryScratch>();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (size_t i = begin; i < begin + share; ++i) {
      bool h;
      if constexpr (kLib == kOurs)
        h = set == 3 ? meshgen::TriAny(s.block.data, rays[i], scratch.get())
                     : meshgen::TriClosest(s.block.data, rays[i], scratch.get());
      else
        h = set == 3 ? s.embree->Occluded(rays[i]) : s.embree->Closest(rays[i]).hit;
      hits += h;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(share));
  state.counters["hit_fraction"] = benchmark::Counter(double(hits) / double(share), benchmark::Counter::kAvgThreads);
}

// Build time and memory, measured once when the scene is made.
void BM_Build(benchmark::State& state) {
  Scene& s = GetScene(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.block.data);
  const double tris = double(s.mesh.TriangleCount());
  state.counters["triangles"] = tris;
  state.counters["ours_build_s"] = s.ourBuildSeconds;
  state.counters["embree_build_s"] = s.embreeBuildSeconds;
  state.counters["ours_bytes_per_tri"] = s.ourBytes / tris;
  state.counters["embree_bytes_per_tri"] = s.embreeBytes / tris;
  state.counters["tree_type"] = TreeType();
  state.counters["quality"] = Quality();
}

void RayArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"scene", "rays"});
  for (int scene = 0; scene < 2; ++scene)
    for (int set = 0; set < 4; ++set) b->Args({scene, set});
  b->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Build)->ArgName("scene")->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK_TEMPLATE(BM_Rays, kOurs)->Apply(RayArgs);
BENCHMARK_TEMPLATE(BM_Rays, kEmbree)->Apply(RayArgs);

}  // namespace
