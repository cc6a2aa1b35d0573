#include "VemoTracer/camera/CameraSampler_Perspective.h"

CameraSampler_Perspective::CameraSampler_Perspective(const bridgeCamera& record, const AovChannel* channels,
                                                     int32_t channelCount, int32_t* level, bool isMainCamera)
    : CameraSampler(record, channels, channelCount, level, isMainCamera) {}
void CameraSampler_Perspective::ProjectToRaster(const float* p, float t, int32_t* f, float* c, float* r) const {
  CameraSampler::ProjectToRaster(p, t, f, c, r);
}
void CameraSampler_Perspective::GetPixelsPerRadian(float, float* r) const { r[0] = r[1] = 0; }
float CameraSampler_Perspective::FocalLengthAt(float) const { return Focal.FocalScale; }
void CameraSampler_Perspective::ApplyStereoEye(float, float*, float*, float*, float*, float*, bool, float* o) const {
  o[0] = o[1] = o[2] = o[3] = 0;
}
float CameraSampler::GetFocusPlane(float, float*, float*) const { return 0; }
