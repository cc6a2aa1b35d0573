#pragma once
// The light types' test harness: frame settings, a light table built from
// host descriptions through the real queue, compile, build and finish, and
// the two ways a point can receive light from it, which must agree:
//  - next-event estimation through SampleDirectLight (selection, the type's
//    Sample, the merged requests), each request weighted by cos / pdf;
//  - cosine-weighted rays from the point, taken into each light's frame by
//    the inverse track of the model record its Setup made (as the scene
//    traversal does), tested with IntersectLight and valued with
//    EvaluateLightHit, continued past every crossing the light reports.
// Also the statistics the comparisons need: standard errors, Pearson's
// chi-square of sampled directions against a type's Pdf.
//
// Every random number comes from fixed seeds, so a run is repeatable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/lights/LightDispatch.h"
#include "VemoTracer/lights/LightQueries.h"
#include "VemoTracer/lights/LightSampling.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/TransformTrack.h"
#include "shared/memory/Pool.h"
#include "tests/util/TempFolder.h"
#include "shared/records/LightDescription.h"
#include "shared/records/LightRecord.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/TexmapRecord.h"
#include "tests/util/ChiSquared.h"

namespace lightharness {

inline constexpr double kPi = 3.14159265358979323846;

// --- Frame ------------------------------------------------------------------------------

// What a light build and the light routines read of the frame: S scene
// units per metre, RGB mode, the shutter, one bounding slice without
// sub-steps or enlargement, no radius floor. Restored on destruction.
struct LightFrame {
  RenderSettings savedSettings = gSettings;
  FrameContext savedFrame = gFrame;

  explicit LightFrame(float metric = 1.0f, float open = 0.0f, float close = 0.0f) {
    gSettings.MetricToSceneUnitsFactor = metric;
    gSettings.MinPointLightDiameter = 0.0f;
    gSettings.MaxThreads = 1;
    gSettings.EnableMotionBlur = close > open ? 1 : 0;
    gSettings.BoundingIntervalsPerFrame = 1;
    gSettings.BoundingEstimationSubsampling = 0;
    gSettings.EnlargeBoundingBox = 0.0f;
    gFrame.Metric = metric;
    gFrame.MetricSquared = metric * metric;
    gFrame.InvMetric = 1.0f / metric;
    gFrame.InvMetricSquared = 1.0f / (metric * metric);
    gFrame.SpectralMode = 0;
    gFrame.ShutterOpen = open;
    gFrame.ShutterClose = close;
    gFrame.ShutterLength = close - open;
    for (float& o : gFrame.OriginOffset) o = 0.0f;
  }
  ~LightFrame() {
    gSettings = savedSettings;
    gFrame = savedFrame;
  }
  LightFrame(const LightFrame&) = delete;
  LightFrame& operator=(const LightFrame&) = delete;
};

// --- Host lights ------------------------------------------------------------------------

// A host light record that owns its transform ops (a copy points at its
// own).
struct HostLight : bridgeLight {
  std::vector<TrackOpRecord> ops;

  HostLight() = default;
  HostLight(const HostLight& other) : bridgeLight(other), ops(other.ops) { PointAtOps(); }
  HostLight& operator=(const HostLight& other) {
    bridgeLight::operator=(other);
    ops = other.ops;
    PointAtOps();
    return *this;
  }
  ~HostLight() override = default;

  void SetOps(std::vector<TrackOpRecord> o) {
    ops = std::move(o);
    PointAtOps();
  }
  void PointAtOps() {
    TransformOps = ops.empty() ? nullptr : ops.data();
    NumTransformOps = uint32_t(ops.size());
  }
};

// m applied to p with fourth component w (1 a point, 0 a direction).
inline Float4 Transform(const Matrix3x4& m, const Float4& p, float w) {
  return {m.m[0][0] * p.x + m.m[0][1] * p.y + m.m[0][2] * p.z + w * m.m[0][3],
          m.m[1][0] * p.x + m.m[1][1] * p.y + m.m[1][2] * p.z + w * m.m[1][3],
          m.m[2][0] * p.x + m.m[2][1] * p.y + m.m[2][2] * p.z + w * m.m[2][3], w};
}

inline Float4 Unit(Float4 v) {
  const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / l, v.y / l, v.z / l, 0.0f};
}

