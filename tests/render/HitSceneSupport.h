#pragma once
// Small real scenes for the hit set-up tests and benchmark: meshes,
// particles and hair built by the landed builders under a chosen
// object-to-world matrix, stand-in lights (spheres) through the render
// state, one scene tree over all of it, and the frame and material library
// they need. No test framework here, so the benchmark can use it too.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/BspCreator_Scene.h"
#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/lights/RenderState.h"
#include "tests/lights/TestLights.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/HitSetup.h"
#include "shared/memory/Pool.h"
#include "shared/records/LightRecord.h"
#include "tests/accel/BuilderTestSupport.h"

namespace hitscene {

using Vec3 = std::array<float, 3>;

// --- Small vector helpers ---------------------------------------------------------

inline Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 Scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double Dot(const Vec3& a, const Vec3& b) {
  return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Length(const Vec3& a) { return std::sqrt(Dot(a, a)); }
inline Vec3 Normalized(const Vec3& a) { return Scale(a, float(1.0 / Length(a))); }
inline Vec3 V3(const Float4& f) { return {f.x, f.y, f.z}; }
inline Vec3 ApplyPoint(const Matrix3x4& m, const Vec3& p) {
  Vec3 r;
  for (int i = 0; i < 3; ++i) r[i] = m.m[i][0] * p[0] + m.m[i][1] * p[1] + m.m[i][2] * p[2] + m.m[i][3];
  return r;
}
inline Vec3 ApplyDirection(const Matrix3x4& m, const Vec3& d) {
  Vec3 r;
  for (int i = 0; i < 3; ++i) r[i] = m.m[i][0] * d[0] + m.m[i][1] * d[1] + m.m[i][2] * d[2];
  return r;
}
// a * b as affine maps (b first).
inline Matrix3x4 Compose(const Matrix3x4& a, const Matrix3x4& b) {
  Matrix3x4 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = j == 3 ? a.m[i][3] : 0.0;
      for (int k = 0; k < 3; ++k) s += double(a.m[i][k]) * b.m[k][j];
      r.m[i][j] = float(s);
    }
  return r;
}

// Object-to-world transforms the tests run under: rotation, non-uniform
// scale and shear, with a translation.
inline Matrix3x4 Rotation(float angle, int axis) {
  Matrix3x4 r = kIdentityMatrix3x4;
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  r.m[a][a] = std::cos(angle), r.m[a][b] = -std::sin(angle);
  r.m[b][a] = std::sin(angle), r.m[b][b] = std::cos(angle);
  return r;
}
inline Matrix3x4 Affine(float xx, float xy, float xz, float yx, float yy, float yz, float zx, float zy, float zz,
                        Vec3 t = {0, 0, 0}) {
  return {{{xx, xy, xz, t[0]}, {yx, yy, yz, t[1]}, {zx, zy, zz, t[2]}}};
}
inline Matrix3x4 ShearedScaled() {
  return Compose(Rotation(0.6f, 2), Affine(2.5f, 0.8f, 0.0f, 0.0f, 0.4f, 0.3f, 0.2f, 0.0f, 1.7f, {0.5f, -1.0f, 2.0f}));
}

inline TrackOpRecord MatrixOp(const Matrix3x4& objectToWorld) {
  TrackOpRecord r{};
  r.Kind = 14;  // a static 3 x 4 matrix
  std::memcpy(r.Payload, &objectToWorld, sizeof(objectToWorld));
  return r;
}

// --- Triangle meshes ------------------------------------------------------------------

// The texture channels of the test meshes: affine in object space, so that
// the value at any point of a triangle's plane is known exactly.
inline Vec3 ChannelAt(int channel, const Vec3& p) {
  const float c = float(channel);
  return {(1.0f + c) * p[0] + 0.5f * p[1] - 0.25f, p[1] - 0.25f * c * p[2] + 0.75f * p[0], 0.1f * c + 0.5f * p[2]};
}

struct TriangleSpec {
  Vec3 p[3];
  Vec3 n[3];  // corner normals
  Vec3 motion = {0, 0, 0};  // offset of the second slice (moving meshes only)
};

// Independent triangles, each with its own three vertices and corners; a
// mesh with `moving` set has a second time slice ([0, 0.5] and [0.5, 1])
// with every vertex moved by its triangle's motion.
struct TriangleMesh {
  buildtest::TriStaticTestSlice stat;
  buildtest::TriTimeTestSlice slices[2];
  TrackOpRecord track{};
  bridgeTriangleMesh mesh;

