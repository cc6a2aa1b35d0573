#include "VemoTracer/util/StratifiedSequence.h"

void BuildStratifiedSequence1D(StratifiedSequence* descriptor, float lo, float hi, SequenceEntry* entries,
                               int32_t depth, uint32_t stride, uint32_t offset) {
  // The last quarter is handled by the loop instead of a recursive call.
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
