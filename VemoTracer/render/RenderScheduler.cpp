#include "VemoTracer/render/RenderScheduler.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "platform/FpuGuard.h"
#include "platform/SpinLock.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"

RenderScheduler::RenderScheduler(IVemoTracer* owner) : owner_(owner) {
  ThreadAllocatorArrayInit(&jobAllocator_, sizeof(JobNode), false);
  Reset(true);
}

RenderScheduler::~RenderScheduler() { Destroy(); }

void RenderScheduler::Reset(bool full) {
  jobFront_ = jobBack_ = nullptr;
  listLock_.store(0);
  statisticsLock_.store(0);
  postingCount_.store(0);
  stopRequested.store(0);
  finished.store(0);
  cancelLogged_ = 0;
  abortState_.store(0);
  level_.store(0);
  workspaceChain_ = nullptr;
  surfaceRecordLists_ = mediumRecordLists_ = nullptr;
  sphereLists_ = nullptr;
  pathsSinceDeferred_.store(0);
  minSnr = avgSnr = 0.0f;
  lastDisplay_ = 0.0;
  samplesSum_.store(0);
  displayMode_.store(0);
  shownDisplayMode_ = 0;
  hostReadPass_ = -2;
  displayGate_.store(1);
  if (full) {
    passNumber = 0;
    trainingPhase = 1 - std::max(gSettings.NumberAdaptationPhases, 1);
    stats_.path = PathStatistics{};
    subpathValueSum_ = 0.0f;
    budget = SubpathBudget{};
  }
}

void RenderScheduler::ClearJobList() {
  // The nodes stay with their allocators; the array is drained at Destroy.
  for (JobNode* n = jobFront_; n;) {
    JobNode* next = n->next;
    n->prev = n->next = nullptr;
    n = next;
  }
  jobFront_ = jobBack_ = nullptr;
}

void RenderScheduler::Destroy() {
  ClearJobList();
  platform::VirtualRelease(deferredPaths_);
  deferredPaths_ = nullptr;
  deferredCount_ = deferredCapacity_ = 0;
  ThreadAllocatorArrayDestroy(&jobAllocator_);
}

CameraSampler* RenderScheduler::Camera() const { return cameraOverride ? cameraOverride : gFrame.MainCamera; }

void RenderScheduler::RaiseLevel(int32_t level) { FoldLevel(level_, level); }

void RenderScheduler::Log(const char16_t* text) { gVemoLog.Info()->AppendText(text)->AppendText(u"\n")->End(); }

bool RenderScheduler::PostJob(JobKind kind, bool atBack) {
  auto* node = static_cast<JobNode*>(ThreadAllocAlloc(&jobAllocator_));
  if (!node) {
    RaiseLevel(kLevelOutOfMemory);
    return false;
  }
  std::memset(static_cast<void*>(node), 0, sizeof(JobNode));
  node->kind = kind;
  node->claimed = -1;
  node->owner = -2;
  if (kind == JobKind::ImageAdaptation || kind == JobKind::NoiseEstimate)
    node->adaptation.snrMinimum.store(1e30f, std::memory_order_relaxed);
  postingCount_.fetch_add(1);
  platform::SpinAcquire(listLock_);
  if (atBack) {
    node->prev = jobBack_;
    if (jobBack_) jobBack_->next = node;
    jobBack_ = node;
    if (!jobFront_) jobFront_ = node;
  } else {
    node->next = jobFront_;
    if (jobFront_) jobFront_->prev = node;
    jobFront_ = node;
    if (!jobBack_) jobBack_ = node;
  }
  platform::SpinRelease(listLock_);
  postingCount_.fetch_sub(1);
  return true;
}

