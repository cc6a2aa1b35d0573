#pragma once
// The time and spectrum adaptations keep one 8-bin cumulative table per cell
// of 4 x 4 pixels. A sample reads a blend of the tables of the cells around
// its pixel, so the sampling density changes smoothly across cell borders.
#include <cstdint>

// Tap weights of the cells at offsets -3..+4 around the pixel's cell, row by
// row, and the inclusive rectangle of the taps that may be non-zero. One
// record per pixel phase (y mod 4) * 4 + (x mod 4).
struct AdaptationCellFilterRecord {
  float w[8][8];
  int32_t c0, r0, c1, r1;
};

// A bilinear tent between cell centres: the weights of a record sum to 1, so
// a blend of cumulative tables is a cumulative table.
extern const AdaptationCellFilterRecord kAdaptationCellFilter[16];

// The blended table of pixel (x, y) over a grid of cells (8 floats each,
// row-major); cell indices are clamped to the grid. The last entry is set to
// exactly 1.
void FilteredAdaptationCdf(const float* cells, int32_t gridWidth, int32_t gridHeight, int32_t x, int32_t y,
                           float out[8]);