// A ray in a light's own frame with the same interval in all eight lanes.
inline LocalRay RayAlong(Float4 origin, Float4 direction, float tmin, float tmax) {
  LocalRay ray;
  std::memset(static_cast<void*>(&ray), 0, sizeof(ray));
  const float o[4] = {origin.x, origin.y, origin.z, 1.0f}, d[4] = {direction.x, direction.y, direction.z, 0.0f};
  std::memcpy(ray.origin, o, sizeof(o));
  std::memcpy(ray.direction, d, sizeof(d));
  for (int i = 0; i < 8; ++i) ray.minDistance[i] = tmin, ray.maxDistance[i] = tmax;
  return ray;
}

// The light's transform: a fixed 3x4 matrix (rows, translation last).
inline TrackOpRecord MatrixOp(const Matrix3x4& m) {
  TrackOpRecord r{};
  r.Kind = int32_t(TrackOpKind::StaticMatrix);
  std::memcpy(r.Payload, &m, sizeof(m));
  return r;
}

inline TrackOpRecord TranslateOp(float x, float y, float z) {
  TrackOpRecord r{};
  r.Kind = int32_t(TrackOpKind::StaticTranslate);
  r.Payload[0] = x, r.Payload[1] = y, r.Payload[2] = z, r.Payload[3] = 1.0f;
  return r;
}

// A translation along one axis (kind 7, 8 or 9) moving linearly from `from`
// at time 0 to `to` at time 1.
inline TrackOpRecord MovingOp(TrackOpKind kind, float from, float to) {
  TrackOpRecord r{};
  r.Kind = int32_t(kind);
  r.StartTime = 0.0f, r.EndTime = 1.0f;
  // A host op's curve: P1 and P2 times, P0 and P3 values, P1 and P2 values.
  const float p[6] = {1.0f / 3, 2.0f / 3, from, to, from + (to - from) / 3, from + 2 * (to - from) / 3};
  std::memcpy(r.Payload, p, sizeof(p));
  return r;
}

// Rotation by `angle` radians about a unit axis, then translation t.
inline Matrix3x4 RotationMatrix(const Float4& axis, float angle, const Float4& t) {
  const double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
  const double x = axis.x, y = axis.y, z = axis.z;
  return {{{float(c + x * x * k), float(x * y * k - z * s), float(x * z * k + y * s), t.x},
           {float(y * x * k + z * s), float(c + y * y * k), float(y * z * k - x * s), t.y},
           {float(z * x * k - y * s), float(z * y * k + x * s), float(c + z * z * k), t.z}}};
}

// Colour, cone and emission switches every photometric kind shares.
struct LightLook {
  float colour[3] = {1.0f, 1.0f, 1.0f};
  float falloff = 6.2831853f;  // full cone angles; 2 pi: no cone
  float hotspot = 6.2831853f;
  float exponent = 1.0f;
  bool hemisphere = false;
  int32_t projector = -1;
  int32_t aov = 0;
};

inline void ApplyLook(LightDescHead& h, const LightLook& look) {
  h.colourMode = 1;
  for (int c = 0; c < 3; ++c) {
    ColorCurveSegment& s = h.colour.Segments[0];
    s.vs[c] = s.v1[c] = s.v2[c] = s.ve[c] = look.colour[c];
  }
  InitConstantCurve(h.falloffAngle, look.falloff);
  InitConstantCurve(h.hotspotAngle, look.hotspot);
  InitConstantCurve(h.directionalExponent, look.exponent);
  h.hemisphere = look.hemisphere ? 1 : 0;
  h.projectorTexmap = look.projector;
  h.aovIndex = look.aov;
}

inline void SetIesPath(char16_t* field, const std::u16string& path) {
  std::memset(field, 0, kIesPathUnits * sizeof(char16_t));
  std::memcpy(field, path.c_str(), std::min<size_t>(path.size(), kIesPathUnits - 1) * sizeof(char16_t));
}

// Host kind 1.
inline HostLight SphereLightDesc(float radius, const LightLook& look, std::vector<TrackOpRecord> ops = {},
                                 const std::u16string& ies = {}) {
  HostLight l;
  auto d = ReadLightDesc<LightDescSphere>(l.Desc);
  d.head.kind = 1;
  ApplyLook(d.head, look);
  InitConstantCurve(d.radius, radius);
  d.iesMode = ies.empty() ? 1 : 2;
  SetIesPath(d.iesPath, ies);
  WriteLightDesc(l.Desc, d);
  l.SetOps(std::move(ops));
  return l;
}

