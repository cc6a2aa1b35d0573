#pragma once
// The per-pixel finishing of a linear RGBA row: the tone stage (operator,
// saturation, gamma, contrast, vignette), then the curves-and-LUT stage, then
// the final clamp. Each combination of stages is its own straight-line row
// routine, picked once per row.
#include <cstdint>

#include "VemoTracer/film/PostProcess.h"

class Film;

// Finishing-type bits.
inline constexpr int32_t kFinishCurves = 1;
inline constexpr int32_t kFinishTone = 2;

// Where a row lies in the full frame, for the vignette.
struct FinishRowPlace {
  int32_t ImageWidth = 0;   // full frame, filter border included
  int32_t ImageHeight = 0;
  int32_t RegionX = 0;      // origin of the rendered region
  int32_t RegionY = 0;
  float VignetteScale = 0;  // (pi / 2) / half the frame diagonal
};

// Finishes `count` RGBA pixels in place: pixel i sits at column
// firstColumn + i of region row `row`. Types 0..7 are read by their low two
// bits (the resolve's colour bit 4 is its own); 0 and any type outside 0..7
// leave the pixels as they are.
void FinishPixels(const PostProcessBlock& block, float* pixels, int32_t count, int32_t row, int32_t firstColumn,
                  const FinishRowPlace& place, int32_t finishingType);

// Where the film's rows lie in the image, for the vignette.
FinishRowPlace FinishRowPlaceOf(const Film& film);
// The finishing pass of one film row over the region width.
void FinishRow(const Film& film, float* pixels, int32_t row, int32_t finishingType);

// The operator step alone on one colour (negative lanes taken as 0).
void ToneMapColor(const PostProcessBlock& block, const float* color, float* out);

// One channel curve (32 segments as stored in the block) at v.
float EvaluateChannelCurve(const float (*curve)[8], float v);
