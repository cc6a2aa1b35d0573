// The perspective camera: construction of the focal block and image-plane
// terms, raster projection, pixels per radian, the focus plane, stereo eyes,
// projection through a lens point and frustum clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "RecordCurves.h"
#include "SamplerFixture.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/util/TransformTrack.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/TrackOpRecord.h"

namespace {

constexpr float kPi = 3.14159265358979f;

using camtest::MovingTranslate;
using camtest::RecordLine;
using camtest::SetRecordCurve;
using camtest::StaticMatrix;
using camtest::StaticTranslate;

// A camera whose rays are easy to work out by hand: SensorSize 2, Aspect 1,
// a 100 x 50 image without border, focal length 1, zoom 1, identity
// transform.
struct PerspectiveTest : ::testing::Test {
  camtest::SettingsScope settings;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  CameraDesc& desc = record->Desc;
  CameraPerspectiveDesc& persp = record->Desc.Perspective;

  PerspectiveTest() {
    gSettings.ImageSizeX = 100;
    gSettings.ImageSizeY = 50;
    gSettings.ReconstructionFilterDiameter = 0.0f;
    gSettings.UseReconstructionSubKernels = 0;
    gSettings.RayDiameter = 1.0f;
    desc.SensorSize = 2.0f;
    desc.Aspect = 1.0f;
    InitConstantCurve(persp.FocalLength, 1.0f);
    InitConstantCurve(persp.Zoom, 1.0f);
    InitConstantCurve(persp.FovX, 0.0f);
  }

  std::unique_ptr<CameraSampler_Perspective> Build(int32_t* level = nullptr) {
    int32_t lv = 0;
    auto s =
        std::make_unique<CameraSampler_Perspective>(*record, gSettings.Channels, gSettings.NumChannels, &lv, false);
    if (level) *level = lv;
    return s;
  }
};

void ExpectVec(const float* v, std::initializer_list<float> want, float tol = 1e-6f) {
  int i = 0;
  for (float w : want) {
    EXPECT_NEAR(v[i], w, tol) << "lane " << i;
    ++i;
  }
}

void ExpectVec(const Float4& v, std::initializer_list<float> want, float tol = 1e-6f) {
  const float a[4] = {v.x, v.y, v.z, v.w};
  ExpectVec(a, want, tol);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, ImagePlaneTermsOfTheWorkedCamera) {
  gSettings.RayDiameter = 1.5f;
  int32_t level = -1;
  auto s = Build(&level);
  EXPECT_EQ(level, 0);
  ExpectVec(s->ImagePlaneExtent, {2, -1, 0, 1});
  ExpectVec(s->ImagePlaneOrigin, {-1, 0.5f, 0, 1});
  ExpectVec(s->PixelsPerUnit, {50, -50, 0, 0});
  ExpectVec(s->LensShiftOffset, {0, 0, 0, 0});
  ExpectVec(s->PixelSpreadVecX, {0.03f, 0, 0, 0});
  ExpectVec(s->PixelSpreadVecY, {0, -0.03f, 0, 0});
  EXPECT_EQ(s->Focal.FocalMode, FocalMode::Fixed);
  EXPECT_EQ(s->Focal.FocalScale, 1.0f);
  EXPECT_EQ(s->FocalLengthAt(0.3f), 1.0f);
  // The pixel spreads reach the projection block and its eight lanes.
  EXPECT_FLOAT_EQ(s->Projection.ProjectionTerms[0], 0.03f);
  EXPECT_FLOAT_EQ(s->Projection.ProjectionTerms[1], -0.03f);
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(s->Projection.L.ProjectionTerms[0][k], 0.03f);
    EXPECT_FLOAT_EQ(s->Projection.L.ProjectionTerms[1][k], -0.03f);
    EXPECT_EQ(s->Focal.L.FocalScale[k], 1.0f);
    EXPECT_EQ(s->Focal.L.InverseFocalScale[k], 1.0f);
  }
}

TEST_F(PerspectiveTest, BorderWidensThePlaneButKeepsThePixelPitch) {
  gSettings.ReconstructionFilter = 3;  // radius 2: a 2-pixel border
  gSettings.ReconstructionFilterDiameter = 4.0f;
  auto s = Build();
  ASSERT_EQ(s->FilterBorder, 2);
  ASSERT_EQ(s->FullWidth, 104);
  ExpectVec(s->ImagePlaneExtent, {2.08f, -1.08f, 0, 1}, 1e-5f);
  ExpectVec(s->PixelsPerUnit, {50, -50, 0, 0}, 1e-4f);
  // The unbordered image is SensorSize wide.
  EXPECT_NEAR(s->ImagePlaneExtent[0] * 100.0f / 104.0f, 2.0f, 1e-6f);
}

TEST_F(PerspectiveTest, LensShiftMovesTheImagePlane) {
  persp.LensShiftX = 0.25f;
  persp.LensShiftY = -0.1f;
  auto s = Build();
  EXPECT_NEAR(s->ImagePlaneOrigin[0], -1.5f, 1e-6f);
  EXPECT_NEAR(s->ImagePlaneOrigin[1], 0.7f, 1e-6f);
  ExpectVec(s->LensShiftOffset, {-0.5f, 0.2f, 0, 0});
}

