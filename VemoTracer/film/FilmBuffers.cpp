#include "VemoTracer/film/FilmBuffers.h"

#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"

namespace {

constexpr uint64_t kTopSamples2Bytes = 48;
constexpr uint64_t kTopSamples4Bytes = 96;
constexpr float kMarkedBudget = 1e30f;

// Sizes in 64 bits: a pixel count times a pixel size can pass 4 GiB.
void ZeroBuffer(void* p, uint64_t count, uint64_t perItem) {
  if (p) std::memset(p, 0, count * perItem);
}

void ResetPathCount(CameraSampler& camera) { camera.ResetRayCount(); }

void ClearCausticBuffers(FilmChannel& c) {
  const uint64_t n = c.PixelCount;
  ZeroBuffer(c.CausticAccum, n, c.BytesPerPixel);
  ZeroBuffer(c.CausticAccum2, n, c.BytesPerPixel);
  ZeroBuffer(c.StereoCausticAccum, n, c.BytesPerPixel);
  ZeroBuffer(c.StereoCausticAccum2, n, c.BytesPerPixel);
  if (c.HasStats) {
    ZeroBuffer(c.CausticStats, n, kTopSamples4Bytes);
    ZeroBuffer(c.StereoCausticStats, n, kTopSamples4Bytes);
  }
}

}  // namespace

void SetupFilmState(CameraSampler& camera) { camera.FilmData.RejectedSamples.store(0, std::memory_order_relaxed); }

void ClearFilm(CameraSampler& camera, bool resetSampleBudgets, bool keepMarked) {
  for (FilmChannel& c : camera.Film.Entries) {
    const uint64_t n = c.PixelCount;
    ZeroBuffer(c.Accum, n, c.BytesPerPixel);
    ZeroBuffer(c.Accum2, n, c.BytesPerPixel);
    ZeroBuffer(c.StereoAccum, n, c.BytesPerPixel);
    ZeroBuffer(c.StereoAccum2, n, c.BytesPerPixel);
    if (c.HasStats) {
      ZeroBuffer(c.Stats, n, kTopSamples2Bytes);
      ZeroBuffer(c.StereoStats, n, kTopSamples2Bytes);
    }
    ClearCausticBuffers(c);
  }
  ResetPathCount(camera);
  camera.FilmData.RejectedSamples.store(0, std::memory_order_relaxed);

  if (camera.PixelWeightMap && resetSampleBudgets) {
    ZeroBuffer(camera.PixelWeightMap2, camera.WeightMapSize, sizeof(float));
    const float budget = static_cast<float>(camera.RaysPerPixel);
    float* map = camera.PixelWeightMap;
    for (int32_t y = 0; y < camera.RenderHeight; ++y) {
      for (int32_t x = 0; x < camera.RenderWidth; ++x) {
        float& v = map[camera.WeightIndex(x, y)];
        if (!(keepMarked && v == kMarkedBudget)) v = budget;
      }
    }
  }
  ZeroBuffer(camera.PixelSampleCounts, camera.CountMapSize, sizeof(uint32_t));
}

void ClearCausticLayer(CameraSampler& camera) {
  for (FilmChannel& c : camera.Film.Entries) ClearCausticBuffers(c);
  ResetPathCount(camera);
}
