#pragma once
// The orthographic projection kernels: camera-space origin and direction of
// every ray of a batch from its image-plane point (`originX`, `originY`) and,
// with depth of field, its lens offset (`lensX`, `lensY`). Lens tilts a ray
// from its lens point towards the in-focus point straight ahead of its
// image-plane point; LensRange then gives the lens rays their extent; Pinhole
// writes the axis-parallel rays of a camera without depth of field.
//
// All kernels work on whole groups of eight lanes (n rays); n <= 0 does
// nothing. Blur forms take each ray's `time`, NoBlur forms the shutter-open
// instant for every ray.
#include <cstdint>

#include "VemoTracer/camera/CameraSampleBlock.h"
#include "VemoTracer/camera/CameraSampler.h"

template <int L, bool kBlur>
void OrthoRaysLens(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n);
template <int L>
void OrthoRaysLensRange(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n);
template <int L>
void OrthoRaysPinhole(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t n);

// The family by block size and timing.
inline void OrthoRays_BucketBlur_Lens(const CameraSampler& s, BucketSampleBlock& b, int32_t n) {
  OrthoRaysLens<kBucketBatchLanes, true>(s, b, n);
}
inline void OrthoRays_BucketNoBlur_Lens(const CameraSampler& s, BucketSampleBlock& b, int32_t n) {
  OrthoRaysLens<kBucketBatchLanes, false>(s, b, n);
}
inline void OrthoRays_PixelBlur_Lens(const CameraSampler& s, PixelSampleBlock& b, int32_t n) {
  OrthoRaysLens<kPixelBatchLanes, true>(s, b, n);
}
inline void OrthoRays_PixelNoBlur_Lens(const CameraSampler& s, PixelSampleBlock& b, int32_t n) {
  OrthoRaysLens<kPixelBatchLanes, false>(s, b, n);
}
inline void OrthoRays_Bucket_LensRange(const CameraSampler& s, BucketSampleBlock& b, int32_t n) {
  OrthoRaysLensRange<kBucketBatchLanes>(s, b, n);
}
inline void OrthoRays_Pixel_LensRange(const CameraSampler& s, PixelSampleBlock& b, int32_t n) {
  OrthoRaysLensRange<kPixelBatchLanes>(s, b, n);
}
inline void OrthoRays_Bucket_Pinhole(const CameraSampler& s, BucketSampleBlock& b, int32_t n) {
  OrthoRaysPinhole<kBucketBatchLanes>(s, b, n);
}
inline void OrthoRays_Pixel_Pinhole(const CameraSampler& s, PixelSampleBlock& b, int32_t n) {
  OrthoRaysPinhole<kPixelBatchLanes>(s, b, n);
}
