// The triangle, particle and hair parts of the hit set-up on scenes made by
// the landed builders: UVW values and derivatives against the affine
// channels and the differential rays' own hits, normals under sheared and
// non-uniformly scaled instances against the surfaces' tangent planes, face
// orientation, motion blending, and the frames of curved primitives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/render/HitSetup.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"

namespace {

using namespace hitscene;

// The set-up's three questions to a material, answered as the test chooses.
struct Answers {
  int32_t nameId;
  bool textured;
  bool differentials;
};
class TestFeature : public FakeFeature {
 public:
  Answers answers{77, true, true};
  int32_t GetNameId() const override { return answers.nameId; }
  bool IsTextured() const override { return answers.textured; }
  bool NeedsHitDifferentials() const override { return answers.differentials; }
};

constexpr int32_t kMaterial = 3;

// Material answers the tests switch between.
const Answers kBumped = {77, true, true};     // maps and differentials
const Answers kTextured = {77, true, false};  // maps only
const Answers kPlain = {77, false, false};    // neither

using hitscene::Dot;
double Dot(const Float4& a, const Vec3& b) { return hitscene::Dot(V3(a), b); }

void ExpectUnit(const Float4& v, const char* what) { EXPECT_NEAR(Length(V3(v)), 1.0, 1e-5) << what; }

// T, B, N unit, mutually perpendicular, right-handed, and the frame rows
// their transpose.
void ExpectOrthonormalFrame(const ShadingContext& c, const char* what) {
  ExpectUnit(c.tangent, what);
  ExpectUnit(c.bitangent, what);
  ExpectUnit(c.normal, what);
  EXPECT_NEAR(Dot(c.tangent, V3(c.bitangent)), 0.0, 1e-5) << what;
  EXPECT_NEAR(Dot(c.tangent, V3(c.normal)), 0.0, 1e-5) << what;
  EXPECT_NEAR(Dot(c.bitangent, V3(c.normal)), 0.0, 1e-5) << what;
  const Vec3 tb = Cross(V3(c.tangent), V3(c.bitangent));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(tb[k], (&c.normal.x)[k], 1e-5) << what;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c.shadingFrame.m[k][0], (&c.tangent.x)[k]) << what;
    EXPECT_EQ(c.shadingFrame.m[k][1], (&c.bitangent.x)[k]) << what;
    EXPECT_EQ(c.shadingFrame.m[k][2], (&c.normal.x)[k]) << what;
    EXPECT_EQ(c.shadingFrame.m[k][3], 0.0f) << what;
  }
}

// Frame coordinates of a world vector.
Vec3 InFrame(const ShadingContext& c, const Vec3& v) {
  return {float(Dot(c.tangent, v)), float(Dot(c.bitangent, v)), float(Dot(c.normal, v))};
}

class PrimitiveSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<HitScene>();
    feature_ = new TestFeature;
    ASSERT_TRUE(scene_->Library().SetFeature(kMaterial, feature_));
  }
  void TearDown() override {
    scene_.reset();
  }

  // Casts and sets up with the full form; false when nothing was hit.
  bool Shade(const void* tree, const Ray& ray, ShadingPoint* p, const ShadingRay* withDifferentials = nullptr) {
    if (Cast(tree, ray, p) != 1) return false;
    if (withDifferentials) SetupShadingPoint(p, withDifferentials);
    else SetupShadingPoint(p, &ray);
    return true;
  }

  std::unique_ptr<HitScene> scene_;
  TestFeature* feature_ = nullptr;
};

// A ray from `origin` towards `target` with x and y differential rays whose
// directions lean by `spread` along two directions across the ray.
ShadingRay WithDifferentials(const Vec3& origin, const Vec3& target, float spread) {
  const Vec3 d = Sub(target, origin);
  const Vec3 side = Normalized(Cross(d, {0.3f, 0.2f, 1.0f}));
  const Vec3 up = Normalized(Cross(side, d));
  ShadingRay r;
  r.origin = {origin[0], origin[1], origin[2], 1.0f};
  r.direction = {d[0], d[1], d[2], 0.0f};
  const Vec3 dx = Add(d, Scale(side, spread * float(Length(d)))), dy = Add(d, Scale(up, spread * float(Length(d))));
  r.originDx = r.origin;
  r.originDy = {origin[0] + 0.01f, origin[1], origin[2], 1.0f};
  r.directionDx = {dx[0], dx[1], dx[2], 0.0f};
  r.directionDy = {dy[0], dy[1], dy[2], 0.0f};
  return r;
}

