// The parallel part of a trace pass: camera batches through the kernel into
// the film, the shared builds of the pass's record trees, and the deferred
// paths resumed as short Metropolis chains over their camera samples.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/render/TraceKernel.h"
#include "VemoTracer/util/Octrees.h"
#include "VemoTracer/util/Random.h"
#include "platform/SpinLock.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"

namespace {

bool AllLanesZero(const Spectrum8& v) {
  return _mm256_movemask_ps(_mm256_cmp_ps(v.v, _mm256_setzero_ps(), _CMP_EQ_OQ)) == 0xff;
}

// Render-element kinds whose colour is clamped like the main image.
bool ClampedKind(int32_t kind) { return kind == 0 || kind == 4 || kind == 6 || kind == 7 || kind == 8; }

void WaitUntil(const std::atomic<int32_t>& counter, int32_t target, const RenderScheduler& s,
               bool (RenderScheduler::*finished)() const) {
  for (Backoff wait; counter.load(std::memory_order_acquire) < target && !(s.*finished)();) wait.Pause();
}

}  // namespace

// How one set of values goes to the film: the main image and every
// render element, each by the handling its channel asks for.
struct RenderScheduler::HandIn {
  CameraSampler* camera;
  const Film* film;
  int32_t channels;
  bool spectral;
  float clamp;

  void Colour(const CameraRay& ray, int32_t channel, Spectrum8 v, const Spectrum8& wavelengths, float w,
              bool clampIt, bool weightZero, bool bucketOwned, bool exact) const {
    if (weightZero || !AllLanesZero(v)) {
      v = _mm256_mul_ps(v.v, _mm256_set1_ps(w));
      if (clampIt) v = ClampSampleValue(v, clamp, spectral);
    }
    const SpectrumSample sample{v, wavelengths};
    camera->HandInSample(ray, channel, sample, bucketOwned, exact);
  }

  // `sums` are the element sums; w weights them (only where `weightAll` or
  // the sum is not zero for colour channels).
  void Elements(const CameraRay& ray, const Spectrum8* sums, const Spectrum8& wavelengths, float w, bool weightAll,
                const PathResult* coverage, bool bucketOwned, bool exact) const {
    for (int32_t j = 0; j < channels; ++j) {
      const FilmChannel* ch = film->Channel(j);
      if (!ch) continue;
      if (ch->IsSpectral) {
        Colour(ray, j, sums[j], wavelengths, w, ClampedKind(ch->Kind), weightAll, bucketOwned, exact);
      } else if (ch->IsTristimulus) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, sums[j].v);
        if (weightAll)
          for (int i = 0; i < 4; ++i) lanes[i] *= w;
        camera->HandInSampleXYZ(ray, j, lanes, bucketOwned, exact);
      } else if (ch->IsCryptomatte) {
        if (!coverage || ch->Kind < 22 || ch->Kind > 24) continue;
        const CryptomatteRecord& list = coverage->coverage[ch->Kind - 22];
        if (list.count > 0)
          camera->HandInIdList(ray, j, CryptomatteIdList{std::min(list.count, kCryptomatteRecordPairs), list.pairs},
                               true);
      } else {
        const float v = sums[j][0] * (weightAll ? w : 1.0f);
        camera->HandInValue(ray, j, v, bucketOwned, exact);
      }
    }
  }
};

RenderScheduler::HandIn RenderScheduler::MakeHandIn(const ThreadWorkspace* ws) const {
  CameraSampler* camera = Camera();
  return HandIn{camera, &camera->GetFilm(), ws->channelCount, ws->spectral != 0, gFrame.ClampAAScaled};
}

void RenderScheduler::HandInResult(ThreadWorkspace* ws, const CameraRay& ray, const PathResult& result) {
  const HandIn h = MakeHandIn(ws);
  const float w = ws->splitCount > 0 ? 1.0f / float(ws->splitCount) : 1.0f;
  h.Colour(ray, kMainImageChannel, result.main.radiance, result.main.wavelengths, w, true, false, true, false);
  h.Elements(ray, result.main.aovSums, result.main.wavelengths, w, false, &result, true, false);
}

