#pragma once
// Row kernels of the image-adaptation job: the density curve that reshapes
// one row of the sample budget map, and the per-lane difference of the two
// independent accumulations of the time or spectrum adaptation cells.
#include <cstdint>

class Film;

// Each value v of budget-map row `row` becomes 0 when v < 0, else
// max(x (v / x)^p, floor) (x <= 0 taken as 1). Returns the sum of the new
// values. The fixed members serve p = 0.5, 1.0, ..., 5.0.
float DensityCurveRow(Film& film, int32_t row, float x, float p, float floor);
float DensityCurveRow05(Film& film, int32_t row, float x, float floor);
float DensityCurveRow10(Film& film, int32_t row, float x, float floor);
float DensityCurveRow15(Film& film, int32_t row, float x, float floor);
float DensityCurveRow20(Film& film, int32_t row, float x, float floor);
float DensityCurveRow25(Film& film, int32_t row, float x, float floor);
float DensityCurveRow30(Film& film, int32_t row, float x, float floor);
float DensityCurveRow35(Film& film, int32_t row, float x, float floor);
float DensityCurveRow40(Film& film, int32_t row, float x, float floor);
float DensityCurveRow45(Film& film, int32_t row, float x, float floor);
float DensityCurveRow50(Film& film, int32_t row, float x, float floor);

// Per cell of cell row `cellRow` (16 floats per cell in A and B: lanes 0-7
// sums, 8-15 counts; 8 floats of difference): d = |a - b| (absolute) or
// |a - b| / (a + b) (relative, 2^-10 below a sum of 2^-10), with all lanes
// 0 (absolute) or 2^-10 (relative) when any count is 32 or less; the new
// difference is max(d, old / 2 when old > 0.05, else 0).
void CellDifferenceRow_Absolute(Film& film, int32_t cellRow, float* difference, const float* a, const float* b);
void CellDifferenceRow_Relative(Film& film, int32_t cellRow, float* difference, const float* a, const float* b);

// Eight-lane power x^p = exp(p ln x) for x > 0 with single-precision
// polynomial approximations (0 for x = 0).
void PowApprox8(const float* x, float p, float* out);
