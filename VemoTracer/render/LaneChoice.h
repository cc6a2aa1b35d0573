#pragma once
// Hero-lane choice at a medium event and the per-lane weighting that goes
// with it. One lane of a path drives each sampling decision in a medium (the
// free-flight distance, the phase direction); every lane's weight is then
// divided by the lane-combined density, one-sample MIS over the lanes. The
// kernel's own medium stage and the medium bounce routines share these.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/util/Spectrum8.h"

// Entry g is g/8: the probability of an active lane whose gap to the previous
// active lane (cyclically) is g, when the start lane is uniform over eight.
alignas(32) inline constexpr float LaneGapWeights[9] = {0.0f,   0.125f, 0.25f,  0.375f, 0.5f,
                                                        0.625f, 0.75f,  0.875f, 1.0f};

// Row k = (k, k+1, ..., k+7) mod 8: permuting a lane vector by row k puts
// lane (i + k) mod 8 into lane i.
alignas(32) inline constexpr int32_t LaneRotations[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 0}, {2, 3, 4, 5, 6, 7, 0, 1}, {3, 4, 5, 6, 7, 0, 1, 2},
    {4, 5, 6, 7, 0, 1, 2, 3}, {5, 6, 7, 0, 1, 2, 3, 4}, {6, 7, 0, 1, 2, 3, 4, 5}, {7, 0, 1, 2, 3, 4, 5, 6}};

struct LanePick {
  Spectrum8 probabilities;  // per lane, in lane order; sums to 1
  int32_t lane;             // the hero lane, 0..7
  float u;                  // the sample left for the next decision, in [0, 1]
};

// Picks the hero lane in proportion to `weights` (lanes at or below 0, and
// NaN lanes, are inactive), each active weight floored at 1/8 of the mean
// active weight so that no lane with a weight goes unsampled. The spectral
// form takes nearly equal weights (spread at most max/256) as equal and then
// consumes no sample, and walks the lanes in cyclic wavelength order from the
// lane with the smallest coordinate, so that u stays stratified across the
// spectrum; the plain form walks from lane 0.
LanePick PickLane(const Spectrum8& weights, const Spectrum8& wavelengthCoordinates, float u, bool spectral);

// Henyey-Greenstein phase value per lane, each lane with its own g; 0 where
// 1 + g^2 - 2 g cos is not positive.
Spectrum8 HenyeyGreenstein8(const Spectrum8& g, float cosTheta);

// The weight factor of a direction sampled with the hero lane's g when g
// differs between lanes: HG_i / sum_j P_j HG_j per lane, P the lane
// probabilities of the event; 0 on every lane when that sum is 0.
Spectrum8 ChromaticPhaseFactor(const Spectrum8& g, float cosTheta, const Spectrum8& laneProbabilities);

// True when g is the same on every lane of `laneMask` (all-ones lanes), so
// that a walk in this medium needs no chromatic factor.
bool UniformAnisotropy(const Spectrum8& g, __m256 laneMask);

// The number the Russian roulette takes from its estimate: the largest of
// lanes 0 to 2, in spectral mode the largest of all eight lanes. NaN when a
// lane that takes part is NaN.
float RouletteMagnitude(const Spectrum8& estimate, bool spectral);
