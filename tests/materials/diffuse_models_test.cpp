// Diffuse lobe kernels against an independent double-precision reading of
// the reflectance formulas, and against the invariants every diffuse lobe
// must keep: energy of the Lambert lobes, normalised densities, a sampler
// that draws from its own density, and weights that agree with evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "VemoTracer/materials/DiffuseModels.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kBoth = kDiffuseReflectionLobe | kDiffuseTransmissionLobe;
constexpr DiffuseModel kModels[] = {0, 1, 2, 3};
const char* const kModelNames[] = {"LAMBERT", "OREN_NAYAR", "DISNEY", "HAMMON"};

struct V3 {
  double x, y, z;
};

V3 Dir(double thetaDeg, double phiDeg, double zSign = 1.0) {
  const double t = thetaDeg * kPi / 180.0, p = phiDeg * kPi / 180.0;
  return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), zSign * std::cos(t)};
}
Float4 F4(V3 v) { return {float(v.x), float(v.y), float(v.z), 0.0f}; }

// The reflectance formulas in double, written from angles (acos, atan2, tan)
// rather than from the sine and cosine identities the kernels use.
double RefTerm(DiffuseModel model, V3 wo, V3 wi, double rho, double T, double r) {
  const double cosI = std::fabs(wi.z), cosO = std::fabs(wo.z);
  const V3 o{wo.x, wo.y, cosO}, i{wi.x, wi.y, cosI};
  switch (model) {
    case 1: {
      const double s2 = r * r / 2.0;
      const double c1 = 1.0 - 0.5 * s2 / (s2 + 0.33), k = s2 / (s2 + 0.09);
      const double thI = std::acos(cosI), thO = std::acos(cosO);
      const double alpha = std::max(thI, thO), beta = std::min(thI, thO);
      double c = 0.0;
      if (std::sin(thI) > 0.00012207031 && std::sin(thO) > 0.00012207031)
        c = std::cos(std::atan2(i.y, i.x) - std::atan2(o.y, o.x));
      const double b = 2.0 * beta / kPi;
      const double c2 = 0.45 * k * (c > 0 ? std::sin(alpha) : std::sin(alpha) - b * b * b);
      const double ab = 4.0 * alpha * beta / (kPi * kPi);
      const double c3 = 0.125 * k * ab * ab;
      const double l1 = rho * (c1 + c2 * c * std::tan(beta) + c3 * (1.0 - std::fabs(c)) * std::tan((alpha + beta) / 2));
      const double l2 = 0.17 * rho * rho * s2 / (s2 + 0.13) * (1.0 - c * b * b);
      return (l1 + l2) * cosI / kPi;
    }
    case 2: {
      V3 h{o.x + i.x, o.y + i.y, o.z + i.z};
      const double len = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
      h = {h.x / len, h.y / len, h.z / len};
      const double cosD = i.x * h.x + i.y * h.y + i.z * h.z;
      const double fi = std::pow(1.0 - cosI, 5), fo = std::pow(1.0 - cosO, 5);
      const double R = r * r * cosD * cosD;
      const double fd = (1 + (2 * R - 0.5) * fi) * (1 + (2 * R - 0.5) * fo);
      const double fss = (1 + (R - 1) * fi) * (1 + (R - 1) * fo);
      const double ss = 1.25 * (fss * (1.0 / (cosI + cosO) - 0.5) + 0.5);
      return ((1 - T) * fd + T * ss) * rho / kPi * cosI;
    }
    case 3: {
      V3 h{o.x + i.x, o.y + i.y, o.z + i.z};
      const double len = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
      const double cosH = h.z / len;
      const double facing = 0.5 + 0.5 * (o.x * i.x + o.y * i.y + o.z * i.z);
      const double rough = facing * (0.9 - 0.4 * facing) * (0.5 + cosH) / cosH;
      const double smooth = 1.05 * (1 - std::pow(1 - cosI, 5)) * (1 - std::pow(1 - cosO, 5));
      return ((1 - r) * smooth + r * rough + 0.1159 * r * rho) * rho / kPi * cosI;
    }
    default:
      return rho * cosI / kPi;
  }
}

// Lane i carries its own albedo, translucency and roughness, so one call
// covers a table of eight material settings.
DiffuseLobeStack LaneTableStack() {
  DiffuseLobeStack s;
  s.reflectionAlbedo = Spectrum8(0.05f, 0.2f, 0.35f, 0.5f, 0.65f, 0.8f, 0.95f, 1.0f);
  s.translucency = Spectrum8(0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.7f, 0.9f, 1.0f);
  s.transmissionAlbedo = Spectrum8(0.9f, 0.7f, 0.6f, 0.45f, 0.3f, 0.2f, 0.1f, 1.0f);
  s.reflectionProbability = Spectrum8(0.6f);
  s.transmissionProbability = Spectrum8(0.4f);
  s.roughness = Spectrum8(0.0f, 0.15f, 0.3f, 0.45f, 0.6f, 0.75f, 0.9f, 1.0f);
  return s;
}

