#pragma once
// The media a camera path starts in (under water, in fog, behind glass),
// found once per pass and thread where the result cannot change between
// paths, and the small per-path helpers every kernel form shares.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "VemoTracer/util/Spectrum8.h"

class iBSDF;
struct SceneTreeHeader;

inline constexpr int32_t kProbeCrossings = 32;
inline constexpr int32_t kProbeRetries = 16;

// The start stack a thread keeps for the camera paths of one pass. Outside
// spectral mode every path starts in the same media; in spectral mode they
// depend on the path's wavelengths, so only an empty stack is kept.
struct alignas(32) StartMediumCache {
  bool valid;
  MediumStack stack;

  // At the start of every pass.
  void Clear() {
    valid = false;
    stack.Clear();
  }
};

// What the start-medium search reads and uses of a thread's work area.
struct alignas(32) StartMediumProbe {
  // Copies of the pass's settings.
  bool forceStartingMedium;
  int32_t startingMaterial;  // -1 when forcing is off
  bool dependsOnPixel;       // every camera path probes from its own origin
  bool spectral;
  int32_t threadIndex;    // handed to the materials
  int32_t* passRayCount;  // one more per probe ray; may be null
  ShadingPoint point;     // scratch of the probe and of forced media
  TraversalContext traversal;
  CrossingRecord crossings[kProbeCrossings];
};

// Works out the media at a camera ray's origin into `stack` and answers
// whether the path starts inside one: from the thread's cache when it holds
// a stack; else the forced starting material's medium; else by probing the
// scene along a ray from the origin through every surface and back. `scene`
// is the scene tree (null: nothing to probe); `time` and `wavelengths` are
// the camera path's.
bool PrepareBatchHits(StartMediumProbe& probe, StartMediumCache& cache, const SceneTreeHeader* scene,
                      MediumStack& stack, const Float4& origin, float time, const Spectrum8& wavelengths);

// The stack around a point inside `material`'s medium (the material enters
// it at a surface seen from inside); without a material one vacuum entry.
// `scratch` is overwritten.
void InitMediumStack(MediumStack& stack, const iBSDF* material, ShadingPoint& scratch, const Spectrum8& wavelengths,
                     int32_t threadIndex);

// Traces `ray` through all transmissive surfaces of the scene and builds
// the stack at its origin by crossing them back from the far end, where the
// ray must lie outside every medium. True when the stack is not empty.
bool BuildProbeStartStack(StartMediumProbe& probe, const SceneTreeHeader* scene, const Ray& ray, MediumStack& stack,
                          const Spectrum8& wavelengths);

// True unless all eight lanes equal zero; a NaN lane counts as non-zero.
inline bool IsNonZeroSpectrum8(const Spectrum8& s) { return !s.IsZero(); }

// What a path keeps of its last scattering for weighing emitter hits.
struct alignas(32) EmitterSampleState {
  Spectrum8 extraSampleDensity;  // BSDF density share of the extra emitter samples
  Spectrum8 pathSampleDensity;   // BSDF density share of the path's own sample
  Float4 previousPosition;
  alignas(32) float previousNormal[8];  // sampled-direction frame data
  const void* selectionCell;            // adaptation cell of the last light choice
  float lightWeight;                    // contribution scale of emitter hits
  float lightSampleCount;
  int32_t noEmission;  // non-zero: emitter hits give nothing
  int32_t lastGlossy;  // 1 when the last event was glossy
};

// All zero, with the light weight and sample count at 1.
void InitSampleState(EmitterSampleState& state);
