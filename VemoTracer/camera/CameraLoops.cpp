#include "VemoTracer/camera/CameraLoops.h"

#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"

int32_t CameraSampler_Perspective::TraceBucket(CameraRay* out, int32_t capacity, Bucket** slot,
                                               BucketSampleBlock* block) {
  return camloops::TraceBucketLoop(
      *this, out, capacity, slot, block, true,
      [this](int32_t variant, BucketSampleBlock& b, int32_t bucketIndex, CameraRay* o, int32_t count, int32_t eye,
             ShadingContext& context, const Matrix3x4* transformOverride, bool cone) {
        return RunVariant<kBucketBatchLanes>(variant, b, bucketIndex, o, count, eye, context, transformOverride,
                                             cone);
      });
}

bool CameraSampler_Perspective::TracePixel(const CameraRay& source, CameraRay* out, PixelSampleBlock* block,
                                           const FixedSampleRecord& fixed, const Matrix3x4* transformOverride) {
  return camloops::TracePixelLoop(
      *this, source, out, block, fixed, transformOverride, true,
      [this](int32_t variant, PixelSampleBlock& b, int32_t bucketIndex, CameraRay* o, int32_t count, int32_t eye,
             ShadingContext& context, const Matrix3x4* xf, bool cone) {
        return RunVariant<kPixelBatchLanes>(variant, b, bucketIndex, o, count, eye, context, xf, cone);
      });
}

// The orthographic camera has no stereo: the eye is always 0 and dropped.
int32_t CameraSampler_Ortho::TraceBucket(CameraRay* out, int32_t capacity, Bucket** slot, BucketSampleBlock* block) {
  return camloops::TraceBucketLoop(
      *this, out, capacity, slot, block, false,
      [this](int32_t variant, BucketSampleBlock& b, int32_t bucketIndex, CameraRay* o, int32_t count, int32_t,
             ShadingContext& context, const Matrix3x4* transformOverride, bool cone) {
        return RunVariant<kBucketBatchLanes>(variant, b, bucketIndex, o, count, context, transformOverride, cone);
      });
}

bool CameraSampler_Ortho::TracePixel(const CameraRay& source, CameraRay* out, PixelSampleBlock* block,
                                     const FixedSampleRecord& fixed, const Matrix3x4* transformOverride) {
  return camloops::TracePixelLoop(
      *this, source, out, block, fixed, transformOverride, false,
      [this](int32_t variant, PixelSampleBlock& b, int32_t bucketIndex, CameraRay* o, int32_t count, int32_t,
             ShadingContext& context, const Matrix3x4* xf, bool cone) {
        return RunVariant<kPixelBatchLanes>(variant, b, bucketIndex, o, count, context, xf, cone);
      });
}
