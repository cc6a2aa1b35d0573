#pragma once
// The pinhole and thin-lens camera (camera type 1). Camera space: x right, y
// up, looking along -z; the image plane lies at z = -f for the effective
// focal length f; raster y grows downwards.
#include <cstdint>

#include "VemoTracer/camera/CameraSampler.h"

struct CameraRay;
struct ShadingContext;

class CameraSampler_Perspective final : public CameraSampler {
 public:
  // The base construction, then the focal block and the image-plane terms.
  CameraSampler_Perspective(const bridgeCamera& record, const AovChannel* channels, int32_t channelCount,
                            int32_t* level, bool isMainCamera);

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

  // The effective focal length at a time by the focal mode.
  float FocalLengthAt(float time) const;

  // Moves (and for converging eyes turns) the two points a, c and the three
  // vectors b, d, e of a ray into one eye's frame; answers the eye offset.
  void ApplyStereoEye(float time, float* a, float* b, float* c, float* d, float* e, bool rightEye,
                      float* eyeOffset) const;

  // The ray-batch variants: 1 shutter open with pattern samples, 2 shutter
  // open drawing its own, 3 and 4 the same with an empty shutter. Writes one
  // ray per surviving sample; answers how many. `eye` is 0 mono, 2 the right
  // eye, 1 the left. The bucket form (L = 256) ignores transformOverride;
  // the single-pixel form (L = 8) always computes the pixel cone.
  template <int L>
  int32_t RunVariant(int32_t variant, CameraSampleBlock<L>& block, int32_t bucketIndex, CameraRay* out,
                     int32_t count, int32_t eye, ShadingContext& context, const Matrix3x4* transformOverride,
                     bool pixelConeWanted);

  // Image-plane terms (4 floats each).
  alignas(16) float ImagePlaneOrigin[4] = {};  // top-left corner of the bordered image
  float ImagePlaneExtent[4] = {};              // signed size; y negative
  float PixelsPerUnit[4] = {};                 // raster pixels per image-plane unit; y negative
  float LensShiftOffset[4] = {};               // the image centre on the image plane
  float PixelSpreadVecX[4] = {};               // one pixel along x times RayDiameter
  float PixelSpreadVecY[4] = {};               // one pixel along y times RayDiameter (negative)
  float LensShiftX = 0;                        // fractions of SensorSize
  float LensShiftY = 0;
  SplineCurve4 FovXCurve;  // radians

 private:
  // The converging eye's frame (columns x, y, z in camera space) at a time;
  // false unless the eyes are turned (EYE_ROTATE).
  bool EyeRotation(float time, bool rightEye, Matrix3x4* toCamera) const;
};

// Projection.ProjectionTerms of the planar cameras: [0] the pixel spread
// along x, [1] along y (negative), [2] and [3] unused.
