// Colour-to-spectrum converters: round trips through the observer, the
// decompositions' cases and the LHTSS solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/util/SpectralData.h"
#include "VemoTracer/util/SplineCurve.h"
#include "tests/util/spectral_test_support.h"

namespace {

using namespace spectral_test;

const Vec3 kColours[] = {
    {0, 0, 0},       {1, 1, 1},     {0.5, 0.5, 0.5}, {0.18, 0.18, 0.18}, {1, 0, 0},       {0, 1, 0},
    {0, 0, 1},       {1, 1, 0},     {0, 1, 1},       {1, 0, 1},          {0.2, 0.5, 0.8},  {0.8, 0.3, 0.1},
    {0.1, 0.6, 0.3}, {0.9, 0.9, 0.5},
};

struct RoundTrip {
  int32_t kind;
  bool reflectance;
  double tolerance;  // largest |linear sRGB out - in| over the table
  double greySpread;  // largest (max - min) / level of a grey's channels
};

class ConverterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// sRGB -> spectrum -> XYZ -> sRGB with the default frame (360-830 nm,
// CIE 1931). The bases are fitted at 32 or 64 wavelengths and read without
// interpolation between them, so saturated primaries lose a few percent;
// the tolerances are what each method achieves.
TEST_P(ConverterRoundTrip, SrgbComesBack) {
  const RoundTrip& rt = GetParam();
  RenderSettings s = SpectralSettings(rt.kind, SettingsXYZtoRGB::CIE1931);
  BuildSpectralTables(gFrame, s);
  const ColorToSpectrumConverter& conv = *gFrame.Converter;
  for (const Vec3& c : kColours) {
    const float colour[3] = {float(c[0]), float(c[1]), float(c[2])};
    Vec3 back = XyzToSrgb(ConvertedXyz(conv, colour, 3, rt.reflectance));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(back[k], c[k], c[0] + c[1] + c[2] == 0 ? 0.0 : rt.tolerance)
          << c[0] << " " << c[1] << " " << c[2] << " channel " << k;
    if (c[0] == c[1] && c[1] == c[2] && c[0] > 0) {
      double hi = std::max({back[0], back[1], back[2]}), lo = std::min({back[0], back[1], back[2]});
      EXPECT_LE((hi - lo) / c[0], rt.greySpread) << "grey " << c[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConverterRoundTrip,
                         ::testing::Values(RoundTrip{SettingsRGBtoXYZ::Smits1931, true, 0.04, 0.01},
                                           RoundTrip{SettingsRGBtoXYZ::Smits1931, false, 0.13, 0.01},
                                           RoundTrip{SettingsRGBtoXYZ::HTSS3, true, 0.17, 0.09},
                                           RoundTrip{SettingsRGBtoXYZ::HTSS3, false, 0.16, 0.08},
                                           RoundTrip{SettingsRGBtoXYZ::HTSS7, true, 0.08, 0.01},
                                           RoundTrip{SettingsRGBtoXYZ::HTSS7, false, 0.08, 0.01}));

Spectrum8 Lanes(std::initializer_list<float> nm) {
  alignas(32) float u[8] = {};
  int i = 0;
  for (float v : nm) u[i++] = (v - 360.0f) / 470.0f;
  return Spectrum8::Load(u);
}

TEST(ColorToSpectrum, ZeroKindAndRgbMode) {
  RenderSettings s = SpectralSettings(7, SettingsXYZtoRGB::CIE1931);  // no such kind
  BuildSpectralTables(gFrame, s);
  EXPECT_EQ(gFrame.Converter, &gColorToSpectrumZero);
  const float c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(gFrame.Converter->ToSpectrum(c, 8, Spectrum8(0.5f), true).IsZero());
}

TEST(ColorToSpectrum, SmitsCases) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Smits1931, SettingsXYZtoRGB::CIE1931);
  BuildSpectralTables(gFrame, s);
  const auto& conv = gColorToSpectrumSmits1931;
  const Spectrum8 w = Lanes({380, 390.967743f, 450, 555, 650, 720, 750, 370});
  alignas(32) float out[8];
  // White reflectance: 0.94 x the white basis; illuminant: 0.86445 x its own.
  const float white[3] = {1, 1, 1};
  conv.ToSpectrum(white, 3, w, true).Store(out);
  EXPECT_NEAR(out[0], 0.94 * SpectralData::kSmitsReflectance[0][0], 1e-5);
  EXPECT_NEAR(out[1], 0.94 * SpectralData::kSmitsReflectance[0][1], 1e-5);
  EXPECT_NEAR(out[5], 0.94 * SpectralData::kSmitsReflectance[0][31], 1e-5);
  EXPECT_EQ(out[6], 0.0f);  // 750 nm: outside the bases
  EXPECT_EQ(out[7], 0.0f);
  conv.ToSpectrum(white, 3, w, false).Store(out);
  EXPECT_NEAR(out[0], 0.86445 * SpectralData::kSmitsIlluminant[0][0], 1e-5);
  // (0.2, 0.5, 0.5): red smallest, blue not below green: white, cyan, blue.
  const float c[3] = {0.2f, 0.5f, 0.5f};
  conv.ToSpectrum(c, 3, w, true).Store(out);
  using namespace SpectralData;
  EXPECT_NEAR(out[1], 0.94 * (0.2 * kSmitsReflectance[kSmitsWhite][1] + 0.3 * kSmitsReflectance[kSmitsCyan][1]), 1e-5);
  // A 5-channel texture: channels 3 and 4 through their curves, unscaled.
  SplineCurve& c3 = gFrame.ChannelCurves[3];
  SplineCurve& c4 = gFrame.ChannelCurves[4];
  for (SplineCurve* curve : {&c3, &c4}) {
    std::memset(curve, 0, sizeof(*curve));
    for (CurveSegment& seg : curve->Segments) MakeCurveSegmentEmpty(seg);
  }
  MakeCurveSegmentConstant(c3.Segments[0], 0.0f, 1.01f, 2.0f);
  MakeCurveSegmentConstant(c4.Segments[0], 0.0f, 1.01f, 0.5f);
  const float tex[5] = {0, 0, 0, 1.5f, 4.0f};
  conv.ToSpectrum(tex, 5, w, true).Store(out);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], 1.5f * 2.0f + 4.0f * 0.5f) << i;  // 750 nm too
  // Channel counts past the eight curves read no further.
  const float many[12] = {0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};
  EXPECT_TRUE(conv.ToSpectrum(many, 12, w, true).IsZero());
}