TEST_F(PerspectiveTest, FocalModeByCurves) {
  struct Case {
    const char* name;
    float sensor;
    SplineCurve4 focal, fov, zoom;
    FocalMode mode;
    float scale;  // checked when Fixed
    float time, focalAt;
  };
  SplineCurve4 c0, c1, c50, c2, cHalfPi, animFocal, animZoom, animFov;
  InitConstantCurve(c0, 0.0f);
  InitConstantCurve(c1, 1.0f);
  InitConstantCurve(c2, 2.0f);
  InitConstantCurve(c50, 50.0f);
  InitConstantCurve(cHalfPi, kPi / 2);
  SetRecordCurve(animFocal, {RecordLine(0, 10, 1, 20)});
  SetRecordCurve(animZoom, {RecordLine(0, 1, 1, 3)});
  SetRecordCurve(animFov, {RecordLine(0, kPi / 2, 1, kPi / 3)});
  const float fovAtHalf = 0.5f * (kPi / 2 + kPi / 3);
  const Case cases[] = {
      {"fixed", 2, c1, c0, c1, FocalMode::Fixed, 1, 0.5f, 1},
      {"fixed with zoom", 36, c50, c0, c2, FocalMode::Fixed, 100, 0.5f, 100},
      {"from FovX", 36, c0, cHalfPi, c1, FocalMode::Fixed, 18, 0.5f, 18},
      {"animated FovX", 36, c0, animFov, c1, FocalMode::FromFov, 0, 0.5f, 18.0f / std::tan(0.5f * fovAtHalf)},
      {"FovX with animated zoom", 36, c0, cHalfPi, animZoom, FocalMode::FromFov, 0, 0.5f, 2 * 18},
      {"animated FocalLength", 36, animFocal, c0, c1, FocalMode::PerRay, 0, 0.5f, 15},
      {"animated zoom", 36, c50, c0, animZoom, FocalMode::PerRay, 0, 0.25f, 50 * 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desc.SensorSize = c.sensor;
    persp.FocalLength = c.focal;
    persp.FovX = c.fov;
    persp.Zoom = c.zoom;
    int32_t level = -1;
    auto s = Build(&level);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(s->Focal.FocalMode, c.mode);
    if (c.mode == FocalMode::Fixed) {
      EXPECT_NEAR(s->Focal.FocalScale, c.scale, 1e-5f * c.scale);
      EXPECT_EQ(s->Focal.FocalLengthConstant, 1);
    }
    EXPECT_NEAR(s->FocalLengthAt(c.time), c.focalAt, 1e-3f * c.focalAt);
  }
}

TEST_F(PerspectiveTest, CurveConstancyOverTheShutter) {
  struct Case {
    const char* name;
    float open, close;
    SplineCurve4 focal;
    bool constant;
    float value;  // the constant, or the curve's value mid-interval
  };
  SplineCurve4 after, before, flat, sloped, twoFlat, stepped;
  SetRecordCurve(after, {RecordLine(2, 5, 3, 9)});
  SetRecordCurve(before, {RecordLine(-3, 5, -2, 9)});
  SetRecordCurve(flat, {RecordLine(-1, 4, 2, 4)});
  SetRecordCurve(sloped, {RecordLine(0, 2, 1, 4)});
  SetRecordCurve(twoFlat, {RecordLine(-1, 4, 0.5f, 4), RecordLine(0.5f, 4, 2, 4)});
  SetRecordCurve(stepped, {RecordLine(-1, 4, 0.5f, 4), RecordLine(0.5f, 6, 2, 6)});
  const Case cases[] = {
      {"all after the interval", 0, 1, after, true, 5},
      {"all before the interval", 0, 1, before, true, 9},
      {"flat across", 0, 1, flat, true, 4},
      {"two flat pieces of one value", 0, 1, twoFlat, true, 4},
      {"two flat pieces of two values", 0, 1, stepped, false, 4},
      {"sloped across", 0, 1, sloped, false, 3},
      {"instant inside a slope", 0.5f, 0.5f, sloped, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFrame.ShutterOpen = c.open;
    gFrame.ShutterClose = c.close;
    persp.FocalLength = c.focal;
    auto s = Build();
    EXPECT_EQ(s->Focal.FocalLengthConstant, c.constant ? 1 : 0);
    if (c.constant) {
      EXPECT_EQ(s->Focal.FocalMode, FocalMode::Fixed);
      EXPECT_NEAR(s->Focal.FocalScale, c.value, 1e-4f);
    } else {
      EXPECT_EQ(s->Focal.FocalMode, FocalMode::PerRay);
    }
    // Whatever the mode, the focal length inside the interval is the curve's.
    EXPECT_NEAR(s->FocalLengthAt(0.5f * (c.open + c.close)), c.value, 1e-3f);
  }
}

TEST_F(PerspectiveTest, UnusableFocalLengthIsRefused) {
  struct Case {
    const char* name;
    float focal, fov, zoom;
    bool fovEmpty;
  };
  const Case cases[] = {
      {"no focal length, no FovX", 0, 0, 1, true},
      {"negative focal length, no FovX", -3, 0, 1, true},
      {"FovX of zero", 0, 0, 1, false},
      {"FovX of pi", 0, kPi, 1, false},
      {"zero zoom", 5, 0, 0, false},
      {"negative zoom", 5, 0, -2, false},
      {"FovX with zero zoom", 0, kPi / 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desc.SensorSize = 36.0f;
    InitConstantCurve(persp.FocalLength, c.focal);
    InitConstantCurve(persp.FovX, c.fov);
    InitConstantCurve(persp.Zoom, c.zoom);
    if (c.fovEmpty) SetRecordCurve(persp.FovX, {});
    int32_t level = 0;
    auto s = Build(&level);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(s->Focal.FocalMode, FocalMode::Fixed);
    // A 45 degree horizontal field of view.
    EXPECT_NEAR(s->Focal.FocalScale, 18.0f / std::tan(kPi / 8), 1e-3f);
    const float f = s->FocalLengthAt(0.5f);
    EXPECT_TRUE(std::isfinite(f) && f > 0.0f);
    const RasterProjection r = s->ProjectToRaster({1, 2, -30, 1}, 0.5f);
    EXPECT_TRUE(std::isfinite(r.Raster.x) && std::isfinite(r.Raster.y));
    EXPECT_GT(std::fabs(r.Raster.x), 0.0f);
  }
  // Without a sensor size the fallback is a focal length of 1.
  desc.SensorSize = 0.0f;
  InitConstantCurve(persp.FocalLength, 0.0f);
  InitConstantCurve(persp.FovX, 0.0f);
  int32_t level = 0;
  auto s = Build(&level);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(s->Focal.FocalScale, 1.0f);
}

TEST_F(PerspectiveTest, DegenerateSizesKeepTermsFinite) {
  struct Case {
    const char* name;
    float sensor, aspect;
    int32_t imageW;
    bool xZero, yZero;
  };
  const Case cases[] = {
      {"zero sensor", 0, 1, 100, true, true},
      {"negative sensor", -2, 1, 100, true, true},
      {"zero aspect", 2, 0, 100, false, true},
      {"negative aspect", 2, -1, 100, false, true},
      {"no image inside the border", 2, 1, 0, true, true},
      {"NaN sensor", std::nanf(""), 1, 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desc.SensorSize = c.sensor;
    desc.Aspect = c.aspect;
    gSettings.ImageSizeX = c.imageW;
    auto s = Build();
    for (const float* v : {s->ImagePlaneOrigin, s->ImagePlaneExtent, s->PixelsPerUnit, s->LensShiftOffset,
                           s->PixelSpreadVecX, s->PixelSpreadVecY})
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(v[k])) << k;
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(std::isfinite(s->Projection.L.ProjectionTerms[0][k]));
      EXPECT_TRUE(std::isfinite(s->Projection.L.ProjectionTerms[1][k]));
    }
    EXPECT_EQ(s->PixelsPerUnit[0] == 0.0f, c.xZero);
    EXPECT_EQ(s->PixelsPerUnit[1] == 0.0f, c.yZero);
    const Float2 perRadian = s->GetPixelsPerRadian(0.5f);
    EXPECT_TRUE(std::isfinite(perRadian.x) && std::isfinite(perRadian.y));
    const RasterProjection r = s->ProjectToRaster({1, 0.5f, -4, 1}, 0.5f);
    EXPECT_TRUE(std::isfinite(r.Raster.x) && std::isfinite(r.Raster.y));
  }
}

// ---------------------------------------------------------------------------
// Raster queries
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, ProjectToRasterOfTheWorkedCamera) {
  struct Case {
    float p[3];
    float x, y;
    int32_t flags;
  };
  const Case cases[] = {
      {{1, 0.5f, -4}, 12.5f, -6.25f, 0},
      {{8, 0, -4}, 100, 0, 4},
      {{-8, 0, -4}, -100, 0, 1},
      {{0, 2.4f, -4}, 0, -30, 2},
      {{0, -2.4f, -4}, 0, 30, 8},
      {{0, 0, -0.5f}, 0, 0, 16},
      {{0, 0, 3}, 0, 0, 16},
      {{2, 1, 0}, 0, 0, 16},  // on the camera plane: scale 0
  };
  // The same points seen by a camera moved to z = 5 and given shifted.
  TrackOpRecord ops[1] = {StaticTranslate(0, 0, 5)};
  for (int moved = 0; moved < 2; ++moved) {
    record->TransformOps = moved ? ops : nullptr;
    record->NumTransformOps = moved ? 1 : 0;
    auto s = Build();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << moved << ": " << c.p[0] << " " << c.p[1] << " " << c.p[2]);
      const Float4 world = {c.p[0], c.p[1], c.p[2] + (moved ? 5.0f : 0.0f), 1};
      const RasterProjection r = s->ProjectToRaster(world, 0.5f);
      EXPECT_NEAR(r.Raster.x, c.x, 1e-4f);
      EXPECT_NEAR(r.Raster.y, c.y, 1e-4f);
      EXPECT_EQ(r.Flags, c.flags);
      ExpectVec(r.CameraPoint, {c.p[0], c.p[1], c.p[2], 1}, 1e-5f);
    }
  }
}

