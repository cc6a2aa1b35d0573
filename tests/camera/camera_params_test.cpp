// Camera parameter blocks: record values, exposure and white balance, curve
// constancy, focus / F-number / aperture / clipping, shutter kinds, camera
// tracks, the eight-lane broadcasts and the single-pixel forwarding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "RecordCurves.h"
#include "SamplerFixture.h"
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/materials/Blackbody.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/util/SplineCurve.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Opens the construction steps of the parameter blocks to the tests.
class ParamSampler : public CameraSampler {
 public:
  using CameraSampler::CameraSampler;
  using CameraSampler::SetupAperture;
  using CameraSampler::SetupCameraTrack;
  using CameraSampler::SetupCameraValues;
  using CameraSampler::SetupClipping;
  using CameraSampler::SetupFnumber;
  using CameraSampler::SetupFocus;
  using CameraSampler::SetupStereoFocus;
  using CameraSampler::SetupTimeBlock;

  ~ParamSampler() override {
    for (TransformTrack** t : {&CameraTrack, &CameraTrackClone, &Projection.TargetTrack, &Stereo.StereoTrack}) {
      PoolFreeIfAny(*t);
      *t = nullptr;
    }
  }

  // The parameter blocks in construction order, then the broadcasts.
  void Run(const bridgeCamera& record, int32_t* level = nullptr) {
    int32_t lv = 0;
    SetupCameraValues(record.Desc);
    SetupCameraTrack(record, &lv);
    SetupStereoFocus(record, &lv);
    SetupTimeBlock(record.Desc);
    SetupFocus(record, &lv);
    SetupFnumber();
    SetupAperture();
    SetupClipping();
    BroadcastCameraParams();
    BroadcastLensParams();
    BroadcastTimeParams();
    if (level) *level = lv;
  }
};

struct ParamsTest : ::testing::Test {
  camtest::SettingsScope settings;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();

  ParamsTest() {
    // A usable lens by default: focus 5, F 2.
    InitConstantCurve(record->Desc.FocusDistance, 5.0f);
    InitConstantCurve(record->Desc.Fnumber, 2.0f);
  }
  std::unique_ptr<ParamSampler> Make(bool main = true) {
    int32_t lv = 0;
    auto s = std::make_unique<ParamSampler>(*record, gSettings.Channels, gSettings.NumChannels, &lv, main);
    std::memset(s->SceneOffset, 0, sizeof(s->SceneOffset));
    return s;
  }
  std::unique_ptr<ParamSampler> Build(bool main = true) {
    auto s = Make(main);
    s->Run(*record);
    return s;
  }
};

using camtest::MovingTranslate;
using camtest::RecordLine;
using camtest::SetRecordCurve;
using camtest::StaticTranslate;

// Record form: {ts, t1, t2, te, vs, v1, v2, ve}.
CurveSegment RecordSegment(float ts, float t1, float t2, float te, float vs, float v1, float v2, float ve) {
  return CurveSegment{ts, t1, t2, te, vs, v1, v2, ve};
}

void ExpectLanes(const float* lanes, float v, const char* what) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lanes[i], v) << what << " lane " << i;
}

// ---------------------------------------------------------------------------
// Broadcasts
// ---------------------------------------------------------------------------

TEST_F(ParamsTest, BroadcastsCopyEveryScalarAndGuardReciprocals) {
  auto s = Make();
  ProjectionParams& p = s->Projection;
  p.SensorSize = 36.0f;
  p.FocusDistanceValue = 4.0f;
  p.FocusAxis[0] = 0.1f, p.FocusAxis[1] = 0.2f, p.FocusAxis[2] = 0.3f;
  p.FocusDot = 2.5f;
  p.NearPlane = 0.5f, p.FarPlane = 90.0f, p.DepthRange = 89.5f, p.Distortion = -0.25f;
  p.InverseFullSize[0] = 1.0f / 64, p.InverseFullSize[1] = 1.0f / 48;
  for (int k = 0; k < 4; ++k) p.ProjectionTerms[k] = 10.0f + k;
  s->BroadcastCameraParams();
  ExpectLanes(p.L.SensorSize, 36.0f, "SensorSize");
  ExpectLanes(p.L.FocusDistance, 4.0f, "FocusDistance");
  ExpectLanes(p.L.InverseFocusDistance, 0.25f, "InverseFocusDistance");
  for (int k = 0; k < 3; ++k) ExpectLanes(p.L.FocusAxis[k], p.FocusAxis[k], "FocusAxis");
  ExpectLanes(p.L.FocusDot, 2.5f, "FocusDot");
  ExpectLanes(p.L.NearPlane, 0.5f, "NearPlane");
  ExpectLanes(p.L.FarPlane, 90.0f, "FarPlane");
  ExpectLanes(p.L.DepthRange, 89.5f, "DepthRange");
  ExpectLanes(p.L.Distortion, -0.25f, "Distortion");
  ExpectLanes(p.L.InverseFullSize[1], 1.0f / 48, "InverseFullSize");
  for (int k = 0; k < 4; ++k) ExpectLanes(p.L.ProjectionTerms[k], 10.0f + k, "ProjectionTerms");
  p.FocusDistanceValue = 0.0f;
  s->BroadcastCameraParams();
  ExpectLanes(p.L.InverseFocusDistance, 0.0f, "InverseFocusDistance of 0");

  FocalParams& f = s->Focal;
  f.ZoomValue = 2.0f, f.FocalScale = 8.0f, f.FocalCurvature = 0.75f;
  s->BroadcastFocalParams();
  ExpectLanes(f.L.ZoomValue, 2.0f, "ZoomValue");
  ExpectLanes(f.L.FocalScale, 8.0f, "FocalScale");
  ExpectLanes(f.L.InverseFocalScale, 0.125f, "InverseFocalScale");
  ExpectLanes(f.L.FocalCurvature, 0.75f, "FocalCurvature");
  f.FocalScale = 0.0f;
  s->BroadcastFocalParams();
  ExpectLanes(f.L.InverseFocalScale, 0.0f, "InverseFocalScale of 0");

  TimeParams& t = s->Time;
  const float tv[7] = {0.1f, 0.9f, 0.3f, 0.7f, 2.0f, 1.25f, 0.125f};
  t.ShutterTailS = tv[0], t.ShutterTailE = tv[1], t.ShutterOpenValue = tv[2], t.ShutterCloseValue = tv[3];
  t.ShutterNorm = tv[4], t.TailScale = tv[5], t.TailOffset = tv[6];
  s->BroadcastTimeParams();
  const float* tl[7] = {t.L.ShutterTailS, t.L.ShutterTailE, t.L.ShutterOpenValue, t.L.ShutterCloseValue,
                        t.L.ShutterNorm,  t.L.TailScale,    t.L.TailOffset};
  for (int k = 0; k < 7; ++k) ExpectLanes(tl[k], tv[k], "time block");
}

