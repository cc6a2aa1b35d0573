#include "VemoTracer/film/FinalImageJob.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/FireflyRemoval.h"
#include "VemoTracer/film/PostEffects.h"
#include "VemoTracer/film/PostProcess.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"

FinalImageJobHooks* gFinalImageJobHooks = nullptr;

namespace {

enum : int32_t {
  kStageFirefly = 0,
  kStageResolve = 1,
  kStageGlowRows = 2,
  kStageGlowColumns = 3,
  kStageGlare = 4,
  kStageHostMapping = 5,
  kStageTone = 6,
  kStageSharpenRows = 7,
  kStageSharpenColumns = 8,
  kStageSharpenCombine = 9,
  kStageAlbedo = 10,
  kStageNormal = 11,
  kStageDenoise = 12,
  kStageBlend = 13,
  kStageDone = 14,
};

// Busy-wait with a pause, giving the processor away once the wait grows, so
// that waiting threads do not starve the one doing a long item.
inline void Backoff(uint32_t& spins) {
  if (++spins < 64) {
    _mm_pause();
  } else {
    std::this_thread::yield();
  }
}

void LockJob(FinalImageJob& job) {
  uint32_t spins = 0;
  for (;;) {
    if (job.Lock.load(std::memory_order_relaxed) == 0 && job.Lock.exchange(1, std::memory_order_acquire) == 0)
      return;
    Backoff(spins);
  }
}

void UnlockJob(FinalImageJob& job) { job.Lock.store(0, std::memory_order_release); }

void CallDenoiserSetup(FinalImageJob& job) {
  if (gFinalImageJobHooks && gFinalImageJobHooks->DenoiserSetup) {
    gFinalImageJobHooks->DenoiserSetup(job);
  } else {
    DenoiserSetup(job);
  }
}

void CallDenoiserRun(FinalImageJob& job) {
  if (gFinalImageJobHooks && gFinalImageJobHooks->DenoiserRun) {
    gFinalImageJobHooks->DenoiserRun(job);
  } else {
    DenoiserRun(job);
  }
}

void CallDenoiserRelease(FinalImageJob& job) {
  if (gFinalImageJobHooks && gFinalImageJobHooks->DenoiserRelease) {
    gFinalImageJobHooks->DenoiserRelease(job);
  } else {
    DenoiserRelease(job);
  }
}

// Everything the job holds goes back; the state flags are the caller's.
void FreeJobResources(FinalImageJob& job) {
  CallDenoiserRelease(job);
  job.Device = job.Filter = nullptr;
  job.ColorBuffer = job.OutputBuffer = job.AlbedoBuffer = job.NormalBuffer = nullptr;
  job.ColorPixels = job.OutputPixels = job.AlbedoPixels = job.NormalPixels = nullptr;
  job.DenoisePending.store(0, std::memory_order_relaxed);
  PoolFreeIfAny(job.Image);
  PoolFreeIfAny(job.Copy);
  PoolFreeIfAny(job.Scratch);
  platform::VirtualRelease(job.FireflyPrimary);
  platform::VirtualRelease(job.FireflyCaustic);
  job.Image = job.Copy = job.Scratch = nullptr;
  job.FireflyPrimary = job.FireflyCaustic = nullptr;
  job.FireflyBytes = 0;
}

int32_t ItemsOf(const FinalImageJob& job, int32_t stage) {
  switch (stage) {
    case kStageFirefly:
      return job.Sampler ? static_cast<int32_t>(std::min<uint32_t>(job.Sampler->Buckets.Count, INT32_MAX)) : 0;
    case kStageGlowColumns:
    case kStageSharpenColumns:
      return job.Width;
    case kStageDenoise:
      return 1;
    case kStageDone:
      return 0;
    default:
      return job.Height;
  }
}

int32_t DenoiseBranch(const FinalImageJob& job) {
  if (job.DenoiseDevice > 4) return kStageDone;
  if (job.AlbedoPixels) return kStageAlbedo;
  if (job.NormalPixels) return kStageNormal;
  return kStageDenoise;
}

int32_t NextStage(const FinalImageJob& job, int32_t stage) {
  const auto after6 = [&] { return job.DoSharpen ? kStageSharpenRows : DenoiseBranch(job); };
  const auto after5 = [&] { return job.ToneType != 0 ? kStageTone : after6(); };
  const auto after4 = [&] { return job.HostColorMapping ? kStageHostMapping : after5(); };
  const auto after3 = [&] { return job.DoGlare ? kStageGlare : after4(); };
  switch (stage) {
    case kStageFirefly: return kStageResolve;
    case kStageResolve: return job.DoGlow ? kStageGlowRows : after3();
    case kStageGlowRows: return kStageGlowColumns;
    case kStageGlowColumns: return after3();
    case kStageGlare: return after4();
    case kStageHostMapping: return after5();
    case kStageTone: return after6();
    case kStageSharpenRows: return kStageSharpenColumns;
    case kStageSharpenColumns: return kStageSharpenCombine;
    case kStageSharpenCombine: return DenoiseBranch(job);
    case kStageAlbedo: return job.NormalPixels ? kStageNormal : kStageDenoise;
    case kStageNormal: return kStageDenoise;
    case kStageDenoise: return kStageBlend;
    default: return kStageDone;
  }
}

// Lock held. A stage without items is passed straight on: nobody would
// take its last item, so the job would never move again.
void EnterStage(FinalImageJob& job, int32_t stage) {
  for (;;) {
    job.Stage = stage;
    job.ItemCount = ItemsOf(job, stage);
    job.NextItem = 0;
    job.FinishedItems.store(0, std::memory_order_relaxed);
    job.DenoiseClaimed = 0;
    if (gFinalImageJobHooks && gFinalImageJobHooks->StageEntered)
      gFinalImageJobHooks->StageEntered(job, stage, gFinalImageJobHooks->Context);
    if (stage == kStageDone) {
      job.Done.store(1, std::memory_order_release);
      return;
    }
    if (job.ItemCount > 0) return;
    stage = NextStage(job, stage);
  }
}

inline float* PictureRow(float* picture, const FinalImageJob& job, int32_t row) {
  return picture + static_cast<size_t>(row) * static_cast<size_t>(job.RowStride) * 4;
}

void ResolveInto(const FinalImageJob& job, float* out, int32_t channel, int32_t row, const float* primaryFirefly,
                 const float* causticFirefly, bool colorGain, int32_t type) {
  const auto resolve = job.SpectralFilm ? ResolveRows : ResolveRowsAlt;
  ResolveOptions o;
  o.FirstEye = job.FirstEye != 0;
  o.UsePrimary = job.UsePrimary != 0;
  o.UseCaustic = job.UseCaustic != 0;
  o.PrimaryFirefly = primaryFirefly;
  o.CausticFirefly = causticFirefly;
  o.ApplyColorGain = colorGain;
  o.FinishingType = type;
  resolve(*job.Sampler, out, channel, row, o);
}

void BlendRow(const FinalImageJob& job, int32_t row) {
  float* image = PictureRow(job.Image, job, row);
  const float* denoised = PictureRow(job.Copy, job, row);
  const __m256 a = _mm256_set1_ps(job.BlendAmount);
  const size_t floats = static_cast<size_t>(job.Width) * 4;
  size_t j = 0;
  for (; j + 8 <= floats; j += 8) {
    const __m256 i = _mm256_loadu_ps(image + j);
    _mm256_storeu_ps(image + j, _mm256_fmadd_ps(_mm256_sub_ps(_mm256_loadu_ps(denoised + j), i), a, i));
  }
  if (j < floats) {
    const __m128 i = _mm_loadu_ps(image + j);
    _mm_storeu_ps(image + j, _mm_fmadd_ps(_mm_sub_ps(_mm_loadu_ps(denoised + j), i), _mm256_castps256_ps128(a), i));
  }
}

void DoItem(FinalImageJob& job, IVemoRenderCallback* callback, int32_t stage, int32_t i) {
  Film& film = *job.Sampler;
  switch (stage) {
    case kStageFirefly: {
      const uint32_t bucket = static_cast<uint32_t>(i);
      if (job.FireflyPrimary) RemovePrimaryFireflies(film, job.FireflyPrimary, kMainImageChannel, bucket, job.FirstEye != 0);
      if (job.FireflyCaustic) RemoveCausticFireflies(film, job.FireflyCaustic, kMainImageChannel, bucket, job.FirstEye != 0);
      break;
    }
    case kStageResolve: {
      float* row = PictureRow(job.Image, job, i);
      ResolveInto(job, row, kMainImageChannel, i, static_cast<const float*>(job.FireflyPrimary),
                  static_cast<const float*>(job.FireflyCaustic), true, job.ResolveType);
      // The row padding is defined too: the picture leaves the job whole.
      const size_t used = static_cast<size_t>(job.Width) * 4;
      const size_t pad = (static_cast<size_t>(job.RowStride) - job.Width) * 4 * sizeof(float);
      std::memset(row + used, 0, pad);
      if (job.DoEffects && job.Copy) {
        float* copy = PictureRow(job.Copy, job, i);
        std::memcpy(copy, row, used * sizeof(float));
        std::memset(copy + used, 0, pad);
      }
      break;
    }
    case kStageGlowRows:
      GlowRowPass(film, job.Scratch, job.Copy, i, job.RowStride, job.PaddedHeight);
      break;
    case kStageGlowColumns:
      GlowColumnPass(film, job.Image, job.Scratch, i, job.RowStride, job.PaddedHeight, job.GlowType);
      break;
    case kStageGlare:
      GlareRowPass(film, PictureRow(job.Image, job, i), job.Copy, i, job.RowStride, job.GlareType);
      break;
    case kStageHostMapping:
      callback->MapColors(PictureRow(job.Image, job, i), job.Width);
      break;
    case kStageTone:
      FinishRow(film, PictureRow(job.Image, job, i), i, job.ToneType);
      break;
    case kStageSharpenRows:
      SharpenRowPass(film, job.Copy, job.Image, i, job.RowStride, job.PaddedHeight);
      break;
    case kStageSharpenColumns:
      SharpenColumnPass(film, job.Scratch, job.Copy, i, job.RowStride, job.PaddedHeight);
      break;
    case kStageSharpenCombine:
      SharpenCombineRow(film, PictureRow(job.Image, job, i), PictureRow(job.Scratch, job, i), job.SharpenType);
      break;
    case kStageAlbedo:
      if (job.AlbedoPixels)
        ResolveInto(job, PictureRow(job.AlbedoPixels, job, i), job.AlbedoChannel, i, nullptr, nullptr, false, 0);
      break;
    case kStageNormal:
      if (job.NormalPixels)
        ReadChannelRow(film, PictureRow(job.NormalPixels, job, i), job.NormalChannel, i, true, job.FirstEye != 0);
      break;
    case kStageBlend:
      if (job.Copy) BlendRow(job, i);
      break;
    default:
      break;
  }
}

// One step as the given thread; true when an item was taken.
bool StepJob(FinalImageJob& job, IVemoRenderCallback* callback, int32_t thread) {
  if (!callback || job.Failed.load(std::memory_order_acquire) || job.Done.load(std::memory_order_acquire))
    return false;
  LockJob(job);
  const int32_t stage = job.Stage, item = job.NextItem, count = job.ItemCount;
  bool taken;
  bool runsDenoiser = false;
  if (stage == kStageDenoise) {
    // Every thread takes a share of the single run; one thread 0 runs it,
    // the others wait for it.
    taken = true;
    if (thread == 0 && !job.DenoiseClaimed) runsDenoiser = true, job.DenoiseClaimed = 1;
  } else {
    taken = item < count && stage != kStageDone && (stage != kStageHostMapping || thread == 0);
  }
  if (taken) job.NextItem = item + 1;
  UnlockJob(job);
  if (!taken) return false;

  if (stage == kStageDenoise) {
    if (!runsDenoiser) {
      uint32_t spins = 0;
      while (job.DenoisePending.load(std::memory_order_acquire) != 0) Backoff(spins);
      return true;
    }
    CallDenoiserRun(job);
    job.DenoisePending.store(0, std::memory_order_release);
  } else {
    DoItem(job, callback, stage, item);
    job.FinishedItems.fetch_add(1, std::memory_order_acq_rel);
    if (item != count - 1) return true;
    uint32_t spins = 0;
    while (job.FinishedItems.load(std::memory_order_acquire) != count) Backoff(spins);
  }
  LockJob(job);
  EnterStage(job, NextStage(job, stage));
  UnlockJob(job);
  return true;
}

// Every thread of the run steps the job until it is done.
void DenoiseWorker(FinalImageJob& job, IVemoRenderCallback* callback, int32_t thread) {
  uint32_t spins = 0;
  while (!job.Done.load(std::memory_order_acquire) && !job.Failed.load(std::memory_order_acquire)) {
    if (StepJob(job, callback, thread)) {
      spins = 0;
    } else {
      Backoff(spins);
    }
  }
}

void SendRows(const FinalImageJob& job, IVemoRenderCallback* callback, const float* picture, int32_t stride) {
  const int32_t count = job.Width - 2 * job.Border;
  if (count > 0) {
    for (int32_t row = job.Border; row < job.Height - job.Border; ++row) {
      const float* pixels = picture + (static_cast<size_t>(row) * static_cast<size_t>(stride) + job.Border) * 4;
      callback->PutPixels(job.RegionX, job.RegionY + row - job.Border, count, pixels, false);
    }
  }
  callback->RefreshDisplay();
}

}  // namespace

