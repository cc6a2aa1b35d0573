#pragma once
// What the builder tests and benchmarks share: time slices that own their
// arrays (the builders never ask them to allocate), chains of such slices,
// and the frame state the builders read, set up and restored in one place.
// No test framework here, so benchmarks can use it too.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/records/TrackOpRecord.h"

namespace buildtest {

// A transform record of a vector op (translate, scale, ...): x, y, z.
inline TrackOpRecord VecRec(int32_t kind, float x, float y, float z) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.Payload[0] = x;
  r.Payload[1] = y;
  r.Payload[2] = z;
  r.Payload[3] = 1.0f;
  return r;
}

// A one-value curve op through (t0, v0), (t1, v1), (t2, v2), (t3, v3).
inline TrackOpRecord CurveRec(int32_t kind, float t0, float v0, float t1, float v1, float t2, float v2, float t3,
                              float v3) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.StartTime = t0;
  r.EndTime = t3;
  r.Payload[0] = t1;
  r.Payload[1] = t2;
  r.Payload[2] = v0;
  r.Payload[3] = v3;
  r.Payload[4] = v1;
  r.Payload[5] = v2;
  return r;
}

// A value moving linearly from a to b over [t0, t1].
inline TrackOpRecord Linear(int32_t kind, float a, float b, float t0 = 0.0f, float t1 = 1.0f) {
  return CurveRec(kind, t0, a, t0 + (t1 - t0) / 3.0f, a + (b - a) / 3.0f, t0 + 2.0f * (t1 - t0) / 3.0f,
                  a + 2.0f * (b - a) / 3.0f, t1, b);
}

// --- Time slices ----------------------------------------------------------------

class SprTestSlice final : public bridgeSprTimeSlice {
 public:
  void* Allocate(uint64_t, uint64_t*) override { return nullptr; }
  void Free(void*) override {}
  void Release() override {}
  int32_t FreeArrays() override { return 0; }
  std::vector<SphereParticle> data;
};

class FurTestSlice final : public bridgeFurTimeSlice {
 public:
  void* Allocate(uint64_t) override { return nullptr; }
  void Free(void*) override {}
  void Release() override {}
  int32_t FreeArrays() override { return 0; }
  std::vector<HairSegment> data;
};

class TriStaticTestSlice final : public bridgeStaticSlice {
 public:
  void* Allocate(uint64_t) override { return nullptr; }
  void Free(void*) override {}
  void Release() override {}
  int32_t FreeArrays() override { return 0; }
  std::vector<int32_t> tv, tc;
  std::vector<uint32_t> edges;
};

class TriTimeTestSlice final : public bridgeTimeSlice {
 public:
  void* Allocate(uint64_t) override { return nullptr; }
  void Free(void*) override {}
  void Release() override {}
  int32_t FreeArrays() override { return 0; }
  std::vector<float> pos;
  std::vector<CornerRecord> cor;
};

// --- Chains of slices -------------------------------------------------------------

// One slice per data set, linked in order, with the given [time0, time1].
struct SprSliceChain {
  bridgeSprMesh mesh;
  std::vector<SprTestSlice> slices;
  SprSliceChain(std::vector<std::vector<SphereParticle>> data, std::vector<std::pair<float, float>> times) {
    slices.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      slices[i].data = std::move(data[i]);
      slices[i].particles = slices[i].data.data();
      slices[i].particleBytes = slices[i].data.size() * sizeof(SphereParticle);
      slices[i].time0 = times[i].first;
      slices[i].time1 = times[i].second;
      slices[i].next = i + 1 < data.size() ? &slices[i + 1] : nullptr;
    }
    mesh.timeSlices = slices.empty() ? nullptr : &slices[0];
    mesh.numParticles = slices.empty() ? 0 : int32_t(slices[0].data.size());
  }
};

// As above for hair; no subdivision. `keepStrandValue` set makes the strand
// value the segment's shape field.
struct FurSliceChain {
  bridgeFurMesh mesh;
  std::vector<FurTestSlice> slices;
  FurSliceChain(std::vector<std::vector<HairSegment>> data, std::vector<std::pair<float, float>> times,
                int32_t keepStrandValue) {
    slices.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      slices[i].data = std::move(data[i]);
      slices[i].segments = slices[i].data.data();
      slices[i].time0 = times[i].first;
      slices[i].time1 = times[i].second;
      slices[i].next = i + 1 < data.size() ? &slices[i + 1] : nullptr;
    }
    mesh.timeSlices = slices.empty() ? nullptr : &slices[0];
    mesh.numSegments = slices.empty() ? 0 : int32_t(slices[0].data.size());
    SetLevels(0, 0, 0, 1e30f);
    std::memcpy(mesh.hair + 48, &keepStrandValue, 4);
  }
  void SetLevels(int32_t on, int32_t minLevel, int32_t maxLevel, float target) {
    std::memcpy(mesh.hair + 0, &on, 4);
    std::memcpy(mesh.hair + 4, &minLevel, 4);
    std::memcpy(mesh.hair + 8, &maxLevel, 4);
    std::memcpy(mesh.hair + 12, &target, 4);
  }
};

// --- Frame state ------------------------------------------------------------------

struct FrameOptions {
  bool clearDataCache = true;  // off where a test binds its own data cache
  bool framePlaneCap = false;  // the plane cap a render sets
};

// Points gResourceManager at `rm`, sets a [0, 1] shutter and no origin
// offset (and the options'); End destroys the blocks and restores all.
class FrameSetup {
 public:
  void Begin(ResourceManager* rm, FrameOptions options = {}) {
    options_ = options;
    rm_ = rm;
    savedFrame_ = gFrame;
    savedManager_ = gResourceManager;
    if (options_.clearDataCache) {
      savedCache_ = gDataCacheFileManager;
      gDataCacheFileManager = nullptr;
    }
    if (options_.framePlaneCap) {
      savedCap_ = GetBspPlaneCap();
      SetBspPlaneCap(kBspPlaneCapFrame);
    }
    gResourceManager = rm;
    gFrame.ShutterOpen = 0.0f;
    gFrame.ShutterClose = 1.0f;
    for (float& o : gFrame.OriginOffset) o = 0.0f;
  }
  void End() {
    rm_->DestroyAll();
    if (options_.framePlaneCap) SetBspPlaneCap(savedCap_);
    gResourceManager = savedManager_;
    gFrame = savedFrame_;
    if (options_.clearDataCache) gDataCacheFileManager = savedCache_;
  }

 private:
  FrameOptions options_;
  ResourceManager* rm_ = nullptr;
  FrameContext savedFrame_;
  ResourceManager* savedManager_ = nullptr;
  FileManager* savedCache_ = nullptr;
  uint32_t savedCap_ = 0;
};

}  // namespace buildtest
