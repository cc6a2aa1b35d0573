#pragma once
// Turns one film row into finished linear sRGB pixels: the two pass halves of
// an eye are added, the primary layer is normalised by its weight, the
// caustic layer by the number of traced paths, then the colour, tone and
// curves stages run as the finishing type asks. Rows are independent; no
// lock is taken and nothing is allocated.
#include <cstdint>

class Film;
struct ResolveOptions;

// Finishing-type bit of the colour stage (white balance, gain, highlight
// compression); bits 1 and 2 are those of FinishingStages.h.
inline constexpr int32_t kFinishColor = 4;

// Writes exactly FilmWidth entries of four floats to outRow.
// channel: -1 the main image, 0..31 an output channel; a channel outside that
// range, one without 16-byte pixels or a row outside the film reads as
// zeros. The firefly images of the options: optional 16-byte-per-pixel
// buffers in the film's tiling, added to the halves. A finishing type outside
// 0..7 leaves outRow untouched.
//
// ResolveRows is for a film holding CIE XYZ (spectral mode): the result is
// converted to linear sRGB and clamped at 0. ResolveRowsAlt is for a film
// that already holds linear RGB and keeps negative values.
void ResolveRows(const Film& film, float* outRow, int32_t channel, int32_t row, const ResolveOptions& options);
void ResolveRowsAlt(const Film& film, float* outRow, int32_t channel, int32_t row, const ResolveOptions& options);
