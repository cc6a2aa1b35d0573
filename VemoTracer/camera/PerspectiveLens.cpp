#include "VemoTracer/camera/CameraSampler_Perspective.h"

void CameraSampler_Perspective::ProjectThroughLens(const float* p, const CameraRay& ray, float* rec, float* r) const {
  CameraSampler::ProjectThroughLens(p, ray, rec, r);
}
void CameraSampler_Perspective::ClipToFrustum(const float*, const float*, const CameraRay&, bool, bool, float* a,
                                              float* b) const {
  *a = *b = 0;
}
