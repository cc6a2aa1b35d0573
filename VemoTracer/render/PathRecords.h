#pragma once
// The records of one traced path: the path state the kernels work on, the
// result a kernel call leaves for the pass body, and the deferred record in
// which a path waits for the pass's record trees.
#include <cstdint>
#include <cstring>

#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "VemoTracer/render/StartMedium.h"
#include "VemoTracer/util/Spectrum8.h"

struct ThreadWorkspace;

inline constexpr int kMaxRenderElements = 32;
inline constexpr int kMaxGiSplits = 16;
inline constexpr int kCryptomatteKinds = 3;  // asset, object, material
inline constexpr int kCryptomatteRecordPairs = 64;

// PathResult::resultFlags bits.
inline constexpr uint32_t kResultAnyEvent = 0x1;
inline constexpr uint32_t kResultCausticAtEscape = 0x4;
inline constexpr uint32_t kResultCausticAtEmitter = 0x8;
inline constexpr uint32_t kResultCaustic = 0x20;
inline constexpr uint32_t kResultPixelMark = 0x100;

// The part of a result that goes to the main layer.
struct alignas(32) PathResultMain {
  Spectrum8 radiance;
  Spectrum8 wavelengths;
  Spectrum8 aovSums[kMaxRenderElements];
};

// The caustic part and the split bookkeeping that travels with it.
struct alignas(32) PathResultCaustic {
  Spectrum8 causticRadiance;
  Spectrum8 wavelengths;
  Spectrum8 causticAovSums[kMaxRenderElements];
  uint32_t deferredSplits;  // GI splits whose paths were deferred
  int32_t deferredMark;     // 1: the path waits for the record trees
  float recordWeight;       // weight of the path's adaptation records
  float chainValue;         // largest emitter pdf among the caustic contributions
};

struct CryptomatteRecord {
  int32_t count;
  CryptomatteIdPair pairs[kCryptomatteRecordPairs];
};

// Counters a kernel call adds to; the pass sums them over its threads.
struct PathStatistics {
  int64_t subpathCalls;
  int64_t subpathsTraced;
  int64_t causticGatherHits;
  int64_t mediumGatherHits;
  int64_t causticGatherMisses;
  int64_t mediumGatherMisses;
  int64_t kind0Results;
  int64_t kind1Results;
  int64_t surfaceChains;
  int64_t surfaceChainSteps;
  int64_t volumeChains;
  int64_t volumeChainSteps;
  int64_t surfaceChainSets;
  int64_t volumeChainSets;
  int64_t splatCount;
  float subpathValue;

  void Add(const PathStatistics& o);
};

struct alignas(32) PathResult {
  PathResultMain main;
  PathResultCaustic caustic;
  uint32_t eventBits;
  uint32_t resultFlags;
  PathStatistics stats;
  CryptomatteRecord coverage[kCryptomatteKinds];
  ThreadWorkspace* workspace;

  // Before every kernel call; only the first channelCount element sums are
  // cleared.
  void Clear(int32_t channelCount);
  SpectrumSample& MainSample() { return *reinterpret_cast<SpectrumSample*>(&main.radiance); }
  SpectrumSample& CausticSample() { return *reinterpret_cast<SpectrumSample*>(&caustic.causticRadiance); }
};
static_assert(offsetof(PathResultMain, wavelengths) == sizeof(Spectrum8));
static_assert(offsetof(PathResultCaustic, wavelengths) == sizeof(Spectrum8));

// A camera path saved during the camera batches, or a pixel mark
// (resultFlags with kResultPixelMark: only the ray's pixel counts).
struct alignas(32) DeferredPathRecord {
  CameraRay ray;
  PathResultCaustic causticBlock;
  PathResultMain mainBlock;
  uint32_t eventBits;
  uint32_t resultFlags;
  float chainValue;

  void Copy(const DeferredPathRecord& from) { std::memcpy(static_cast<void*>(this), &from, sizeof(*this)); }
  bool IsPixelMark() const { return (resultFlags & kResultPixelMark) != 0; }
};

// The state of one traced path. It begins with the camera ray; the kernels
// own everything after the fields the pass body sets.
struct alignas(32) PathState {
  CameraRay ray;
  ThreadWorkspace* workspace;
  Spectrum8 mainAccumulator;
  Spectrum8 causticAccumulator;
  EmitterSampleState sampleState;
  uint32_t branchesToTrace;  // GI splits this call may trace
  float pathWeight;
  int32_t index;
  uint64_t lastHitKey;
  ShadingPoint shading;
  MediumStack medium;  // the nested media the path is in
  Spectrum8 aovMain[kMaxRenderElements];
  Spectrum8 aovCaustic[kMaxRenderElements];
  // Event counts the bounce helpers read.
  int32_t giEvents;  // compared with MaxEventsGI

  // Read by the adaptation samples: the key's depth byte and which of the
  // path-adaptation cells a light contribution credits.
  int32_t depth;      // vertices traced
  uint32_t pathFlags;  // PathFlag bits
  int32_t specularReflectionsSinceDiffuse;
  int32_t specularTransmissionsSinceDiffuse;

  // Read by the emitter rays: the event counts of the caustic rule, the
  // light groups the path collects for, and the weight of its branch.
  int32_t diffuseEvents;   // diffuse-class events
  int32_t volumeEvents;    // volume scattering events
  int32_t specularEvents;
  uint32_t lightGroupMask;  // bit k - 1: light group k; bit 29: the sky
  Spectrum8 branchWeight;

  // The pointers and defaults a fresh record gets once.
  void Init(ThreadWorkspace* owner);
  // A new path from a camera ray, with the given GI splits enabled.
  void Start(const CameraRay& from, uint32_t splits, int32_t channelCount);
};
