#include "VemoTracer/render/ThreadWorkspace.h"

#include <immintrin.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Film.h"
#include "platform/VirtualMemory.h"

namespace {

void SplatFloat4(Float4& v, float s) { v = Float4{s, s, s, s}; }

// A record list starts with room for its first records; when the memory
// cannot be had it starts empty and grows on its first append.
template <class Buffer>
void CreateRecordList(Buffer& list) {
  using Record = std::remove_pointer_t<decltype(list.records)>;
  list = Buffer{};
  list.records = static_cast<Record*>(platform::VirtualAllocCommit(kRecordListStartCapacity * sizeof(Record)));
  if (list.records) list.capacity = kRecordListStartCapacity;
}

template <class Buffer>
void FreeRecordList(Buffer& list) {
  platform::VirtualRelease(list.records);
  list = Buffer{};
}

}  // namespace

Spectrum8 ClampSampleValue(const Spectrum8& value, float limit, bool spectral) {
  __m256 v = value.v;
  if (spectral) {
    v = _mm256_min_ps(_mm256_set1_ps(limit), v);  // a NaN lane stays NaN
  } else {
    // m = std::max(f0, std::max(f1, f2)) in every lane, NaN cases included
    // (maxps(b, a) picks as std::max(a, b) does); scale = L / m where m > L,
    // else 1, applied to lanes 0 to 2. No round trip through memory: the
    // accumulation of every path contribution runs through here.
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 f0 = _mm_shuffle_ps(lo, lo, 0x00);
    const __m128 f1 = _mm_shuffle_ps(lo, lo, 0x55);
    const __m128 f2 = _mm_shuffle_ps(lo, lo, 0xAA);
    const __m128 m = _mm_max_ps(_mm_max_ps(f2, f1), f0);
    const __m128 l = _mm_set1_ps(limit);
    const __m128 scale = _mm_blendv_ps(_mm_set1_ps(1.0f), _mm_div_ps(l, m), _mm_cmpgt_ps(m, l));
    const __m256 factor = _mm256_blend_ps(_mm256_set1_ps(1.0f), _mm256_castps128_ps256(scale), 0x07);
    v = _mm256_mul_ps(v, factor);
  }
  // Ordered compares: NaN fails both and becomes 0.
  const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ),
                                    _mm256_cmp_ps(v, _mm256_set1_ps(1e30f), _CMP_LT_OQ));
  return _mm256_and_ps(v, keep);
}