TEST(ColorToSpectrum, LhtssEntryLookup) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::HTSS3, SettingsXYZtoRGB::CIE1931);
  BuildSpectralTables(gFrame, s);
  const auto& l3 = gColorToSpectrumLHTSS3;
  // 380 nm, 720 nm, just below sample 1, and outside 380-720 (end entries).
  const float step = 340.0f / 31.0f;
  const Spectrum8 w = Lanes({380, 720, 380 + step * 0.99f, 370, 800, 380 + step * 1.01f, 560, 560});
  alignas(32) float out[8];
  const float red[3] = {1, 0, 0};
  l3.ToSpectrum(red, 3, w, true).Store(out);
  EXPECT_FLOAT_EQ(out[0], l3.Entries[1][0][0]);
  EXPECT_FLOAT_EQ(out[1], l3.Entries[1][31][0]);
  EXPECT_FLOAT_EQ(out[2], l3.Entries[1][0][0]);  // the lower sample's entry
  EXPECT_FLOAT_EQ(out[3], l3.Entries[1][0][0]);
  EXPECT_FLOAT_EQ(out[4], l3.Entries[1][31][0]);
  EXPECT_FLOAT_EQ(out[5], l3.Entries[1][1][0]);
  // Negative components enter the dot product unchanged.
  const float neg[3] = {-1, 0.5f, 0};
  l3.ToSpectrum(neg, 3, w, false).Store(out);
  EXPECT_NEAR(out[6], -l3.Entries[0][16][0] + 0.5f * l3.Entries[0][16][1], 1e-6);

  s.RGBtoXYZ = SettingsRGBtoXYZ::HTSS7;
  BuildSpectralTables(gFrame, s);
  const auto& l7 = gColorToSpectrumLHTSS7;
  const Spectrum8 mid = Lanes({560, 560, 560, 560, 560, 560, 560, 560});
  const int j = int((560.0f - 380.0f) / 340.0f * 63.0f);
  // Negative components count as 0: (-1, 0.5, 0) is half the green basis.
  l7.ToSpectrum(neg, 3, mid, true).Store(out);
  EXPECT_NEAR(out[0], 0.5f * l7.Entries[1][j][2], 1e-6);
  // (1, 0.5, 0.25): 0.25 white + 0.25 yellow + 0.5 red.
  const float c[3] = {1, 0.5f, 0.25f};
  l7.ToSpectrum(c, 3, mid, false).Store(out);
  EXPECT_NEAR(out[0], 0.25f * l7.Entries[0][j][7] + 0.25f * l7.Entries[0][j][3] + 0.5f * l7.Entries[0][j][1], 1e-5);
  // A grey uses the white basis alone.
  const float grey[3] = {0.3f, 0.3f, 0.3f};
  l7.ToSpectrum(grey, 3, mid, true).Store(out);
  EXPECT_NEAR(out[0], 0.3f * l7.Entries[1][j][7], 1e-6);
  const float black[3] = {0, 0, 0};
  EXPECT_TRUE(l7.ToSpectrum(black, 3, mid, true).IsZero());
}