// Host kind 2.
inline HostLight DiscLightDesc(float radius, bool twoSided, const LightLook& look, std::vector<TrackOpRecord> ops = {},
                               const std::u16string& ies = {}) {
  HostLight l;
  auto d = ReadLightDesc<LightDescDisc>(l.Desc);
  d.head.kind = 2;
  ApplyLook(d.head, look);
  InitConstantCurve(d.radius, radius);
  d.twoSided = twoSided ? 1 : 0;
  d.iesMode = ies.empty() ? 1 : 2;
  SetIesPath(d.iesPath, ies);
  WriteLightDesc(l.Desc, d);
  l.SetOps(std::move(ops));
  return l;
}

// --- Projector maps and profiles -------------------------------------------------------

// A projector image whose colour tells where it was read, different at
// every (u, v), so that a turned or mirrored image shows.
class UvColourMap final : public iTexmap {
 public:
  float* Evaluate(float* out, const ShadingContext& c) const override {
    const float u = c.uvw[0].x, v = c.uvw[0].y;
    const float value[8] = {0.2f + u, 0.2f + v, 1.2f - u * v, 0, 0, 0, 0, 0};
    std::memcpy(out, value, sizeof(value));
    return out;
  }
};

// The library bound before a test's own: a base, so that it is read before
// the test's library binds itself.
struct BoundLibrary {
  TracerMaterialLibrary* saved = gMaterialLibrary;
};

// A material library holding UvColourMap as map `id`, bound for its
// lifetime.
class ProjectorMaps final : private BoundLibrary, public TracerMaterialLibrary {
 public:
  explicit ProjectorMaps(int32_t id) {
    auto record = std::make_unique<TexmapRecord>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(*record));
    record->type = 13;
    record->id = id;
    EXPECT_EQ(SetTexmap(*record), 0);
  }
  ~ProjectorMaps() override { gMaterialLibrary = saved; }
  iTexmap* CreateTexmap(const TexmapRecord&) override { return new UvColourMap(); }
};

// An LM-63 profile that differs with both angles (type C, vertical 0-90
// degrees, horizontal a full turn), so that a turned profile shows.
inline const char* AsymmetricIesText() {
  return "IESNA:LM-63-2002\n"
         "TILT=NONE\n"
         "1 1000 1 5 5 1 2 0 0 0\n"
         "1 1 10\n"
         "0 22.5 45 67.5 90\n"
         "0 90 180 270 360\n"
         "100 140 160 120 40\n"
         "100 90 60 30 10\n"
         "100 60 20 10 5\n"
         "100 120 130 90 30\n"
         "100 140 160 120 40\n";
}

// The asymmetric profile written into the folder; its path.
inline std::u16string WriteAsymmetricIes(const testutil::TempFolder& folder) {
  {
    std::ofstream out(folder.File("turned.ies"));
    out << AsymmetricIesText();
  }
  return folder.File16("turned.ies");
}

// --- The light table --------------------------------------------------------------------

// The lights built from host records and installed as gRenderState, with
// the model records their Setup made. Restores the previous state.
class LightScene {
 public:
  explicit LightScene(const std::vector<const bridgeLight*>& lights) {
    state_.Reset(16384, 1024);
    static const uint64_t oracle = 0;
    for (const bridgeLight* l : lights)
      queueLevel = std::max(queueLevel, state_.QueueLight(l, reinterpret_cast<const CameraSampler*>(&oracle)));
    buildLevel = state_.BuildLights(nullptr, &models_, &modelCount_);
    state_.FinishLightBuild();
    gRenderState = &state_;
  }
  ~LightScene() {
    for (ModelRecord* m = models_; m;) {
      ModelRecord* next = m->next;
      PoolFreeIfAny(m);
      m = next;
    }
    gRenderState = saved_;
  }
  LightScene(const LightScene&) = delete;
  LightScene& operator=(const LightScene&) = delete;