DiffuseLobeStack UniformStack(float rho, float T, float p, float q, float r) {
  DiffuseLobeStack s;
  s.reflectionAlbedo = Spectrum8(rho);
  s.translucency = Spectrum8(T);
  s.transmissionAlbedo = Spectrum8(rho);
  s.reflectionProbability = Spectrum8(p);
  s.transmissionProbability = Spectrum8(q);
  s.roughness = Spectrum8(r);
  return s;
}

void ExpectClose(double got, double want, const char* what, int lane) {
  EXPECT_NEAR(got, want, 2e-4 * std::fabs(want) + 2e-6) << what << " lane " << lane;
}

// Direction pairs: normal incidence, grazing, in-plane, crossed azimuths,
// retro-reflection, and wo below the surface.
struct Pair {
  V3 wo, wi;
};
std::vector<Pair> PairTable() {
  std::vector<Pair> t;
  const double thetas[] = {0.0, 10.0, 35.0, 60.0, 80.0, 89.0};
  const double phis[] = {0.0, 45.0, 90.0, 170.0, 250.0};
  for (double tho : thetas)
    for (double thi : thetas)
      for (double ph : phis) t.push_back({Dir(tho, 30.0), Dir(thi, 30.0 + ph)});
  t.push_back({Dir(40.0, 10.0, -1.0), Dir(55.0, 200.0, -1.0)});
  t.push_back({Dir(40.0, 10.0, -1.0), Dir(55.0, 100.0, 1.0)});
  return t;
}

Spectrum8 TermAt(DiffuseModel m, V3 wo, V3 wi, const DiffuseLobeStack& s, bool transmission) {
  return DiffuseModelTerm(m, Direction8::Broadcast(F4(wo)), Direction8::Broadcast(F4(wi)),
                          transmission ? s.transmissionAlbedo : s.reflectionAlbedo, s.translucency, s.roughness);
}

TEST(DiffuseModels, TermsMatchDoubleReferenceOverDirectionsAndMaterials) {
  const DiffuseLobeStack s = LaneTableStack();
  for (DiffuseModel m : kModels) {
    for (const Pair& p : PairTable()) {
      const Spectrum8 got = TermAt(m, p.wo, p.wi, s, false);
      for (int lane = 0; lane < 8; ++lane) {
        const double want = RefTerm(m, p.wo, p.wi, s.reflectionAlbedo[lane], s.translucency[lane], s.roughness[lane]);
        ExpectClose(got[lane], want, kModelNames[m], lane);
      }
    }
  }
}

// Eight different pairs in one call, through PdfLobes: each lane takes its
// own directions, lobe (by the side of wi) and material entries.
TEST(DiffuseModels, PdfLobesMatchesReferencePerLane) {
  const DiffuseLobeStack s = LaneTableStack();
  const V3 wo[8] = {Dir(0, 0), Dir(20, 40), Dir(50, 100), Dir(70, 200), Dir(30, 0, -1), Dir(85, 300), Dir(10, 10), Dir(60, 60, -1)};
  const V3 wi[8] = {Dir(30, 60), Dir(45, 220, -1), Dir(5, 0), Dir(80, 10, -1), Dir(40, 90, -1), Dir(20, 120), Dir(60, 190, -1), Dir(15, 5)};
  alignas(32) float a[6][8];
  for (int l = 0; l < 8; ++l) {
    a[0][l] = float(wo[l].x), a[1][l] = float(wo[l].y), a[2][l] = float(wo[l].z);
    a[3][l] = float(wi[l].x), a[4][l] = float(wi[l].y), a[5][l] = float(wi[l].z);
  }
  const Direction8 dwo = Direction8::Load(a[0], a[1], a[2]), dwi = Direction8::Load(a[3], a[4], a[5]);
  const Float4 g = {0.0f, 0.0f, 1.0f, 0.0f};
  for (DiffuseModel m : kModels) {
    Spectrum8 value, density;
    ASSERT_TRUE(PdfLobes(m, kBoth, 0xff, dwo, dwi, g, s, value, density));
    for (int l = 0; l < 8; ++l) {
      const double s0 = wo[l].z > 0 ? 1.0 : -1.0;
      const double wipz = s0 * wi[l].z;
      // Lanes whose mirrored wi falls below g (g is +z) fail the geometric
      // test of the side they are on only when g disagrees; with g = +z the
      // mirrored direction decides both.
      const bool transmission = wipz < 0;
      const double gd = wipz;
      const bool passes = transmission ? gd < 0 : gd > 0;
      ASSERT_TRUE(passes);
      const double T = s.translucency[l];
      const double rho = transmission ? s.transmissionAlbedo[l] : s.reflectionAlbedo[l];
      const double want = RefTerm(m, wo[l], wi[l], rho, T, s.roughness[l]) * (transmission ? T : 1 - T);
      const double prob = transmission ? s.transmissionProbability[l] : s.reflectionProbability[l];
      ExpectClose(value[l], want, kModelNames[m], l);
      ExpectClose(density[l], std::fabs(wipz) / kPi * prob, "density", l);
    }
  }
}

