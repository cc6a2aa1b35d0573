#include "VemoTracer/camera/CameraSampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "VemoTracer/camera/CameraLoops.h"
#include "VemoTracer/camera/FilmChannels.h"
#include "VemoTracer/camera/HilbertOrder.h"
#include "VemoTracer/camera/SamplePatterns.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/FilterKernel32.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/Random.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr int32_t kMaxThreadCount = 1024;
constexpr float kPendingLimit = 5e29f;
constexpr int32_t kPendingBurst = 16;  // samples a pending pixel may take per pass

void Raise(int32_t* level, int32_t value) {
  if (value > *level) *level = value;
}

template <class T>
T* AllocPages(uint64_t bytes) {
  return static_cast<T*>(platform::VirtualAllocCommit(bytes));
}

template <class T>
void ReleasePages(T*& p) {
  platform::VirtualRelease(p);
  p = nullptr;
}

int32_t ThreadCount() { return std::clamp(gSettings.MaxThreads, 1, kMaxThreadCount); }

// Texture maps arrive with the texture issue; until then a map id has no
// library to resolve it and the camera goes on without the map.
iTexmap* LookupCameraTexmap(int32_t /*id*/) { return nullptr; }

// Samples one pixel may take in one pass: a pixel's samples must fit one
// batch (two eyes share it in stereo).
int32_t MaxSamplesPerPixel(const CameraSampler& s) {
  return s.Stereo.StereoType != 0 ? kMaxSamplesPerPixelPassStereo : kMaxSamplesPerPixelPass;
}

// A value of the settings larger than a batch would leave every pixel of a
// bucket waiting for a batch that never comes, so the count is clamped here.
void ClampRaysPerPixel(CameraSampler& s) {
  const int32_t asked = gSettings.RaysPerPixel;
  const int32_t limit = MaxSamplesPerPixel(s);
  s.RaysPerPixel = std::clamp(asked, 1, limit);
  if (s.RaysPerPixel != asked && s.IsMainCamera) {
    gVemoLog.Warning()
        ->AppendText(u"RaysPerPixel ")
        ->AppendInt(asked)
        ->AppendText(u" is out of range; using ")
        ->AppendInt(s.RaysPerPixel)
        ->AppendText(u"\n")
        ->End();
  }
}

