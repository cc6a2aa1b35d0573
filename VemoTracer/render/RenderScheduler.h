#pragma once
// The render scheduler turns one render call into a progressive render: a
// sequence of passes on an OpenMP team, each followed by end-of-pass work
// (image adaptation and the signal-to-noise estimate, training, display)
// until a stop rule fires. Every render thread runs the worker loop on its
// own workspace and takes jobs from one shared list.
#include <atomic>
#include <cstdint>

#include "VemoTracer/util/PassRecordOctree.h"
#include "VemoTracer/util/SphereOctree.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/memory/ThreadAllocator.h"
#include "shared/records/RenderSettings.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/render/PathRecords.h"

class CameraSampler;
class IVemoTracer;
struct AdaptationCounts;
struct CameraRay;
struct DeferredPathRecord;
struct DisplayRowSlot;
struct PathResult;
struct PathState;
struct ThreadWorkspace;

enum class JobKind : int32_t {
  TracePass = 1,
  ImageAdaptation = 3,
  NoiseEstimate = 4,
  AdaptationUpdate = 5,
  Display = 6,
  PassEnd = 7,
};

// Counters of a job's parallel part, zeroed when the job is posted; each
// kind reads its own group.
struct TracePassWork {
  std::atomic<int32_t> bucketsDone;
  std::atomic<int32_t> bucketTotal;  // 0 until the pass is set up
  std::atomic<int32_t> deferredReady;
  std::atomic<int32_t> nextDeferred;
  std::atomic<int32_t> deferredDone;
  int32_t deferredTotal;
  int32_t chainBudget;
  std::atomic<uint32_t> deferredSetupLock;
  std::atomic<int32_t> tracing;  // threads inside their batch loop
};

struct ImageAdaptationWork {
  std::atomic<int32_t> cursor[4];  // estimate, noise store, noise filter, sample counts
  std::atomic<int32_t> done[4];
  std::atomic<float> noiseSum;
  std::atomic<float> filterSum;
  std::atomic<float> snrSum;
  std::atomic<float> snrMinimum;  // 1e30 at posting
  std::atomic<float> snrWeight;
  std::atomic<int32_t> filteredRows;
  std::atomic<int32_t> statsStored;
  std::atomic<int32_t> timeCursor[2];
  std::atomic<int32_t> timeDone[2];
  std::atomic<int32_t> spectrumCursor[2];
  std::atomic<int32_t> spectrumDone[2];
};

struct DisplayWork {
  std::atomic<int32_t> nextRow;
  std::atomic<int32_t> bucketCursor;
  std::atomic<int32_t> bucketsFilled;
  DisplayRowSlot* rowSlots;
  int32_t slotCount;
  int32_t rowWidth;  // floats of a slot's pixel row
  uint8_t denoised;  // the denoiser makes this display
};

struct JobNode {
  JobNode* prev;
  JobNode* next;
  JobKind kind;
  int32_t done;
  int32_t claimed;  // -1 posted, 1 claimed
  int32_t open;     // every thread may join the parallel part
  std::atomic<int32_t> active;
  int32_t owner;  // -2 posted; only the owner runs the completion part
  std::atomic<uint32_t> lock;
  union {
    TracePassWork pass;
    ImageAdaptationWork adaptation;
    DisplayWork display;
  };
};

// The pass statistics: the counts every thread adds to with atomic adds,
// and the sums of the kernel calls' counters, added once per thread and pass
// under the statistics lock.
struct PassStatistics {
  std::atomic<int64_t> cameraPaths;
  std::atomic<int64_t> pathsStarted;
  std::atomic<int64_t> raysCast;
  std::atomic<int64_t> passCameraPaths;
  PathStatistics path;
};

// How the caustic sub-paths of a pass are budgeted; copied into every
// workspace at each pass.
struct SubpathBudget {
  int32_t surfaceChainCount = 1;
  int32_t volumeChainCount = 1;
  int32_t surfaceChainLength = 1;
  int32_t volumeChainLength = 1;
  float lightSampleDensity = 1.0f;
  float subpathPassValue = 0.0f;
};

