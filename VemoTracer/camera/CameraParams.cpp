#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/util/BinTables.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDegToRad = 0.0174532924f;
constexpr float kTrimMargin = 0x1p-20f;       // curves trimmed to the shutter
constexpr float kShutterEndTolerance = 0x1p-10f;
constexpr float kConstantTolerance = 0x1p-20f;
constexpr int32_t kShutterDegree = 16;
constexpr uint32_t kShutterCacheEntries = 65536;
// Host op counts are untrusted: past this a list is taken as unallocatable
// rather than letting count + 3 wrap or a size overflow.
constexpr uint64_t kMaxTrackOps = uint64_t{1} << 24;

inline void Fill8(float* dst, float v) {
  for (int i = 0; i < 8; ++i) dst[i] = v;
}

inline float ReciprocalOrZero(float v) { return v != 0.0f ? 1.0f / v : 0.0f; }

template <int N>
void CopyRecordCurve(CurveSegment (&dst)[N], const CurveSegment (&src)[N]) {
  for (int i = 0; i < N; ++i) dst[i] = CurveSegmentFromRecordForm(src[i]);
}

void FreeTrack(TransformTrack*& track) {
  PoolFreeIfAny(track);
  track = nullptr;
}

// The host's ops plus three translations by the negated scene offset (a
// constant over all time), reduced to the frame's shutter interval.
TransformTrack* BuildOffsetTrack(const TrackOpRecord* ops, uint32_t count, const float offset[4], int32_t* level) {
  if (!ops) count = 0;
  if (count > kMaxTrackOps) {
    FoldLevel(level, 4);
    return nullptr;
  }
  if (!TrackOpListIsWellFormed(ops, count)) {
    FoldLevel(level, 2);
    count = 0;
  }
  const uint64_t total = uint64_t{count} + 3;
  auto* work = static_cast<TrackOpRecord*>(PoolAllocGlobal(total * sizeof(TrackOpRecord), 0));
  if (!work) {
    FoldLevel(level, 4);
    return nullptr;
  }
  if (count) std::memcpy(work, ops, uint64_t{count} * sizeof(TrackOpRecord));
  for (uint32_t axis = 0; axis < 3; ++axis) {
    TrackOpRecord& r = work[count + axis];
    r = TrackOpRecord{};
    r.Kind = static_cast<int32_t>(TrackOpKind::TranslateX) + static_cast<int32_t>(axis);
    r.StartTime = -1e30f;
    r.EndTime = 1e30f;
    r.Payload[0] = -1e30f;  // P1 t
    r.Payload[1] = 1e30f;   // P2 t
    const float v = -offset[axis];
    r.Payload[2] = r.Payload[3] = r.Payload[4] = r.Payload[5] = v;  // P0, P3, P1, P2 values
  }
  uint64_t size = 0;
  TransformTrack* track =
      BuildTrack(work, static_cast<uint32_t>(total), &size, true, gFrame.ShutterOpen, gFrame.ShutterClose);
  PoolFreeIfAny(work);
  if (!track) FoldLevel(level, 4);
  return track;
}

TransformTrack* CopyTrack(const TransformTrack* track) {
  if (!track) return nullptr;
  const uint64_t size = GetTrackSize(track);
  auto* copy = static_cast<TransformTrack*>(PoolAllocGlobal((size + 11) / 12 * 12, 1));
  if (copy) std::memcpy(copy, track, size);
  return copy;
}

// True when the op stream holds no curve op, so that its matrix is the same
// at every time. The builder does not always fold static runs into one
// word (ops of different time spans stay apart).
bool TrackHasNoCurves(const TransformTrack* track) {
  const auto* p = reinterpret_cast<const uint8_t*>(track->Ops());
  for (;;) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    p += 4;
    for (int n = 0; n < 8; ++n, w >>= 4) {
      switch (static_cast<TrackOpKind>(w & 15)) {
        case TrackOpKind::None:
        case TrackOpKind::PushLevel:
        case TrackOpKind::AimLevels:
          break;
        case TrackOpKind::StaticScale:
        case TrackOpKind::StaticTranslate:
          p += 16;
          break;
        case TrackOpKind::StaticMatrix:
          p += 48;
          break;
        case TrackOpKind::EndOfOps:
          return true;
        default:
          return false;  // a curve op
      }
    }
  }
}

