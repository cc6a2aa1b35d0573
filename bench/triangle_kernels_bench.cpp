// Closest-hit rays per second of each triangle leaf form on one mesh of
// about a million triangles (a displaced icosphere), single thread, with
// coherent camera rays and with random rays.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "VemoTracer/accel/ObjectKernels.h"
#include "tests/accel/MeshGenerators.h"

namespace {

struct Scene {
  meshgen::BuildEnvironment env;
  meshgen::TriMeshData mesh = meshgen::DisplacedIcosphere(8, 1.0f, 0.05f);  // 1.31M triangles
  std::unique_ptr<meshgen::TriChain> chain = std::make_unique<meshgen::TriChain>(mesh, false);
  meshgen::Block blocks[5];  // by tree type, built when first asked for
  std::vector<LocalRay> coherent, random;

  const meshgen::Block& BlockOf(int32_t type) {
    if (!blocks[type]) {
      const int32_t threads = int32_t(std::max(1u, std::thread::hardware_concurrency()));
      blocks[type] = meshgen::BuildTriBlock(*chain, type, threads, 2);
    }
    return blocks[type];
  }

  Scene() {
    // A pinhole camera looking at the sphere, rows in scan order.
    const int n = 512;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const float o[3] = {0.0f, 0.0f, 4.0f};
        const float d[3] = {(float(x) + 0.5f) / float(n) * 0.8f - 0.4f, (float(y) + 0.5f) / float(n) * 0.8f - 0.4f,
                            -1.0f};
        coherent.push_back(meshgen::ToLocal(meshgen::MakeRay(o, d)));
      }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n * n; ++i) {
      const float o[3] = {u(rng) * 3.0f, u(rng) * 3.0f, u(rng) * 3.0f};
      const float d[3] = {u(rng), u(rng), u(rng)};
      random.push_back(meshgen::ToLocal(meshgen::MakeRay(o, d)));
    }
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

MeshClosestHitFn ClosestFor(int32_t type) {
  switch (type) {
    case 1: return IntersectTriangles_ClosestHit;
    case 3: return IntersectTrianglePlanes_ClosestHit;
    default: return IntersectTriangleEdges_ClosestHit;
  }
}

void ClosestHitRays(benchmark::State& state) {
  Scene& s = TheScene();
  const int32_t type = int32_t(state.range(0));
  const std::vector<LocalRay>& rays = state.range(1) ? s.random : s.coherent;
  const meshgen::Block& block = s.BlockOf(type);
  if (!block) {
    state.SkipWithError("block not built");
    return;
  }
  const MeshClosestHitFn closest = ClosestFor(type);
  HitRecord hit;
  meshgen::InitHit(&hit, 1e30f);
  uint64_t traced = 0, hits = 0;
  for (auto _ : state) {
    for (const LocalRay& ray : rays) {
      hit.distance[0] = ray.maxDistance[0];
      hits += closest(block.data, &ray, &hit) ? 1 : 0;
    }
    traced += rays.size();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["Mrays/s"] = benchmark::Counter(double(traced) * 1e-6, benchmark::Counter::kIsRate);
  state.counters["hit fraction"] = traced ? double(hits) / double(traced) : 0.0;
}

// Arguments: tree type (1 index, 2 edge, 3 plane, 4 paged edge leaves),
// then 0 coherent / 1 random rays.
BENCHMARK(ClosestHitRays)
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"type", "random"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
