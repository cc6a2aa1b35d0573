#pragma once
// The orthographic camera (camera type 3): rays parallel to the viewing axis
// through an image of the record's Width in scene units on the plane z = 0.
// FocalLength x Zoom only scales the lens aperture and places the near plane
// of ClipToFrustum. No stereo.
#include <cstdint>

#include "VemoTracer/camera/CameraSampler.h"

struct CameraRay;
struct ShadingContext;

class CameraSampler_Ortho final : public CameraSampler {
 public:
  CameraSampler_Ortho(const bridgeCamera& record, const AovChannel* channels, int32_t channelCount, int32_t* level,
                      bool isMainCamera);

  bool HasLens() const override { return true; }
  bool HasFrustumClip() const override { return true; }
  RasterProjection ProjectToRaster(const Float4& worldPoint, float time) const override;
  LensProjection ProjectThroughLens(const Float4& worldPoint, const CameraRay& ray) const override;
  RayInterval ClipToFrustum(const Float4& origin, const Float4& direction, const CameraRay& ray, FrustumCaps caps,
                            RayInterval segment) const override;
  Float2 GetPixelsPerRadian(float time) const override;
  int32_t TraceBucket(CameraRay* out, int32_t capacity, Bucket** slot, BucketSampleBlock* block) override;
  bool TracePixel(const CameraRay& source, CameraRay* out, PixelSampleBlock* block, const FixedSampleRecord& fixed,
                  const Matrix3x4* transformOverride) override;

  // The ray-batch variants (numbered as the perspective camera's); no eye.
  template <int L>
  int32_t RunVariant(int32_t variant, CameraSampleBlock<L>& block, int32_t bucketIndex, CameraRay* out,
                     int32_t count, ShadingContext& context, const Matrix3x4* transformOverride,
                     bool pixelConeWanted);

  alignas(16) float ImagePlaneOrigin[4] = {};
  float ImagePlaneExtent[4] = {};  // x positive, y negative
  float PixelsPerUnit[4] = {};
  float PixelSpreadVecX[4] = {};
  float PixelSpreadVecY[4] = {};
  uint8_t Infinity = 0;  // rays start sceneDiameter back along their direction
};
