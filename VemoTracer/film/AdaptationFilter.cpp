#include "VemoTracer/film/AdaptationFilter.h"

#include <algorithm>

namespace {

// The pixel's centre lies (phase + 0.5 - 2) / 4 cells from its cell's centre;
// the tent shares its weight between that cell and the neighbour it leans to.
constexpr AdaptationCellFilterRecord MakeRecord(int px, int py) {
  AdaptationCellFilterRecord r{};
  const float dx = (static_cast<float>(px) + 0.5f - 2.0f) / 4.0f;
  const float dy = (static_cast<float>(py) + 0.5f - 2.0f) / 4.0f;
  const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  const float ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  // Tap (3, 3) is the pixel's own cell.
  const int cx[2] = {3, 3 + sx}, cy[2] = {3, 3 + sy};
  const float wx[2] = {1.0f - ax, ax}, wy[2] = {1.0f - ay, ay};
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) r.w[cy[j]][cx[i]] = wy[j] * wx[i];
  r.c0 = cx[0] < cx[1] ? cx[0] : cx[1];
  r.c1 = cx[0] < cx[1] ? cx[1] : cx[0];
  r.r0 = cy[0] < cy[1] ? cy[0] : cy[1];
  r.r1 = cy[0] < cy[1] ? cy[1] : cy[0];
  return r;
}

constexpr auto MakeTable() {
  struct Table {
    AdaptationCellFilterRecord r[16];
  } t{};
  for (int k = 0; k < 16; ++k) t.r[k] = MakeRecord(k & 3, k >> 2);
  return t;
}

constexpr auto kTable = MakeTable();

}  // namespace

const AdaptationCellFilterRecord kAdaptationCellFilter[16] = {
    kTable.r[0], kTable.r[1], kTable.r[2],  kTable.r[3],  kTable.r[4],  kTable.r[5],  kTable.r[6],  kTable.r[7],
    kTable.r[8], kTable.r[9], kTable.r[10], kTable.r[11], kTable.r[12], kTable.r[13], kTable.r[14], kTable.r[15]};

void FilteredAdaptationCdf(const float* cells, int32_t gridWidth, int32_t gridHeight, int32_t x, int32_t y,
                           float out[8]) {
  for (int k = 0; k < 8; ++k) out[k] = 0.0f;
  const AdaptationCellFilterRecord& f = kAdaptationCellFilter[(y & 3) * 4 + (x & 3)];
  const int32_t cellX = x >> 2, cellY = y >> 2;
  for (int r = f.r0; r <= f.r1; ++r) {
    const int32_t row = std::clamp(cellY - 3 + r, 0, std::max(gridHeight - 1, 0));
    for (int c = f.c0; c <= f.c1; ++c) {
      const float w = f.w[r][c];
      if (w == 0.0f) continue;
      const int32_t col = std::clamp(cellX - 3 + c, 0, std::max(gridWidth - 1, 0));
      const float* cell = cells + (static_cast<int64_t>(row) * gridWidth + col) * 8;
      for (int k = 0; k < 8; ++k) out[k] += w * cell[k];
    }
  }
  out[7] = 1.0f;
}