// A track that does not move: the static forms, the identity, and a missing
// track (which evaluates to the identity).
int32_t ReadStaticMatrix(const TransformTrack* track, Matrix3x4* out) {
  *out = kIdentityMatrix3x4;
  if (!track) return 1;
  if (!track->Inverted() && track->FirstWord() == kTrackWordIdentity) return 1;
  if (GetStaticTransform(track, out)) return 1;
  if (!TrackHasNoCurves(track)) return 0;
  GetTransformAt(out, track, 0.0f);
  return 1;
}

Matrix3x4 EvaluateCameraTrack(const TransformTrack* track, int32_t isStatic, const Matrix3x4& stored, float time) {
  if (isStatic) return stored;
  Matrix3x4 m;
  GetTransformAt(&m, track, time);
  return m;
}

inline void Normalize3(float v[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > 0.0f) {
    const float inv = 1.0f / len;
    v[0] *= inv, v[1] *= inv, v[2] *= inv;
  }
}

inline void Cross3(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Rows x, y, z of the frame whose z is `forward`, with x = up x z.
void BuildEyeFrame(float fx, float fy, float fz, Matrix3x4* frame, Matrix3x4* inverse) {
  float z[3] = {fx, fy, fz};
  Normalize3(z);
  const float up[3] = {0.0f, 1.0f, 0.0f};
  float x[3], y[3];
  Cross3(up, z, x);
  Normalize3(x);
  Cross3(z, x, y);
  const float* rows[3] = {x, y, z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      frame->m[r][c] = rows[r][c];
      inverse->m[c][r] = rows[r][c];
    }
    frame->m[r][3] = 0.0f;
    inverse->m[r][3] = 0.0f;
  }
}

inline bool ShutterIsIdentityRamp(const SplineCurve& curve) {
  float f[8];
  LoadCurveSegment(curve.Segments[0], f);
  return f[kSegP0t] == 0.0f && f[kSegP0v] == 0.0f && f[kSegP1t] == 0.0f && f[kSegP1v] == 0.0f &&
         f[kSegP2t] == 1.0f && f[kSegP2v] == 1.0f && f[kSegP3t] == 1.0f && f[kSegP3v] == 1.0f &&
         CurveSegmentIsEmpty(curve.Segments[1]);
}

}  // namespace

void CameraSampler::SetupCameraValues(const CameraDesc& desc) {
  const float open = gFrame.ShutterOpen;
  const float close = gFrame.ShutterClose;

  // The record's values; curves into evaluation form, the animated ones
  // trimmed to the shutter interval.
  Projection.SensorSize = desc.SensorSize;
  Projection.Aspect = desc.Aspect;
  Projection.InverseAspect = desc.Aspect > 0.0f ? 1.0f / desc.Aspect : 0.0f;
  CopyRecordCurve(Projection.FocusDistanceCurve.Segments, desc.FocusDistance.Segments);
  TrimCurveToShutter(Projection.FocusDistanceCurve, open, close);
  Projection.NearPlane = desc.NearPlane;
  Projection.FarPlane = desc.FarPlane;
  Projection.Distortion = desc.Distortion;

  CopyRecordCurve(Time.ShutterCurve.Segments, desc.Shape.Segments);
  Time.ShutterTailS = desc.ShutterTailS;
  Time.ShutterTailE = desc.ShutterTailE;

  Lens.NumBlades = desc.NumBlades;
  CopyRecordCurve(Lens.FnumberCurve.Segments, desc.Fnumber.Segments);
  TrimCurveToShutter(Lens.FnumberCurve, open, close);
  Lens.Rotation = desc.Rotation;
  Lens.AspectRatio = std::clamp(desc.AspectRatio, -0.999f, 0.999f);
  Lens.CenterBias = desc.CenterBias;
  Lens.CatEyeRadiusSq = desc.CatEyeDiameter * 0.5f;
  Lens.NegCatEyeDistance = -desc.CatEyeDistance;
  Lens.BladeCurvature = desc.BladeCurvature;
  bladeCurvature_ = desc.BladeCurvature;

  WhiteBalanceK = desc.WhiteBalanceK;
  for (int c = 0; c < 3; ++c) WhiteBalanceRGB[c] = desc.WhiteBalanceRGB[c];
  WhiteBalanceRGB[3] = 1.0f;
  Exposure = desc.Exposure;
  EV100 = desc.EV100;

  Stereo.StereoType = desc.StereoType;
  Stereo.StereoBase = desc.StereoBase;
  CopyRecordCurve(Stereo.StereoFocusCurve.Segments, desc.StereoFocus.Segments);
  TrimCurveToShutter(Stereo.StereoFocusCurve, open, close);

  // Exposure and white balance.
  const float x = EV100 < 1e30f ? 0.8333333f / std::exp2(EV100) : 1.0f;
  film_.ExposureScale = x / 6.2831855f;
  InverseExposureScale = 1.0f / film_.ExposureScale;

  // The post-process block starts from its reset with the camera's colour
  // and white balance (applied above 500 K).
  FreePostProcessResources(film_.ColorBlock);
  InitColorTransformDefaults(film_.ColorBlock);
  for (int c = 0; c < 4; ++c) film_.ColorBlock.ColorGain[c] = WhiteBalanceRGB[c];
  WhiteBalanceFromKelvin(WhiteBalanceK, std::nextafter(500.0f, 1e30f), film_.ColorBlock.WhiteBalance);
  film_.NoiseThresholdScale = 1.0f / std::pow(10.0f, (gSettings.AvrNoise - 1.0f) / 20.0f);

  // Cat's eye and centre bias.
  Lens.CatEyeActive = Lens.CatEyeRadiusSq > 0.0f && Lens.NegCatEyeDistance < 0.0f;
  Lens.CatEyeRadiusSq *= Lens.CatEyeRadiusSq;
  const float c = Lens.CenterBias;
  Lens.CenterBias = c > 0.0f ? 1.0f / (4.0f * c + 1.0f) : 1.0f - 4.0f * c;
  Lens.CenterBiasActive = Lens.CenterBias != 1.0f;
  Lens.AspectActive = Lens.AspectRatio != 0.0f;
}