TEST_F(ParamsTest, LensBroadcastAspectScalesAndBladeReciprocal) {
  struct Case {
    float aspect, sx, sy;
  };
  const Case cases[] = {{0.5f, 2.0f, 0.5f}, {-0.5f, 0.5f, 2.0f}, {0.0f, 1.0f, 1.0f}, {0.75f, 4.0f, 0.25f}};
  auto s = Make();
  LensParams& l = s->Lens;
  for (const Case& c : cases) {
    l.AspectRatio = c.aspect;
    s->BroadcastLensParams();
    EXPECT_FLOAT_EQ(l.AspectScaleX, c.sx) << c.aspect;
    EXPECT_FLOAT_EQ(l.AspectScaleY, c.sy) << c.aspect;
    ExpectLanes(l.L.AspectScaleX, l.AspectScaleX, "AspectScaleX");
    ExpectLanes(l.L.AspectScaleY, l.AspectScaleY, "AspectScaleY");
    // The squeeze keeps the aperture's area.
    EXPECT_NEAR(l.AspectScaleX * l.AspectScaleY, 1.0f, 1e-6f);
  }
  l.BladeCount = 0.0f;
  s->BroadcastLensParams();
  ExpectLanes(l.L.InverseBladeCount, 0.0f, "InverseBladeCount of 0");
  l.BladeCount = -3.0f;
  s->BroadcastLensParams();
  ExpectLanes(l.L.InverseBladeCount, 0.0f, "InverseBladeCount of -3");
  l.BladeCount = 5.0f;
  l.ApertureScale = 0.25f;
  l.RotationMatrix[1] = -0.5f;
  l.NegCatEyeDistance = -3.0f;
  s->BroadcastLensParams();
  ExpectLanes(l.L.InverseBladeCount, 0.2f, "InverseBladeCount");
  ExpectLanes(l.L.ApertureScale, 0.25f, "ApertureScale");
  ExpectLanes(l.L.RotationMatrix[1], -0.5f, "RotationMatrix");
  ExpectLanes(l.L.NegCatEyeDistance, -3.0f, "NegCatEyeDistance");
}

// ---------------------------------------------------------------------------
// Exposure, white balance, blackbody
// ---------------------------------------------------------------------------

TEST_F(ParamsTest, ExposureFollowsEV100) {
  for (float ev : {0.0f, 1.0f, -2.0f, 5.5f, 12.0f}) {
    record->Desc.EV100 = ev;
    auto s = Build();
    const double x = 0.8333333 / std::pow(2.0, ev);
    EXPECT_NEAR(s->GetFilm().ExposureScale, x / (2 * kPi), 1e-6 * x) << ev;
    EXPECT_NEAR(s->InverseExposureScale * s->GetFilm().ExposureScale, 1.0f, 1e-6f) << ev;
  }
  for (float ev : {1e30f, 3e30f}) {
    record->Desc.EV100 = ev;
    auto s = Build();
    EXPECT_NEAR(s->GetFilm().ExposureScale, 1.0 / (2 * kPi), 1e-7) << ev;
  }
}

TEST(Blackbody, ChromaticityOnThePlanckianLocus) {
  struct Case {
    float kelvin;
    double x, y;
  };
  // CIE illuminant A (2856 K) and published Planckian-locus points.
  const Case cases[] = {{2856.0f, 0.4476, 0.4074}, {6504.0f, 0.3135, 0.3237}, {2000.0f, 0.5267, 0.4133},
                        {4000.0f, 0.3805, 0.3768}, {5000.0f, 0.3451, 0.3516}, {10000.0f, 0.2807, 0.2884}};
  for (const Case& c : cases) {
    float xyz[4];
    BlackbodyColor(c.kelvin, xyz);
    EXPECT_FLOAT_EQ(xyz[1], 1.0f);
    EXPECT_EQ(xyz[3], 1.0f);
    const double sum = double(xyz[0]) + xyz[1] + xyz[2];
    EXPECT_NEAR(xyz[0] / sum, c.x, 0.003) << c.kelvin;
    EXPECT_NEAR(xyz[1] / sum, c.y, 0.003) << c.kelvin;
  }
  for (float bad : {0.0f, -100.0f, NAN, 1.0f}) {
    float xyz[4] = {9, 9, 9, 9};
    BlackbodyColor(bad, xyz);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(xyz[k], 0.0f) << bad;
    EXPECT_EQ(xyz[3], 1.0f);
  }
}

