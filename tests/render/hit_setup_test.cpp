// The ray cast into a shading point and the common set-up, on small scenes
// made by the landed builders: what a miss and an empty scene leave, the
// material and light identity of a hit, the instance inverse, the light
// branch, the dispatch by hit kind and the camera-ray form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/HitSetup.h"
#include "VemoTracer/util/TransformTrack.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"

namespace {

using namespace hitscene;

// A feature the library hands out for the test's material ids.
// A material that reads maps and wants the differential points.
class TestFeature : public FakeFeature {
 public:
  bool IsTextured() const override { return true; }
  bool NeedsHitDifferentials() const override { return true; }
};

constexpr int32_t kMaterial = 7;
constexpr int32_t kMeshObject = 31;

// The identity within `tol`, relative to the larger of 1 and the entry.
void ExpectIdentity(const Matrix3x4& m, float tol, const char* what) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.m[i][j], i == j ? 1.0f : 0.0f, tol) << what << " [" << i << "][" << j << "]";
}

bool Finite(const Matrix3x4& m) {
  for (const auto& row : m.m)
    for (float v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

// A point whose every field a set-up might write holds a marker first.
void FillWithMarkers(ShadingPoint* p) {
  std::memset(static_cast<void*>(p), 0x5A, sizeof(*p));
}

// --- Instance inverse -------------------------------------------------------------

TEST(InstanceInverse, InvertibleTransformsGiveTheExactInverse) {
  struct Case {
    const char* name;
    Matrix3x4 worldToObject;
  };
  const Case cases[] = {
      {"translation", Affine(1, 0, 0, 0, 1, 0, 0, 0, 1, {3, -2, 5})},
      {"rotation and non-uniform scale", Compose(Affine(3, 0, 0, 0, 0.25f, 0, 0, 0, 1.5f), Rotation(1.1f, 0))},
      {"shear", ShearedScaled()},
      {"mirror with shear", Affine(-1.5f, 0.7f, 0.2f, 0.3f, 2.0f, -0.9f, 0.0f, 0.4f, 0.8f, {-4, 1, 0.5f})},
      {"strong anisotropy", Affine(1e-3f, 0, 0, 0, 1, 0, 0, 0, 1e3f, {1, 2, 3})},
  };
  for (const Case& c : cases) {
    const Matrix3x4 inv = InvertInstanceTransform(c.worldToObject);
    ExpectIdentity(Compose(inv, c.worldToObject), 2e-5f, c.name);
    ExpectIdentity(Compose(c.worldToObject, inv), 2e-5f, c.name);
  }
}

TEST(InstanceInverse, SingularOrOverflowingTransformsStayFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Matrix3x4 worldToObject;
    bool columnRule;  // the result is the per-column rule exactly
  };
  const Case cases[] = {
      {"flattened axis", Affine(1, 0, 0, 0, 1, 0, 0, 0, 0, {1, 2, 3}), true},
      {"column below 2^-20", Affine(2, 0, 0, 0, 1e-4f, 0, 0, 0, 1e-4f, {1, 2, 3}), false},
      {"rotated flat", Compose(Rotation(0.7f, 1), Affine(1, 0, 0, 0, 1, 0, 0, 0, 0)), true},
      {"all zero", Affine(0, 0, 0, 0, 0, 0, 0, 0, 0, {5, 5, 5}), true},
      {"rank one", Affine(1, 2, 3, 2, 4, 6, 3, 6, 9), true},
      {"inverse translation overflows", Affine(1e-30f, 0, 0, 0, 1, 0, 0, 0, 1, {1e10f, 0, 0}), false},
      {"NaN entry", Affine(nan, 0, 0, 0, 1, 0, 0, 0, 1), false},
  };
  for (const Case& c : cases) {
    const Matrix3x4 inv = InvertInstanceTransform(c.worldToObject);
    EXPECT_TRUE(Finite(inv)) << c.name;
    if (c.columnRule) {
      const Matrix3x4 rule = InvertRotationScale(c.worldToObject);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(inv.m[i][j], rule.m[i][j]) << c.name;
    }
  }
  // A column shorter than 2^-20 is no reason to give up the exact inverse.
  const Matrix3x4 small = Affine(2, 0, 0, 0, 1e-4f, 0, 0, 0, 1e-4f, {1, 2, 3});
  ExpectIdentity(Compose(small, InvertInstanceTransform(small)), 1e-5f, "small columns");
}

// --- Ray cast ----------------------------------------------------------------------------

// One triangle in the plane z = 0 of its object space, under a sheared,
// non-uniformly scaled instance; flat shaded with the object-space normal.
class HitSetupScene : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<HitScene>();
    objectToWorld_ = ShearedScaled();
    const Vec3 n = {0, 0, 1};
    mesh_ = std::make_unique<TriangleMesh>(
        std::vector<TriangleSpec>{{{{-1, -1, 0}, {2, -1, 0}, {-1, 2, 0}}, {n, n, n}}}, 2, objectToWorld_, kMaterial,
        kMeshObject);
    ASSERT_TRUE(scene_->Add(*mesh_));
    feature_ = new TestFeature;
    ASSERT_TRUE(scene_->Library().SetFeature(kMaterial, feature_));
  }

  // A world ray from above the object point (x, y, 0) straight at it.
  Ray RayAt(float x, float y, float height = 3.0f) const {
    const Vec3 target = ApplyPoint(objectToWorld_, {x, y, 0});
    const Vec3 origin = ApplyPoint(objectToWorld_, {x + 0.2f, y - 0.1f, height});
    return MakeRay(origin, Sub(target, origin));
  }

  std::unique_ptr<HitScene> scene_;
  Matrix3x4 objectToWorld_;
  std::unique_ptr<TriangleMesh> mesh_;
  TestFeature* feature_ = nullptr;  // owned by the library
};

