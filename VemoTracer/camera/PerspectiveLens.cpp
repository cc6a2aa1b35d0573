// Perspective queries through a lens point and the view frustum.
#include <algorithm>
#include <cmath>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/render/CameraRay.h"

namespace {

constexpr float kMinDepth = 0x1p-10f;
constexpr float kMinDenominator = 0x1p-20f;
constexpr float kNoHit = 1e30f;
constexpr float kFarFocus = 1048576.0f;  // 2^20

inline float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline void Cross3(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

inline void NormalizeIfNonZero(float* v) {
  const float len = std::sqrt(Dot3(v, v));
  if (len > 0.0f)
    for (int k = 0; k < 3; ++k) v[k] /= len;
}

inline void Rotate(const Matrix3x4& m, const float* v, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2];
}

// The transpose of the linear part applied to v.
inline void RotateTransposed(const Matrix3x4& m, const float* v, float* out) {
  for (int c = 0; c < 3; ++c) out[c] = m.m[0][c] * v[0] + m.m[1][c] * v[1] + m.m[2][c] * v[2];
}

// Cuts the segment of o + t d to the side n . x <= n . p0 of a plane.
// False when nothing is left.
inline bool ClipToPlane(const float* p0, const float* n, const float* o, const float* d, RayInterval& seg) {
  const float diff[3] = {p0[0] - o[0], p0[1] - o[1], p0[2] - o[2]};
  const float num = Dot3(diff, n);
  const float den = Dot3(d, n);
  if (den == 0.0f) {
    if (num < 0.0f) {
      seg = {0.0f, 0.0f};
      return false;
    }
  } else if (den > 0.0f) {
    seg.TMax = std::min(seg.TMax, num / den);
  } else {
    seg.TMin = std::max(seg.TMin, num / den);
  }
  return seg.TMax > seg.TMin;
}

}  // namespace

