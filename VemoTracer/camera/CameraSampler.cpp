#include "VemoTracer/camera/CameraSampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "VemoTracer/camera/CameraLoops.h"
#include "VemoTracer/camera/HilbertOrder.h"
#include "VemoTracer/camera/SamplePatterns.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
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

// No texture library resolves map ids in this build: a camera whose record
// names a map goes on without it.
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

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CameraSampler::CameraSampler(const bridgeCamera& record, const AovChannel* channels, int32_t channelCount,
                             int32_t* level, bool isMainCamera) {
  int32_t localLevel = 0;
  int32_t* lv = level ? level : &localLevel;

  // A zeroed curve segment would count as used, so every segment starts
  // marked unused.
  std::memset(SceneOffset, 0, sizeof SceneOffset);
  for (SplineCurve4* curve : {&Projection.FocusDistanceCurve, &Lens.FnumberCurve, &Focal.FocalLengthCurve,
                              &Focal.ZoomCurve, &Stereo.StereoFocusCurve}) {
    for (CurveSegment& segment : curve->Segments) MakeCurveSegmentEmpty(segment);
  }
  for (CurveSegment& segment : Time.ShutterCurve.Segments) MakeCurveSegmentEmpty(segment);
  IsMainCamera = isMainCamera;
  *lv = 0;
  if (!film_.CellAllocators || film_.Scratch.Table.Capacity == 0) FoldLevel(lv, kLevelOutOfMemory);

  SetupSeedsAndFilter();

  // The aperture and distortion maps, one reference each.
  if (record.Desc.Map != -1) {
    ApertureMap = LookupCameraTexmap(record.Desc.Map);
    if (ApertureMap) ApertureMap->Retain();
  }
  if (record.Desc.DistortionMap != -1) {
    DistortionMap = LookupCameraTexmap(record.Desc.DistortionMap);
    if (DistortionMap) DistortionMap->Retain();
  }

  SetupGeometry();
  SetupCameraValues(record.Desc);
  SetupCameraTrack(record, lv);
  SetupStereoFocus(record, lv);
  ClampRaysPerPixel(*this);  // needs the stereo type
  SetupBucketSize();
  SetupTimeBlock(record.Desc);
  SetupFocus(record, lv);
  SetupFnumber();
  SetupAperture();
  SetupClipping();
  // Settings files may name more channels than there are records.
  const int32_t count = channels ? std::clamp(channelCount, 0, kFilmOutputChannels) : 0;
  SetupMainCameraBuffers(channels, count, lv);
  SetupRenderTables();
  // The batch stages read the eight-lane copies of the finished blocks.
  BroadcastCameraParams();
  BroadcastLensParams();
  BroadcastTimeParams();
}

void CameraSampler::SetupSeedsAndFilter() {
  const RenderSettings& s = gSettings;
  // The pass words come with each pass (SetPassInfo); the scene offset is
  // the frame's at construction, which the camera track undoes.
  FrameSeed = s.FrameNumber;
  PatternSeed = s.LockSamplingPattern > 0 ? 0 : s.FrameNumber;
  PassWord = 0;
  PassSeed = 0;
  AdaptiveMapActive = s.UseImageNoiseAdaptation > 0 ? 1 : 0;
  std::memcpy(SceneOffset, gFrame.OriginOffset, sizeof SceneOffset);

  // The filter decides the border every other size includes.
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
  film_.Buckets.PixelsPerBucket = static_cast<uint32_t>(size) * static_cast<uint32_t>(size);
}

void CameraSampler::FreeOwnedBuffers() {
  film_.Free();
  NextBucket.store(0, std::memory_order_relaxed);
}

