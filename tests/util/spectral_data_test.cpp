// The published tables against their published integrals and chromaticities.
#include <gtest/gtest.h>

#include "VemoTracer/util/SpectralData.h"

namespace {

using namespace SpectralData;

TEST(SpectralData, Cie1931IntegratesAsPublished) {
  double sum[3] = {0, 0, 0};
  for (const auto& row : kCie1931)
    for (int k = 0; k < 3; ++k) sum[k] += row[k];
  // Column sums of the 1 nm table, 360-830 nm.
  EXPECT_NEAR(sum[0], 106.865, 2e-3);
  EXPECT_NEAR(sum[1], 106.857, 2e-3);
  EXPECT_NEAR(sum[2], 106.892, 2e-3);
  EXPECT_EQ(kCie1931[0][0], 0.0001299);
  EXPECT_EQ(kCie1931[555 - 360][1], 1.0);
  EXPECT_EQ(kCie1931[450 - 360][2], 1.77211);
}

TEST(SpectralData, Cie2006FunctionsHaveEqualIntegrals) {
  // At 1 nm the three functions of the physiological observer integrate to
  // the same value, so that equal energy has chromaticity (1/3, 1/3).
  double sum[3] = {0, 0, 0};
  for (const auto& row : kCie2006)
    for (int k = 0; k < 3; ++k) sum[k] += row[k];
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], 113.04231, 2e-5) << k;
  EXPECT_EQ(kCie2006[0][0], 0.003769647);
  EXPECT_EQ(kCie2006[0][1], 0.0004146161);
  EXPECT_EQ(kCie2006[0][2], 0.0184726);
  EXPECT_EQ(kCie2006[kCie2006Count - 1][0], 1.762465e-6);
}

TEST(SpectralData, D65GivesItsWhitePoint) {
  EXPECT_EQ(kD65[0], 46.6383);
  EXPECT_EQ(kD65[560 - 360], 100.0);
  EXPECT_EQ(kD65[460 - 360], 117.812);
  double xyz[3] = {0, 0, 0};
  for (int i = 0; i < kD65Count; ++i)
    for (int k = 0; k < 3; ++k) xyz[k] += kD65[i] * kCie1931[i][k];
  double s = xyz[0] + xyz[1] + xyz[2];
  EXPECT_NEAR(xyz[0] / s, 0.3127, 5e-5);
  EXPECT_NEAR(xyz[1] / s, 0.3290, 5e-5);
}

TEST(SpectralData, SmitsBasesAsPublished) {
  EXPECT_EQ(kSmitsReflectance[kSmitsWhite][0], 1.0618958571272863);
  EXPECT_EQ(kSmitsReflectance[kSmitsWhite][1], 1.0615019980348779);
  EXPECT_EQ(kSmitsIlluminant[kSmitsWhite][0], 1.1565232050369776);
  EXPECT_EQ(kSmitsReflectance[kSmitsRed][0], 0.1657560486708618);
  EXPECT_EQ(kSmitsIlluminant[kSmitsBlue][kSmitsCount - 1], 0.19069090525482305);
  // The white reflectance basis is flat near 1.06.
  for (double v : kSmitsReflectance[kSmitsWhite]) EXPECT_NEAR(v, 1.062, 4e-3);
}

}  // namespace
