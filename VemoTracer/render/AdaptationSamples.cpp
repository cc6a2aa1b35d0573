#include "VemoTracer/render/AdaptationSamples.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/render/AdaptationCells.h"
#include "VemoTracer/render/PathFlags.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"

float AdaptationMagnitude(const Spectrum8& contribution, bool spectral) {
  if (spectral) return contribution.Sum();
  alignas(32) float f[8];
  contribution.Store(f);
  // std::max would let a NaN lane hide behind a larger one.
  if (std::isnan(f[0]) || std::isnan(f[1]) || std::isnan(f[2])) return std::numeric_limits<float>::quiet_NaN();
  return std::max({f[0], f[1], f[2]});
}

CellCredit LightSampleCredit(const PathState& path) {
  const bool newest = (path.pathFlags & PathFlag::StopAfterNextVertex) != 0 ||
                      path.specularReflectionsSinceDiffuse > 0 || path.specularTransmissionsSinceDiffuse > 0;
  return newest ? CellCredit::All : CellCredit::AllButNewest;
}

bool RecordEmitterAdaptation(ThreadWorkspace& ws, const PathState& path, const PathResult& result, int32_t lightId,
                             const Float4& position, float magnitude) {
  if (!ws.emitterAdaptation || !gAdaptationState || !std::isfinite(magnitude)) return false;
  return InsertEmitterCell(*gAdaptationState, ws.adaptationCounts, lightId, position,
                           result.caustic.recordWeight * magnitude, path.depth);
}

void AddPathAdaptation(ThreadWorkspace& ws, float magnitude, CellCredit credit) {
  if (!(ws.pathAdaptation || ws.volumePathAdaptation) || !std::isfinite(magnitude)) return;
  const int32_t n = std::clamp(ws.pathVertexCount, 0, kPathVertexSlots);
  const int32_t end = credit == CellCredit::All ? n : n - 1;
  PathVertexRecord* cells = ws.pathVertices[0];
  for (int32_t k = 0; k < end; ++k)
    if (!(cells[k].value < 0.0f)) cells[k].value += magnitude;
}

void RecordAdaptationSample(ThreadWorkspace& ws, const PathState& path, const PathResult& result,
                            const Spectrum8& contribution, int32_t lightId, const Float4& position, CellCredit credit) {
  const float m = AdaptationMagnitude(contribution, ws.spectral != 0);
  if (!std::isfinite(m)) return;
  RecordEmitterAdaptation(ws, path, result, lightId, position, m);
  AddPathAdaptation(ws, m, credit);
}