LensProjection CameraSampler_Perspective::ProjectThroughLens(const Float4& worldPoint, const CameraRay& ray) const {
  const float time = ray.time;
  const Matrix3x4 m = WorldToCameraAt(time);
  float p[3];
  for (int r = 0; r < 3; ++r)
    p[r] = m.m[r][0] * worldPoint.x + m.m[r][1] * worldPoint.y + m.m[r][2] * worldPoint.z + m.m[r][3];
  const float f = FocalLengthAt(time);

  const float ex = ray.stereoEyeOffset;
  const float shift = ray.stereoShift;
  const bool rightEye = ex > 0.0f;
  const float l[3] = {ray.lensPoint[0], ray.lensPoint[1], 0.0f};

  // Converging eyes: the lens point lies in the eye's frame. A ray without
  // an eye offset is a mono ray and is not turned. For an animated
  // convergence the frame is rebuilt at the ray's time and used the same way
  // round as the stored frames (lens point into camera space, the direction
  // back), so both give one geometry.
  Matrix3x4 eye;
  const bool turned = ex != 0.0f && EyeRotation(time, rightEye, &eye);
  float q[3] = {l[0], l[1], l[2]};
  if (turned) Rotate(eye, l, q);
  q[0] += ex;

  float v[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
  const float vv = Dot3(v, v);
  const float g = vv > 0.0f ? 1.0f / vv : 0.0f;
  const float invLen = std::sqrt(g);
  float d[3] = {v[0] * invLen, v[1] * invLen, v[2] * invLen};

  const float z = d[2] != 0.0f ? 1.0f / std::fabs(d[2]) : 0.0f;
  const float area = std::fabs(f * PixelsPerUnit[0] * z) * std::fabs(f * PixelsPerUnit[1] * z) * z * g;

  float start[3] = {q[0], q[1], q[2]};
  float behind = 0.0f;
  const ProjectionParams& pp = Projection;
  if (pp.ClipActive && pp.NearPlane != 0.0f && d[2] != 0.0f) {
    const float u = std::fabs(d[2]) < kMinDenominator ? kNoHit : (-pp.NearPlane - q[2]) / d[2];
    for (int k = 0; k < 3; ++k) start[k] = q[k] + u * d[k];
    behind = -pp.NearPlane;
  }

  if (turned) {
    const float world[3] = {d[0], d[1], d[2]};
    RotateTransposed(eye, world, d);
  }

  float c[3] = {d[0], d[1], d[2]};
  const FocusPlane plane = GetFocusPlane(time);
  const float focus = plane.Distance;
  if (focus > 0.0f && (l[0] != 0.0f || l[1] != 0.0f)) {
    const float planePoint[3] = {plane.Point.x, plane.Point.y, plane.Point.z};
    const float normal[3] = {plane.Normal.x, plane.Normal.y, plane.Normal.z};
    const float toPlane[3] = {planePoint[0] - l[0], planePoint[1] - l[1], planePoint[2] - l[2]};
    const float dn = Dot3(d, normal);
    float u = std::fabs(dn) < kMinDenominator ? kNoHit : Dot3(toPlane, normal) / dn;
    if (u <= 0.0f || u == kNoHit) u = kFarFocus;
    // The curved focal surface bends the plane facing the camera towards
    // the sphere of radius F about the lens centre, as the depth-of-field
    // rays do; a tilted plane of focus stays flat there too.
    const bool stillTarget = pp.FocusKind == FocusKind::Constant && pp.TargetTrackStatic;
    const bool tilted = pp.TargetAxisFlag && (stillTarget || pp.FocusKind == FocusKind::Track);
    if (Focal.HasFocalCurvature && !tilted) {
      const float a = Dot3(l, d);
      const float disc = a * a - (Dot3(l, l) - focus * focus);
      if (disc >= 0.0f) {
        const float us = std::sqrt(disc) - a;
        u = u + (us - u) * Focal.FocalCurvature;
      }
    }
    for (int k = 0; k < 3; ++k) c[k] = l[k] + u * d[k];
  }

  const float s = std::fabs(c[2]) > kMinDepth ? -f / c[2] : 0.0f;
  LensProjection out;
  out.Raster = {(s * c[0] - LensShiftOffset[0] - shift) * PixelsPerUnit[0],
                (s * c[1] - LensShiftOffset[1]) * PixelsPerUnit[1], 0.0f, 0.0f};
  out.Flags = RasterFlags(out.Raster) | (p[2] > std::min(-f, behind) ? kRasterNotBeyondImagePlane : 0);
  out.Start = {start[0], start[1], start[2], 1.0f};
  out.AreaFactor = area;
  return out;
}

RayInterval CameraSampler_Perspective::ClipToFrustum(const Float4& origin, const Float4& direction,
                                                     const CameraRay& ray, FrustumCaps caps,
                                                     RayInterval segment) const {
  if (segment.TMin >= segment.TMax) return segment;
  const float time = ray.time;
  const Matrix3x4 m = WorldToCameraAt(time);
  float o[3], d[3];
  for (int r = 0; r < 3; ++r) {
    o[r] = m.m[r][0] * origin.x + m.m[r][1] * origin.y + m.m[r][2] * origin.z + m.m[r][3];
    d[r] = m.m[r][0] * direction.x + m.m[r][1] * direction.y + m.m[r][2] * direction.z;
  }
  const float f = FocalLengthAt(time);

  const float c00[3] = {ImagePlaneOrigin[0], ImagePlaneOrigin[1], -f};
  const float c10[3] = {ImagePlaneOrigin[0] + ImagePlaneExtent[0], ImagePlaneOrigin[1], -f};
  const float c01[3] = {ImagePlaneOrigin[0], ImagePlaneOrigin[1] + ImagePlaneExtent[1], -f};
  const float c11[3] = {ImagePlaneOrigin[0] + ImagePlaneExtent[0], ImagePlaneOrigin[1] + ImagePlaneExtent[1], -f};
  float normals[4][3];
  Cross3(c00, c01, normals[0]);  // left
  Cross3(c11, c10, normals[1]);  // right
  Cross3(c10, c00, normals[2]);  // top
  Cross3(c01, c11, normals[3]);  // bottom
  const float apex[3] = {0.0f, 0.0f, 0.0f};
  for (float* n : normals) {
    NormalizeIfNonZero(n);
    if (!ClipToPlane(apex, n, o, d, segment)) return segment;
  }

  const ProjectionParams& pp = Projection;
  const float nearZ = caps.Near && pp.ClipActive ? std::min(-pp.NearPlane, -f) : -f;
  const float nearPoint[3] = {0.0f, 0.0f, nearZ};
  const float nearNormal[3] = {0.0f, 0.0f, 1.0f};
  if (!ClipToPlane(nearPoint, nearNormal, o, d, segment)) return segment;

  if (caps.Far && pp.ClipActive) {
    const float farPoint[3] = {0.0f, 0.0f, -pp.FarPlane};
    const float farNormal[3] = {0.0f, 0.0f, -1.0f};
    ClipToPlane(farPoint, farNormal, o, d, segment);
  }
  return segment;
}