void InitFinalImageJob(FinalImageJob& job, Film* sampler) {
  job.Sampler = sampler;
  job.Image = job.Copy = job.Scratch = nullptr;
  job.FireflyPrimary = job.FireflyCaustic = nullptr;
  job.AlbedoPixels = job.NormalPixels = job.ColorPixels = job.OutputPixels = nullptr;
  job.Device = job.Filter = nullptr;
  job.ColorBuffer = job.OutputBuffer = job.AlbedoBuffer = job.NormalBuffer = nullptr;
  job.FireflyBytes = 0;
  job.Stage = kStageDone;
  job.NextItem = job.ItemCount = 0;
  job.FinishedItems.store(0, std::memory_order_relaxed);
  job.Lock.store(0, std::memory_order_relaxed);
  job.DenoiseDevice = kNoDenoiseDevice;
  job.DenoiseClaimed = 0;
  ReleaseFinalImageJob(job);
}

namespace {

void ReleaseLocked(FinalImageJob& job) {
  FreeJobResources(job);
  job.Failed.store(1, std::memory_order_release);
  job.Done.store(0, std::memory_order_release);
}

}  // namespace

// Release and set-up hold the lock, so that they are ordered after every
// step an earlier run's threads made (the steps leave the job's fields
// only through that lock).
void ReleaseFinalImageJob(FinalImageJob& job) {
  LockJob(job);
  ReleaseLocked(job);
  UnlockJob(job);
}