void ThreadWorkspace::InitFlags(int32_t thread, const CameraSampler* camera) {
  const RenderSettings& s = gSettings;
  surfaceChainLength = volumeChainLength = surfaceChainCount = volumeChainCount = 1;
  lightSampleDensity = 1.0f;
  subpathPassValue = 0.0f;
  adaptationCounts = AdaptationCounts{};
  pathVertexCount = 0;
  ClearRecordLists(false);

  emitterAdaptation = s.EmitterAdaptation > 0;
  pathAdaptation = s.PathAdaptation > 0;
  volumePathAdaptation = s.PathAdaptation > 0 && s.PathAdaptationVolume > 0;
  trainedGuides = trainedVolumeGuides = 0;

  maxDepth = s.MaxDepth;
  maxEventsGI = s.MaxEventsGI;
  maxVolumetricScatter = s.MaxVolumetricScatter;
  russianRouletteStartDepth = s.RussianRouletteStartDepth;
  sceneDiameter = gFrame.SceneDiagonal;
  defaultSegmentLength = gFrame.MaxRayLength;
  lowLightThreshold = s.LowLightThreshold;
  causticRateVol = s.CausticRateVol;
  causticRateInd = s.CausticRateInd;

  SplatFloat4(footprintA, s.RayDiameter * s.RayDiameterScaleA);
  SplatFloat4(footprintB, s.RayDiameter * s.RayDiameterScaleB);

  spectral = gFrame.SpectralMode != 0;
  depthOfField = s.EnableDOF > 0;
  motionBlur = s.EnableMotionBlur > 0;
  maxDepthSDS = s.MaxDepthSDS;
  numEmitterSamples = s.NumEmitterSamples;
  for (int i = 0; i < 8; ++i) laneMask[i] = (spectral || i < 3) ? -1 : 0;

  forceStartingMedium = s.ForceStartingMedium > 0;
  startingMediumMaterial = forceStartingMedium ? s.StartingVolumetricMaterial : -1;
  startingMediumDependsOnPixel = s.StartingMediumDependsOnPixel > 0;
  threadIndex = thread;

  const bool caustics = s.EnableCaustics > 0;
  detectPureRT = s.DetectPureRT > 0 && caustics;
  detectDOF = depthOfField && s.DetectDOF > 0 && caustics;
  detectHairsAndParticles = s.DetectHairsAndParticles > 0 && caustics;
  anyCausticDetection = detectPureRT || detectDOF || detectHairsAndParticles;
  causticParticles = s.CausticUseParticles > 0 && caustics;
  passTrees = causticParticles && s.IndirectlyVisibleCaustics > 0;
  causticMaxGI = s.CausticMaxGI;
  causticMaxV = s.CausticMaxV;
  causticMinSpecularsTotal = s.CausticMinSpecularsTotal;
  causticMinSpecularsR = s.CausticMinSpecularsR;
  causticMinSpecularsT = s.CausticMinSpecularsT;
  causticMaxSpecularsTotal = s.CausticMaxSpecularsTotal;
  causticMaxSpecularsR = s.CausticMaxSpecularsR;
  causticMaxSpecularsT = s.CausticMaxSpecularsT;

  deferredPhase = 0;
  splitCount = std::clamp(s.GI2AA, 1, kMaxGiSplits);
  hasLens = camera && camera->HasLens();
  hasProjection = camera && camera->HasFrustumClip();
  lightSwitch = 0;

  const uint64_t kinds = camera ? camera->GetFilm().AovKindMask : 0;
  coverageKind22 = (kinds >> 22) & 1;
  coverageKind23 = (kinds >> 23) & 1;
  coverageKind24 = (kinds >> 24) & 1;
  anyCoverage = coverageKind22 || coverageKind23 || coverageKind24;
  channelCount = std::clamp(s.NumChannels, 0, kMaxRenderElements);

  // Image mapping: the image centre relative to the region's corner.
  float left = 0, top = 0, width = 0, height = 0, imageW = 1, imageH = 1;
  if (camera) {
    left = float(camera->RegionX), top = float(camera->RegionY);
    width = float(camera->RenderWidth), height = float(camera->RenderHeight);
    imageW = float(std::max(camera->FullWidth, 1)), imageH = float(std::max(camera->FullHeight, 1));
  }
  imageCentre = Float4{imageW * 0.5f - left, imageH * 0.5f - top, 0, 0};
  inverseImageSize = Float4{1.0f / imageW, 1.0f / imageH, 0, 0};
  pixelCentre = Float4{0.5f, 0.5f, 0, 0};
  regionBounds = Float4{left + width - imageW * 0.5f, top + height - imageH * 0.5f, left - imageW * 0.5f,
                        top - imageH * 0.5f};

  layerStack = LayerStackDescriptor{layerArea, kLayerStackCapacity, 0};
  startStack.Clear();
  probe.forceStartingMedium = forceStartingMedium != 0;
  probe.startingMaterial = startingMediumMaterial;
  probe.dependsOnPixel = startingMediumDependsOnPixel != 0;
  probe.spectral = spectral != 0;
  probe.threadIndex = thread;
  probe.passRayCount = &passRayCount;
  for (ShadingPoint& p : shadingPoints) p.Reset();
}

void ThreadWorkspace::ClearRecordLists(bool spheresToo) {
  surfaceRecords.count = mediumRecords.count = 0;
  surfaceSplats.count = mediumSplats.count = 0;
  if (spheresToo) spheres.count = 0;
}

void ThreadWorkspace::Release() {
  FreeRecordList(surfaceRecords);
  FreeRecordList(mediumRecords);
  FreeRecordList(spheres);
}

ThreadWorkspace* CreateThreadWorkspace(CameraSampler* camera) {
  void* memory = platform::VirtualAllocCommit(sizeof(ThreadWorkspace));
  if (!memory) return nullptr;
  // The memory comes zero-filled: every record starts cleared; only the
  // defaults that are not zero are written.
  auto* ws = static_cast<ThreadWorkspace*>(memory);
  ws->renderElements = camera;
  ws->layerStack = LayerStackDescriptor{ws->layerArea, kLayerStackCapacity, 0};
  CreateRecordList(ws->surfaceRecords);
  CreateRecordList(ws->mediumRecords);
  CreateRecordList(ws->spheres);
  for (DirectLightQuery& q : ws->lightRequests) q.Reset();
  for (PathState& p : ws->pathRecords) p.Init(ws);
  ws->rayQuery.Reset(0);
  for (MediumStack& m : ws->mediumStacks) m.Clear();
  ws->startStack.Clear();
  ws->probe.point.Reset();
  ws->probe.threadIndex = 0;
  ws->probe.passRayCount = &ws->passRayCount;
  for (ShadingPoint& p : ws->shadingPoints) p.Reset();
  for (PathResult& r : ws->results) {
    r.workspace = ws;
    r.Clear(kMaxRenderElements);
  }
  ws->deferredSlot.ray.pathState.Reset();
  for (CameraRay& r : ws->rays.Rays) new (&r) CameraRay();
  ws->surfaceLink.buffer = &ws->surfaceRecords;
  ws->mediumLink.buffer = &ws->mediumRecords;
  ws->sphereLink.buffer = &ws->spheres;
  return ws;
}

void DestroyThreadWorkspace(ThreadWorkspace* ws) {
  if (!ws) return;
  ws->Release();
  platform::VirtualRelease(ws);
}
