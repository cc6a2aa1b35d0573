// The scheduler's decisions between passes: the host's abort poll, the stop
// rules, image adaptation with the signal-to-noise estimate, the training
// phases and the pass end with its progress report.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/ImageAdaptation.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"
#include "platform/SpinLock.h"
#include "platform/Time.h"
#include "shared/memory/Pool.h"

namespace {

void AtomicAdd(std::atomic<float>& sum, float v) {
  float seen = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(seen, seen + v, std::memory_order_relaxed)) {
  }
}

void AtomicMin(std::atomic<float>& m, float v) {
  float seen = m.load(std::memory_order_relaxed);
  while (v < seen && !m.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// The statistics that go with a progress report, after its first fields.
struct ProgressStatistics {
  int32_t passNumber;
  float avgSnr;
  float minSnr;
  float elapsed;
  float pathsPerRaysPerPixelSecond;
  float raysPerSecond;
  float raysPerPath;
  float cameraPathsPerSecond;
  float samplesPerPixel;
};
static_assert(sizeof(ProgressStatistics) <= sizeof(ProgressInfo::Statistics));

}  // namespace

void RenderScheduler::CheckUserAbort(bool displayAllowed, int32_t thread, bool fastPolling, bool interactive) {
  IVemoRenderCallback* callback = callback_;
  if (thread != 0 || !callback || SilentRender() != 0) return;
  const double now = platform::GetTimeSeconds();
  const double interval = fastPolling ? 0.02 : (DisplayPassInterval() == 1 ? 0.25 : 1.0);
  if (now - lastAbortPoll_ > interval) {
    int32_t state = 0;
    const bool asked = callback->PollAbort(&state);
    lastAbortPoll_ = now;
    if (asked) {
      if (state != 0) {
        if (abortState_.load() == 0) {
          callback->SetStatusCode(kStatusStopping, true);
          Log(u"Render Sheduller: tracing stopped by user");
        }
        abortState_.store(state);
      } else if (!cancelLogged_.load()) {
        Log(u"Render Sheduller: tracing canceled by user");
        callback->SetStatusCode(kStatusCanceling, true);
        stopRequested.store(1);
        finished.store(1);
        cancelLogged_.store(1);
      }
    }
  }
  if (displayAllowed && DisplayPassInterval() > 0 && now - lastDisplay_ > 40.0 && !interactive &&
      !stopRequested.load() && abortState_.load() == 0) {
    lastDisplay_ = now - 10.0;
    const int32_t mode = displayMode_.load();
    if (CameraSampler* camera = Camera())
      RaiseLevel(camera->RunAndShowFinalImage(callback, DisplayParams(1, mode >= 10 && mode <= 13, toneAdjust_)));
  }
}

bool RenderScheduler::Training() const {
  return (gSettings.EmitterAdaptation > 0 || gSettings.PathAdaptation > 0) && trainingPhase < 1;
}

void RenderScheduler::CompletePass() {
  if (Finished()) return;
  const RenderSettings& s = gSettings;
  const bool training = Training();
  if (training) NoteTrainingPass();
  const double now = platform::GetTimeSeconds();
  if (s.MaxTime > 0 && now - renderStart_ >= double(s.MaxTime) * (QuickPreview() != 0 ? 0.25 : 1.0)) {
    Log(u"Render Sheduller: tracing finished by time");
    finished.store(1);
  }
  if (s.MaxIterations > 0 && !training && passNumber + 1 >= s.MaxIterations) {
    Log(u"Render Sheduller: tracing finished by number of passes");
    finished.store(1);
  }
  if (finished.load()) return;
  const Film& film = Camera()->GetFilm();
  const bool adaptationBuffer = film.Budget.Noise || film.TimeBins || film.SpectralBins;
  const int32_t interval = s.ImageAdaptationInterval;
  // An interval of 0 or below turns image adaptation off.
  const bool adaptationDue = interval > 0 && passNumber >= 0 && passNumber % interval == interval - 1;
  if ((s.UseTimeAdaptation || s.UseSpectrumAdaptation || s.UseImageNoiseAdaptation) && adaptationBuffer &&
      !training && adaptationDue)
    PostJob(JobKind::ImageAdaptation);
  else if (passNumber >= 0 && passNumber % 4 == 3 && !training)
    PostJob(JobKind::NoiseEstimate);
  else
    PostJob(JobKind::AdaptationUpdate);
}

void RenderScheduler::RunImageAdaptation(JobNode* node, bool imageNoise, bool time, bool spectrum, bool estimate) {
  platform::SpinAcquire(node->lock);
  if (node->done) {
    platform::SpinRelease(node->lock);
    return;
  }
  node->active.fetch_add(1);
  node->open = 1;
  platform::SpinRelease(node->lock);

  ImageAdaptationWork& w = node->adaptation;
  CameraSampler* camera = Camera();
  Film& film = camera->GetFilm();
  const int32_t W = std::max(film.FilmWidth, 0), H = std::max(film.FilmHeight, 0);
  const uint64_t rowFloats = (uint64_t(W) + 7) & ~uint64_t{7};
  float* rows[4] = {};
  bool ok = true;
  for (float*& r : rows) ok = ok && (r = static_cast<float*>(PoolAllocGlobal(std::max<uint64_t>(rowFloats, 8) * 4, 1)));
  if (!ok) {
    for (float* r : rows) PoolFreeIfAny(r);
    node->active.fetch_sub(1);
    RaiseLevel(kLevelOutOfMemory);
    gVemoLog.Error()->AppendText(u"Cannot execute image adaptation/SNR: memory allocation fail!")->AppendText(u"\n")->End();
    return;
  }
  const RenderSettings& s = gSettings;
  imageNoise = imageNoise && film.Budget.Noise;
  auto noiseRow = [&](int32_t y) { return film.Budget.Noise + uint64_t(y) * uint64_t(film.FilmWidth16); };
  auto sweep = [&](std::atomic<int32_t>& cursor, std::atomic<int32_t>& done, int32_t count, auto&& body) {
    int32_t mine = 0;
    while (!Finished()) {
      const int32_t i = cursor.fetch_add(1);
      if (i >= count) break;
      body(i);
      ++mine;
    }
    done.fetch_add(mine);
    while (done.load(std::memory_order_acquire) < count && !Finished()) _mm_pause();
  };

  sweep(w.cursor[0], w.done[0], H, [&](int32_t y) {
    RowNoiseStats noise{}, snr{};
    if (imageNoise) {
      if (estimate)
        camera->MeasureRowNoiseAndSnr(y, kMainImageChannel, true, noiseRow(y), rows, &noise, &snr, 0, AdaptNoiseC(),
                                      AdaptNoiseA(), AdaptNoiseB(), callback_);
      else
        camera->MeasureRowNoise(y, kMainImageChannel, true, noiseRow(y), rows, &noise, 0, AdaptNoiseC(), callback_);
      AtomicAdd(w.noiseSum, noise.sum);
    } else if (estimate) {
      camera->MeasureRowSnr(y, kMainImageChannel, true, nullptr, rows, &snr, AdaptNoiseA(), AdaptNoiseB(), callback_);
    }
    if (estimate) {
      AtomicAdd(w.snrSum, snr.sum);
      AtomicAdd(w.snrWeight, snr.count);
      AtomicMin(w.snrMinimum, snr.minimum);
    }
  });
  const float weight = w.snrWeight.load();
  const float average = weight > 0.0f ? w.snrSum.load() / weight : 0.0f;
  const float minimum = w.snrMinimum.load();
  const float noiseAverage = W > 0 && H > 0 ? w.noiseSum.load() / (float(W) * float(H)) : 0.0f;
  // Every thread has the same values; one of them stores them.
  if (w.statsStored.exchange(1) == 0) {
    avgSnr = average;
    minSnr = minimum == 100.0f ? 0.0f : minimum;
    averageNoise = noiseAverage;
  }

  if (imageNoise && !Finished()) {
    const int32_t k = std::max(s.UseImageNoiseAdaptation, 1);
    sweep(w.cursor[1], w.done[1], H, [&](int32_t y) { camera->SpreadNoiseRow(y, film.Budget.Noise); });
    float filtered = 0.0f;
    int32_t filteredRows = 0;
    sweep(w.cursor[2], w.done[2], H, [&](int32_t y) {
      filtered += camera->ShapeBudgetRow(y, noiseAverage, 5 * k, noiseAverage / (10.0f * float(k)));
      ++filteredRows;
    });
    // The sweep's wait counts rows, not sums: the sums need their own count.
    if (filteredRows) AtomicAdd(w.filterSum, filtered / (float(H) * float(W)));
    w.filteredRows.fetch_add(filteredRows);
    while (w.filteredRows.load(std::memory_order_acquire) < H && !Finished()) _mm_pause();
    const float sum = w.filterSum.load();
    const float factor = sum > 0.0f ? float(s.RaysPerPixel) / sum : float(s.RaysPerPixel);
    sweep(w.cursor[3], w.done[3], H, [&](int32_t y) { camera->ScaleBudgetRow(y, factor); });
  }
  const int32_t cells = film.BinCellsY;
  const bool preferLights = s.PreferLights > 0;
  if (time && film.TimeBins && !Finished()) {
    sweep(w.timeCursor[0], w.timeDone[0], cells, [&](int32_t r) { camera->UpdateBinNoiseRow(r, 0, preferLights); });
    sweep(w.timeCursor[1], w.timeDone[1], cells, [&](int32_t r) { camera->BuildBinCdfRow(r, 0); });
  }
  if (spectrum && film.SpectralBins && !Finished()) {
    sweep(w.spectrumCursor[0], w.spectrumDone[0], cells,
          [&](int32_t r) { camera->UpdateBinNoiseRow(r, 1, preferLights); });
    sweep(w.spectrumCursor[1], w.spectrumDone[1], cells, [&](int32_t r) { camera->BuildBinCdfRow(r, 1); });
  }
  for (float* r : rows) PoolFreeIfAny(r);
  platform::SpinAcquire(node->lock);
  node->done = 1;
  node->active.fetch_sub(1);
  platform::SpinRelease(node->lock);
}

void RenderScheduler::CompleteImageAdaptation() {
  const RenderSettings& s = gSettings;
  if (s.AvrNoise < 100.0f && minSnr >= s.MinNoise && avgSnr >= s.AvrNoise &&
      !(KeepRefining() > 0 && s.UseImageNoiseAdaptation > 0 && s.EnableBlueNoiseTail > 0)) {
    Log(u"Render Sheduller: tracing finished by SNR");
    finished.store(1);
  }
  if (!finished.load()) PostJob(JobKind::AdaptationUpdate);
}

void RenderScheduler::UpdateAdaptation(JobNode* node, int32_t thread) {
  platform::SpinAcquire(node->lock);
  if (thread != 0 && node->done) {
    platform::SpinRelease(node->lock);
    return;
  }
  node->active.fetch_add(1);
  platform::SpinRelease(node->lock);

  const RenderSettings& s = gSettings;
  float fill = 0.0f;
  const bool phaseDue = thread == 0 ? (Training() && AdaptationPhaseDue(&fill)) : true;
  if (phaseDue) {
    IVemoRenderCallback* callback = thread == 0 ? callback_ : nullptr;
    if (thread == 0) {
      platform::SpinAcquire(node->lock);
      node->open = 1;
      platform::SpinRelease(node->lock);
    }
    if (callback) callback->SetStatusCode(kStatusUpdatingEmitters, true);
    if (RunEmitterPhase()) {
      if (callback) callback->SetStatusCode(kStatusUpdatingGuidesSurface, true);
      RunPathPhase(0);
      if (callback) callback->SetStatusCode(kStatusUpdatingGuidesVolume, true);
      RunPathPhase(1);
    }
    if (thread == 0) {
      const int32_t phases = std::max(s.NumberAdaptationPhases, 1);
      ++trainingPhase;
      UpdateLightWeights(trainingPhase + phases - 1);
      if (trainingPhase >= 1) {
        if (callback) callback->SetStatusCode(kStatusRendering, true);
      } else {
        PrepareAdaptationTables();
        if (callback) callback->SetStatusCode(kStatusTraining, true);
      }
      // The image of the training passes is discarded: the next pass is pass 0.
      passNumber = -1;
      samplesSum_.store(0);
      Camera()->ClearFilm(false, true);
    }
  }
  platform::SpinAcquire(node->lock);
  if (thread == 0) node->done = 1;
  node->active.fetch_sub(1);
  platform::SpinRelease(node->lock);
}

void RenderScheduler::PostDisplayJob(bool interactive) {
  if (Finished()) return;
  ClearAdaptationFillCounters();
  // A short pass can be traced without thread 0; the host's selection is
  // then read here, so that a change is shown at this pass end.
  if (hostReadPass_ != passNumber) ReadHostAdjustments();
  const int32_t interval = DisplayPassInterval();
  const double now = platform::GetTimeSeconds();
  const bool intervalDue = interval > 0 && now - lastDisplay_ >= 3.0 &&
                           ((passNumber % interval) + interval) % interval == interval - 1;
  if (callback_ && !interactive && (displayMode_.load() != shownDisplayMode_ || intervalDue))
    PostJob(JobKind::Display);
  else
    PostJob(JobKind::PassEnd);
}

void RenderScheduler::FinishPass(bool interactive) {
  if (stats_.pathsStarted.load() == 0) {
    Log(u"Render Sheduller: tracing finished because no rays were traced during a pass");
    finished.store(1);
  }
  if (Finished()) return;
  ++passNumber;
  IVemoRenderCallback* callback = callback_;
  if (!callback || interactive) {
    if (!interactive) PostJob(JobKind::TracePass);
    else finished.store(1);
    return;
  }
  const RenderSettings& s = gSettings;
  const bool training = Training();
  const double now = platform::GetTimeSeconds();
  const double elapsed = now - renderStart_;
  float fraction = 0.0f;
  if (training) {
    AdaptationPhaseDue(&fraction);
  } else {
    float byPasses = 0.0f, byTime = 0.0f;
    if (s.MaxIterations >= 1 && s.MaxIterations <= 0x7ffffffe) byPasses = float(passNumber) / float(s.MaxIterations);
    if (s.MaxTime >= 1 && s.MaxTime <= 0x7ffffffe) byTime = float(elapsed / double(s.MaxTime));
    fraction = std::max(byPasses, byTime);
    if (byPasses == 0.0f && byTime == 0.0f && s.AvrNoise > 0.0f) fraction = avgSnr / s.AvrNoise;
  }
  ProgressInfo info{};
  info.Progress = std::clamp(fraction, 0.0f, 1.0f);
  info.Phase = training ? trainingPhase : 1;
  info.CameraValue = Camera()->GetFrameSeed();
  info.PassesDone = passNumber;
  const double seconds = now - passStart_;
  const double started = double(stats_.pathsStarted.load());
  const double rays = double(stats_.raysCast.load());
  const double pixels = double(Camera()->RenderWidth) * double(Camera()->RenderHeight);
  ProgressStatistics st{};
  st.passNumber = passNumber;
  st.avgSnr = avgSnr;
  st.minSnr = minSnr;
  st.elapsed = float(elapsed);
  if (seconds > 0.0) {
    if (s.RaysPerPixel > 0) st.pathsPerRaysPerPixelSecond = float(started / (double(s.RaysPerPixel) * seconds));
    st.raysPerSecond = float(rays / seconds);
    st.cameraPathsPerSecond = float(double(stats_.passCameraPaths.load()) / seconds);
  }
  st.raysPerPath = started > 0 ? float(rays / started) : 0.0f;
  st.samplesPerPixel = pixels > 0 ? float(double(samplesSum_.load()) / pixels) : 0.0f;
  std::memcpy(info.Statistics, &st, sizeof(st));
  // The report is made before the next pass is posted: that pass's set-up
  // clears the statistics read above.
  PostJob(JobKind::TracePass);
  if (!callback->OnProgress(&info)) {
    stopRequested.store(1);
    finished.store(1);
  }
}
