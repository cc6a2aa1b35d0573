#include "VemoTracer/render/LightHitPdf.h"

#include "VemoTracer/lights/LightSelection.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/render/ShadingPoint.h"

uint32_t FindHitLightId(const ShadingPoint& hit, const LightKeyPair* pairs, uint32_t count) {
  if (hit.lightIndex != -1) return uint32_t(hit.lightIndex) << kLightIdShift;
  if (!pairs || count == 0) return kNoLightId;
  // Object key in the low half, primitive index in the high half, compared
  // as one unsigned number.
  const uint64_t key = hit.hit.hitKey;
  uint32_t lo = 0, hi = count - 1, mid = hi >> 1;
  while (mid != lo) {
    if (uint64_t{pairs[mid].key} < key)
      lo = mid;
    else
      hi = mid;
    mid = lo + ((hi - lo) >> 1);
  }
  // A key without an entry belongs to no light: the neighbour the search
  // ends on is another light's.
  if (uint64_t{pairs[lo].key} == key) return uint32_t(pairs[lo].lightIndex) << kLightIdShift;
  if (uint64_t{pairs[hi].key} == key) return uint32_t(pairs[hi].lightIndex) << kLightIdShift;
  return kNoLightId;
}

Spectrum8 GetHitLightSelectPdf(const ShadingPoint& hit, const LightSelectionQuery& query) {
  const RenderState* state = gRenderState;
  const uint32_t id = FindHitLightId(hit, state ? state->KeyPairs() : nullptr, state ? state->KeyPairCount() : 0u);
  if (IsNoLightId(id)) return Spectrum8::Zero();
  return Spectrum8::Splat(LightSelectionProbability(LightWeightKind::Ordinary, id, query));
}