TEST(ColorToSpectrum, LhtssLanesCoverTheFrameRangeOnly) {
  // 390-830 nm: lanes below 402.9 nm keep their value (the end entries).
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::HTSS7, SettingsXYZtoRGB::CIE2006);
  s.MinWavelenght = 390.0f;
  BuildSpectralTables(gFrame, s);
  alignas(32) float u[8] = {0.0f, 0.01f, 0.02f, 1.0f, -0.01f, 1.01f, NAN, 0.5f};
  alignas(32) float out[8];
  const float white[3] = {1, 1, 1};
  gColorToSpectrumLHTSS7.ToSpectrum(white, 3, Spectrum8::Load(u), true).Store(out);
  EXPECT_GT(out[0], 0.0f);
  EXPECT_GT(out[1], 0.0f);
  EXPECT_GT(out[2], 0.0f);
  EXPECT_GT(out[3], 0.0f);
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_EQ(out[5], 0.0f);
  EXPECT_EQ(out[6], 0.0f);
}

TEST(ColorToSpectrum, SplinesKindSumsChannelCurves) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::CIE1931);
  // Channel 0: the settings' record form of a ramp 0 -> 1 over u in [0, 1).
  const float ramp[8] = {0.0f, 1.0f / 3, 2.0f / 3, 1.0f, 0.0f, 1.0f / 3, 2.0f / 3, 1.0f};
  StoreCurveSegment(s.TextureChannels[0].Segments[0], ramp);
  for (int i = 1; i < 8; ++i) MarkSegmentUnused(s.TextureChannels[0].Segments[i]);
  BuildSpectralTables(gFrame, s);
  ASSERT_EQ(gFrame.Converter, &gColorToSpectrumSplines);
  const float zero[3] = {0, 0, 0};
  EXPECT_TRUE(gFrame.Converter->ToSpectrum(zero, 3, Spectrum8(0.5f), true).IsZero());
  const float c[3] = {2.0f, 0.0f, 0.0f};
  alignas(32) float u[8] = {0.0f, 0.25f, 0.5f, 0.75f, 0.999f, 1.0f, 0.1f, 0.9f};
  alignas(32) float out[8];
  gFrame.Converter->ToSpectrum(c, 3, Spectrum8::Load(u), true).Store(out);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], u[i] < 1.0f ? 2.0f * u[i] : 0.0f, 1e-5) << u[i];
}

TEST(SolveLHTSS, MeetsItsConstraintInsideTheUnitInterval) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::CIE1931);
  BuildSpectralTables(gFrame, s);
  for (int n : {32, 64}) {
    static LhtssProblem p;
    p.N = n;
    for (int j = 0; j < n; ++j) {
      float u = (380.0f + 340.0f * float(j) / float(n - 1) - 360.0f) / 470.0f;
      for (int k = 0; k < 3; ++k) p.T[k][j] = gSpectralTables.Cie1931[k].Value(u);
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) p.D[i][j] = i == j ? 4.0f : (i - j == 1 || j - i == 1) ? -2.0f : 0.0f;
    p.D[0][0] = p.D[n - 1][n - 1] = 2.0f;
    p.OutputFactor = 1.0f;
    const float targets[][3] = {{0.4124564f, 0.2126729f, 0.0193339f}, {0.3575761f, 0.7151522f, 0.1191920f},
                                {0.1804375f, 0.0721750f, 0.9503041f}, {0.9505f, 1.0f, 1.089f},
                                {0.05f, 0.04f, 0.03f}};
    for (const auto& t : targets) {
      float rho[64];
      ASSERT_TRUE(SolveLHTSS(p, t, rho, 50)) << n;
      for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += double(p.T[k][j]) * rho[j];
        EXPECT_NEAR(sum, t[k], 1e-6) << n << " " << k;
      }
      for (int j = 0; j < n; ++j) {
        EXPECT_GT(rho[j], 0.0f);
        EXPECT_LT(rho[j], 1.0f);
      }
    }
    const float zero[3] = {0, 0, 0};
    float rho[64];
    rho[0] = 7.0f;
    EXPECT_TRUE(SolveLHTSS(p, zero, rho, 0));
    EXPECT_EQ(rho[0], 0.0f);
  }
}

}  // namespace
