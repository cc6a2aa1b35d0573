// The display between passes of a final render: the denoiser makes the
// picture, or the threads resolve the film row by row into a small ring of
// row buffers while thread 0 hands each finished row to the host.
#include <immintrin.h>

#include <algorithm>
#include <new>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/ImageAdaptation.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"
#include "platform/SpinLock.h"
#include "platform/Time.h"
#include "shared/memory/Pool.h"

namespace {

enum DisplayMode : int32_t {
  kShowSnr = 5,
  kShowNoise = 6,
  kShowPasses = 7,
  kShowTimeBins = 8,
  kShowSpectrumBins = 9,
};

bool IsDenoisableMode(int32_t mode) { return (mode >= 0 && mode <= 4) || (mode >= 10 && mode <= 13); }

float* AllocRow(int32_t floats) { return static_cast<float*>(PoolAllocGlobal(uint64_t(std::max(floats, 8)) * 4, 1)); }

}  // namespace

bool RenderScheduler::SetUpDisplayRows(JobNode* node) {
  DisplayWork& d = node->display;
  const Film& film = Camera()->GetFilm();
  const int32_t W = film.FilmWidth, H = film.FilmHeight;
  if (W <= 0 || H <= 0) return false;
  d.rowWidth = ((W + 7) & ~7) * 4;
  d.slotCount = std::min(std::max(gSettings.MaxThreads, 1) + 8, H);
  d.rowSlots = static_cast<DisplayRowSlot*>(PoolAllocGlobal(sizeof(DisplayRowSlot) * uint64_t(d.slotCount), 1));
  if (!d.rowSlots) return false;
  bool ok = true;
  for (int32_t i = 0; i < d.slotCount; ++i) {
    DisplayRowSlot* slot = new (&d.rowSlots[i]) DisplayRowSlot{};
    slot->mapColours = 1;
    slot->pixels = AllocRow(d.rowWidth);
    ok = ok && slot->pixels;
  }
  return ok;
}

void RenderScheduler::ReleaseDisplayRows(JobNode* node) {
  DisplayWork& d = node->display;
  if (!d.rowSlots) return;
  for (int32_t i = 0; i < d.slotCount; ++i) PoolFreeIfAny(d.rowSlots[i].pixels);
  PoolFreeIfAny(d.rowSlots);
  d.rowSlots = nullptr;
  d.slotCount = 0;
}

void RenderScheduler::ResolveDisplayRow(DisplayRowSlot& slot, int32_t row, int32_t mode, float* const scratch[3]) {
  CameraSampler* camera = Camera();
  const Film& film = camera->GetFilm();
  float* out = slot.pixels;
  slot.mapColours = 0;
  switch (mode) {
    case kShowSnr: {
      RowNoiseStats snr{};
      float* pair[2] = {scratch[1], scratch[2]};
      camera->MeasureRowSnr(row, kMainImageChannel, true, scratch[0], pair, &snr, AdaptNoiseA(), AdaptNoiseB(),
                            callback_);
      ViewSnrRow(film, out, scratch[0]);
      break;
    }
    case kShowNoise: ViewSampleBudgetRow(film, out, row); break;
    case kShowPasses: ViewSampleDensityRow(film, out, kMainImageChannel, row, passNumber + 1, true); break;
    case kShowTimeBins: ViewTimeBinsRow(film, out, row); break;
    case kShowSpectrumBins: ViewSpectralBinsRow(film, out, row); break;
    default: {
      ResolveOptions options;
      options.UsePrimary = toneAdjust_.Flag4 != 0;
      options.UseCaustic = toneAdjust_.Flag5 != 0;
      if (gFrame.SpectralMode) camera->ResolveRows(out, kMainImageChannel, row, options);
      else camera->ResolveRowsAlt(out, kMainImageChannel, row, options);
      slot.mapColours = gSettings.ToneOperator.OperatorType == 0;
      break;
    }
  }
  slot.row = row;
}

