// The ideal diffuse feature against the Lambert model: through the BSDF
// harness over both sides and several throughputs, the furnace, and the
// lobe-choice and construction edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/materials/Features.h"
#include "shared/records/MaterialRecord.h"
#include "tests/materials/BsdfHarness.h"

namespace {

using bsdftest::Hit;
using bsdftest::kPi;

struct FeatureRef {
  const iBSDF* f;
  explicit FeatureRef(const iBSDF* p) : f(p) {}
  ~FeatureRef() {
    if (f) f->Release();
  }
  const iBSDF& operator*() const { return *f; }
  const iBSDF* operator->() const { return f; }
};

const iBSDF* Diffuse(const float front[3], const float back[3], const float translucence[3]) {
  auto record = std::make_unique<MaterialRecord>();
  InitMaterialRecord(*record);
  MaterialIdealDiffuse& d = record->IdealDiffuse;
  for (int i = 0; i < 3; ++i) d.FrontColor[i] = front[i], d.BackColor[i] = back[i], d.TranslucenceColor[i] = translucence[i];
  d.FrontMap = d.BackMap = d.TranslucenceMap = -1;
  return MaterialFeature_IdealDiffuse::ConstructFromDesc(0, d);
}

struct DiffuseCase {
  const char* name;
  float front[3], back[3], translucence[3];
  float albedoR, albedoT;  // lane 0 of R and T
};

const DiffuseCase kCases[] = {
    {"reflection only", {0.8f, 0.5f, 0.2f}, {0, 0, 0}, {0, 0, 0}, 0.8f, 0.0f},
    {"reflection and translucence", {0.6f, 0.6f, 0.6f}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.5f, 0.5f}, 0.3f, 0.45f},
    {"translucence only (white)", {0.7f, 0.7f, 0.7f}, {0.4f, 0.4f, 0.4f}, {1, 1, 1}, 0.0f, 0.4f},
};

TEST(IdealDiffuse, PassesTheBsdfHarness) {
  gFrame.SpectralMode = 0;
  for (const DiffuseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FeatureRef f(Diffuse(c.front, c.back, c.translucence));
    ASSERT_NE(f.f, nullptr);
    for (const Float4& wo : {bsdftest::Dir(0.3, 0.7), bsdftest::Dir(1.2, 2.0), bsdftest::Dir(0.5, 4.0, true)}) {
      for (const Spectrum8& theta : {Spectrum8(1, 1, 1, 0, 0, 0, 0, 0), Spectrum8(1, 0.1f, 0.1f, 0, 0, 0, 0, 0)}) {
        Hit h(wo, theta, 7);
        // The density integrates to 1 and the value to the albedo (furnace).
        const double density = bsdftest::SphereIntegral([&](const Float4& wi) {
          Spectrum8 v, d;
          bsdftest::Eval(*f, h, wi, nullptr, &v, &d);
          return double(d[0]);
        });
        const double albedo = bsdftest::SphereIntegral([&](const Float4& wi) {
          Spectrum8 v, d;
          bsdftest::Eval(*f, h, wi, nullptr, &v, &d);
          return double(v[0]);
        });
        EXPECT_NEAR(density, 1.0, 2e-3);
        EXPECT_NEAR(albedo, double(c.albedoR + c.albedoT), 2e-3);

        // Sampled directions follow the density.
        const bsdftest::ChiSquared chi = bsdftest::SampleChiSquared(*f, h, 40000);
        EXPECT_LT(chi.statistic, bsdftest::ChiSquaredCritical(chi.dof)) << "dof " << chi.dof;

        // weight x density = value, with and without a stack.
        for (int k = 0; k < 64; ++k) {
          Spectrum8 w, d, v, dv;
          h.stack.count = 0;
          f->BuildLayerStack(h.q, &h.stack);
          f->Sample(&w, h.q, &h.stack, &d);
          if (w.IsZero()) continue;
          bsdftest::Eval(*f, h, h.q.incoming, nullptr, &v, &dv);
          LayerStack shortStack{h.stackArea, MaterialFeature_IdealDiffuse::kStackEntries - 1, 0};
          f->BuildLayerStack(h.q, &shortStack);
          EXPECT_EQ(shortStack.count, 0);
          Spectrum8 vs, ds;
          bsdftest::Eval(*f, h, h.q.incoming, &shortStack, &vs, &ds);
          for (int l = 0; l < 3; ++l) {
            EXPECT_NEAR(w[l] * d[l], v[l], 1e-5f * std::max(1.0f, v[l]));
            EXPECT_FLOAT_EQ(vs[l], v[l]);
          }
          EXPECT_FLOAT_EQ(d[0], dv[0]);
        }
      }
    }
  }
}

