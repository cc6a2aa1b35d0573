#pragma once
// The process-wide light tables. The frame lifecycle needs Reset with the
// capacities of a new frame and of a finished one.
#include <cstdint>

class RenderState {
 public:
  RenderState() = default;
  ~RenderState() { Reset(0, 0); }
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // Frees the light tables and starts them again with these capacities.
  void Reset(uint32_t lightCapacity, uint32_t elementCapacity);

  uint32_t LightCapacity() const { return lightCapacity_; }

 private:
  uint32_t lightCapacity_ = 0;
  uint32_t elementCapacity_ = 0;
};

// Built at library start-up, released at unload.
extern RenderState* gRenderState;