int32_t RenderScheduler::Run(int32_t threadCount, IVemoRenderCallback* callback, bool interactive, bool restart) {
  const bool fullReset = restart || !interactive;
  Reset(fullReset);
  callback_ = callback;
  CameraSampler* camera = Camera();

  CopyToneSettings(toneSettings_, gSettings.ToneOperator);
  if (camera) camera->PostProcess(toneSettings_);
  if (fullReset) {
    toneAdjust_ = DefaultToneAdjust();
    if (callback) callback->GetToneAdjustments(&toneAdjust_);
  }
  renderStart_ = lastAbortPoll_ = platform::GetTimeSeconds();
  renderSampled_ = false;

  if (!interactive && callback) {
    ProgressInfo start{};
    start.Phase = kProgressPhaseStart;
    start.CameraValue = camera ? camera->GetFrameSeed() : 0;
    if (!callback->OnProgress(&start)) {
      stopRequested.store(1);
      finished.store(1);
    }
  }

  int32_t status = kStatusRendering;
  if (fullReset && (gSettings.EmitterAdaptation > 0 || gSettings.PathAdaptation > 0)) {
    PrepareAdaptationTables();
    status = kStatusTraining;
  }
  if (callback) callback->SetStatusCode(status, true);

  PostJob(JobKind::TracePass, true);

  // The render threads: the calling thread is thread 0. The team may come
  // out smaller than asked; every rule below reads its real size.
  threadCount_ = std::clamp(threadCount, 1, kMaxRenderThreads);
  const bool interactiveRun = interactive;
#pragma omp parallel num_threads(threadCount_)
  { WorkerLoop(callback, interactiveRun); }

  if (callback) RunToneEditLoop(callback);

  // A render stopped before it traced anything keeps the files of earlier
  // renders: an empty film would only overwrite them.
  if (!interactive && camera && renderSampled_) FoldLevel(level_, camera->SaveImages(threadCount_));
  if (stopRequested.load()) RaiseLevel(kLevelStopped);
  ClearJobList();
  return level_.load();
}

void RenderScheduler::RunToneEditLoop(IVemoRenderCallback* callback) {
  CameraSampler* camera = Camera();
  bool editing = PostRenderToneEdit() > 0;
  bool first = true;
  do {
    CheckUserAbort(false, 0, true, false);
    if (callback->IsPostEditDone(editing)) editing = false;
    if (editing) callback->SetStatusText(u"Time to change Tonemap. Press DONE when ready.", nullptr, false);
    bool changed = callback->PullSettingsChanges(&toneSettings_);
    if (changed) {
      CopyToneSettings(gSettings.ToneOperator, toneSettings_);
      if (camera) camera->PostProcess(toneSettings_);
    }
    ToneAdjust adjust = toneAdjust_;
    if (callback->GetToneAdjustments(&adjust)) {
      changed = changed || std::memcmp(&adjust, &toneAdjust_, sizeof(ToneAdjust)) != 0;
      ApplyToneAdjust(adjust);
    }
    if ((first || changed) && camera)
      FoldLevel(level_, camera->RunAndShowFinalImage(callback, DisplayParams(threadCount_, true, toneAdjust_)));
    first = false;
  } while (editing && !cancelLogged_ && abortState_.load() < 2);
  callback->IsPostEditDone(false);
  if (camera) {
    const FinalImageJobParams last{threadCount_, 1, 1, 1, 1, 1, 1, 0, 1, 1};
    FoldLevel(level_, camera->RunAndShowFinalImage(callback, last));
  }
}

void RenderScheduler::ApplyToneAdjust(const ToneAdjust& adjust) {
  toneAdjust_ = adjust;
  gSettings.RemoveFireFlies = adjust.RemoveFireFlies;
  gSettings.NoiseReductionAmount = adjust.NoiseReductionAmount;
  gSettings.PauseAfterFirstFrame = adjust.PauseAfterFirstFrame;
}

FinalImageJobParams RenderScheduler::DisplayParams(int32_t threads, bool fireflyBuffers, const ToneAdjust& a) {
  return FinalImageJobParams{threads,      uint8_t(fireflyBuffers), a.Flags[0], a.Flags[1], a.Flags[2], a.Flags[3],
                             1,            1,                       a.Flag4,    a.Flag5};
}

JobNode* RenderScheduler::PickJob(int32_t thread) {
  if (postingCount_.load() != 0) return nullptr;
  if (!platform::SpinTryAcquire(listLock_)) return nullptr;
  JobNode* picked = nullptr;
  for (JobNode* n = jobFront_; n; n = n->next) {
    if (postingCount_.load() != 0) break;
    platform::SpinAcquire(n->lock);
    const int32_t active = n->active.load();
    bool ok = (n->claimed < 1 || n->owner == thread || n->open) && !(n->done && n->owner != thread) &&
              !(n->done && active != 0);
    if (ok && thread != 0) {
      if (n->kind == JobKind::PassEnd) ok = false;
      if ((n->kind == JobKind::AdaptationUpdate || n->kind == JobKind::Display) && !n->open) ok = false;
    }
    if (ok) {
      if (n->claimed < 1) {
        n->claimed = 1;
        n->owner = thread;
      }
      picked = n;
    }
    platform::SpinRelease(n->lock);
    if (picked) break;
  }
  platform::SpinRelease(listLock_);
  return picked;
}