int32_t BeginFinalImageJob(FinalImageJob& job, Film& film, const FinalImageJobParams& p) {
  LockJob(job);
  ReleaseLocked(job);
  job.Threads = p.Threads;
  job.SpectralFilm = gFrame.SpectralMode != 0;
  job.Sampler = &film;
  job.Done.store(0, std::memory_order_relaxed);
  job.Failed.store(0, std::memory_order_relaxed);
  job.FirstEye = p.FirstEye != 0;
  job.HighQuality = p.HighQuality != 0;
  job.AlbedoChannel = job.NormalChannel = -1;

  job.RegionX = film.RegionX, job.RegionY = film.RegionY, job.Width = film.FilmWidth, job.Height = film.FilmHeight;
  job.ImageWidth = film.ImageWidth, job.ImageHeight = film.ImageHeight, job.Border = film.Border;
  const PostProcessBlock& block = film.ColorBlock;

  job.UsePrimary = p.PrimaryLight != 0;
  job.UseCaustic = p.CausticLight != 0;
  if (p.FireflyBuffers) {
    int32_t enabled = 0;
    void* primary = nullptr;
    void* caustic = nullptr;
    uint64_t bytes = 0;
    film.AllocatePixelStatBuffers(&enabled, &primary, &caustic, &bytes);
    job.FireflyBytes = static_cast<int64_t>(bytes);
    if (enabled && job.UsePrimary) {
      job.FireflyPrimary = primary;
    } else {
      platform::VirtualRelease(primary);
    }
    if (enabled && job.UseCaustic) {
      job.FireflyCaustic = caustic;
    } else {
      platform::VirtualRelease(caustic);
    }
  }

  // Sizes in 64 bits; a picture whose pixel count does not fit the record's
  // fields (or a film without buffers) cannot be made.
  const int64_t width = job.Width, height = job.Height;
  const int64_t rowStride = (width + 7) & ~int64_t{7};
  const int64_t paddedHeight = (height + 7) & ~int64_t{7};
  const int64_t pixels = std::max(rowStride * height, width * paddedHeight);
  const bool sizeOk = width > 0 && height > 0 && pixels <= INT32_MAX;
  job.RowStride = sizeOk ? static_cast<int32_t>(rowStride) : 0;
  job.PaddedHeight = sizeOk ? static_cast<int32_t>(paddedHeight) : 0;
  job.PicturePixels = sizeOk ? static_cast<int32_t>(pixels) : 0;

  const float amount = gSettings.NoiseReductionAmount;
  const int32_t filterType = gSettings.NoiseFilterType;
  job.DoDenoise = p.Denoise && amount > 0.0f && filterType >= 0 && filterType <= 4;
  job.DoEffects = (p.Glow || p.Glare) && block.HasEffectKernels;
  job.DoSharpen = p.Sharpen && block.HasSharpenKernel;
  job.NeedsCopy = job.DoEffects || job.DoSharpen;
  job.DoGlow = p.Glow && job.DoEffects && block.GlowSize > 0.0f;
  job.DoGlare = p.Glare && job.DoEffects && block.GlareSize > 0.0f;
  job.DenoiseDevice = job.DoDenoise ? filterType : kNoDenoiseDevice;
  // The blend stays between the original and the denoised picture.
  job.BlendAmount = job.DoDenoise ? std::min(amount, 1.0f) : 0.0f;

  bool failed = !sizeOk;
  if (!failed) {
    const uint64_t bytes = static_cast<uint64_t>(pixels) * 16;
    job.Image = static_cast<float*>(PoolAllocGlobal(bytes, 0));
    if ((job.DoDenoise && amount < 1.0f) || job.NeedsCopy)
      job.Copy = static_cast<float*>(PoolAllocGlobal(bytes, 0));
    if (job.DoGlow || block.HasSharpenKernel) job.Scratch = static_cast<float*>(PoolAllocGlobal(bytes, 0));
    failed = !job.Image || (!job.Copy && ((job.DoDenoise && amount < 1.0f) || job.NeedsCopy)) ||
             (!job.Scratch && (job.DoGlow || block.HasSharpenKernel));
  }

  // Each finishing bit goes to exactly one pass: glare, else glow, else the
  // resolve takes the tone bits of a non-host operator.
  int32_t resolveType = block.HasColorStage ? kFinishColor : 0;
  int32_t toneType = block.HasToneStage ? kFinishTone : 0;
  int32_t sharpenType = block.HasCurveStage ? kFinishCurves : 0;
  int32_t glareType = 0, glowType = 0;
  if (!job.DoSharpen) {
    toneType |= sharpenType;
    sharpenType = 0;
  }
  if (block.OperatorType != 0) {
    if (job.DoGlare) {
      glareType |= toneType;
    } else if (job.DoGlow) {
      glowType |= toneType;
    } else {
      resolveType |= toneType;
    }
    toneType = 0;
  }
  job.ResolveType = resolveType;
  job.ToneType = toneType;
  job.SharpenType = sharpenType;
  job.GlareType = glareType;
  job.GlowType = glowType;
  job.HostColorMapping = block.OperatorType == 0;

  job.DenoisePending.store(0, std::memory_order_relaxed);
  if (failed) job.Failed.store(1, std::memory_order_relaxed);
  if (!failed && job.DenoiseDevice <= 4) {
    job.DenoisePending.store(1, std::memory_order_relaxed);
    CallDenoiserSetup(job);
  }

  if (job.Failed.load(std::memory_order_relaxed)) {
    // Nothing of a failed set-up is kept.
    FreeJobResources(job);
    job.Failed.store(1, std::memory_order_release);
    job.Done.store(1, std::memory_order_release);
    UnlockJob(job);
    return 4;
  }
  job.NextItem = 0;
  job.FinishedItems.store(0, std::memory_order_relaxed);
  // Caustic fireflies are removed too when only the caustic light is kept.
  const bool fireflies = (job.FireflyPrimary || job.FireflyCaustic) && film.Buckets.Table && film.Buckets.Count > 0;
  EnterStage(job, fireflies ? kStageFirefly : kStageResolve);
  UnlockJob(job);
  return 0;
}