void RenderScheduler::CalibrateSubpathBudget(int32_t b) {
  CameraSampler* camera = Camera();
  const RenderSettings& s = gSettings;
  const double g = double(std::max(s.NumEmitterSamples, 1)) * camera->RenderWidth * camera->RenderHeight;
  const double calls = double(stats_.path.subpathCalls);
  if (b == 0) {
    budget = SubpathBudget{};
    budget.lightSampleDensity = 0.1f;
  } else if (b == 1) {
    const double h = calls > 0 ? 0.1 * g / calls : 1.0;
    budget = SubpathBudget{};
    budget.lightSampleDensity = float((1.0 / h) * 0.1 * 0.25);
    ClearFilmBuffers(camera);
  } else if (b == 2) {
    const double c = s.CausticRate;
    const double q = std::sqrt(std::max(c, 0.0)) * g;
    const double S = double(stats_.path.surfaceChainSets);
    const double V = double(stats_.path.volumeChainSets);
    const double t = budget.lightSampleDensity > 0 ? calls / budget.lightSampleDensity : 0.0;
    double l = t > 0 ? q * 0.25 / t : 1.0;
    double L = 1, M = 1;
    if (S >= 1 && calls > 0) {
      const double r = (q / (l * t * S / calls) - 1.0) / 0.8 + 1.0 + 0.5;
      if (r >= 1) L = std::min(r, 16384.0);
    }
    if (V >= 1 && calls > 0) {
      const double r = (q / (2.0 * l * t * V / calls) - 1.0) / 0.8 + 1.0 + 0.5;
      if (r >= 1) M = std::min(r, 4096.0);
    }
    if (S > 0 && L < 512) {
      l = l * L / 512;
      if (V > 0) M = M / (L / 512);
      L = 512;
    }
    if (V > 0) {
      if (M < 128) {
        l = l * M / 128;
        if (S > 0) L = L / (M / 128);
        M = 128;
      } else {
        M = std::exp2(std::floor(std::log2(M)));
      }
    }
    budget.surfaceChainLength = int32_t(std::min(L, 16384.0 * 512));
    budget.volumeChainLength = int32_t(std::min(M, 4096.0 * 128));
    const int32_t chains = s.IndirectlyVisibleCaustics == 0 ? 1 : int32_t(s.CausticRateInd + 0.5f);
    budget.surfaceChainCount = budget.volumeChainCount = chains;
    budget.lightSampleDensity = float(l * std::sqrt(std::max(c, 0.0)));
    if (gSurfacePassRecords) gSurfacePassRecords->Clear(false);
    if (gMediumPassRecords) gMediumPassRecords->Clear(false);
    ClearFilmBuffers(camera);
    budget.subpathPassValue = (V > 0 && subpathValueSum_ > 0) ? float(V / subpathValueSum_) : 0.0f;
  }
}

void RenderScheduler::SetUpPass(JobNode* node) {
  CameraSampler* camera = Camera();
  TracePassWork& w = node->pass;
  if (passNumber == 6) camera->SortBucketsByTime();
  for (auto& f : treeFlags_) f.store(0);
  treeTicket_.store(0);
  if (gSettings.CausticUseParticles != 0 && gSettings.EnableCaustics > 0) CalibrateSubpathBudget(camera->GetPassIndex());
  for (std::atomic<int64_t>* s : {&stats_.cameraPaths, &stats_.pathsStarted, &stats_.raysCast, &stats_.passCameraPaths})
    s->store(0);
  stats_.path = PathStatistics{};
  passStart_ = platform::GetTimeSeconds();
  camera->SetPassInfo(passNumber, camera->GetFrameSeed(), 0, gFrame.FrameCounter);
  camera->ResetBuckets();
  // Stored last: a total above 0 tells the other threads the set-up is done.
  w.bucketTotal.store(std::max<int32_t>(int32_t(camera->GetFilm().Buckets.Count), 0));
}

