#pragma once
// The scene-file loader's own implementations of the bridge interfaces and of
// the volume cache. The loader builds them from a scene file, hands each chain
// to the renderer and releases it through its first object.
//
// Memory: every array (slice arrays, transform samples, volume-cache payloads)
// comes from this module's heap, 64-byte aligned, through the functions below.
// Objects are created with new (std::nothrow) and freed by their Release.
#include <cstdint>

#include "shared/bridge/BridgeMesh.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

namespace VMSC_Load {

// A transform-sample array: count default records (kind unset, 1.0 at byte
// 56) with the count kept in a header in front of them. Null for a count of 0
// or when out of memory.
TrackOpRecord* AllocateTransformSamples(uint32_t count);
// Frees an array from AllocateTransformSamples; null is ignored.
void FreeTransformSamples(TrackOpRecord* samples);
// The count kept in front of such an array; 0 for null.
uint32_t TransformSampleCount(const TrackOpRecord* samples);

// Meshes. Release deletes the object and with it the whole chain after it
// (iteratively: each successor is unlinked first and released with an empty
// chain of its own), the transform samples, the static slice and every time
// slice, each slice through its own Release.

class TriangleMesh : public bridgeTriangleMesh {
 public:
  TriangleMesh() = default;
  TriangleMesh(const TriangleMesh&) = delete;
  TriangleMesh& operator=(const TriangleMesh&) = delete;

  void Release() override;
  ~TriangleMesh() override;
  // Frees the transform samples; numTransformSamples becomes 0. Returns 0.
  virtual int32_t FreeArrays();

  // Takes ownership of an array from AllocateTransformSamples (freeing the one
  // held before); numTransformSamples becomes its count. Returns the array.
  TrackOpRecord* AdoptTransformSamples(TrackOpRecord* samples);
};

class FurMesh : public bridgeFurMesh {
 public:
  FurMesh() = default;
  FurMesh(const FurMesh&) = delete;
  FurMesh& operator=(const FurMesh&) = delete;

  void Release() override;
  ~FurMesh() override;
  virtual int32_t FreeArrays();

  TrackOpRecord* AdoptTransformSamples(TrackOpRecord* samples);
};

class SprMesh : public bridgeSprMesh {
 public:
  SprMesh() = default;
  SprMesh(const SprMesh&) = delete;
  SprMesh& operator=(const SprMesh&) = delete;

  void Release() override;
  ~SprMesh() override;
  virtual int32_t FreeArrays();

  TrackOpRecord* AdoptTransformSamples(TrackOpRecord* samples);
};

// Slices. Their destructors free their arrays through their own Free.

class StaticSliceT : public bridgeStaticSlice {
 public:
  StaticSliceT() = default;
  StaticSliceT(const StaticSliceT&) = delete;
  StaticSliceT& operator=(const StaticSliceT&) = delete;

  void* Allocate(uint64_t bytes) override;
  void Free(void* block) override;
  void Release() override;
  int32_t FreeArrays() override;
  ~StaticSliceT() override;
};

class TimeSliceT : public bridgeTimeSlice {
 public:
  TimeSliceT() = default;
  TimeSliceT(const TimeSliceT&) = delete;
  TimeSliceT& operator=(const TimeSliceT&) = delete;

  void* Allocate(uint64_t bytes) override;
  void Free(void* block) override;
  void Release() override;
  int32_t FreeArrays() override;
  ~TimeSliceT() override;
};

class TimeSliceF : public bridgeFurTimeSlice {
 public:
  TimeSliceF() = default;
  TimeSliceF(const TimeSliceF&) = delete;
  TimeSliceF& operator=(const TimeSliceF&) = delete;

  void* Allocate(uint64_t bytes) override;
  void Free(void* block) override;
  void Release() override;
  int32_t FreeArrays() override;
  ~TimeSliceF() override;
};

class TimeSliceS : public bridgeSprTimeSlice {
 public:
  TimeSliceS() = default;
  TimeSliceS(const TimeSliceS&) = delete;
  TimeSliceS& operator=(const TimeSliceS&) = delete;

  void* Allocate(uint64_t bytes, uint64_t* byteCount) override;
  void Free(void* block) override;
  void Release() override;
  // Also sets particleBytes to 0.
  int32_t FreeArrays() override;
  ~TimeSliceS() override;
};

// A volume cache over a stored payload: a 280-byte header (grid resolution as
// three i32 at 4, the transform as twelve f32 at 16, the data size at 64 and
// 26 u64 channel offsets at 72, all bits set for an absent channel), then the
// voxel data. The payload comes from a file, so a channel is present only when
// its nx x ny x nz floats lie wholly inside the payload at a 4-byte aligned
// offset; a payload shorter than its header is refused (freed at once; the
// object then reports a zero grid and no channels).
class PhxData : public IPhxCache {
 public:
  static constexpr uint64_t kHeaderBytes = 280;

  // The payload block must come from AllocatePayload; the object frees it with
  // FreePayload. Null when out of memory.
  static uint8_t* AllocatePayload(uint64_t bytes);
  static void FreePayload(uint8_t* payload);

  // Takes ownership of payload (payloadBytes long; null allowed). When the
  // object itself cannot be created the caller still owns the payload.
  PhxData(uint8_t* payload, uint64_t payloadBytes);
  PhxData(const PhxData&) = delete;
  PhxData& operator=(const PhxData&) = delete;
  ~PhxData() override;

  const float* GetChannel(int32_t channel, int32_t index) const override;
  int32_t HasChannel(int32_t channel) const override;
  void GetGridInfo(int32_t resolution[3]) const override;
  void GetTransform(float transform[12]) const override;
  int32_t Reserved1() override;
  int32_t Reserved2() override;
  int32_t Reserved3() override;
  virtual void Release();

 private:
  uint8_t* payload_ = nullptr;
  const float* channels_[kPhxChannelCount] = {};
};

VEMO_CHECK_SIZE(TriangleMesh, 432);
VEMO_CHECK_SIZE(FurMesh, 424);
VEMO_CHECK_SIZE(SprMesh, 368);
VEMO_CHECK_SIZE(StaticSliceT, 88);
VEMO_CHECK_SIZE(TimeSliceT, 48);
VEMO_CHECK_SIZE(TimeSliceF, 32);
VEMO_CHECK_SIZE(TimeSliceS, 40);
VEMO_CHECK_SIZE(PhxData, 224);

}  // namespace VMSC_Load