void RenderScheduler::RunJob(JobNode* node, ThreadWorkspace* ws, int32_t thread, bool interactive) {
  platform::SpinAcquire(node->lock);
  if (node->done && node->owner == thread && node->active.load() == 0) {
    node->open = 0;
    platform::SpinRelease(node->lock);
    if (jobCompleted) jobCompleted(node->kind, jobCompletedContext);
    switch (node->kind) {
      case JobKind::TracePass: CompletePass(); break;
      case JobKind::ImageAdaptation:
      case JobKind::NoiseEstimate: CompleteImageAdaptation(); break;
      case JobKind::AdaptationUpdate: PostDisplayJob(interactive); break;
      case JobKind::Display: CompleteDisplay(node); break;
      case JobKind::PassEnd: FinishPass(interactive); break;
    }
    platform::SpinAcquire(listLock_);
    if (node->prev) node->prev->next = node->next;
    else jobFront_ = node->next;
    if (node->next) node->next->prev = node->prev;
    else jobBack_ = node->prev;
    platform::SpinRelease(listLock_);
    SmallBlockFree(node);
    return;
  }
  if (node->done) {
    platform::SpinRelease(node->lock);
    return;
  }
  node->active.fetch_add(1);
  platform::SpinRelease(node->lock);
  const RenderSettings& s = gSettings;
  switch (node->kind) {
    case JobKind::TracePass: RunPass(node, ws, thread, interactive); break;
    case JobKind::ImageAdaptation:
      RunImageAdaptation(node, s.UseImageNoiseAdaptation > 0, s.UseTimeAdaptation > 0, s.UseSpectrumAdaptation > 0,
                         true);
      break;
    case JobKind::NoiseEstimate: RunImageAdaptation(node, false, false, false, true); break;
    case JobKind::AdaptationUpdate: UpdateAdaptation(node, thread); break;
    case JobKind::Display: RunDisplay(node, thread); break;
    case JobKind::PassEnd:
      platform::SpinAcquire(node->lock);
      node->done = 1;
      platform::SpinRelease(node->lock);
      break;
  }
  node->active.fetch_sub(1);
}

void RenderScheduler::WorkerLoop(IVemoRenderCallback* /*callback*/, bool interactive) {
  const int32_t thread = omp_get_thread_num();
  // Every worker renders with flush-to-zero and denormals-are-zero and gives
  // its thread the previous bits, affinity and priority back at the end.
  platform::FpuGuard fpu;
  const bool pin = !interactive && gSettings.NoAffinityMask == 0;
  platform::ScopedThreadAffinity affinity(pin ? platform::AllowedProcessor(RenderThreadProcessor(thread)) : -1);
  // Only the render's own workers are lowered; the caller's thread keeps its
  // priority (it could not raise it again).
  platform::ScopedThreadPriority priority(!interactive && thread != 0 && gSettings.LowPriority < 0 ? -1 : 0);

  ThreadWorkspace* ws = CreateThreadWorkspace(Camera());
  if (!ws) {
    RaiseLevel(kLevelOutOfMemory);
  } else {
    platform::SpinAcquire(listLock_);
    ws->nextWorkspace = workspaceChain_;
    workspaceChain_ = ws;
    ws->surfaceLink.next = surfaceRecordLists_;
    surfaceRecordLists_ = &ws->surfaceLink;
    ws->mediumLink.next = mediumRecordLists_;
    mediumRecordLists_ = &ws->mediumLink;
    ws->sphereLink.next = sphereLists_;
    sphereLists_ = &ws->sphereLink;
    platform::SpinRelease(listLock_);
  }

  Backoff idle;
  while (ws && level_.load() == 0) {
    if (finished.load()) break;
    if (stopRequested.load()) {
      if (finished.exchange(1) == 0) Log(u"Render Sheduller: tracing canceled by user");
      break;
    }
    JobNode* node = PickJob(thread);
    if (!node) {
      idle.Pause();
      continue;
    }
    idle.Reset();
    RunJob(node, ws, thread, interactive);
  }

#pragma omp barrier
  DestroyThreadWorkspace(ws);
}

int32_t RenderScheduler::RenderThreadProcessor(int32_t thread) {
  return thread + std::max(gSettings.AffinityShift, 0);
}
