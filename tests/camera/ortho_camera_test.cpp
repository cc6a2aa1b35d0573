#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/OrthoKernels.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "shared/records/TrackOpRecord.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/RecordCurves.h"
#include "tests/camera/SamplerFixture.h"

namespace {

using camtest::FixedMap;
using camtest::MakeBlock;
using camtest::RecordLine;
using camtest::Rotate;
using camtest::SetRecordCurve;
using camtest::StaticTranslate;

struct Sample {
  int x = 0, y = 0;
  float jx = 0.5f, jy = 0.5f;  // sub-pixel jitter
  float lu = 0.5f, lv = 0.5f;  // lens sample
  float t = 0.5f;              // time sample
  float wu = 0.0f;             // wavelength sample
  uint64_t seed = 1;
};

template <int L>
void Put(const CameraSampler& s, CameraSampleBlock<L>& b, int i, const Sample& p) {
  b.pixelX[i] = static_cast<uint16_t>(p.x);
  b.pixelY[i] = static_cast<uint16_t>(p.y);
  b.pixelCornerU[i] = static_cast<float>(p.x) / static_cast<float>(s.FullWidth);
  b.pixelCornerV[i] = static_cast<float>(p.y) / static_cast<float>(s.FullHeight);
  b.lensX[i] = p.jx, b.lensY[i] = p.jy;
  b.lensU[i] = p.lu, b.lensV[i] = p.lv;
  b.time[i] = p.t;
  b.wavelengthU[i] = p.wu;
  SplitMix64 mix{p.seed * 7919u + static_cast<uint64_t>(i)};
  b.rngState0[i] = b.rngStartState0[i] = mix.Next();
  b.rngState1[i] = b.rngStartState1[i] = mix.Next();
  b.sampleIndex[i] = i;
}

bool Finite(const float* v, int n) {
  for (int k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

bool Finite(const Float4& v) {
  const float a[4] = {v.x, v.y, v.z, v.w};
  return Finite(a, 4);
}

// A ray's point or vector (four floats) as a Float4.
Float4 AsFloat4(const float* v) { return {v[0], v[1], v[2], v[3]}; }

// Every float of the record is finite.
bool RayFinite(const CameraRay& r) {
  return Finite(r.origin, 4) && Finite(r.direction, 4) && Finite(r.diffOriginX, 4) && Finite(r.diffOriginY, 4) &&
         Finite(r.diffDirectionX, 4) && Finite(r.diffDirectionY, 4) && Finite(r.wavelengthSamples, 8) &&
         Finite(r.wavelengthPositions, 8) && Finite(r.spectralWeights, 8) && std::isfinite(r.time) &&
         std::isfinite(r.maxDistance) && std::isfinite(r.nearOffset) && std::isfinite(r.pixelConeInvSolidAngle) &&
         std::isfinite(r.pixelConeTan) && std::isfinite(r.stereoEyeOffset) && std::isfinite(r.stereoShift) &&
         std::isfinite(r.lensPoint[0]) && std::isfinite(r.lensPoint[1]) && std::isfinite(r.timeWeight) &&
         std::isfinite(r.lensTransmission);
}

void ToCamera(const CameraSampler& s, float time, const float* world, float w, float* out) {
  const Matrix3x4 m = s.WorldToCameraAt(time);
  for (int r = 0; r < 3; ++r)
    out[r] = m.m[r][0] * world[0] + m.m[r][1] * world[1] + m.m[r][2] * world[2] + m.m[r][3] * w;
}

struct OrthoCameraTest : ::testing::Test {
  camtest::SettingsScope settings;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::vector<TrackOpRecord> ops;
  ShadingContext context{};

  OrthoCameraTest() {
    record->Desc.Kind = kCameraKindOrtho;
    record->Desc.Ortho.Width = 4.0f;
    InitConstantCurve(record->Desc.Ortho.FocalLength, 2.0f);
    InitConstantCurve(record->Desc.Ortho.Zoom, 0.5f);
    record->Desc.Ortho.Infinity = 0;
    InitConstantCurve(record->Desc.FocusDistance, 5.0f);
    InitConstantCurve(record->Desc.Fnumber, 2.0f);
    gSettings.EnableDOF = 0;
    gSettings.RayDiameter = 1.0f;
    for (float& c : gFrame.OriginOffset) c = 0.0f;
    gFrame.SpreadAA = 1.0f;
    gFrame.SpreadAAOffset = 0.0f;
    gFrame.MaxRayLength = 1e30f;
    gFrame.SceneDiagonal = 100.0f;
    gFrame.SpectralMode = 0;
    gFrame.SpectralTable = nullptr;
    context.Reset();
  }

  void SetImage(int w, int h, int filterType) {
    gSettings.ImageSizeX = w;
    gSettings.ImageSizeY = h;
    gSettings.ReconstructionFilter = filterType;
    gSettings.ReconstructionFilterDiameter = filterType > 0 ? 1.0f : 0.0f;
  }

  // A camera turned about y and moved away from the origin.
  void SetMovedCamera() {
    ops = {Rotate(1, -1e3f, 0.3f, 1e3f, 0.3f), StaticTranslate(1.0f, 2.0f, 3.0f)};
    record->TransformOps = ops.data();
    record->NumTransformOps = static_cast<uint32_t>(ops.size());
  }

  std::unique_ptr<CameraSampler_Ortho> Make(int32_t* level = nullptr) {
    int32_t lv = 0;
    auto s = std::make_unique<CameraSampler_Ortho>(*record, gSettings.Channels, gSettings.NumChannels, &lv, true);
    if (level) *level = lv;
    return s;
  }
};

// ---------------------------------------------------------------------------
// Construction and the queries
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, ImagePlaneTermsAndProjectToRaster) {
  SetImage(100, 50, 0);
  int32_t level = -1;
  auto s = Make(&level);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(s->Stereo.StereoType, 0);
  const float origin[4] = {-2, 1, 0, 1}, extent[4] = {4, -2, 0, 1}, ppu[4] = {25, -25, 0, 0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(s->ImagePlaneOrigin[k], origin[k]) << k;
    EXPECT_FLOAT_EQ(s->ImagePlaneExtent[k], extent[k]) << k;
    EXPECT_FLOAT_EQ(s->PixelsPerUnit[k], ppu[k]) << k;
  }
  EXPECT_FLOAT_EQ(s->PixelSpreadVecX[0], 0.04f);
  EXPECT_FLOAT_EQ(s->PixelSpreadVecY[1], -0.04f);
  EXPECT_FLOAT_EQ(s->Projection.ProjectionTerms[0], 0.04f);
  EXPECT_FLOAT_EQ(s->Projection.ProjectionTerms[1], -0.04f);
  EXPECT_FLOAT_EQ(s->Projection.L.ProjectionTerms[1][7], -0.04f);

  struct Case {
    Float4 p;
    float rx, ry;
    int32_t flags;
  } cases[] = {
      {{1, 0.5f, -3, 1}, 25, -12.5f, 0}, {{3, 0, -3, 1}, 75, 0, 4},        {{-3, 0, -3, 1}, -75, 0, 1},
      {{0, 1.5f, -3, 1}, 0, -37.5f, 2},  {{0, -1.5f, -3, 1}, 0, 37.5f, 8}, {{0, 0, 1, 1}, 0, 0, 16},
  };
  for (const Case& c : cases) {
    const RasterProjection r = s->ProjectToRaster(c.p, 0.5f);
    EXPECT_FLOAT_EQ(r.Raster.x, c.rx);
    EXPECT_FLOAT_EQ(r.Raster.y, c.ry);
    EXPECT_EQ(r.Flags, c.flags) << c.p.x << " " << c.p.y << " " << c.p.z;
    EXPECT_FLOAT_EQ(r.CameraPoint.z, c.p.z);
    EXPECT_EQ(r.CameraPoint.w, 1.0f);
  }

  const Float2 ppr = s->GetPixelsPerRadian(0.3f);
  EXPECT_NEAR(ppr.x, 100 * 0.63661975f, 1e-4);
  EXPECT_NEAR(ppr.y, 100 * 0.63661975f, 1e-4);
}

TEST_F(OrthoCameraTest, PixelsPerRadianFollowsAspect) {
  SetImage(800, 400, 0);
  record->Desc.Aspect = 2.0f;
  auto s = Make();
  const Float2 ppr = s->GetPixelsPerRadian(7.0f);
  EXPECT_NEAR(ppr.x, 509.30, 0.01);
  EXPECT_NEAR(ppr.y, 1018.59, 0.01);
}

TEST_F(OrthoCameraTest, FocalCurvesConstancy) {
  // Both flat: one fixed focal value, zoom x focal length.
  {
    auto s = Make();
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::Fixed);
    EXPECT_FLOAT_EQ(s->Focal.FocalScale, 1.0f);
    EXPECT_FLOAT_EQ(s->Focal.L.FocalScale[3], 1.0f);
  }
  // Zoom varies inside the shutter: per-ray mode, FocalScale the plain focal length.
  SetRecordCurve(record->Desc.Ortho.Zoom, {RecordLine(0, 1, 1, 3)});
  {
    auto s = Make();
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::PerRay);
    EXPECT_FALSE(s->Focal.ZoomConstant);
    EXPECT_TRUE(s->Focal.FocalLengthConstant);
    EXPECT_FLOAT_EQ(s->Focal.FocalScale, 2.0f);
  }
  // A curve whose first segment is empty is never constant.
  InitConstantCurve(record->Desc.Ortho.Zoom, 0.5f);
  SetRecordCurve(record->Desc.Ortho.FocalLength, {});
  {
    auto s = Make();
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::PerRay);
    EXPECT_FALSE(s->Focal.FocalLengthConstant);
  }
  // Without a shutter interval a later segment still contributes its own
  // value: 2 at 0.5 from the first, 5 from the second, so not constant.
  gFrame.ShutterOpen = gFrame.ShutterClose = 0.5f;
  gFrame.ShutterLength = 0.0f;
  InitConstantCurve(record->Desc.Ortho.FocalLength, 2.0f);
  SetRecordCurve(record->Desc.Ortho.Zoom, {RecordLine(0, 1, 1, 3), RecordLine(1, 5, 2, 5)});
  {
    auto s = Make();
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::PerRay);
    EXPECT_FLOAT_EQ(s->Focal.FocalScale, 2.0f);
  }
  // A single segment over the instant is constant.
  SetRecordCurve(record->Desc.Ortho.Zoom, {RecordLine(0, 1, 1, 3)});
  {
    auto s = Make();
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::Fixed);
    EXPECT_NEAR(s->Focal.FocalScale, 4.0f, 1e-3f);
  }
}

