#pragma once
// Sparse spreading kernels of the glow and glare effects: a list of pixel
// offsets, each with one weight per colour channel. Every channel's weights
// sum to 1, so an effect moves light around without changing its total.
#include <cstdint>

struct SplatTap {
  float weightR, weightG, weightB;
  int16_t dx, dy;
};
static_assert(sizeof(SplatTap) == 16);

// Plain data owned by the camera sampler, which calls Free before rebuilding
// and when it goes away.
struct PixelSplatList {
  SplatTap* taps = nullptr;  // pool array, its element count kept in front
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t rowDy = 0;            // the common dy of a one-row list, set by Finish
  float* rowTable = nullptr;    // one-row list after Finish: count x (R, G, B, 1)

  void Free();
  // A horizontal Gaussian over `extent` pixels; widths[0..2] per channel,
  // widths[3] is not read. False when memory runs out.
  bool BuildRow(float extent, const float* widths);
  // Up to 32 rotated Gaussian streaks. False when memory runs out.
  bool BuildStreaks(float length, const float* widths, float breadth, float rotation, int32_t streakCount);
  // Sorts by (dy, dx), trims the storage and adds the row table of a one-row list.
  void Finish();
};

// Sorts first..last inclusive by (dy, dx).
void SortSplatTaps(SplatTap* first, SplatTap* last);
// Sorting networks for exactly n taps.
void SortSplatTaps2(SplatTap* t);
void SortSplatTaps3(SplatTap* t);
void SortSplatTaps4(SplatTap* t);
void SortSplatTaps5(SplatTap* t);
void SortSplatTaps6(SplatTap* t);
void SortSplatTaps7(SplatTap* t);
void SortSplatTaps8(SplatTap* t);