  RenderState& State() { return state_; }
  const RenderState& State() const { return state_; }
  uint32_t LightCount() const { return state_.LightCount(); }
  uint32_t ModelCount() const { return modelCount_; }
  // The model record of light `index` (by its data index), or null.
  const ModelRecord* Model(uint32_t index) const {
    if (index >= state_.LightCount()) return nullptr;
    for (const ModelRecord* m = models_; m; m = m->next)
      if (m->meshValue == int32_t(state_.Lights()[index].dataIndex)) return m;
    return nullptr;
  }
  static const TransformTrack* WorldToLight(const ModelRecord& m) {
    return reinterpret_cast<const TransformTrack*>(reinterpret_cast<const uint8_t*>(&m) + m.trackOffset);
  }

  int32_t queueLevel = 0;
  int32_t buildLevel = 0;

 private:
  RenderState* saved_ = gRenderState;
  RenderState state_;
  ModelRecord* models_ = nullptr;
  uint32_t modelCount_ = 0;
};

// --- Statistics -------------------------------------------------------------------------

// Mean and standard error of the mean, per colour channel.
struct Estimate {
  double mean[3] = {0, 0, 0};
  double error[3] = {0, 0, 0};
};

class Accumulator {
 public:
  void Add(const double v[3]) {
    ++n_;
    for (int c = 0; c < 3; ++c) sum_[c] += v[c], squares_[c] += v[c] * v[c];
  }
  Estimate Result() const {
    Estimate e;
    if (n_ == 0) return e;
    for (int c = 0; c < 3; ++c) {
      e.mean[c] = sum_[c] / double(n_);
      const double variance = std::max(0.0, squares_[c] / double(n_) - e.mean[c] * e.mean[c]);
      e.error[c] = std::sqrt(variance / double(n_));
    }
    return e;
  }

 private:
  uint64_t n_ = 0;
  double sum_[3] = {0, 0, 0};
  double squares_[3] = {0, 0, 0};
};

// The estimate lies within `sigmas` standard errors (plus a relative slack
// for the single-precision routines) of the expected value, per channel.
inline ::testing::AssertionResult Agrees(const Estimate& e, const double expected[3], double sigmas = 5.0,
                                         double slack = 2e-3) {
  for (int c = 0; c < 3; ++c) {
    const double tolerance = sigmas * e.error[c] + slack * std::fabs(expected[c]) + 1e-12;
    if (!(std::fabs(e.mean[c] - expected[c]) <= tolerance))
      return ::testing::AssertionFailure() << "channel " << c << ": " << e.mean[c] << " +- " << e.error[c]
                                           << ", expected " << expected[c];
  }
  return ::testing::AssertionSuccess();
}

// Two estimates agree within `sigmas` of their combined standard error.
inline ::testing::AssertionResult AgreeWithEachOther(const Estimate& a, const Estimate& b, double sigmas = 5.0,
                                                     double slack = 2e-3) {
  for (int c = 0; c < 3; ++c) {
    const double tolerance = sigmas * std::hypot(a.error[c], b.error[c]) +
                             slack * std::max(std::fabs(a.mean[c]), std::fabs(b.mean[c])) + 1e-12;
    if (!(std::fabs(a.mean[c] - b.mean[c]) <= tolerance))
      return ::testing::AssertionFailure() << "channel " << c << ": " << a.mean[c] << " +- " << a.error[c] << " vs "
                                           << b.mean[c] << " +- " << b.error[c];
  }
  return ::testing::AssertionSuccess();
}

inline void Basis(const Float4& n, Float4* t, Float4* b) {
  const Float4 h = std::fabs(n.x) > 0.9f ? Float4{0, 1, 0, 0} : Float4{1, 0, 0, 0};
  Float4 u{n.y * h.z - n.z * h.y, n.z * h.x - n.x * h.z, n.x * h.y - n.y * h.x, 0};
  const float l = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
  u = {u.x / l, u.y / l, u.z / l, 0};
  *t = u;
  *b = {n.y * u.z - n.z * u.y, n.z * u.x - n.x * u.z, n.x * u.y - n.y * u.x, 0};
}

inline Float4 FromBasis(const Float4& t, const Float4& b, const Float4& n, double x, double y, double z) {
  return {float(x * t.x + y * b.x + z * n.x), float(x * t.y + y * b.y + z * n.y), float(x * t.z + y * b.z + z * n.z),
          0.0f};
}

inline double Dot3(const Float4& a, const Float4& b) {
  return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}