struct ThreadPassSums;

class RenderScheduler {
 public:
  explicit RenderScheduler(IVemoTracer* owner);
  ~RenderScheduler();
  RenderScheduler(const RenderScheduler&) = delete;
  RenderScheduler& operator=(const RenderScheduler&) = delete;

  // One render call: a final render (interactive false) runs until a stop
  // rule fires and saves its images; an interactive one renders one pass
  // and keeps the pass count, training and budget for the next call unless
  // restart. Returns the highest result level (4 no memory, 5 stopped).
  int32_t Run(int32_t threadCount, IVemoRenderCallback* callback, bool interactive, bool restart);

  // A full reset also restores the pass counters and defaults.
  void Reset(bool full);
  void ClearJobList();
  // Empties the job list and frees the scheduler's own allocations.
  void Destroy();
  // Set by StopRender; the render threads leave their loops at once.
  void RequestStop() { stopRequested.store(1, std::memory_order_relaxed); }

  double SnrReached() const { return avgSnr; }
  IVemoTracer* Owner() const { return owner_; }

  // --- State read by the tests and the core object ---
  std::atomic<uint8_t> stopRequested{0};
  std::atomic<uint8_t> finished{0};
  int32_t passNumber = 0;
  int32_t trainingPhase = 0;
  float minSnr = 0, avgSnr = 0, averageNoise = 0;
  SubpathBudget budget;
  int64_t LastPassPathsStarted() const { return stats_.pathsStarted.load(std::memory_order_relaxed); }

  // Test hook: sees the kind of every job whose completion part runs, in
  // order, on the owning thread.
  void (*jobCompleted)(JobKind kind, void* context) = nullptr;
  void* jobCompletedContext = nullptr;

  // The camera the passes render through; the frame's main camera unless a
  // test gives another (null: the main camera).
  CameraSampler* cameraOverride = nullptr;

 private:
  struct HandIn;
  static constexpr uint8_t kTreeUnclaimed = 0, kTreeStarting = 1, kTreeBuilding = 2, kTreeNothing = 3;

  // Worker side.
  static int32_t RenderThreadProcessor(int32_t thread);
  void WorkerLoop(IVemoRenderCallback* callback, bool interactive);
  JobNode* PickJob(int32_t thread);
  void RunJob(JobNode* node, ThreadWorkspace* ws, int32_t thread, bool interactive);
  bool PostJob(JobKind kind, bool atBack = false);
  void RaiseLevel(int32_t level);
  bool Finished() const { return finished.load(std::memory_order_acquire) != 0 || level_.load() != 0; }
  CameraSampler* Camera() const;
  void RunToneEditLoop(IVemoRenderCallback* callback);
  void ApplyToneAdjust(const ToneAdjust& adjust);
  static FinalImageJobParams DisplayParams(int32_t threads, bool fireflyBuffers, const ToneAdjust& adjust);
  void Log(const char16_t* text);

  // Pass body and deferred paths.
  void RunPass(JobNode* node, ThreadWorkspace* ws, int32_t thread, bool interactive);
  void SetUpPass(JobNode* node);
  void CalibrateSubpathBudget(int32_t cameraPass);
  static void ClearFilmBuffers(CameraSampler* camera);
  void ReadHostAdjustments();
  void TraceBatches(JobNode* node, ThreadWorkspace* ws, PathState& path, int32_t thread, bool interactive,
                    bool postEffects, ThreadPassSums& sums);
  HandIn MakeHandIn(const ThreadWorkspace* ws) const;
  void HandInResult(ThreadWorkspace* ws, const CameraRay& ray, const PathResult& result);
  void HandInCaustic(ThreadWorkspace* ws, const CameraRay& stateRay, const PathResult& state, float weight, int32_t k,
                     int32_t budget);
  void BuildPassTrees(ThreadWorkspace* ws);
  void RunDeferredPhase(JobNode* node, ThreadWorkspace* ws, PathState& path, int32_t thread, bool interactive,
                        bool postEffects, ThreadPassSums& sums);
  bool AppendDeferred(const DeferredPathRecord& record);