TEST(DiffuseModels, OrenNayarAtZeroRoughnessEqualsLambert) {
  DiffuseLobeStack s = LaneTableStack();
  s.roughness = Spectrum8::Zero();
  for (const Pair& p : PairTable()) {
    const Spectrum8 on = TermAt(1, p.wo, p.wi, s, false), la = TermAt(0, p.wo, p.wi, s, false);
    for (int l = 0; l < 8; ++l) EXPECT_NEAR(on[l], la[l], 1e-6f * la[l] + 1e-9f) << l;
  }
}

// The reflectance f = term / cos(theta_i) of every model is symmetric in its
// two directions.
TEST(DiffuseModels, RoughModelsAreReciprocal) {
  const DiffuseLobeStack s = LaneTableStack();
  for (DiffuseModel m : kModels) {
    for (const Pair& p : PairTable()) {
      if (std::fabs(p.wi.z) < 1e-3 || std::fabs(p.wo.z) < 1e-3) continue;
      const V3 wo{p.wo.x, p.wo.y, std::fabs(p.wo.z)}, wi{p.wi.x, p.wi.y, std::fabs(p.wi.z)};
      const Spectrum8 a = TermAt(m, wo, wi, s, false), b = TermAt(m, wi, wo, s, false);
      for (int l = 0; l < 8; ++l) {
        const double fa = a[l] / wi.z, fb = b[l] / wo.z;
        EXPECT_NEAR(fa, fb, 3e-4 * std::fabs(fa) + 1e-6) << kModelNames[m] << " lane " << l;
      }
    }
  }
}

// The closed forms the model edge cases name, and the mirrored-wo rule.
TEST(DiffuseModels, ModelEdgeCases) {
  const V3 n{0, 0, 1};
  const float rho = 0.6f;
  struct Case {
    const char* name;
    DiffuseModel model;
    float r, T;
    double want;
  } cases[] = {
      {"DISNEY r=0 T=0 normal", 2, 0.0f, 0.0f, rho / kPi},
      {"HAMMON r=0 normal", 3, 0.0f, 0.0f, 1.05 * rho / kPi},
      {"HAMMON r=1 normal", 3, 1.0f, 0.0f, (0.75 + 0.1159 * rho) * rho / kPi},
      // r = 1: C1 = 0.6987952, L2 factor 0.1349206, c = 0 at the normal.
      {"OREN_NAYAR r=1 normal", 1, 1.0f, 0.0f, (0.6987952 * rho + 0.1349206 * rho * rho) / kPi},
  };
  for (const Case& c : cases) {
    const DiffuseLobeStack s = UniformStack(rho, c.T, 1.0f, 0.0f, c.r);
    EXPECT_NEAR(TermAt(c.model, n, n, s, false)[0], c.want, 1e-5) << c.name;
  }

  // DISNEY with T = 1: no reflection value, the transmission lobe is ss alone.
  {
    const DiffuseLobeStack s = UniformStack(rho, 1.0f, 0.5f, 0.5f, 0.4f);
    const V3 wo = Dir(30, 0), wi = Dir(50, 120);
    EXPECT_EQ(DiffuseLobeValue(2, false, F4(wo), F4(wi), s)[0], 0.0f);
    EXPECT_NEAR(DiffuseLobeValue(2, true, F4(wo), F4(wi), s)[0], RefTerm(2, wo, wi, rho, 1.0, 0.4), 1e-5);
  }
  // OREN_NAYAR with sin(theta_o) below 2^-13: the azimuth of wi no longer
  // matters.
  {
    const DiffuseLobeStack s = UniformStack(rho, 0.0f, 1.0f, 0.0f, 0.8f);
    const V3 wo{1e-4, 0.0, 1.0};
    const float a = TermAt(1, wo, Dir(40, 0), s, false)[0], b = TermAt(1, wo, Dir(40, 180), s, false)[0];
    EXPECT_FLOAT_EQ(a, b);
  }
  // wo below the surface gives the term of wo mirrored above it.
  for (DiffuseModel m : kModels) {
    const DiffuseLobeStack s = LaneTableStack();
    const V3 up = Dir(35, 20), down = Dir(35, 20, -1), wi = Dir(60, 150);
    EXPECT_TRUE(BitEqual(TermAt(m, up, wi, s, false), TermAt(m, down, wi, s, false))) << kModelNames[m];
  }
}