void RenderScheduler::ReadHostAdjustments() {
  hostReadPass_ = passNumber;
  IVemoRenderCallback* callback = callback_;
  displayMode_.store(callback ? callback->GetDisplayMode() : 0);
  if (!callback) {
    toneAdjust_ = DefaultToneAdjust();
    return;
  }
  const ToneAdjust before = toneAdjust_;
  ToneAdjust adjust = toneAdjust_;
  if (!callback->GetToneAdjustments(&adjust)) return;
  ApplyToneAdjust(adjust);
  const bool pulled = callback->PullSettingsChanges(&toneSettings_);
  if (pulled || std::memcmp(&before, &adjust, sizeof(ToneAdjust)) != 0) {
    CopyToneSettings(gSettings.ToneOperator, toneSettings_);
    Camera()->PostProcess(toneSettings_);
    shownDisplayMode_ = INT32_MAX;
  }
}

bool RenderScheduler::AppendDeferred(const DeferredPathRecord& record) {
  platform::SpinAcquire(deferredLock_);
  if (deferredCount_ == deferredCapacity_) {
    const uint64_t capacity = std::max<uint64_t>(2 * deferredCapacity_, kDeferredListStartCapacity);
    auto* grown = static_cast<DeferredPathRecord*>(platform::VirtualAllocCommit(capacity * sizeof(DeferredPathRecord)));
    if (!grown) {
      platform::SpinRelease(deferredLock_);
      return false;
    }
    if (deferredCount_) std::memcpy(static_cast<void*>(grown), deferredPaths_, deferredCount_ * sizeof(DeferredPathRecord));
    platform::VirtualRelease(deferredPaths_);
    deferredPaths_ = grown;
    deferredCapacity_ = capacity;
  }
  deferredPaths_[deferredCount_++].Copy(record);
  platform::SpinRelease(deferredLock_);
  return true;
}

void RenderScheduler::TraceBatches(JobNode* node, ThreadWorkspace* ws, PathState& path, int32_t thread,
                                   bool interactive, bool postEffects, ThreadPassSums& sums) {
  (void)node;
  CameraSampler* camera = Camera();
  const int32_t channels = ws->channelCount;
  const uint32_t allSplits = (1u << std::clamp(ws->splitCount, 1, kMaxGiSplits)) - 1u;
  const bool timed = passNumber == 5;
  Bucket* slot = nullptr;
  Bucket* last = nullptr;
  while (!Finished()) {
    const int32_t count = camera->TraceBucket(ws->rays.Rays, kRayBatchCapacity, &slot, &ws->batchSideOutput);
    if (slot && slot != last) {
      ++sums.buckets;
      last = slot;
    }
    if (count <= 0) {
      if (!slot) break;
      slot = nullptr;
      CheckUserAbort(passNumber > 0, thread, postEffects, interactive);
      continue;
    }
    const double batchStart = timed ? platform::GetTimeSeconds() : 0.0;
    PathResult& result = ws->results[0];
    for (int32_t j = 0; j < count; ++j) {
      const CameraRay& ray = ws->rays.Rays[j];
      path.Start(ray, allSplits, channels);
      result.Clear(channels);
      DispatchTraceKernel(path, result, true);
      sums.raysCast += ws->passRayCount;
      if (result.caustic.deferredMark == 1) {
        DeferredPathRecord& d = ws->deferredSlot;
        d.ray = ray;
        d.causticBlock = result.caustic;
        d.mainBlock = result.main;
        d.eventBits = result.eventBits;
        d.resultFlags = result.resultFlags & ~kResultPixelMark;
        d.chainValue = result.caustic.chainValue;
        // A path that cannot wait for the trees goes to the film as it is.
        if (!AppendDeferred(d)) {
          HandInResult(ws, ray, result);
          const HandIn h = MakeHandIn(ws);
          const float w = ws->splitCount > 0 ? 1.0f / float(ws->splitCount) : 1.0f;
          h.Colour(ray, kMainImageChannel, result.caustic.causticRadiance, result.caustic.wavelengths, w, true, false,
                   false, true);
        }
      } else {
        HandInResult(ws, ray, result);
        if (result.resultFlags & kResultPixelMark) {
          DeferredPathRecord& d = ws->deferredSlot;
          d.ray = ray;
          d.eventBits = result.eventBits;
          d.resultFlags = result.resultFlags;
          if (!AppendDeferred(d)) camera->MarkPixelsPending(ray.pixelCol, ray.pixelRow, 3);
        }
      }
      sums.path.Add(result.stats);
      if ((j & 31) == 31) CheckUserAbort(passNumber > 0, thread, postEffects, interactive);
    }
    if (timed) camera->AddPassTime(slot, float(platform::GetTimeSeconds() - batchStart));
    sums.cameraPaths += count;
    sums.pathsStarted += count;
  }
}

