#pragma once
// The Hilbert walk over a square of side 2^level, starting at (0, 0). Kept on
// its own so that the order inside a bucket can be checked without a camera.
#include <cstdint>

namespace hilbert_detail {

// Direction codes: 0 +x, 1 +y, 2 -x, 3 -y. `map` turns the curve's own
// directions into the square's.
template <class Visit>
void Walk(int32_t level, const uint8_t map[4], int32_t& x, int32_t& y, Visit& visit) {
  static constexpr int32_t kDx[4] = {1, 0, -1, 0};
  static constexpr int32_t kDy[4] = {0, 1, 0, -1};
  if (level == 0) {
    visit(x, y);
    return;
  }
  // The first quarter is the curve mirrored on the diagonal, the last one on
  // the anti-diagonal; the steps between the quarters are +x, +y, -x.
  static constexpr uint8_t kSub[4][4] = {{1, 0, 3, 2}, {0, 1, 2, 3}, {0, 1, 2, 3}, {3, 2, 1, 0}};
  for (int q = 0; q < 4; ++q) {
    const uint8_t child[4] = {map[kSub[q][0]], map[kSub[q][1]], map[kSub[q][2]], map[kSub[q][3]]};
    Walk(level - 1, child, x, y, visit);
    if (q < 3) {
      x += kDx[map[q]];
      y += kDy[map[q]];
    }
  }
}

}  // namespace hilbert_detail

// Calls visit(x, y) for every cell of the 2^level square in Hilbert order;
// consecutive cells are 4-neighbours. Level 0 is the single cell (0, 0).
template <class Visit>
void ForEachHilbertCell(int32_t level, Visit&& visit) {
  static constexpr uint8_t kIdentity[4] = {0, 1, 2, 3};
  int32_t x = 0, y = 0;
  hilbert_detail::Walk(level, kIdentity, x, y, visit);
}

// ceil(log2(size)) for size >= 1.
inline int32_t HilbertLevelFor(int32_t size) {
  int32_t level = 0;
  while ((int64_t{1} << level) < size) ++level;
  return level;
}