  TriangleMesh(const std::vector<TriangleSpec>& tris, int32_t channels, const Matrix3x4& objectToWorld,
               int32_t material, int32_t objectId, bool moving = false) {
    for (size_t t = 0; t < tris.size(); ++t) {
      for (int k = 0; k < 3; ++k) {
        stat.tv.push_back(int32_t(3 * t + size_t(k)));
        stat.tc.push_back(int32_t(3 * t + size_t(k)));
        for (int s = 0; s < 2; ++s) {
          const Vec3 p = s ? Add(tris[t].p[k], tris[t].motion) : tris[t].p[k];
          slices[s].pos.insert(slices[s].pos.end(), {p[0], p[1], p[2], 1.0f});
        }
        CornerRecord r{};
        for (int a = 0; a < 3; ++a) r.normal[a] = tris[t].n[k][a];
        r.normal[3] = 1.0f;
        for (int c = 0; c < channels; ++c) {
          const Vec3 v = ChannelAt(c, tris[t].p[k]);
          for (int a = 0; a < 3; ++a) r.uvw[c][a] = v[a];
        }
        slices[0].cor.push_back(r);
      }
      stat.tc.push_back(material);
    }
    slices[1].cor = slices[0].cor;
    stat.edges.assign((3 * tris.size() + 31) / 32 + 1, 0xFFFFFFFFu);
    stat.triVertices = stat.tv.data();
    stat.triCorners = stat.tc.data();
    stat.edgeVisibility = stat.edges.data();
    stat.numVertices = int32_t(3 * tris.size());
    stat.numTriangles = int32_t(tris.size());
    stat.numCorners = int32_t(3 * tris.size());
    stat.numUVWChannels = channels;
    for (int s = 0; s < 2; ++s) {
      slices[s].positions = slices[s].pos.data();
      slices[s].corners = slices[s].cor.data();
    }
    slices[0].time0 = 0.0f;
    slices[0].time1 = moving ? 0.5f : 1.0f;
    slices[1].time0 = 0.5f;
    slices[1].time1 = 1.0f;
    slices[0].next = moving ? &slices[1] : nullptr;
    track = MatrixOp(objectToWorld);
    mesh.staticSlice = &stat;
    mesh.timeSlices = &slices[0];
    mesh.transformSamples = &track;
    mesh.numTransformSamples = 1;
    mesh.objectId = objectId;
  }
  TriangleMesh(const TriangleMesh&) = delete;
  TriangleMesh& operator=(const TriangleMesh&) = delete;
};

// --- Particles and hair -------------------------------------------------------------

struct ParticleSet {
  buildtest::SprTestSlice slice;
  TrackOpRecord track{};
  bridgeSprMesh mesh;
  ParticleSet(const std::vector<SphereParticle>& particles, const Matrix3x4& objectToWorld, int32_t objectId) {
    slice.data = particles;
    slice.particles = slice.data.data();
    slice.particleBytes = slice.data.size() * sizeof(SphereParticle);
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    track = MatrixOp(objectToWorld);
    mesh.timeSlices = &slice;
    mesh.numParticles = int32_t(particles.size());
    mesh.transformSamples = &track;
    mesh.numTransformSamples = 1;
    mesh.objectId = objectId;
  }
};

// One segment per strand; round tubes (shape 0).
struct HairSet {
  buildtest::FurTestSlice slice;
  TrackOpRecord track{};
  bridgeFurMesh mesh;
  HairSet(const std::vector<HairSegment>& segments, const Matrix3x4& objectToWorld, int32_t objectId) {
    slice.data = segments;
    for (size_t i = 0; i < slice.data.size(); ++i) {
      slice.data[i].sliceIndex = int32_t(i);
      slice.data[i].prevSegment = -1;
      slice.data[i].nextSegment = -1;
    }
    slice.segments = slice.data.data();
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    track = MatrixOp(objectToWorld);
    mesh.timeSlices = &slice;
    mesh.numSegments = int32_t(segments.size());
    const int32_t zero = 0;
    const float target = 1e30f;
    std::memcpy(mesh.hair + 0, &zero, 4);
    std::memcpy(mesh.hair + 4, &zero, 4);
    std::memcpy(mesh.hair + 8, &zero, 4);
    std::memcpy(mesh.hair + 12, &target, 4);
    std::memcpy(mesh.hair + 48, &zero, 4);
    mesh.transformSamples = &track;
    mesh.numTransformSamples = 1;
    mesh.objectId = objectId;
  }
};

// A straight strand from a to b with radius r, start and end values s, e.
inline HairSegment Strand(const Vec3& a, const Vec3& b, float r, float startValue, float endValue,
                          uint32_t material = 0) {
  HairSegment s{};
  for (int c = 0; c < 4; ++c) {
    const float f = float(c) / 3.0f;
    for (int k = 0; k < 3; ++k) s.controlPoints[c][k] = a[k] + (b[k] - a[k]) * f;
    s.controlPoints[c][3] = r;
  }
  s.startValue = startValue;
  s.endValue = endValue;
  s.materialAndIndex = material;
  return s;
}

// --- Stand-in lights ------------------------------------------------------------------

// A light is a sphere of `radius` around its own origin; the hit reports
// side `side` and kind `kind`.
struct SphereLight {
  float radius;
  HitKind kind;
  float side;
};
inline std::vector<SphereLight>& Lights() {
  static std::vector<SphereLight> lights;
  return lights;
}

inline bool IntersectSphereLight(const LightEntry&, uint32_t lightKey, const LocalRay* r, HitRecord* hit, uint32_t) {
  const uint32_t index = lightKey >> 8;
  if (index >= Lights().size()) return false;
  const SphereLight& l = Lights()[index];
  double a = 0, b = 0, c = -double(l.radius) * l.radius;
  for (int k = 0; k < 3; ++k) {
    a += double(r->direction[k]) * r->direction[k];
    b += 2.0 * double(r->direction[k]) * r->origin[k];
    c += double(r->origin[k]) * r->origin[k];
  }
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return false;
  const double t = (-b - std::sqrt(disc)) / (2 * a);
  if (!(t > r->minDistance[0] && t < r->maxDistance[0])) return false;
  for (float& d : hit->distance) d = float(t);
  hit->hitKey = WholeInstanceKey(hit->instanceIndex);
  hit->secondKey = kNoKey;
  hit->hitKind = l.kind;
  hit->instanceWord = 0;
  hit->objectIdOverride = 0;
  hit->side = l.side;
  hit->material = int32_t(index);
  return true;
}

// --- The scene -------------------------------------------------------------------------

// Owns the frame state, a material library, the builders' blocks and the
// stand-in light tables for its lifetime; restores all at the end.
class HitScene {
 public:
  HitScene() {
    frame_.Begin(&rm_, buildtest::FrameOptions{.clearDataCache = true, .framePlaneCap = true});
    savedLibrary_ = gMaterialLibrary;
    library_ = std::make_unique<TracerMaterialLibrary>();  // binds itself
    savedState_ = gRenderState;
    Lights().clear();
    InitQualityPreset(options_, 2, 2);
    builder_->options = options_;
  }
  ~HitScene() {
    builder_.reset();
    gRenderState = savedState_;
    state_.reset();
    Lights().clear();
    library_.reset();
    gMaterialLibrary = savedLibrary_;
    frame_.End();
  }
  HitScene(const HitScene&) = delete;
  HitScene& operator=(const HitScene&) = delete;