void CameraSampler::SetupCameraTrack(const bridgeCamera& record, int32_t* level) {
  FreeTrack(CameraTrack);
  FreeTrack(CameraTrackClone);
  CameraTrack = BuildOffsetTrack(record.TransformOps, record.NumTransformOps, SceneOffset, level);
  if (CameraTrack) {
    CameraTrackClone = CopyTrack(CameraTrack);
    if (!CameraTrackClone) FoldLevel(level, 4);
  }
  Projection.CameraTrackStatic = ReadStaticMatrix(CameraTrack, &Projection.CameraMatrix);
  ReadStaticMatrix(CameraTrackClone, &Projection.CameraCloneMatrix);
}

void CameraSampler::RebuildCameraTrack(const TrackOpRecord* ops, uint32_t count) {
  FreeTrack(Projection.TargetTrack);
  FreeTrack(Stereo.StereoTrack);
  FreeTrack(CameraTrack);
  FreeTrack(CameraTrackClone);
  CameraTrack = BuildOffsetTrack(ops, count, SceneOffset, nullptr);
  CameraTrackClone = CopyTrack(CameraTrack);
  Projection.CameraTrackStatic = ReadStaticMatrix(CameraTrack, &Projection.CameraMatrix);
  ReadStaticMatrix(CameraTrackClone, &Projection.CameraCloneMatrix);
}

Matrix3x4 CameraSampler::EvaluateTrackA(float time) const {
  return EvaluateCameraTrack(CameraTrack, Projection.CameraTrackStatic, Projection.CameraMatrix, time);
}

Matrix3x4 CameraSampler::EvaluateTrackB(float time) const {
  // The copy is static exactly when the original is.
  return EvaluateCameraTrack(CameraTrackClone, Projection.CameraTrackStatic, Projection.CameraCloneMatrix, time);
}