Ray RayOf(const Float4& o, const Float4& d) { return MakeRay({o.x, o.y, o.z}, {d.x, d.y, d.z}); }

// --- Triangles: UVW and differentials ------------------------------------------------------

// One triangle on a tilted plane of its object space, three texture
// channels (an odd count) and smooth corner normals.
std::vector<TriangleSpec> TiltedTriangle() {
  return {{{{-1.0f, -1.0f, 0.2f}, {2.0f, -0.5f, -0.4f}, {-0.5f, 2.0f, 0.6f}},
           {Normalized({0.1f, 0.0f, 1.0f}), Normalized({0.0f, 0.2f, 1.0f}), Normalized({-0.2f, 0.1f, 1.0f})}}};
}

TEST_F(PrimitiveSetup, TriangleDerivativesMatchTheDifferentialRaysOwnHits) {
  const Matrix3x4 transforms[] = {kIdentityMatrix3x4, ShearedScaled(),
                                  Affine(-1.2f, 0.3f, 0.0f, 0.1f, 0.9f, 0.5f, 0.0f, -0.2f, 2.2f, {1, 1, 1})};
  for (const Matrix3x4& objectToWorld : transforms) {
    HitScene scene;
    scene.Library().SetFeature(kMaterial, new TestFeature);
    TriangleMesh mesh(TiltedTriangle(), 3, objectToWorld, kMaterial, 5);
    ASSERT_TRUE(scene.Add(mesh));
    const void* tree = scene.Build();
    ASSERT_NE(tree, nullptr);
    const Vec3 target = ApplyPoint(objectToWorld, {0.1f, 0.2f, 0.1f});
    const Vec3 origin = Add(target, ApplyDirection(objectToWorld, {0.4f, -0.3f, 3.0f}));
    const ShadingRay ray = WithDifferentials(origin, target, 0.004f);

    ShadingPoint p;
    ASSERT_TRUE(Shade(tree, MakeRay(origin, Sub(target, origin)), &p, &ray));
    const ShadingContext& c = p.context;
    ASSERT_EQ(c.uvwChannelCount, 3);
    EXPECT_EQ(c.materialNameId, 77);
    // The channels are affine in object space: their value at the hit is
    // known exactly.
    const Vec3 local = ApplyPoint(c.worldToObject, V3(c.position));
    for (int ch = 0; ch < 3; ++ch) {
      const Vec3 want = ChannelAt(ch, local);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((&c.uvw[ch].x)[k], want[k], 2e-5f) << ch;
      EXPECT_EQ(c.uvw[ch].w, 0.0f);
    }
    // The entry after an odd count is written as zero.
    EXPECT_EQ(c.uvw[3].x, 0.0f);
    EXPECT_EQ(c.uvwDerivatives[3].x, 0.0f);

    // Each differential ray, cast on its own, hits where the set-up put its
    // differential point, and the channels there give the derivatives.
    ShadingPoint px, py;
    ASSERT_TRUE(Shade(tree, RayOf(ray.originDx, ray.directionDx), &px));
    ASSERT_TRUE(Shade(tree, RayOf(ray.originDy, ray.directionDy), &py));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR((&c.positionDx.x)[k], (&px.context.position.x)[k], 1e-4f);
      EXPECT_NEAR((&c.positionDy.x)[k], (&py.context.position.x)[k], 1e-4f);
    }
    EXPECT_EQ(c.positionDx.w, 1.0f);
    for (int ch = 0; ch < 3; ++ch) {
      const Float4& d = c.uvwDerivatives[ch];
      EXPECT_NEAR(d.x, px.context.uvw[ch].x - c.uvw[ch].x, 2e-5f) << ch;
      EXPECT_NEAR(d.y, px.context.uvw[ch].y - c.uvw[ch].y, 2e-5f) << ch;
      EXPECT_NEAR(d.z, py.context.uvw[ch].x - c.uvw[ch].x, 2e-5f) << ch;
      EXPECT_NEAR(d.w, py.context.uvw[ch].y - c.uvw[ch].y, 2e-5f) << ch;
      EXPECT_GT(std::fabs(d.x) + std::fabs(d.w), 1e-4f) << ch;
    }
    // The differential points lie on the triangle's plane, and the normals
    // there are the interpolated normals of those points.
    const Vec3 ng = Normalized(Cross(Sub(V3(c.vertices[1]), V3(c.vertices[0])), Sub(V3(c.vertices[2]), V3(c.vertices[0]))));
    EXPECT_NEAR(Dot(ng, Sub(V3(c.positionDx), V3(c.vertices[0]))), 0.0, 1e-5);
    EXPECT_NEAR(Dot(ng, Sub(V3(c.positionDy), V3(c.vertices[0]))), 0.0, 1e-5);
    // Where no face correction turns them (a mirroring instance makes the
    // winding face away), they are the differential rays' own normals.
    if (c.side.x > 0.0f) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((&c.shadingNormalDx.x)[k], (&px.context.shadingNormal.x)[k], 1e-4f);
    }
    ExpectUnit(c.shadingNormalDy, "normal at y");
  }
}

