#pragma once
// Per-pixel buffers of the film and the camera keep their pixels in bands of
// rows cut into small tiles, so that a filter footprint or a resolve row
// touches few cache lines and an index is formed with shifts only. A band
// reserves room for 2^tileShift columns.
#include <cstdint>

enum class PixelTiling {
  Film2x16,    // tiles of 2 columns by 16 rows: film buffers, sample counters, pattern index
  Budget4x32,  // tiles of 4 columns by 32 rows: the sample budget and its noise map
};

template <PixelTiling T>
inline uint64_t TiledPixelIndex(int32_t x, int32_t y, int32_t tileShift) {
  constexpr int kColumnBits = T == PixelTiling::Film2x16 ? 1 : 2;
  constexpr int kRowBits = T == PixelTiling::Film2x16 ? 4 : 5;
  const uint64_t ux = static_cast<uint32_t>(x);
  const uint64_t uy = static_cast<uint32_t>(y);
  return ((uy >> kRowBits) << (tileShift + kRowBits)) + ((ux >> kColumnBits) << (kColumnBits + kRowBits)) +
         ((uy & ((1u << kRowBits) - 1)) << kColumnBits) + (ux & ((1u << kColumnBits) - 1));
}