TEST_F(ParamsTest, WhiteBalanceGainFromTemperature) {
  record->Desc.WhiteBalanceRGB[0] = 0.9f, record->Desc.WhiteBalanceRGB[1] = 0.8f;
  record->Desc.WhiteBalanceRGB[2] = 0.7f;
  for (float k : {3000.0f, 6504.0f, 10000.0f}) {
    record->Desc.WhiteBalanceK = k;
    auto s = Build();
    const float* g = s->GetPostProcessBlock()->WhiteBalance;
    // Normalised by the mean.
    EXPECT_NEAR(g[0] + g[1] + g[2], 3.0f, 1e-5f) << k;
    for (int c = 0; c < 3; ++c) EXPECT_GE(g[c], 0.0f);
    if (k == 6504.0f) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[c], 1.0f, 0.05f) << "component " << c;
    } else if (k == 3000.0f) {
      EXPECT_GT(g[0], 1.5f * g[2]);
    } else {
      EXPECT_GT(g[2], 1.2f * g[0]);
    }
    const float* wb = s->GetPostProcessBlock()->ColorGain;
    EXPECT_EQ(wb[0], 0.9f);
    EXPECT_EQ(wb[2], 0.7f);
    EXPECT_EQ(wb[3], 1.0f);
  }
  for (float k : {500.0f, 0.0f, -1.0f}) {
    record->Desc.WhiteBalanceK = k;
    auto s = Build();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(s->GetPostProcessBlock()->WhiteBalance[c], 1.0f) << k;
  }
}

TEST_F(ParamsTest, NoiseThresholdScaleIsDecibels) {
  for (float avr : {1.0f, 21.0f, -19.0f, 7.0f}) {
    gSettings.AvrNoise = avr;
    auto s = Build();
    EXPECT_NEAR(s->GetFilm().NoiseThresholdScale, std::pow(10.0, -(avr - 1.0) / 20.0), 1e-5) << avr;
  }
}

TEST_F(ParamsTest, CatEyeAndCenterBias) {
  struct Case {
    float bias, exponent;
    int active;
  };
  const Case cases[] = {{0.25f, 0.5f, 1}, {-0.25f, 2.0f, 1}, {0.0f, 1.0f, 0}, {1.0f, 0.2f, 1}};
  for (const Case& c : cases) {
    record->Desc.CenterBias = c.bias;
    auto s = Build();
    EXPECT_FLOAT_EQ(s->Lens.CenterBias, c.exponent) << c.bias;
    EXPECT_EQ(s->Lens.CenterBiasActive, c.active) << c.bias;
    ExpectLanes(s->Lens.L.CenterBias, s->Lens.CenterBias, "CenterBias");
  }
  record->Desc.CatEyeDiameter = 3.0f;
  record->Desc.CatEyeDistance = 4.0f;
  auto s = Build();
  EXPECT_EQ(s->Lens.CatEyeActive, 1);
  EXPECT_FLOAT_EQ(s->Lens.CatEyeRadiusSq, 2.25f);
  EXPECT_FLOAT_EQ(s->Lens.NegCatEyeDistance, -4.0f);
  record->Desc.CatEyeDistance = 0.0f;
  EXPECT_EQ(Build()->Lens.CatEyeActive, 0);
  record->Desc.CatEyeDistance = 4.0f;
  record->Desc.CatEyeDiameter = 0.0f;
  EXPECT_EQ(Build()->Lens.CatEyeActive, 0);
}

// ---------------------------------------------------------------------------
// Curve constancy
// ---------------------------------------------------------------------------

TEST(CurveConstancy, Cases) {
  struct Case {
    const char* name;
    std::vector<CurveSegment> record;  // record form; the rest of the 4 segments unused
    float a, b;
    bool constant;
    float value;
  };
  CurveSegment unused{};
  MarkSegmentUnused(unused);
  SplineCurve4 constant7;
  InitConstantCurve(constant7, 7.0f);
  const Case cases[] = {
      {"constant form", {constant7.Segments[0]}, 0.0f, 1.0f, true, 7.0f},
      {"empty first segment", {unused, RecordLine(0, 2, 1, 2)}, 0.0f, 1.0f, false, 0.0f},
      {"flat line", {RecordLine(0, 3, 1, 3)}, 0.0f, 1.0f, true, 3.0f},
      {"ramp inside", {RecordLine(0, 0, 1, 1)}, 0.0f, 1.0f, false, 0.0f},
      {"ramp partly inside", {RecordLine(0.5f, 0, 2, 1)}, 0.0f, 1.0f, false, 0.0f},
      {"ramp after the interval", {RecordLine(2, 4, 3, 9)}, 0.0f, 1.0f, true, 4.0f},
      {"ramp starting at b", {RecordLine(1, 4, 3, 9)}, 0.0f, 1.0f, true, 4.0f},
      {"ramp before the interval", {RecordLine(-3, 1, -1, 2)}, 0.0f, 1.0f, true, 2.0f},
      {"ramp ending at a", {RecordLine(-3, 1, 0, 2)}, 0.0f, 1.0f, true, 2.0f},
      {"instant inside a ramp", {RecordLine(0, 0, 1, 1)}, 0.25f, 0.25f, true, 0.25f},
      {"two equal flats", {RecordLine(0, 2, 0.5f, 2), RecordLine(0.5f, 2, 1, 2)}, 0.0f, 1.0f, true, 2.0f},
      {"two different flats", {RecordLine(0, 2, 0.5f, 2), RecordLine(0.5f, 3, 1, 3)}, 0.0f, 1.0f, false, 0.0f},
      {"segments after an empty one", {RecordLine(0, 2, 1, 2), unused, RecordLine(0, 5, 1, 6)}, 0.0f, 1.0f, true,
       2.0f},
  };
  for (const Case& c : cases) {
    CurveSegment segs[4];
    for (int i = 0; i < 4; ++i) {
      segs[i] = i < static_cast<int>(c.record.size()) ? c.record[i] : unused;
      segs[i] = CurveSegmentFromRecordForm(segs[i]);
    }
    float v = -123.0f;
    EXPECT_EQ(CurveIsConstantOver(segs, 4, c.a, c.b, &v), c.constant) << c.name;
    if (c.constant) {
      EXPECT_NEAR(v, c.value, 1e-4f) << c.name;
    }
  }
  EXPECT_FALSE(CurveIsConstantOver(nullptr, 4, 0.0f, 1.0f, nullptr));
}