TEST_F(PrimitiveSetup, DerivativesOnlyWhereTheRayAndMaterialAskForThem) {
  TriangleMesh mesh(TiltedTriangle(), 3, ShearedScaled(), kMaterial, 5);
  ASSERT_TRUE(scene_->Add(mesh));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Vec3 target = ApplyPoint(ShearedScaled(), {0.1f, 0.2f, 0.1f});
  const Vec3 origin = Add(target, {0.5f, 0.2f, 4.0f});
  const Ray plain = MakeRay(origin, Sub(target, origin));
  const ShadingRay differentials = WithDifferentials(origin, target, 0.004f);
  ShadingRay none = differentials;
  none.directionDx = {0.0f, 0.0f, 0.0f, 0.0f};

  enum class Want { Zero, Computed };
  struct Case {
    const char* name;
    bool variant;
    const ShadingRay* ray;
    const Answers* queries;
    bool dropMaterial;
    Want derivatives;
    bool points;  // differential points away from the hit
  };
  const Case cases[] = {
      {"full", false, &differentials, &kBumped, false, Want::Computed, true},
      {"variant", true, &differentials, &kBumped, false, Want::Zero, false},
      {"no differentials", false, &none, &kBumped, false, Want::Zero, false},
      {"textured only", false, &differentials, &kTextured, false, Want::Computed, false},
      {"plain material", false, &differentials, &kPlain, false, Want::Zero, false},
      {"no material", false, &differentials, &kBumped, true, Want::Zero, false},
  };
  for (const Case& c : cases) {
    feature_->answers = *c.queries;
    ShadingPoint p;
    ASSERT_EQ(Cast(tree, plain, &p), 1) << c.name;
    std::memset(static_cast<void*>(p.context.uvwDerivatives), 0x5A, sizeof(p.context.uvwDerivatives));
    if (c.dropMaterial) p.material = nullptr;
    if (c.variant) SetupShadingPointVariant(&p, c.ray);
    else SetupShadingPoint(&p, c.ray);
    const ShadingContext& s = p.context;
    EXPECT_EQ(s.materialNameId, c.dropMaterial ? 0 : 77) << c.name;
    for (int ch = 0; ch < 3; ++ch) {
      const Float4& d = s.uvwDerivatives[ch];
      if (c.derivatives == Want::Zero) {
        EXPECT_TRUE(d.x == 0 && d.y == 0 && d.z == 0 && d.w == 0) << c.name << " " << ch;
      } else {
        EXPECT_GT(std::fabs(d.x) + std::fabs(d.y), 1e-4f) << c.name << " " << ch;
      }
    }
    // Zeroing runs in channel pairs.
    if (c.derivatives == Want::Zero) {
      EXPECT_EQ(s.uvwDerivatives[3].x, 0.0f) << c.name;
    }
    const bool moved = std::memcmp(&s.positionDx, &s.position, sizeof(Float4)) != 0 &&
                       std::memcmp(&s.positionDy, &s.position, sizeof(Float4)) != 0;
    EXPECT_EQ(moved, c.points) << c.name;
    if (!c.points) {
      EXPECT_EQ(std::memcmp(&s.shadingNormalDx, &s.shadingNormal, sizeof(Float4)), 0) << c.name;
      EXPECT_EQ(std::memcmp(&s.shadingNormalDy, &s.shadingNormal, sizeof(Float4)), 0) << c.name;
    }
  }
}