void StepFinalImageJob(FinalImageJob& job, IVemoRenderCallback* callback) {
  StepJob(job, callback, omp_get_thread_num());
}

int32_t RunFinalImage(Film& film, IVemoRenderCallback* callback, float** image, int32_t* rowStride,
                      const FinalImageJobParams& p) {
  if (image) *image = nullptr;
  if (rowStride) *rowStride = 0;
  if (!callback) return 0;
  FinalImageJob& job = film.FinalJob;
  if (BeginFinalImageJob(job, film, p) != 0) return 4;
  if (p.Threads > 1) {
#pragma omp parallel num_threads(p.Threads)
    DenoiseWorker(job, callback, omp_get_thread_num());
  } else {
    DenoiseWorker(job, callback, 0);
  }
  if (image) {
    *image = job.Image;
    job.Image = nullptr;
  }
  if (rowStride) *rowStride = job.RowStride;
  return 0;
}

int32_t RunAndShowFinalImage(Film& film, IVemoRenderCallback* callback, const FinalImageJobParams& p) {
  if (!callback) return 0;
  float* picture = nullptr;
  int32_t stride = 0;
  const int32_t result = RunFinalImage(film, callback, &picture, &stride, p);
  if (result == 0 && picture) {
    SendRows(film.FinalJob, callback, picture, stride);
    PoolFreeIfAny(picture);
  }
  return result;
}

int32_t BeginFinalImage(Film& film, const FinalImageJobParams& p) { return BeginFinalImageJob(film.FinalJob, film, p); }

void StepFinalImage(Film& film, IVemoRenderCallback* callback) { StepFinalImageJob(film.FinalJob, callback); }

void ShowFinalImage(Film& film, IVemoRenderCallback* callback) {
  const FinalImageJob& job = film.FinalJob;
  if (!callback || !job.Done.load(std::memory_order_acquire) || job.Failed.load(std::memory_order_acquire) ||
      !job.Image)
    return;
  SendRows(job, callback, job.Image, job.RowStride);
}

void ReleaseFinalImage(Film& film) { ReleaseFinalImageJob(film.FinalJob); }

bool IsFinalImageDone(const Film& film) { return film.FinalJob.Done.load(std::memory_order_acquire) != 0; }

bool HasFinalImageFailed(const Film& film) { return film.FinalJob.Failed.load(std::memory_order_acquire) != 0; }
