#include "VemoTracer/camera/CameraSampler_Ortho.h"

CameraSampler_Ortho::CameraSampler_Ortho(const bridgeCamera& record, const AovChannel* channels, int32_t channelCount,
                                         int32_t* level, bool isMainCamera)
    : CameraSampler(record, channels, channelCount, level, isMainCamera) {}
void CameraSampler_Ortho::ProjectToRaster(const float* p, float t, int32_t* f, float* c, float* r) const {
  CameraSampler::ProjectToRaster(p, t, f, c, r);
}
void CameraSampler_Ortho::ProjectThroughLens(const float* p, const CameraRay& ray, float* rec, float* r) const {
  CameraSampler::ProjectThroughLens(p, ray, rec, r);
}
void CameraSampler_Ortho::ClipToFrustum(const float*, const float*, const CameraRay&, bool, bool, float* a,
                                        float* b) const {
  *a = *b = 0;
}
void CameraSampler_Ortho::GetPixelsPerRadian(float, float* r) const { r[0] = r[1] = 0; }
