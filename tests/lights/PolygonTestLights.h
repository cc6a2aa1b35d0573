#pragma once
// Flat area lights for tests: descriptions of polygon, rectangle and
// cylinder lights, a frame that builds them through the real queue, build
// and finish, irradiance at a point by next-event estimation and by
// cosine-distributed rays against the built light models, and the double-
// precision truths they are held to (Lambert's contour integral for the
// cosine-weighted solid angle, Van Oosterom and Strackee's solid angle).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightQueries.h"
#include "VemoTracer/lights/LightRecords.h"
#include "VemoTracer/lights/LightSampling.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/util/TransformTrack.h"
#include "shared/memory/Pool.h"
#include "shared/records/LightDescription.h"
#include "shared/records/RenderSettings.h"
#include "tests/lights/LightHarness.h"

namespace polytest {

// --- Double-precision geometry ------------------------------------------------------------

struct D3 {
  double x, y, z;
};
inline D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(double s, D3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double Dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 Cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Norm(D3 a) { return std::sqrt(Dot(a, a)); }
inline D3 Unit(D3 a) { return (1.0 / Norm(a)) * a; }
inline Float4 Point(D3 a) { return {float(a.x), float(a.y), float(a.z), 1.0f}; }
inline D3 ToD3(const Float4& v) { return {v.x, v.y, v.z}; }

// Lambert's contour integral: the cosine-weighted solid angle (about the
// normal n at x) of a polygon lying wholly above x's tangent plane.
inline double ProjectedSolidAngle(const std::vector<D3>& polygon, D3 x, D3 n) {
  double sum = 0.0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const D3 a = Unit(polygon[i] - x), b = Unit(polygon[(i + 1) % polygon.size()] - x);
    const D3 c = Cross(a, b);
    const double s = Norm(c);
    if (s == 0.0) continue;
    sum += std::atan2(s, Dot(a, b)) * Dot((1.0 / s) * c, n);
  }
  return std::fabs(sum) * 0.5;
}

// Van Oosterom and Strackee: the solid angle of triangle (a, b, c) at x.
inline double TriangleSolidAngle(D3 a, D3 b, D3 c, D3 x) {
  const D3 r1 = a - x, r2 = b - x, r3 = c - x;
  const double l1 = Norm(r1), l2 = Norm(r2), l3 = Norm(r3);
  const double triple = std::fabs(Dot(r1, Cross(r2, r3)));
  const double denominator = l1 * l2 * l3 + Dot(r1, r2) * l3 + Dot(r1, r3) * l2 + Dot(r2, r3) * l1;
  return 2.0 * std::atan2(triple, denominator);
}

// A parallelogram (a0, a0 + e1, a0 + e2, a0 + e1 + e2) as two triangles.
inline double QuadSolidAngle(D3 a0, D3 e1, D3 e2, D3 x) {
  const D3 a3 = a0 + e1 + e2;
  return TriangleSolidAngle(a0, a0 + e1, a3, x) + TriangleSolidAngle(a0, a3, a0 + e2, x);
}

// --- Descriptions -----------------------------------------------------------------------

// A host light record with its own transform entries.
using Light = lightharness::HostLight;

using lightharness::MatrixOp;

// A rotation about an axis (kinds 4, 5, 6 for X, Y, Z) from 0 to `angle`
// radians over [0, 1], straight in time.
inline TrackOpRecord TurnOp(int32_t kind, float angle) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.StartTime = 0.0f;
  r.EndTime = 1.0f;
  const float payload[6] = {1.0f / 3, 2.0f / 3, 0.0f, angle, angle / 3, 2 * angle / 3};
  std::memcpy(r.Payload, payload, sizeof(payload));
  return r;
}

// A constant 4-segment curve animated straight from a to b over [0, 1].
inline void RampCurve(SplineCurve4& c, float a, float b) {
  InitConstantCurve(c, a);
  CurveSegment& s = c.Segments[0];
  s.ts = 0.0f, s.t1 = 1.0f / 3, s.t2 = 2.0f / 3, s.te = 1.0f;
  s.vs = a, s.v1 = a + (b - a) / 3, s.v2 = a + 2 * (b - a) / 3, s.ve = b;
  for (int k = 1; k < 4; ++k) MarkSegmentUnused(c.Segments[k]);
}

struct PolygonOptions {
  bool twoSided = false;
  bool paired = false;
  bool hemisphere = true;
  float falloff = 3.14159265f;
  float hotspot = 3.14159265f;
};

