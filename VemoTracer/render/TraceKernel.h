#pragma once
// The one entry through which the pass body runs the path-tracing kernel on
// a path: it prepares the path's start, picks one of the eight compiled
// forms (spectral mode, extra emitter samples, emitter sampling) and runs it.
#include <cstdint>

struct PathResult;
struct PathState;

using TraceKernelFn = void (*)(PathState& path, PathResult& result, bool cameraInMedia, int32_t emitterSamples);

inline constexpr int kTraceKernelForms = 8;

// Form A + 2B + 4C: A spectral mode, B extra emitter samples, C emitter
// sampling. Only 0, 1, 6 and 7 are ever selected.
extern TraceKernelFn gTraceKernels[kTraceKernelForms];

// The form index the dispatcher picks.
constexpr int TraceKernelForm(bool spectral, bool emitterSampling) {
  return (spectral ? 1 : 0) + (emitterSampling ? 6 : 0);
}

// Prepares the path's start media, masks its throughput to the lanes that
// carry colour, clears the workspace's ray counter and runs the form; a
// camera path (cameraPath) samples emitters when NumEmitterSamples > 0.
void DispatchTraceKernel(PathState& path, PathResult& result, bool cameraPath);
