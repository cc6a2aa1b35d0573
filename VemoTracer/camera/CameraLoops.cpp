#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"

int32_t CameraSampler_Perspective::TraceBucket(CameraRay* out, int32_t capacity, Bucket** slot,
                                               BucketSampleBlock* block) {
  return CameraSampler::TraceBucket(out, capacity, slot, block);
}
bool CameraSampler_Perspective::TracePixel(const CameraRay&, CameraRay*, PixelSampleBlock*, const FixedSampleRecord&,
                                           const Matrix3x4*) {
  return false;
}
int32_t CameraSampler_Ortho::TraceBucket(CameraRay* out, int32_t capacity, Bucket** slot, BucketSampleBlock* block) {
  return CameraSampler::TraceBucket(out, capacity, slot, block);
}
bool CameraSampler_Ortho::TracePixel(const CameraRay&, CameraRay*, PixelSampleBlock*, const FixedSampleRecord&,
                                     const Matrix3x4*) {
  return false;
}