// ---------------------------------------------------------------------------
// Focus, F-number, aperture, clipping
// ---------------------------------------------------------------------------

TEST_F(ParamsTest, FocusAndFnumberDecideDepthOfField) {
  {
    auto s = Build();
    EXPECT_EQ(s->Projection.FocusKind, FocusKind::Constant);
    EXPECT_EQ(s->Projection.FocusDistanceValue, 5.0f);
    EXPECT_EQ(s->Lens.DofActive, 1);
    EXPECT_FLOAT_EQ(s->Lens.ApertureScale, 0.25f);
    EXPECT_EQ(s->Lens.ApertureScaleValid, 1);
    EXPECT_NE(s->Lens.ApertureKind, ApertureKind::None);
    ExpectLanes(s->Projection.L.InverseFocusDistance, 0.2f, "InverseFocusDistance");
  }
  for (float focus : {0.0f, -2.0f}) {
    InitConstantCurve(record->Desc.FocusDistance, focus);
    auto s = Build();
    EXPECT_EQ(s->Lens.DofActive, 0) << focus;
    EXPECT_EQ(s->Lens.ApertureKind, ApertureKind::None) << focus;
  }
  // A focus that changes within the shutter keeps depth of field on.
  SetRecordCurve(record->Desc.FocusDistance.Segments, {RecordLine(0, 2, 1, 6)});
  {
    auto s = Build();
    EXPECT_EQ(s->Projection.FocusKind, FocusKind::Curve);
    EXPECT_EQ(s->Projection.FocusDistanceValue, 0.0f);
    EXPECT_EQ(s->Lens.DofActive, 1);
  }
  // ... unless the shutter is a single instant, where it is one value.
  gFrame.ShutterOpen = gFrame.ShutterClose = 0.5f;
  {
    auto s = Build();
    EXPECT_EQ(s->Projection.FocusKind, FocusKind::Constant);
    EXPECT_NEAR(s->Projection.FocusDistanceValue, 4.0f, 1e-3f);
  }
  gFrame.ShutterOpen = 0.0f, gFrame.ShutterClose = 1.0f;
  InitConstantCurve(record->Desc.FocusDistance, 5.0f);

  gSettings.EnableDOF = 0;
  EXPECT_EQ(Build()->Lens.DofActive, 0);
  gSettings.EnableDOF = 1;

  // F-numbers that give no aperture.
  for (float fnum : {-2.0f, 0.0f}) {
    InitConstantCurve(record->Desc.Fnumber, fnum);
    auto s = Build();
    EXPECT_EQ(s->Lens.DofActive, 0) << fnum;
    EXPECT_EQ(s->Lens.ApertureScaleValid, 0) << fnum;
    EXPECT_TRUE(std::isfinite(s->Lens.ApertureScale)) << fnum;
    EXPECT_EQ(s->Lens.ApertureKind, ApertureKind::None) << fnum;
  }
  // An animated F-number is taken per sample.
  SetRecordCurve(record->Desc.Fnumber.Segments, {RecordLine(0, 2, 1, 8)});
  {
    auto s = Build();
    EXPECT_EQ(s->Lens.DofActive, 1);
    EXPECT_EQ(s->Lens.ApertureScale, -1.0f);
    EXPECT_EQ(s->Lens.ApertureScaleValid, 0);
    ExpectLanes(s->Lens.L.ApertureScale, -1.0f, "ApertureScale");
  }
}

TEST_F(ParamsTest, ApertureKinds) {
  struct Case {
    int32_t blades;
    float curvature, aspect, bias, rotation;
    ApertureKind kind;
    int32_t numBlades, curved;
  };
  const Case cases[] = {
      {0, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Round, 0, 0},
      {33, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Round, 1, 0},
      {2, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Round, 1, 0},
      {6, 1.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Round, 1, 0},
      {6, 1.5f, 0.3f, 0.0f, 0.0f, ApertureKind::RoundEffects, 1, 0},
      {0, 0.0f, 0.0f, 0.2f, 0.0f, ApertureKind::RoundEffects, 0, 0},
      {0, 0.0f, 0.0f, 0.0f, 30.0f, ApertureKind::Round, 0, 0},
      {6, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Polygon, 6, 0},
      {3, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Polygon, 3, 0},
      {32, 0.0f, 0.0f, 0.0f, 0.0f, ApertureKind::Polygon, 32, 0},
      {6, 0.3f, 0.0f, 0.0f, 0.0f, ApertureKind::PolygonEffects, 6, 1},
      {6, -0.3f, 0.0f, 0.0f, 0.0f, ApertureKind::PolygonEffects, 6, 1},
      {6, 0.0f, -0.2f, 0.0f, 0.0f, ApertureKind::PolygonEffects, 6, 0},
      {6, 0.0f, 0.0f, 0.0f, 15.0f, ApertureKind::PolygonEffects, 6, 0},
  };
  for (const Case& c : cases) {
    record->Desc.NumBlades = c.blades;
    record->Desc.BladeCurvature = c.curvature;
    record->Desc.AspectRatio = c.aspect;
    record->Desc.CenterBias = c.bias;
    record->Desc.Rotation = c.rotation;
    auto s = Build();
    const LensParams& l = s->Lens;
    SCOPED_TRACE(testing::Message() << "blades " << c.blades << " b " << c.curvature);
    EXPECT_EQ(l.ApertureKind, c.kind);
    EXPECT_EQ(l.NumBlades, c.numBlades);
    EXPECT_EQ(l.CurvedBlades, c.curved);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(l.L.RotationMatrix[k][0]));
    EXPECT_TRUE(std::isfinite(l.BladeArcCenter) && std::isfinite(l.BladeArcTerm));
    if (c.kind == ApertureKind::Round || c.rotation == 0.0f) {
      EXPECT_EQ(l.RotationMatrix[0], 1.0f);
      EXPECT_EQ(l.RotationMatrix[1], 0.0f);
    } else {
      const double r = c.rotation * kPi / 180;
      EXPECT_NEAR(l.RotationMatrix[0], std::cos(r), 1e-6);
      EXPECT_NEAR(l.RotationMatrix[1], -std::sin(r), 1e-6);
      EXPECT_NEAR(l.RotationMatrix[2], std::sin(r), 1e-6);
    }
  }
  // Clamped aspect.
  record->Desc.NumBlades = 0;
  record->Desc.AspectRatio = 5.0f;
  EXPECT_FLOAT_EQ(Build()->Lens.AspectRatio, 0.999f);
  record->Desc.AspectRatio = -5.0f;
  EXPECT_FLOAT_EQ(Build()->Lens.AspectRatio, -0.999f);
}

