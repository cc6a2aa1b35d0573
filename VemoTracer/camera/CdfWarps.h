#pragma once
// Inverse-CDF warps of uniform samples through small cumulative tables,
// searched with wide comparisons and population counts instead of a binary
// search. A sample never lands in a bin of zero mass: the bin is the one
// whose half-open range [lo, hi) holds x (the last bin for x >= 1), so the
// density is positive whenever x < 1 and the table's last bound is 1.
#include <cstdint>

// Two-level 256-bin table: 16 coarse bounds (bound k is the cumulative value
// at the end of bin 16k + 15), then the 256 cumulative bin bounds,
// non-decreasing, the last 1.0.
//
// Eight lanes: out positions in [0, 1] and densities (mass x 256).
void WarpByCdf256(const float* table, float* outPositions, const float* inValues, float* outDensities);

// Four lanes; a lane whose mask word is 0 is not searched and gets position
// x / 256 (at most 1) and density 256, which callers replace. Returns
// outPositions.
float* SampleShutterShapeTable(float* outPositions, const float* inValues, const uint32_t* laneMask,
                               float* outDensities, const float* table);

// One value through eight non-decreasing bounds, the last 1.0: position in
// [0, 1], *density = mass x 8.
float WarpByTable8(float x, float* density, const float* table);

// The two-level table of the uniform distribution: every bin holds 1/256.
const float* UniformCdf256();
