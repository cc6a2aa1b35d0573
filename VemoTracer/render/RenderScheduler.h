#pragma once
// The render scheduler as the renderer object holds it. The frame lifecycle
// needs only its reset, its job list and the signal-to-noise ratio it reached.
#include <atomic>
#include <cstdint>

class IVemoTracer;

class RenderScheduler {
 public:
  explicit RenderScheduler(IVemoTracer* owner) : owner_(owner) { Reset(true); }
  RenderScheduler(const RenderScheduler&) = delete;
  RenderScheduler& operator=(const RenderScheduler&) = delete;

  // A full reset also restores the pass counters and defaults.
  void Reset(bool full);
  void ClearJobList();
  // Empties the job list and frees the scheduler's own allocations.
  void Destroy();

  double SnrReached() const { return snrReached_; }
  IVemoTracer* Owner() const { return owner_; }

  // Set by StopRender; the scheduler finishes the current pass and stops.
  std::atomic<uint8_t> stopFlag{0};

 private:
  IVemoTracer* owner_;
  double snrReached_ = 0.0;
  int64_t jobCount_ = 0;
};