uint64_t HashPair(uint64_t a, uint64_t b) {
  const uint64_t pair[2] = {a, b};
  return CityHash64(pair, sizeof pair);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CameraSampler::CameraSampler(const bridgeCamera& record, const AovChannel* channels, int32_t channelCount,
                             int32_t* level, bool isMainCamera) {
  int32_t localLevel = 0;
  int32_t* lv = level ? level : &localLevel;

  // Step 1: empty state. A zeroed curve segment would count as used, so
  // every segment starts marked unused.
  std::memset(static_cast<void*>(&Film), 0, sizeof Film);
  std::memset(SceneOffset, 0, sizeof SceneOffset);
  ColorBlock = PostProcessBlock{};
  InitFinalImageJob(FinalJob, this);
  for (SplineCurve4* curve : {&Projection.FocusDistanceCurve, &Lens.FnumberCurve, &Focal.FocalLengthCurve,
                              &Focal.ZoomCurve, &Stereo.StereoFocusCurve}) {
    for (CurveSegment& segment : curve->Segments) MakeCurveSegmentEmpty(segment);
  }
  for (CurveSegment& segment : Time.ShutterCurve.Segments) MakeCurveSegmentEmpty(segment);
  IsMainCamera = isMainCamera;
  ThreadAllocators = new (std::nothrow) poolmemThreadAllocator[kCameraThreadAllocators];
  if (ThreadAllocators) {
    for (int i = 0; i < kCameraThreadAllocators; ++i) ThreadAllocators[i].SetParams(64, true);
  }
  CreateRowScratchTable(Scratch.Table);
  *lv = 0;
  if (!ThreadAllocators || Scratch.Table.Capacity == 0) Raise(lv, 4);

  SetupSeedsAndFilter();  // steps 2 and 4

  // Step 3: aperture and distortion maps, one reference each.
  if (record.Desc.Map != -1) {
    ApertureMap = LookupCameraTexmap(record.Desc.Map);
    if (ApertureMap) ApertureMap->Retain();
  }
  if (record.Desc.DistortionMap != -1) {
    DistortionMap = LookupCameraTexmap(record.Desc.DistortionMap);
    if (DistortionMap) DistortionMap->Retain();
  }

  SetupGeometry();                      // step 5
  SetupCameraValues(record.Desc);       // steps 6 to 8
  SetupCameraTrack(record, lv);         // step 9
  SetupStereoFocus(record, lv);         // step 10
  ClampRaysPerPixel(*this);             // needs the stereo type
  SetupBucketSize();                    // step 11
  SetupTimeBlock(record.Desc);          // step 12
  SetupFocus(record, lv);               // step 13
  SetupFnumber();                       // step 14
  SetupAperture();                      // step 15
  SetupClipping();                      // step 16
  // Settings files may name more channels than there are records.
  const int32_t count = channels ? std::clamp(channelCount, 0, kFilmOutputChannels) : 0;
  SetupMainCameraBuffers(channels, count, lv);  // step 17
  SetupFilterFootprint();                       // step 18
  SetupRenderTables(lv);                        // step 19
  BroadcastCameraParams();                      // step 20
  BroadcastLensParams();
  BroadcastTimeParams();
}

void CameraSampler::SetupSeedsAndFilter() {
  const RenderSettings& s = gSettings;
  // Step 2. The pass words come with each pass (SetPassInfo); the scene
  // offset is the frame's at construction, which the camera track undoes.
  FrameSeed = s.FrameNumber;
  PatternSeed = s.LockSamplingPattern > 0 ? 0 : s.FrameNumber;
  PassWord = 0;
  PassSeed = 0;
  AdaptiveMapActive = s.UseImageNoiseAdaptation > 0 ? 1 : 0;
  std::memcpy(SceneOffset, gFrame.OriginOffset, sizeof SceneOffset);

  // Step 4.
  InteractiveMode = gFrame.InteractiveRender > 0 ? 1 : 0;
  UseSubKernels = (s.UseReconstructionSubKernels > 0 && !InteractiveMode) ? 1 : 0;
  BlueNoiseRaygen = (s.UseSubKernels > 0 && !InteractiveMode) ? 1 : 0;
  int32_t type = s.ReconstructionFilterDiameter > 0.0f ? s.ReconstructionFilter : 0;
  if (type < 0 || type > 14) type = 0;
  static constexpr float kRadius[15] = {0.5f, 1.0f, 1.5f, 2.0f, 2.0f, 2.0f, 3.0f, 4.0f,
                                        8.0f, 12.0f, 3.0f, 1.25f, 2.0f, 3.0f, 1.5f};
  FilterType = type;
  FilterRadius = kRadius[type];
  FilterBorder = (type == 0 && !UseSubKernels) ? 0 : static_cast<int32_t>(std::ceil(FilterRadius));
}

void CameraSampler::SetupGeometry() {
  const RenderSettings& s = gSettings;
  // The settings copy is already clamped; the same rule again keeps the
  // geometry sound for a copy that was not.
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max() / 4;
  const int64_t imageW = std::clamp<int64_t>(s.ImageSizeX, 0, kMaxSide);
  const int64_t imageH = std::clamp<int64_t>(s.ImageSizeY, 0, kMaxSide);
  int64_t rx = std::max(0, s.RegionX), ry = std::max(0, s.RegionY);
  int64_t rw = s.RegionSizeX, rh = s.RegionSizeY;
  if (rw <= 0 || rh <= 0) {
    rw = imageW;
    rh = imageH;
  }
  rx = std::min(rx, imageW);
  ry = std::min(ry, imageH);
  rw = std::min(rw, imageW - rx);
  rh = std::min(rh, imageH - ry);
  const int64_t border = FilterBorder;
  FullWidth = static_cast<int32_t>(imageW + 2 * border);
  FullHeight = static_cast<int32_t>(imageH + 2 * border);
  RegionX = static_cast<int32_t>(rx);
  RegionY = static_cast<int32_t>(ry);
  const bool empty = rw <= 0 || rh <= 0;
  RenderWidth = empty ? 0 : static_cast<int32_t>(rw + 2 * border);
  RenderHeight = empty ? 0 : static_cast<int32_t>(rh + 2 * border);
  RegionLastX = RegionX + RenderWidth - 1;
  RegionLastY = RegionY + RenderHeight - 1;
  const float hw = static_cast<float>(FullWidth) * 0.5f, hh = static_cast<float>(FullHeight) * 0.5f;
  HalfDiagonal = std::sqrt(hw * hw + hh * hh);
  RimScale = HalfDiagonal > 0.0f ? 1.5707964f / HalfDiagonal : 0.0f;
}

void CameraSampler::SetupBucketSize() {
  const int64_t threads = ThreadCount();
  const int64_t w = std::max(RenderWidth, 0), h = std::max(RenderHeight, 0);
  const double s = std::sqrt(static_cast<double>(w) * static_cast<double>(h) / (static_cast<double>(threads) * 16.0));
  int32_t size = 1;
  while (size < s && size < 512) size *= 2;
  if (size > 256) size = 256;
  while (((w + size - 1) / size) * ((h + size - 1) / size) < 16 * threads) {
    size /= 2;
    if (size < 8) {
      size = 8;
      break;
    }
  }
  BucketSize = size;
  BucketPixels = static_cast<uint32_t>(size) * static_cast<uint32_t>(size);
}

void CameraSampler::FreeOwnedBuffers() {
  FreeFilmChannels(Film);
  ReleasePages(PixelWeightMap);
  ReleasePages(PixelWeightMap2);
  ReleasePages(PixelSampleCounts);
  for (void*& p : TimeAdaptation) ReleasePages(p);
  for (void*& p : SpectrumAdaptation) ReleasePages(p);
  ReleasePages(Buckets);
  ReleasePages(BucketPixelOrder);
  BucketCount = 0;
  NextBucket.store(0, std::memory_order_relaxed);
}

// Four per-block buffers of an adaptation group: 64, 64, 32 and 32 bytes a
// block; the third holds the even bin bounds (i + 1) / 8. All or none.
static bool AllocateAdaptationGroup(void* group[4], uint64_t blocks) {
  static constexpr uint64_t kBytes[4] = {64, 64, 32, 32};
  for (int i = 0; i < 4; ++i) group[i] = platform::VirtualAllocCommit(blocks * kBytes[i]);
  if (!group[0] || !group[1] || !group[2] || !group[3]) {
    for (int i = 0; i < 4; ++i) ReleasePages(group[i]);
    return false;
  }
  float* bounds = static_cast<float*>(group[2]);
  for (uint64_t b = 0; b < blocks; ++b)
    for (int i = 0; i < 8; ++i) bounds[b * 8 + i] = static_cast<float>(i + 1) / 8.0f;
  return true;
}

void CameraSampler::SetupMainCameraBuffers(const AovChannel* channels, int32_t channelCount, int32_t* level) {
  const RenderSettings& s = gSettings;
  FreeOwnedBuffers();

  // The tiled maps need a row of 2^TileShift elements to hold the widest
  // row, rounded up to whole 16-pixel groups.
  RenderWidth16 = (std::max(RenderWidth, 0) + 15) & ~15;
  TileShift = 4;
  while ((int64_t{1} << TileShift) < RenderWidth16) ++TileShift;

  // Scalar geometry serves every projection, main or not. Lanes 2 and 3
  // repeat x and y.
  const float fw = static_cast<float>(FullWidth), fh = static_cast<float>(FullHeight);
  const float ifw = FullWidth > 0 ? 1.0f / fw : 0.0f, ifh = FullHeight > 0 ? 1.0f / fh : 0.0f;
  const float inv[4] = {ifw, ifh, ifw, ifh};
  const float full[4] = {fw, fh, fw, fh};
  for (int i = 0; i < 4; ++i) {
    Projection.InverseFullSize[i] = inv[i];
    Projection.FullSize[i] = full[i];
    Projection.HalfFullSize[i] = full[i] * 0.5f;
  }
  BucketExtent[0] = static_cast<float>(BucketSize) * ifw;
  BucketExtent[1] = static_cast<float>(BucketSize) * ifh;
  BlockColumns = std::max(1, (RenderWidth + 3) / 4);
  BlockRows = std::max(1, (RenderHeight + 3) / 4);

  const uint64_t rows = static_cast<uint64_t>(std::max(RenderHeight, 0));
  const uint64_t weightSize = ((rows & ~uint64_t{31}) + 32) << TileShift;
  const uint64_t countSize = ((rows & ~uint64_t{15}) + 16) << TileShift;
  // The tiled indices are 32-bit; a bigger image cannot be held.
  const bool sizesFit = weightSize <= 0xFFFFFFFFu && countSize <= 0xFFFFFFFFu;
  WeightMapSize = sizesFit ? static_cast<uint32_t>(weightSize) : 0;
  CountMapSize = sizesFit ? static_cast<uint32_t>(countSize) : 0;
  if (!IsMainCamera) return;
  if (!sizesFit) {
    Raise(level, 4);
    AdaptiveMapActive = 0;
    return;
  }

  PixelSampleCounts = AllocPages<uint32_t>(uint64_t{CountMapSize} * sizeof(uint32_t));
  if (!PixelSampleCounts) Raise(level, 4);

  if (BlueNoiseRaygen) {
    const int32_t reported = SetupBlueNoise(*this, ThreadCount());
    if (reported > 0) {
      BlueNoiseRaygen = 0;
      Raise(level, reported);
    }
  }

  const bool wantMap = AdaptiveMapActive || (s.DetectHairsAndParticles != 0 && s.EnableCaustics > 0);
  if (wantMap) {
    const uint64_t bytes = uint64_t{WeightMapSize} * sizeof(float);
    PixelWeightMap = AllocPages<float>(bytes);
    if (!PixelWeightMap) {
      Raise(level, 4);
      AdaptiveMapActive = 0;
    } else if (s.UseImageNoiseAdaptation > 0) {
      PixelWeightMap2 = AllocPages<float>(bytes);
      if (!PixelWeightMap2) {
        ReleasePages(PixelWeightMap);
        AdaptiveMapActive = 0;
        Raise(level, 1);
      }
    }
    if (PixelWeightMap) std::fill_n(PixelWeightMap, WeightMapSize, static_cast<float>(RaysPerPixel));
  }
  FireflyStats = s.RemoveFireFlies >= 0.0f ? 1 : 0;
  MetropolisStats = s.CausticUseMetropolis > 0 ? 1 : 0;
  ParticleCaustics = s.CausticUseParticles > 0 ? 1 : 0;

  const uint64_t blocks = static_cast<uint64_t>(BlockColumns) * static_cast<uint64_t>(BlockRows);
  if (s.UseTimeAdaptation > 0 && gFrame.ShutterClose > gFrame.ShutterOpen) {
    if (!AllocateAdaptationGroup(TimeAdaptation, blocks)) Raise(level, 1);
  }
  if (s.UseSpectrumAdaptation > 0 && s.EnableSpectralMode > 0) {
    if (!AllocateAdaptationGroup(SpectrumAdaptation, blocks)) Raise(level, 1);
  }

  Raise(level, SetupFilmChannels(*this, channels, channelCount));

  // Buckets, numbered row by row, then shuffled once with a fixed seed so
  // that every render of the same grid takes them in the same order.
  const int64_t size = BucketSize;
  const int64_t columns = RenderWidth > 0 ? (RenderWidth + size - 1) / size : 0;
  const int64_t bucketRows = RenderHeight > 0 ? (RenderHeight + size - 1) / size : 0;
  const uint64_t count = static_cast<uint64_t>(columns * bucketRows);
  if (count > 0xFFFFFFFFu) {
    Raise(level, 4);
  } else if (count > 0) {
    Buckets = AllocPages<Bucket>(count * sizeof(Bucket));
    BucketPixelOrder = AllocPages<BucketPixel>(uint64_t{BucketPixels} * sizeof(BucketPixel));
    if (!Buckets || !BucketPixelOrder) {
      ReleasePages(Buckets);
      ReleasePages(BucketPixelOrder);
      Raise(level, 4);
    }
  }
  if (Buckets) {
    BucketCount = static_cast<uint32_t>(count);
    uint32_t k = 0;
    for (int64_t r = 0; r < bucketRows; ++r) {
      for (int64_t c = 0; c < columns; ++c, ++k) {
        Bucket& b = Buckets[k];
        b.X = static_cast<int32_t>(c * size);
        b.Y = static_cast<int32_t>(r * size);
        b.U0 = static_cast<float>(RegionX + b.X) * ifw;
        b.V0 = static_cast<float>(RegionY + b.Y) * ifh;
        b.U1 = static_cast<float>(RegionX + b.X + size) * ifw;
        b.V1 = static_cast<float>(RegionY + b.Y + size) * ifh;
        b.NextPixel = 0;
        b.Cost = 0.0f;
      }
    }
    Xoroshiro128Plus g{0x910a2dec89025cc1ull, 0xbeeb8da1658eec67ull};
    for (uint32_t i = 0; i < BucketCount; ++i) {
      const float u = g.NextFloat();
      uint32_t j = i + static_cast<uint32_t>(static_cast<float>(BucketCount - i) * u);
      j = std::min(j, BucketCount - 1);  // a rounded-up product must not leave the table
      std::swap(Buckets[i], Buckets[j]);
    }

    uint32_t n = 0;
    ForEachHilbertCell(HilbertLevelFor(BucketSize), [&](int32_t x, int32_t y) {
      if (x >= BucketSize || y >= BucketSize || n >= BucketPixels) return;
      BucketPixelOrder[n++] = {static_cast<float>(x) * ifw, static_cast<float>(y) * ifh, x, y};
    });
  }
  NextBucket.store(0, std::memory_order_relaxed);
}

void CameraSampler::SetupFilterFootprint() {
  const float r = FilterRadius;
  float rp = (FilterType == 0 || FilterType == 1) ? r : gSettings.ReconstructionFilterDiameter * 0.5f;
  // An absurd diameter must not overflow the integer half-width.
  if (!(rp <= 65536.0f)) rp = 65536.0f;
  FilterHalfWidth = static_cast<int32_t>(std::ceil(rp + 0.5f));
  BucketInnerLimit = BucketSize - FilterHalfWidth - 1;
  for (int i = 0; i < 4; ++i) FilterFootprint[i] = 2.0f * (rp + 0.5f) * Projection.InverseFullSize[i];
  FilterRatio = rp / r;
}

void CameraSampler::SetupRenderTables(int32_t* level) {
  if (!IsMainCamera) return;
  // Pure mode builds every sample's taps from its position; the centred set
  // is not used there.
  if (!InteractiveMode) BuildCentredTaps(FilterType, FilterRatio);
  BuildFilmKernelBank();
  SetupRowScratch(Scratch, RenderWidth, ThreadCount() + 40);
  if (RenderWidth > 0 && (!Scratch.Slots || Scratch.Table.Capacity == 0)) Raise(level, 4);
  BuildFilmSizedKernels(gSettings.PatternDepth);
  BuildSubPixelGaussTaps();
}

// ---------------------------------------------------------------------------
// Destruction
// ---------------------------------------------------------------------------

CameraSampler::~CameraSampler() {
  PoolFreeIfAny(Projection.TargetTrack);
  PoolFreeIfAny(Stereo.StereoTrack);
  PoolFreeIfAny(CameraTrack);
  PoolFreeIfAny(CameraTrackClone);
  Projection.TargetTrack = nullptr;
  Stereo.StereoTrack = nullptr;
  CameraTrack = CameraTrackClone = nullptr;

  if (ThreadAllocators) {
    for (int i = 0; i < kCameraThreadAllocators; ++i) ThreadAllocators[i].ReleaseUnusedGroups(true);
  }
  FreePostProcessResources(ColorBlock);
  InitColorTransformDefaults(ColorBlock);
  ReleaseFinalImageJob(FinalJob);
  if (ApertureMap) ApertureMap->Release();
  if (DistortionMap) DistortionMap->Release();
  ApertureMap = DistortionMap = nullptr;

  FreeOwnedBuffers();
  if (IsMainCamera) {
    // A newer main camera may have published its tables already; only our
    // own are taken off the render-wide pointers.
    const bool ours = (Patterns.Strata1DRows && gSamplePatterns.Strata1DRows == Patterns.Strata1DRows) ||
                      (Patterns.Strata1D && gSamplePatterns.Strata1D == Patterns.Strata1D) ||
                      (Patterns.BlueNoisePairs && gSamplePatterns.BlueNoisePairs == Patterns.BlueNoisePairs);
    FreePatternTables(*this, ours);
  }
  ShutterCache.Release();
  DestroyRowScratch(Scratch);
  delete[] ThreadAllocators;
  ThreadAllocators = nullptr;
}

// ---------------------------------------------------------------------------
// Projection slots of the base
// ---------------------------------------------------------------------------

int32_t CameraSampler::TraceBucket(CameraRay*, int32_t, Bucket** slot, BucketSampleBlock*) {
  *slot = nullptr;
  return 0;
}

bool CameraSampler::TracePixel(const CameraRay&, CameraRay*, PixelSampleBlock*, const FixedSampleRecord&,
                               const Matrix3x4*) {
  return false;
}

void CameraSampler::ProjectToRaster(const float*, float, int32_t* flags, float* cameraPoint, float* raster) const {
  if (flags) *flags = 0;
  for (int k = 0; k < 4; ++k) {
    if (cameraPoint) cameraPoint[k] = 0.0f;
    raster[k] = 0.0f;
  }
}

void CameraSampler::ProjectThroughLens(const float*, const CameraRay&, float* lensRecord, float* raster) const {
  for (int k = 0; k < 6; ++k) lensRecord[k] = 0.0f;
  for (int k = 0; k < 4; ++k) raster[k] = 0.0f;
}

void CameraSampler::ClipToFrustum(const float*, const float*, const CameraRay&, bool, bool, float* tmin,
                                  float* tmax) const {
  *tmin = *tmax = 0.0f;
}

int32_t CameraSampler::RasterFlags(const float* raster) const {
  const float hw = static_cast<float>(FullWidth / 2);
  const float hh = static_cast<float>(FullHeight / 2);
  int32_t flags = 0;
  if (raster[0] < -hw) flags |= 1;
  if (raster[0] > hw) flags |= 4;
  if (raster[1] < -hh) flags |= 2;
  if (raster[1] > hh) flags |= 8;
  return flags;
}

void CameraSampler::GetPixelsPerRadian(float, float* perRadian) const { perRadian[0] = perRadian[1] = 0.0f; }

// ---------------------------------------------------------------------------
// Between passes
// ---------------------------------------------------------------------------

void CameraSampler::SetPassInfo(int32_t pass, int32_t seed, int32_t word, int32_t passSeed) {
  PassIndex = pass;
  FrameSeed = seed;
  PatternSeed = gSettings.LockSamplingPattern > 0 ? 0 : seed;
  PassWord = word;
  PassSeed = passSeed;
}

void CameraSampler::ResetBuckets() {
  for (uint32_t i = 0; i < BucketCount; ++i) Buckets[i].NextPixel = 0;
  NextBucket.store(0, std::memory_order_relaxed);
}

void CameraSampler::SetRegionWeights(int32_t x, int32_t y, int32_t w, int32_t h) {
  if ((w <= 0 || h <= 0) && !PixelWeightMap) return;
  if (RenderWidth <= 0 || RenderHeight <= 0) return;
  // An empty update rectangle means the whole region.
  if (w <= 0) w = RenderWidth;
  if (h <= 0) h = RenderHeight;
  x = std::clamp(x, 0, RenderWidth - 1);
  y = std::clamp(y, 0, RenderHeight - 1);
  w = std::min(w, RenderWidth - x);
  h = std::min(h, RenderHeight - y);
  if (!PixelWeightMap) {
    if (WeightMapSize) PixelWeightMap = AllocPages<float>(uint64_t{WeightMapSize} * sizeof(float));
    if (!PixelWeightMap) {
      AdaptiveMapActive = 0;
      return;
    }
  }
  AdaptiveMapActive = 1;
  for (int32_t py = 0; py < RenderHeight; ++py) {
    const bool rowInside = py >= y && py < y + h;
    for (int32_t px = 0; px < RenderWidth; ++px) {
      const bool inside = rowInside && px >= x && px < x + w;
      PixelWeightMap[WeightIndex(px, py)] = inside ? 4.0f : 0.25f;
    }
  }
}

// ---------------------------------------------------------------------------
// During a pass
// ---------------------------------------------------------------------------

void CameraSampler::MarkPixelsPending(int32_t x, int32_t y, int32_t size) {
  if (!PixelWeightMap || size < 0) return;
  const int64_t h = size / 2;
  const int64_t x0 = std::max<int64_t>(int64_t{x} - h, 0), x1 = std::min<int64_t>(int64_t{x} + h, RenderWidth - 1);
  const int64_t y0 = std::max<int64_t>(int64_t{y} - h, 0), y1 = std::min<int64_t>(int64_t{y} + h, RenderHeight - 1);
  for (int64_t py = y0; py <= y1; ++py) {
    for (int64_t px = x0; px <= x1; ++px) {
      // Other threads read the map meanwhile: one whole 32-bit store.
      std::atomic_ref<float>(PixelWeightMap[WeightIndex(static_cast<int32_t>(px), static_cast<int32_t>(py))])
          .store(kPendingWeight, std::memory_order_relaxed);
    }
  }
}

int32_t CameraSampler::PixelSampleCount(int32_t x, int32_t y, float uniform) {
  const int32_t limit = MaxSamplesPerPixel(*this);
  if (!PixelWeightMap) return std::clamp(RaysPerPixel, 0, limit);
  std::atomic_ref<float> slot(PixelWeightMap[WeightIndex(x, y)]);
  const float v = slot.load(std::memory_order_relaxed);
  if (v <= -kPendingLimit) return 1;
  if (v >= kPendingLimit) {
    // Pending: catch up to four times the plain rate, a burst at a time.
    const int64_t target = int64_t{4} * RaysPerPixel * (int64_t{PassIndex} + 1);
    const int64_t have = PixelSampleCounts ? PixelSampleCounts[CountIndex(x, y)] : 0;
    if (have >= target) return 0;
    return static_cast<int32_t>(std::min<int64_t>({target - have, kPendingBurst, limit}));
  }
  const float a = std::fabs(v);
  if (a != a) return std::clamp(RaysPerPixel, 0, limit);  // NaN in the map
  const float whole = std::floor(a);
  const float f = a - whole;
  int32_t n = whole >= static_cast<float>(limit) ? limit : static_cast<int32_t>(whole);
  if ((PassIndex & 1) != 0) {
    // The odd pass repeats the even pass's decision kept in the sign; an
    // integral rate has no decision to repeat.
    if (v > 0.0f && f > 0.0f) ++n;
  } else {
    const bool extra = f > 0.0f && f > uniform;
    if (extra) ++n;
    slot.store(extra ? a : -a, std::memory_order_relaxed);
  }
  return std::min(n, limit);
}

namespace {

// WalkBucket's visitor: one run per pixel, up to `capacity` samples and
// `maxRuns` runs.
struct RunCollector {
  PixelRun* runs;
  int32_t maxRuns;
  int32_t capacity;
  int32_t count = 0;
  int32_t total = 0;

  int32_t Take(const camloops::WalkPixel& p) {
    if (count == maxRuns) return 0;
    int32_t n = p.count;
    if (total + n > capacity) {
      // A pixel larger than a whole batch would never fit: it takes the
      // batch alone; any other waits for the next call.
      if (count != 0) return 0;
      n = capacity;
    }
    runs[count++] = {p.x, p.y, p.firstSample, n, p.u, p.v};
    total += n;
    return n;
  }
  bool Continue() const { return true; }
};

}  // namespace

int32_t CameraSampler::WalkBucket(Bucket** current, int32_t capacity, PixelRun* runs, int32_t maxRuns,
                                  int32_t* samples) {
  if (samples) *samples = 0;
  Bucket* bucket = camloops::TakeBucket(*this, current);
  if (!bucket || capacity <= 0 || maxRuns <= 0) return 0;
  RunCollector collector{runs, maxRuns, capacity};
  camloops::WalkBucketPixels(*this, *bucket, collector);
  if (samples) *samples = collector.total;
  return collector.count;
}

// ---------------------------------------------------------------------------
// Plain services
// ---------------------------------------------------------------------------

void CameraSampler::AllocatePixelStatBuffers(int32_t* on, void** a, void** b, uint64_t* bytes) const {
  const uint64_t size = uint64_t{CountMapSize} * 16;
  *bytes = size;
  *a = *b = nullptr;
  *on = 0;
  if (!FireflyStats || !(gSettings.RemoveFireFlies >= 0.0f)) return;
  *a = platform::VirtualAllocCommit(size);
  *b = platform::VirtualAllocCommit(size);
  if (!*a || !*b) {
    // Half a pair is of no use to the caller and would be lost.
    platform::VirtualRelease(*a);
    platform::VirtualRelease(*b);
    *a = *b = nullptr;
    return;
  }
  *on = FireflyStats;
}

uint64_t CameraSampler::ImageFingerprint() const {
  const FilmChannel& image = Film.Entries[0];
  if (RenderWidth <= 0 || RenderHeight <= 0) return 0;
  if (!image.Accum || !image.Accum2) return 0;
  const uint8_t* a = static_cast<const uint8_t*>(image.Accum);
  const uint8_t* b = static_cast<const uint8_t*>(image.Accum2);
  uint64_t r = 0;
  for (int32_t y = 0; y < RenderHeight; ++y) {
    for (int32_t x = 0; x < RenderWidth; ++x) {
      const uint64_t offset = uint64_t{CountIndex(x, y)} * 16;
      r = HashPair(r, CityHash64(a + offset, 16));
      r = HashPair(r, CityHash64(b + offset, 16));
    }
  }
  return r;
}