TEST_F(OrthoCameraTest, CameraWithoutImageKeepsFiniteTermsAndRaisesLevel) {
  struct Case {
    float width, aspect;
    int imageW;
    int filterType;  // type 8: a border of 8 pixels
  } cases[] = {{0.0f, 1.0f, 64, 0}, {-2.0f, 1.0f, 64, 0}, {4.0f, 0.0f, 64, 0}, {4.0f, -1.0f, 64, 0},
               {4.0f, 1.0f, 0, 8}};
  for (const Case& c : cases) {
    SetImage(c.imageW, 48, c.filterType);
    record->Desc.Ortho.Width = c.width;
    record->Desc.Aspect = c.aspect;
    int32_t level = 0;
    auto s = Make(&level);
    EXPECT_GE(level, 1) << c.width << " " << c.aspect;
    for (const float* t : {s->ImagePlaneOrigin, s->ImagePlaneExtent, s->PixelsPerUnit, s->PixelSpreadVecX,
                           s->PixelSpreadVecY, s->Projection.ProjectionTerms})
      EXPECT_TRUE(Finite(t, 4)) << c.width << " " << c.aspect;
    if (s->ImagePlaneExtent[1] == 0.0f) {
      EXPECT_EQ(s->PixelsPerUnit[1], 0.0f);
    }
    if (c.imageW == 0 || c.width <= 0.0f) {
      EXPECT_EQ(s->PixelsPerUnit[0], 0.0f);
    }
    // Rays of such a camera are still finite.
    auto b = MakeBlock<8>();
    Put(*s, *b, 0, Sample{});
    CameraRay ray;
    ASSERT_EQ(s->RunVariant<8>(4, *b, 0, &ray, 1, context, nullptr, true), 1);
    EXPECT_TRUE(RayFinite(ray));
    const RasterProjection r = s->ProjectToRaster({1, 1, -1, 1}, 0.0f);
    EXPECT_TRUE(Finite(r.Raster));
  }
}

