#pragma once
// Presets of the tree builders' options from the settings' tree type and
// quality level.
//
// Tree type: 0 .. 4 (a frame uses 1, 2 or 4, a new renderer object 0); any
// other value is type 0. Level: 0 base, 1 good, any other value the highest.
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"

// Upper bound of every preset's direction count. 0 when the library loads,
// so presets made before the first frame try no split direction at all;
// BeginFrame raises it to kBspPlaneCapFrame. Relaxed atomic: set and read
// before the render threads start.
constexpr uint32_t kBspPlaneCapFrame = 245;
uint32_t GetBspPlaneCap();
void SetBspPlaneCap(uint32_t cap);

// Clears the whole set, then fills its four blocks.
void InitQualityPreset(SceneBspOptionsSet& set, int32_t type, int32_t level);

// Fills one triangle block alone (every byte).
void InitQualityPresetBlock(TriangleBspOptions& block, int32_t type, int32_t level);