  TracerMaterialLibrary& Library() { return *library_; }

  bool Add(const TriangleMesh& m) {
    int32_t level = -1;
    return BuildMeshBsp_SlicedTriMesh(options_.Triangle, &builder_->models, nullptr, &m.mesh, 2, &level, nullptr) &&
           level == 0;
  }
  bool Add(const ParticleSet& p) {
    int32_t level = -1;
    return BuildMeshBsp_SlicedSprMesh(options_.Particle, &builder_->models, nullptr, &p.mesh, 2, &level, nullptr) &&
           level == 0;
  }
  bool Add(const HairSet& h) {
    int32_t level = -1;
    return BuildMeshBsp_SlicedFurMesh(options_.Hair, &builder_->models, nullptr, &h.mesh, 2, &level, nullptr) &&
           level == 0;
  }
  // A light of `kind` (passing or blocking) at `centre`; returns its index.
  int32_t AddLight(const Vec3& centre, float radius, HitKind kind, float side, int32_t objectId) {
    const int32_t index = int32_t(Lights().size());
    Lights().push_back({radius, kind, side});
    auto* r = static_cast<ModelRecord*>(PoolAllocGlobal(ModelRecordBytes(1, 1), 1));
    std::memset(static_cast<void*>(r), 0, ModelRecordBytes(1, 1));
    r->trackOffset = sizeof(ModelRecord) + 32;
    r->totalSize = ModelRecordBytes(1, 1);
    r->trackCount = 1;
    r->minusOne = -1;
    r->sliceCount = 1;
    r->kind = uint8_t(HitKindBit(kind));
    r->cost = 1.0f;
    r->lightKey = 1000 + index;
    BoundingSlice s{};
    for (int a = 0; a < 3; ++a) {
      s.min[a] = r->boxMin[a] = centre[a] - radius;
      s.max[a] = r->boxMax[a] = centre[a] + radius;
    }
    s.start = 0.0f;
    s.end = 1.0f;
    std::memcpy(static_cast<void*>(r->Slices()), &s, sizeof(s));
    const TrackOpRecord op = MatrixOp(Affine(1, 0, 0, 0, 1, 0, 0, 0, 1, centre));
    std::memcpy(reinterpret_cast<uint8_t*>(r) + r->trackOffset, &op, sizeof(op));
    pairs_.push_back({uint32_t(1000 + index), index});
    builder_->models.Add(r, objectId, uint64_t(objectId) + 1);
    return index;
  }

