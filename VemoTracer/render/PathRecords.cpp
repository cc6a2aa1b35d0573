#include "VemoTracer/render/PathRecords.h"

#include <algorithm>

void PathStatistics::Add(const PathStatistics& o) {
  subpathCalls += o.subpathCalls;
  subpathsTraced += o.subpathsTraced;
  causticGatherHits += o.causticGatherHits;
  mediumGatherHits += o.mediumGatherHits;
  causticGatherMisses += o.causticGatherMisses;
  mediumGatherMisses += o.mediumGatherMisses;
  kind0Results += o.kind0Results;
  kind1Results += o.kind1Results;
  surfaceChains += o.surfaceChains;
  surfaceChainSteps += o.surfaceChainSteps;
  volumeChains += o.volumeChains;
  volumeChainSteps += o.volumeChainSteps;
  surfaceChainSets += o.surfaceChainSets;
  volumeChainSets += o.volumeChainSets;
  splatCount += o.splatCount;
  subpathValue += o.subpathValue;
}

void PathResult::Clear(int32_t channelCount) {
  const int n = std::clamp(channelCount, 0, kMaxRenderElements);
  main.radiance = main.wavelengths = Spectrum8::Zero();
  caustic.causticRadiance = caustic.wavelengths = Spectrum8::Zero();
  for (int i = 0; i < n; ++i) main.aovSums[i] = caustic.causticAovSums[i] = Spectrum8::Zero();
  caustic.deferredSplits = 0;
  caustic.deferredMark = 0;
  caustic.chainValue = 0.0f;
  caustic.recordWeight = 1.0f;
  eventBits = 0;
  resultFlags = 0;
  stats = PathStatistics{};
  for (CryptomatteRecord& c : coverage) c.count = 0;
}

void PathState::Init(ThreadWorkspace* owner) {
  workspace = owner;
  pathWeight = 1.0f;
  index = -1;
  lastHitKey = ~uint64_t{0};
  shading.Reset();
  medium.Clear();
  InitSampleState(sampleState);
  branchWeight = Spectrum8::Splat(1.0f);
}

void PathState::Start(const CameraRay& from, uint32_t splits, int32_t channelCount) {
  ray = from;
  mainAccumulator = causticAccumulator = Spectrum8::Zero();
  InitSampleState(sampleState);
  branchesToTrace = splits;
  pathWeight = 1.0f;
  lastHitKey = ~uint64_t{0};
  giEvents = 0;
  const int n = std::clamp(channelCount, 0, kMaxRenderElements);
  for (int i = 0; i < n; ++i) aovMain[i] = aovCaustic[i] = Spectrum8::Zero();
  depth = 0;
  pathFlags = 0;
  specularReflectionsSinceDiffuse = specularTransmissionsSinceDiffuse = 0;
  diffuseEvents = volumeEvents = specularEvents = 0;
  lightGroupMask = 0;
  branchWeight = Spectrum8::Splat(1.0f);
}