 public:
  // The Metropolis chain over the camera sample of one deferred path.
  void ResumeDeferredPath(const DeferredPathRecord& record, ThreadWorkspace* ws, int64_t* raysCast,
                          int64_t* pathsStarted, PathState& path, int32_t budget);

 private:

  // Stop rules and end-of-pass jobs.
  void CheckUserAbort(bool displayAllowed, int32_t thread, bool fastPolling, bool interactive);
  bool Training() const;
  void CompletePass();
  void RunImageAdaptation(JobNode* node, bool imageNoise, bool time, bool spectrum, bool estimate);
  void CompleteImageAdaptation();
  void UpdateAdaptation(JobNode* node, int32_t thread);
  void PostDisplayJob(bool interactive);
  void FinishPass(bool interactive);

  // The adaptation state as the scheduler drives it.
  void PrepareAdaptationTables();
  bool AdaptationPhaseDue(float* fillRatio);
  bool RunEmitterPhase();
  void RunPathPhase(int32_t volumes);
  void UpdateLightWeights(int32_t phase);
  void ClearAdaptationFillCounters();
  void NoteTrainingPass();
  void AddAdaptationCounts(const AdaptationCounts& counts);

  // Display job.
  void RunDisplay(JobNode* node, int32_t thread);
  bool SetUpDisplayRows(JobNode* node);
  void ReleaseDisplayRows(JobNode* node);
  void ResolveDisplayRow(DisplayRowSlot& slot, int32_t row, int32_t mode, float* const scratch[3]);
  void CompleteDisplay(JobNode* node);

  IVemoTracer* owner_;
  ThreadWorkspace* workspaceChain_ = nullptr;
  PassRecordBufferChain* surfaceRecordLists_ = nullptr;
  PassRecordBufferChain* mediumRecordLists_ = nullptr;
  SphereBufferChain* sphereLists_ = nullptr;
  JobNode* jobFront_ = nullptr;
  JobNode* jobBack_ = nullptr;
  std::atomic<uint32_t> listLock_{0};
  std::atomic<int32_t> postingCount_{0};
  std::atomic<uint32_t> statisticsLock_{0};
  std::atomic<int32_t> level_{0};
  std::atomic<uint8_t> cancelLogged_{0};
  std::atomic<int32_t> abortState_{0};
  double renderStart_ = 0, lastAbortPoll_ = 0, passStart_ = 0, lastDisplay_ = 0;
  PassStatistics stats_{};
  std::atomic<int64_t> pathsSinceDeferred_{0};
  float subpathValueSum_ = 0;
  std::atomic<int64_t> samplesSum_{0};
  std::atomic<int32_t> displayGate_{1};
  std::atomic<int32_t> displayMode_{0};
  int32_t shownDisplayMode_ = 0;
  int32_t hostReadPass_ = -2;  // pass whose start read the host's selection
  ToneAdjust toneAdjust_{};
  ToneSettings toneSettings_{};
  IVemoRenderCallback* callback_ = nullptr;
  int32_t threadCount_ = 1;
  std::atomic<uint8_t> treeFlags_[3] = {};
  std::atomic<int32_t> treeTicket_{0};
  std::atomic<bool> renderSampled_{false};
  uint8_t rowsNoteLogged_ = 0;
  ThreadAllocatorArray jobAllocator_;
  DeferredPathRecord* deferredPaths_ = nullptr;
  uint64_t deferredCount_ = 0;
  uint64_t deferredCapacity_ = 0;
  std::atomic<uint32_t> deferredLock_{0};
};
