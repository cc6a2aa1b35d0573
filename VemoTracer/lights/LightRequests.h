#pragma once
// The block through which a path asks the lights for shadow-ray requests at
// one vertex, and the requests the light sampler writes into it.
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"

// Room in a block; the samplers produce at most 16.
inline constexpr int kShadowRequestSlots = 32;
inline constexpr int kMaxShadowRequestsProduced = 16;

// ShadowRayRequest::flags bits.
inline constexpr uint32_t kShadowRequestMis = 0x1;
inline constexpr uint32_t kShadowRequestAtInfinity = 0x2;
inline constexpr uint32_t kShadowRequestNonZero = 0x20;

struct alignas(32) ShadowRayRequest {
  Spectrum8 radiance;
  Spectrum8 pdf;  // the combined density in every lane, or all zero
  Float4 callerData;
  Float4 direction;  // unit, vertex to light point
  Float4 point;
  float shape[12];  // centre and two half axes
  uint64_t lightKey;
  uint32_t lightId;  // light index << 8 | sub-element
  uint32_t flags;
  float distance;
  uint32_t objectKey;
  Spectrum8 summary;
  Spectrum8 bsdfValue;
  Spectrum8 bsdfDensity;
  Spectrum8 throughput;
};

struct alignas(32) DirectLightQuery {
  Float4 position;
  alignas(32) float normal[8];
  alignas(32) float wavelengths[8];
  void* context;
  const void* cell;  // out: the adaptation cell that steered the choice, or null
  const void* hitInfo;
  float time;
  uint32_t requestCount;  // out
  uint32_t sampleCount;   // in: 1, 4, 9 or 16
  uint32_t callerWord;
  ShadowRayRequest requests[kShadowRequestSlots];

  void Reset() {
    cell = nullptr;
    requestCount = 0;
    sampleCount = 0;
  }
};
