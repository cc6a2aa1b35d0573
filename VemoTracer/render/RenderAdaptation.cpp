// The adaptation state as the scheduler drives it between passes.
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"

void RenderScheduler::ClearFilmBuffers(CameraSampler* camera) { camera->ClearFilm(false, false); }

void RenderScheduler::PrepareAdaptationTables() { adaptationPasses_ = 0; }

bool RenderScheduler::AdaptationPhaseDue(float* fillRatio) {
  *fillRatio = float(adaptationPasses_) / float(kAdaptationPassBudget);
  return adaptationPasses_ >= kAdaptationPassBudget;
}

bool RenderScheduler::RunEmitterPhase() { return true; }
void RenderScheduler::RunPathPhase(int32_t) {}
void RenderScheduler::UpdateLightWeights(int32_t) {}
void RenderScheduler::ClearAdaptationFillCounters() {}
void RenderScheduler::AddAdaptationCounts(const int64_t*) { ++adaptationPasses_; }