TEST_F(PerspectiveTest, ShiftedImageCentresOnRasterOrigin) {
  persp.LensShiftX = 0.25f;
  auto s = Build();
  auto project = [&](float x, float y, float z, int32_t* flags) {
    const RasterProjection r = s->ProjectToRaster({x, y, z, 1}, 0.5f);
    *flags = r.Flags;
    return std::pair<float, float>(r.Raster.x, r.Raster.y);
  };
  int32_t flags = -1;
  // The shifted image centre lies at x = -0.5 on the plane z = -1.
  auto r = project(-2, 0, -4, &flags);
  EXPECT_NEAR(r.first, 0.0f, 1e-5f);
  EXPECT_NEAR(r.second, 0.0f, 1e-5f);
  EXPECT_EQ(flags, 0);
  // Just inside and just outside the shifted image's left edge (x = -1.5)
  // and right edge (x = 0.5).
  r = project(-1.49f * 4, 0, -4, &flags);
  EXPECT_NEAR(r.first, -49.5f, 1e-3f);
  EXPECT_EQ(flags, 0);
  project(-1.51f * 4, 0, -4, &flags);
  EXPECT_EQ(flags, 1);
  project(0.49f * 4, 0, -4, &flags);
  EXPECT_EQ(flags, 0);
  project(0.51f * 4, 0, -4, &flags);
  EXPECT_EQ(flags, 4);
}

