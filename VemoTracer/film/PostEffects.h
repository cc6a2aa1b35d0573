#pragma once
// Whole-picture effect passes of the final image job: glow (a soft halo
// around everything above a threshold), glare (star streaks around bright
// pixels) and unsharp-mask sharpening. Each call handles one row or column
// of a pass; calls of one pass write disjoint pixels and may run on all
// threads at once. Nothing is allocated.
//
// Pictures are RGBA floats with rows `stride` pixels apart. The scratch of
// the separable passes is transposed: element (x, y) sits at pixel
// x * paddedHeight + y, so the column passes read contiguous memory.
// Kernels and parameters come from the film's PostProcessBlock; the film
// size (FilmWidth x FilmHeight) is the picture size. A row or column
// outside the film, a null picture, or a stride / padded height smaller than
// the film makes a call do nothing.
#include <cstdint>

class Film;

// Scratch element (x, y) = GlowScale * sum of glow taps over
// max(0, source(x + dx, y) - GlowThreshold); taps outside the row dropped.
void GlowRowPass(Film& film, float* scratch, const float* source, int32_t y, int32_t stride, int32_t paddedHeight);
// Image column x += the glow taps over scratch row x; finishing type 2 or 3
// then finishes the pixels, 0 and 1 finish nothing, any other type makes
// the call do nothing.
void GlowColumnPass(Film& film, float* image, const float* scratch, int32_t x, int32_t stride, int32_t paddedHeight,
                    int32_t finishingType);
// Image row y (imageRow points at it) += GlareScale * the glare taps over
// max(0, source - GlareThreshold), taps in groups of 64; finishing type 1..3
// then finishes the row, 0 nothing, any other type makes the call do nothing.
void GlareRowPass(Film& film, float* imageRow, const float* source, int32_t y, int32_t stride, int32_t finishingType);
// Scratch element (x, y) = the sharpen taps over max(0, image row y).
void SharpenRowPass(Film& film, float* scratch, const float* image, int32_t y, int32_t stride, int32_t paddedHeight);
// Blurred column x = the sharpen taps over scratch row x (written, not added).
void SharpenColumnPass(Film& film, float* blurred, const float* scratch, int32_t x, int32_t stride,
                       int32_t paddedHeight);
// Unsharp mask of one row: I + k (I - B) where the luminance of |I - B|
// reaches SharpenThreshold, clamped to [0, 1]. Type 1: k = SharpenAmount,
// then the curves-and-LUT stage and a second clamp; other types:
// k = SharpenAmount + 1 and nothing follows.
void SharpenCombineRow(Film& film, float* imageRow, const float* blurredRow, int32_t finishingType);
