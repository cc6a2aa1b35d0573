#pragma once
// Square Gaussian weight tables of up to 31 x 31 pixels for the film's
// neighbourhood operations, trimmed to their non-zero rectangle.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/film/ReconstructionFilter.h"

// Before trimming, index i stands for offset i - 15 from the centre pixel.
// After trimming the weight of offset (dx, dy) is
// weights[dy + 15 + rowShift][dx + 15 + columnShift].
struct alignas(32) FilterKernel32 {
  float weights[32][32];
  int32_t firstColumn;  // 0 after trimming
  int32_t firstRow;     // 0 after trimming
  int32_t lastColumn;   // inclusive
  int32_t lastRow;      // inclusive
  int32_t columnShift;
  int32_t rowShift;
  int32_t radius;             // diameter / 2; 0 also marks a sized kernel that was not built
  uint32_t columnGroupMask;  // bit k: columns 4k..4k+3 start at or before lastColumn
};

// The Gaussian reconstruction filter on four lanes: exp(-1.2518024 t^2), 0 at
// |t| >= 1.5 and below 1.25e-5.
__m128 KernelGaussian4(__m128 t);

// Diameter: odd values go one down, then 0..30. Each cell is the sum (not the
// mean) of the filter over 15 x 15 sub-samples, the filter's support spanning
// (diameter + 1) / 2 cells each side; cells below 0.01 in magnitude are
// dropped. `radial` evaluates the filter at the distance, otherwise as a
// product of the two axes.
void BuildFilterKernel32(FilterKernel32& kernel, int32_t diameter, bool normaliseBySum, bool radial);

inline void NormalizeKernelByMax32(FilterKernel32& kernel) { NormalizeKernelByMax32(&kernel.weights[0][0]); }

// Process-wide kernels, rebuilt by each main camera's construction before the
// render threads start. FilmKernelBank[N]: separable, diameter 2N, sum 1.
// FilmRadialKernel and FilmSeparableKernel: sized by the kernel-size setting,
// largest weight 1, radius 0 when not built.
extern FilterKernel32 FilmKernelBank[16];
extern FilterKernel32 FilmRadialKernel;
extern FilterKernel32 FilmSeparableKernel;

// Diameters of the two sized kernels for a kernel-size setting k; 0 means
// the kernel is not built. Radial: k rounded up to even, at most 30.
// Separable: k / 4 (toward zero) rounded up to even, 2..6 raised to 8, at
// most 30.
int32_t FilmRadialKernelDiameter(int32_t k);
int32_t FilmSeparableKernelDiameter(int32_t k);

void BuildFilmKernelBank();
void BuildFilmSizedKernels(int32_t kernelSizeSetting);