TEST_F(ParamsTest, PolygonHasTheUnitDiscArea) {
  record->Desc.BladeCurvature = 0.0f;
  for (int n = 3; n <= 32; ++n) {
    record->Desc.NumBlades = n;
    auto s = Build();
    const LensParams& l = s->Lens;
    const double scale = l.ApertureAreaScale;
    EXPECT_NEAR(n / 2.0 * std::sin(2 * kPi / n) * scale * scale, kPi, 1e-5) << n;
    EXPECT_FLOAT_EQ(l.BladeCount, float(n));
    EXPECT_FLOAT_EQ(l.BladeAngle, float(kPi / n));
    EXPECT_NEAR(l.BladeTan, std::tan(kPi / n), 1e-6);
    EXPECT_NEAR(l.BladeCos, std::cos(kPi / n), 1e-6);
    ExpectLanes(l.L.ApertureAreaScale, l.ApertureAreaScale, "ApertureAreaScale");
  }
}

TEST_F(ParamsTest, BladeArcsPassThroughCornersAndApex) {
  for (int n : {3, 5, 6, 9}) {
    for (float b : {0.3f, -0.3f, 0.9f}) {
      record->Desc.NumBlades = n;
      record->Desc.BladeCurvature = b;
      auto s = Build();
      const LensParams& l = s->Lens;
      SCOPED_TRACE(testing::Message() << "n " << n << " b " << b);
      const double a = kPi / n, c = std::cos(a), sn = std::sin(a);
      const double centre = l.BladeArcCenter;
      const double sign = l.BladeArcSign;
      EXPECT_EQ(sign, b >= 0 ? 1.0 : -1.0);
      const double r2 = l.BladeArcRadiusSq * sign;
      ASSERT_GT(r2, 0.0);
      // Through the corners (cos a, +-sin a).
      EXPECT_NEAR((c - centre) * (c - centre) + sn * sn, r2, 1e-4 * r2);
      // Apex on the axis at cos a + b (1 - cos a).
      const double apex = centre + sign * std::sqrt(r2);
      EXPECT_NEAR(apex, c + b * (1 - c), 1e-4);
      EXPECT_NEAR(l.BladeArcTerm, (centre * centre - r2) / (centre * centre), 1e-5);
    }
  }
}

TEST_F(ParamsTest, Clipping) {
  struct Case {
    float nearIn, farIn;
    int32_t active;
    float nearOut, farOut;
  };
  const Case cases[] = {{5, 2, 1, 5, 1e30f}, {0, 0, 0, 0, 1e30f}, {1, 10, 1, 1, 10},
                        {0, 10, 1, 0, 10},   {3, 3, 1, 3, 1e30f}, {-1, -1, 0, 0, 1e30f}};
  for (const Case& c : cases) {
    record->Desc.NearPlane = c.nearIn;
    record->Desc.FarPlane = c.farIn;
    auto s = Build();
    const ProjectionParams& p = s->Projection;
    SCOPED_TRACE(testing::Message() << c.nearIn << " " << c.farIn);
    EXPECT_EQ(p.ClipActive, c.active);
    EXPECT_EQ(p.NearPlane, c.nearOut);
    EXPECT_EQ(p.FarPlane, c.farOut);
    EXPECT_EQ(p.DepthRange, c.farOut - c.nearOut);
    ExpectLanes(p.L.FarPlane, c.farOut, "FarPlane");
  }
  EXPECT_EQ(Build()->Projection.DistortionActive, 0);
  record->Desc.Distortion = 0.1f;
  EXPECT_EQ(Build()->Projection.DistortionActive, 1);
}

TEST_F(ParamsTest, FitClipRange) {
  struct Case {
    float nearIn, farIn, extent;
    int32_t active;
    float farOut;
  };
  const Case cases[] = {
      {0, 1e30f, 100, 0, 100},  // fitted to the scene: nothing clipped
      {0, 50, 100, 1, 50},      // a far plane inside the scene clips
      {2, 1e30f, 100, 1, 100},  // a near plane clips
      {200, 1e30f, 100, 1, 201},
      {0, 1e30f, 0, 0, 1},  // no extent counts as 1
  };
  for (const Case& c : cases) {
    auto s = Make();
    ProjectionParams& p = s->Projection;
    p.NearPlane = c.nearIn;
    p.FarPlane = c.farIn;
    s->FitClipRange(c.extent);
    SCOPED_TRACE(testing::Message() << c.nearIn << " " << c.farIn << " " << c.extent);
    EXPECT_EQ(p.FarPlane, c.farOut);
    EXPECT_EQ(p.DepthRange, c.farOut - c.nearIn);
    EXPECT_EQ(p.ClipActive, c.active);
    ExpectLanes(p.L.FarPlane, c.farOut, "FarPlane");
    ExpectLanes(p.L.DepthRange, p.DepthRange, "DepthRange");
  }
}

// ---------------------------------------------------------------------------
// Shutter
// ---------------------------------------------------------------------------