// Integrate a function of wi over the sphere by the midpoint rule in (z, phi).
template <class F>
double SphereIntegral(F f, int nz = 200, int nphi = 64) {
  double sum = 0.0;
  for (int iz = 0; iz < 2 * nz; ++iz) {
    const double z = -1.0 + (iz + 0.5) / nz;
    const double rr = std::sqrt(1.0 - z * z);
    for (int ip = 0; ip < nphi; ++ip) {
      const double phi = 2 * kPi * (ip + 0.5) / nphi;
      sum += f(V3{rr * std::cos(phi), rr * std::sin(phi), z});
    }
  }
  return sum * (1.0 / nz) * (2 * kPi / nphi);
}

// A white Lambert surface loses nothing: reflection plus translucence = 1.
TEST(DiffuseModels, LambertFurnaceIsOne) {
  for (float T : {0.0f, 0.3f, 1.0f}) {
    for (double woSign : {1.0, -1.0}) {
      const DiffuseLobeStack s = UniformStack(1.0f, T, 0.5f, 0.5f, 0.0f);
      const V3 wo = Dir(40, 0, woSign);
      // g meets the mirrored wi, so it stays on the +z side for either wo.
      const Float4 g = {0, 0, 1, 0};
      const double e = SphereIntegral([&](V3 wi) {
        Spectrum8 v, d;
        EvaluateLobes(0, kBoth, F4(wo), F4(wi), g, false, 0, s, v, d);
        return double(v[0]);
      });
      EXPECT_NEAR(e, 1.0, 1e-4) << "T " << T << " side " << woSign;
    }
  }
}

TEST(DiffuseModels, DensityIntegratesToOne) {
  struct Case {
    uint32_t flags;
    float p, q;
    bool split;
    uint32_t n;
  } cases[] = {
      {kBoth, 0.7f, 0.3f, false, 0},
      {kBoth, 0.125f, 0.875f, false, 0},
      {kBoth, 0.6f, 0.4f, true, 4},  // k = 2 of 4
      {kDiffuseReflectionLobe, 1.0f, 0.0f, false, 0},
      {kDiffuseTransmissionLobe, 0.0f, 1.0f, false, 0},
  };
  for (const Case& c : cases) {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, c.p, c.q, 0.5f);
    const V3 wo = Dir(25, 80);
    const double total = SphereIntegral([&](V3 wi) {
      Spectrum8 v, d;
      return EvaluateLobes(2, c.flags, F4(wo), F4(wi), {0, 0, 1, 0}, c.split, c.n, s, v, d) ? double(d[0]) : 0.0;
    });
    EXPECT_NEAR(total, 1.0, 1e-4) << "flags " << c.flags << " p " << c.p;
  }
}

// Runs the whole sampling path with a plain random stream in place of the
// path sampler.
DiffuseLobeSample Draw(DiffuseModel m, uint32_t flags, Float2 u, Float4 wo, const DiffuseLobeStack& s) {
  const DiffuseLobeDraw d = PrepareDiffuseLobeDraw(flags, false, 0, 0, s);
  return SampleLobes(m, d, u, wo, s);
}