inline Light PolygonLight(const std::vector<D3>& corners, const std::vector<std::array<int32_t, 3>>& triangles,
                          const PolygonOptions& o = {}) {
  Light l;
  auto d = std::make_unique<LightDescPolygon>(ReadLightDesc<LightDescPolygon>(l.Desc));
  d->head.kind = 8;
  d->head.hemisphere = uint8_t(o.hemisphere);
  InitConstantCurve(d->head.falloffAngle, o.falloff);
  InitConstantCurve(d->head.hotspotAngle, o.hotspot);
  d->polygon.cornerCount = int32_t(corners.size());
  d->polygon.triangleCount = int32_t(triangles.size());
  for (size_t i = 0; i < corners.size() && i < 24; ++i) {
    LightCorner& c = d->polygon.cornersStart[i];
    c = LightCorner{};
    c.x = float(corners[i].x), c.y = float(corners[i].y), c.z = float(corners[i].z);
    d->polygon.cornersEnd[i] = c;
  }
  for (size_t j = 0; j < triangles.size() && j < 8; ++j)
    for (int k = 0; k < 3; ++k) d->polygon.triangles[j][k] = triangles[j][k];
  d->twoSided = uint8_t(o.twoSided);
  d->pairedTriangles = uint8_t(o.paired);
  d->iesMode = 1;
  WriteLightDesc(l.Desc, *d);
  return l;
}

// The rectangle (a0, a0 + e1, a0 + e1 + e2, a0 + e2) as a polygon light of
// two paired triangles, facing e1 x e2.
inline Light QuadLight(D3 a0, D3 e1, D3 e2, PolygonOptions o = {}) {
  o.paired = true;
  return PolygonLight({a0, a0 + e1, a0 + e1 + e2, a0 + e2}, {{0, 1, 2}, {3, 0, 2}}, o);
}

inline Light RectangleLight(float width, float length, bool twoSided, bool hemisphere, float falloff) {
  Light l;
  auto d = ReadLightDesc<LightDescRectangle>(l.Desc);
  d.head.kind = 6;
  d.head.hemisphere = uint8_t(hemisphere);
  InitConstantCurve(d.head.falloffAngle, falloff);
  InitConstantCurve(d.width, width);
  InitConstantCurve(d.length, length);
  d.twoSided = uint8_t(twoSided);
  d.iesMode = 1;
  WriteLightDesc(l.Desc, d);
  return l;
}

// --- Frame ------------------------------------------------------------------------------

inline const CameraSampler* StandInCamera() {
  static uint64_t standIn = 0;
  return reinterpret_cast<const CameraSampler*>(&standIn);
}

// Settings, frame and render state of one test scene; restored afterwards.
struct Scene {
  RenderSettings savedSettings = gSettings;
  FrameContext savedFrame = gFrame;
  RenderState* savedState = gRenderState;
  RenderState state;
  ModelRecord* models = nullptr;
  uint32_t modelCount = 0;

