#include "VemoTracer/render/Accumulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using namespace PathFlag;

struct Lanes {
  float f[8];
};

Spectrum8 S(const Lanes& l) { return Spectrum8::LoadU(l.f); }

void ExpectLanes(const Spectrum8& got, const Lanes& want, const char* what) {
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(got[i], want.f[i]) << what << " lane " << i;
}

// A render element as the settings describe it; the film turns it into its
// channel record.
struct Element {
  int32_t type = AovChannelType::XYZ;
  uint32_t lobes = 0;  // PathFlag bits of the component switches
  uint32_t deny = 0;
  uint32_t include = 0;
  uint32_t exclude = 0;
  uint8_t primary = 1;
  uint8_t caustic = 0;
};

AovChannel Record(const Element& e) {
  AovChannel r{};
  r.type = e.type;
  r.IncludeID = e.include;
  r.ExcludeID = e.exclude;
  r.ChannelEnabled = 1;
  r.Diffuse = (e.lobes & Diffuse) != 0;
  r.Coat = (e.lobes & Coat) != 0;
  r.Reflection = (e.lobes & Reflection) != 0;
  r.Transmission = (e.lobes & Transmission) != 0;
  r.SSS = (e.lobes & SSS) != 0;
  r.Volumetric = (e.lobes & Volumetric) != 0;
  r.Other = (e.lobes & Other) != 0;
  r.DiffuseDeny = (e.deny & Diffuse) != 0;
  r.CoatDeny = (e.deny & Coat) != 0;
  r.ReflectionDeny = (e.deny & Reflection) != 0;
  r.TransmissionDeny = (e.deny & Transmission) != 0;
  r.SSSDeny = (e.deny & SSS) != 0;
  r.VolumetricDeny = (e.deny & Volumetric) != 0;
  r.OtherDeny = (e.deny & Other) != 0;
  r.PrimaryPass = e.primary;
  r.CausticPass = e.caustic;
  return r;
}

// A workspace of a small camera whose film holds the given render elements,
// set up by the pass's own flag refresh.
class AccumulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings.SaveAOV = 1;
    gFrame.SpectralMode = 0;
    gFrame.ClampIndirectScaled = gFrame.ClampIndirectSpecularScaled = 1e30f;
  }
  void TearDown() override { DestroyThreadWorkspace(ws_); }

  void Use(const std::vector<Element>& elements, bool spectral = false) {
    DestroyThreadWorkspace(ws_);
    ws_ = nullptr;
    gSettings.NumChannels = int32_t(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) gSettings.Channels[i] = Record(elements[i]);
    gFrame.SpectralMode = spectral ? 1 : 0;
    int32_t level = 0;
    camera_ = camtest::MakeSampler(*camtest::MakeRecord(), &level);
    ASSERT_EQ(level, 0);
    ws_ = CreateThreadWorkspace(camera_.get());
    ASSERT_NE(ws_, nullptr);
    ws_->InitFlags(0, camera_.get());
    ASSERT_EQ(ws_->channelCount, int32_t(elements.size()));
    ASSERT_EQ(ws_->spectral, spectral ? 1 : 0);
  }

  camtest::SettingsScope scope_;
  std::unique_ptr<camtest::TestCameraSampler> camera_;
  ThreadWorkspace* ws_ = nullptr;
};