TEST_F(PrimitiveSetup, DifferentialAlongThePlaneGivesTheFixedDerivatives) {
  // A level triangle and a y differential running exactly along its plane.
  const Vec3 up = {0, 0, 1};
  TriangleMesh mesh({{{{-1, -1, 0.5f}, {2, -1, 0.5f}, {-1, 2, 0.5f}}, {up, up, up}}}, 3, kIdentityMatrix3x4, kMaterial,
                    5);
  ASSERT_TRUE(scene_->Add(mesh));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  ShadingRay ray = WithDifferentials({0.1f, 0.2f, 3.0f}, {0.0f, 0.0f, 0.5f}, 0.01f);
  ray.directionDy = {1.0f, 0.0f, 0.0f, 0.0f};
  ShadingPoint p;
  ASSERT_EQ(Cast(tree, RayOf(ray.origin, ray.direction), &p), 1);
  std::memset(static_cast<void*>(p.context.uvwDerivatives), 0x5A, sizeof(p.context.uvwDerivatives));
  const Float4 marker = p.context.uvwDerivatives[3];
  SetupShadingPoint(&p, &ray);
  const ShadingContext& c = p.context;
  for (int ch = 0; ch < 3; ++ch) {
    const Float4& d = c.uvwDerivatives[ch];
    EXPECT_TRUE(d.x == 1 && d.y == 0 && d.z == 0 && d.w == 1) << ch;
  }
  // Only the mesh's channels get the fixed answer.
  EXPECT_EQ(std::memcmp(&c.uvwDerivatives[3], &marker, sizeof(marker)), 0);
  EXPECT_EQ(std::memcmp(&c.positionDx, &c.position, sizeof(Float4)), 0);
  EXPECT_EQ(std::memcmp(&c.positionDy, &c.position, sizeof(Float4)), 0);
  EXPECT_EQ(std::memcmp(&c.shadingNormalDx, &c.shadingNormal, sizeof(Float4)), 0);
}

TEST_F(PrimitiveSetup, MeshWithoutChannelsWritesNoChannel) {
  TriangleMesh mesh(TiltedTriangle(), 0, kIdentityMatrix3x4, kMaterial, 5);
  ASSERT_TRUE(scene_->Add(mesh));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const ShadingRay ray = WithDifferentials({0.1f, 0.2f, 3.0f}, {0.1f, 0.2f, 0.0f}, 0.01f);
  ShadingPoint p;
  ASSERT_EQ(Cast(tree, RayOf(ray.origin, ray.direction), &p), 1);
  std::memset(static_cast<void*>(p.context.uvw), 0x5A, sizeof(p.context.uvw));
  std::memset(static_cast<void*>(p.context.uvwDerivatives), 0x5A, sizeof(p.context.uvwDerivatives));
  const ShadingContext before = p.context;
  SetupShadingPoint(&p, &ray);
  EXPECT_EQ(p.context.uvwChannelCount, 0);
  EXPECT_EQ(std::memcmp(p.context.uvw, before.uvw, sizeof(before.uvw)), 0);
  EXPECT_EQ(std::memcmp(p.context.uvwDerivatives, before.uvwDerivatives, sizeof(before.uvwDerivatives)), 0);
}

// --- Triangles: orientation and normals --------------------------------------------------------

