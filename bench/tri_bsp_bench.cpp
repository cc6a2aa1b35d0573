// Triangle geometry blocks on 16 OpenMP threads: seconds per million
// triangles of a displaced grid at 4, 14 and 245 split directions, with the
// block's expected traversal cost and the peak of live virtual memory; and
// the check of such a block on a cache hit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderTestSupport.h"

namespace {

constexpr int kBuildThreads = 16;

using BenchStatic = buildtest::TriStaticTestSlice;
using BenchTime = buildtest::TriTimeTestSlice;

// A W x W grid of quads under a rippled height field, two triangles each,
// corners shared with the vertices, four materials in bands.
struct GridMesh {
  BenchStatic st;
  BenchTime slice;
  bridgeTriangleMesh mesh;
  std::vector<int32_t> tv, tc;
  std::vector<float> pos;
  std::vector<CornerRecord> corners;

  explicit GridMesh(int32_t W) {
    for (int32_t y = 0; y <= W; ++y)
      for (int32_t x = 0; x <= W; ++x)
        pos.insert(pos.end(), {float(x), float(y), 8.0f * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.03f), 1.0f});
    for (int32_t y = 0; y < W; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const int32_t a = y * (W + 1) + x, m = (y * 4) / W;
        const int32_t t[2][3] = {{a, a + 1, a + W + 1}, {a + 1, a + W + 2, a + W + 1}};
        for (const auto& tri : t) {
          tv.insert(tv.end(), tri, tri + 3);
          tc.insert(tc.end(), {tri[0], tri[1], tri[2], m});
        }
      }
    corners.resize(pos.size() / 4);
    for (size_t i = 0; i < corners.size(); ++i) {
      std::memset(&corners[i], 0, sizeof(CornerRecord));
      corners[i].normal[2] = 1.0f;
    }
    st.triVertices = tv.data();
    st.triCorners = tc.data();
    st.numVertices = int32_t(pos.size() / 4);
    st.numCorners = int32_t(corners.size());
    st.numTriangles = int32_t(tv.size() / 3);
    slice.positions = pos.data();
    slice.corners = corners.data();
    slice.time1 = 1.0f;
    mesh.staticSlice = &st;
    mesh.timeSlices = &slice;
  }
};

// Samples the live virtual memory while a build runs.
class PeakSampler {
 public:
  PeakSampler() : base_(platform::GetVirtualMemoryStats().liveBytes) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        const int64_t now = platform::GetVirtualMemoryStats().liveBytes;
        int64_t seen = peak_.load(std::memory_order_relaxed);
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  int64_t Stop() {
    stop_.store(true);
    thread_.join();
    return std::max<int64_t>(0, peak_.load() - base_);
  }

 private:
  int64_t base_;
  std::atomic<int64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_TriBlockBuild(benchmark::State& state) {
  const int32_t level = int32_t(state.range(0));  // 0: 4, 1: 14, 2: 245 directions
  const int32_t W = int32_t(state.range(1));
  const uint32_t cap = GetBspPlaneCap();
  SetBspPlaneCap(kBspPlaneCapFrame);
  TriangleBspOptions options;
  InitQualityPresetBlock(options, 2, level);
  SetBspPlaneCap(cap);
  GridMesh grid(W);
  ResourceManager rm;
  ResourceManager* savedManager = gResourceManager;
  FileManager* savedCache = gDataCacheFileManager;
  gResourceManager = &rm;
  gDataCacheFileManager = nullptr;
  gFrame.ShutterOpen = 0.0f;
  gFrame.ShutterClose = 1.0f;
  const double triangles = double(grid.st.numTriangles);
  double cost = 0.0, seconds = 0.0;
  int64_t peak = 0;
  for (auto _ : state) {
    PeakSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    BspCreator_SlicedTriMesh builder(options);
    int32_t result = 0;
    ResourceEntry* e = builder.BuildGeometry(&grid.mesh, kBuildThreads, &result, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, sampler.Stop());
    if (!e || result != 0) {
      state.SkipWithError("build failed");
      break;
    }
    TriBlockHeader h;
    std::memcpy(&h, e->data, sizeof(h));
    cost = h.expectedCost;
    benchmark::DoNotOptimize(e->data);
    rm.DestroyAll();
  }
  const double runs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["directions"] = double(options.Common.DirectionCount);
  state.counters["s_per_Mtri"] = seconds / runs / (triangles / 1e6);
  state.counters["expected_cost"] = cost;
  state.counters["peak_MB"] = double(peak) / (1024.0 * 1024.0);
  gResourceManager = savedManager;
  gDataCacheFileManager = savedCache;
}

// 708 x 708 quads: about a million triangles.
BENCHMARK(BM_TriBlockBuild)
    ->Args({0, 708})
    ->Args({1, 708})
    ->Args({2, 708})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The bytes of a block over the 708 x 708 grid (4 split directions).
const std::vector<uint8_t>& GridBlock() {
  static const std::vector<uint8_t> bytes = [] {
    const uint32_t cap = GetBspPlaneCap();
    SetBspPlaneCap(kBspPlaneCapFrame);
    TriangleBspOptions options;
    InitQualityPresetBlock(options, 2, 0);
    SetBspPlaneCap(cap);
    GridMesh grid(708);
    ResourceManager rm;
    ResourceManager* savedManager = gResourceManager;
    FileManager* savedCache = gDataCacheFileManager;
    gResourceManager = &rm;
    gDataCacheFileManager = nullptr;
    gFrame.ShutterOpen = 0.0f;
    gFrame.ShutterClose = 1.0f;
    BspCreator_SlicedTriMesh builder(options);
    int32_t result = 0;
    ResourceEntry* e = builder.BuildGeometry(&grid.mesh, kBuildThreads, &result, nullptr);
    std::vector<uint8_t> out;
    if (e && result == 0) out.assign(static_cast<const uint8_t*>(e->data), static_cast<const uint8_t*>(e->data) + e->size);
    rm.DestroyAll();
    gResourceManager = savedManager;
    gDataCacheFileManager = savedCache;
    return out;
  }();
  return bytes;
}

// The check a cache hit makes, in place: every unit traversal can reach,
// then the hash.
void BM_TriBlockCheck(benchmark::State& state) {
  const std::vector<uint8_t>& b = GridBlock();
  if (b.empty() || !TriBlockIsSound(b.data(), b.size())) {
    state.SkipWithError("no sound block");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(TriBlockIsSound(b.data(), b.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_TriBlockCheck)->Unit(benchmark::kMillisecond);

// For comparison: a copy of the block with its hash field zeroed, then its
// hash, what the check of a cache hit cost when it copied the block.
void BM_TriBlockCopyAndHash(benchmark::State& state) {
  const std::vector<uint8_t>& b = GridBlock();
  if (b.empty()) {
    state.SkipWithError("no block");
    return;
  }
  for (auto _ : state) {
    auto* copy = static_cast<uint8_t*>(platform::VirtualAllocCommit(b.size()));
    if (!copy) {
      state.SkipWithError("no memory");
      break;
    }
    std::memcpy(copy + 16, b.data() + 16, b.size() - 16);
    benchmark::DoNotOptimize(CityHash128(copy, b.size()));
    platform::VirtualRelease(copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_TriBlockCopyAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
