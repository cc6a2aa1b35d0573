// Pass-record octree: builds of 10^5 to 10^7 records on 16 threads, with and
// without roulette thinning, and the four gathering queries on 10^6 records.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/PassRecordOctree.h"

namespace {

constexpr int kThreads = 16;
constexpr uint32_t kBuffers = 16;
constexpr float kWorld = 10.0f;  // records lie in [-10, 10]^3

// Records as 16 render threads would leave them: one buffer per thread.
struct RecordSet {
  std::vector<PassRecord> records;
  PassRecordBuffer buffers[kBuffers];
  PassRecordBufferChain links[kBuffers];
};

const RecordSet& Records(uint32_t n) {
  static std::map<uint32_t, std::unique_ptr<RecordSet>> cache;
  std::unique_ptr<RecordSet>& set = cache[n];
  if (set) return *set;
  set = std::make_unique<RecordSet>();
  std::mt19937 rng(n);
  std::uniform_real_distribution<float> uni(-kWorld, kWorld);
  std::uniform_real_distribution<float> power(0.2f, 2.0f);
  set->records.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    PassRecord& r = set->records[i];
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    r.position[0] = uni(rng);
    r.position[1] = uni(rng);
    r.position[2] = uni(rng);
    r.owner = 1 + i % 4;
    r.power = Spectrum8::Splat(power(rng));
  }
  const uint64_t share = n / kBuffers;
  for (uint32_t b = 0; b < kBuffers; ++b) {
    const uint64_t count = b + 1 == kBuffers ? n - share * b : share;
    set->buffers[b] = {set->records.data() + share * b, count, count, 0};
    set->links[b] = {b + 1 < kBuffers ? &set->links[b + 1] : nullptr, &set->buffers[b]};
  }
  return *set;
}

void SetBudget(uint64_t budget) {
  gSettings.ImageSizeX = static_cast<int32_t>(std::min<uint64_t>(budget / 2, 1u << 30));
  gSettings.ImageSizeY = 1;
  gSettings.CausticRateInd = 1.0f;
}

// One instance per benchmark, kept across runs like the renderer's: its
// arrays are reused from pass to pass, so runs after the first see no page faults.
PassRecordOctree& Tree(int which) {
  static std::unique_ptr<PassRecordOctree> trees[2];
  if (!trees[which]) trees[which] = std::make_unique<PassRecordOctree>();
  return *trees[which];
}

bool Build(PassRecordOctree& tree, const PassRecordBufferChain* chain) {
  bool begun = false;
#pragma omp parallel num_threads(kThreads)
  {
    if (omp_get_thread_num() == (omp_get_num_threads() > 1 ? 1 : 0)) begun = tree.BeginBuild(chain);
#pragma omp barrier
    if (begun) tree.BuildWorker();
  }
  return begun && tree.IsBuilt();
}

void BM_Build(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const RecordSet& set = Records(n);
  SetBudget(uint64_t{1} << 40);
  PassRecordOctree& tree = Tree(0);
  for (auto _ : state) {
    if (!Build(tree, &set.links[0])) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Build)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four times over budget: sum, thin and compact run before the tree is built.
void BM_BuildThinned(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const RecordSet& set = Records(n);
  SetBudget(n / 4);
  PassRecordOctree& tree = Tree(1);
  for (auto _ : state) {
    if (!Build(tree, &set.links[0])) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildThinned)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Queries on 10^6 records (about 125 per unit volume) ---------------------------

constexpr uint32_t kQueryRecords = 1000000;
constexpr uint32_t kQueries = 4096;

struct Query {
  __m128 centre, apex, axis;
  uint64_t owner;
};

struct QuerySet {
  std::unique_ptr<PassRecordOctree> tree;
  std::vector<Query> queries;
};

const QuerySet& Queries() {
  static std::unique_ptr<QuerySet> set;
  if (set) return *set;
  set = std::make_unique<QuerySet>();
  set->tree = std::make_unique<PassRecordOctree>();
  SetBudget(uint64_t{1} << 40);
  Build(*set->tree, &Records(kQueryRecords).links[0]);
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> uni(-kWorld + 1.0f, kWorld - 1.0f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (uint32_t i = 0; i < kQueries; ++i) {
    float d[3] = {g(rng), g(rng), g(rng)};
    const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6f;
    const __m128 axis = _mm_setr_ps(d[0] / l, d[1] / l, d[2] / l, 0.0f);
    const __m128 centre = _mm_setr_ps(uni(rng), uni(rng), uni(rng), 0.0f);
    // The apex lies 5 units behind the gathering point.
    const __m128 apex = _mm_sub_ps(centre, _mm_mul_ps(axis, _mm_set1_ps(5.0f)));
    set->queries.push_back({centre, apex, axis, 1 + rng() % 4});
  }
  return *set;
}

enum QueryKind { kConeBox, kCylinderBox, kConeSegment, kCylinderSegment };

void BM_Query(benchmark::State& state) {
  const QuerySet& set = Queries();
  const QueryKind kind = static_cast<QueryKind>(state.range(0));
  const PassRecord* out[1024];
  // Sized to find a few dozen records, as a gathering does.
  const __m128 half = _mm_set1_ps(0.35f);
  uint64_t found = 0;
  uint32_t i = 0;
  for (auto _ : state) {
    const Query& q = set.queries[i++ & (kQueries - 1)];
    uint32_t n = 0;
    switch (kind) {
      case kConeBox:
        n = set.tree->QueryConeBox(_mm_sub_ps(q.centre, half), _mm_add_ps(q.centre, half), q.apex, q.axis, q.owner,
                                   0.07f, out, 1024);
        break;
      case kCylinderBox:
        n = set.tree->QueryCylinderBox(_mm_sub_ps(q.centre, half), _mm_add_ps(q.centre, half), q.apex, q.axis,
                                       q.owner, 0.35f, out, 1024);
        break;
      case kConeSegment:
        n = set.tree->QueryConeSegment(q.apex, q.axis, 0.02f, 5.0f, 10.0f, out, 1024);
        break;
      case kCylinderSegment:
        n = set.tree->QueryCylinderSegment(q.apex, q.axis, 0.1f, 5.0f, 10.0f, out, 1024);
        break;
    }
    benchmark::DoNotOptimize(out[0]);
    found += n;
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Query)->Arg(kConeBox)->Arg(kCylinderBox)->Arg(kConeSegment)->Arg(kCylinderSegment);

}  // namespace
