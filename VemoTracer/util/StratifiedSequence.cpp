#include "VemoTracer/util/StratifiedSequence.h"

void BuildStratifiedSequence1D(StratifiedSequence* descriptor, float lo, float hi, SequenceEntry* entries,
                               int32_t depth, uint32_t stride, uint32_t offset) {
  // The last quarter is handled by the loop instead of a recursive call, so
  // the recursion stays depth deep.
  for (;;) {
    if (depth <= 0) {
      entries[offset] = SequenceEntry{{lo, 0.0f, 0.0f, 0.0f}};
      return;
    }
    const float mid = (lo + hi) * 0.5f;
    const float q1 = (lo + mid) * 0.5f;
    const float q3 = (mid + hi) * 0.5f;
    const uint32_t childStride = stride * 4;
    BuildStratifiedSequence1D(descriptor, lo, q1, entries, depth - 1, childStride, offset);
    BuildStratifiedSequence1D(descriptor, q1, mid, entries, depth - 1, childStride, offset + stride * 2);
    BuildStratifiedSequence1D(descriptor, mid, q3, entries, depth - 1, childStride, offset + stride * 1);
    lo = q3;
    offset += stride * 3;
    stride = childStride;
    --depth;
  }
}

void BuildStratifiedSequence2D(StratifiedSequence* descriptor, float x0, float y0, float x1, float y1,
                               SequenceEntry* entries, int32_t depth, uint32_t stride, uint32_t offset) {
  for (;;) {
    if (depth <= 0) {
      // Only x and y: the fourth float may already hold another cell's
      // inverse entry.
      entries[offset].v[0] = x0;
      entries[offset].v[1] = y0;
      if (descriptor && descriptor->depth >= 0 && descriptor->depth <= 15) {
        const int32_t n = 1 << descriptor->depth;
        const float fx = static_cast<float>(n) * x0;
        const float fy = static_cast<float>(n) * y0;
        // A corner outside the grid (a caller's range other than the unit
        // square) names no cell; writing it would land outside the table.
        if (fx >= 0.0f && fy >= 0.0f && fx < static_cast<float>(n) && fy < static_cast<float>(n)) {
          const uint32_t cell = static_cast<uint32_t>(fy) * static_cast<uint32_t>(n) + static_cast<uint32_t>(fx);
          entries[cell].v[3] = static_cast<float>(offset);
        }
      }
      return;
    }
    const float xm = (x0 + x1) * 0.5f;
    const float ym = (y0 + y1) * 0.5f;
    const uint32_t childStride = stride * 4;
    BuildStratifiedSequence2D(descriptor, x0, y0, xm, ym, entries, depth - 1, childStride, offset);
    BuildStratifiedSequence2D(descriptor, xm, ym, x1, y1, entries, depth - 1, childStride, offset + stride * 1);
    BuildStratifiedSequence2D(descriptor, x0, ym, xm, y1, entries, depth - 1, childStride, offset + stride * 2);
    // The lower-right quadrant in place of a fourth call.
    x0 = xm;
    y1 = ym;
    offset += stride * 3;
    stride = childStride;
    --depth;
  }
}
