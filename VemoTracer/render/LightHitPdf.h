#pragma once
// The probability with which next-event estimation, at the vertex a ray
// left, would have picked the light that the ray hit; multiple importance
// sampling weighs emitter hits by it.
#include <cstdint>

#include "VemoTracer/util/Spectrum8.h"

struct ShadingPoint;
struct LightSelectionQuery;
struct LightKeyPair;

// The light id of a hit: from the hit's light index when it is a light
// hit, else the light whose key is the hit's key pair among `pairs`
// (sorted by key, unsigned). kNoLightId when there is none, the table
// being empty or the key absent.
uint32_t FindHitLightId(const ShadingPoint& hit, const LightKeyPair* pairs, uint32_t count);

// The selection probability of the hit light at the query's vertex in all
// eight lanes; zero when the hit names no light. Reads the render state's
// light table.
Spectrum8 GetHitLightSelectPdf(const ShadingPoint& hit, const LightSelectionQuery& query);
