// The per-frame spectral set-up: RGB and spectral modes, the observer and
// importance tables, the custom observer and refused wavelength ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/util/SpectralData.h"
#include "VemoTracer/util/SplineCurve.h"
#include "tests/scene/RecordingCallback.h"
#include "tests/util/spectral_test_support.h"

namespace {

using namespace spectral_test;

float MeanY(const SpectralTable& t) {
  double s = 0;
  for (int i = 0; i < t.count; ++i) s += t.samples[i];
  return float(s / t.count);
}

TEST(SpectralSetup, RgbModeWritesNeutralFields) {
  RenderSettings s;
  InitRenderSettings(s);
  ASSERT_EQ(s.EnableSpectralMode, 0);
  BuildSpectralTables(gFrame, s);
  EXPECT_EQ(gFrame.SpectralMode, 0);
  EXPECT_EQ(gFrame.SpectralTable, &gSpectralXYZTable);
  EXPECT_EQ(gFrame.Converter, &gColorToSpectrumZero);
  EXPECT_EQ(gFrame.MinWavelength, 0.0f);
  EXPECT_EQ(gFrame.MaxWavelength, 0.0f);
  EXPECT_EQ(gFrame.WavelengthRange, 0.0f);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(gFrame.MinWavelengthUm[i], 0.55f);
    EXPECT_EQ(gFrame.WavelengthRangeUm[i], 0.0f);
  }
  for (const SplineCurve& c : gFrame.ChannelCurves) {
    EXPECT_TRUE(EvaluateChannelCurve(c, Spectrum8(0.3f)).IsZero());
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(CurveSegmentIsEmpty(c.Segments[i]));
  }
}

TEST(SpectralSetup, DefaultSpectralFrame) {
  RenderSettings s;
  InitRenderSettings(s);
  s.EnableSpectralMode = 1;
  BuildSpectralTables(gFrame, s);
  EXPECT_EQ(gFrame.SpectralMode, 1);
  EXPECT_EQ(gFrame.Converter, &gColorToSpectrumLHTSS7);  // the default HTSS7
  EXPECT_EQ(gFrame.MinWavelength, 360.0f);
  EXPECT_EQ(gFrame.MaxWavelength, 830.0f);
  EXPECT_EQ(gFrame.WavelengthRange, 470.0f);
  EXPECT_FLOAT_EQ(gFrame.MinWavelengthUm[7], 0.36f);
  EXPECT_FLOAT_EQ(gFrame.WavelengthRangeUm[0], 0.47f);
  const SpectralFrameTables& t = gSpectralTables;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(t.Cie1931[k].count, 471);
    EXPECT_EQ(t.Cie1931[k].lo, 0.0f);
    EXPECT_EQ(t.Cie1931[k].hi, 1.0f);
    EXPECT_FLOAT_EQ(t.Cie1931[k].invStep, 470.0f);
    EXPECT_EQ(t.Cie2006[k].count, 441);
    EXPECT_FLOAT_EQ(t.Cie2006[k].lo, 30.0f / 470.0f);
    EXPECT_EQ(t.Cie2006[k].hi, 1.0f);
  }
  EXPECT_NEAR(MeanY(t.Cie1931[1]), 0.125f, 1e-6);
  EXPECT_EQ(t.Illuminant.count, 471);
  EXPECT_FLOAT_EQ(t.Illuminant.Value((560.0f - 360.0f) / 470.0f), 100.0f);

  const SpectralXYZTable& x = gSpectralXYZTable;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(x.lo[i], 0.0f);
    EXPECT_EQ(x.hi[i], 1.0f);
    EXPECT_FLOAT_EQ(x.invStep[i], 470.0f);
    EXPECT_EQ(x.loTimesInvStep[i], 0.0f);
  }
  EXPECT_FLOAT_EQ(x.entries[195][1], t.Cie1931[1].samples[195]);
  EXPECT_EQ(x.entries[471][0], 0.0f);
  EXPECT_EQ(x.entries[100][3], 0.0f);
  // Importance: non-decreasing, ending at exactly 1, every bin reachable,
  // and its search level the ends of every sixteenth bin.
  const float* cum = x.importance + 16;
  EXPECT_EQ(cum[255], 1.0f);
  float prev = 0.0f;
  for (int i = 0; i < 256; ++i) {
    EXPECT_GT(cum[i], prev) << i;
    prev = cum[i];
  }
  for (int k = 0; k < 16; ++k) EXPECT_EQ(x.importance[k], cum[16 * k + 15]);
  // Bins follow x + y + z: the bin at 450 nm (z peak) outweighs the one at 820 nm.
  auto mass = [&](int i) { return cum[i] - (i ? cum[i - 1] : 0.0f); };
  EXPECT_GT(mass(int((450.0f - 360.0f) / 470.0f * 256)), 100 * mass(int((820.0f - 360.0f) / 470.0f * 256)));
}