TEST_F(ParamsTest, ShutterKinds) {
  record->Desc.UseCustomShutter = 1;
  struct Case {
    const char* name;
    CurveSegment shape;
    uint8_t normalize;
    ShutterKind kind;
    float norm;
    int32_t weighted;
    float open, close;
  };
  SplineCurve unit, half;
  InitConstantCurve(unit, 1.0f);
  InitConstantCurve(half, 0.5f);
  const CurveSegment ramp = RecordSegment(0, 0, 1, 1, 0, 0, 1, 1);
  // A straight ramp too, but not in the identity form: mean 1/2.
  const CurveSegment line = RecordLine(0, 0, 1, 1);
  const Case cases[] = {
      {"unit", unit.Segments[0], 0, ShutterKind::Constant, 1.0f, 0, 1, 1},
      {"half", half.Segments[0], 0, ShutterKind::Constant, 0.5f, 1, 0.5f, 0.5f},
      {"half normalised", half.Segments[0], 1, ShutterKind::Constant, 1.0f, 0, 0.5f, 0.5f},
      {"identity ramp", ramp, 0, ShutterKind::Ramp, 0.5f, 1, 0, 1},
      {"identity ramp normalised", ramp, 1, ShutterKind::Ramp, 1.0f, 1, 0, 1},
      {"line", line, 0, ShutterKind::Tabulated, 1.0f, 1, 0, 1},
      {"line normalised", line, 1, ShutterKind::Tabulated, 2.0f, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SetRecordCurve(record->Desc.Shape.Segments, {c.shape});
    record->Desc.Normalize = c.normalize;
    auto s = Build();
    const TimeParams& t = s->Time;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.ShutterKind, c.kind);
    EXPECT_NEAR(t.ShutterNorm, c.norm, 0.01f);
    EXPECT_EQ(t.ShutterWeighted, c.weighted);
    EXPECT_EQ(t.NormActive, t.ShutterNorm != 1.0f);
    EXPECT_NEAR(t.ShutterOpenValue, c.open, 1e-3f);
    EXPECT_NEAR(t.ShutterCloseValue, c.close, 1e-3f);
    ExpectLanes(t.L.ShutterNorm, t.ShutterNorm, "ShutterNorm");
    EXPECT_EQ(s->ShutterCache.HasTable(), c.kind == ShutterKind::Tabulated);
  }
  // The ramp's table: the cumulative of x over [0, 1] is x^2.
  SetRecordCurve(record->Desc.Shape.Segments, {line});
  auto s = Build();
  const float* coarse = s->Time.ShutterTable;
  const float* fine = coarse + kShutterTableCoarse;
  EXPECT_EQ(fine[kShutterTableBins - 1], 1.0f);
  for (int i = 0; i < kShutterTableBins; ++i) {
    const double x = (i + 1) / 256.0;
    EXPECT_NEAR(fine[i], x * x, 2e-3) << i;
    if (i > 0) {
      EXPECT_GE(fine[i], fine[i - 1]);
    }
  }
  for (int k = 0; k < kShutterTableCoarse; ++k) EXPECT_EQ(coarse[k], fine[16 * k + 15]) << k;
  // Only the main camera caches the shape.
  EXPECT_FALSE(Build(false)->ShutterCache.HasTable());
}

TEST_F(ParamsTest, ShutterTailsAndCustomSwitch) {
  SplineCurve half;
  InitConstantCurve(half, 0.5f);
  record->Desc.Shape = half;
  record->Desc.ShutterTailS = 0.2f;
  record->Desc.ShutterTailE = 0.8f;
  record->Desc.UseCustomShutter = 1;
  {
    auto s = Build();
    const TimeParams& t = s->Time;
    EXPECT_FLOAT_EQ(t.TailScale, 1.0f / 0.6f);
    EXPECT_FLOAT_EQ(t.TailOffset, 0.2f / 0.6f);
    EXPECT_EQ(t.TailActive, 1);
    EXPECT_EQ(t.ShutterWeighted, 1);
    ExpectLanes(t.L.TailScale, t.TailScale, "TailScale");
  }
  record->Desc.UseCustomShutter = 0;
  {
    auto s = Build();
    EXPECT_EQ(s->Time.TailActive, 0);
    EXPECT_EQ(s->Time.ShutterWeighted, 0);
    EXPECT_EQ(s->Time.ShutterNorm, 0.5f);  // the scale itself stays
  }
  record->Desc.UseCustomShutter = 1;
  record->Desc.ShutterTailS = 0.0f;
  record->Desc.ShutterTailE = 1.0f;
  EXPECT_EQ(Build()->Time.TailActive, 0);
  record->Desc.ShutterTailS = record->Desc.ShutterTailE = 0.4f;
  {
    auto s = Build();
    EXPECT_EQ(s->Time.TailScale, 0.0f);
    EXPECT_EQ(s->Time.TailOffset, 0.0f);
    EXPECT_EQ(s->Time.TailActive, 1);
  }
}

// ---------------------------------------------------------------------------
// Tracks, focus targets and stereo
// ---------------------------------------------------------------------------

void ExpectTranslation(const Matrix3x4& m, float x, float y, float z, float tol = 1e-5f) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.m[r][c], r == c ? 1.0f : 0.0f, 1e-6f);
  EXPECT_NEAR(m.m[0][3], x, tol);
  EXPECT_NEAR(m.m[1][3], y, tol);
  EXPECT_NEAR(m.m[2][3], z, tol);
}

