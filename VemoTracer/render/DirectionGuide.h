#pragma once
// Path guiding over directions. A guide cell's spherical-harmonic
// coefficients give every cell of the quadtree of CellIntegralTable a mass
// (row . coefficients); the guide density descends that tree towards a
// direction, splitting first in phi and then in z, each split probability
// clamped to [1/128, 127/128]. The sampler walks the same tree with the same
// probabilities, so what it reports is what DirectionTreePdf returns.
//
// Directions map to the rectangle z in [-1, 1] by phi in [0, 2pi), direction
// (sqrt(1 - z^2) cos phi, sqrt(1 - z^2) sin phi, z) in world axes; the
// rectangle has the sphere's area, so a density relative to the uniform one
// on it becomes a density per unit solid angle by the factor 1/(4pi).
#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/render/ShTables.h"

struct AdaptationGuideCell;

inline constexpr float kGuideInvFourPi = 0.07957747f;
inline constexpr int kGuideTreeLevels = 6;

// A guide cell's coefficients as seven groups of eight floats (the last seven
// zero) and the cell's total mass. Decoded once per bounce, read per sample.
struct alignas(32) GuideCoefficients {
  float c[kShCellFloats];
  float total;
};

void DecodeGuideCell(const AdaptationGuideCell& cell, GuideCoefficients& out);

// The point (z, phi) of the rectangle that the density looks up for a
// direction (w ignored): phi from the arcsine of y / sqrt(1 - z^2) by
// quadrant; straight up or down gives phi 0 (x >= 0) or pi (x < 0).
Float2 GuideRectPoint(const Float4& direction);

// The guide density at the direction relative to the uniform density on the
// rectangle; 1 when the total mass is not above 0. `coefficients` holds 56
// floats, 32-byte aligned. `nodes` is the cell table: its row 0 is the whole
// sphere and the children of row n are rows 4n + 1 .. 4n + 4.
float DirectionTreePdf(const ShCellTable& nodes, const Float4& direction, float total, const float* coefficients);

inline float DirectionTreePdf(const ShCellTable& nodes, const Float4& direction, const GuideCoefficients& guide) {
  return DirectionTreePdf(nodes, direction, guide.total, guide.c);
}

struct GuideSample {
  Float4 direction;  // w = 0; z is exact, x and y from the sampled phi
  float pdf;         // per unit solid angle
};

// A direction drawn from the guide density with (u1, u2) in [0, 1) as the
// target point (-1 + 2 u1, 2pi u2), warped level by level; the pdf is the
// density of the descent times 1/(4pi).
GuideSample SampleDirectionGuide(const ShCellTable& nodes, const GuideCoefficients& guide, float u1, float u2);

// One-sample choice between guide and phase sampling with the uniform left
// from the scattering event: true picks the guide. u1 is rescaled to [0, 1)
// for the chosen strategy.
inline bool ChooseGuideSampling(float& u1) {
  if (u1 < 0.5f) {
    u1 = 2.0f * u1;
    return true;
  }
  u1 = 2.0f * u1 - 1.0f;
  return false;
}

// The density of a direction under the even mixture of phase and guide
// sampling; both pdfs per unit solid angle.
inline float GuideMix(float phasePdf, float guidePdf) { return 0.5f * phasePdf + 0.5f * guidePdf; }