  explicit Scene(float metric = 2.0f, float shutterClose = 0.0f) {
    gSettings.MetricToSceneUnitsFactor = metric;
    gSettings.MinPointLightDiameter = 0.0f;
    gSettings.MaxThreads = 2;
    gSettings.BoundingIntervalsPerFrame = 4;
    gSettings.BoundingEstimationSubsampling = 1;
    gSettings.EnlargeBoundingBox = 0.0f;
    gSettings.LightBuildTolerance = 0.01f;
    gFrame.Metric = metric;
    gFrame.MetricSquared = metric * metric;
    gFrame.InvMetric = 1.0f / metric;
    gFrame.InvMetricSquared = 1.0f / (metric * metric);
    gFrame.SpectralMode = 0;
    gFrame.ShutterOpen = 0.0f;
    gFrame.ShutterClose = shutterClose;
    gFrame.ShutterLength = shutterClose;
    std::memset(gFrame.OriginOffset, 0, sizeof(gFrame.OriginOffset));
    state.Reset(1024, 1024);
  }
  ~Scene() {
    FreeModels();
    gRenderState = savedState;
    gSettings = savedSettings;
    gFrame = savedFrame;
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  void FreeModels() {
    for (ModelRecord* m = models; m;) {
      ModelRecord* next = m->next;
      PoolFreeIfAny(m);
      m = next;
    }
    models = nullptr;
    modelCount = 0;
  }

  // Queues the lights, builds and finishes the table; the build's level.
  int32_t Build(std::vector<Light*> lights) {
    for (Light* l : lights) EXPECT_EQ(state.QueueLight(l, StandInCamera()), 0);
    const int32_t level = state.BuildLights(nullptr, &models, &modelCount);
    state.FinishLightBuild();
    gRenderState = &state;
    return level;
  }

  uint32_t CountOfType(LightType type) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < state.LightCount(); ++i) n += state.Lights()[i].type == uint8_t(type);
    return n;
  }
  template <class Record>
  Record RecordOf(LightType type, uint32_t n = 0) const {
    Record r{};
    for (uint32_t i = 0; i < state.LightCount(); ++i)
      if (state.Lights()[i].type == uint8_t(type) && n-- == 0)
        std::memcpy(&r, state.Record(state.Lights()[i]), sizeof(r));
    return r;
  }
  // A light's corner i (point-table index) as a double point.
  D3 Corner(int32_t index) const {
    float p[4];
    std::memcpy(p, state.PointTable() + uint64_t(index) * 16, sizeof(p));
    return {p[0], p[1], p[2]};
  }

  // The model of light index i (by its data index), or null.
  const ModelRecord* ModelOf(uint32_t i) const {
    for (const ModelRecord* m = models; m; m = m->next)
      if (uint32_t(m->meshValue) == state.Lights()[i].dataIndex) return m;
    return nullptr;
  }
  static const TransformTrack* WorldToLight(const ModelRecord* m) {
    return reinterpret_cast<const TransformTrack*>(reinterpret_cast<const uint8_t*>(m) + m->trackOffset);
  }

  float RandomTime(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return float(gFrame.ShutterOpen + u * (gFrame.ShutterClose - gFrame.ShutterOpen));
  }

  // Red-lane irradiance at x about n by next-event estimation over the
  // primary selection, `samples` light samples per query.
  double IrradianceByNee(D3 x, D3 n, int queries, uint32_t samples, uint64_t seed) const {
    std::mt19937_64 rng(seed);
    PathSampler path;
    path.generator = Xoroshiro128Plus::FromHash(seed);
    double sum = 0.0;
    for (int i = 0; i < queries; ++i) {
      alignas(32) DirectLightQuery q{};
      q.position = Point(x);
      q.time = RandomTime(rng);
      q.sampleCount = samples;
      SampleDirectLight(q, path);
      for (uint32_t k = 0; k < q.requestCount; ++k) {
        const ShadowRayRequest& r = q.requests[k];
        const double cosine = Dot(n, ToD3(r.direction));
        if (r.pdf[0] > 0.0f && cosine > 0.0) sum += double(r.radiance[0]) * cosine / double(r.pdf[0]);
      }
    }
    return sum / queries;
  }

  // Red-lane irradiance at x about n by cosine-distributed rays that meet
  // the light models as the scene traversal hands them over.
  double IrradianceByHits(D3 x, D3 n, int rays, uint64_t seed) const {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const D3 t = Unit(Cross(n, std::fabs(n.x) > 0.9 ? D3{0, 1, 0} : D3{1, 0, 0}));
    const D3 b = Cross(n, t);
    double sum = 0.0;
    for (int i = 0; i < rays; ++i) {
      const double u1 = uniform(rng), u2 = uniform(rng);
      const double r = std::sqrt(u1), phi = 2.0 * M_PI * u2;
      const D3 w = r * std::cos(phi) * t + r * std::sin(phi) * b + std::sqrt(std::max(0.0, 1.0 - u1)) * n;
      const float time = RandomTime(rng);
      float best = 1e30f;
      int64_t bestLight = -1;
      alignas(32) HitRecord bestHit{};
      alignas(32) LocalRay bestRay{};
      for (uint32_t l = 0; l < state.LightCount(); ++l) {
        const ModelRecord* model = ModelOf(l);
        if (!model) continue;
        Matrix3x4 m;
        GetTransformAt(&m, WorldToLight(model), time);
        alignas(32) LocalRay ray{};
        const double o[3] = {x.x, x.y, x.z}, d[3] = {w.x, w.y, w.z};
        for (int k = 0; k < 3; ++k) {
          ray.origin[k] = float(m.m[k][0] * o[0] + m.m[k][1] * o[1] + m.m[k][2] * o[2] + m.m[k][3]);
          ray.direction[k] = float(m.m[k][0] * d[0] + m.m[k][1] * d[1] + m.m[k][2] * d[2]);
        }
        ray.origin[3] = 1.0f;
        for (int k = 0; k < 8; ++k) ray.minDistance[k] = 0.0f, ray.maxDistance[k] = best;
        ray.time = time;
        alignas(32) HitRecord hit{};
        hit.instanceIndex = 5;
        if (IntersectLight(LightIdOf(l), &ray, &hit, 0)) {
          best = hit.distance[0];
          bestLight = l;
          bestHit = hit;
          bestRay = ray;
        }
      }
      if (bestLight < 0) continue;
      EmitterHitContext context{};
      context.time = time;
      const Float4 direction{bestRay.direction[0], bestRay.direction[1], bestRay.direction[2], 0.0f};
      const Float4 point{bestRay.origin[0] + best * direction.x, bestRay.origin[1] + best * direction.y,
                         bestRay.origin[2] + best * direction.z, 1.0f};
      uint32_t id = LightIdOf(uint32_t(bestLight)), out = 0;
      float weight = 0.0f;
      int32_t tag = -1;
      const Spectrum8 radiance =
          EvaluateLightHit(&id, nullptr, nullptr, 0, context, point, direction, bestHit, 0, &weight, &tag, &out);
      EXPECT_EQ(bestHit.material, int32_t(bestLight));
      sum += double(radiance[0]);
    }
    return M_PI * sum / rays;
  }
};

// A sample record at x for the light of table index i's own routines.
inline LightSampleRecord RecordAt(const RenderState& state, D3 x, float time, PathSampler* path) {
  alignas(32) LightSampleRecord r{};
  r.position = Point(x);
  r.path = path;
  r.pointTable = state.PointTable();
  r.dataTable = state.DataTable();
  r.time = time;
  return r;
}

}  // namespace polytest