void RenderScheduler::BuildPassTrees(ThreadWorkspace* ws) {
  const bool on = ws->passTrees != 0;
  auto anyRecords = [](const PassRecordBufferChain* c) {
    for (; c; c = c->next)
      if (c->buffer && c->buffer->count) return true;
    return false;
  };
  auto anySpheres = [](const SphereBufferChain* c) {
    for (; c; c = c->next)
      if (c->buffer && c->buffer->count) return true;
    return false;
  };
  auto start = [&](int r) {
    bool ok = false;
    if (on && !Finished()) {
      if (r == 0) ok = gSphereOctree && anySpheres(sphereLists_) && gSphereOctree->BeginBuild(sphereLists_);
      if (r == 1)
        ok = gSurfacePassRecords && anyRecords(surfaceRecordLists_) &&
             gSurfacePassRecords->BeginBuild(surfaceRecordLists_);
      if (r == 2)
        ok = gMediumPassRecords && anyRecords(mediumRecordLists_) && gMediumPassRecords->BeginBuild(mediumRecordLists_);
    }
    treeFlags_[r].store(ok ? kTreeBuilding : kTreeNothing, std::memory_order_release);
  };
  auto claim = [&](int r) {
    uint8_t expected = kTreeUnclaimed;
    return treeFlags_[r].compare_exchange_strong(expected, kTreeStarting);
  };
  // The builds start among the threads that are here: the first three to
  // arrive start one each, and a thread that finds a build unstarted starts
  // it itself, so a small team never waits for a thread that did not join.
  const int32_t ticket = treeTicket_.fetch_add(1);
  if (ticket < 3 && claim(ticket)) start(ticket);
  for (int r = 0; r < 3; ++r) {
    for (Backoff wait;;) {
      const uint8_t f = treeFlags_[r].load(std::memory_order_acquire);
      if (f >= kTreeBuilding || Finished()) break;
      if (f == kTreeUnclaimed && claim(r)) {
        start(r);
        break;
      }
      wait.Pause();
    }
    if (treeFlags_[r].load(std::memory_order_acquire) != kTreeBuilding || Finished()) continue;
    if (r == 0) gSphereOctree->BuildWorker();
    if (r == 1) gSurfacePassRecords->BuildWorker();
    if (r == 2) gMediumPassRecords->BuildWorker();
  }
}

void RenderScheduler::RunDeferredPhase(JobNode* node, ThreadWorkspace* ws, PathState& path, int32_t thread,
                                       bool interactive, bool postEffects, ThreadPassSums& sums) {
  TracePassWork& w = node->pass;
  CameraSampler* camera = Camera();
  platform::SpinAcquire(w.deferredSetupLock);
  if (!w.deferredReady.load()) {
    // Every thread has left its batches, so no record is appended any more;
    // only the first thread here reads the count (the last one clears it).
    const uint64_t total = deferredCount_;
    if (total > 0) {
      uint64_t pathRecords = 0;
      for (uint64_t i = 0; i < total; ++i) pathRecords += deferredPaths_[i].IsPixelMark() ? 0 : 1;
      w.nextDeferred.store(0);
      w.deferredDone.store(0);
      w.deferredTotal = int32_t(std::min<uint64_t>(total, INT32_MAX));
      const double perPath =
          pathRecords ? double(pathsSinceDeferred_.load()) * 0.25 / double(pathRecords) : double(kMinChainBudget);
      w.chainBudget = int32_t(std::clamp(perPath, double(kMinChainBudget), double(INT32_MAX)));
    }
    w.deferredReady.store(1);
  }
  platform::SpinRelease(w.deferredSetupLock);
  const int32_t deferredTotal = w.deferredTotal;
  if (deferredTotal == 0) return;

  ws->deferredPhase = 1;
  int32_t handled = 0;
  while (!Finished()) {
    CheckUserAbort(passNumber > 0, thread, postEffects, interactive);
    const int32_t i = w.nextDeferred.fetch_add(1);
    if (i >= deferredTotal) break;
    const DeferredPathRecord& record = deferredPaths_[i];
    if (record.IsPixelMark()) camera->MarkPixelsPending(record.ray.pixelCol, record.ray.pixelRow, 3);
    else ResumeDeferredPath(record, ws, &sums.raysCast, &sums.pathsStarted, path, w.chainBudget);
    ++handled;
  }
  w.deferredDone.fetch_add(handled);
  WaitUntil(w.deferredDone, deferredTotal, *this, &RenderScheduler::Finished);
  platform::SpinAcquire(deferredLock_);
  deferredCount_ = 0;
  platform::SpinRelease(deferredLock_);
  pathsSinceDeferred_.store(0);
  ws->deferredPhase = 0;
}