// ---------------------------------------------------------------------------
// Pinhole rays
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, PinholeRaysAreParallelAndProjectBackToPixelCentres) {
  struct Case {
    float width, aspect;
    int w, h, filterType, border;
  } cases[] = {{4.0f, 1.0f, 100, 50, 0, 0},
               {3.0f, 1.5f, 64, 48, 1, 1},
               {10.0f, 0.75f, 33, 17, 3, 2},
               {0.25f, 2.0f, 120, 70, 8, 8}};
  gFrame.SpreadAA = 0.0f;
  gFrame.SpreadAAOffset = 0.5f;
  SetMovedCamera();
  for (const Case& c : cases) {
    SetImage(c.w, c.h, c.filterType);
    record->Desc.Ortho.Width = c.width;
    record->Desc.Aspect = c.aspect;
    auto s = Make();
    ASSERT_EQ(s->FilterBorder, c.border);
    const int W = s->FullWidth, H = s->FullHeight;
    const float time = 0.25f;
    const Matrix3x4 toWorld = s->CameraToWorldAt(time);
    const float axis[3] = {-toWorld.m[0][2], -toWorld.m[1][2], -toWorld.m[2][2]};

    // The raster columns b and W - b lie at x = -Width/2 and +Width/2.
    const float left[3] = {-c.width / 2, 0, -1}, right[3] = {c.width / 2, 0, -1};
    float world[3];
    for (const float* p : {left, right}) {
      for (int k = 0; k < 3; ++k)
        world[k] = toWorld.m[k][0] * p[0] + toWorld.m[k][1] * p[1] + toWorld.m[k][2] * p[2] + toWorld.m[k][3];
      const RasterProjection r = s->ProjectToRaster({world[0], world[1], world[2], 1}, time);
      const float col = r.Raster.x + W / 2.0f;
      EXPECT_NEAR(col, p == left ? c.border : W - c.border, 1e-3f * W) << c.w;
    }

    auto run = [&](auto& block, int variant, int count) {
      std::vector<CameraRay> rays(count);
      const int n = s->RunVariant(variant, block, 3, rays.data(), count, context, nullptr, false);
      EXPECT_EQ(n, count);
      for (int i = 0; i < n; ++i) {
        const CameraRay& ray = rays[i];
        ASSERT_TRUE(RayFinite(ray));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ray.direction[k], axis[k], 1e-5f);
        EXPECT_EQ(ray.stereoEyeOffset, 0.0f);
        EXPECT_EQ(ray.stereoShift, 0.0f);
        const RasterProjection r = s->ProjectToRaster(AsFloat4(ray.origin), time);
        EXPECT_NEAR(r.Raster.x + W / 2.0f, block.pixelX[i] + 0.5f, 2e-3f * W) << "pixel " << i;
        EXPECT_NEAR(r.Raster.y + H / 2.0f, block.pixelY[i] + 0.5f, 2e-3f * H) << "pixel " << i;
        EXPECT_NEAR(r.CameraPoint.z, 0.0f, 1e-4f);
        EXPECT_EQ(ray.maxDistance, 1e30f);
        EXPECT_EQ(ray.nearOffset, 0.0f);
        EXPECT_EQ(ray.time, time);
        EXPECT_EQ(ray.pixelCol, block.pixelX[i]);
        EXPECT_EQ(ray.bucketIndex, 3);
        EXPECT_EQ(ray.lensPoint[0], 0.0f);
        EXPECT_NEAR(ray.filmU, (block.pixelX[i] + 0.5f) / W, 1e-6f);
        EXPECT_NEAR(ray.filmV, (block.pixelY[i] + 0.5f) / H, 1e-6f);
      }
    };
    // Without a shutter interval, bucket and single-pixel forms.
    gFrame.ShutterOpen = gFrame.ShutterClose = time;
    auto bucket = MakeBlock<256>();
    const int count = 37;
    for (int i = 0; i < count; ++i) Put(*s, *bucket, i, Sample{(i * 7) % W, (i * 5) % H});
    Put(*s, *bucket, 1, Sample{W - 1, H - 1});
    Put(*s, *bucket, 2, Sample{0, 0});
    run(*bucket, 3, count);
    auto pixel = MakeBlock<8>();
    Put(*s, *pixel, 0, Sample{W / 3, H / 2});
    run(*pixel, 4, 1);
    gFrame.ShutterOpen = 0.0f;
    gFrame.ShutterClose = 1.0f;
  }
}