TEST_F(PerspectiveTest, ImagePlanePointsMapToTheirRasterPositions) {
  // Whatever the shift, border and aspect, the image-plane point of the
  // normalized position (u, v) projects to ((u - 1/2) W, (v - 1/2) H).
  struct Config {
    float shiftX, shiftY, aspect;
    int32_t filter;
  };
  const Config configs[] = {{0, 0, 1, 0}, {0.25f, -0.1f, 1, 0}, {-0.3f, 0.2f, 1.5f, 3}, {0.1f, 0.1f, 0.5f, 3}};
  for (const Config& cfg : configs) {
    persp.LensShiftX = cfg.shiftX;
    persp.LensShiftY = cfg.shiftY;
    desc.Aspect = cfg.aspect;
    gSettings.ReconstructionFilter = cfg.filter;
    gSettings.ReconstructionFilterDiameter = cfg.filter ? 4.0f : 0.0f;
    auto s = Build();
    const float W = static_cast<float>(s->FullWidth), H = static_cast<float>(s->FullHeight);
    for (float u : {0.02f, 0.3f, 0.5f, 0.98f})
      for (float v : {0.02f, 0.7f, 0.98f}) {
        SCOPED_TRACE(testing::Message() << cfg.shiftX << " " << cfg.aspect << " " << u << " " << v);
        const float depth = 3.0f;
        const Float4 p = {(s->ImagePlaneOrigin[0] + u * s->ImagePlaneExtent[0]) * depth,
                          (s->ImagePlaneOrigin[1] + v * s->ImagePlaneExtent[1]) * depth, -depth, 1};
        const RasterProjection r = s->ProjectToRaster(p, 0.0f);
        EXPECT_NEAR(r.Raster.x, (u - 0.5f) * W, 1e-3f);
        EXPECT_NEAR(r.Raster.y, (v - 0.5f) * H, 1e-3f);
        EXPECT_EQ(r.Flags, 0);
      }
  }
}

TEST_F(PerspectiveTest, PixelsPerRadian) {
  auto s = Build();
  Float2 r = s->GetPixelsPerRadian(0.5f);
  EXPECT_NEAR(r.x, 63.66198f, 1e-4f);
  EXPECT_NEAR(r.y, 63.66198f, 1e-4f);

  // Aspect 2: pixels are half as high as wide on the image plane, so a
  // radian of view along y covers twice as many.
  desc.Aspect = 2.0f;
  s = Build();
  r = s->GetPixelsPerRadian(0.5f);
  EXPECT_NEAR(r.x, 63.66198f, 1e-4f);
  EXPECT_NEAR(r.y, 2 * 63.66198f, 2e-4f);
  const float pixelW = s->ImagePlaneExtent[0] / static_cast<float>(s->FullWidth);
  const float pixelH = -s->ImagePlaneExtent[1] / static_cast<float>(s->FullHeight);
  EXPECT_NEAR(r.y / r.x, pixelW / pixelH, 1e-5f);
  // The same ratio from the projection of two small equal view angles.
  const float a = 0.01f, d = 10.0f;
  const Float4 rx = s->ProjectToRaster({d * std::tan(a), 0, -d, 1}, 0.5f).Raster;
  const Float4 ry = s->ProjectToRaster({0, d * std::tan(a), -d, 1}, 0.5f).Raster;
  EXPECT_NEAR(std::fabs(ry.y) / std::fabs(rx.x), r.y / r.x, 1e-4f);
}

