#pragma once
// Adaptation samples from light contributions. Whenever light reaches a path
// vertex during a training pass it is filed twice: as an emitter sample
// (which light delivered how much where) in the emitter table that all
// render threads share, and as credit to the path-adaptation cells the
// thread keeps of the current path's earlier segments.
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"

struct ThreadWorkspace;
struct PathState;
struct PathResult;

// Which of the current path's cells a contribution credits.
enum class CellCredit { AllButNewest, All };

// One number for a contribution: the largest of lanes 0 to 2, or in
// spectral mode the sum of all eight lanes. NaN when a lane that takes part
// is NaN.
float AdaptationMagnitude(const Spectrum8& contribution, bool spectral);

// The rule of light samples at surface and medium vertices: the newest cell
// takes credit only once the path stops after this vertex or a specular
// reflection or transmission happened since the last diffuse-class event.
CellCredit LightSampleCredit(const PathState& path);

// The emitter half (with emitter adaptation on): the sample (light id,
// position, weight = the result's record weight x magnitude) goes to the
// emitter table of gAdaptationState, keyed by the path's depth. True when it
// filled an empty slot; the workspace's emitter count is raised then.
// Nothing is stored without a table or for a non-finite magnitude.
bool RecordEmitterAdaptation(ThreadWorkspace& ws, const PathState& path, const PathResult& result, int32_t lightId,
                             const Float4& position, float magnitude);

// The path half (with path adaptation on): the magnitude is added to the
// credit of the path's cells that `credit` names, in order, except to cells
// whose credit is negative. Nothing for a non-finite magnitude.
void AddPathAdaptation(ThreadWorkspace& ws, float magnitude, CellCredit credit);

// Both halves for one light contribution that reached `position`.
void RecordAdaptationSample(ThreadWorkspace& ws, const PathState& path, const PathResult& result,
                            const Spectrum8& contribution, int32_t lightId, const Float4& position, CellCredit credit);