// ---------------------------------------------------------------------------
// Depth of field
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, LensKernelPassesThroughTheInFocusPoint) {
  auto s = Make();
  s->Projection.FocusKind = FocusKind::Constant;
  for (float focus : {5.0f, -5.0f}) {
    s->Projection.FocusDistanceValue = focus;
    s->BroadcastCameraParams();
    auto b = MakeBlock<8>();
    b->originX[0] = 1, b->originY[0] = 2, b->lensX[0] = 0.1f, b->lensY[0] = -0.2f;
    OrthoRays_PixelNoBlur_Lens(*s, *b, 1);
    EXPECT_FLOAT_EQ(b->originX[0], 1.1f);
    EXPECT_FLOAT_EQ(b->originY[0], 1.8f);
    EXPECT_EQ(b->originZ[0], 0.0f);
    EXPECT_FLOAT_EQ(b->dirX[0], -0.1f);
    EXPECT_FLOAT_EQ(b->dirY[0], 0.2f);
    EXPECT_FLOAT_EQ(b->dirZ[0], -5.0f);
  }
  // With clip planes the origin moves onto the near plane and the direction
  // spans the range to the far plane, still through (1, 2, -5).
  s->Projection.ClipActive = 1;
  s->Projection.NearPlane = 2, s->Projection.FarPlane = 10, s->Projection.DepthRange = 8;
  s->BroadcastCameraParams();
  auto b = MakeBlock<8>();
  b->originX[0] = 1, b->originY[0] = 2, b->lensX[0] = 0.1f, b->lensY[0] = -0.2f;
  OrthoRays_PixelBlur_Lens(*s, *b, 1);
  OrthoRays_Pixel_LensRange(*s, *b, 1);
  EXPECT_FLOAT_EQ(b->originX[0], 1.06f);
  EXPECT_FLOAT_EQ(b->originY[0], 1.88f);
  EXPECT_FLOAT_EQ(b->originZ[0], -2.0f);
  EXPECT_FLOAT_EQ(b->dirX[0], -0.16f);
  EXPECT_FLOAT_EQ(b->dirY[0], 0.32f);
  EXPECT_FLOAT_EQ(b->dirZ[0], -8.0f);
  // Pinhole: origin on the near plane, direction across the range; without
  // clip planes from z = 0 over maxRayLength.
  OrthoRays_Pixel_Pinhole(*s, *b, 1);
  EXPECT_EQ(b->originZ[0], -2.0f);
  EXPECT_EQ(b->dirZ[0], -8.0f);
  EXPECT_EQ(b->dirX[0], 0.0f);
  s->Projection.ClipActive = 0;
  gFrame.MaxRayLength = 1000.0f;
  OrthoRays_Pixel_Pinhole(*s, *b, 1);
  EXPECT_EQ(b->originZ[0], 0.0f);
  EXPECT_EQ(b->dirZ[0], -1000.0f);
  // LensRange without clip planes: direction of length maxRayLength.
  b->dirX[0] = 3, b->dirY[0] = 0, b->dirZ[0] = -4;
  OrthoRays_Pixel_LensRange(*s, *b, 1);
  EXPECT_FLOAT_EQ(b->dirX[0], 600.0f);
  EXPECT_FLOAT_EQ(b->dirZ[0], -800.0f);
  // A focus depth of 0 cannot place the ray; it runs along the axis.
  b->dirX[0] = 0.1f, b->dirY[0] = 0.2f, b->dirZ[0] = 0.0f;
  s->Projection.ClipActive = 1;
  OrthoRays_Pixel_LensRange(*s, *b, 1);
  EXPECT_EQ(b->dirX[0], 0.0f);
  EXPECT_EQ(b->dirZ[0], -8.0f);
  EXPECT_TRUE(std::isfinite(b->originX[0]) && std::isfinite(b->originZ[0]));
}

TEST_F(OrthoCameraTest, FocusCurveModeUsesEachRaysTimeOrTheOpenInstant) {
  // The focus distance moves from 3 at t = 0 to 7 at t = 1.
  SetRecordCurve(record->Desc.FocusDistance, {RecordLine(0, 3, 1, 7)});
  auto s = Make();
  ASSERT_EQ(s->Projection.FocusKind, FocusKind::Curve);
  auto b = MakeBlock<256>();
  const int n = 13;
  for (int i = 0; i < n; ++i) b->time[i] = static_cast<float>(i) / 12.0f;
  OrthoRays_BucketBlur_Lens(*s, *b, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b->dirZ[i], -(3.0f + 4.0f * b->time[i]), 1e-4f) << i;
  gFrame.ShutterOpen = 0.25f;
  OrthoRays_BucketNoBlur_Lens(*s, *b, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b->dirZ[i], -4.0f, 1e-4f) << i;
  // A flat segment gives its value without halving.
  SetRecordCurve(record->Desc.FocusDistance, {RecordLine(0, 3, 0.5f, 3), RecordLine(0.5f, 3, 1, 6)});
  gFrame.ShutterOpen = 0.0f;
  auto s2 = Make();
  ASSERT_EQ(s2->Projection.FocusKind, FocusKind::Curve);
  auto p = MakeBlock<8>();
  p->time[0] = 0.25f;
  p->time[1] = 0.75f;
  OrthoRays_PixelBlur_Lens(*s2, *p, 2);
  EXPECT_EQ(p->dirZ[0], -3.0f);
  EXPECT_NEAR(p->dirZ[1], -4.5f, 1e-4f);
}

TEST_F(OrthoCameraTest, FocusTargetModeFocusesAtTheTargetsDepthPerRay) {
  // The camera moves from z = 0 to z = 2 over the shutter; the target stays
  // at world z = -7, so its camera-space depth is -7 - 2t.
  TrackOpRecord move{};
  move.Kind = static_cast<int32_t>(TrackOpKind::TranslateZ);
  move.StartTime = 0.0f;
  move.EndTime = 1.0f;
  move.Payload[0] = 1.0f / 3, move.Payload[1] = 2.0f / 3;
  move.Payload[2] = 0.0f, move.Payload[3] = 2.0f, move.Payload[4] = 2.0f / 3, move.Payload[5] = 4.0f / 3;
  ops = {move};
  record->TransformOps = ops.data();
  record->NumTransformOps = 1;
  std::vector<TrackOpRecord> target = {StaticTranslate(0.5f, 0.0f, -7.0f)};
  record->TargetOps = target.data();
  record->NumTargetOps = 1;
  record->HasTargetOps = 1;
  auto s = Make();
  ASSERT_EQ(s->Projection.FocusKind, FocusKind::Track);
  auto b = MakeBlock<256>();
  const int n = 11;
  for (int i = 0; i < n; ++i) b->time[i] = static_cast<float>(i) / 10.0f;
  OrthoRays_BucketBlur_Lens(*s, *b, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b->dirZ[i], -7.0f - 2.0f * b->time[i], 1e-3f) << i;
  gFrame.ShutterOpen = 0.5f;
  OrthoRays_BucketNoBlur_Lens(*s, *b, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b->dirZ[i], -8.0f, 1e-3f) << i;
}