// --- Irradiance by next-event estimation ------------------------------------------------

// A shading context whose geometric normal is n (the sphere's horizon).
inline std::unique_ptr<ShadingContext> ContextWithNormal(const Float4& n) {
  auto c = std::make_unique<ShadingContext>();
  c->Reset();
  c->geometricNormal = n;
  return c;
}

// E at `point` on a one-sided receiver with normal n: `queries` calls of
// SampleDirectLight with `samples` light samples each, every request
// weighted by max(0, n . direction) / pdf. With `horizon` the query carries
// n as its geometric normal, otherwise no context.
inline Estimate IrradianceByNee(const Float4& point, const Float4& normal, uint32_t queries, uint32_t samples,
                                uint64_t seed, float time = 0.0f, bool horizon = true) {
  auto context = ContextWithNormal(normal);
  PathSampler path;
  path.generator = Xoroshiro128Plus::FromHash(seed);
  auto q = std::make_unique<DirectLightQuery>();
  Accumulator acc;
  for (uint32_t i = 0; i < queries; ++i) {
    q->Reset();
    q->position = {point.x, point.y, point.z, 1.0f};
    std::fill(std::begin(q->wavelengths), std::end(q->wavelengths), 0.0f);
    q->context = horizon ? context.get() : nullptr;
    q->hitInfo = nullptr;
    q->time = time;
    q->sampleCount = samples;
    SampleDirectLight(*q, path);
    double v[3] = {0, 0, 0};
    for (uint32_t k = 0; k < q->requestCount; ++k) {
      const ShadowRayRequest& r = q->requests[k];
      const double cosine = Dot3(normal, r.direction);
      if (cosine <= 0.0 || !(r.pdf[0] > 0.0f)) continue;
      for (int c = 0; c < 3; ++c) v[c] += double(r.radiance[c]) * cosine / double(r.pdf[0]);
    }
    acc.Add(v);
  }
  return acc.Result();
}

// --- Irradiance by rays that hit the lights ---------------------------------------------

// The world ray in light `index`'s frame through its model's track at the
// time, as the scene traversal hands it to IntersectLight.
inline bool LightRay(const LightScene& scene, uint32_t index, const Float4& origin, const Float4& direction,
                     float time, LocalRay* local) {
  const ModelRecord* model = scene.Model(index);
  if (!model) return false;
  Matrix3x4 m;
  GetTransformAt(&m, LightScene::WorldToLight(*model), time);
  std::memset(static_cast<void*>(local), 0, sizeof(*local));
  for (int i = 0; i < 3; ++i) {
    local->origin[i] = m.m[i][0] * origin.x + m.m[i][1] * origin.y + m.m[i][2] * origin.z + m.m[i][3];
    local->direction[i] = m.m[i][0] * direction.x + m.m[i][1] * direction.y + m.m[i][2] * direction.z;
  }
  local->origin[3] = 1.0f;
  for (int i = 0; i < 8; ++i) local->minDistance[i] = 0.0f, local->maxDistance[i] = 1e30f;
  local->time = time;
  return true;
}

// Whether the model's bounding slice for the time holds the world point.
inline bool SliceHolds(const ModelRecord& model, float time, const Float4& p, float tolerance) {
  const BoundingSlice* s = model.Slices();
  for (uint32_t j = 0; j < model.sliceCount; ++j) {
    if (time < s[j].start || time > s[j].end) continue;
    const float q[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i)
      if (q[i] < s[j].min[i] - tolerance || q[i] > s[j].max[i] + tolerance) return false;
    return true;
  }
  return false;
}

// What one world ray gathers from light `index`: the radiance of every
// crossing, the ray continued past each one with its key ignored (a light
// leaf ignored as a whole is skipped, as the traversal skips it). Each
// crossing must lie in the model's bounding slice for the time.
struct RayGather {
  double radiance[3] = {0, 0, 0};
  int crossings = 0;
  float firstDistance = -1.0f;
  Float4 firstLocalPoint{};
};

