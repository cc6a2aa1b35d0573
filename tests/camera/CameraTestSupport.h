#pragma once
// Small pieces the camera tests share: the plain reconstruction filter,
// zeroed sample blocks, a texture map of two fixed values and a pool of
// worker threads under a deadline.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VemoTracer/camera/CameraSampleBlock.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/textures/iTexmap.h"
#include "shared/records/RenderSettings.h"
#include "tests/util/watchdog.h"

namespace camtest {

// Border 0: box filter without sub-kernels.
inline void PlainFilter() {
  gSettings.ReconstructionFilter = 0;
  gSettings.UseReconstructionSubKernels = 0;
}

// A 100 x 70 image at 4 rays per pixel with the plain filter on `threads`
// threads: the bucket walks' image for thread-count tests.
inline void SetWalkImage(int threads) {
  PlainFilter();
  gSettings.ImageSizeX = 100;
  gSettings.ImageSizeY = 70;
  gSettings.MaxThreads = threads;
  gSettings.RaysPerPixel = 4;
}

// A sample block with every channel and flag 0.
template <int L>
std::unique_ptr<CameraSampleBlock<L>> MakeBlock() {
  auto b = std::make_unique<CameraSampleBlock<L>>();
  std::memset(static_cast<void*>(b.get()), 0, sizeof(CameraSampleBlock<L>));
  return b;
}

// A texture map answering two fixed values (the rest 0); keeps the last
// u it was asked at.
class FixedMap final : public iTexmap {
 public:
  FixedMap(float a, float b) : a_(a), b_(b) {}
  float* Evaluate(float* out, const ShadingContext& context) const override {
    lastU = context.uvw[0].x;
    for (int k = 0; k < 8; ++k) out[k] = 0.0f;
    out[0] = a_, out[1] = b_;
    return out;
  }
  mutable float lastU = -1.0f;

 private:
  float a_, b_;
};

// `threads` copies of `worker` at once, failing the test past the deadline.
template <class Worker>
void RunWorkers(const std::string& what, int threads, Worker& worker) {
  test_support::RunWithDeadline(what, [&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    return 0;
  });
}

}  // namespace camtest
