#pragma once
// The trackers that walk a segment of a path through its media (the records
// are in materials/MediumRecords.h).
//
// Coefficients are per metre, one lane per wavelength of the path; distances
// along rays are in scene units and become metres through the frame's
// metric factor k (scene units per metre): d scene units are d / k metres.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/materials/MediumQuery.h"
#include "VemoTracer/materials/MediumRecords.h"
#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/Spectrum8.h"

class iBSDF;
struct ShadingPoint;
struct LightSelectionQuery;

// One interval of a walk and the coefficients the point routines add.
struct alignas(32) MediumInterval {
  Spectrum8 absorption;
  Spectrum8 scattering;
  Spectrum8 emission;
  float intervalEnd;  // ray parameter, scene units
  MediumBounds bounds;
};

// Lane masks below are eight all-ones or all-zeros lanes: `laneMask` the
// lanes that still carry throughput, `wavelengthMask` the wavelengths in use.

// Transmittance of the segment from `origin` along `direction` over
// `length` scene units through every medium of `media`, by ratio tracking
// against a majorant whose constant part is taken in closed form. Zero in
// the lanes outside `laneMask`; zero everywhere when the walk's budget runs
// out. Moves the shading point's position along the walk (it ends at the
// last point set) and refreshes the point caches of the region entries.
Spectrum8 TrackMediumStack(const MediaContext& context, __m256 wavelengthMask, __m256 laneMask, const Float4& origin,
                           const Float4& direction, float length, ActiveMedia& media);

// One interval of a walk that stands at distance t: where the next region
// boundary lies and the coefficient bounds until there. False when a region
// medium gives no region ahead of t (the shading point then holds the last
// query point).
bool StepMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, __m256 wavelengthMask,
                     float length, const Float4& origin, const Float4& direction, float t, ActiveMedia& media);

// The absorption and scattering of all media at the shading point's
// position, masked with `laneMask`.
void SampleMediumStack(MediumInterval& io, const MediaContext& context, __m256 laneMask, const Float4& direction,
                       ActiveMedia& media);

// The same with the emission.
void EvaluateMediumStack(MediumInterval& out, const MediaContext& context, __m256 laneMask, const Float4& direction,
                         ActiveMedia& media);

// EvaluateMediumStack, returning the summed light-selection probabilities
// of the emissive entries at the point. `entryLightIds` holds the light id
// of each entry; the query's position is set to the point.
float EvaluateMediumStackLightPdf(MediumInterval& out, const MediaContext& context, __m256 laneMask,
                                  const Float4& direction, ActiveMedia& media, const uint32_t* entryLightIds,
                                  LightSelectionQuery& query);
