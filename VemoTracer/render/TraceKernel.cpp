#include "VemoTracer/render/TraceKernel.h"

#include <immintrin.h>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/StartMedium.h"
#include "VemoTracer/render/ThreadWorkspace.h"

namespace {

// A form that is not compiled in traces nothing.
void TraceNothing(PathState&, PathResult&, bool, int32_t) {}

}  // namespace

TraceKernelFn gTraceKernels[kTraceKernelForms] = {TraceNothing, TraceNothing, TraceNothing, TraceNothing,
                                                  TraceNothing, TraceNothing, TraceNothing, TraceNothing};

void DispatchTraceKernel(PathState& path, PathResult& result, bool cameraPath) {
  ThreadWorkspace& ws = *path.workspace;
  const CameraRay& ray = path.ray;
  const Float4 origin{ray.origin[0], ray.origin[1], ray.origin[2], 1.0f};
  const bool cameraInMedia = PrepareBatchHits(ws.probe, ws.startStack, gFrame.SceneTree, path.medium, origin,
                                              ray.time, Spectrum8::LoadU(ray.wavelengthPositions));
  // Lanes without colour stay exactly zero through the whole path.
  const __m256 mask = _mm256_load_ps(reinterpret_cast<const float*>(ws.laneMask));
  _mm256_storeu_ps(path.ray.throughput, _mm256_and_ps(_mm256_loadu_ps(path.ray.throughput), mask));
  ws.passRayCount = 0;
  const int32_t n = ws.numEmitterSamples;
  const bool emitterSampling = cameraPath && n > 0;
  gTraceKernels[TraceKernelForm(ws.spectral != 0, emitterSampling)](path, result, cameraInMedia, n);
}
