#pragma once
// Importance trees: the spatial half of a discrete distribution. The unit
// square (cube) is cut adaptively into cells: the cell whose importance
// varies most is refined first, at the plane that leaves the least absolute
// deviation on its two sides. Leaf element k of the result is cell k.
//
// Outputs, each optional (null: not wanted), `count` entries, zeroed first:
//   weights          the cell's integral estimate (measure x mean importance)
//   inverse measures 1 / area (volume); 0 for a cell of no measure
//   rectangles       x0, y0, w, h (four floats per entry)
//   boxes            lower corner (x, y, z, 0), upper corner (x, y, z, 1)
//
// On success the tree has L leaves, 2 <= L <= count, numbered 0 .. L-1 (fewer
// than count when the importance turned flat); entries from L on stay zero.
// Failure (count <= 1, count > 32,767, memory refused) leaves the tree empty.
#include <cstdint>

#include "VemoTracer/util/CompactKdTree.h"
#include "VemoTracer/util/ISampler.h"

// Axes that a cell may be cut across: bit a for axis a.
uint32_t ImportanceCutAxes2D(float w, float h);
uint32_t ImportanceCutAxes3D(const float extent[3]);

// Signed-form tree; runs on the calling thread.
bool BuildImportanceTree2D(CompactKdTree* tree, ISampler* importance, float* weights, float* inverseAreas,
                           float* rects, int32_t count);

// Axis-form tree; the importance is evaluated by parallel regions of
// `threadCount` threads.
bool BuildImportanceTree3D(CompactKdTree* tree, ISampler* importance, float* weights, float* inverseVolumes,
                           float* boxes, int32_t count, int32_t threadCount);