// ---------------------------------------------------------------------------
// Focus plane
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, FocusPlaneByMode) {
  FocusPlane plane;
  {
    InitConstantCurve(desc.FocusDistance, 5.0f);
    auto s = Build();
    ASSERT_EQ(s->Projection.FocusKind, FocusKind::Constant);
    plane = s->GetFocusPlane(0.5f);
    EXPECT_EQ(plane.Distance, 5.0f);
    ExpectVec(plane.Point, {0, 0, -5, 1});
    ExpectVec(plane.Normal, {0, 0, 1, 0});
  }
  {
    SetRecordCurve(desc.FocusDistance, {RecordLine(0, 4, 1, 8)});
    auto s = Build();
    ASSERT_EQ(s->Projection.FocusKind, FocusKind::Curve);
    plane = s->GetFocusPlane(0.5f);
    EXPECT_NEAR(plane.Distance, 6.0f, 1e-3f);
    EXPECT_NEAR(plane.Point.z, -6.0f, 1e-3f);
    plane = s->GetFocusPlane(0.25f);
    EXPECT_NEAR(plane.Distance, 5.0f, 1e-3f);
    ExpectVec(plane.Normal, {0, 0, 1, 0});
  }
  {
    // The tilt flag without a target keeps the plane facing the camera.
    InitConstantCurve(desc.FocusDistance, 5.0f);
    record->TargetAxis = 1;
    auto s = Build();
    ASSERT_EQ(s->Projection.FocusKind, FocusKind::Constant);
    plane = s->GetFocusPlane(0.5f);
    EXPECT_EQ(plane.Distance, 5.0f);
    ExpectVec(plane.Point, {0, 0, -5, 1});
    ExpectVec(plane.Normal, {0, 0, 1, 0});
    record->TargetAxis = 0;
  }
  InitConstantCurve(desc.FocusDistance, 0.0f);
  TrackOpRecord target[1] = {StaticTranslate(0.5f, -1, -7)};
  record->TargetOps = target;
  record->NumTargetOps = 1;
  record->HasTargetOps = 1;
  {
    auto s = Build();
    ASSERT_EQ(s->Projection.FocusKind, FocusKind::Constant);
    plane = s->GetFocusPlane(0.5f);
    EXPECT_NEAR(plane.Distance, 7.0f, 1e-5f);
    ExpectVec(plane.Point, {0, 0, -7, 1}, 1e-5f);
  }
  {
    // A moving camera follows the still target per time: z from 0 to 2.
    TrackOpRecord cam[1] = {MovingTranslate(2, 0.0f, 0.0f, 1.0f, 2.0f)};
    record->TransformOps = cam;
    record->NumTransformOps = 1;
    for (int tilt = 0; tilt < 2; ++tilt) {
      record->TargetAxis = tilt;
      auto s = Build();
      ASSERT_EQ(s->Projection.FocusKind, FocusKind::Track);
      plane = s->GetFocusPlane(0.5f);
      EXPECT_NEAR(plane.Distance, 8.0f, 1e-3f);
      ExpectVec(plane.Point, {0.5f, -1, -8}, 1e-3f);
      EXPECT_NEAR(std::fabs(plane.Normal.z), 1.0f, 1e-6f);
      EXPECT_NEAR(s->GetFocusPlane(0.0f).Distance, 7.0f, 1e-3f);
    }
    // A turned and scaled target: without the tilt the plane still faces the
    // camera at the target's depth; with it the plane takes the target's
    // unit z axis, whatever the target's scale.
    const float c30 = std::cos(kPi / 6), s30 = std::sin(kPi / 6);
    const Matrix3x4 turned = {{{2, 0, 0, 0.5f}, {0, 2 * c30, -2 * s30, -1}, {0, 2 * s30, 2 * c30, -7}}};
    target[0] = StaticMatrix(turned);
    for (int tilt = 0; tilt < 2; ++tilt) {
      SCOPED_TRACE(tilt);
      record->TargetAxis = tilt;
      auto s = Build();
      ASSERT_EQ(s->Projection.FocusKind, FocusKind::Track);
      plane = s->GetFocusPlane(0.5f);
      const float f = plane.Distance;
      const Float4 &point = plane.Point, &normal = plane.Normal;
      ExpectVec(point, {0.5f, -1, -8}, 1e-3f);
      if (!tilt) {
        EXPECT_NEAR(f, 8.0f, 1e-3f);
        EXPECT_NEAR(std::fabs(normal.z), 1.0f, 1e-6f);
      } else {
        const float axisDot = -1 * -s30 + -8 * c30;  // P0 . (0, -sin, cos)
        EXPECT_NEAR(f, std::fabs(axisDot), 1e-3f);
        ExpectVec(normal, {0, s30, -c30, 0}, 1e-5f);
      }
      EXPECT_NEAR(point.x * normal.x + point.y * normal.y + point.z * normal.z, f, 1e-3f);
    }
  }
}

