// The rough diffuse feature through the BSDF harness for every reflectance
// model, and the factory's choice between the ideal and the rough feature.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/materials/Features.h"
#include "shared/records/MaterialRecord.h"
#include "tests/materials/BsdfHarness.h"

namespace {

using bsdftest::Hit;

struct Owned {
  const iBSDF* f;
  ~Owned() {
    if (f) f->Release();
  }
};

std::unique_ptr<MaterialRecord> DiffuseRecord(int32_t model, float roughness, float translucence) {
  auto r = std::make_unique<MaterialRecord>();
  InitMaterialRecord(*r);
  r->type = int32_t(MaterialTypeCode::Diffuse);
  MaterialDiffuse& d = r->Diffuse;
  const float front[3] = {0.8f, 0.6f, 0.4f}, back[3] = {0.5f, 0.7f, 0.9f};
  for (int i = 0; i < 3; ++i) d.FrontColor[i] = front[i], d.BackColor[i] = back[i], d.TranslucenceColor[i] = translucence;
  d.FrontMap = d.BackMap = d.TranslucenceMap = d.RoughnessMap = -1;
  d.RoughnessType = model;
  d.RoughnessValue = roughness;
  return r;
}

TEST(RoughDiffuse, EveryModelPassesTheBsdfHarness) {
  gFrame.SpectralMode = 0;
  for (int32_t model : {0, 1, 2, 3}) {
    for (float translucence : {0.0f, 0.35f}) {
      SCOPED_TRACE(::testing::Message() << "model " << model << " translucence " << translucence);
      auto record = DiffuseRecord(model, 0.6f, translucence);
      Owned f{MaterialFeature_RoughDiffuse::ConstructFromDesc(0, record->Diffuse)};
      ASSERT_NE(f.f, nullptr);
      for (const Float4& wo : {bsdftest::Dir(0.4, 0.5), bsdftest::Dir(1.3, 2.2), bsdftest::Dir(0.6, 3.9, true)}) {
        Hit h(wo, Spectrum8(1, 0.5f, 0.25f, 0, 0, 0, 0, 0), 11 + model);
        const double density = bsdftest::SphereIntegral([&](const Float4& wi) {
          Spectrum8 v, d;
          bsdftest::Eval(*f.f, h, wi, nullptr, &v, &d);
          return double(d[0]);
        });
        EXPECT_NEAR(density, 1.0, 2e-3);
        const bsdftest::ChiSquared chi = bsdftest::SampleChiSquared(*f.f, h, 40000);
        EXPECT_LT(chi.statistic, bsdftest::ChiSquaredCritical(chi.dof)) << "dof " << chi.dof;
        for (int k = 0; k < 48; ++k) {
          Spectrum8 w, d, v, dv;
          h.stack.count = 0;
          f.f->BuildLayerStack(h.q, &h.stack);
          EXPECT_EQ(h.stack.count, MaterialFeature_RoughDiffuse::kStackEntries);
          f.f->Sample(&w, h.q, &h.stack, &d);
          if (w.IsZero()) continue;
          bsdftest::Eval(*f.f, h, h.q.incoming, &h.stack, &v, &dv);
          Spectrum8 vn, dn;
          bsdftest::Eval(*f.f, h, h.q.incoming, nullptr, &vn, &dn);
          for (int l = 0; l < 3; ++l) {
            EXPECT_NEAR(w[l] * d[l], v[l], 1e-5f * std::max(1.0f, v[l]));
            EXPECT_FLOAT_EQ(vn[l], v[l]);  // no stack: the same answer
          }
          EXPECT_NEAR(d[0], dv[0], 1e-6f * std::max(1.0f, d[0]));
        }
      }
    }
  }
}

// Oren-Nayar at roughness 0 is Lambert; the Lambert model furnace is 1.
TEST(RoughDiffuse, OrenNayarAtZeroRoughnessIsLambert) {
  auto on = DiffuseRecord(1, 0.0f, 0.3f);
  auto lambert = DiffuseRecord(0, 0.5f, 0.3f);
  Owned a{MaterialFeature_RoughDiffuse::ConstructFromDesc(0, on->Diffuse)};
  Owned b{MaterialFeature_RoughDiffuse::ConstructFromDesc(0, lambert->Diffuse)};
  for (const Float4& wo : {bsdftest::Dir(0.2, 0.3), bsdftest::Dir(1.1, 4.0, true)}) {
    Hit ha(wo, Spectrum8::Splat(1.0f)), hb(wo, Spectrum8::Splat(1.0f));
    for (const Float4& wi : {bsdftest::Dir(0.5, 1.0), bsdftest::Dir(1.4, 2.0, true), bsdftest::Dir(0.1, 5.0)}) {
      Spectrum8 va, da, vb, db;
      bsdftest::Eval(*a.f, ha, wi, nullptr, &va, &da);
      bsdftest::Eval(*b.f, hb, wi, nullptr, &vb, &db);
      for (int l = 0; l < 3; ++l) EXPECT_NEAR(va[l], vb[l], 1e-6f);
    }
  }
  // White reflection with translucence t and white back: the albedo is 1.
  auto white = DiffuseRecord(0, 0.5f, 0.3f);
  for (int i = 0; i < 3; ++i) white->Diffuse.FrontColor[i] = white->Diffuse.BackColor[i] = 1.0f;
  Owned w{MaterialFeature_RoughDiffuse::ConstructFromDesc(0, white->Diffuse)};
  Hit h(bsdftest::Dir(0.7, 0.2), Spectrum8::Splat(1.0f));
  const double albedo = bsdftest::SphereIntegral([&](const Float4& wi) {
    Spectrum8 v, d;
    bsdftest::Eval(*w.f, h, wi, nullptr, &v, &d);
    return double(v[0]);
  });
  EXPECT_NEAR(albedo, 1.0, 2e-3);
}

// DIFFUSE records: zero roughness with LAMBERT is the ideal feature; any
// other model or a roughness makes the rough one. A black translucence
// drops the transmission lobe; a white one the reflection lobe.
TEST(RoughDiffuse, FactoryChoosesTheFeature) {
  TracerMaterialLibrary lib;
  const struct {
    int32_t model;
    float roughness, translucence;
    MaterialTypeCode want;
    uint32_t flags;
  } cases[] = {
      {0, 0.0f, 0.0f, MaterialTypeCode::IdealDiffuse, 0x22000800u},
      {1, 0.0f, 0.0f, MaterialTypeCode::Diffuse, 0x22000800u},
      {0, 0.3f, 0.5f, MaterialTypeCode::Diffuse, 0x62001800u},
      {3, 0.3f, 1.0f, MaterialTypeCode::Diffuse, 0x42001000u},
  };
  int32_t id = 0;
  for (const auto& c : cases) {
    auto r = DiffuseRecord(c.model, c.roughness, c.translucence);
    r->id = id;
    ASSERT_EQ(lib.SetMaterial(*r), 0);
    EXPECT_EQ(lib.GetMaterial(id)->GetTypeCode(), c.want) << id;
    EXPECT_EQ(lib.GetMaterial(id)->GetStaticLobeFlags(), c.flags) << id;
    ++id;
  }
}

}  // namespace