inline RayGather GatherAlong(const LightScene& scene, uint32_t index, const Float4& origin, const Float4& direction,
                             float time) {
  RayGather g;
  alignas(32) LocalRay local;
  if (!LightRay(scene, index, origin, direction, time, &local)) return g;
  const ModelRecord& model = *scene.Model(index);
  alignas(32) HitRecord hit;
  std::memset(static_cast<void*>(&hit), 0, sizeof(hit));
  hit.instanceIndex = 40 + index;
  hit.ignore[0] = hit.ignore[1] = kNoKey;
  const uint32_t id = LightIdOf(index);
  for (int k = 0; k < 4; ++k) {
    const IgnoreKey whole = WholeInstanceKey(hit.instanceIndex);
    if (hit.ignore[0] == whole || hit.ignore[1] == whole) break;
    if (!IntersectLight(id, &local, &hit, 0)) break;
    EXPECT_EQ(hit.material, int32_t(index));
    EXPECT_EQ(hit.hitKind, HitKind::LightPassing);
    const float t = hit.distance[0];
    const Float4 p{local.origin[0] + t * local.direction[0], local.origin[1] + t * local.direction[1],
                   local.origin[2] + t * local.direction[2], 1.0f};
    const Float4 d{local.direction[0], local.direction[1], local.direction[2], 0.0f};
    const Float4 world{origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z, 1.0f};
    EXPECT_TRUE(SliceHolds(model, time, world, 1e-4f)) << world.x << " " << world.y << " " << world.z;
    alignas(32) EmitterHitContext context{};
    context.wavelengths = Spectrum8::Zero();
    context.time = time;
    context.direction = direction;
    uint32_t lightId = id, outId = 0;
    float weight = -1.0f;
    int32_t tag = -1;
    const Spectrum8 L =
        EvaluateLightHit(&lightId, nullptr, nullptr, 0, context, p, d, hit, 0, &weight, &tag, &outId);
    for (int c = 0; c < 3; ++c) g.radiance[c] += double(L[c]);
    if (g.crossings++ == 0) g.firstDistance = t, g.firstLocalPoint = p;
    // The continued ray starts at this crossing and ignores it.
    hit.ignore[1] = hit.ignore[0];
    hit.ignore[0] = hit.hitKey;
    for (int i = 0; i < 8; ++i) local.minDistance[i] = t;
  }
  return g;
}

// E at `point` with normal n from `rays` cosine-weighted rays (density
// cos / pi), each gathering from every light: pi times the radiance.
inline Estimate IrradianceByHits(const LightScene& scene, const Float4& point, const Float4& normal, uint32_t rays,
                                 uint64_t seed, float time = 0.0f) {
  Float4 t, b;
  Basis(normal, &t, &b);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  Accumulator acc;
  for (uint32_t i = 0; i < rays; ++i) {
    const double u1 = (double(g.Next() >> 11) + 0.5) * 0x1p-53, u2 = (double(g.Next() >> 11) + 0.5) * 0x1p-53;
    const double r = std::sqrt(u1), phi = 2.0 * kPi * u2;
    const Float4 d = FromBasis(t, b, normal, r * std::cos(phi), r * std::sin(phi), std::sqrt(std::max(0.0, 1.0 - u1)));
    double v[3] = {0, 0, 0};
    for (uint32_t l = 0; l < scene.LightCount(); ++l) {
      const RayGather got = GatherAlong(scene, l, point, d, time);
      for (int c = 0; c < 3; ++c) v[c] += kPi * got.radiance[c];
    }
    acc.Add(v);
  }
  return acc.Result();
}

// --- One light's own samples ------------------------------------------------------------

struct DrawnSample {
  bool ok = false;
  Float4 point{}, direction{};
  float pdf = 0.0f;       // what Sample stored
  float pdfAgain = 0.0f;  // LightPdf of the produced point
  float distance = 0.0f;
  uint32_t flags = 0;
  double radiance[3] = {0, 0, 0};
};

inline void FillSampleRecord(LightSampleRecord& s, const Float4& point, PathSampler* path, const void* context,
                             float time, uint32_t flags) {
  std::memset(static_cast<void*>(&s), 0, sizeof(s));
  s.position = {point.x, point.y, point.z, 1.0f};
  s.path = path;
  s.pointTable = gRenderState->PointTable();
  s.dataTable = gRenderState->DataTable();
  s.context = context;
  s.time = time;
  s.flags = flags;
  s.wavelengths = Spectrum8::Zero();
}

