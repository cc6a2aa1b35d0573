#include "VemoTracer/lights/RenderState.h"

RenderState* gRenderState = nullptr;

void RenderState::Reset(uint32_t lightCapacity, uint32_t elementCapacity) {
  lightCapacity_ = lightCapacity;
  elementCapacity_ = elementCapacity;
}