// Directions drawn with both lobes land in the bins of the full sphere as
// the density says. Bins are equal-probability: 16 bands of z^2 by 16
// azimuth sectors on each side.
TEST(DiffuseModels, SamplingFollowsDensityChiSquared) {
  constexpr int kBands = 16, kSectors = 16, kBins = 2 * kBands * kSectors;
  constexpr int kSamples = 400000;
  for (double woSign : {1.0, -1.0}) {
    const float p = 0.7f;
    const DiffuseLobeStack s = UniformStack(0.8f, 0.4f, p, 1.0f - p, 0.6f);
    const Float4 wo = F4(Dir(50, 10, woSign));
    std::mt19937 rng(woSign > 0 ? 1234u : 4321u);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    std::vector<double> count(kBins, 0.0);
    int rejected = 0;
    for (int n = 0; n < kSamples; ++n) {
      const float ux = uni(rng), uy = uni(rng);
      const DiffuseLobeSample smp = Draw(1, kBoth, {ux, uy}, wo, s);
      if (smp.lobe == 0) {
        ++rejected;
        continue;
      }
      const double z = smp.wi.z * woSign;  // > 0: reflection side
      const int side = z > 0 ? 0 : 1;
      const int band = std::min(kBands - 1, int(z * z * kBands));
      double phi = std::atan2(double(smp.wi.y), double(smp.wi.x));
      if (phi < 0) phi += 2 * kPi;
      const int sector = std::min(kSectors - 1, int(phi / (2 * kPi) * kSectors));
      count[(side * kBands + band) * kSectors + sector] += 1.0;
    }
    EXPECT_LT(rejected, 10);
    double chi2 = 0.0;
    for (int b = 0; b < kBins; ++b) {
      const double prob = (b < kBins / 2 ? p : 1.0 - p) / (kBands * kSectors);
      const double e = prob * kSamples;
      chi2 += (count[b] - e) * (count[b] - e) / e;
    }
    // Wilson-Hilferty critical value for a 1e-6 false alarm rate.
    const double df = kBins - 1, zc = 4.753;
    const double crit = df * std::pow(1.0 - 2.0 / (9 * df) + zc * std::sqrt(2.0 / (9 * df)), 3);
    EXPECT_LT(chi2, crit) << "side " << woSign;
  }
}

// What SampleLobes hands back agrees with EvaluateLobes for the same pair.
TEST(DiffuseModels, SampleWeightTimesDensityIsEvaluatedValue) {
  const DiffuseLobeStack s = LaneTableStack();
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  for (DiffuseModel m : kModels) {
    for (double woSign : {1.0, -1.0}) {
      const Float4 wo = F4(Dir(35, 70, woSign));
      const Float4 g = {0, 0, 1, 0};
      for (int n = 0; n < 300; ++n) {
        const DiffuseLobeSample smp = Draw(m, kBoth, {uni(rng), uni(rng)}, wo, s);
        if (smp.lobe == 0) continue;
        Spectrum8 v, d;
        ASSERT_TRUE(EvaluateLobes(m, kBoth, wo, smp.wi, g, false, 0, s, v, d));
        EXPECT_EQ(smp.lobe, (smp.wi.z * wo.z > 0) ? kDiffuseReflectionLobe : kDiffuseTransmissionLobe);
        for (int l = 0; l < 8; ++l) {
          ExpectClose(smp.density[l], d[l], "density", l);
          ExpectClose(smp.weight[l] * smp.density[l], v[l], kModelNames[m], l);
        }
      }
    }
  }
}