// The main sum and an "XYZ" element take the clamped value, a "RAW" element
// the value as it came; both with NaN and infinite lanes dropped.
TEST_F(AccumulateTest, IndirectLightIsClampedByTheLimitsItsLobeClassesName) {
  struct Case {
    const char* what;
    Lanes value;
    int32_t kind;
    uint32_t flags;
    bool spectral;
    float diffuseLimit, specularLimit;
    Lanes clamped;
    Lanes raw;
  };
  const Lanes v421{4, 2, 1, 9, 9, 9, 9, 9};
  const Lanes hue{2, 1, 0.5f, 9, 9, 9, 9, 9};
  const Lanes spectralIn{4, 2, 1, 3, 0.5f, 7, 0, 2};
  const Lanes bad{kNaN, 1, kInf, -kInf, 2, -kNaN, 1e31f, -3};
  const Lanes badFinite{0, 1, 0, 0, 2, 0, 1e31f, -3};
  const Case cases[] = {
      {"hue kept, lanes 3-7 untouched", v421, 2, Diffuse, false, 2, 1e30f, hue, v421},
      {"volumetric takes the diffuse limit", v421, 5, Volumetric, false, 2, 1e30f, hue, v421},
      {"reflection takes the specular limit", v421, 2, Reflection, false, 1e30f, 2, hue, v421},
      {"transmission takes the specular limit", v421, 2, Transmission, false, 1e30f, 2, hue, v421},
      {"reflection ignores the diffuse limit", v421, 2, Reflection, false, 2, 1e30f, v421, v421},
      {"both limits: the smaller wins (specular 2)", v421, 3, Reflection | Diffuse, false, 3, 2, hue, v421},
      {"both limits: the smaller wins (diffuse 2)", v421, 3, Reflection | Diffuse, false, 2, 3, hue, v421},
      {"kind 1 is never clamped", v421, 1, Diffuse | Reflection, false, 2, 2, v421, v421},
      {"kind 0 is never clamped", v421, 0, Diffuse | Reflection, false, 2, 2, v421, v421},
      {"coat, SSS and other are never clamped", v421, 4, Coat | SSS | Other, false, 2, 2, v421, v421},
      {"below the limit nothing changes", v421, 2, Diffuse, false, 4, 1e30f, v421, v421},
      {"spectral clamps every lane", spectralIn, 2, Diffuse, true, 2, 1e30f, {2, 2, 1, 2, 0.5f, 2, 0, 2},
       spectralIn},
      {"a clamp zeroes negative and huge lanes", {4, -1, 2, 1e30f, 1, 0, 0, 0}, 2, Diffuse, false, 1e30f, 1e30f,
       {4, 0, 2, 0, 1, 0, 0, 0}, {4, -1, 2, 1e30f, 1, 0, 0, 0}},
      {"without a clamp negative lanes stay", {4, -1, 2, 0, 0, 0, 0, 0}, 1, Diffuse, false, 1e30f, 1e30f,
       {4, -1, 2, 0, 0, 0, 0, 0}, {4, -1, 2, 0, 0, 0, 0, 0}},
      // Non-finite lanes go before the largest colour lane is taken, so the
      // finite ones keep their hue.
      {"non-finite lanes, kind 0", bad, 0, 0, false, 0.5f, 0.5f, badFinite, badFinite},
      {"non-finite lanes, kind 1", bad, 1, Diffuse, true, 0.5f, 0.5f, badFinite, badFinite},
      {"non-finite lanes, kind 2 plain", bad, 2, Diffuse, false, 0.5f, 1e30f, {0, 0.5f, 0, 0, 2, 0, 0, 0},
       badFinite},
      {"non-finite lanes, kind 2 spectral", bad, 2, Reflection, true, 1e30f, 0.5f,
       {0, 0.5f, 0, 0, 0.5f, 0, 0.5f, 0}, badFinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use({{.type = AovChannelType::XYZ}, {.type = AovChannelType::RAW}}, c.spectral);
    gFrame.ClampIndirectScaled = c.diffuseLimit;
    gFrame.ClampIndirectSpecularScaled = c.specularLimit;
    // The sums are added to, not overwritten.
    Spectrum8 mainSum = Spectrum8::Splat(1.0f);
    Spectrum8 sums[kMaxRenderElements];
    for (Spectrum8& s : sums) s = Spectrum8::Splat(1.0f);
    AccumulateClampedContribution(*ws_, S(c.value), c.kind, 0, c.flags, mainSum, sums);
    ExpectLanes(mainSum - 1.0f, c.clamped, "main");
    ExpectLanes(sums[0] - 1.0f, c.clamped, "XYZ");
    ExpectLanes(sums[1] - 1.0f, c.raw, "RAW");
    for (int i = 2; i < kMaxRenderElements; ++i) EXPECT_TRUE(BitEqual(sums[i], Spectrum8::Splat(1.0f))) << i;
  }
}

TEST_F(AccumulateTest, ElementsTakeAContributionByTypePassIdsAndLobeClasses) {
  using T = AovChannelType::Value;
  struct Case {
    const char* what;
    Element element;
    int32_t kind;
    uint32_t idMask;
    uint32_t flags;
    bool causticPass;
    bool takes;
  };
  const Case cases[] = {
      {"XYZ at any kind", {.type = T::XYZ}, 7, 0, Diffuse, false, true},
      {"RAW", {.type = T::RAW}, 3, 0, Diffuse, false, true},
      {"ENV: a camera ray that escaped", {.type = T::ENV}, 0, kIdMaskSky, Escaped, false, true},
      {"ENV: kind 0 without the escape bit", {.type = T::ENV}, 0, kIdMaskSky, 0, false, false},
      {"ENV: an escape seen after a bounce", {.type = T::ENV}, 1, kIdMaskSky, Diffuse | Escaped, false, false},
      {"ENV: never in the caustic pass", {.type = T::ENV, .caustic = 1}, 0, 0, Escaped, true, false},
      {"EMISSION at kind 0", {.type = T::EMISSION}, 0, 0, 0, false, true},
      {"EMISSION not at kind 1", {.type = T::EMISSION}, 1, 0, Diffuse, false, false},
      {"DIRECT at kind 1", {.type = T::DIRECT}, 1, 0, Diffuse, false, true},
      {"DIRECT not at kind 0", {.type = T::DIRECT}, 0, 0, 0, false, false},
      {"DIRECT not at kind 2", {.type = T::DIRECT}, 2, 0, Diffuse, false, false},
      {"INDIRECT above kind 1", {.type = T::INDIRECT}, 2, 0, Diffuse, false, true},
      {"INDIRECT not at kind 1", {.type = T::INDIRECT}, 1, 0, Diffuse, false, false},
      {"SSS-only DIRECT: kind 2 is direct", {.type = T::DIRECT, .lobes = SSS}, 2, 0, SSS, false, true},
      {"SSS-only DIRECT: kind 1 is not", {.type = T::DIRECT, .lobes = SSS}, 1, 0, SSS, false, false},
      {"volume DIRECT: kind 2 is direct", {.type = T::DIRECT, .lobes = SSS | Volumetric}, 2, 0, Volumetric, false,
       true},
      {"volume INDIRECT: kind 2 is not indirect", {.type = T::INDIRECT, .lobes = Volumetric}, 2, 0, Volumetric,
       false, false},
      {"volume INDIRECT: kind 3 is", {.type = T::INDIRECT, .lobes = Volumetric}, 3, 0, Volumetric, false, true},
      {"SSS with diffuse: direct at kind 1", {.type = T::DIRECT, .lobes = SSS | Diffuse}, 1, 0, SSS, false, true},
      {"ALBEDO is filled elsewhere", {.type = T::ALBEDO}, 1, 0, Diffuse, false, false},
      {"ALPHA is filled elsewhere", {.type = T::ALPHA}, 0, 0, 0, false, false},
      {"NRM is filled elsewhere", {.type = T::NRM}, 1, 0, Diffuse, false, false},
      {"cryptomatte is filled elsewhere", {.type = T::CRYPTO_OBJECT}, 1, 0, Diffuse, false, false},
      {"flags 0 are Other: include lacks it", {.type = T::XYZ, .lobes = Diffuse}, 0, 0, 0, false, false},
      {"flags 0 are Other: include has it", {.type = T::XYZ, .lobes = Other}, 0, 0, 0, false, true},
      {"flags 0 are Other: denied", {.type = T::XYZ, .deny = Other}, 0, 0, 0, false, false},
      {"Other denied, a diffuse path passes", {.type = T::XYZ, .deny = Other}, 1, 0, Diffuse, false, true},
      {"one shared lobe class suffices", {.type = T::XYZ, .lobes = Diffuse}, 2, 0, Diffuse | Reflection, false,
       true},
      {"one denied lobe class rejects", {.type = T::XYZ, .deny = Reflection}, 2, 0, Diffuse | Reflection, false,
       false},
      {"include id shared", {.type = T::XYZ, .include = 0x2}, 1, 0x6, Diffuse, false, true},
      {"include id not shared", {.type = T::XYZ, .include = 0x2}, 1, 0x1, Diffuse, false, false},
      {"include sky", {.type = T::XYZ, .include = kIdMaskSky}, 1, kIdMaskSky, Diffuse, false, true},
      {"exclude id shared", {.type = T::XYZ, .exclude = 0x1}, 1, 0x3, Diffuse, false, false},
      {"exclude id not shared", {.type = T::XYZ, .exclude = 0x1}, 1, 0x2, Diffuse, false, true},
      {"primary element in the primary pass", {.type = T::XYZ, .primary = 1, .caustic = 0}, 1, 0, Diffuse, false,
       true},
      {"primary element in the caustic pass", {.type = T::XYZ, .primary = 1, .caustic = 0}, 1, 0, Diffuse, true,
       false},
      {"caustic element in the caustic pass", {.type = T::XYZ, .primary = 0, .caustic = 1}, 1, 0, Diffuse, true,
       true},
      {"caustic element in the primary pass", {.type = T::XYZ, .primary = 0, .caustic = 1}, 1, 0, Diffuse, false,
       false},
  };
  const Spectrum8 value(1, 2, 3, 0, 0, 0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use({c.element});
    ws_->causticPass = c.causticPass ? 1 : 0;
    Spectrum8 mainSum = Spectrum8::Zero();
    Spectrum8 sums[kMaxRenderElements];
    for (Spectrum8& s : sums) s = Spectrum8::Zero();
    AccumulateClampedContribution(*ws_, value, c.kind, c.idMask, c.flags, mainSum, sums);
    EXPECT_TRUE(BitEqual(mainSum, value));  // the main sum takes everything
    EXPECT_TRUE(BitEqual(sums[0], c.takes ? value : Spectrum8::Zero()));
  }
}

// Element i's sum is entry i of the array; entries past the film's elements
// are never touched, and a workspace without a camera fills only the main
// sum.
TEST_F(AccumulateTest, ElementSumsFollowTheTableOrder) {
  using T = AovChannelType::Value;
  Use({{.type = T::DIRECT}, {.type = T::RAW}, {.type = T::ALBEDO}, {.type = T::INDIRECT}, {.type = T::XYZ}});
  gFrame.ClampIndirectScaled = 1.0f;
  const Spectrum8 value(2, 1, 0, 0, 0, 0, 0, 0);
  const Spectrum8 clamped(1, 0.5f, 0, 0, 0, 0, 0, 0);
  const Spectrum8 sentinel = Spectrum8::Splat(-7.0f);
  Spectrum8 mainSum = Spectrum8::Zero();
  Spectrum8 sums[kMaxRenderElements];
  for (int i = 0; i < kMaxRenderElements; ++i) sums[i] = i < 5 ? Spectrum8::Zero() : sentinel;
  AccumulateClampedContribution(*ws_, value, 2, 0, Diffuse, mainSum, sums);
  EXPECT_TRUE(BitEqual(mainSum, clamped));
  const Spectrum8 want[5] = {Spectrum8::Zero(), value, Spectrum8::Zero(), clamped, clamped};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(BitEqual(sums[i], want[i])) << i;
  for (int i = 5; i < kMaxRenderElements; ++i) EXPECT_TRUE(BitEqual(sums[i], sentinel)) << i;

  ThreadWorkspace* bare = CreateThreadWorkspace(nullptr);
  ASSERT_NE(bare, nullptr);
  bare->channelCount = kMaxRenderElements;
  mainSum = Spectrum8::Zero();
  for (Spectrum8& s : sums) s = sentinel;
  AccumulateClampedContribution(*bare, value, 0, 0, 0, mainSum, sums);
  EXPECT_TRUE(BitEqual(mainSum, value));
  for (const Spectrum8& s : sums) EXPECT_TRUE(BitEqual(s, sentinel));
  DestroyThreadWorkspace(bare);
}

}  // namespace
