#pragma once
// Integral tables of the real spherical-harmonic basis up to band 6 (49
// functions, index l (l + 1) + m), for path guiding. Directions are
// parametrised by azimuth phi in [0, 2pi] and z = cos theta in [-1, 1], so
// every integral over a rectangle of (phi, z) splits into an azimuth factor
// and a polar factor.
//
// Basis: Y(l, m) = K(l, m) P(l, |m|)(z) A(m)(phi), with A = 1, cos(m phi) or
// sin(|m| phi) for m = 0, m > 0, m < 0; P with the Condon-Shortley phase; K is
// ShNormalisation of core/ConstantTables.h.
//
// Interval trees: 127 nodes in heap order, node 0 the whole range, the
// children of node k at 2k + 1 (lower half) and 2k + 2 (upper half), six
// levels of halving.
//
// Cell quadtree over the rectangle: row 0 is the whole sphere; the children of
// cell n are 4n + 1 .. 4n + 4, in the order (lower phi, lower z), (lower phi,
// upper z), (upper phi, lower z), (upper phi, upper z). A cell's probability
// under a guide is the dot product of its row with the guide's coefficients.
//
// The tables are filled by FillShTables from the library's start-up routine
// and are read-only afterwards.
#include "VemoTracer/core/ConstantTables.h"

inline constexpr int kShBands = 7;
inline constexpr int kShCoefficients = 49;
inline constexpr int kShIntervalNodes = 127;
inline constexpr int kShIntervalLevels = 6;
inline constexpr int kShCellLevels = 6;
inline constexpr int kShCellFloats = 56;  // 49 integrals, then seven zeros
inline constexpr int kShCellRows = 1 + 4 + 16 + 64 + 256 + 1024 + 4096;

// Record of node k over its phi interval [a, b] (root [0, 2pi]): entry 0 is
// b - a; for m = 1 .. 6 entry 2m - 1 is the integral of cos(m phi) and entry
// 2m that of sin(m phi).
using ShAzimuthTable = AlignedTable<float[13], kShIntervalNodes>;
extern const ShAzimuthTable& AzimuthIntegralTable;

// Record of node k over its z interval (root [-1, 1]): entry l (l + 1)/2 + m
// is the integral of P(l, m)(z), 0 <= m <= l <= 6.
using ShPolarTable = AlignedTable<float[28], kShIntervalNodes>;
extern const ShPolarTable& PolarIntegralTable;

// Row n: the integrals of the 49 basis functions over cell n.
using ShCellTable = AlignedTable<float[kShCellFloats], kShCellRows>;
extern const ShCellTable& CellIntegralTable;

// Fills the tables once; later calls return at once.
void FillShTables();