void CameraSampler::SetupMainCameraBuffers(const AovChannel* channels, int32_t channelCount, int32_t* level) {
  const RenderSettings& s = gSettings;
  FreeOwnedBuffers();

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

  Film::Setup setup{};
  setup.Geometry = {FilterBorder, FullWidth, FullHeight, RegionX, RegionY, RenderWidth, RenderHeight};
  setup.Filter = MakeFilmFilter();
  setup.Stereo = Stereo.StereoType != 0;
  setup.KeepsTopSamples = s.RemoveFireFlies >= 0.0f;
  setup.CausticMetropolis = s.CausticUseMetropolis > 0;
  setup.HasCausticLayer = s.CausticUseParticles > 0;
  setup.TimeBins = s.UseTimeAdaptation > 0 && gFrame.ShutterClose > gFrame.ShutterOpen;
  setup.SpectralBins = s.UseSpectrumAdaptation > 0 && s.EnableSpectralMode > 0;
  setup.Budget = AdaptiveMapActive || (s.DetectHairsAndParticles != 0 && s.EnableCaustics > 0);
  setup.NoiseImage = s.UseImageNoiseAdaptation > 0;
  setup.RaysPerPixel = RaysPerPixel;
  setup.RowScratchSlots = ThreadCount() + 40;
  film_.Configure(setup);
  if (!IsMainCamera) return;
  if (!film_.SizesFit()) {
    FoldLevel(level, kLevelOutOfMemory);
    AdaptiveMapActive = 0;
    return;
  }

  if (BlueNoiseRaygen) {
    const int32_t reported = SetupBlueNoise(*this, ThreadCount());
    if (reported > 0) {
      BlueNoiseRaygen = 0;
      FoldLevel(level, reported);
    }
  }
  FoldLevel(level, film_.Allocate(setup, channels, channelCount));
  if (!film_.Budget.Map) AdaptiveMapActive = 0;

  // Buckets, numbered row by row, then shuffled once with a fixed seed so
  // that every render of the same grid takes them in the same order.
  BucketTable& table = film_.Buckets;
  const int64_t size = BucketSize;
  const int64_t columns = RenderWidth > 0 ? (RenderWidth + size - 1) / size : 0;
  const int64_t bucketRows = RenderHeight > 0 ? (RenderHeight + size - 1) / size : 0;
  const uint64_t count = static_cast<uint64_t>(columns * bucketRows);
  if (count > 0xFFFFFFFFu) {
    FoldLevel(level, kLevelOutOfMemory);
  } else if (count > 0) {
    table.Table = AllocPages<Bucket>(count * sizeof(Bucket));
    table.PixelOrder = AllocPages<BucketPixel>(uint64_t{table.PixelsPerBucket} * sizeof(BucketPixel));
    if (!table.Table || !table.PixelOrder) {
      ReleasePages(table.Table);
      ReleasePages(table.PixelOrder);
      FoldLevel(level, kLevelOutOfMemory);
    }
  }
  if (table.Table) {
    table.Count = static_cast<uint32_t>(count);
    uint32_t k = 0;
    for (int64_t r = 0; r < bucketRows; ++r) {
      for (int64_t c = 0; c < columns; ++c, ++k) {
        Bucket& b = table.Table[k];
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
    for (uint32_t i = 0; i < table.Count; ++i) {
      const float u = g.NextFloat();
      uint32_t j = i + static_cast<uint32_t>(static_cast<float>(table.Count - i) * u);
      j = std::min(j, table.Count - 1);  // a rounded-up product must not leave the table
      std::swap(table.Table[i], table.Table[j]);
    }

    uint32_t n = 0;
    ForEachHilbertCell(HilbertLevelFor(BucketSize), [&](int32_t x, int32_t y) {
      if (x >= BucketSize || y >= BucketSize || n >= table.PixelsPerBucket) return;
      table.PixelOrder[n++] = {static_cast<float>(x) * ifw, static_cast<float>(y) * ifh, x, y};
    });
  }
  NextBucket.store(0, std::memory_order_relaxed);
}

FilmFilter CameraSampler::MakeFilmFilter() const {
  FilmFilter f{};
  const float r = FilterRadius;
  float rp = (FilterType == 0 || FilterType == 1) ? r : gSettings.ReconstructionFilterDiameter * 0.5f;
  // An absurd diameter must not overflow the integer half-width.
  if (!(rp <= 65536.0f)) rp = 65536.0f;
  f.Type = FilterType;
  f.Radius = r;
  f.HalfWidth = static_cast<int32_t>(std::ceil(rp + 0.5f));
  f.BucketInnerLimit = BucketSize - f.HalfWidth - 1;
  for (int i = 0; i < 4; ++i) f.Footprint[i] = 2.0f * (rp + 0.5f) * Projection.InverseFullSize[i];
  f.Ratio = rp / r;
  f.SubKernels = UseSubKernels;
  f.Pure = InteractiveMode;
  return f;
}

void CameraSampler::SetupRenderTables() {
  if (!IsMainCamera) return;
  // Pure mode builds every sample's taps from its position; the centred set
  // is not used there.
  if (!InteractiveMode) BuildCentredTaps(FilterType, film_.Filter.Ratio);
  BuildFilmKernelBank();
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

RasterProjection CameraSampler::ProjectToRaster(const Float4&, float) const { return {}; }

LensProjection CameraSampler::ProjectThroughLens(const Float4&, const CameraRay&) const { return {}; }

RayInterval CameraSampler::ClipToFrustum(const Float4&, const Float4&, const CameraRay&, FrustumCaps,
                                         RayInterval) const {
  return {0.0f, 0.0f};
}

int32_t CameraSampler::RasterFlags(const Float4& raster) const {
  const float hw = static_cast<float>(FullWidth / 2);
  const float hh = static_cast<float>(FullHeight / 2);
  int32_t flags = 0;
  if (raster.x < -hw) flags |= kRasterLeft;
  if (raster.x > hw) flags |= kRasterRight;
  if (raster.y < -hh) flags |= kRasterAbove;
  if (raster.y > hh) flags |= kRasterBelow;
  return flags;
}

Float2 CameraSampler::GetPixelsPerRadian(float) const { return {0.0f, 0.0f}; }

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
  for (uint32_t i = 0; i < film_.Buckets.Count; ++i) film_.Buckets.Table[i].NextPixel = 0;
  NextBucket.store(0, std::memory_order_relaxed);
}

void CameraSampler::SetRegionWeights(int32_t x, int32_t y, int32_t w, int32_t h) {
  if ((w <= 0 || h <= 0) && !film_.Budget.Map) return;
  if (RenderWidth <= 0 || RenderHeight <= 0) return;
  // An empty update rectangle means the whole region.
  if (w <= 0) w = RenderWidth;
  if (h <= 0) h = RenderHeight;
  x = std::clamp(x, 0, RenderWidth - 1);
  y = std::clamp(y, 0, RenderHeight - 1);
  w = std::min(w, RenderWidth - x);
  h = std::min(h, RenderHeight - y);
  if (!film_.EnsureBudgetMap()) {
    AdaptiveMapActive = 0;
    return;
  }
  AdaptiveMapActive = 1;
  for (int32_t py = 0; py < RenderHeight; ++py) {
    const bool rowInside = py >= y && py < y + h;
    for (int32_t px = 0; px < RenderWidth; ++px) {
      const bool inside = rowInside && px >= x && px < x + w;
      film_.Budget.Map[film_.BudgetIndex(px, py)] = inside ? 4.0f : 0.25f;
    }
  }
}

// ---------------------------------------------------------------------------
// During a pass
// ---------------------------------------------------------------------------

void CameraSampler::MarkPixelsPending(int32_t x, int32_t y, int32_t size) {
  if (!film_.Budget.Map || size < 0) return;
  const int64_t h = size / 2;
  const int64_t x0 = std::max<int64_t>(int64_t{x} - h, 0), x1 = std::min<int64_t>(int64_t{x} + h, RenderWidth - 1);
  const int64_t y0 = std::max<int64_t>(int64_t{y} - h, 0), y1 = std::min<int64_t>(int64_t{y} + h, RenderHeight - 1);
  for (int64_t py = y0; py <= y1; ++py) {
    for (int64_t px = x0; px <= x1; ++px) {
      // Other threads read the map meanwhile: one whole 32-bit store.
      std::atomic_ref<float>(film_.Budget.Map[film_.BudgetIndex(static_cast<int32_t>(px), static_cast<int32_t>(py))])
          .store(kPendingWeight, std::memory_order_relaxed);
    }
  }
}

int32_t CameraSampler::PixelSampleCount(int32_t x, int32_t y, float uniform) {
  const int32_t limit = MaxSamplesPerPixel(*this);
  if (!film_.Budget.Map) return std::clamp(RaysPerPixel, 0, limit);
  std::atomic_ref<float> slot(film_.Budget.Map[film_.BudgetIndex(x, y)]);
  const float v = slot.load(std::memory_order_relaxed);
  if (v <= -kPendingLimit) return 1;
  if (v >= kPendingLimit) {
    // Pending: catch up to four times the plain rate, a burst at a time.
    const int64_t target = int64_t{4} * RaysPerPixel * (int64_t{PassIndex} + 1);
    const int64_t have = film_.Budget.Counts ? film_.Budget.Counts[film_.PixelIndex(x, y)] : 0;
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
  film_.AllocatePixelStatBuffers(on, a, b, bytes);
}

uint64_t CameraSampler::ImageFingerprint() const { return film_.ImageFingerprint(); }