TEST_F(OrthoCameraTest, DepthOfFieldRaysOfOnePointMeetOnTheFocusPlane) {
  gSettings.EnableDOF = 1;
  gFrame.SpreadAA = 0.0f;
  gFrame.SpreadAAOffset = 0.5f;
  SetMovedCamera();
  for (bool clip : {false, true}) {
    record->Desc.NearPlane = clip ? 1.0f : 0.0f;
    record->Desc.FarPlane = clip ? 20.0f : 0.0f;
    auto s = Make();
    ASSERT_TRUE(s->Lens.DofActive);
    for (int variant : {1, 2, 3, 4}) {
      auto b = MakeBlock<256>();
      const int n = 64;
      for (int i = 0; i < n; ++i) {
        Sample p{10, 7};
        p.lu = static_cast<float>((i * 37) % 64) / 64.0f;
        p.lv = static_cast<float>((i * 11) % 64) / 64.0f;
        p.t = 0.4f;
        p.seed = 99 + i;
        Put(*s, *b, i, p);
      }
      std::vector<CameraRay> rays(n);
      const int written = s->RunVariant<256>(variant, *b, 0, rays.data(), n, context, nullptr, true);
      ASSERT_EQ(written, n);
      // The in-focus point: the pixel centre's image-plane point at depth 5.
      const float u = 10.5f / s->FullWidth, v = 7.5f / s->FullHeight;
      const float fx = s->ImagePlaneOrigin[0] + u * s->ImagePlaneExtent[0];
      const float fy = s->ImagePlaneOrigin[1] + v * s->ImagePlaneExtent[1];
      float spread = 0.0f;
      for (const CameraRay& r : rays) {
        ASSERT_TRUE(RayFinite(r));
        float o[3], d[3];
        ToCamera(*s, r.time, r.origin, 1.0f, o);
        ToCamera(*s, r.time, r.direction, 0.0f, d);
        const float t = (-5.0f - o[2]) / d[2];
        EXPECT_NEAR(o[0] + t * d[0], fx, 1e-5f * (1.0f + std::fabs(fx))) << variant;
        EXPECT_NEAR(o[1] + t * d[1], fy, 1e-5f * (1.0f + std::fabs(fy))) << variant;
        EXPECT_NEAR(r.stereoEyeOffset, d[0], 1e-5f);
        EXPECT_NEAR(r.stereoShift, d[1], 1e-5f);
        spread = std::fmax(spread, std::fabs(r.lensPoint[0] - fx));
      }
      EXPECT_GT(spread, 0.01f) << "lens samples should spread the ray starts";
    }
  }
}

