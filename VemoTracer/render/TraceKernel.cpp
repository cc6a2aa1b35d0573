#include "VemoTracer/render/TraceKernel.h"

#include <immintrin.h>

#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"

namespace {

// A form that is not compiled in traces nothing.
void TraceNothing(PathState&, PathResult&, bool, int32_t) {}

}  // namespace

TraceKernelFn gTraceKernels[kTraceKernelForms] = {TraceNothing, TraceNothing, TraceNothing, TraceNothing,
                                                  TraceNothing, TraceNothing, TraceNothing, TraceNothing};

void DispatchTraceKernel(PathState& path, PathResult& result, bool cameraPath) {
  ThreadWorkspace& ws = *path.workspace;
  const bool cameraInMedia = false;
  // Lanes without colour stay exactly zero through the whole path.
  const __m256 mask = _mm256_load_ps(reinterpret_cast<const float*>(ws.laneMask));
  _mm256_storeu_ps(path.ray.throughput, _mm256_and_ps(_mm256_loadu_ps(path.ray.throughput), mask));
  ws.passRayCount = 0;
  const int32_t n = ws.numEmitterSamples;
  const bool emitterSampling = cameraPath && n > 0;
  gTraceKernels[TraceKernelForm(ws.spectral != 0, emitterSampling)](path, result, cameraInMedia, n);
}