TEST(DiffuseModels, SamplingEdgeCases) {
  const Float4 up = {0.3f, 0.1f, 0.9486833f, 0}, down = {0.3f, 0.1f, -0.9486833f, 0};
  // Centre of the disk: straight along the normal on wo's side, density 1/pi.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.0f, 1.0f, 0.0f, 0.0f);
    const DiffuseLobeDraw d = PrepareDiffuseLobeDraw(kDiffuseReflectionLobe, false, 0, 0, s);
    EXPECT_TRUE(d.fixedChoice);
    for (Float4 wo : {up, down}) {
      const DiffuseLobeSample smp = SampleLobes(0, d, {0.5f, 0.5f}, wo, s);
      EXPECT_EQ(smp.lobe, kDiffuseReflectionLobe);
      EXPECT_EQ(smp.wi.x, 0.0f);
      EXPECT_EQ(smp.wi.y, 0.0f);
      EXPECT_EQ(smp.wi.z, wo.z > 0 ? 1.0f : -1.0f);
      EXPECT_FLOAT_EQ(smp.density[0], 1.0f / float(kPi));
      EXPECT_FLOAT_EQ(smp.weight[0], 0.5f);
      EXPECT_EQ(smp.offsetSign, wo.z > 0 ? 1.0f : -1.0f);
    }
  }
  // The rim of the disk gives no direction.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.0f, 1.0f, 0.0f, 0.0f);
    for (Float2 u : {Float2{1.0f, 0.3f}, Float2{0.3f, 1.0f}, Float2{1.0f, 1.0f}}) {
      const DiffuseLobeSample smp = Draw(0, kDiffuseReflectionLobe, u, up, s);
      EXPECT_EQ(smp.lobe, 0u);
      EXPECT_TRUE(smp.weight.IsZero());
    }
  }
  // wo below: reflection stays below, transmission goes above.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.5f, 0.5f, 0.0f);
    const DiffuseLobeSample r = Draw(0, kBoth, {0.2f, 0.4f}, down, s);
    const DiffuseLobeSample t = Draw(0, kBoth, {0.8f, 0.4f}, down, s);
    EXPECT_EQ(r.lobe, kDiffuseReflectionLobe);
    EXPECT_LT(r.wi.z, 0.0f);
    EXPECT_EQ(r.offsetSign, -1.0f);
    EXPECT_EQ(t.lobe, kDiffuseTransmissionLobe);
    EXPECT_GT(t.wi.z, 0.0f);
    EXPECT_EQ(t.offsetSign, 1.0f);
  }
  // The choosing number is rescaled and reused: 0.5 / 0.875 = 0.5714286.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.875f, 0.125f, 0.0f);
    const DiffuseLobeSample smp = Draw(0, kBoth, {0.5f, 0.3f}, up, s);
    const Float4 want = ConcentricCosineDirection({0.5714286f, 0.3f});
    EXPECT_EQ(smp.lobe, kDiffuseReflectionLobe);
    EXPECT_NEAR(smp.wi.x, want.x, 1e-6f);
    EXPECT_NEAR(smp.wi.y, want.y, 1e-6f);
    EXPECT_NEAR(smp.weight[0], 0.5f * 0.5f / 0.875f, 1e-6f);
    const DiffuseLobeSample t = Draw(0, kBoth, {0.9f, 0.3f}, up, s);
    const Float4 wantT = ConcentricCosineDirection({(0.9f - 0.875f) / 0.125f, 0.3f});
    EXPECT_EQ(t.lobe, kDiffuseTransmissionLobe);
    EXPECT_NEAR(t.wi.x, wantT.x, 1e-5f);
    EXPECT_NEAR(t.weight[0], 0.5f * 0.5f / 0.125f, 1e-5f);
  }
  // Both probabilities zero: no lobe can be chosen, the weight is zero and
  // finite rather than a division by zero.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.0f, 0.0f, 0.0f);
    const DiffuseLobeSample smp = Draw(0, kBoth, {0.4f, 0.4f}, up, s);
    EXPECT_EQ(smp.lobe, 0u);
    EXPECT_TRUE(smp.weight.IsZero());
  }
  // No lobe configured: nothing is drawn.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.5f, 0.5f, 0.0f);
    EXPECT_FALSE(PrepareDiffuseLobeDraw(0x20000000u, true, 4, 0, s).anyLobe);
    EXPECT_TRUE(Draw(0, 0, {0.4f, 0.4f}, up, s).weight.IsZero());
  }
  // wo in the tangent plane.
  {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.5f, 0.5f, 0.0f);
    EXPECT_EQ(Draw(0, kBoth, {0.4f, 0.4f}, {1, 0, 0, 0}, s).lobe, 0u);
  }
}

// Splitting a group of n samples between the lobes.
TEST(DiffuseModels, SplitDrawsTable) {
  struct Case {
    uint32_t n, index;
    float p;
    uint32_t lobe, drawCount, drawIndex;
    float q;
  } cases[] = {
      {4, 0, 0.6f, kDiffuseReflectionLobe, 2, 0, 0.5f},
      {4, 1, 0.6f, kDiffuseReflectionLobe, 2, 1, 0.5f},
      {4, 2, 0.6f, kDiffuseTransmissionLobe, 2, 0, 0.5f},
      {4, 3, 0.6f, kDiffuseTransmissionLobe, 2, 1, 0.5f},
      {4, 0, 0.01f, kDiffuseReflectionLobe, 1, 0, 0.25f},  // k raised to 1
      {4, 1, 0.01f, kDiffuseTransmissionLobe, 3, 0, 0.75f},
      {4, 3, 0.99f, kDiffuseTransmissionLobe, 1, 0, 0.25f},  // k lowered to n - 1
      {8, 5, 0.875f, kDiffuseReflectionLobe, 7, 5, 0.875f},
  };
  for (const Case& c : cases) {
    const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, c.p, 1.0f - c.p, 0.0f);
    const DiffuseLobeDraw d = PrepareDiffuseLobeDraw(kBoth, true, c.n, c.index, s);
    EXPECT_TRUE(d.split && d.fixedChoice);
    EXPECT_EQ(d.lobe, c.lobe) << c.n << "/" << c.index << " p " << c.p;
    EXPECT_EQ(d.drawSplitCount, c.drawCount);
    EXPECT_EQ(d.drawSplitIndex, c.drawIndex);
    const DiffuseLobeSample smp = SampleLobes(0, d, {0.3f, 0.6f}, {0, 0, 1, 0}, s);
    EXPECT_EQ(smp.lobe, c.lobe);
    EXPECT_NEAR(smp.density[0], std::fabs(smp.wi.z) / float(kPi) * c.q, 1e-6f);

    // Evaluation reports the same split density.
    Spectrum8 v, dens;
    ASSERT_TRUE(EvaluateLobes(0, kBoth, {0, 0, 1, 0}, smp.wi, {0, 0, 1, 0}, true, c.n, s, v, dens));
    EXPECT_NEAR(dens[0], smp.density[0], 1e-6f);
  }
  // Without the split flag, or with a group of one, the choice stays random.
  const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.6f, 0.4f, 0.0f);
  EXPECT_EQ(PrepareDiffuseLobeDraw(kBoth, false, 4, 0, s).lobe, 0u);
  EXPECT_EQ(PrepareDiffuseLobeDraw(kBoth, true, 1, 0, s).lobe, 0u);
  EXPECT_FALSE(PrepareDiffuseLobeDraw(kBoth, true, 1, 0, s).fixedChoice);
}

