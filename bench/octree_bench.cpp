// Sphere-octree builds on 16 OpenMP threads, its point queries, and the
// parallel sort on one and four threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "VemoTracer/util/ParallelSort.h"
#include "VemoTracer/util/SphereOctree.h"

namespace {

constexpr int kBuildThreads = 16;

// Gather spheres as a pass leaves them: clustered on surfaces, with radii
// over two decades, split over one buffer per render thread.
struct SphereSet {
  std::vector<std::vector<SphereRecord>> parts;
  std::vector<SphereRecordBuffer> buffers;
  std::vector<SphereBufferChain> links;

  explicit SphereSet(uint64_t count) : parts(kBuildThreads), buffers(kBuildThreads), links(kBuildThreads) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uni(-100.0f, 100.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss(0.0f, 2.0f);
    std::vector<std::array<float, 3>> clusters(256);
    for (auto& c : clusters) c = {uni(rng), uni(rng), uni(rng)};
    for (uint64_t i = 0; i < count; ++i) {
      const auto& c = clusters[rng() % clusters.size()];
      parts[i % kBuildThreads].push_back(
          {c[0] + gauss(rng), c[1] + gauss(rng), c[2] + gauss(rng), 0.01f * (1.0f + 99.0f * unit(rng) * unit(rng))});
    }
    for (int t = 0; t < kBuildThreads; ++t) {
      buffers[t] = {parts[t].data(), parts[t].size(), parts[t].size(), 0};
      links[t] = {t + 1 < kBuildThreads ? &links[t + 1] : nullptr, &buffers[t]};
    }
  }
};

bool BuildOnTeam(SphereOctree& octree, const SphereBufferChain* chain) {
  bool began = false;
  bool ok = true;
#pragma omp parallel num_threads(kBuildThreads)
  {
#pragma omp master
    began = octree.BeginBuild(chain);
#pragma omp barrier
    if (began && !octree.BuildWorker()) {
#pragma omp atomic write
      ok = false;
    }
  }
  return began && ok;
}

// Rebuilds reuse the arrays and node pages of the previous pass, as passes do.
void BM_SphereOctreeBuild(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const SphereSet set(count);
  SphereOctree octree;
  BuildOnTeam(octree, &set.links[0]);  // the first pass commits the arrays
  for (auto _ : state) {
    if (!BuildOnTeam(octree, &set.links[0])) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_SphereOctreeBuild)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SphereOctreeContainsPoint(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const SphereSet set(count);
  SphereOctree octree;
  if (!BuildOnTeam(octree, &set.links[0])) {
    state.SkipWithError("build failed");
    return;
  }
  // Half the queries near recorded centres, half anywhere in the scene.
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uni(-110.0f, 110.0f);
  std::normal_distribution<float> jitter(0.0f, 0.5f);
  std::vector<std::array<float, 4>> points(4096);
  for (size_t i = 0; i < points.size(); ++i) {
    if (i & 1) {
      points[i] = {uni(rng), uni(rng), uni(rng), 0.0f};
    } else {
      const SphereRecord& r = set.parts[i % kBuildThreads][i % set.parts[i % kBuildThreads].size()];
      points[i] = {r.x + jitter(rng), r.y + jitter(rng), r.z + jitter(rng), 0.0f};
    }
  }
  size_t hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    hits += octree.ContainsPoint(_mm_loadu_ps(points[i++ & 4095].data()));
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SphereOctreeContainsPoint)->Arg(100000)->Arg(1000000);

// Sorting by w, ascending, on one thread and in the four-thread mode; each
// iteration sorts a fresh copy of the same random keys.
void BM_ParallelSortVec4ByW(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  std::vector<SortVec4> source(count);
  for (uint64_t i = 0; i < count; ++i) source[i] = {0.0f, 0.0f, 0.0f, uni(rng)};
  std::vector<SortVec4> work(count);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), source.data(), count * sizeof(SortVec4));
    state.ResumeTiming();
    ParallelSort_Vec4ByW(work.data(), count, threads);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ParallelSortVec4ByW)
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
