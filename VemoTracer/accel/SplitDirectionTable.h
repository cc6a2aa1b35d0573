#pragma once
// The split directions of the tree builders: entry 0 is no direction, 1 to 3
// the axes, 4 to 13 the remaining diagonals of the unit cube, 14 to 244 fixed
// oblique unit vectors. Fourth component 0.
#include <cstdint>

inline constexpr int32_t kSplitDirectionCount = 245;
inline constexpr int32_t kSplitFirstOblique = 14;

extern const float SplitDirectionTable[kSplitDirectionCount][4];
