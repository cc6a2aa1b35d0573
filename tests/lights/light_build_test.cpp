// The light build end to end for the kinds the compiler makes (sphere,
// disc, emissive volume): records, shared blocks, placement, keys and
// switches, the finish, and lights that cannot be compiled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightRecords.h"
#include "VemoTracer/lights/RenderState.h"
#include "shared/records/LightDescription.h"
#include "shared/records/RenderSettings.h"
#include "tests/accel/BuilderTestSupport.h"
#include "tests/lights/LightHarness.h"
#include "tests/lights/TestLights.h"
#include "tests/util/TempFolder.h"

namespace {

using lighttest::Oracle;

struct Frame {
  RenderSettings saved = gSettings;
  FrameContext savedFrame = gFrame;
  Frame() {
    gSettings.MinPointLightDiameter = 0.2f;
    gSettings.MetricToSceneUnitsFactor = 2.0f;
    gSettings.MaxThreads = 2;
    gFrame.SpectralMode = 0;
    gFrame.ShutterOpen = 0.0f, gFrame.ShutterClose = 1.0f;
  }
  ~Frame() {
    gSettings = saved;
    gFrame = savedFrame;
  }
};

using Light = lightharness::HostLight;

Light Sphere(float radius, float falloff, float hotspot, std::vector<TrackOpRecord> ops) {
  Light l;
  auto d = ReadLightDesc<LightDescSphere>(l.Desc);
  d.head.kind = 1;
  InitConstantCurve(d.radius, radius);
  InitConstantCurve(d.head.falloffAngle, falloff);
  InitConstantCurve(d.head.hotspotAngle, hotspot);
  d.head.projectorTexmap = 3;
  d.iesMode = 1;
  WriteLightDesc(l.Desc, d);
  l.SetOps(std::move(ops));
  return l;
}

const uint8_t* RecordOfType(const RenderState& rs, LightType type, uint32_t n = 0) {
  for (uint32_t i = 0; i < rs.LightCount(); ++i)
    if (rs.Lights()[i].type == uint8_t(type) && n-- == 0) return rs.Record(rs.Lights()[i]);
  return nullptr;
}

// Cone conversion, radius floor, projector and colour scaling of the
// sphere record, with its frame from a static track.
TEST(LightBuild, SphereRecordsByTheCompileRules) {
  Frame frame;
  constexpr float kPi = 3.14159265f;
  const struct {
    float radius, falloff, hotspot;
    float cosOuter, cosInner, projectorScale, colourScale, radiusWant;
    int32_t projector;
  } cases[] = {
      {0.0f, 2 * kPi, 2 * kPi, -1.0f, -1.0f, 0.0f, 1.0f, 0.1f, -1},                     // no cone, floor radius
      {0.5f, kPi, kPi, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, -1},                                 // hemisphere: not scaled
      {0.5f, 3.0f, 3.0f, std::cos(1.5f), std::cos(1.5f), 0.0709f, 4.0f / (1 - std::cos(1.5f)), 0.5f, 3},
      {0.5f, 1.0f, 0.5f, std::cos(0.5f), std::cos(0.25f), 0.0f, 4.0f / (1 - std::cos(0.25f)), 0.5f, 3},
  };
  for (const auto& c : cases) {
    RenderState rs;
    rs.Reset(16, 16);
    Light l = Sphere(c.radius, c.falloff, c.hotspot, {buildtest::VecRec(13, 1, 2, 3)});
    ASSERT_EQ(rs.QueueLight(&l, Oracle()), 0);
    ASSERT_EQ(rs.BuildLights(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(rs.LightCount(), 1u);
    SphereLightRecord r;
    std::memcpy(&r, rs.Record(rs.Lights()[0]), sizeof(r));
    SCOPED_TRACE(c.falloff);
    EXPECT_NEAR(r.cosOuter, c.cosOuter, 1e-6f);
    EXPECT_NEAR(r.cosInner, c.cosInner, 1e-6f);
    EXPECT_FLOAT_EQ(r.radius, c.radiusWant);
    EXPECT_EQ(r.projectorTexmap, c.projector);
    if (c.projector >= 0 && c.projectorScale > 0) {
      EXPECT_NEAR(r.projectorScale, c.projectorScale, 1e-4f);
    }
    EXPECT_NEAR(r.colour[0], c.colourScale, 1e-4f * c.colourScale);
    EXPECT_EQ(r.trackIndex, -1);
    EXPECT_FLOAT_EQ(r.position[0], 1.0f);
    EXPECT_FLOAT_EQ(r.position[2], 3.0f);
    EXPECT_FLOAT_EQ(r.axis[2], -1.0f);
    EXPECT_FLOAT_EQ(r.axisX[0], -1.0f);
    EXPECT_FLOAT_EQ(r.axisY[1], -1.0f);
    EXPECT_EQ(r.iesIndex, -1);
    EXPECT_EQ(r.spectrumIndex, -1);
    const LightEntry& e = rs.Lights()[0];
    EXPECT_EQ(e.key, uint64_t(LightKeyOfDataIndex(e.dataIndex)));
    EXPECT_EQ(e.rayKindWeights[10], 0.0f);  // samplingWeightConst defaults to 0
  }
}

// Placement: emissive triangles, spheres, ..., discs, volumes in that
// order of data units; keys; switch bits; shared blocks; the finish.
TEST(LightBuild, PlacementKeysSwitchesAndSharedBlocks) {
  Frame frame;
  testutil::TempFolder folder;
  {
    std::ofstream out(folder.File("a.ies"));
    out << "IESNA:LM-63-2002\nTILT=NONE\n1 1000 1 3 1 1 2 0 0 0 1 1 10\n0 45 90\n0\n100 80 20\n";
  }
  const std::u16string path = folder.File16("a.ies");
  RenderState rs;
  rs.Reset(16, 16);
  std::vector<Light> lights;
  // Two moving spheres with identical tracks and one IES file, a static one.
  for (int i = 0; i < 3; ++i) {
    Light l = Sphere(0.3f, 2 * 3.14159265f, 2 * 3.14159265f, i < 2 ? std::vector<TrackOpRecord>{buildtest::Linear(7, 0, 5)}
                                                                      : std::vector<TrackOpRecord>{});
    auto d = ReadLightDesc<LightDescSphere>(l.Desc);
    d.iesMode = 2;
    std::memcpy(d.iesPath, path.c_str(), (path.size() + 1) * 2);
    d.head.visibleToCamera = 1, d.head.visibleInReflections = 0, d.head.ris = 1;
    WriteLightDesc(l.Desc, d);
    lights.push_back(std::move(l));
  }
  Light disc;
  {
    auto d = ReadLightDesc<LightDescDisc>(disc.Desc);
    d.head.kind = 2;
    InitConstantCurve(d.radius, 0.5f);
    d.twoSided = 0;
    d.iesMode = 1;
    WriteLightDesc(disc.Desc, d);
  }
  Light volume;
  {
    LightDescVolume v{};
    v.kind = 11;
    static const int material = 0;
    v.material = &material;
    v.objectId = 77;
    v.emits = 1;
    v.boxMax[0] = 2, v.boxMax[1] = 4, v.boxMax[2] = 0;  // flat in z
    WriteLightDesc(volume.Desc, v);
  }
  for (Light& l : lights) ASSERT_EQ(rs.QueueLight(&l, Oracle()), 0);
  ASSERT_EQ(rs.QueueLight(&disc, Oracle()), 0);
  ASSERT_EQ(rs.QueueLight(&volume, Oracle()), 0);
  ASSERT_EQ(rs.BuildLights(nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(rs.LightCount(), 5u);

  SphereLightRecord s[3];
  for (int i = 0; i < 3; ++i) std::memcpy(&s[i], RecordOfType(rs, LightType::Sphere, uint32_t(i)), sizeof(s[i]));
  int moving = 0;
  int32_t track = -1;
  for (const SphereLightRecord& r : s) {
    EXPECT_EQ(r.iesIndex, s[0].iesIndex);  // one block for one file
    EXPECT_GE(r.iesIndex, 0);
    if (r.trackIndex >= 0) {
      ++moving;
      if (track >= 0) {
        EXPECT_EQ(r.trackIndex, track);  // identical tracks share a block
      }
      track = r.trackIndex;
    }
  }
  EXPECT_EQ(moving, 2);
  for (uint32_t i = 0; i < rs.LightCount(); ++i) {
    const LightEntry& e = rs.Lights()[i];
    switch (LightType(e.type)) {
      case LightType::Sphere:
        EXPECT_EQ(e.switches & 0x37, lightswitch::kVisibleToCamera | lightswitch::kVisibleInRefractions | lightswitch::kRis)
            << e.switches;
        EXPECT_TRUE(e.switches & lightswitch::kPreciseMediumPlacement);
        break;
      case LightType::Disc:
        EXPECT_TRUE(e.switches & lightswitch::kOneSided);
        break;
      case LightType::Volume: {
        EXPECT_EQ(e.key, 77u);
        EXPECT_EQ(e.switches & 0xF, lightswitch::kPreciseMediumPlacement);
        VolumeLightRecord v;
        std::memcpy(&v, rs.Record(e), sizeof(v));
        EXPECT_EQ(v.volume, 0.0f);
        EXPECT_EQ(v.inverseVolume, 0.0f);  // flat: no infinity
        EXPECT_EQ(v.inverseExtent[2], 0.0f);
        EXPECT_FLOAT_EQ(v.inverseExtent[0], 0.5f);
        for (float w : e.rayKindWeights) EXPECT_EQ(w, 1.0f);
        break;
      }
      default:
        ADD_FAILURE() << int(e.type);
    }
    if (i) {
      EXPECT_LT(rs.Lights()[i - 1].key, e.key);
    }
  }
  // Spheres before discs before volumes in the data units.
  const uint32_t firstDisc = uint32_t((RecordOfType(rs, LightType::Disc) - RecordOfType(rs, LightType::Sphere)) / 64);
  EXPECT_EQ(firstDisc, 6u);

  ASSERT_EQ(rs.FinishLightBuild(), 0);
  double power = 0, weight = 0;
  for (uint32_t i = 0; i < rs.LightCount(); ++i) power += rs.Lights()[i].primaryPower, weight += rs.Lights()[i].primaryWeight;
  EXPECT_NEAR(power, 1.0, 1e-6);
  EXPECT_NEAR(weight, 1.0, 1e-6);
  for (uint32_t i = 0; i < rs.KeyPairCount(); ++i) {
    const LightKeyPair p = rs.KeyPairs()[i];
    EXPECT_EQ(uint32_t(rs.Lights()[p.lightIndex].key), p.key);
    if (i) {
      EXPECT_LE(rs.KeyPairs()[i - 1].key, p.key);
    }
  }
}

// A light that cannot be compiled is left out with a level; the others
// still make the table.
TEST(LightBuild, OtherLightsCompileOnAfterAFailure) {
  Frame frame;
  RenderState rs;
  rs.Reset(16, 16);
  Light good = Sphere(0.5f, 1.0f, 1.0f, {});
  Light missingIes = Sphere(0.5f, 1.0f, 1.0f, {});
  auto d = ReadLightDesc<LightDescSphere>(missingIes.Desc);
  d.iesMode = 2;
  const std::u16string path = u"/nonexistent/folder/profile.ies";
  std::memcpy(d.iesPath, path.c_str(), (path.size() + 1) * 2);
  WriteLightDesc(missingIes.Desc, d);
  Light spectralCurve = Sphere(0.5f, 1.0f, 1.0f, {});
  auto c = ReadLightDesc<LightDescSphere>(spectralCurve.Desc);
  c.head.colourMode = 3;  // a curve outside spectral mode is refused
  WriteLightDesc(spectralCurve.Desc, c);
  Light volumeWithoutMaterial;
  std::memset(static_cast<void*>(&volumeWithoutMaterial.Desc), 0, sizeof(volumeWithoutMaterial.Desc));
  volumeWithoutMaterial.Desc.Kind = 11;
  for (Light* l : {&good, &missingIes, &spectralCurve, &volumeWithoutMaterial}) ASSERT_EQ(rs.QueueLight(l, Oracle()), 0);
  EXPECT_EQ(rs.BuildLights(nullptr, nullptr, nullptr), 3);
  ASSERT_EQ(rs.LightCount(), 1u);
  SphereLightRecord r;
  std::memcpy(&r, rs.Record(rs.Lights()[0]), sizeof(r));
  EXPECT_EQ(r.iesIndex, -1);
  EXPECT_GT(r.colour[0], 0.0f);
  EXPECT_EQ(rs.PendingCount(), 0);
  EXPECT_EQ(rs.FinishLightBuild(), 0);
  // An empty build leaves an empty table that answers no light.
  RenderState empty;
  EXPECT_EQ(empty.BuildLights(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(empty.FinishLightBuild(), 0);
  EXPECT_EQ(empty.FindLightByKey(3), kLightIdNone);
  EXPECT_TRUE(empty.Primary().Empty());
}

}  // namespace

namespace {

// The power pass: colour sums, halved for two-sided flat lights, and the
// selection group from the two emission switches.
TEST(LightBuild, PowerPassReadsColourSidesAndEmissionSwitches) {
  Frame frame;
  const struct {
    int32_t kind;
    uint8_t twoSided, emitsLight, emitsCaustics;
    float power;
    int8_t group;
    float imagePower;
  } cases[] = {{1, 0, 1, 1, 3.0f, 0, 3.0f},   {2, 1, 1, 1, 1.5f, 0, 1.5f}, {2, 0, 1, 1, 3.0f, 0, 3.0f},
               {1, 0, 1, 0, 3.0f, -1, 0.0f},  {1, 0, 0, 1, 3.0f, 1, 3.0f}, {2, 0, 0, 0, 3.0f, 0, 3.0f}};
  for (const auto& c : cases) {
    RenderState rs;
    rs.Reset(16, 16);
    Light l = Sphere(0.5f, 2 * 3.14159265f, 2 * 3.14159265f, {});
    if (c.kind == 2) {
      auto d = ReadLightDesc<LightDescDisc>(l.Desc);
      d.head.kind = 2;
      InitConstantCurve(d.radius, 0.5f);
      d.twoSided = c.twoSided;
      d.iesMode = 1;
      WriteLightDesc(l.Desc, d);
    }
    auto h = ReadLightDesc<LightDescHead>(l.Desc);
    h.emitsLight = c.emitsLight, h.emitsCaustics = c.emitsCaustics;
    WriteLightDesc(l.Desc, h);
    ASSERT_EQ(rs.QueueLight(&l, Oracle()), 0);
    ASSERT_EQ(rs.BuildLights(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(rs.LightCount(), 1u);
    const LightEntry& e = rs.Lights()[0];
    SCOPED_TRACE(::testing::Message() << c.kind << " " << int(c.twoSided) << int(c.emitsLight) << int(c.emitsCaustics));
    EXPECT_FLOAT_EQ(e.primaryPower, c.power);
    EXPECT_EQ(e.selectionGroup, c.group);
    EXPECT_FLOAT_EQ(e.imagePower, c.imagePower);
  }
}

}  // namespace