TEST_F(ParamsTest, CameraTrackCarriesTheSceneOffset) {
  TrackOpRecord ops[1] = {StaticTranslate(1, 2, 3)};
  record->TransformOps = ops;
  record->NumTransformOps = 1;
  auto s = Make();
  s->SceneOffset[0] = 10, s->SceneOffset[1] = 20, s->SceneOffset[2] = 30;
  int32_t level = 0;
  s->Run(*record, &level);
  EXPECT_EQ(level, 0);
  ASSERT_NE(s->CameraTrack, nullptr);
  ASSERT_NE(s->CameraTrackClone, nullptr);
  EXPECT_NE(s->CameraTrack, s->CameraTrackClone);
  EXPECT_EQ(s->Projection.CameraTrackStatic, 1);
  ExpectTranslation(s->EvaluateTrackA(0.5f), -9, -18, -27);
  ExpectTranslation(s->EvaluateTrackB(0.5f), -9, -18, -27);
  ExpectTranslation(s->Projection.CameraMatrix, -9, -18, -27);

  // A moving camera: x from 0 to 4 over the shutter.
  TrackOpRecord moving[1] = {MovingTranslate(0, 0.0f, 0.0f, 1.0f, 4.0f)};
  s->RebuildCameraTrack(moving, 1);
  EXPECT_EQ(s->Projection.CameraTrackStatic, 0);
  ExpectTranslation(s->EvaluateTrackA(0.5f), 2 - 10, -20, -30, 1e-3f);
  ExpectTranslation(s->EvaluateTrackB(0.25f), 1 - 10, -20, -30, 1e-3f);
  EXPECT_EQ(s->Projection.TargetTrack, nullptr);
  EXPECT_EQ(s->Stereo.StereoTrack, nullptr);

  // No ops and no offset: the identity.
  std::memset(s->SceneOffset, 0, sizeof(s->SceneOffset));
  s->RebuildCameraTrack(nullptr, 5);
  EXPECT_EQ(s->Projection.CameraTrackStatic, 1);
  ExpectTranslation(s->EvaluateTrackA(0.0f), 0, 0, 0);
}

TEST_F(ParamsTest, UntrustedOpCountIsNotFollowed) {
  TrackOpRecord ops[1] = {StaticTranslate(1, 2, 3)};
  record->TransformOps = ops;
  record->NumTransformOps = 0xFFFFFFFFu;  // would wrap count + 3 and read far past the array
  auto s = Make();
  int32_t level = 0;
  s->Run(*record, &level);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(s->CameraTrack, nullptr);
  ExpectTranslation(s->EvaluateTrackA(0.5f), 0, 0, 0);
}

TEST_F(ParamsTest, StaticTargetSetsTheFocusDistance) {
  struct Case {
    float camZ, targetZ;
    float distance, axisZ;
  };
  const Case cases[] = {{0, 7, 7, 1}, {2, 7, 5, 1}, {0, -4, 4, -1}};
  for (const Case& c : cases) {
    TrackOpRecord cam[1] = {StaticTranslate(0, 0, c.camZ)};
    TrackOpRecord target[1] = {StaticTranslate(0.5f, -1.0f, c.targetZ)};
    record->TransformOps = cam;
    record->NumTransformOps = 1;
    record->TargetOps = target;
    record->NumTargetOps = 1;
    record->HasTargetOps = 1;
    auto s = Make();
    s->SceneOffset[0] = 3, s->SceneOffset[2] = -8;  // cancels between the two tracks
    s->Run(*record);
    const ProjectionParams& p = s->Projection;
    SCOPED_TRACE(testing::Message() << c.camZ << " " << c.targetZ);
    EXPECT_EQ(p.FocusKind, FocusKind::Constant);
    EXPECT_EQ(p.TargetTrackStatic, 1);
    EXPECT_NEAR(p.FocusDistanceValue, c.distance, 1e-5f);
    EXPECT_NEAR(p.FocusDot, c.distance, 1e-5f);
    EXPECT_NEAR(p.FocusAxis[2], c.axisZ, 1e-6f);
    EXPECT_NEAR(p.FocusTarget[0], 0.5f, 1e-5f);
    EXPECT_NEAR(p.FocusTarget[1], -1.0f, 1e-5f);
    EXPECT_EQ(s->Lens.DofActive, 1);
  }
  // A moving target is followed per sample (the loop's op arrays are gone).
  record->TransformOps = nullptr;
  record->NumTransformOps = 0;
  TrackOpRecord moving[1] = {MovingTranslate(2, 0.0f, 3.0f, 1.0f, 9.0f)};
  record->TargetOps = moving;
  auto s = Build();
  EXPECT_EQ(s->Projection.FocusKind, FocusKind::Track);
  EXPECT_EQ(s->Projection.TargetTrackStatic, 0);
  EXPECT_EQ(s->Projection.FocusDistanceValue, 0.0f);
  EXPECT_EQ(s->Lens.DofActive, 1);
}

TEST_F(ParamsTest, StereoEyeFrames) {
  record->Desc.StereoType = 2;
  record->Desc.StereoBase = 0.5f;
  InitConstantCurve(record->Desc.StereoFocus, 10.0f);
  auto s = Build();
  const StereoParams& st = s->Stereo;
  EXPECT_EQ(st.StereoType, 2);
  EXPECT_EQ(st.StereoFocusKind, FocusKind::Constant);
  EXPECT_EQ(st.StereoFocusValue, 10.0f);
  for (int e = 0; e < 2; ++e) {
    const Matrix3x4& f = st.EyeFrames[e];
    const Matrix3x4& inv = st.EyeFramesInverse[e];
    const double len = std::sqrt(0.25 + 100.0);
    EXPECT_NEAR(f.m[2][0], (e == 0 ? 0.5 : -0.5) / len, 1e-6) << e;
    EXPECT_NEAR(f.m[2][2], 10.0 / len, 1e-6) << e;
    EXPECT_NEAR(f.m[1][1], 1.0, 1e-6) << "up stays up";
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(f.m[a][3], 0.0f);
      for (int b = 0; b < 3; ++b) {
        double dot = 0;
        for (int k = 0; k < 3; ++k) dot += double(f.m[a][k]) * f.m[b][k];
        EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6) << e << a << b;
        EXPECT_EQ(inv.m[a][b], f.m[b][a]);
      }
    }
    // Right-handed: x cross y = z.
    const float* x = f.m[0];
    const float* y = f.m[1];
    EXPECT_NEAR(x[1] * y[2] - x[2] * y[1], f.m[2][0], 1e-6f);
  }
  record->Desc.StereoBase = 0.0f;
  EXPECT_EQ(Build()->Stereo.StereoType, 0);
  record->Desc.StereoBase = 0.5f;
  SetRecordCurve(record->Desc.StereoFocus.Segments, {RecordLine(0, 5, 1, 9)});
  EXPECT_EQ(Build()->Stereo.StereoFocusKind, FocusKind::Curve);
}