void RenderScheduler::RunDisplay(JobNode* node, int32_t thread) {
  platform::SpinAcquire(node->lock);
  if (node->done) {
    platform::SpinRelease(node->lock);
    return;
  }
  node->active.fetch_add(1);
  const bool owner = !node->open;  // only thread 0 claims a display, before it is open
  platform::SpinRelease(node->lock);

  DisplayWork& d = node->display;
  IVemoRenderCallback* callback = callback_;
  CameraSampler* camera = Camera();
  const int32_t mode = displayMode_.load();
  bool rows = false;

  if (owner) {
    if (callback && SilentRender() == 0) {
      lastDisplay_ = platform::GetTimeSeconds();
      if (IsDenoisableMode(mode) && toneAdjust_.Flags[0]) {
        FinalImageJobParams p = DisplayParams(std::max(gSettings.MaxThreads, 1), mode >= 10, toneAdjust_);
        if (camera->BeginFinalImage(p) == 0) {
          d.denoised = 1;
        } else if (!rowsNoteLogged_) {
          rowsNoteLogged_ = 1;
          Log(u"Render Sheduller: denoiser not available, the display shows the film without denoising");
        }
      }
      if (!d.denoised) {
        if (!SetUpDisplayRows(node)) {
          ReleaseDisplayRows(node);
          platform::SpinAcquire(node->lock);
          node->done = 1;
          node->active.fetch_sub(1);
          platform::SpinRelease(node->lock);
          return;
        }
        displayGate_.store(0);
        rows = true;
      }
    }
    platform::SpinAcquire(node->lock);
    node->open = 1;
    platform::SpinRelease(node->lock);
  } else {
    rows = d.rowSlots != nullptr;
  }

  if (callback && SilentRender() == 0 && d.denoised) {
    while (!camera->IsFinalImageDone() && !Finished()) camera->StepFinalImage(callback);
    if (thread == 0 && camera->IsFinalImageDone() && !camera->HasFinalImageFailed()) camera->ShowFinalImage(callback);
  } else if (rows) {
    const Film& film = camera->GetFilm();
    const int32_t W = film.FilmWidth, H = film.FilmHeight, b = film.Border;
    const int32_t left = camera->RegionX, top = camera->RegionY;
    float* scratch[3] = {};
    bool haveScratch = true;
    if (mode == kShowSnr)
      for (float*& s : scratch) haveScratch = (s = AllocRow(((W + 7) & ~7))) != nullptr && haveScratch;
    // Without its scratch rows a thread shows the image instead of the map.
    const int32_t rowMode = mode == kShowSnr && !haveScratch ? 0 : mode;
    int32_t delivered = 0;
    int32_t mine = -1;
    while (!Finished()) {
      if (thread == 0) {
        for (int32_t i = 0; i < d.slotCount; ++i) {
          DisplayRowSlot& slot = d.rowSlots[i];
          if (!slot.ready.load(std::memory_order_acquire)) continue;
          // The film border is resolved with the rows but never shown.
          if (slot.row >= b && slot.row < H - b && W - 2 * b > 0)
            callback->PutPixels(left, top + slot.row - b, W - 2 * b, slot.pixels + 4 * b, slot.mapColours != 0);
          slot.ready.store(0);
          slot.claimed.store(0, std::memory_order_release);
          ++delivered;
        }
        if (delivered >= H) break;
      }
      if (mine < 0) {
        const int32_t r = d.nextRow.fetch_add(1);
        if (r < H) mine = r;
      }
      if (mine < 0) {
        if (thread != 0) break;
        _mm_pause();
        continue;
      }
      DisplayRowSlot* taken = nullptr;
      do {
        for (int32_t i = 0; i < d.slotCount && !taken; ++i)
          if (d.rowSlots[i].claimed.exchange(1, std::memory_order_acquire) == 0) taken = &d.rowSlots[i];
        if (!taken && thread != 0) _mm_pause();
      } while (!taken && thread != 0 && !Finished());
      if (!taken) continue;
      ResolveDisplayRow(*taken, mine, rowMode, scratch);
      taken->ready.store(1, std::memory_order_release);
      mine = -1;
    }
    for (float* s : scratch) PoolFreeIfAny(s);
    if (thread == 0) callback->RefreshDisplay();
  }

  platform::SpinAcquire(node->lock);
  if (thread == 0) {
    node->done = 1;
    shownDisplayMode_ = mode;
    displayGate_.store(1, std::memory_order_release);
  }
  node->active.fetch_sub(1);
  platform::SpinRelease(node->lock);
}

void RenderScheduler::CompleteDisplay(JobNode* node) {
  if (node->display.denoised) Camera()->ReleaseFinalImage();
  ReleaseDisplayRows(node);
  if (!Finished()) PostJob(JobKind::PassEnd);
}
