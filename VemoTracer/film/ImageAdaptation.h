#pragma once
// The film's side of the adaptation task between passes: noise and
// signal-to-noise measurement per row, the spread of the noise image into
// the sample budget, its shaping and scaling, and the time/spectrum bin
// noise and distributions per row of 4 x 4 cells. Every operation writes
// only its own row, so all render threads run one step at once.
#include <cstdint>

#include "VemoTracer/film/RowNoise.h"

class Film;

// Brightness of one film row in the two pass halves of channel `channel`
// (-1 the main image) for the first or second eye: max(r, g, b) x exposure
// scale / weight (weight 0 taken as 1), components clamped below at 0. A
// missing half, or a pixel locked by a writer, reads as 0. Writes exactly
// FilmWidth values to each row; a row outside the film gives zeros.
void ReadHalfBrightnessRow(const Film& film, float* outA, float* outB, int32_t channel, bool firstEye, int32_t row);

// Noise image and signal-to-noise statistics of one row. `scratch` are four
// rows of the film width rounded up to 8 floats (two per estimate pair).
// PreferLights > 0 picks the quadratic rule.
void MeasureRowNoiseAndSnr(Film& film, int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                           float* const scratch[4], RowNoiseStats* noise, RowNoiseStats* snr, int32_t start1,
                           int32_t largest1, int32_t start2, int32_t largest2, void* context = nullptr);
void MeasureRowNoise(Film& film, int32_t row, int32_t channel, bool firstEye, float* noiseRow, float* const scratch[2],
                     RowNoiseStats* noise, int32_t start1, int32_t largest1, void* context = nullptr);
// `outputRow` (optional) receives each pixel's ratio in decibels.
void MeasureRowSnr(Film& film, int32_t row, int32_t channel, bool firstEye, float* outputRow, float* const scratch[2],
                   RowNoiseStats* snr, int32_t start2, int32_t largest2, void* context = nullptr);

// Budget row y from the noise image (rows of FilmWidth16 floats): the
// largest spread-kernel-weighted |noise| around each pixel, carrying the
// sign of the pixel's own noise; a plain copy without a spread kernel.
void SpreadNoiseRow(Film& film, int32_t row, const float* noiseImage);

// Budget b -> 0 when b < 0, else max(a (b / a)^(code / 10), floor), a <= 0
// taken as 1. Returns the row's sum of new values.
float ShapeBudgetRow(Film& film, int32_t row, float average, int32_t code, float floor);

// Budget b -> 1e30 when b >= 1e30, -1e30 when b < 0, else min(b s, 128).
void ScaleBudgetRow(Film& film, int32_t row, float factor);

// Kind 0 the time bins, 1 the spectrum bins; nothing when an array is missing.
void UpdateBinNoiseRow(Film& film, int32_t cellRow, int32_t kind, bool absolute);
void BuildBinCdfRow(Film& film, int32_t cellRow, int32_t kind);