void ExpectMissRecord(const ShadingPoint& p, const Ray& ray, const char* what) {
  EXPECT_EQ(p.context.hitDistance, 1e30f) << what;
  EXPECT_EQ(p.material, nullptr) << what;
  EXPECT_EQ(p.lightIndex, -1) << what;
  const float pos[3] = {p.context.position.x, p.context.position.y, p.context.position.z};
  const float dir[3] = {p.context.rayDirection.x, p.context.rayDirection.y, p.context.rayDirection.z};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(dir[k], ray.direction[k]) << what;
    EXPECT_EQ(pos[k], ray.origin[k] + 1e30f * ray.direction[k]) << what;
  }
  EXPECT_EQ(p.context.rayDirection.w, 0.0f) << what;
  EXPECT_EQ(p.context.position.w, 1.0f) << what;
}

TEST_F(HitSetupScene, MissAndEmptySceneLeaveTheMissRecord) {
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  Ray away = RayAt(0.0f, 0.0f);
  for (int k = 0; k < 3; ++k) away.direction[k] = -away.direction[k];
  away.direction[3] = 123.0f;  // ignored by the traversal, and by the miss record

  SceneTreeHeader kindless{};
  SceneTreeHeader outside{};
  outside.TreeType = 7;
  SceneTreeHeader negative{};
  negative.TreeType = -3;
  struct Case {
    const char* name;
    const void* tree;
    Ray ray;
  };
  const Case cases[] = {
      {"miss", tree, away},
      {"no scene", nullptr, RayAt(0.0f, 0.0f)},
      {"tree type 0", &kindless, RayAt(0.0f, 0.0f)},
      {"tree type 7", &outside, RayAt(0.0f, 0.0f)},
      {"tree type -3", &negative, RayAt(0.0f, 0.0f)},
  };
  for (const Case& c : cases) {
    ShadingPoint p;
    FillWithMarkers(&p);
    EXPECT_NE(Cast(c.tree, c.ray, &p), 1) << c.name;
    ExpectMissRecord(p, c.ray, c.name);
  }
}