// ---------------------------------------------------------------------------
// Stereo eyes
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, ParallelEyesMoveOnlyThePoints) {
  desc.StereoType = 1;
  desc.StereoBase = 0.3f;
  auto s = Build();
  for (bool right : {false, true}) {
    float a[4] = {1, 2, 3, 1}, b[4] = {0, 0, -1, 0}, c[4] = {-1, 0.5f, -2, 1}, d[4] = {0.1f, 0, 0, 0},
          e[4] = {0, 0.1f, 0, 0}, o[4];
    s->ApplyStereoEye(0.5f, a, b, c, d, e, right, o);
    const float dx = right ? 0.3f : -0.3f;
    ExpectVec(o, {dx, 0, 0, 0});
    ExpectVec(a, {1 + dx, 2, 3});
    ExpectVec(c, {-1 + dx, 0.5f, -2});
    ExpectVec(b, {0, 0, -1, 0});
    ExpectVec(d, {0.1f, 0, 0, 0});
    ExpectVec(e, {0, 0.1f, 0, 0});
  }
}

TEST_F(PerspectiveTest, ConvergingEyesMeetAtTheStereoFocus) {
  desc.StereoType = 2;
  desc.StereoBase = 0.3f;
  struct Case {
    const char* name;
    FocusKind kind;
    float depth;
  };
  const Case cases[] = {
      {"constant", FocusKind::Constant, 10}, {"curve", FocusKind::Curve, 10}, {"target", FocusKind::Track, 6}};
  TrackOpRecord target[1] = {StaticTranslate(0, 0, -6)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record->HasFocusOps = c.kind == FocusKind::Track;
    record->FocusOps = target;
    record->NumFocusOps = 1;
    if (c.kind == FocusKind::Curve)
      SetRecordCurve(desc.StereoFocus, {RecordLine(0, 8, 1, 12)});
    else
      InitConstantCurve(desc.StereoFocus, 10.0f);
    auto s = Build();
    ASSERT_EQ(s->Stereo.StereoFocusKind, c.kind);
    for (bool right : {false, true}) {
      // The centre ray of each eye passes through the convergence point on
      // the axis; x stays a right-handed frame with y up.
      float a[4] = {0, 0, 0, 1}, b[4] = {0, 0, -1, 0}, cc[4] = {0, 0, 0, 1}, d[4] = {1, 0, 0, 0}, e[4] = {0, 1, 0, 0},
            o[4];
      s->ApplyStereoEye(0.5f, a, b, cc, d, e, right, o);
      EXPECT_NEAR(a[0], right ? 0.3f : -0.3f, 1e-6f);
      ASSERT_LT(b[2], 0.0f);
      const float t = -c.depth / b[2];
      EXPECT_NEAR(a[0] + t * b[0], 0.0f, 1e-4f);
      EXPECT_NEAR(a[1] + t * b[1], 0.0f, 1e-6f);
      ExpectVec(e, {0, 1, 0, 0});
      // x stays horizontal, at right angles to the view direction.
      EXPECT_NEAR(d[0] * b[0] + d[1] * b[1] + d[2] * b[2], 0.0f, 1e-6f);
      EXPECT_NEAR(d[1], 0.0f, 1e-6f);
      EXPECT_NEAR(d[0] * b[2] - d[2] * b[0], -1.0f, 1e-5f);
    }
  }
}

// ---------------------------------------------------------------------------
// Lens projection
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, LensCentreMatchesProjectToRaster) {
  persp.LensShiftX = 0.2f;
  persp.LensShiftY = -0.1f;
  InitConstantCurve(desc.FocusDistance, 5.0f);
  auto s = Build();
  CameraRay ray;
  ray.time = 0.5f;
  ray.lensPoint[0] = ray.lensPoint[1] = 0.0f;
  ray.stereoEyeOffset = ray.stereoShift = 0.0f;
  const Float4 points[] = {{1, 0.5f, -4, 1}, {-3, 2, -9, 1}, {8, 0, -4, 1}, {0.2f, 0.1f, -0.5f, 1}, {1, 1, 3, 1}};
  for (const Float4& p : points) {
    const LensProjection lens = s->ProjectThroughLens(p, ray);
    const RasterProjection direct = s->ProjectToRaster(p, 0.5f);
    EXPECT_NEAR(lens.Raster.x, direct.Raster.x, 1e-3f);
    EXPECT_NEAR(lens.Raster.y, direct.Raster.y, 1e-3f);
    EXPECT_EQ(lens.Flags, direct.Flags);
    ExpectVec(lens.Start, {0, 0, 0, 1});
  }
  // On the axis at depth 4: raster area per solid angle over squared distance.
  EXPECT_NEAR(s->ProjectThroughLens({0, 0, -4, 1}, ray).AreaFactor, 2500.0f / 16.0f, 1e-3f);
}