// Lambert is reciprocal: f = value / |cos wi| is symmetric in the pair.
TEST(IdealDiffuse, ValueIsReciprocal) {
  const DiffuseCase& c = kCases[1];
  FeatureRef f(Diffuse(c.front, c.back, c.translucence));
  const Float4 dirs[] = {bsdftest::Dir(0.2, 0.1), bsdftest::Dir(1.0, 2.5), bsdftest::Dir(0.7, 5.0, true)};
  for (const Float4& a : dirs)
    for (const Float4& b : dirs) {
      Hit h1(a, Spectrum8::Splat(1.0f)), h2(b, Spectrum8::Splat(1.0f));
      Spectrum8 v1, d1, v2, d2;
      bsdftest::Eval(*f, h1, b, nullptr, &v1, &d1);
      bsdftest::Eval(*f, h2, a, nullptr, &v2, &d2);
      EXPECT_NEAR(v1[0] / std::fabs(b.z), v2[0] / std::fabs(a.z), 1e-6f);
    }
}

// Pdf answers eight pairs at once, lane by lane as eight Evaluate calls.
TEST(IdealDiffuse, PdfLanesEqualEightEvaluations) {
  const DiffuseCase& c = kCases[1];
  FeatureRef f(Diffuse(c.front, c.back, c.translucence));
  Hit h(bsdftest::Dir(0.4, 1.0), Spectrum8(1, 0.5f, 0.25f, 1, 1, 1, 1, 1));
  Float4 wo[8], wi[8];
  for (int l = 0; l < 8; ++l) {
    wo[l] = bsdftest::Dir(0.1 + 0.15 * l, 0.8 * l, l == 5);
    wi[l] = bsdftest::Dir(0.2 + 0.1 * l, 1.3 * l, l % 3 == 0);
    h.q.laneOutX.SetLane(l, wo[l].x), h.q.laneOutY.SetLane(l, wo[l].y), h.q.laneOutZ.SetLane(l, wo[l].z);
    h.q.laneInX.SetLane(l, wi[l].x), h.q.laneInY.SetLane(l, wi[l].y), h.q.laneInZ.SetLane(l, wi[l].z);
  }
  h.q.laneMask[6] = 0;  // an inactive lane stays zero
  Spectrum8 value, density;
  f->Pdf(&value, h.q, nullptr, &density);
  for (int l = 0; l < 8; ++l) {
    if (l == 6) {
      EXPECT_EQ(value[l], 0.0f);
      continue;
    }
    // The lane's own throughput decides its lobe choice.
    Spectrum8 key = Spectrum8::Zero();
    key.SetLane(l, h.lanes.throughput[l]);
    Hit one(wo[l], key);
    Spectrum8 v, d;
    one.q.incoming = wi[l];
    // Per-lane probabilities: the lane's own ratio, clamped into [1/8, 7/8].
    f->Evaluate(&v, one.q, nullptr, &d, EvalMode::Ordinary);
    EXPECT_NEAR(value[l], v[l], 1e-6f) << l;
  }
}

