#pragma once
// The part of a shading point that a texture map may read. A context without
// a surface hit is cleared and then gets the three values Reset sets.
#include <cstdint>
#include <cstring>

struct alignas(32) ShadingContext {
  float TexCoord[8][4];  // texture-coordinate channels; channel 0 is (u, v, w, 0)
  float Position[4];
  float Normal[4];
  float RayScale;
  uint8_t Backface;
  uint8_t Reserved[3];
  int64_t ObjectKey;

  void Reset() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    RayScale = 1.0f;
    ObjectKey = 2147483647;
    Backface = 0;
  }
};