TEST_F(PerspectiveTest, NearPlaneMovesTheStartPoint) {
  desc.NearPlane = 2.0f;
  auto s = Build();
  ASSERT_TRUE(s->Projection.ClipActive);
  CameraRay ray;
  ray.time = 0.0f;
  ray.lensPoint[0] = ray.lensPoint[1] = 0.0f;
  ray.stereoEyeOffset = ray.stereoShift = 0.0f;
  const Float4 far = {0, 0, -4, 1}, between = {0, 0, -1.5f, 1};
  LensProjection lens = s->ProjectThroughLens(far, ray);
  ExpectVec(lens.Start, {0, 0, -2, 1});
  EXPECT_EQ(lens.Flags, 0);
  lens = s->ProjectThroughLens(between, ray);
  EXPECT_EQ(lens.Flags, 16);  // beyond the image plane but nearer than the near plane
  // Without clipping the same point lies beyond the image plane.
  desc.NearPlane = 0.0f;
  s = Build();
  lens = s->ProjectThroughLens(between, ray);
  EXPECT_EQ(lens.Flags, 0);
  ExpectVec(lens.Start, {0, 0, 0, 1});
}

// A point on the surface of focus, seen through any lens point, lands where
// the pinhole puts it; a point off it does not.
TEST_F(PerspectiveTest, ThinLensKeepsFocusedPointsSharp) {
  struct Case {
    const char* name;
    float curvature;
    bool tilted;
  };
  const Case cases[] = {{"plane", 0, false},
                        {"sphere", 1, false},
                        {"tilted plane", 0, true},
                        {"tilted plane ignores curvature", 1, true}};
  const float c30 = std::cos(kPi / 6), s30 = std::sin(kPi / 6);
  const Matrix3x4 tiltedTarget = {{{1, 0, 0, 0.5f}, {0, c30, -s30, 0}, {0, s30, c30, -6}}};
  TrackOpRecord target[1] = {StaticMatrix(tiltedTarget)};
  const float lensPoints[][2] = {{0.1f, 0}, {-0.05f, 0.07f}, {0.2f, 0.2f}, {0, -0.15f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persp.FocalCurvature = c.curvature;
    persp.LensShiftX = 0.1f;
    InitConstantCurve(desc.FocusDistance, 5.0f);
    record->HasTargetOps = c.tilted;
    record->TargetAxis = c.tilted;
    record->TargetOps = target;
    record->NumTargetOps = 1;
    auto s = Build();
    const FocusPlane plane = s->GetFocusPlane(0.0f);
    const float focus = plane.Distance;
    const float p0[3] = {plane.Point.x, plane.Point.y, plane.Point.z};
    const float n[3] = {plane.Normal.x, plane.Normal.y, plane.Normal.z};
    ASSERT_GT(focus, 0.0f);
    if (c.tilted) {
      EXPECT_LT(std::fabs(n[2]), 0.99f);
    }
    // Directions of view; the focused point lies on the plane (or sphere).
    const float dirs[][3] = {{0.1f, 0.05f, -1}, {-0.3f, 0.2f, -1}, {0.4f, -0.1f, -1}};
    for (const auto& dir : dirs) {
      float t;
      if (c.tilted || c.curvature == 0.0f) {
        t = (p0[0] * n[0] + p0[1] * n[1] + p0[2] * n[2]) / (dir[0] * n[0] + dir[1] * n[1] + dir[2] * n[2]);
      } else {
        t = focus / std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      }
      const Float4 p = {t * dir[0], t * dir[1], t * dir[2], 1};
      const Float4 off = {1.5f * p.x, 1.5f * p.y, 1.5f * p.z, 1};
      const Float4 pin = s->ProjectToRaster(p, 0.0f).Raster;
      for (const auto& lp : lensPoints) {
        CameraRay ray;
        ray.time = 0.0f;
        ray.lensPoint[0] = lp[0];
        ray.lensPoint[1] = lp[1];
        ray.stereoEyeOffset = ray.stereoShift = 0.0f;
        const Float4 raster = s->ProjectThroughLens(p, ray).Raster;
        EXPECT_NEAR(raster.x, pin.x, 2e-3f);
        EXPECT_NEAR(raster.y, pin.y, 2e-3f);
        const Float4 blurred = s->ProjectThroughLens(off, ray).Raster;
        const Float4 offPin = s->ProjectToRaster(off, 0.0f).Raster;
        EXPECT_GT(std::hypot(blurred.x - offPin.x, blurred.y - offPin.y), 0.05f);
      }
    }
  }
}

TEST_F(PerspectiveTest, EyeOffsetAndShiftThroughTheLens) {
  desc.StereoType = 1;
  desc.StereoBase = 0.3f;
  auto s = Build();
  CameraRay ray;
  ray.time = 0.0f;
  ray.lensPoint[0] = ray.lensPoint[1] = 0.0f;
  ray.stereoEyeOffset = -0.3f;
  ray.stereoShift = 0.05f;
  const LensProjection lens = s->ProjectThroughLens({1, 0.5f, -4, 1}, ray);
  const Float4 direct = s->ProjectToRaster({1.3f, 0.5f, -4, 1}, 0.0f).Raster;
  EXPECT_NEAR(lens.Raster.x, direct.x - 0.05f * 50.0f, 1e-3f);
  EXPECT_NEAR(lens.Raster.y, direct.y, 1e-3f);
  ExpectVec(lens.Start, {-0.3f, 0, 0, 1});
}

// ---------------------------------------------------------------------------
// Frustum clipping
// ---------------------------------------------------------------------------

TEST_F(PerspectiveTest, ClipToFrustumCutsToTheInside) {
  desc.NearPlane = 2.0f;
  desc.FarPlane = 10.0f;
  TrackOpRecord cam[1] = {StaticTranslate(3, 0, 0)};
  record->TransformOps = cam;
  record->NumTransformOps = 1;
  auto s = Build();
  ASSERT_TRUE(s->Projection.ClipActive);
  CameraRay ray;
  ray.time = 0.5f;
  const FrustumCaps both = {true, true}, nearOnly = {true, false}, none = {false, false};

  // Across the view at depth 5: the side planes are x / -z = -1 and 1.
  {
    const Float4 o = {3 - 10, 0, -5, 1}, d = {1, 0, 0, 0};
    const RayInterval r = s->ClipToFrustum(o, d, ray, both, {0, 20});
    EXPECT_NEAR(r.TMin, 5.0f, 1e-4f);
    EXPECT_NEAR(r.TMax, 15.0f, 1e-4f);
  }
  // A slanted segment leaving through the top and the bottom planes
  // (y / -z = 0.5 and -0.5): both end points lie on them.
  {
    const Float4 o = {3 + 0.5f, 4, -6, 1}, d = {0, -1, -0.2f, 0};
    const RayInterval r = s->ClipToFrustum(o, d, ray, both, {-10, 20});
    ASSERT_LT(r.TMin, r.TMax);
    const float y0 = 4 - r.TMin, z0 = -6 - 0.2f * r.TMin, y1 = 4 - r.TMax, z1 = -6 - 0.2f * r.TMax;
    EXPECT_NEAR(y0 / -z0, 0.5f, 1e-4f);
    EXPECT_NEAR(y1 / -z1, -0.5f, 1e-4f);
  }
  // Along the axis: from the near plane (farther than the image plane) to
  // the far plane; without the far flag the end stays.
  {
    const Float4 o = {3, 0, 0, 1}, d = {0, 0, -1, 0};
    RayInterval r = s->ClipToFrustum(o, d, ray, both, {0, 100});
    EXPECT_NEAR(r.TMin, 2.0f, 1e-5f);
    EXPECT_NEAR(r.TMax, 10.0f, 1e-5f);
    r = s->ClipToFrustum(o, d, ray, nearOnly, {0, 100});
    EXPECT_NEAR(r.TMin, 2.0f, 1e-5f);
    EXPECT_EQ(r.TMax, 100.0f);
    // Without the near flag the image plane bounds it.
    r = s->ClipToFrustum(o, d, ray, none, {0, 100});
    EXPECT_NEAR(r.TMin, 1.0f, 1e-5f);
    // Entirely nearer than the image plane: nothing.
    r = s->ClipToFrustum(o, d, ray, none, {0, 0.5f});
    EXPECT_GE(r.TMin, r.TMax);
  }
  // Outside: beside the frustum, and parallel to the left plane outside it.
  {
    const Float4 o = {3 + 10, 0, -5, 1}, d = {0, 1, 0, 0};
    RayInterval r = s->ClipToFrustum(o, d, ray, both, {-1, 1});
    EXPECT_GE(r.TMin, r.TMax);
    const Float4 o2 = {3 - 10, 0, -5, 1}, d2 = {-1, 0, -1, 0};
    r = s->ClipToFrustum(o2, d2, ray, both, {0, 3});
    EXPECT_EQ(r.TMin, 0.0f);
    EXPECT_EQ(r.TMax, 0.0f);
  }
  // An empty segment comes back as it was.
  {
    const Float4 o = {3, 0, -5, 1}, d = {0, 0, -1, 0};
    const RayInterval r = s->ClipToFrustum(o, d, ray, both, {4, 4});
    EXPECT_EQ(r.TMin, 4.0f);
    EXPECT_EQ(r.TMax, 4.0f);
  }
}

TEST_F(PerspectiveTest, ClipToFrustumFollowsTheLensShift) {
  persp.LensShiftX = 0.25f;  // the image spans x / -z in [-1.5, 0.5]
  auto s = Build();
  CameraRay ray;
  ray.time = 0.0f;
  const Float4 o = {-20, 0, -4, 1}, d = {1, 0, 0, 0};
  const RayInterval r = s->ClipToFrustum(o, d, ray, FrustumCaps{}, {0, 40});
  EXPECT_NEAR(-20 + r.TMin, -6.0f, 1e-4f);
  EXPECT_NEAR(-20 + r.TMax, 2.0f, 1e-4f);
}

}  // namespace