TEST(IdealDiffuse, LobeChoiceAndConstructionEdgeCases) {
  // With R = T the choice is even; with T = 0 only reflection; a tiny R
  // against T still gets 1/8.
  const float grey[3] = {0.5f, 0.5f, 0.5f}, none[3] = {0, 0, 0}, half[3] = {0.5f, 0.5f, 0.5f};
  const struct {
    const float *front, *back, *translucence;
    float wantP;
  } choices[] = {{grey, grey, half, 0.5f}, {grey, none, none, 1.0f}};
  for (const auto& c : choices) {
    FeatureRef f(Diffuse(c.front, c.back, c.translucence));
    const auto& d = static_cast<const MaterialFeature_IdealDiffuse&>(*f);
    alignas(32) MaterialFeature_IdealDiffuse::LobeData data;
    Hit h(bsdftest::Dir(0.3, 0.3), Spectrum8(1, 0, 0, 0, 0, 0, 0, 0));
    d.Albedos(data, h.q);
    d.Probabilities(data, h.lanes.throughput, false);
    EXPECT_FLOAT_EQ(data.reflectionChoice[0], c.wantP);
  }
  const float tinyFront[3] = {0.001f, 0.001f, 0.001f}, fullBack[3] = {1, 1, 1}, mostly[3] = {0.999f, 0.999f, 0.999f};
  FeatureRef f(Diffuse(tinyFront, fullBack, mostly));
  const auto& d = static_cast<const MaterialFeature_IdealDiffuse&>(*f);
  alignas(32) MaterialFeature_IdealDiffuse::LobeData data;
  Hit h(bsdftest::Dir(0.3, 0.3), Spectrum8::Splat(1.0f));
  d.Albedos(data, h.q);
  d.Probabilities(data, h.lanes.throughput, false);
  EXPECT_FLOAT_EQ(data.reflectionChoice[0], 0.125f);

  // wo in the surface plane: nothing is sampled or evaluated.
  Hit flat(Float4{1, 0, 0, 0}, Spectrum8::Splat(1.0f));
  Spectrum8 w, dd;
  f->Sample(&w, flat.q, nullptr, &dd);
  EXPECT_TRUE(w.IsZero());

  // A grey front colour, reflection only: weight (0.5, 0.5, 0.5) in RGB.
  const float g5[3] = {0.5f, 0.5f, 0.5f};
  FeatureRef r(Diffuse(g5, none, none));
  EXPECT_EQ(r->GetStaticLobeFlags(), 0x22000800u);
  Hit h2(bsdftest::Dir(0.3, 0.3), Spectrum8(1, 1, 1, 0, 0, 0, 0, 0));
  r->Sample(&w, h2.q, nullptr, &dd);
  for (int l = 0; l < 8; ++l) EXPECT_FLOAT_EQ(w[l], l < 3 ? 0.5f : 0.0f);

  // The default feature from (1, 0, 0) reflects only red.
  FeatureRef def(MaterialFeature_IdealDiffuse::ConstructDefault(1, 0, 0));
  EXPECT_EQ(def->GetStaticLobeFlags(), 0x22000800u);
  Hit h3(bsdftest::Dir(0.3, 0.3), Spectrum8(1, 1, 1, 0, 0, 0, 0, 0));
  def->Sample(&w, h3.q, nullptr, &dd);
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[1], 0.0f);
}

// In split mode with n = 4 and P_r = 0.9: three splits reflect with
// probability 3/4, the fourth transmits with 1/4.
TEST(IdealDiffuse, SplitModeDividesTheSplits) {
  const float front[3] = {0.9f, 0.9f, 0.9f}, back[3] = {1, 1, 1}, t[3] = {0.1f, 0.1f, 0.1f};
  FeatureRef f(Diffuse(front, back, t));
  for (int i = 0; i < 4; ++i) {
    Hit h(bsdftest::Dir(0.3, 0.3), Spectrum8(1, 1, 1, 0, 0, 0, 0, 0), 3 + i);
    h.q.flags = queryflag::kLaneSplit;
    h.q.splitCount = 4;
    h.q.splitIndex = uint8_t(i);
    Spectrum8 w, d;
    f->Sample(&w, h.q, nullptr, &d);
    const bool reflected = h.q.sampledLobe == int32_t(lobe::kDiffuseReflection);
    EXPECT_EQ(reflected, i < 3);
    const float z = std::fabs(h.q.incoming.z);
    EXPECT_NEAR(d[0], (i < 3 ? 0.75f : 0.25f) * z / float(kPi), 1e-6f);
  }
}

}  // namespace
