// Per-sample descents of the sampling tables: compact kd-trees (3-D axis form
// and 2-D signed form, over importance trees of the sizes the lights build)
// and the 16-ary sum tree of a 256-bin table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "VemoTracer/util/BinTables.h"
#include "VemoTracer/util/CompactKdTree.h"
#include "VemoTracer/util/ImportanceTree.h"
#include "VemoTracer/util/SumTree.h"

namespace {

constexpr int kPoints = 4096;

class Peak final : public ISampler {
 public:
  float Importance(__m128 point, __m128, const void*, int32_t) override {
    float p[4];
    _mm_storeu_ps(p, point);
    const float dx = p[0] - 0.3f, dy = p[1] - 0.6f, dz = p[2] - 0.5f;
    return std::exp(-(dx * dx + dy * dy + dz * dz) * 40.0f) + 0.01f;
  }
};

std::vector<float> RandomPoints(int floatsPerPoint) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> p(static_cast<size_t>(kPoints) * floatsPerPoint);
  for (float& v : p) v = u(rng);
  return p;
}

void BM_KdSampleLeaf3D(benchmark::State& state) {
  Peak f;
  CompactKdTree tree;
  const int32_t cells = static_cast<int32_t>(state.range(0));
  if (!BuildImportanceTree3D(&tree, &f, nullptr, nullptr, nullptr, cells, 4)) {
    state.SkipWithError("build failed");
    return;
  }
  const std::vector<float> points = RandomPoints(4);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPoints; ++i) {
      alignas(16) float lo[4], hi[4];
      sum += CompactKdTree::SampleLeaf(&points[4 * static_cast<size_t>(i)], tree.nodes, tree.root, lo, hi);
      benchmark::DoNotOptimize(lo);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kPoints);
  CompactKdTree::Free(&tree);
}
BENCHMARK(BM_KdSampleLeaf3D)->Arg(64)->Arg(1024);

void BM_KdFindLeaf2D(benchmark::State& state) {
  Peak f;
  CompactKdTree tree;
  if (!BuildImportanceTree2D(&tree, &f, nullptr, nullptr, nullptr, 256)) {
    state.SkipWithError("build failed");
    return;
  }
  const std::vector<float> points = RandomPoints(2);
  int64_t sum = 0;
  for (auto _ : state)
    for (int i = 0; i < kPoints; ++i)
      sum += CompactKdTree::FindLeaf2D(&points[2 * static_cast<size_t>(i)], tree.nodes, tree.root);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kPoints);
  CompactKdTree::Free(&tree);
}
BENCHMARK(BM_KdFindLeaf2D);

void BM_SumTreeFindBin(benchmark::State& state) {
  std::vector<float> values(1000);
  for (size_t j = 0; j < values.size(); ++j) values[j] = 1.0f + std::sin(0.01f * static_cast<float>(j));
  std::vector<float> table(static_cast<size_t>(SearchTreeSize(256, 16)));
  RebinToCdf(table.data(), 256, values.data(), 1000, 16, 1.0f / 1024);
  const std::vector<float> u = RandomPoints(1);
  int64_t sum = 0;
  for (auto _ : state)
    for (int i = 0; i < kPoints; ++i) sum += SumTreeFindBin<16>(table.data(), 2, 256, u[i]);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_SumTreeFindBin);

}  // namespace
