// The adaptation state as the scheduler drives it between passes.
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/RenderSchedulerInternal.h"

void RenderScheduler::ClearFilmBuffers(CameraSampler* camera) { camera->ClearFilm(false, false); }

void RenderScheduler::PrepareAdaptationTables() {
  if (!gAdaptationState || !gRenderState) return;
  const RenderSettings& s = gSettings;
  const bool paths = s.PathAdaptation > 0;
  // Training goes on without the tables that could not be had: they take no
  // cells, and the phases end by their pass budget.
  if (PrepareAdaptation(*gRenderState, *gAdaptationState, s.EmitterAdaptation > 0, paths,
                        paths && s.PathAdaptationVolume > 0) != 0)
    gVemoLog.Error()
        ->AppendText(u"Render Sheduller: not enough memory for the adaptation tables, training without them")
        ->AppendText(u"\n")
        ->End();
}

bool RenderScheduler::AdaptationPhaseDue(float* fillRatio) {
  return IsAdaptationPhaseDue(fillRatio, kAdaptationPassBudget);
}

bool RenderScheduler::RunEmitterPhase() { return gAdaptationState ? gAdaptationState->RunEmitterPhase() : true; }

void RenderScheduler::RunPathPhase(int32_t volumes) {
  if (gAdaptationState) gAdaptationState->RunPathPhase(volumes != 0);
}

void RenderScheduler::UpdateLightWeights(int32_t phase) {
  if (gRenderState) ::UpdateLightWeights(*gRenderState, phase);
}

void RenderScheduler::ClearAdaptationFillCounters() {
  if (gAdaptationState) gAdaptationState->ClearPhaseFill();
}

void RenderScheduler::AddAdaptationCounts(const AdaptationCounts& counts) {
  if (gAdaptationState) gAdaptationState->AddPassCounts(counts);
}

void RenderScheduler::NoteTrainingPass() {
  if (gAdaptationState) gAdaptationState->NotePass();
}