TEST_F(PrimitiveSetup, FaceOrientationAndShadingNormalRules) {
  // Counter-clockwise from +z: the front faces up. The face tilts, so its
  // geometric normal is no axis.
  const Vec3 p0 = {-1, -1, 0}, p1 = {2, -1, 0.6f}, p2 = {-1, 2, 0.3f};
  const Vec3 ng = Normalized(Cross(Sub(p1, p0), Sub(p2, p0)));
  const Vec3 up = {0, 0, 1}, zero = {0, 0, 0};
  // Normals leaning so far that they face away from a ray coming from above.
  const Vec3 away = Normalized({0.0f, -1.0f, -0.3f});
  struct Case {
    const char* name;
    Vec3 normal;  // all three corners
    float fromZ;  // ray comes from above (+) or below (-)
  };
  const Case cases[] = {
      {"front, smooth", up, 4.0f},
      {"back, smooth", up, -4.0f},
      {"front, normal facing away", away, 4.0f},
      {"front, zero normals", zero, 4.0f},
      {"back, zero normals", zero, -4.0f},
  };
  for (const Case& c : cases) {
    HitScene scene;
    TriangleMesh mesh({{{p0, p1, p2}, {c.normal, c.normal, c.normal}}}, 1, kIdentityMatrix3x4, 0, 5);
    ASSERT_TRUE(scene.Add(mesh));
    const void* tree = scene.Build();
    ASSERT_NE(tree, nullptr);
    const Vec3 target = {0.0f, 0.0f, 0.2f};
    const Vec3 origin = {0.3f, 0.6f, c.fromZ};
    const Vec3 d = Normalized(Sub(target, origin));
    ShadingPoint p;
    ASSERT_TRUE(Shade(tree, MakeRay(origin, d), &p)) << c.name;
    const ShadingContext& s = p.context;
    const bool front = c.fromZ > 0;
    for (int k = 0; k < 4; ++k) EXPECT_EQ((&s.side.x)[k], front ? 1.0f : -1.0f) << c.name;
    const Vec3 facing = front ? ng : Scale(ng, -1.0f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((&s.geometricNormal.x)[k], facing[k], 1e-5f) << c.name;
    ExpectUnit(s.shadingNormal, c.name);
    EXPECT_GE(s.localOutgoing.z, 0.0f) << c.name;
    EXPECT_NEAR(s.localGeometricNormal.z, Dot(s.normal, V3(s.geometricNormal)), 1e-6) << c.name;
    ExpectOrthonormalFrame(s, c.name);
    if (c.normal == away) {
      // Turned across the ray: no longer facing away, not towards it either.
      EXPECT_NEAR(Dot(s.shadingNormal, d), 0.0, 1e-5) << c.name;
    } else if (c.normal == zero) {
      // A missing normal becomes the geometric one, facing the ray.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((&s.shadingNormal.x)[k], facing[k], 1e-5f) << c.name;
    } else {
      // A normal that is there stays itself, whatever components are 0.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((&s.shadingNormal.x)[k], front ? up[k] : -up[k], 1e-6f) << c.name;
    }
  }
}

TEST_F(PrimitiveSetup, NormalsStayPerpendicularUnderShearAndNonUniformScale) {
  const Matrix3x4 transforms[] = {ShearedScaled(), Affine(4.0f, 0, 0, 0, 0.25f, 0, 0, 0, 1.0f, {0, 0, 1}),
                                  Affine(1.0f, 1.5f, 0, 0, 1.0f, 0, 0, 0.8f, 0.5f)};
  for (const Matrix3x4& m : transforms) {
    HitScene scene;
    // A flat-shaded triangle: its corner normals are its object-space
    // face normal.
    const Vec3 p0 = {-1, -1, 0}, p1 = {2, -1, 0.6f}, p2 = {-1, 2, 0.3f};
    const Vec3 n = Normalized(Cross(Sub(p1, p0), Sub(p2, p0)));
    TriangleMesh mesh({{{p0, p1, p2}, {n, n, n}}}, 0, m, 0, 5);
    ParticleSet particles({SphereParticle{{0, 0, 0}, 0.5f, {0, 0, 0}, 0}},
                          Compose(Affine(1, 0, 0, 0, 1, 0, 0, 0, 1, {30, 0, 0}), m), 6);
    ASSERT_TRUE(scene.Add(mesh));
    ASSERT_TRUE(scene.Add(particles));
    const void* tree = scene.Build();
    ASSERT_NE(tree, nullptr);

    const Vec3 target = ApplyPoint(m, {0.0f, 0.0f, 0.2f});
    ShadingPoint t;
    ASSERT_TRUE(Shade(tree, MakeRay(Add(target, {0.3f, 0.2f, 5.0f}), {-0.3f, -0.2f, -5.0f}), &t));
    const ShadingContext& s = t.context;
    const Vec3 e1 = Sub(V3(s.vertices[1]), V3(s.vertices[0])), e2 = Sub(V3(s.vertices[2]), V3(s.vertices[0]));
    EXPECT_NEAR(Dot(s.shadingNormal, e1) / Length(e1), 0.0, 1e-5);
    EXPECT_NEAR(Dot(s.shadingNormal, e2) / Length(e2), 0.0, 1e-5);
    EXPECT_NEAR(std::fabs(Dot(s.shadingNormal, V3(s.geometricNormal))), 1.0, 1e-5);

    // The particle is an ellipsoid in world space: its normal must be
    // perpendicular to the steps between nearby hits on it.
    const Vec3 centre = ApplyPoint(m, {0, 0, 0});
    const Vec3 from = Add(Add(centre, {30, 0, 0}), {0.1f, 0.15f, 6.0f});
    const Vec3 at = Add(Add(centre, {30, 0, 0}), {0.1f, 0.05f, 0.0f});
    ShadingPoint q[3];
    const Vec3 nudges[3] = {{0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Shade(tree, MakeRay(from, Sub(Add(at, nudges[i]), from)), &q[i]));
    for (int i = 1; i < 3; ++i) {
      const Vec3 step = Sub(V3(q[i].context.position), V3(q[0].context.position));
      EXPECT_NEAR(Dot(q[0].context.shadingNormal, step) / Length(step), 0.0, 2e-2);
    }
    EXPECT_GT(Dot(q[0].context.shadingNormal, Sub(V3(q[0].context.position), Add(centre, {30, 0, 0}))), 0.0);
  }
}

TEST_F(PrimitiveSetup, MovingTriangleBlendsItsTwoSlices) {
  const Vec3 motion = {0.4f, -0.2f, 0.3f};
  std::vector<TriangleSpec> tris = TiltedTriangle();
  tris[0].motion = motion;
  TriangleMesh mesh(tris, 1, ShearedScaled(), kMaterial, 5, true);
  ASSERT_TRUE(scene_->Add(mesh));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  // Weight of slice A by ray time: 1 reads slice A alone, 0 slice B alone.
  const struct {
    float time, weightA;
  } cases[] = {{0.0f, 1.0f}, {0.25f, 0.5f}, {0.5f, 0.0f}, {0.8f, 0.0f}};
  for (const auto& c : cases) {
    const Vec3 local = Add(Add(Scale(tris[0].p[0], 0.3f), Add(Scale(tris[0].p[1], 0.3f), Scale(tris[0].p[2], 0.4f))),
                           Scale(motion, 1.0f - c.weightA));
    const Vec3 target = ApplyPoint(ShearedScaled(), local);
    const Vec3 origin = Add(target, {0.2f, 0.1f, 5.0f});
    ShadingPoint p;
    ASSERT_TRUE(Shade(tree, MakeRay(origin, Sub(target, origin), c.time), &p)) << c.time;
    EXPECT_EQ(p.hit.sliceWeight == 1.0f, c.weightA == 1.0f) << c.time;
    for (int k = 0; k < 3; ++k) {
      const Vec3 want = ApplyPoint(ShearedScaled(), Add(tris[0].p[k], Scale(motion, 1.0f - c.weightA)));
      for (int a = 0; a < 3; ++a) EXPECT_NEAR((&p.context.vertices[k].x)[a], want[a], 1e-4f) << c.time;
    }
    // The blended corners put the hit back on the ray, and the channel
    // (written from the unmoved corners) follows the blend too.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((&p.context.position.x)[a], target[a], 2e-4f) << c.time;
    const Vec3 uvw = ChannelAt(0, Sub(ApplyPoint(p.context.worldToObject, V3(p.context.position)),
                                      Scale(motion, 1.0f - c.weightA)));
    EXPECT_NEAR(p.context.uvw[0].x, uvw[0], 2e-4f) << c.time;
  }
}

// --- Particles and hair ------------------------------------------------------------------------

TEST_F(PrimitiveSetup, ParticleHitFrameAndChannels) {
  const Matrix3x4 m = ShearedScaled();
  ParticleSet set({SphereParticle{{0, 0, 0}, 0.5f, {0.25f, 0.5f, 0.75f}, kMaterial},
                   SphereParticle{{3, 0, 0}, 0.7f, {0.0f, 0.0f, 0.0f}, kMaterial}},
                  m, 6);
  ASSERT_TRUE(scene_->Add(set));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Vec3 centres[2] = {ApplyPoint(m, {0, 0, 0}), ApplyPoint(m, {3, 0, 0})};
  const Vec3 offsets[] = {{0.05f, 0.02f, 5.0f}, {-4.0f, 0.3f, 0.1f}, {0.2f, -3.0f, -2.0f}};
  for (int i = 0; i < 2; ++i)
    for (const Vec3& off : offsets) {
      ShadingPoint p;
      p.context.callerRecord = &p;
      p.context.auxiliaryIndex = 9;
      const Vec3 origin = Add(centres[i], off);
      const Vec3 d = Sub(centres[i], origin);
      ASSERT_TRUE(Shade(tree, MakeRay(origin, d), &p));
      const ShadingContext& c = p.context;
      ExpectOrthonormalFrame(c, "particle");
      EXPECT_EQ(c.objectId, int32_t(p.hit.primitiveIndex));
      EXPECT_EQ(c.objectIndex, c.objectId);
      EXPECT_EQ(c.materialNameId, 77);
      EXPECT_EQ(c.uvwChannelCount, 1);
      EXPECT_EQ(c.vertexCount, 0);
      EXPECT_EQ(c.callerRecord, nullptr);
      EXPECT_EQ(c.auxiliaryIndex, 0);
      EXPECT_EQ(c.auxiliaryWeight, 1.0f);
      EXPECT_GE(c.uvw[0].x, 0.0f);
      EXPECT_LE(c.uvw[0].x, 1.0f);
      EXPECT_GE(c.uvw[0].y, 0.0f);
      EXPECT_LE(c.uvw[0].y, 1.0f);
      const float* values = i == 0 ? set.slice.data[0].values : set.slice.data[1].values;
      EXPECT_EQ(c.uvw[1].x, values[0]);
      EXPECT_EQ(c.uvw[1].y, values[1]);
      EXPECT_EQ(c.uvw[1].z, values[2]);
      for (int k = 2; k < 8; ++k) EXPECT_EQ(c.uvw[k].x, 0.0f);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(c.uvwDerivatives[k].x, 0.0f);
      for (int k = 0; k < 4; ++k) EXPECT_EQ((&c.side.x)[k], 1.0f);
      EXPECT_EQ(c.localGeometricNormal.z, 1.0f);
      EXPECT_EQ(c.localGeometricNormal.x, 0.0f);
      EXPECT_GT(Dot(c.shadingNormal, Sub(V3(c.position), centres[i])), 0.0);
      const Vec3 out = InFrame(c, Scale(d, -1.0f));
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((&c.localOutgoing.x)[k], out[k], 1e-4f * float(Length(d)));
      EXPECT_EQ(std::memcmp(&c.positionDx, &c.position, sizeof(Float4)), 0);
      EXPECT_EQ(std::memcmp(&c.shadingNormalDy, &c.shadingNormal, sizeof(Float4)), 0);
    }
}

TEST_F(PrimitiveSetup, HairHitFrameAndStrandCoordinates) {
  // Stretched along the strand; rays down z stay unit length in its space.
  const Matrix3x4 m = Affine(1.5f, 0, 0, 0, 1, 0, 0, 0, 1, {1, 2, 3});
  // Along x from -1 to 1, radius 0.1, strand values 0.2 to 0.6.
  HairSet hair({Strand({-1, 0, 0}, {1, 0, 0}, 0.1f, 0.2f, 0.6f, kMaterial)}, m, 8);
  ASSERT_TRUE(scene_->Add(hair));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Vec3 axis = Normalized(ApplyDirection(m, {1, 0, 0}));
  struct Case {
    float x, across;  // object-space axis position, offset across the strand
    float fromZ;      // the ray comes down from above (+) or up from below (-)
  };
  const Case cases[] = {{0.3f, 0.0f, 5.0f},   {-0.5f, 0.0f, 5.0f}, {0.3f, 0.05f, 5.0f},
                        {0.3f, -0.05f, 5.0f}, {0.3f, 0.05f, -5.0f}, {0.3f, -0.05f, -5.0f}};
  float crossV[2][2] = {};  // by direction and sign of the offset
  for (const Case& k : cases) {
    const Vec3 onAxis = ApplyPoint(m, {k.x, 0, 0});
    const Vec3 origin = Add(onAxis, {0.0f, k.across, k.fromZ});
    ShadingPoint p;
    ASSERT_TRUE(Shade(tree, MakeRay(origin, {0, 0, k.fromZ > 0 ? -1.0f : 1.0f}), &p)) << k.x;
    const ShadingContext& c = p.context;
    ExpectOrthonormalFrame(c, "hair");
    EXPECT_EQ(c.objectId, int32_t(uint32_t(p.hit.hitKey >> 32)));
    EXPECT_EQ(c.uvwChannelCount, 2);
    EXPECT_EQ(c.vertexCount, 0);
    EXPECT_EQ(c.materialNameId, 77);
    // Along the strand: the start value to the end value.
    const float s = (k.x + 1.0f) * 0.5f;
    EXPECT_NEAR(c.uvw[0].x, 0.2f + 0.4f * s, 1e-3f) << k.x;
    // Across it: the centre at (0.5, 0.5); an offset of half the radius a
    // quarter away, on opposite sides for opposite offsets, the same for
    // rays from above and below.
    EXPECT_NEAR(c.uvw[1].x, 0.5f, 1e-3f) << k.x;
    if (k.across == 0.0f) {
      EXPECT_NEAR(c.uvw[1].y, 0.5f, 1e-3f) << k.x;
    } else {
      EXPECT_NEAR(std::fabs(c.uvw[1].y - 0.5f), 0.25f, 2e-3f) << k.across;
      crossV[k.fromZ > 0][k.across > 0] = c.uvw[1].y;
    }
    // The normal leaves the axis towards the hit and is across the strand.
    EXPECT_NEAR(Dot(c.shadingNormal, axis), 0.0, 1e-3) << k.x;
    EXPECT_GT(Dot(c.shadingNormal, Sub(V3(c.position), onAxis)), 0.0) << k.x;
    for (int i = 0; i < 4; ++i) EXPECT_EQ((&c.side.x)[i], 1.0f);
    EXPECT_EQ(c.localGeometricNormal.z, 1.0f);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(c.uvw[i].x, 0.0f);

    // A strand of radius 0 has its cross-section coordinate at the centre.
    float P[4][4];
    for (int i = 0; i < 4; ++i) {
      for (int a = 0; a < 3; ++a) P[i][a] = hair.slice.data[0].controlPoints[i][a];
      P[i][3] = 0.0f;
    }
    FurSegment thin{};
    ASSERT_TRUE(EncodeFurSegment(P, 0, 0, &thin));
    const FurSegment* ptr = &thin;
    std::memcpy(p.hit.primitiveB, &ptr, sizeof(ptr));
    std::memset(p.hit.primitiveA, 0, sizeof(p.hit.primitiveA));
    SetupShadingPoint(&p, static_cast<const Ray*>(nullptr));
    EXPECT_EQ(p.context.uvw[1].x, 0.5f);
    EXPECT_EQ(p.context.uvw[1].y, 0.5f);
  }
  for (int down = 0; down < 2; ++down) EXPECT_NEAR(crossV[down][0] + crossV[down][1], 1.0f, 2e-3f) << down;
  EXPECT_NEAR(crossV[0][1], crossV[1][1], 2e-3f);
}

}  // namespace
