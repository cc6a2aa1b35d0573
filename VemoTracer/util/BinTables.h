#pragma once
// Bin tables: small one-dimensional distributions over [0, 1]. A function is
// cut into n equal bins (bin i covers [i/n, (i+1)/n)); the bin weights, each
// raised to a floor that keeps every bin reachable, become a normalised
// cumulative table whose last entry is exactly 1. With a degree d > 0 the
// table is then rearranged in place into the d-ary sum tree of SumTree.h and
// must hold SearchTreeSize(n, d) floats; otherwise n.
#include <immintrin.h>

#include <cstdint>

#include "shared/records/Curves.h"

// Tabulates a curve of at most `segmentCount` segments (no more than 8; the
// first empty segment also ends it) on 32 sub-samples per bin. With
// `perSample` set a sub-sample takes the sum of the segments whose [start,
// end) holds it; otherwise each group of four takes the first segment whose
// [start, end] holds any of them, clamped to its ends. Returns the mean
// absolute curve value over [0, 1].
float TabulateSplineCurve(float* table, int32_t n, const CurveSegment* segments, int32_t segmentCount,
                          bool perSample, int32_t degree);

// Rebins a piecewise-constant function of m unit cells (cell j holds
// values[j] over [j, j+1)) into n bins of width m/n; a bin's weight is the
// absolute value of its integral. The floor is the mean weight times
// `floorFraction`. Returns the mean bin weight.
float RebinToCdf(float* table, int32_t n, const float* values, int32_t m, int32_t degree, float floorFraction);

// Turns eight weights into their cumulative table in place. The floor is
// the scaled total times `floorFraction`, or 2^-10 when that total is not
// above 0 (a uniform table). Returns the scaled total.
float BuildCdf8(float weights[8], float scale, float floorFraction);

// Eight values of a function at eight abscissas.
using CdfFunction8 = __m256 (*)(__m256 x, void* context);

// Sixteen bins from 1024 samples at k/1024 (64 per bin, eight per call).
// `count` is not read. Returns the mean function value.
float BuildCdf16FromFunction(float table[16], int32_t count, CdfFunction8 function, void* context);
