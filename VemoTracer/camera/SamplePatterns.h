#pragma once
// The render-wide sample-pattern tables of the main camera: stratified 1-D
// and 2-D sequences, 256 jittered and shuffled rows of each, the 128 x 128
// tile of per-pixel pattern records, and the tables taken from the blue-noise
// block. The blue-noise block and the pattern tile are data-cache resources.
#include <cstdint>

#include "VemoTracer/camera/CameraSampler.h"

// Attaches (or rebuilds) the blue-noise block and builds the tables with
// `threads` threads. 0 fine; 1 memory, a table or the generation failed; 5
// the host cancelled. On anything but 0 the tables are freed.
int32_t SetupBlueNoise(CameraSampler& camera, int32_t threads);

// Builds every table from the attached blue-noise block and publishes the
// render-wide pointers; false when a page cannot be had or a parallel part
// failed (tables built so far stay attached).
bool BuildSamplePatterns(CameraSampler& camera, int32_t threads);

// The record check of the repair: false with the first failing row and kind.
bool CheckPatternRowsDistinct(const PatternRecord& record, int32_t* row, int32_t* kind);

// Frees the owned tables, releases the two resources, clears the camera's
// pointers and, when asked, the render-wide ones.
void FreePatternTables(CameraSampler& camera, bool clearGlobals);