TEST(SpectralSetup, EqualEnergyWhiteHasUnitLuminance) {
  // With the y mean at 1/8, eight lanes of a spectrum of 1 sum to Y = 1 when
  // the observer spans the frame (its samples times their spacing in u).
  for (int obs : {SettingsXYZtoRGB::CIE1931, SettingsXYZtoRGB::CIE2006}) {
    RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, obs);
    BuildSpectralTables(gFrame, s);
    double y = 0;
    const int n = 1 << 14;
    for (int i = 0; i < n; ++i) y += ObserverAt(gSpectralXYZTable, (float(i) + 0.5f) / n)[1];
    EXPECT_NEAR(8.0 * y / n, (obs == SettingsXYZtoRGB::CIE1931 ? 471.0 : 441.0) / 470.0, 1e-4);
  }
}

TEST(SpectralSetup, NegativeModeBuildsButStaysRgb) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Smits1931, SettingsXYZtoRGB::CIE2006);
  s.EnableSpectralMode = -1;
  BuildSpectralTables(gFrame, s);
  EXPECT_EQ(gFrame.SpectralMode, 0);
  EXPECT_EQ(gFrame.Converter, &gColorToSpectrumSmits1931);
  EXPECT_EQ(gFrame.MaxWavelength, 830.0f);
  EXPECT_EQ(gSpectralTables.Illuminant.count, 441);
}

TEST(SpectralSetup, NarrowRangeExtendsTablesPastIt) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::HTSS7, SettingsXYZtoRGB::CIE1931);
  s.MinWavelenght = 400.0f;
  s.MaxWavelenght = 700.0f;
  BuildSpectralTables(gFrame, s);
  EXPECT_LT(gSpectralTables.Cie1931[0].lo, 0.0f);
  EXPECT_GT(gSpectralTables.Cie1931[0].hi, 1.0f);
  EXPECT_NEAR(MeanY(gSpectralTables.Cie1931[1]), 0.125f, 1e-6);  // over all 471 samples
  EXPECT_EQ(gSpectralXYZTable.importance[16 + 255], 1.0f);
}

TEST(SpectralSetup, TextureChannelsInEvaluationForm) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::CIE1931);
  const float rec[8] = {0.1f, 0.2f, 0.3f, 0.4f, 5, 6, 7, 8};
  StoreCurveSegment(s.TextureChannels[2].Segments[1], rec);
  BuildSpectralTables(gFrame, s);
  float out[8];
  LoadCurveSegment(gFrame.ChannelCurves[2].Segments[1], out);
  const float want[8] = {0.1f, 5, 0.3f, 7, 0.2f, 6, 0.4f, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]);
}

// Custom observer entries: CIE 1931 at 5 nm from 380 to 780 nm.
void FillCustom(RenderSettings& s, int step, bool shuffle) {
  int n = 0;
  for (int nm = 380; nm <= 780; nm += step, ++n) {
    const double* v = SpectralData::kCie1931[nm - 360];
    s.XYZtoRGBTable[n] = {float(v[0]), float(v[1]), float(v[2]), float(nm)};
  }
  if (shuffle) std::shuffle(s.XYZtoRGBTable, s.XYZtoRGBTable + n, std::mt19937(7));
}

TEST(SpectralSetup, CustomObserverResamplesTheSettingsTable) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::HTSS7, SettingsXYZtoRGB::file);
  FillCustom(s, 5, true);
  // Unusable entries anywhere in the table are ignored.
  s.XYZtoRGBTable[200] = {1, 1, 1, -5};
  s.XYZtoRGBTable[300] = {NAN, 1, 1, 500};
  BuildSpectralTables(gFrame, s);
  const SpectralTable& y = gSpectralTables.Custom[1];
  ASSERT_EQ(y.count, 81);
  EXPECT_FLOAT_EQ(y.lo, 20.0f / 470.0f);
  EXPECT_FLOAT_EQ(y.hi, 420.0f / 470.0f);
  EXPECT_NEAR(MeanY(y), 0.125f, 1e-6);
  // Every resampled wavelength hits an entry: samples are the entries, scaled.
  const float scale = y.samples[(555 - 380) / 5] / float(SpectralData::kCie1931[555 - 360][1]);
  for (int k = 0; k < 81; ++k)
    EXPECT_FLOAT_EQ(gSpectralTables.Custom[2].samples[k], float(SpectralData::kCie1931[380 - 360 + 5 * k][2]) * scale);
  EXPECT_EQ(gFrame.SpectralTable->lo[0], gSpectralTables.Custom[0].lo);
  EXPECT_FLOAT_EQ(gFrame.SpectralTable->entries[35][1], y.samples[35]);
  // The reflectance bases need an illuminant: D65 (the settings give none).
  EXPECT_EQ(gSpectralTables.Illuminant.count, 471);
  // And they reproduce colours under the custom observer.
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  Vec3 back = XyzToSrgb(ConvertedXyz(*gFrame.Converter, grey, 3, true));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], 0.5, 0.03) << k;
}