// ---------------------------------------------------------------------------
// Single-pixel forwarding and block scaling
// ---------------------------------------------------------------------------

class RecordingSampler final : public CameraSampler {
 public:
  using CameraSampler::CameraSampler;
  bool TracePixel(const CameraRay& source, CameraRay* out, PixelSampleBlock* block, const FixedSampleRecord& fixed,
                  const Matrix3x4* transformOverride) override {
    gotSource = &source, gotOut = out, gotBlock = block, gotOverride = transformOverride;
    gotFixed = fixed;
    return true;
  }
  const CameraRay* gotSource = nullptr;
  CameraRay* gotOut = nullptr;
  PixelSampleBlock* gotBlock = nullptr;
  const Matrix3x4* gotOverride = nullptr;
  FixedSampleRecord gotFixed{};
};

TEST_F(ParamsTest, TraceFixedSampleImposesTimeAndWavelengths) {
  int32_t lv = 0;
  RecordingSampler s(*record, gSettings.Channels, gSettings.NumChannels, &lv, true);
  CameraRay source, out;
  const float wavelengths[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Matrix3x4 m = kIdentityMatrix3x4;
  EXPECT_TRUE(s.TraceFixedSample(0.25f, -0.5f, source, &out, 0.75f, wavelengths, &m));
  EXPECT_EQ(s.gotSource, &source);
  EXPECT_EQ(s.gotOut, &out);
  EXPECT_EQ(s.gotOverride, &m);
  ASSERT_NE(s.gotBlock, nullptr);
  const FixedSampleRecord& f = s.gotFixed;
  EXPECT_EQ(f.OffsetX, 0.25f);
  EXPECT_EQ(f.OffsetY, -0.5f);
  EXPECT_EQ(f.LensShiftU, 0.0f);
  EXPECT_EQ(f.LensShiftV, 0.0f);
  EXPECT_EQ(f.TimeShift, kImposeFixed);
  EXPECT_EQ(f.WavelengthShift, kImposeFixed);
  EXPECT_EQ(f.FixedTime, 0.75f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.Wavelengths[i], wavelengths[i]) << i;
  // The base has no projection.
  CameraSampler& base = s;
  PixelSampleBlock block;
  EXPECT_FALSE(base.CameraSampler::TracePixel(source, &out, &block, f, nullptr));
}

TEST(ScaleVectors8, ScalesExactlyTheFirst64) {
  float block[72];
  for (int i = 0; i < 72; ++i) block[i] = float(i) - 10.0f;
  ScaleVectors8(block, -0.5f);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], (float(i) - 10.0f) * -0.5f) << i;
  for (int i = 64; i < 72; ++i) EXPECT_EQ(block[i], float(i) - 10.0f) << i;
}

}  // namespace

TEST(InvertAffine, ProductWithTheMatrixIsTheIdentity) {
  const Matrix3x4 cases[] = {
      {{{1, 0, 0, 5}, {0, 1, 0, -3}, {0, 0, 1, 1e4f}}},
      {{{0, -2, 0, 1}, {3, 0, 0, 2}, {0, 0, 0.5f, -7}}},
      {{{0.36f, 0.48f, -0.8f, 10}, {-0.8f, 0.6f, 0, 20}, {0.48f, 0.64f, 0.6f, 30}}},
  };
  for (const Matrix3x4& m : cases) {
    const Matrix3x4 inv = InvertAffine(m);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) {
        double v = j == 3 ? inv.m[i][3] : 0.0;
        for (int k = 0; k < 3; ++k) v += double(inv.m[i][k]) * (j == 3 ? m.m[k][3] : m.m[k][j]);
        EXPECT_NEAR(v, (i == j) ? 1.0 : 0.0, 1e-5 * (j == 3 ? 1e4 : 1.0)) << i << " " << j;
      }
    }
  }
  const Matrix3x4 singular = {{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}}};
  const Matrix3x4 id = InvertAffine(singular);
  EXPECT_EQ(id.m[1][1], 1.0f);
}

TEST_F(ParamsTest, TiltWithoutATargetKeepsTheFocusPlaneFacingTheCamera) {
  record->TargetAxis = 1;
  record->HasTargetOps = 0;
  auto s = Build();
  EXPECT_EQ(s->Projection.TargetAxisFlag, 0);
  EXPECT_EQ(s->Projection.FocusKind, FocusKind::Constant);
}

TEST_F(ParamsTest, CurvesAnimatedOnlyOutsideTheShutterHoldTheirValueAtItsSide) {
  // F-number ramps 2 -> 8 over [0, 1] and focus 3 -> 7 over [2, 3]; the
  // shutter is [1.5, 1.75]: the F-number has ended at 8, the focus not yet
  // begun at 3.
  gFrame.ShutterOpen = 1.5f, gFrame.ShutterClose = 1.75f, gFrame.ShutterLength = 0.25f;
  SetRecordCurve(record->Desc.Fnumber.Segments, {RecordLine(0, 2, 1, 8)});
  SetRecordCurve(record->Desc.FocusDistance.Segments, {RecordLine(2, 3, 3, 7)});
  auto s = Build();
  EXPECT_EQ(s->Lens.DofActive, 1);
  EXPECT_EQ(s->Lens.ApertureScaleValid, 1);
  EXPECT_FLOAT_EQ(s->Lens.ApertureScale, 0.5f / 8.0f);
  EXPECT_EQ(s->Projection.FocusKind, FocusKind::Constant);
  EXPECT_FLOAT_EQ(s->Projection.FocusDistanceValue, 3.0f);
}