void RenderScheduler::RunPass(JobNode* node, ThreadWorkspace* ws, int32_t thread, bool interactive) {
  TracePassWork& w = node->pass;
  platform::SpinAcquire(node->lock);
  if (node->done) {
    platform::SpinRelease(node->lock);
    return;
  }
  node->active.fetch_add(1);
  platform::SpinRelease(node->lock);

  // Only the claiming thread gets here before the job is open.
  platform::SpinAcquire(node->lock);
  const bool setUp = !node->open;
  platform::SpinRelease(node->lock);
  if (setUp) SetUpPass(node);
  platform::SpinAcquire(node->lock);
  node->open = 1;
  platform::SpinRelease(node->lock);

  for (Backoff wait; displayGate_.load(std::memory_order_acquire) == 0 && !Finished();) wait.Pause();
  if (Finished()) {
    node->active.fetch_sub(1);
    return;
  }
  if (thread == 0) ReadHostAdjustments();

  CameraSampler* camera = Camera();
  ws->InitFlags(thread, camera);
  PathState& path = ws->pathRecords[0];
  path.Init(ws);

  const RenderSettings& s = gSettings;
  const int32_t phases = std::max(s.NumberAdaptationPhases, 1);
  if (trainingPhase >= 1) ws->emitterAdaptation = ws->pathAdaptation = 0;
  if (!ws->pathAdaptation) ws->volumePathAdaptation = 0;
  ws->trainedGuides = s.PathAdaptation > 0 && trainingPhase > 1 - phases;
  ws->trainedVolumeGuides = ws->trainedGuides && s.PathAdaptationVolume > 0;
  if (ws->emitterAdaptation || ws->pathAdaptation) ws->splitCount = 1;
  ws->surfaceChainCount = budget.surfaceChainCount;
  ws->volumeChainCount = budget.volumeChainCount;
  ws->surfaceChainLength = budget.surfaceChainLength;
  ws->volumeChainLength = budget.volumeChainLength;
  ws->lightSampleDensity = budget.lightSampleDensity;
  ws->subpathPassValue = budget.subpathPassValue;
  ws->ClearRecordLists(true);

  const ToneSettings& t = toneSettings_;
  const bool postEffects = t.ApplyExposure || t.ApplyWhiteBalanceByKelvin || t.ApplyGreenMagentaTint ||
                           t.ApplyTintRGB || t.ApplyVignette || t.ApplyHighlightCompress || t.ApplyGlow ||
                           t.ApplyGlare || t.ApplySaturation || t.ApplyContrast || t.ApplyCurvesRGB || t.ApplyLUT;

  ThreadPassSums sums;
  w.tracing.fetch_add(1);
  TraceBatches(node, ws, path, thread, interactive, postEffects, sums);

  stats_.cameraPaths.fetch_add(sums.cameraPaths);
  stats_.passCameraPaths.fetch_add(sums.cameraPaths);
  pathsSinceDeferred_.fetch_add(sums.cameraPaths);
  platform::SpinAcquire(statisticsLock_);
  stats_.path.Add(sums.path);
  subpathValueSum_ += sums.path.subpathValue;
  platform::SpinRelease(statisticsLock_);
  camera->AddRayCount(uint64_t(std::max<int64_t>(sums.path.subpathCalls, 0)));
  w.bucketsDone.fetch_add(int32_t(sums.buckets));
  w.tracing.fetch_sub(1);

  // Every batch is traced once no thread is inside its batch loop: a thread
  // leaves it only when the camera has no bucket left, and one that joins
  // later finds none. Counting buckets instead would wait for ever on a
  // camera that hands out fewer buckets than it has.
  for (Backoff wait; w.tracing.load(std::memory_order_acquire) != 0 && !Finished();) wait.Pause();
  BuildPassTrees(ws);
  RunDeferredPhase(node, ws, path, thread, interactive, postEffects, sums);

  samplesSum_.fetch_add(sums.path.splatCount + sums.pathsStarted);
  stats_.pathsStarted.fetch_add(sums.pathsStarted);
  stats_.raysCast.fetch_add(sums.raysCast);
  AddAdaptationCounts(ws->adaptationCounts);
  if (sums.pathsStarted > 0) renderSampled_ = true;

  CheckUserAbort(passNumber > 0, thread, postEffects, interactive);
  if (abortState_.load() != 0) {
    stopRequested.store(1);
    finished.store(1);
  }
  platform::SpinAcquire(node->lock);
  node->done = 1;
  node->active.fetch_sub(1);
  platform::SpinRelease(node->lock);
}