  // A light model that a real light build made (copied), standing for
  // light `lightIndex` of the render state the caller installs; Build
  // leaves that state in place.
  bool AddLightModel(const ModelRecord& model, int32_t lightIndex, int32_t objectId) {
    auto* r = static_cast<ModelRecord*>(PoolAllocGlobal(model.totalSize, 1));
    if (!r) return false;
    std::memcpy(static_cast<void*>(r), &model, model.totalSize);
    r->next = nullptr;
    r->lightKey = 2000 + lightIndex;
    pairs_.push_back({uint32_t(2000 + lightIndex), lightIndex});
    return builder_->models.Add(r, objectId, uint64_t(objectId) + 1);
  }

  // The scene tree over everything added; null on failure.
  const void* Build() {
    int32_t level = -1;
    ResourceEntry* e = builder_->BuildSceneTree(2, &level, nullptr);
    if (!e || level != 0) return nullptr;
    auto* tree = static_cast<SceneTreeHeader*>(e->data);
    std::sort(pairs_.begin(), pairs_.end(), [](const LightKeyPair& a, const LightKeyPair& b) { return a.key < b.key; });
    SceneTree::ResolveLightIndices(tree, tree->RootUnit, pairs_.data(), uint32_t(pairs_.size()));
    if (!Lights().empty()) {
      state_ = std::make_unique<RenderState>();
      std::vector<uint32_t> keys;
      for (size_t i = 0; i < Lights().size(); ++i) keys.push_back(uint32_t(5000 + i));
      if (!lighttest::InstallLights(*state_, keys, IntersectSphereLight)) return nullptr;
      gRenderState = state_.get();
    }
    return tree;
  }

 private:
  ResourceManager rm_;
  buildtest::FrameSetup frame_;
  SceneBspOptionsSet options_{};
  std::unique_ptr<BspCreator_Scene> builder_ = std::make_unique<BspCreator_Scene>();
  std::unique_ptr<TracerMaterialLibrary> library_;
  TracerMaterialLibrary* savedLibrary_ = nullptr;
  std::unique_ptr<RenderState> state_;
  RenderState* savedState_ = nullptr;
  std::vector<LightKeyPair> pairs_;
};

// --- Rays ----------------------------------------------------------------------------------

inline Ray MakeRay(const Vec3& o, const Vec3& d, float time = 0.0f) {
  Ray r{};
  for (int k = 0; k < 3; ++k) r.origin[k] = o[k], r.direction[k] = d[k];
  r.origin[3] = 1.0f;
  r.minDistance = 0.0f;
  r.maxDistance = 1e30f;
  r.time = time;
  return r;
}

// Casts `ray` into the point with a fresh query record.
inline int32_t Cast(const void* tree, const Ray& ray, ShadingPoint* point) {
  TraversalContext query;
  query.Reset(0);
  return CastRayAndShade(tree, &query, &ray, point);
}

}  // namespace hitscene