// Pairs that EvaluateLobes and PdfLobes must reject.
TEST(DiffuseModels, RejectedPairsGiveZero) {
  const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
  const Float4 up = F4(Dir(30, 0)), n = {0, 0, 1, 0};
  struct Case {
    const char* name;
    uint32_t flags;
    Float4 wo, wi, g;
  } cases[] = {
      {"wi in the tangent plane", kBoth, up, {1, 0, 0, 0}, n},
      {"wo in the tangent plane", kBoth, {1, 0, 0, 0}, F4(Dir(30, 0)), n},
      {"reflection not available", kDiffuseTransmissionLobe, up, F4(Dir(40, 90)), n},
      {"transmission not available", kDiffuseReflectionLobe, up, F4(Dir(40, 90, -1)), n},
      {"reflection below the geometric normal", kBoth, up, F4(Dir(80, 180)), F4(Dir(30, 0))},
      {"transmission above the geometric normal", kBoth, up, F4(Dir(100, 0)), F4(Dir(30, 0))},
  };
  for (DiffuseModel m : kModels) {
    for (const Case& c : cases) {
      Spectrum8 v = Spectrum8(7.0f), d = Spectrum8(7.0f);
      EXPECT_FALSE(EvaluateLobes(m, c.flags, c.wo, c.wi, c.g, false, 0, s, v, d)) << c.name;
      EXPECT_TRUE(v.IsZero()) << c.name;
      EXPECT_EQ(d[0], 7.0f) << c.name << ": density must stay unwritten";

      // The same pair in lane 3 of PdfLobes, next to a valid pair in lane 0.
      alignas(32) float a[6][8] = {};
      const Float4 ok = F4(Dir(45, 45));
      for (int l = 0; l < 8; ++l) {
        const Float4 wo = l == 3 ? c.wo : up, wi = l == 3 ? c.wi : ok;
        a[0][l] = wo.x, a[1][l] = wo.y, a[2][l] = wo.z, a[3][l] = wi.x, a[4][l] = wi.y, a[5][l] = wi.z;
      }
      const uint32_t flags = c.flags | kDiffuseReflectionLobe;
      ASSERT_TRUE(PdfLobes(m, flags, 0x09, Direction8::Load(a[0], a[1], a[2]), Direction8::Load(a[3], a[4], a[5]), c.g,
                           s, v, d));
      if (c.flags == kDiffuseTransmissionLobe) continue;  // reflection was added back for lane 0
      EXPECT_EQ(v[3], 0.0f) << c.name;
      EXPECT_EQ(d[3], 0.0f) << c.name;
    }
  }
}