void RenderScheduler::HandInCaustic(ThreadWorkspace* ws, const CameraRay& stateRay, const PathResult& state, float x,
                                    int32_t k, int32_t budget) {
  if (!(state.resultFlags & kResultCaustic)) return;
  CameraSampler* camera = Camera();
  camera->MarkPixelsPending(stateRay.pixelCol, stateRay.pixelRow, 3);
  const HandIn h = MakeHandIn(ws);
  const int32_t n = std::max(ws->splitCount, 1);
  const float wb = 1.0f / float(n) / float(budget);
  CameraRay ray = stateRay;
  ray.sampleScale = x * float(k) / (float(n) * float(budget));
  h.Colour(ray, kMainImageChannel, state.caustic.causticRadiance, state.caustic.wavelengths, x * wb, true, true, false,
           true);
  h.Elements(ray, state.caustic.causticAovSums, state.caustic.wavelengths, x * wb, true, nullptr, false, true);
}

void RenderScheduler::ResumeDeferredPath(const DeferredPathRecord& R, ThreadWorkspace* ws, int64_t* raysCast,
                                         int64_t* pathsStarted, PathState& path, int32_t budget) {
  CameraSampler* camera = Camera();
  budget = std::max(budget, 1);
  const int32_t left = camera->RegionX, top = camera->RegionY;
  const int32_t width = camera->RenderWidth, height = camera->RenderHeight;
  const int32_t k = std::popcount(R.causticBlock.deferredSplits);
  const int32_t n = ws->splitCount;
  const float w = n > 0 ? 1.0f / float(n) : 1.0f;
  const int32_t channels = ws->channelCount;

  // Splits that finished during the camera pass go in as they are.
  if (n > k) {
    CameraRay& r0 = ws->rays.Rays[0];
    r0 = R.ray;
    r0.sampleScale = float(n - k) * w;
    const HandIn h = MakeHandIn(ws);
    h.Colour(r0, kMainImageChannel, R.mainBlock.radiance, R.mainBlock.wavelengths, w, true, true, false, false);
    h.Elements(r0, R.mainBlock.aovSums, R.mainBlock.wavelengths, w, true, nullptr, false, false);
  }

  SplitMix64 seeder{R.ray.rngStartState[0]};
  Xoroshiro128Plus rng{seeder.Next(), seeder.Next()};
  const float signA = rng.NextFloat() < 0.5f ? -1.0f : 1.0f;
  const float signB = rng.NextFloat() < 0.5f ? -1.0f : 1.0f;
  float axis[2][2] = {{signA, 0.0f}, {0.0f, signB}};

  float offX = 0, offY = 0, timeOff = 0, lensX = 0, lensY = 0;
  PathResult* current = &ws->results[0];
  PathResult* proposal = &ws->results[1];
  CameraRay* currentRay = &ws->rays.Rays[0];
  CameraRay* proposalRay = &ws->rays.Rays[1];
  float f = R.chainValue;
  float s = 1.0f;
  float carried = 0.0f;
  bool valid = false;

  auto gaussian = [&](float u, float v, float* g1, float* g2) {
    const float l = u < 1e-30f ? -69.07755f : std::log(u);
    const float r = std::sqrt(-2.0f * l);
    *g1 = r * std::cos(6.2831853f * v);
    *g2 = r * std::sin(6.2831853f * v);
  };

  for (int32_t i = 0; i < budget; ++i) {
    if (cancelLogged_) break;
    if (i % 1024 == 1023) CheckUserAbort(false, ws->threadIndex, false, false);
    float pX = offX, pY = offY, pT = timeOff, pLx = lensX, pLy = lensY;
    int axisUsed = -1;
    if (i > 0) {
      const float u = rng.NextFloat();
      float u1;
      if (u < 0.5f) axisUsed = 0, u1 = 2.0f * u;
      else axisUsed = 1, u1 = 2.0f * (u - 0.5f);
      const float v = rng.NextFloat();
      float g1, g2;
      gaussian(u1, v, &g1, &g2);
      pX += std::fabs(10.0f * g1) * axis[axisUsed][0];
      pY += std::fabs(10.0f * g1) * axis[axisUsed][1];
      if (ws->motionBlur) {
        const float t = timeOff + 0.005f * g2;
        pT = t - std::floor(t);
      }
      if (ws->depthOfField) {
        const float u2 = rng.NextFloat(), v2 = rng.NextFloat();
        float h1, h2;
        gaussian(u2, v2, &h1, &h2);
        pLx += 0.02f * h1;
        pLy += 0.02f * h2;
      }
    }
    // A bias keeps the floor right for negative positions.
    const int32_t px = int32_t(std::floor(double(R.ray.pixelCol) + 0.5 + pX + 100000.0)) - 100000;
    const int32_t py = int32_t(std::floor(double(R.ray.pixelRow) + 0.5 + pY + 100000.0)) - 100000;
    bool proposalValid = false;
    float proposalValue = 0.0f;
    if (px >= left && px < left + width && py >= top && py < top + height) {
      const FixedSampleRecord fixed{pX, pY, pLx, pLy, pT, 0.0f, 0.0f, 0.0f, {}};
      if (camera->TracePixel(R.ray, proposalRay, &ws->pixelSideOutput, fixed, nullptr)) {
        path.Start(*proposalRay, R.causticBlock.deferredSplits, channels);
        proposal->Clear(channels);
        proposal->caustic.recordWeight = 1.0f / float(budget);
        DispatchTraceKernel(path, *proposal, false);
        *raysCast += ws->passRayCount;
        *pathsStarted += 1;
        proposalValue = proposal->caustic.chainValue;
        proposalValid =
            (proposal->resultFlags & kResultAnyEvent) && (proposal->eventBits & R.eventBits) == R.eventBits;
      }
    }
    float a = 0.0f;
    if (proposalValid) a = f > 0.0f ? std::min(proposalValue / f, 1.0f) : 1.0f;
    const bool accepted = proposalValid && (a >= 1.0f || rng.NextFloat() < a);
    if (!accepted) {
      carried += 1.0f - a;
      if (axisUsed >= 0) {
        axis[axisUsed][0] = -axis[axisUsed][0];
        axis[axisUsed][1] = -axis[axisUsed][1];
      }
      // The proposal is weighted on its own scale, as it would be had it
      // been accepted: R's value over the proposal's.
      if (a > 0.0f && proposalValue > 0.0f)
        HandInCaustic(ws, *proposalRay, *proposal, std::min(4.0f, a) * s * f / proposalValue, k, budget);
    } else {
      if (valid && carried + 1.0f - a > 0.0f)
        HandInCaustic(ws, *currentRay, *current, std::min(4.0f, carried + 1.0f - a) * s, k, budget);
      std::swap(current, proposal);
      std::swap(currentRay, proposalRay);
      offX = pX, offY = pY, timeOff = pT, lensX = pLx, lensY = pLy;
      if (proposalValue > 0.0f) s = s * f / proposalValue;
      f = proposalValue;
      carried = a;
      valid = true;
    }
  }
  if (valid && carried > 0.0f) HandInCaustic(ws, *currentRay, *current, std::min(4.0f, carried) * s, k, budget);
}