TEST(SpectralSetup, CustomObserverBetweenEntriesFollowsTheCurve) {
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::file);
  // Irregular spacing: 1 nm once, 7 nm otherwise; the resampling runs at 1 nm.
  int n = 0;
  for (int nm = 380; nm <= 780; nm += (nm == 380 ? 1 : 7), ++n) {
    const double* v = SpectralData::kCie1931[nm - 360];
    s.XYZtoRGBTable[n] = {float(v[0]), float(v[1]), float(v[2]), float(nm)};
  }
  BuildSpectralTables(gFrame, s);
  const SpectralTable& y = gSpectralTables.Custom[1];
  const int last = 380 + 1 + 7 * ((780 - 381) / 7);
  ASSERT_EQ(y.count, last - 380 + 1);
  // Values between entries lie on a smooth curve through them: within 2% of
  // the published 1 nm table, both taken relative to their peaks (y peaks at 1).
  const float peak = *std::max_element(y.samples, y.samples + y.count);
  for (int k = 0; k < y.count; ++k)
    EXPECT_NEAR(y.samples[k] / peak, SpectralData::kCie1931[380 + k - 360][1], 0.02) << 380 + k;
}

TEST(SpectralSetup, CustomObserverEdgeCases) {
  // Duplicate wavelengths: spacing 0 counts as 1 nm.
  RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::file);
  FillCustom(s, 5, false);
  s.XYZtoRGBTable[81] = s.XYZtoRGBTable[40];
  BuildSpectralTables(gFrame, s);
  EXPECT_EQ(gSpectralTables.Custom[0].count, 401);

  // Three usable entries: CIE 1931 with D65.
  RenderSettings t = SpectralSettings(SettingsRGBtoXYZ::HTSS3, SettingsXYZtoRGB::file);
  t.XYZtoRGBTable[0] = {1, 1, 1, 400};
  t.XYZtoRGBTable[5] = {1, 1, 1, 500};
  t.XYZtoRGBTable[9] = {1, 1, 1, 600};
  BuildSpectralTables(gFrame, t);
  EXPECT_EQ(gFrame.SpectralTable->invStep[0], gSpectralTables.Cie1931[0].invStep);
  EXPECT_EQ(gSpectralTables.Illuminant.count, 471);

  // An all-zero y cannot be normalised: CIE 1931 as well.
  RenderSettings z = SpectralSettings(SettingsRGBtoXYZ::Splines, SettingsXYZtoRGB::file);
  for (int i = 0; i < 10; ++i) z.XYZtoRGBTable[i] = {1, 0, 1, float(400 + 10 * i)};
  BuildSpectralTables(gFrame, z);
  EXPECT_EQ(gFrame.SpectralTable->lo[0], gSpectralTables.Cie1931[0].lo);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(gSpectralXYZTable.importance[16 + i]));
}

TEST(SpectralSetup, RefusesEmptyWavelengthRange) {
  RecordingCallback log;
  gVemoLog.SetCallback(&log);
  const float ranges[][2] = {{600, 600}, {700, 400}, {NAN, 830}, {360, INFINITY}};
  for (const auto& r : ranges) {
    RenderSettings s = SpectralSettings(SettingsRGBtoXYZ::HTSS7, SettingsXYZtoRGB::CIE1931);
    s.MinWavelenght = r[0];
    s.MaxWavelenght = r[1];
    BuildSpectralTables(gFrame, s);
    EXPECT_EQ(gFrame.MinWavelength, 360.0f);
    EXPECT_EQ(gFrame.MaxWavelength, 830.0f);
    EXPECT_TRUE(std::isfinite(gSpectralTables.Cie1931[0].invStep));
    EXPECT_EQ(gSpectralXYZTable.importance[16 + 255], 1.0f);
    const float white[3] = {1, 1, 1};
    alignas(32) float out[8];
    gFrame.Converter->ToSpectrum(white, 3, Spectrum8(0.5f), true).Store(out);
    EXPECT_TRUE(std::isfinite(out[0]) && out[0] > 0.0f);
  }
  gVemoLog.SetCallback(nullptr);
  int errors = 0;
  for (const auto& rep : log.Reports())
    if (rep.kind == 0 && rep.text.find(u"minimum wavelength") != std::u16string::npos) ++errors;
  EXPECT_EQ(errors, 4);
}

}  // namespace