void CameraSampler::SetupStereoFocus(const bridgeCamera& record, int32_t* level) {
  StereoParams& s = Stereo;
  FreeTrack(s.StereoTrack);
  s.StereoFocusValue = 0.0f;
  s.StereoMatrix = kIdentityMatrix3x4;
  if (record.HasFocusOps) {
    s.StereoTrack = BuildOffsetTrack(record.FocusOps, record.NumFocusOps, SceneOffset, level);
    s.StereoFocusKind = FocusKind::Track;
    s.StereoTrackStatic = ReadStaticMatrix(s.StereoTrack, &s.StereoMatrix);
  } else {
    float v = 0.0f;
    if (CurveIsConstantOver(s.StereoFocusCurve.Segments, 4, gFrame.ShutterOpen, gFrame.ShutterClose, &v)) {
      s.StereoFocusKind = FocusKind::Constant;
      s.StereoFocusValue = v;
    } else {
      s.StereoFocusKind = FocusKind::Curve;
    }
  }
  if (s.StereoBase == 0.0f) s.StereoType = 0;
  for (int e = 0; e < 2; ++e) s.EyeFrames[e] = s.EyeFramesInverse[e] = kIdentityMatrix3x4;
  if (s.StereoType == 2 && s.StereoFocusKind == FocusKind::Constant) {
    // Eye 0 looks along (+base, 0, focus), eye 1 along (-base, 0, focus).
    BuildEyeFrame(s.StereoBase, 0.0f, s.StereoFocusValue, &s.EyeFrames[0], &s.EyeFramesInverse[0]);
    BuildEyeFrame(-s.StereoBase, 0.0f, s.StereoFocusValue, &s.EyeFrames[1], &s.EyeFramesInverse[1]);
  }
}

void CameraSampler::SetupTimeBlock(const CameraDesc& desc) {
  TimeParams& t = Time;
  const bool normalize = desc.Normalize != 0;
  t.ShutterNorm = 1.0f;
  t.TailScale = t.ShutterTailE != t.ShutterTailS ? 1.0f / (t.ShutterTailE - t.ShutterTailS) : 0.0f;
  t.TailOffset = t.TailScale * t.ShutterTailS;
  t.TailActive = t.ShutterTailS > 0.0f || (t.ShutterTailE >= 0.0f && t.ShutterTailE < 1.0f);

  float v = 0.0f;
  if (CurveIsConstantOver(t.ShutterCurve.Segments, 8, 0.0f, 1.0f, &v)) {
    t.ShutterKind = ShutterKind::Constant;
    t.ShutterNorm = normalize ? 1.0f : v;
    t.ShutterWeighted = t.ShutterNorm != 1.0f;
  } else if (ShutterIsIdentityRamp(t.ShutterCurve)) {
    t.ShutterKind = ShutterKind::Ramp;
    t.ShutterNorm = normalize ? 1.0f : 0.5f;
    t.ShutterWeighted = 1;
  } else {
    t.ShutterKind = ShutterKind::Tabulated;
    const float mean = TabulateSplineCurve(t.ShutterTable, kShutterTableBins, t.ShutterCurve.Segments, 8, false,
                                           kShutterDegree);
    // A shape without area has no scale to normalise by.
    t.ShutterNorm = normalize && mean > 0.0f ? 1.0f / mean : 1.0f;
    t.ShutterWeighted = 1;
  }
  t.ShutterOpenValue = EvaluateSplineCurve(t.ShutterCurve.Segments, 8, 0.0f, kShutterEndTolerance);
  t.ShutterCloseValue = EvaluateSplineCurve(t.ShutterCurve.Segments, 8, 1.0f, kShutterEndTolerance);
  t.NormActive = t.ShutterNorm != 1.0f;
  if (!desc.UseCustomShutter) {
    t.ShutterWeighted = 0;
    t.TailActive = 0;
  }
  if (t.ShutterKind == ShutterKind::Tabulated && IsMainCamera)
    ShutterCache.Init(kShutterCacheEntries);
  else
    ShutterCache.Release();
}