// n samples of light `index` from `point` through SampleLight; each one's
// point also goes through LightPdf.
inline std::vector<DrawnSample> DrawSamples(uint32_t index, const Float4& point, const ShadingContext* context,
                                            uint32_t n, uint64_t seed, float time = 0.0f, uint32_t flags = 0) {
  PathSampler path;
  path.generator = Xoroshiro128Plus::FromHash(seed);
  std::vector<DrawnSample> out(n);
  alignas(32) LightSampleRecord s;
  for (uint32_t i = 0; i < n; ++i) {
    FillSampleRecord(s, point, &path, context, time, flags);
    uint32_t id = LightIdOf(index);
    DrawnSample& d = out[i];
    d.ok = SampleLight(s, &id);
    d.point = s.point, d.direction = s.direction, d.pdf = s.pdf, d.distance = s.distance, d.flags = s.flags;
    for (int c = 0; c < 3; ++c) d.radiance[c] = s.radiance[c];
    if (d.ok) d.pdfAgain = LightPdf(LightIdOf(index), s);
  }
  return out;
}

// LightPdf of light point q seen from x, as a hit on it would ask.
inline double PdfOfPoint(uint32_t index, const Float4& x, const Float4& q, const ShadingContext* context,
                         float time = 0.0f) {
  alignas(32) LightSampleRecord s;
  FillSampleRecord(s, x, nullptr, context, time, 0);
  const double d = std::sqrt(double(q.x - x.x) * (q.x - x.x) + double(q.y - x.y) * (q.y - x.y) +
                             double(q.z - x.z) * (q.z - x.z));
  s.point = {q.x, q.y, q.z, 1.0f};
  s.direction = {float((q.x - x.x) / d), float((q.y - x.y) / d), float((q.z - x.z) / d), 0.0f};
  s.distance = float(d);
  return LightPdf(LightIdOf(index), s);
}

// --- Chi-square -------------------------------------------------------------------------

struct ChiSquare {
  double statistic = 0.0;
  int dof = 0;
  double threshold = 0.0;  // the statistic exceeds it with probability about 1e-4
  uint64_t outside = 0;    // samples outside the binned cone
  double expectedOutside = 0.0;
};

// Pearson's statistic; cells expecting fewer than 5 are pooled into one.
inline ChiSquare Pearson(const std::vector<double>& observed, const std::vector<double>& expected) {
  ChiSquare r;
  double pooledObserved = 0.0, pooledExpected = 0.0;
  int cells = 0;
  for (size_t i = 0; i < observed.size(); ++i) {
    if (expected[i] < 5.0) {
      pooledObserved += observed[i], pooledExpected += expected[i];
      continue;
    }
    const double d = observed[i] - expected[i];
    r.statistic += d * d / expected[i];
    ++cells;
  }
  if (pooledExpected >= 5.0) {
    const double d = pooledObserved - pooledExpected;
    r.statistic += d * d / pooledExpected;
    ++cells;
  } else {
    // Too little to test as a cell: any count there beyond a few is a fault.
    r.statistic += pooledObserved > pooledExpected + 10.0 ? 1e9 : 0.0;
  }
  r.dof = std::max(1, cells - 1);
  r.threshold = chisq::Critical(r.dof);
  return r;
}

// Sampled light points against their expected shares: `cellOf` names the
// cell of a point (-1 outside every cell), `share` the probability the
// density gives the cell (the caller integrates it over the light's own
// surface, so that no cell straddles the light's edge). Points outside
// every cell count in `outside`.
inline ChiSquare PointChiSquare(const std::vector<Float4>& points, int cells,
                                const std::function<int(const Float4&)>& cellOf,
                                const std::function<double(int)>& share) {
  std::vector<double> observed(size_t(cells), 0.0), expected(size_t(cells), 0.0);
  ChiSquare r;
  for (const Float4& p : points) {
    const int c = cellOf(p);
    if (c < 0 || c >= cells) {
      ++r.outside;
      continue;
    }
    observed[size_t(c)] += 1.0;
  }
  double total = 0.0;
  for (int c = 0; c < cells; ++c) {
    expected[size_t(c)] = double(points.size()) * share(c);
    total += share(c);
  }
  r.expectedOutside = double(points.size()) * std::max(0.0, 1.0 - total);
  const ChiSquare p = Pearson(observed, expected);
  r.statistic = p.statistic, r.dof = p.dof, r.threshold = p.threshold;
  return r;
}

}  // namespace lightharness