// ---------------------------------------------------------------------------
// Clip planes and the far end
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, ClipPlanesBoundTheRaysAndInfinityMovesTheStartBack) {
  SetMovedCamera();
  struct Case {
    float nearPlane, farPlane;
    bool dof, infinity;
  } cases[] = {{2, 10, false, false}, {2, 10, true, false}, {2, 10, false, true}, {2, 10, true, true},
               {2, 0, false, false},  {2, 0, true, true},   {0, 0, false, false}, {0, 0, true, true},
               {0, 6, true, false}};
  for (const Case& c : cases) {
    gSettings.EnableDOF = c.dof;
    record->Desc.NearPlane = c.nearPlane;
    record->Desc.FarPlane = c.farPlane;
    record->Desc.Ortho.Infinity = c.infinity;
    auto s = Make();
    const bool clip = c.nearPlane > 0 || c.farPlane > 0;
    const bool farFinite = clip && c.farPlane > c.nearPlane;
    const float back = c.infinity ? gFrame.SceneDiagonal : 0.0f;
    for (int variant : {2, 4}) {
      auto b = MakeBlock<256>();
      const int n = 20;
      for (int i = 0; i < n; ++i) Put(*s, *b, i, Sample{i, i / 2, 0.3f, 0.6f, 0.1f + 0.04f * i, 0.9f, 0.5f});
      std::vector<CameraRay> rays(n);
      ASSERT_EQ(s->RunVariant<256>(variant, *b, 0, rays.data(), n, context, nullptr, true), n);
      for (const CameraRay& r : rays) {
        ASSERT_TRUE(RayFinite(r)) << c.nearPlane << " " << c.farPlane;
        float o[3], d[3];
        ToCamera(*s, r.time, r.origin, 1.0f, o);
        ToCamera(*s, r.time, r.direction, 0.0f, d);
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        EXPECT_NEAR(len, 1.0f, 1e-5f);
        // The start: on the near plane (or z = 0), moved back with Infinity.
        const float nearZ = clip ? -c.nearPlane : 0.0f;
        EXPECT_NEAR(o[2] + back * d[2], nearZ, 1e-3f);
        EXPECT_NEAR(r.nearOffset, (clip ? c.nearPlane / std::fabs(d[2]) : 0.0f) + back, 1e-3f);
        if (farFinite) {
          EXPECT_NEAR(o[2] + r.maxDistance * d[2], -c.farPlane, 1e-3f);
        } else if (clip) {
          EXPECT_GT(r.maxDistance, 1e29f);
        } else {
          EXPECT_EQ(r.maxDistance, 1e30f + back);
        }
        // The neighbours sit one spread step away on the same plane.
        float ox[3];
        ToCamera(*s, r.time, r.diffOriginX, 1.0f, ox);
        EXPECT_NEAR(ox[0] - o[0], s->PixelSpreadVecX[0], 1e-4f);
        EXPECT_NEAR(ox[2], o[2], 1e-4f);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sampling: unbiased spectral and time estimates
// ---------------------------------------------------------------------------

struct Moments {
  double sum = 0, sum2 = 0;
  int n = 0;
  void Add(double v) { sum += v, sum2 += v * v, ++n; }
  double Mean() const { return sum / n; }
  double Sigma() const { return std::sqrt((sum2 / n - Mean() * Mean()) / n); }
};

// Cumulative 8-bin tables that lean differently per cell.
std::vector<float> SkewedCells(int count) {
  std::vector<float> cells(static_cast<size_t>(count) * 8);
  for (int c = 0; c < count; ++c) {
    float mass[8], total = 0;
    for (int k = 0; k < 8; ++k) total += mass[k] = 0.2f + static_cast<float>((k * (c + 3)) % 7);
    float acc = 0;
    for (int k = 0; k < 8; ++k) cells[c * 8 + k] = (acc += mass[k]) / total;
    cells[c * 8 + 7] = 1.0f;
  }
  return cells;
}

TEST_F(OrthoCameraTest, SpectralWeightsAreUnbiasedUnderAdaptationAndImportance) {
  auto table = std::make_unique<SpectralXYZTable>();
  // Importance density 0.2 + 1.6 u over 256 bins.
  double acc = 0;
  for (int k = 0; k < 256; ++k) {
    const double a = k / 256.0, b = (k + 1) / 256.0;
    acc += 0.2 * (b - a) + 0.8 * (b * b - a * a);
    table->importance[16 + k] = static_cast<float>(acc);
  }
  table->importance[16 + 255] = 1.0f;
  for (int j = 0; j < 16; ++j) table->importance[j] = table->importance[16 + 16 * j + 15];
  gFrame.SpectralMode = 1;
  gFrame.SpectralTable = table.get();
  auto s = Make();
  std::vector<float> cells = SkewedCells(s->GetFilm().BinCellsX * s->GetFilm().BinCellsY);
  float* saved = s->GetFilm().SpectralBins.Cdf;
  s->GetFilm().SpectralBins.Cdf = cells.data();

  auto g = [](double x) { return x * x + 0.5; };
  const double truth = 1.0 / 3.0 + 0.5;
  Moments m;
  auto b = MakeBlock<256>();
  std::vector<CameraRay> rays(256);
  for (int batch = 0; batch < 40; ++batch) {
    for (int i = 0; i < 256; ++i) {
      Sample p{(i * 3) % 64, (i * 7 + batch) % 48};
      p.seed = static_cast<uint64_t>(batch * 1000 + i + 1);
      Put(*s, *b, i, p);
    }
    const int n = s->RunVariant<256>(4, *b, 0, rays.data(), 256, context, nullptr, false);
    ASSERT_EQ(n, 256);
    for (int i = 0; i < n; ++i) {
      double y = 0;
      for (int k = 0; k < 8; ++k) {
        ASSERT_GT(rays[i].spectralWeights[k], 0.0f);
        y += rays[i].spectralWeights[k] * g(rays[i].wavelengthPositions[k]);
      }
      m.Add(y / 8);
    }
  }
  s->GetFilm().SpectralBins.Cdf = saved;
  EXPECT_NEAR(m.Mean(), truth, 3 * m.Sigma() + 1e-6) << "sigma " << m.Sigma();
}

TEST_F(OrthoCameraTest, TimeWeightsAreUnbiasedUnderTimeAdaptation) {
  gFrame.ShutterOpen = 2.0f;
  gFrame.ShutterClose = 3.0f;
  gFrame.ShutterLength = 1.0f;
  auto s = Make();
  std::vector<float> cells = SkewedCells(s->GetFilm().BinCellsX * s->GetFilm().BinCellsY);
  float* saved = s->GetFilm().TimeBins.Cdf;
  s->GetFilm().TimeBins.Cdf = cells.data();
  auto h = [](double t) { return (t - 2) * (t - 2) * (t - 2) + 0.2; };
  const double truth = 0.25 + 0.2;
  Moments m;
  auto b = MakeBlock<256>();
  std::vector<CameraRay> rays(256);
  for (int batch = 0; batch < 60; ++batch) {
    for (int i = 0; i < 256; ++i) {
      Sample p{(i * 5) % 64, (i + batch) % 48};
      p.seed = static_cast<uint64_t>(batch * 977 + i + 5);
      Put(*s, *b, i, p);
    }
    const int n = s->RunVariant<256>(2, *b, 0, rays.data(), 256, context, nullptr, false);
    ASSERT_EQ(n, 256);
    for (int i = 0; i < n; ++i) {
      ASSERT_GE(rays[i].time, 2.0f);
      ASSERT_LE(rays[i].time, 3.0f);
      m.Add(rays[i].timeWeight * h(rays[i].time));
    }
  }
  s->GetFilm().TimeBins.Cdf = saved;
  EXPECT_NEAR(m.Mean(), truth, 3 * m.Sigma()) << "sigma " << m.Sigma();
}

// ---------------------------------------------------------------------------
// Variant edge cases
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, VariantCountsTimesAndRecordFields) {
  auto s = Make();
  auto b = MakeBlock<256>();
  std::vector<CameraRay> rays(16);
  EXPECT_EQ(s->RunVariant<256>(1, *b, 0, rays.data(), 0, context, nullptr, false), 0);
  EXPECT_EQ(s->RunVariant<256>(4, *b, 0, rays.data(), -3, context, nullptr, false), 0);

  // Nine samples: two groups, nine records; pattern variants set blue-noise words.
  for (int i = 0; i < 9; ++i) Put(*s, *b, i, Sample{130 % 64 + i, 5, 0.5f, 0.5f, 0.5f, 0.5f, 0.25f});
  b->pixelX[0] = 130;
  s->PassIndex = 3;
  gFrame.ShutterOpen = 2.0f, gFrame.ShutterClose = 3.0f, gFrame.ShutterLength = 1.0f;
  ASSERT_EQ(s->RunVariant<256>(1, *b, 7, rays.data(), 9, context, nullptr, false), 9);
  EXPECT_FLOAT_EQ(rays[0].time, 2.25f);
  EXPECT_EQ(rays[0].timeWeight, 1.0f);
  EXPECT_EQ(rays[0].pathState.blueNoisePixel, 642);
  EXPECT_EQ(rays[0].pathState.blueNoiseDimension, 0);
  EXPECT_EQ(rays[8].pathState.blueNoiseSample, 8);
  EXPECT_EQ(rays[0].filmTarget, 1);
  EXPECT_EQ(rays[0].isStereo, 0);
  EXPECT_EQ(rays[0].sampleScale, 1.0f);
  EXPECT_EQ(rays[0].lensTransmission, 1.0f);
  EXPECT_EQ(rays[0].auxWord, 0);
  EXPECT_EQ(rays[0].pixelConeTan, 0.0f);  // not wanted
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rays[0].wavelengthSamples[k], 0.0f);
    EXPECT_EQ(rays[0].spectralWeights[k], 1.0f);
    EXPECT_EQ(rays[0].throughput[k], 1.0f);
  }
  EXPECT_EQ(rays[0].rngStartState[0], b->rngStartState0[0]);
  // Variant 3 ignores the samples' time; variant 4 keeps the default path state.
  ASSERT_EQ(s->RunVariant<256>(3, *b, 7, rays.data(), 9, context, nullptr, true), 9);
  EXPECT_EQ(rays[4].time, 2.0f);
  EXPECT_LT(rays[4].pixelConeInvSolidAngle, 0.0f);
  EXPECT_NEAR(rays[4].pixelConeTan, -std::sqrt(0.0625 * 0.0625 / 3.14159265), 1e-6);
  EXPECT_NEAR(rays[4].pixelConeInvSolidAngle, -1.0 / (0.0625 * 0.0625), 1e-2);

  // Three drawn samples advance four generators per draw; lane 4 stays.
  for (int i = 0; i < 8; ++i) Put(*s, *b, i, Sample{i, 1});
  const uint64_t lane3 = b->rngState0[3], lane4 = b->rngState0[4];
  ASSERT_EQ(s->RunVariant<256>(4, *b, 0, rays.data(), 3, context, nullptr, false), 3);
  EXPECT_NE(b->rngState0[3], lane3);
  EXPECT_EQ(b->rngState0[4], lane4);
  EXPECT_EQ(rays[2].rngState[0], b->rngState0[2]);
  EXPECT_EQ(rays[0].pathState.blueNoisePixel, 0);
  EXPECT_EQ(rays[0].pathState.blueNoiseDimension, 65536);
  // The jitter is two draws from the start state.
  uint64_t s0 = b->rngStartState0[1], s1 = b->rngStartState1[1];
  const float jx = DrawLaneUniform(s0, s1);
  EXPECT_FLOAT_EQ(rays[1].filmU, (1 + jx) / s->FullWidth);
}

TEST_F(OrthoCameraTest, FixedTimeAndWavelengthsOfSinglePixelBatches) {
  gFrame.SpectralMode = 1;
  gFrame.ShutterOpen = 2.0f, gFrame.ShutterClose = 3.0f, gFrame.ShutterLength = 1.0f;
  auto s = Make();
  auto b = MakeBlock<8>();
  Put(*s, *b, 0, Sample{4, 4, 0.5f, 0.5f, 0.5f, 0.9f, 0.2f});
  b->fixedTimeFlag = 1;
  b->fixedTime = 2.7f;
  b->fixedWavelengthFlag = 1;
  for (int k = 0; k < 8; ++k) b->fixedWavelengths[k] = 0.1f * k;
  CameraRay ray;
  for (int variant : {1, 2}) {
    ASSERT_EQ(s->RunVariant<8>(variant, *b, 0, &ray, 1, context, nullptr, false), 1);
    EXPECT_EQ(ray.time, 2.7f);
    EXPECT_EQ(ray.timeWeight, 1.0f);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(ray.wavelengthSamples[k], 0.1f * k);
      EXPECT_EQ(ray.wavelengthPositions[k], 0.1f * k);
      EXPECT_EQ(ray.spectralWeights[k], 1.0f);
    }
    EXPECT_NE(ray.pixelConeInvSolidAngle, 0.0f);  // single-pixel batches always compute it
  }
  for (int variant : {3, 4}) {
    ASSERT_EQ(s->RunVariant<8>(variant, *b, 0, &ray, 1, context, nullptr, false), 1);
    EXPECT_EQ(ray.time, 2.0f);
  }
}

