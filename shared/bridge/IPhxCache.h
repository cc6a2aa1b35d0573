#pragma once
// A volume cache as the core reads it: float voxel channels over one grid with
// a grid-to-world transform. Channel ids run from 0 to kPhxChannelCount - 1.
#include <cstdint>

constexpr int32_t kPhxChannelCount = 26;

class IPhxCache {
 public:
  virtual ~IPhxCache() = default;

  // The channel's nx x ny x nz floats, or null when the channel is absent.
  // index is ignored.
  virtual const float* GetChannel(int32_t channel, int32_t index) const = 0;
  // Nonzero when the channel is present.
  virtual int32_t HasChannel(int32_t channel) const = 0;
  // Grid resolution nx, ny, nz.
  virtual void GetGridInfo(int32_t resolution[3]) const = 0;
  // Grid-to-world transform, 3x4.
  virtual void GetTransform(float transform[12]) const = 0;
  // Further slots of the interface that the core does not call.
  virtual int32_t Reserved1() = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t Reserved3() = 0;
};