TEST_F(HitSetupScene, SurfaceHitCarriesMaterialAndInstance) {
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Ray ray = RayAt(0.25f, 0.5f);
  ShadingPoint p;
  FillWithMarkers(&p);
  ASSERT_EQ(Cast(tree, ray, &p), 1);
  EXPECT_EQ(p.material, feature_);
  EXPECT_EQ(p.lightIndex, -1);
  EXPECT_NEAR(p.context.hitDistance, 1.0f, 1e-5f);
  const Vec3 target = ApplyPoint(objectToWorld_, {0.25f, 0.5f, 0});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((&p.context.position.x)[k], target[k], 1e-4f);

  // Screen fields of an earlier camera-ray set-up are cleared.
  p.context.screenPosition[0] = 3.0f;
  p.context.pixel[1] = 9;
  EXPECT_EQ(SetupShadingPoint(&p, &ray), 1);
  const ShadingContext& c = p.context;
  EXPECT_EQ(c.screenPosition[0], 0.0f);
  EXPECT_EQ(c.pixel[1], 0);
  EXPECT_EQ(c.materialNameId, 0);
  EXPECT_EQ(c.modelIndex, kMeshObject);
  EXPECT_EQ(c.hitKey[0], int32_t(uint32_t(p.hit.hitKey)));
  EXPECT_EQ(c.hitKey[1], int32_t(uint32_t(p.hit.hitKey >> 32)));
  EXPECT_EQ(c.objectId, c.hitKey[0]);
  EXPECT_EQ(c.objectIndex, c.hitKey[0]);
  EXPECT_EQ(c.groupIndex, int32_t(p.hit.instanceWord));
  EXPECT_EQ(c.instanceColor.x, p.hit.instanceP[0]);
  EXPECT_EQ(c.instanceUvw.y, p.hit.instanceQ[1]);
  EXPECT_EQ(std::memcmp(&c.worldToObject, p.hit.instanceTransform, sizeof(c.worldToObject)), 0);
  // The set-up's object-to-world is the instance's own transform again.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(c.objectToWorld.m[i][j], objectToWorld_.m[i][j], 2e-5f);
  ExpectIdentity(Compose(c.objectToWorld, c.worldToObject), 2e-5f, "scene instance");
  // The corners in world space, and the hit on the plane they span.
  const Vec3 corners[3] = {{-1, -1, 0}, {2, -1, 0}, {-1, 2, 0}};
  for (int k = 0; k < 3; ++k) {
    const Vec3 w = ApplyPoint(objectToWorld_, corners[k]);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((&c.vertices[k].x)[a], w[a], 1e-4f);
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((&c.position.x)[k], target[k], 1e-4f);
}

TEST_F(HitSetupScene, LightHitKeepsNoMaterialAndTheFormerFrame) {
  const int32_t light = scene_->AddLight({20, 0, 0}, 1.0f, HitKind::LightBlocking, -1.0f, 90);
  // The light's index is also a material id the library holds: a light hit
  // must not take it.
  ASSERT_TRUE(scene_->Library().SetFeature(light, new TestFeature));
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Ray ray = MakeRay({14, 0.3f, 0.2f}, {2, 0, 0});
  ShadingPoint p;
  FillWithMarkers(&p);
  ASSERT_EQ(Cast(tree, ray, &p), 1);
  EXPECT_EQ(p.material, nullptr);
  EXPECT_EQ(p.lightIndex, -1);  // the set-up names the light
  EXPECT_EQ(HitKindBit(p.hit.hitKind), HitKindBit(HitKind::LightBlocking));

  const ShadingContext before = p.context;
  EXPECT_EQ(SetupShadingPoint(&p, &ray), 1);
  const ShadingContext& c = p.context;
  EXPECT_EQ(p.lightIndex, light);
  EXPECT_EQ(p.material, nullptr);
  EXPECT_EQ(c.objectId, light);
  EXPECT_EQ(c.objectIndex, light);
  EXPECT_EQ(c.uvwChannelCount, 0);
  EXPECT_EQ(c.uvwChannelOverride, -1);
  EXPECT_EQ(c.vertexCount, 0);
  EXPECT_EQ(c.filterOverride, kNoTextureOverride);
  EXPECT_EQ(c.tilingOverride, kNoTextureOverride);
  for (int k = 0; k < 4; ++k) EXPECT_EQ((&c.side.x)[k], -1.0f);
  // The ray direction in the light's space (a translation keeps it).
  EXPECT_EQ(c.localOutgoing.x, 2.0f);
  EXPECT_EQ(c.localOutgoing.y, 0.0f);
  EXPECT_EQ(c.localOutgoing.w, 0.0f);
  // Frame, normals and channels keep what they held.
  EXPECT_EQ(std::memcmp(&c.shadingFrame, &before.shadingFrame, sizeof(c.shadingFrame)), 0);
  EXPECT_EQ(std::memcmp(&c.normal, &before.normal, sizeof(c.normal)), 0);
  EXPECT_EQ(std::memcmp(&c.shadingNormal, &before.shadingNormal, sizeof(c.shadingNormal)), 0);
  EXPECT_EQ(std::memcmp(c.uvw, before.uvw, sizeof(c.uvw)), 0);
}

TEST_F(HitSetupScene, LightBranchTakesTheRayIntoTheLightsSpace) {
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  ShadingPoint p;
  ASSERT_EQ(Cast(tree, RayAt(0.0f, 0.0f), &p), 1);
  // A passing light's hit under a rotating instance, made from the surface
  // hit's record.
  p.hit.hitKind = HitKind::LightPassing;
  p.hit.material = 4;
  p.hit.side = 1.0f;
  const Matrix3x4 rot = Rotation(0.5f, 2);
  std::memcpy(p.hit.instanceTransform, &rot, sizeof(rot));
  p.context.rayDirection = {1.0f, 2.0f, -0.5f, 0.0f};
  EXPECT_EQ(SetupShadingPointVariant(&p, static_cast<const Ray*>(nullptr)), 1);
  const Vec3 expected = ApplyDirection(rot, {1.0f, 2.0f, -0.5f});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((&p.context.localOutgoing.x)[k], expected[k], 1e-6f);
  EXPECT_EQ(p.lightIndex, 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ((&p.context.side.x)[k], 1.0f);
}

// --- Dispatch -------------------------------------------------------------------------------

TEST_F(HitSetupScene, HitKindsChooseTheirPart) {
  ParticleSet particles({SphereParticle{{0, 0, 0}, 0.5f, {0.1f, 0.2f, 0.3f}, kMaterial}},
                        Affine(1, 0, 0, 0, 1, 0, 0, 0, 1, {0, 10, 0}), 40);
  HairSet hair({Strand({-1, 0, 0}, {1, 0, 0}, 0.1f, 0.0f, 1.0f)}, Affine(1, 0, 0, 0, 1, 0, 0, 0, 1, {0, -10, 0}), 41);
  ASSERT_TRUE(scene_->Add(particles));
  ASSERT_TRUE(scene_->Add(hair));
  scene_->AddLight({20, 0, 0}, 1.0f, HitKind::LightPassing, 1.0f, 90);
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Ray toTriangle = RayAt(0.0f, 0.0f);
  const Ray toParticle = MakeRay({0, 10, 5}, {0, 0, -1});
  const Ray toHair = MakeRay({0.3f, -10, 5}, {0, 0, -1});
  const Ray toLight = MakeRay({14, 0, 0}, {1, 0, 0});

  enum class Part { Triangle, Light, Particle, Hair };
  struct Case {
    const char* name;
    const Ray* ray;
    uint32_t kind;  // 0: as the traversal reported it
    Part part;
  };
  const uint32_t tri = HitKindBit(HitKind::Triangle), passing = HitKindBit(HitKind::LightPassing),
                 blocking = HitKindBit(HitKind::LightBlocking), sphere = HitKindBit(HitKind::Sphere),
                 strand = HitKindBit(HitKind::Hair);
  const Case cases[] = {
      {"triangle", &toTriangle, 0, Part::Triangle},
      {"triangle with a light bit", &toTriangle, tri | blocking, Part::Triangle},
      {"triangle with every bit", &toTriangle, tri | passing | blocking | sphere | strand, Part::Triangle},
      {"no bit", &toTriangle, 0x10000, Part::Triangle},
      {"light", &toLight, 0, Part::Light},
      {"particle", &toParticle, 0, Part::Particle},
      {"particle with the hair bit", &toParticle, sphere | strand, Part::Particle},
      {"hair", &toHair, 0, Part::Hair},
  };
  for (const Case& c : cases) {
    ShadingPoint p;
    FillWithMarkers(&p);
    ASSERT_EQ(Cast(tree, *c.ray, &p), 1) << c.name;
    if (c.kind == 0x10000) p.hit.hitKind = HitKind(0);
    else if (c.kind) p.hit.hitKind = HitKind(uint16_t(c.kind));
    EXPECT_EQ(SetupShadingPoint(&p, c.ray), 1) << c.name;
    switch (c.part) {
      case Part::Triangle:
        EXPECT_EQ(p.context.vertexCount, 3) << c.name;
        EXPECT_EQ(p.context.uvwChannelCount, 2) << c.name;
        EXPECT_EQ(p.lightIndex, -1) << c.name;
        break;
      case Part::Light:
        EXPECT_EQ(p.lightIndex, 0) << c.name;
        EXPECT_EQ(p.context.uvwChannelCount, 0) << c.name;
        break;
      case Part::Particle:
        EXPECT_EQ(p.context.uvwChannelCount, 1) << c.name;
        EXPECT_EQ(p.context.uvw[1].y, 0.2f) << c.name;
        break;
      case Part::Hair:
        EXPECT_EQ(p.context.uvwChannelCount, 2) << c.name;
        EXPECT_EQ(p.context.vertexCount, 0) << c.name;
        break;
    }
  }
}

TEST_F(HitSetupScene, HitWithoutGeometryEndsTheBranch) {
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  for (uint32_t kind : {HitKindBit(HitKind::Triangle), HitKindBit(HitKind::Hair)}) {
    ShadingPoint p;
    ASSERT_EQ(Cast(tree, RayAt(0.0f, 0.0f), &p), 1);
    p.hit.hitKind = HitKind(uint16_t(kind));
    std::memset(p.hit.primitiveB, 0, sizeof(p.hit.primitiveB));
    EXPECT_EQ(SetupShadingPoint(&p, static_cast<const Ray*>(nullptr)), 0) << kind;
    for (const Float4& v : {p.context.side, p.context.shadingNormal, p.context.normal, p.context.geometricNormal})
      EXPECT_TRUE(v.x == 0.0f && v.y == 0.0f && v.z == 0.0f && v.w == 0.0f) << kind;
    EXPECT_EQ(p.context.uvwChannelCount, 0) << kind;
  }
}

// --- Camera rays ------------------------------------------------------------------------------

TEST_F(HitSetupScene, BatchRayFormCopiesFilmPositionAndDifferentials) {
  const void* tree = scene_->Build();
  ASSERT_NE(tree, nullptr);
  const Ray ray = RayAt(0.0f, 0.25f);
  CameraRay cam;
  for (int k = 0; k < 4; ++k) {
    cam.origin[k] = ray.origin[k];
    cam.direction[k] = k < 3 ? ray.direction[k] : 0.0f;
    cam.diffOriginX[k] = cam.diffOriginY[k] = ray.origin[k];
    cam.diffDirectionX[k] = cam.direction[k] + (k == 0 ? 0.01f : 0.0f);
    cam.diffDirectionY[k] = cam.direction[k] + (k == 1 ? 0.01f : 0.0f);
  }
  cam.filmU = 0.375f;
  cam.filmV = 0.625f;
  cam.pixelCol = 17;
  cam.pixelRow = 23;

  ShadingPoint p;
  ASSERT_EQ(Cast(tree, ray, &p), 1);
  EXPECT_EQ(SetupShadingPointFromBatchRay(&p, &cam), 1);
  EXPECT_EQ(p.context.screenPosition[0], 0.375f);
  EXPECT_EQ(p.context.screenPosition[1], 0.625f);
  EXPECT_EQ(p.context.pixel[0], 17);
  EXPECT_EQ(p.context.pixel[1], 23);
  // The camera ray's differentials reach the derivatives.
  EXPECT_NE(p.context.uvwDerivatives[0].x, 0.0f);
  EXPECT_NE(p.context.uvwDerivatives[0].w, 0.0f);

  // The plain ray has no differentials: zero derivatives, no screen fields.
  EXPECT_EQ(SetupShadingPoint(&p, &ray), 1);
  EXPECT_EQ(p.context.screenPosition[0], 0.0f);
  EXPECT_EQ(p.context.pixel[0], 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ((&p.context.uvwDerivatives[0].x)[k], 0.0f);
}

}  // namespace