TEST_F(OrthoCameraTest, DistortionMovesTheImagePointNotTheFilmPosition) {
  SetImage(100, 50, 0);
  record->Desc.Distortion = 0.1f;
  gFrame.SpreadAA = 0.0f;
  gFrame.SpreadAAOffset = 0.0f;
  auto s = Make();
  ASSERT_TRUE(s->Projection.DistortionActive);
  auto b = MakeBlock<8>();
  Put(*s, *b, 0, Sample{100, 50});  // the far corner: nx = ny = 1
  Put(*s, *b, 1, Sample{50, 25});   // the centre
  CameraRay rays[2];
  ASSERT_EQ(s->RunVariant<8>(4, *b, 0, rays, 2, context, nullptr, false), 2);
  EXPECT_NEAR(rays[0].origin[0], -2.0f + 0.9f * 4.0f, 1e-5f);
  EXPECT_NEAR(rays[0].origin[1], 1.0f - 0.9f * 2.0f, 1e-5f);
  EXPECT_EQ(rays[0].filmU, 1.0f);
  EXPECT_NEAR(rays[1].origin[0], 0.0f, 1e-6f);
  EXPECT_NEAR(rays[1].origin[1], 0.0f, 1e-6f);
}

TEST_F(OrthoCameraTest, DistortionMapOutputsAreClampedToTheImageSide) {
  SetImage(100, 50, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a, b, x, y;
  } cases[] = {{0.25f, 0.5f, -1.0f, 0.0f},
               {-3.0f, nan, -2.0f, 1.0f},
               {nan, -std::numeric_limits<float>::infinity(), -2.0f, 1.0f}};
  for (const Case& c : cases) {
    auto s = Make();
    s->DistortionMap = new FixedMap(c.a, c.b);  // released by the sampler
    s->Projection.DistortionActive = 1;
    auto b = MakeBlock<8>();
    Put(*s, *b, 0, Sample{10, 10});
    CameraRay ray;
    ASSERT_EQ(s->RunVariant<8>(4, *b, 0, &ray, 1, context, nullptr, false), 1);
    ASSERT_TRUE(RayFinite(ray));
    EXPECT_FLOAT_EQ(ray.origin[0], c.x);
    EXPECT_FLOAT_EQ(ray.origin[1], c.y);
  }
}

TEST_F(OrthoCameraTest, BlockedLensDropsEveryRay) {
  gSettings.EnableDOF = 1;
  auto s = Make();
  ASSERT_TRUE(s->Lens.DofActive);
  s->ApertureMap = new FixedMap(0.0f, 0.0f);  // released by the sampler
  s->Lens.ApertureKind = ApertureKind::Map;
  auto b = MakeBlock<256>();
  for (int i = 0; i < 12; ++i) Put(*s, *b, i, Sample{i, 2});
  std::vector<CameraRay> rays(12);
  EXPECT_EQ(s->RunVariant<256>(3, *b, 0, rays.data(), 12, context, nullptr, false), 0);
  EXPECT_EQ(s->RunVariant<256>(2, *b, 0, rays.data(), 12, context, nullptr, false), 0);
}

// ---------------------------------------------------------------------------
// ProjectThroughLens and ClipToFrustum
// ---------------------------------------------------------------------------

