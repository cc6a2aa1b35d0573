#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"

namespace {

constexpr int kSinglePixelScratchBytes = 2304;

// The one-pixel request and the projection's scratch behind it.
struct alignas(64) SinglePixelFrame {
  float Request[16];
  alignas(64) unsigned char Scratch[kSinglePixelScratchBytes];
};
static_assert(sizeof(SinglePixelFrame::Request) == 64);

}  // namespace

int32_t CameraSampler::TraceSinglePixel(void* first, void* second, float x, float y, float t, const float* eight,
                                        int32_t extra) {
  SinglePixelFrame frame;
  float* r = frame.Request;
  r[0] = x;
  r[1] = y;
  r[2] = 0.0f;
  r[3] = 0.0f;
  r[4] = 1e30f;
  r[5] = 1e30f;
  r[6] = t;
  r[7] = 0.0f;
  if (eight)
    std::memcpy(r + 8, eight, 8 * sizeof(float));
  else
    std::memset(r + 8, 0, 8 * sizeof(float));
  // The projections take the two pointers in the other order.
  return TracePixel(second, first, frame.Scratch, r, extra);
}

void ScaleVectors8(float* block, float f) {
  for (int i = 0; i < 64; ++i) block[i] *= f;
}