void CameraSampler::SetupFocus(const bridgeCamera& record, int32_t* level) {
  ProjectionParams& p = Projection;
  const bool dofEnabled = gSettings.EnableDOF > 0;
  FreeTrack(p.TargetTrack);
  // The tilt follows a target's axis; without a target there is none.
  p.TargetAxisFlag = record.TargetAxis != 0 && record.HasTargetOps != 0;
  p.TargetTrackStatic = 0;
  p.TargetMatrix = kIdentityMatrix3x4;
  const float zAxis[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  std::memcpy(p.FocusAxis, zAxis, sizeof(zAxis));
  std::memset(p.FocusTarget, 0, sizeof(p.FocusTarget));
  p.FocusDot = 0.0f;

  if (!record.HasTargetOps) {
    float v = 0.0f;
    if (CurveIsConstantOver(p.FocusDistanceCurve.Segments, 4, gFrame.ShutterOpen, gFrame.ShutterClose, &v)) {
      p.FocusKind = FocusKind::Constant;
      p.FocusDistanceValue = v;
      p.FocusDot = v;
      Lens.DofActive = dofEnabled && v > 0.0f;
    } else {
      p.FocusKind = FocusKind::Curve;
      p.FocusDistanceValue = 0.0f;
      Lens.DofActive = dofEnabled;
    }
    return;
  }

  p.TargetTrack = BuildOffsetTrack(record.TargetOps, record.NumTargetOps, SceneOffset, level);
  p.TargetTrackStatic = ReadStaticMatrix(p.TargetTrack, &p.TargetMatrix);
  if (!(p.CameraTrackStatic && p.TargetTrackStatic)) {
    p.FocusKind = FocusKind::Track;
    p.FocusDistanceValue = 0.0f;
    Lens.DofActive = dofEnabled;
    return;
  }
  // Both still: the target in the camera's frame (the camera track maps
  // camera to world, so its inverse brings the target in).
  const Matrix3x4 toCamera = InvertMatrix3x4(p.CameraCloneMatrix);
  const Matrix3x4& tm = p.TargetMatrix;
  for (int r = 0; r < 3; ++r)
    p.FocusTarget[r] = toCamera.m[r][0] * tm.m[0][3] + toCamera.m[r][1] * tm.m[1][3] + toCamera.m[r][2] * tm.m[2][3] +
                       toCamera.m[r][3];
  p.FocusTarget[3] = 1.0f;
  if (p.TargetAxisFlag) {
    float axis[3];
    for (int r = 0; r < 3; ++r)
      axis[r] = toCamera.m[r][0] * tm.m[0][2] + toCamera.m[r][1] * tm.m[1][2] + toCamera.m[r][2] * tm.m[2][2];
    Normalize3(axis);
    if (axis[0] != 0.0f || axis[1] != 0.0f || axis[2] != 0.0f)
      for (int r = 0; r < 3; ++r) p.FocusAxis[r] = axis[r];
  }
  float dot = p.FocusTarget[0] * p.FocusAxis[0] + p.FocusTarget[1] * p.FocusAxis[1] + p.FocusTarget[2] * p.FocusAxis[2];
  if (dot < 0.0f) {
    dot = -dot;
    for (int r = 0; r < 3; ++r) p.FocusAxis[r] = -p.FocusAxis[r];
  }
  p.FocusDot = dot;
  p.FocusDistanceValue = dot;
  p.FocusKind = FocusKind::Constant;
  Lens.DofActive = dofEnabled && dot > 0.0f;
}

void CameraSampler::SetupFnumber() {
  float f = 0.0f;
  if (CurveIsConstantOver(Lens.FnumberCurve.Segments, 4, gFrame.ShutterOpen, gFrame.ShutterClose, &f)) {
    const float scale = 0.5f / f;
    if (f > 0.0f && std::isfinite(scale)) {
      Lens.ApertureScale = scale;
    } else {
      // No usable aperture: a 0 F-number would otherwise give an infinite
      // scale that passes as valid.
      Lens.ApertureScale = 0.0f;
      Lens.DofActive = 0;
    }
  } else {
    Lens.ApertureScale = -1.0f;
  }
}

void CameraSampler::SetupAperture() {
  LensParams& l = Lens;
  const float b = bladeCurvature_;
  int32_t n = l.NumBlades;
  const bool polygon = n >= 3 && n <= 32 && b < 1.0f;
  if (n >= 2 && !polygon) n = 1;
  l.NumBlades = n;
  const float biasExponent = l.CenterBias;

  l.CurvedBlades = 0;
  l.BladeTan = l.BladeSin = l.BladeCos = 0.0f;
  l.BladeArcCenter = l.BladeArcTerm = l.BladeArcRadiusSq = 0.0f;
  l.BladeArcSign = 1.0f;
  l.BladeCount = l.InverseBladeCount = l.BladeAngle = 0.0f;
  l.ApertureAreaScale = 1.0f;

  if (polygon) {
    const float nf = static_cast<float>(n);
    const float a = kPi / nf;
    const float s = std::sin(a), c = std::cos(a), d = 1.0f - c;
    l.BladeTan = std::tan(a);
    l.BladeSin = s;
    l.BladeCos = c;
    l.BladeCount = nf;
    l.InverseBladeCount = 1.0f / nf;
    l.BladeAngle = a;
    l.ApertureAreaScale = std::sqrt(kPi / (nf * 0.5f * std::sin(2.0f * kPi / nf)));
    l.CurvedBlades = b != 0.0f;
    if (b != 0.0f) {
      // The arc through the corners (c, +-s) whose apex lies at c + b d.
      const float h = c - (s * s - b * b * d * d) / (2.0f * std::fabs(b) * d);
      l.BladeArcSign = b >= 0.0f ? 1.0f : -1.0f;
      l.BladeArcCenter = b >= 0.0f ? h : 2.0f * c - h;
      l.BladeArcRadiusSq = ((c - h) * (c - h) + s * s) * l.BladeArcSign;
      const float center2 = l.BladeArcCenter * l.BladeArcCenter;
      l.BladeArcTerm = (center2 - l.BladeArcRadiusSq * l.BladeArcSign) / center2;
    }
  }

  const bool plain = l.AspectRatio == 0.0f && biasExponent == 1.0f;
  if (ApertureMap)
    l.ApertureKind = ApertureKind::Map;
  else if (polygon)
    l.ApertureKind = plain && l.Rotation == 0.0f && b == 0.0f ? ApertureKind::Polygon : ApertureKind::PolygonEffects;
  else
    l.ApertureKind = plain ? ApertureKind::Round : ApertureKind::RoundEffects;

  const float r = l.Rotation * kDegToRad;
  l.RotationActive = r != 0.0f;
  if (l.ApertureKind == ApertureKind::Round || r == 0.0f) {
    l.RotationMatrix[0] = 1.0f, l.RotationMatrix[1] = 0.0f, l.RotationMatrix[2] = 0.0f, l.RotationMatrix[3] = 1.0f;
  } else {
    const float cr = std::cos(r), sr = std::sin(r);
    l.RotationMatrix[0] = cr, l.RotationMatrix[1] = -sr, l.RotationMatrix[2] = sr, l.RotationMatrix[3] = cr;
  }
  l.ApertureScaleValid = l.ApertureScale > 0.0f;
  if (!l.DofActive) l.ApertureKind = ApertureKind::None;
}

void CameraSampler::SetupClipping() {
  ProjectionParams& p = Projection;
  p.ClipActive = p.NearPlane > 0.0f || p.FarPlane > 0.0f;
  if (p.ClipActive) {
    if (p.NearPlane > 0.0f && p.NearPlane >= p.FarPlane) p.FarPlane = 1e30f;
  } else {
    p.NearPlane = 0.0f;
    p.FarPlane = 1e30f;
  }
  p.DepthRange = p.FarPlane - p.NearPlane;
  p.DistortionActive = p.Distortion != 0.0f || DistortionMap != nullptr;
}

void CameraSampler::FitClipRange(float sceneExtent) {
  ProjectionParams& p = Projection;
  const float e = sceneExtent != 0.0f ? sceneExtent : 1.0f;
  p.FarPlane = std::min(p.FarPlane, e);
  if (p.FarPlane <= p.NearPlane) p.FarPlane = p.NearPlane + 1.0f;
  p.DepthRange = p.FarPlane - p.NearPlane;
  p.ClipActive = p.NearPlane > 0.0f || p.FarPlane < e;
  BroadcastCameraParams();
}

void CameraSampler::BroadcastCameraParams() {
  ProjectionParams& p = Projection;
  ProjectionParams::Lanes& l = p.L;
  Fill8(l.SensorSize, p.SensorSize);
  Fill8(l.FocusDistance, p.FocusDistanceValue);
  Fill8(l.InverseFocusDistance, ReciprocalOrZero(p.FocusDistanceValue));
  for (int k = 0; k < 3; ++k) Fill8(l.FocusAxis[k], p.FocusAxis[k]);
  Fill8(l.FocusDot, p.FocusDot);
  Fill8(l.NearPlane, p.NearPlane);
  Fill8(l.FarPlane, p.FarPlane);
  Fill8(l.DepthRange, p.DepthRange);
  Fill8(l.Distortion, p.Distortion);
  for (int k = 0; k < 2; ++k) Fill8(l.InverseFullSize[k], p.InverseFullSize[k]);
  for (int k = 0; k < 4; ++k) Fill8(l.ProjectionTerms[k], p.ProjectionTerms[k]);
}

void CameraSampler::BroadcastLensParams() {
  LensParams& s = Lens;
  LensParams::Lanes& l = s.L;
  // A positive aspect squeezes y and widens x; a negative one the reverse.
  const float a = s.AspectRatio;
  s.AspectScaleX = a > 0.0f ? 1.0f / (1.0f - a) : 1.0f + a;
  s.AspectScaleY = a > 0.0f ? 1.0f - a : 1.0f / (1.0f + a);
  Fill8(l.ApertureScale, s.ApertureScale);
  Fill8(l.BladeCount, s.BladeCount);
  Fill8(l.InverseBladeCount, s.BladeCount > 0.0f ? 1.0f / s.BladeCount : 0.0f);
  Fill8(l.BladeAngle, s.BladeAngle);
  Fill8(l.AspectScaleX, s.AspectScaleX);
  Fill8(l.AspectScaleY, s.AspectScaleY);
  Fill8(l.CenterBias, s.CenterBias);
  Fill8(l.BladeTan, s.BladeTan);
  Fill8(l.BladeSin, s.BladeSin);
  Fill8(l.BladeCos, s.BladeCos);
  Fill8(l.BladeArcCenter, s.BladeArcCenter);
  Fill8(l.BladeArcTerm, s.BladeArcTerm);
  Fill8(l.BladeArcSign, s.BladeArcSign);
  Fill8(l.BladeArcRadiusSq, s.BladeArcRadiusSq);
  Fill8(l.ApertureAreaScale, s.ApertureAreaScale);
  Fill8(l.CatEyeRadiusSq, s.CatEyeRadiusSq);
  Fill8(l.NegCatEyeDistance, s.NegCatEyeDistance);
  for (int k = 0; k < 4; ++k) Fill8(l.RotationMatrix[k], s.RotationMatrix[k]);
}

void CameraSampler::BroadcastTimeParams() {
  TimeParams& t = Time;
  TimeParams::Lanes& l = t.L;
  Fill8(l.ShutterTailS, t.ShutterTailS);
  Fill8(l.ShutterTailE, t.ShutterTailE);
  Fill8(l.ShutterOpenValue, t.ShutterOpenValue);
  Fill8(l.ShutterCloseValue, t.ShutterCloseValue);
  Fill8(l.ShutterNorm, t.ShutterNorm);
  Fill8(l.TailScale, t.TailScale);
  Fill8(l.TailOffset, t.TailOffset);
}

void CameraSampler::BroadcastFocalParams() {
  FocalParams& f = Focal;
  FocalParams::Lanes& l = f.L;
  Fill8(l.ZoomValue, f.ZoomValue);
  Fill8(l.FocalScale, f.FocalScale);
  Fill8(l.InverseFocalScale, ReciprocalOrZero(f.FocalScale));
  Fill8(l.FocalCurvature, f.FocalCurvature);
}

bool CurveIsConstantOver(const CurveSegment* segments, int32_t count, float a, float b, float* value) {
  if (!segments || count <= 0 || CurveSegmentIsEmpty(segments[0])) return false;
  bool seen = false;
  float common = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const CurveSegment& seg = segments[i];
    if (CurveSegmentIsEmpty(seg)) break;
    float f[8];
    LoadCurveSegment(seg, f);
    float v;
    if (f[kSegP1t] < f[kSegP0t] || f[kSegP0t] >= b) {
      v = f[kSegP0v];
    } else if (f[kSegP3t] <= a) {
      v = f[kSegP3v];
    } else if (a == b) {
      v = EvaluateCurveSegment(seg, a, kConstantTolerance);
    } else if (f[kSegP0v] == f[kSegP1v] && f[kSegP0v] == f[kSegP2v] && f[kSegP0v] == f[kSegP3v]) {
      v = f[kSegP0v];
    } else {
      return false;
    }
    if (seen && v != common) return false;
    common = v;
    seen = true;
  }
  if (value) *value = common;
  return true;
}

void TrimCurveToShutter(SplineCurve4& curve, float open, float close) {
  const SplineCurve4 untrimmed = curve;
  PrepareCurveSegments(&curve, open, close, kTrimMargin);
  float v = 0.0f;
  if (CurveSegmentIsEmpty(curve.Segments[0]) && !CurveSegmentIsEmpty(untrimmed.Segments[0]) &&
      CurveIsConstantOver(untrimmed.Segments, 4, open, close, &v))
    MakeCurveSegmentConstant(curve.Segments[0], open, close, v);
}