TEST(DiffuseModels, PdfLobesLaneMask) {
  const DiffuseLobeStack s = UniformStack(0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
  const Direction8 wo = Direction8::Broadcast(F4(Dir(30, 0))), wi = Direction8::Broadcast(F4(Dir(50, 100)));
  Spectrum8 v, d = Spectrum8(7.0f);
  EXPECT_FALSE(PdfLobes(1, kBoth, 0, wo, wi, {0, 0, 1, 0}, s, v, d));
  EXPECT_TRUE(v.IsZero());
  EXPECT_EQ(d[0], 7.0f);
  // Lanes whose wo lies in the tangent plane are inactive even when masked in.
  EXPECT_FALSE(PdfLobes(1, kBoth, 0xff, Direction8::Broadcast({1, 0, 0, 0}), wi, {0, 0, 1, 0}, s, v, d));
  ASSERT_TRUE(PdfLobes(1, kBoth, 0x5a, wo, wi, {0, 0, 1, 0}, s, v, d));
  for (int l = 0; l < 8; ++l) {
    const bool on = (0x5a >> l) & 1;
    EXPECT_EQ(v[l] > 0.0f, on) << l;
    EXPECT_EQ(d[l] > 0.0f, on) << l;
  }
}

float Dot3(Float4 a, Float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

TEST(DiffuseModels, RayDifferentialSpread) {
  // A rotated shading frame: local-to-world rows of an orthonormal basis.
  const float c = std::cos(0.6f), sn = std::sin(0.6f);
  const Matrix3x4 frame = {{{c, 0, sn, 0}, {0, 1, 0, 0}, {-sn, 0, c, 0}}};
  const Float4 P = {1, 2, 3, 1};
  const Float4 wi = F4(Dir(40, 70));
  const Float4 dw = {c * wi.x + sn * wi.z, wi.y, -sn * wi.x + c * wi.z, 0};
  for (bool wide : {false, true}) {
    Float4 ox{}, oy{}, dx = {0.1f, 0, 1, 0}, dy = {0, 0.1f, 1, 0};
    SpreadDiffuseRayDifferentials(wi, frame, P, wide, ox, oy, dx, dy);
    EXPECT_EQ(ox.x, 1.0f);
    EXPECT_EQ(oy.z, 3.0f);
    const float cosA = float(std::cos(kPi / (wide ? 128 : 512)));
    // Unit neighbours at the spread angle from the sampled direction, in
    // perpendicular planes.
    EXPECT_NEAR(Dot3(dx, dx), 1.0f, 1e-5f);
    EXPECT_NEAR(Dot3(dy, dy), 1.0f, 1e-5f);
    EXPECT_NEAR(Dot3(dx, dw), cosA, 1e-6f);
    EXPECT_NEAR(Dot3(dy, dw), cosA, 1e-6f);
    const Float4 ex = {dx.x - cosA * dw.x, dx.y - cosA * dw.y, dx.z - cosA * dw.z, 0};
    const Float4 ey = {dy.x - cosA * dw.x, dy.y - cosA * dw.y, dy.z - cosA * dw.z, 0};
    EXPECT_NEAR(Dot3(ex, ey), 0.0f, 1e-6f);
  }
  // Equal old neighbour directions: both become the sampled direction.
  {
    Float4 ox{}, oy{}, dx = {0.2f, 0.3f, 0.9f, 0}, dy = dx;
    SpreadDiffuseRayDifferentials(wi, frame, P, false, ox, oy, dx, dy);
    EXPECT_NEAR(dx.x, dw.x, 1e-6f);
    EXPECT_NEAR(dx.z, dw.z, 1e-6f);
    EXPECT_EQ(dx.x, dy.x);
    EXPECT_EQ(dx.y, dy.y);
    EXPECT_EQ(dx.z, dy.z);
  }
  // Near the tangent axis the other reference axis keeps the frame regular.
  {
    const Float4 along = {0.995f, 0.0f, 0.0998749f, 0};
    Float4 ox{}, oy{}, dx = {0.1f, 0, 1, 0}, dy = {0, 0.1f, 1, 0};
    SpreadDiffuseRayDifferentials(along, kIdentityMatrix3x4, P, false, ox, oy, dx, dy);
    EXPECT_NEAR(Dot3(dx, dx), 1.0f, 1e-5f);
    EXPECT_NEAR(Dot3(dy, along), 0.99998116f, 1e-6f);
  }
  // No differentials: the record is left as it was.
  {
    Float4 ox = {9, 9, 9, 9}, oy = ox, dx = {0, 0, 0, 0}, dy = {0.5f, 0, 0, 0};
    SpreadDiffuseRayDifferentials(wi, frame, P, false, ox, oy, dx, dy);
    EXPECT_EQ(ox.x, 9.0f);
    EXPECT_EQ(dx.x, 0.0f);
    EXPECT_EQ(dy.x, 0.5f);
  }
}

TEST(DiffuseModels, OffsetNormalIsShadingNormalTimesSide) {
  const Matrix3x4 frame = {{{1, 0, 0.6f, 0}, {0, 1, 0, 0}, {0, 0, 0.8f, 0}}};
  float out[8];
  DiffuseOffsetNormal(frame, -1.0f, out);
  const float want[8] = {-0.6f, -0.0f, -0.8f, -1.0f, -0.6f, -0.0f, -0.8f, -1.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// The concentric mapping covers the disk area-preservingly: equal areas of
// the unit square map to equal areas of the disk, so the cosine-weighted
// hemisphere fraction with z^2 below a value v is v.
TEST(DiffuseModels, ConcentricMappingIsUnitAndCosineDistributed) {
  int below = 0, total = 0;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      const Float4 d = ConcentricCosineDirection({(i + 0.5f) / 256, (j + 0.5f) / 256});
      ASSERT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 2e-6f);
      below += d.z * d.z < 0.3f;
      ++total;
    }
  EXPECT_NEAR(double(below) / total, 0.3, 2e-3);
}

}  // namespace
