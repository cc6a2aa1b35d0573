#pragma once
// The one place where a path's radiance contributions reach its sums: the
// indirect part is clamped against the frame's two limits, then the value is
// added to the main accumulator and routed into the render elements of the
// colour kinds by their type, pass, id masks and lobe masks.
#include <cstdint>

#include "VemoTracer/render/PathFlags.h"
#include "VemoTracer/util/Spectrum8.h"

struct ThreadWorkspace;

// Id-mask bits besides light group k (bit k - 1).
inline constexpr uint32_t kIdMaskSky = 1u << 29;

// `kind` is the number of scattering events between the camera and the
// contribution (0: seen directly, 1: direct light at the first hit). Kinds
// above 1 are clamped: with Reflection or Transmission in `pathFlags` by the
// specular limit, then with Diffuse or Volumetric by the diffuse limit.
// `elementSums` has one entry per render element of the workspace's film,
// in table order. Lanes that are NaN or infinite are dropped before
// anything is added.
void AccumulateClampedContribution(const ThreadWorkspace& ws, const Spectrum8& value, int32_t kind, uint32_t idMask,
                                   uint32_t pathFlags, Spectrum8& mainSum, Spectrum8* elementSums);
