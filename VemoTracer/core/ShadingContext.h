#pragma once
// The part of a shading point that a texture map may read. It holds no
// pointer to owned data, so a map cache can copy it and compare it word for
// word. A context without a surface hit is cleared by Reset.
#include <cstdint>
#include <cstring>

#include "VemoTracer/core/MathTypes.h"

inline constexpr int32_t kNoTextureOverride = 0x7fffffff;
inline constexpr int kUvwChannels = 8;

// Kinds of a path's bounces; also the index of bounceCounts plus 1.
enum class BounceKind : int32_t { None = 0, Diffuse = 1, Medium = 2, Reflection = 3, Transmission = 4 };

struct alignas(32) ShadingContext {
  Matrix3x4 objectToWorld;
  Matrix3x4 worldToObject;
  Matrix3x4 shadingFrame;  // row c: (tangent.c, bitangent.c, normal.c, 0)
  Float4 tangent;
  Float4 bitangent;
  Float4 normal;
  alignas(32) float wavelengths[8];
  Float4 uvwDerivatives[kUvwChannels];  // (du/dx, dv/dx, du/dy, dv/dy)
  Float4 uvw[kUvwChannels];
  Float4 position;
  Float4 shadingNormal;
  Float4 positionDx;
  Float4 positionDy;
  Float4 shadingNormalDx;
  Float4 shadingNormalDy;
  Float4 localOutgoing;
  Float4 rayDirection;
  Float4 localGeometricNormal;
  Float4 geometricNormal;
  Float4 side;  // +1 front, -1 back, in every lane
  const void* callerRecord;
  uint8_t uvwChannelCount;
  int8_t uvwChannelOverride;  // -1: none
  uint8_t shadowRay;
  uint8_t vertexCount;
  int32_t auxiliaryIndex;
  float auxiliaryWeight;
  float hitDistance;
  float time;
  int32_t objectId;
  int32_t modelIndex;
  int32_t groupIndex;
  int32_t objectIndex;
  int32_t objectTag;
  int32_t instanceTag;
  int32_t materialNameId;
  int32_t filterOverride;  // kNoTextureOverride: none
  int32_t tilingOverride;  // kNoTextureOverride: none
  uint16_t bounceCounts[4];
  BounceKind firstBounceKind;
  BounceKind lastBounceKind;
  Float4 instanceColor;
  Float4 instanceUvw;
  Float4 vertices[3];
  int32_t vertexIndices[3];  // bit 31: the mesh's edge flag
  int32_t hitKey[2];         // object key, primitive index
  float screenPosition[2];
  int32_t pixel[2];

  void Reset() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    uvwChannelOverride = -1;
    filterOverride = kNoTextureOverride;
    tilingOverride = kNoTextureOverride;
    auxiliaryWeight = 1.0f;
  }
};
