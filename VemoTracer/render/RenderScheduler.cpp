#include "VemoTracer/render/RenderScheduler.h"

void RenderScheduler::Reset(bool full) {
  stopFlag.store(0, std::memory_order_relaxed);
  if (full) snrReached_ = 0.0;
}

void RenderScheduler::ClearJobList() { jobCount_ = 0; }

void RenderScheduler::Destroy() { ClearJobList(); }