TEST_F(OrthoCameraTest, ProjectThroughLensAlongTheAxisMatchesProjectToRaster) {
  SetImage(100, 50, 0);
  SetMovedCamera();
  InitConstantCurve(record->Desc.FocusDistance, 0.0f);  // no focus plane
  auto s = Make();
  CameraRay ray;
  ray.time = 0.5f;
  ray.stereoEyeOffset = ray.stereoShift = 0.0f;
  const float pc[3] = {1.0f, -0.5f, -4.0f};
  const Matrix3x4 m = s->CameraToWorldAt(0.5f);
  float p[4] = {0, 0, 0, 1};
  for (int r = 0; r < 3; ++r) p[r] = m.m[r][0] * pc[0] + m.m[r][1] * pc[1] + m.m[r][2] * pc[2] + m.m[r][3];
  LensProjection lens = s->ProjectThroughLens(AsFloat4(p), ray);
  const RasterProjection direct = s->ProjectToRaster(AsFloat4(p), 0.5f);
  EXPECT_NEAR(lens.Raster.x, direct.Raster.x, 1e-4f);
  EXPECT_NEAR(lens.Raster.y, direct.Raster.y, 1e-4f);
  EXPECT_NEAR(lens.AreaFactor, 625.0f, 1e-2f);
  EXPECT_NEAR(lens.Start.x, 1.0f, 1e-5f);
  EXPECT_NEAR(lens.Start.y, -0.5f, 1e-5f);
  EXPECT_NEAR(lens.Start.z, 0.0f, 1e-5f);
  EXPECT_EQ(lens.Start.w, 1.0f);
  EXPECT_EQ(lens.Flags, 0);

  // A tilted ray: the point is seen back along the direction; with clip
  // planes the start lies on the near plane and points before it are behind.
  record->Desc.NearPlane = 2.0f;
  record->Desc.FarPlane = 10.0f;
  auto c = Make();
  ray.stereoEyeOffset = 0.6f;  // direction (0.6, 0, -0.8)
  lens = c->ProjectThroughLens(AsFloat4(p), ray);
  // w = p + d p.z = (-1.4, -0.5, -0.8); 1.5 further along d meets z = -2.
  EXPECT_NEAR(lens.Raster.x, -1.4f * 25.0f, 1e-3f);
  EXPECT_NEAR(lens.Raster.y, -0.5f * -25.0f, 1e-3f);
  EXPECT_NEAR(lens.Start.z, -2.0f, 1e-4f);
  EXPECT_NEAR(lens.Start.x, -0.5f, 1e-4f);
  EXPECT_NEAR(lens.AreaFactor, 25.0f * 25.0f * 1.25f * 1.25f * 1.25f, 1e-2f);
  const float nearPoint[3] = {0.0f, 0.0f, -1.5f};
  for (int r = 0; r < 3; ++r)
    p[r] = m.m[r][0] * nearPoint[0] + m.m[r][1] * nearPoint[1] + m.m[r][2] * nearPoint[2] + m.m[r][3];
  ray.stereoEyeOffset = 0.0f;
  lens = c->ProjectThroughLens(AsFloat4(p), ray);
  EXPECT_EQ(lens.Flags & 16, 16);
}

TEST_F(OrthoCameraTest, ProjectThroughLensBendsOntoTheFocusPlane) {
  SetImage(100, 50, 0);
  auto s = Make();  // focus distance 5: the plane z = -5
  CameraRay ray;
  ray.time = 0.5f;
  ray.stereoEyeOffset = 0.6f;  // direction (0.6, 0, -0.8)
  ray.stereoShift = 0.0f;
  LensProjection lens = s->ProjectThroughLens({1.0f, -0.5f, -4.0f, 1.0f}, ray);
  // w = (-1.4, -0.5, -0.8); 5.25 along d reaches z = -5 at x = 1.75.
  EXPECT_NEAR(lens.Raster.x, 1.75f * 25.0f, 1e-3f);
  EXPECT_NEAR(lens.Raster.y, -0.5f * -25.0f, 1e-3f);
  EXPECT_NEAR(lens.Start.x, -1.4f, 1e-5f);  // no clip planes: the start is w
  EXPECT_NEAR(lens.Start.z, -0.8f, 1e-5f);
  EXPECT_EQ(lens.Flags, 0);
  // A point behind the image plane meets the focus plane behind the start:
  // the bend falls back to 2^20 along the line.
  ray.stereoEyeOffset = 0.0f;
  lens = s->ProjectThroughLens({0.0f, 0.0f, 1.0f, 1.0f}, ray);
  EXPECT_EQ(lens.Flags & 16, 16);
  EXPECT_TRUE(Finite(lens.Raster));
}

TEST_F(OrthoCameraTest, ClipToFrustumKeepsTheVisibleBox) {
  SetImage(100, 50, 0);
  record->Desc.NearPlane = 2.0f;
  record->Desc.FarPlane = 10.0f;
  auto s = Make();  // focal value 1: the near plane at min(-2, -1) = -2
  CameraRay ray;
  ray.time = 0.5f;
  const Float4 o = {0.5f, 0.25f, 5.0f, 1}, d = {0, 0, -1, 0};
  const FrustumCaps both = {true, true};
  struct Case {
    FrustumCaps caps;
    float lo, hi;
  } cases[] = {{{true, true}, 7.0f, 15.0f},
               {{true, false}, 7.0f, 100.0f},
               {{false, true}, 6.0f, 15.0f},
               {{false, false}, 6.0f, 100.0f}};
  for (const Case& c : cases) {
    const RayInterval r = s->ClipToFrustum(o, d, ray, c.caps, {0.0f, 100.0f});
    EXPECT_FLOAT_EQ(r.TMin, c.lo);
    EXPECT_FLOAT_EQ(r.TMax, c.hi);
  }
  // Entirely in front of the near plane: empty.
  RayInterval r = s->ClipToFrustum(o, d, ray, both, {0.0f, 2.0f});
  EXPECT_GE(r.TMin, r.TMax);
  // An empty segment comes back unchanged.
  r = s->ClipToFrustum(o, d, ray, both, {3.0f, 1.0f});
  EXPECT_EQ(r.TMin, 3.0f);
  EXPECT_EQ(r.TMax, 1.0f);
  // Parallel to a side plane and outside it: (0, 0).
  r = s->ClipToFrustum({3.0f, 0.0f, 5.0f, 1}, d, ray, both, {0.0f, 100.0f});
  EXPECT_EQ(r.TMin, 0.0f);
  EXPECT_EQ(r.TMax, 0.0f);
  // Crossing the left edge x = -2 along +x from x = -5 at depth -4.
  r = s->ClipToFrustum({-5.0f, 0.0f, -4.0f, 1}, {1.0f, 0.0f, 0.0f, 0}, ray, both, {0.0f, 100.0f});
  EXPECT_FLOAT_EQ(r.TMin, 3.0f);
  EXPECT_FLOAT_EQ(r.TMax, 7.0f);
}

}  // namespace
