// .cube look-up tables: reading statuses, table layout, lookups.
#include "VemoTracer/film/CubeLUT.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"

namespace {

class CubeLutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = platform::TempFolder() + "vemo-cube-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  // Loads content from a fresh file; returns the status.
  int Load(CubeLUT& lut, const std::string& content) {
    const std::string path = Write("t" + std::to_string(counter_++) + ".cube", content);
    const bool ok = lut.LoadFromPath(path.c_str());
    EXPECT_EQ(ok, lut.GetStatus() == 0);
    return lut.GetStatus();
  }

  std::string dir_;
  int counter_ = 0;
};

std::string Rows3D(int n, const std::vector<float>& values) {
  std::string s;
  char buf[96];
  for (size_t k = 0; k < static_cast<size_t>(n) * n * n; ++k) {
    std::snprintf(buf, sizeof(buf), "%.9g %.9g %.9g\n", values[3 * k], values[3 * k + 1], values[3 * k + 2]);
    s += buf;
  }
  return s;
}

// Identity rows in file order: red fastest, then green, then blue.
std::string IdentityRows(int n) {
  std::vector<float> v;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        v.push_back(static_cast<float>(r) / (n - 1));
        v.push_back(static_cast<float>(g) / (n - 1));
        v.push_back(static_cast<float>(b) / (n - 1));
      }
  return Rows3D(n, v);
}

const std::string kIdentity2 = "LUT_3D_SIZE 2\n" + IdentityRows(2);

// Sizes are those the table got: a file too short for its size line gets no
// table at all.
struct StatusCase {
  const char* name;
  std::string content;
  int status;
  int size1D;
  int size3D;
};

TEST_F(CubeLutTest, StatusCodes) {
  const std::string rows2 = "0 0 0\n1 1 1\n";
  const StatusCase cases[] = {
      {"good 1-D", "LUT_1D_SIZE 2\n" + rows2, 0, 2, 0},
      {"good 3-D", kIdentity2, 0, 0, 2},
      {"title, domain, comments, blank lines anywhere",
       "# head\n\nTITLE \"x\"\n# c\nDOMAIN_MIN 0 0 0\n\nDOMAIN_MAX 2 2 2\nLUT_1D_SIZE 3\n#\n0 0 0\n\n# mid\n0.5 .5 5e-1\n1 1 1\n",
       0, 3, 0},
      {"Windows line endings", "TITLE \"w\"\r\nLUT_1D_SIZE 2\r\n\r\n0 0 0\r\n1 1 1\r\n", 0, 2, 0},
      {"carriage returns alone", "LUT_1D_SIZE 2\r0 0 0\r\r1 1 1", 0, 2, 0},
      {"last row without separator", "LUT_1D_SIZE 2\n0 0 0\n1 1 1", 0, 2, 0},
      {"rows after the table are not read", "LUT_1D_SIZE 2\n" + rows2 + "garbage\n", 0, 2, 0},
      {"fourth number ignored, signs", "LUT_1D_SIZE 2\n+0.1 -0.2 0.3 0.4\n1 1 1 junk\n", 0, 2, 0},
      {"empty file", "", 13, 0, 0},
      {"one line without separator", "LUT_1D_SIZE 2", 13, 0, 0},
      {"first line of 252 characters", std::string(252, '#') + "\nLUT_1D_SIZE 2\n" + rows2, 13, 0, 0},
      {"first line of 251 characters", std::string(251, '#') + "\nLUT_1D_SIZE 2\n" + rows2, 0, 2, 0},
      {"too few rows", "LUT_1D_SIZE 3\n" + rows2, 12, 0, 0},
      {"too few 3-D rows", "LUT_3D_SIZE 2\n" + rows2, 12, 0, 0},
      {"only keywords", "TITLE \"a\"\nLUT_1D_SIZE 2\n", 12, 0, 0},
      {"unknown keyword", "LUT_1D_SIZE 2\nFOO 1\n" + rows2, 20, 2, 0},
      {"lower-case keyword", "lut_1d_size 2\n" + rows2, 20, 0, 0},
      {"blanks before # among keywords", "LUT_1D_SIZE 2\n  # c\n" + rows2, 20, 2, 0},
      {"blank line of spaces among keywords", "LUT_1D_SIZE 2\n   \n" + rows2, 20, 2, 0},
      {"1-D size after 3-D size", "LUT_3D_SIZE 2\nLUT_1D_SIZE 2\n" + IdentityRows(2), 20, 0, 2},
      {"title twice", "TITLE \"a\"\nTITLE \"b\"\nLUT_1D_SIZE 2\n" + rows2, 20, 0, 0},
      {"domain twice", "DOMAIN_MIN 0 0 0\nDOMAIN_MIN 0 0 0\nLUT_1D_SIZE 2\n" + rows2, 20, 0, 0},
      {"title without quote", "TITLE abc\nLUT_1D_SIZE 2\n" + rows2, 21, 0, 0},
      {"bare title", "TITLE\nLUT_1D_SIZE 2\n" + rows2, 21, 0, 0},
      {"domain flat in blue", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0\nLUT_1D_SIZE 2\n" + rows2, 22, 2, 0},
      {"domain reversed", "DOMAIN_MIN 0 2 0\nDOMAIN_MAX 1 1 1\nLUT_1D_SIZE 2\n" + rows2, 22, 2, 0},
      {"domain with a word", "DOMAIN_MIN 0 x 0\nLUT_1D_SIZE 2\n" + rows2, 10, 0, 0},
      {"domain with two numbers", "DOMAIN_MAX 1 1\nLUT_1D_SIZE 2\n" + rows2, 10, 0, 0},
      {"size not a number", "LUT_3D_SIZE abc\n" + rows2, 10, 0, 0},
      {"no size", rows2, 23, 0, 0},
      {"no size, keywords only", "TITLE \"t\"\n", 12, 0, 0},
      {"3-D size 1", "LUT_3D_SIZE 1\n" + rows2, 23, 0, 0},
      {"3-D size 257", "LUT_3D_SIZE 257\n" + rows2, 23, 0, 0},
      {"3-D size 4096", "LUT_3D_SIZE 4096\n0 0 0\n", 23, 0, 0},
      {"1-D size 65537", "LUT_1D_SIZE 65537\n" + rows2, 23, 0, 0},
      {"size 0", "LUT_1D_SIZE 0\n" + rows2, 23, 0, 0},
      {"negative size", "LUT_3D_SIZE -8\n" + rows2, 23, 0, 0},
      {"negative size wrapping to 2 in 32 bits", "LUT_1D_SIZE -4294967294\n" + rows2, 23, 0, 0},
      {"huge size", "LUT_1D_SIZE 99999999999999999999999\n" + rows2, 23, 0, 0},
      {"row of two numbers", "LUT_1D_SIZE 2\n0 0\n1 1 1\n\n", 24, 2, 0},
      {"row with a word", "LUT_1D_SIZE 2\n0 abc 0\n1 1 1\n", 24, 2, 0},
      {"row with nan", "LUT_1D_SIZE 2\n0 0 0\nnan 0 0\n", 24, 2, 0},
      {"first row starting with a letter", "LUT_1D_SIZE 2\nnan 0 0\n1 1 1\n", 20, 2, 0},
      {"row with inf", "LUT_1D_SIZE 2\n0 inf 0\n1 1 1\n", 24, 2, 0},
      {"row with comma", "LUT_1D_SIZE 2\n0,0,0\n1 1 1\n", 24, 2, 0},
      {"row out of float range", "LUT_1D_SIZE 2\n1e39 0 0\n1 1 1\n", 24, 2, 0},
      {"blanks before # among rows", "LUT_1D_SIZE 2\n0 0 0\n # c\n1 1 1\n", 24, 2, 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    CubeLUT lut;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(lut, c.content), c.status);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lut.Get1DSize(), c.size1D);
    EXPECT_EQ(lut.Get3DSize(), c.size3D);
  }
}

TEST_F(CubeLutTest, NewObjectAndMissingFile) {
  CubeLUT lut;
  EXPECT_EQ(lut.GetStatus(), 1);
  EXPECT_STREQ(lut.GetTitle(), "");
  EXPECT_EQ(lut.Get1DSize(), 0);
  EXPECT_EQ(lut.Get3DSize(), 0);
  float out[4] = {9, 9, 9, 9};
  const float in[4] = {0.5f, 0.5f, 0.5f, 0};
  lut.Apply(out, in);
  for (float v : out) EXPECT_EQ(v, 0.0f);

  // A file that does not open leaves a loaded table alone.
  ASSERT_EQ(Load(lut, kIdentity2), 0);
  EXPECT_FALSE(lut.LoadFromPath((dir_ + "/missing.cube").c_str()));
  EXPECT_FALSE(lut.LoadFromPath(dir_.c_str()));  // a folder
  EXPECT_FALSE(lut.LoadFromPath(nullptr));
  EXPECT_EQ(lut.GetStatus(), 0);
  EXPECT_EQ(lut.Get3DSize(), 2);
}

TEST_F(CubeLutTest, TitleAndDomain) {
  CubeLUT lut;
  ASSERT_EQ(Load(lut, "TITLE   \"Warm look\" trailing\nDOMAIN_MIN -1 0 0.5\nDOMAIN_MAX 3 2 1.5\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n"), 0);
  EXPECT_STREQ(lut.GetTitle(), "Warm look");
  float mn[4], mx[4];
  lut.GetDomain(mn, mx);
  const float wantMin[4] = {-1, 0, 0.5f, 0}, wantMax[4] = {3, 2, 1.5f, 0};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(mn[c], wantMin[c]);
    EXPECT_EQ(mx[c], wantMax[c]);
  }

  // A title without its closing quote runs to the end of the line.
  ASSERT_EQ(Load(lut, "TITLE \"open ended\r\nLUT_1D_SIZE 2\r\n0 0 0\r\n1 1 1\r\n"), 0);
  EXPECT_STREQ(lut.GetTitle(), "open ended");

  // A second load starts from the defaults.
  ASSERT_EQ(Load(lut, kIdentity2), 0);
  EXPECT_STREQ(lut.GetTitle(), "");
  lut.GetDomain(mn, mx);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(mn[c], 0.0f);
    EXPECT_EQ(mx[c], c < 3 ? 1.0f : 0.0f);
  }
  EXPECT_EQ(lut.Get1DSize(), 0);
}

TEST_F(CubeLutTest, CarriageReturnSeparatorIsReported) {
  CubeLUT lut;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load(lut, "LUT_1D_SIZE 2\r0 0 0\r1 1 1\r"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO: This file uses non-compliant line separator \\r (0x0D)\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load(lut, "LUT_1D_SIZE 2\r\n0 0 0\r\n1 1 1\r\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CubeLutTest, RowOrderAndEntries) {
  const int n = 3;
  std::vector<float> values;
  for (int k = 0; k < n * n * n; ++k)
    for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(k * 3 + c));
  CubeLUT lut;
  ASSERT_EQ(Load(lut, "LUT_3D_SIZE 3\n" + Rows3D(n, values)), 0);
  float e[4];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const int k = r + g * n + b * n * n;  // red changes fastest in the file
        lut.GetEntry(e, r, g, b);
        EXPECT_EQ(e[0], static_cast<float>(3 * k));
        EXPECT_EQ(e[1], static_cast<float>(3 * k + 1));
        EXPECT_EQ(e[2], static_cast<float>(3 * k + 2));
        EXPECT_EQ(e[3], 0.0f);
      }
  const int outside[][3] = {{-1, 0, 0}, {0, 3, 0}, {0, 0, 3}, {3, 0, 0}, {0, -1, 0}};
  for (const auto& idx : outside) {
    float z[4] = {7, 7, 7, 7};
    lut.GetEntry(z, idx[0], idx[1], idx[2]);
    for (float v : z) EXPECT_EQ(v, 0.0f);
  }

  // 1-D: g and b are ignored; the fourth number of a row is dropped.
  ASSERT_EQ(Load(lut, "LUT_1D_SIZE 3\n0 0 0\n0.1 0.2 0.3 0.4\n1 1 1\n"), 0);
  lut.GetEntry(e, 1, 99, -5);
  EXPECT_FLOAT_EQ(e[0], 0.1f);
  EXPECT_FLOAT_EQ(e[1], 0.2f);
  EXPECT_FLOAT_EQ(e[2], 0.3f);
  EXPECT_EQ(e[3], 0.0f);
  lut.GetEntry(e, 3, 0, 0);
  for (float v : e) EXPECT_EQ(v, 0.0f);
}

// Trilinear interpolation written from the corner weights, in double.
void ReferenceTrilinear(const std::vector<float>& fileRows, int n, const double u[3], double out[3]) {
  int i0[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    i0[c] = std::min(static_cast<int>(std::floor(u[c])), n - 2);
    f[c] = u[c] - i0[c];
  }
  out[0] = out[1] = out[2] = 0;
  for (int corner = 0; corner < 8; ++corner) {
    int idx[3];
    double w = 1;
    for (int c = 0; c < 3; ++c) {
      const int bit = (corner >> c) & 1;
      idx[c] = i0[c] + bit;
      w *= bit ? f[c] : 1 - f[c];
    }
    const size_t k = static_cast<size_t>(idx[0] + idx[1] * n + idx[2] * n * n);
    for (int c = 0; c < 3; ++c) out[c] += w * fileRows[3 * k + c];
  }
}

TEST_F(CubeLutTest, TrilinearMatchesReference) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> value(-2.0f, 5.0f);
  for (int n : {2, 3, 5, 17}) {
    SCOPED_TRACE(n);
    std::vector<float> rows(static_cast<size_t>(3) * n * n * n);
    for (float& v : rows) v = value(rng);
    const double mn[3] = {-0.5, 0.0, 1.0}, mx[3] = {1.5, 4.0, 1.25};
    CubeLUT lut;
    ASSERT_EQ(Load(lut, "DOMAIN_MIN -0.5 0 1\nDOMAIN_MAX 1.5 4 1.25\nLUT_3D_SIZE " + std::to_string(n) + "\n" +
                            Rows3D(n, rows)),
              0);
    // The file's decimal text reads back to the same floats.
    for (int probe = 0; probe < 20; ++probe) {
      const int r = static_cast<int>(rng() % n), g = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
      float e[4];
      lut.GetEntry(e, r, g, b);
      const size_t k = static_cast<size_t>(r + g * n + b * n * n);
      EXPECT_EQ(e[0], rows[3 * k]);
      EXPECT_EQ(e[2], rows[3 * k + 2]);
    }
    std::uniform_real_distribution<double> unit(0.001, 0.999);
    for (int i = 0; i < 500; ++i) {
      float in[4];
      double u[3];
      for (int c = 0; c < 3; ++c) {
        in[c] = static_cast<float>(mn[c] + unit(rng) * (mx[c] - mn[c]));
        u[c] = (in[c] - mn[c]) / (mx[c] - mn[c]) * (n - 1);
      }
      in[3] = 0.3f;
      double want[3];
      ReferenceTrilinear(rows, n, u, want);
      float got[4];
      lut.Apply(got, in);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 2e-4) << "lane " << c;
      EXPECT_EQ(got[3], 0.0f);
    }
  }
}

TEST_F(CubeLutTest, OneDimensionalLookup) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  const int n = 33;
  std::vector<float> rows(3 * n);
  for (float& v : rows) v = value(rng);
  std::string text = "DOMAIN_MIN 0 -1 0\nDOMAIN_MAX 2 1 0.5\nLUT_1D_SIZE 33\n";
  char buf[96];
  for (int k = 0; k < n; ++k) {
    std::snprintf(buf, sizeof(buf), "%.9g %.9g %.9g\n", rows[3 * k], rows[3 * k + 1], rows[3 * k + 2]);
    text += buf;
  }
  CubeLUT lut;
  ASSERT_EQ(Load(lut, text), 0);
  const double mn[3] = {0, -1, 0}, mx[3] = {2, 1, 0.5};
  std::uniform_real_distribution<double> unit(0.001, 0.999);
  for (int i = 0; i < 300; ++i) {
    float in[4] = {0, 0, 0, 0};
    float got[4];
    double want[3];
    for (int c = 0; c < 3; ++c) {
      in[c] = static_cast<float>(mn[c] + unit(rng) * (mx[c] - mn[c]));
      const double u = (in[c] - mn[c]) / (mx[c] - mn[c]) * (n - 1);
      const int i0 = std::min(static_cast<int>(u), n - 2);
      const double f = u - i0;
      want[c] = rows[3 * i0 + c] * (1 - f) + rows[3 * (i0 + 1) + c] * f;
    }
    lut.Apply(got, in);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 2e-5) << "lane " << c;
    EXPECT_EQ(got[3], 0.0f);
  }
  // Lanes at or beyond the bounds take the first and the last row.
  const float edge[4] = {-5.0f, 1.0f, 0.25f, 0.0f};
  float got[4];
  lut.Apply(got, edge);
  EXPECT_EQ(got[0], rows[0]);
  EXPECT_EQ(got[1], rows[3 * (n - 1) + 1]);
}

TEST_F(CubeLutTest, IdentityTableKeepsColours) {
  CubeLUT small;
  ASSERT_EQ(Load(small, kIdentity2), 0);
  const float in[4] = {0.25f, 0.5f, 0.75f, 0.9f};
  float out[4];
  small.Apply(out, in);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 0.75f);
  EXPECT_EQ(out[3], 0.0f);

  CubeLUT lut;
  ASSERT_EQ(Load(lut, "LUT_3D_SIZE 17\n" + IdentityRows(17)), 0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) {
    const float c[4] = {unit(rng), unit(rng), unit(rng), 0.0f};
    lut.Apply(out, c);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c[k], 1e-6) << c[0] << " " << c[1] << " " << c[2];
  }
  // Lattice points, the bounds and beyond them.
  const float exact[][3] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.75f}, {1, 0, 0.5f}};
  for (const auto& c : exact) {
    const float c4[4] = {c[0], c[1], c[2], 0};
    lut.Apply(out, c4);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c[k], 1e-6);
  }
  // Red beyond the domain takes the last entry's red; green and blue are
  // interpolated at red index 0.
  const float over[4] = {1.5f, 0.5f, 0.3f, 0};
  lut.Apply(out, over);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_NEAR(out[1], 0.5f, 1e-6);
  EXPECT_NEAR(out[2], 0.3f, 1e-6);
  const float under[4] = {-1.0f, 2.0f, -0.5f, 0};
  lut.Apply(out, under);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 0.0f);
  // Not-a-number stays on the table.
  const float bad[4] = {NAN, 0.5f, 0.5f, NAN};
  lut.Apply(out, bad);
  EXPECT_NEAR(out[1], 0.5f, 1e-6);
}

TEST_F(CubeLutTest, OversizedTableRefusedBeforeAllocation) {
  const uint64_t injectedBefore = platform::InjectedAllocationFailures();
  {
    // Every allocation fails here: a status other than a size failure shows
    // that none was tried.
    platform::ScopedAllocationFailure noMemory;
    struct Case {
      std::string content;
      int status;
    } cases[] = {
        {"LUT_3D_SIZE 4096\n0 0 0\n", 23},
        {"LUT_3D_SIZE 256\n0 0 0\n1 1 1\n", 12},
        {"LUT_3D_SIZE 256\n0 0 0\nbad row\n", 24},
        {"LUT_1D_SIZE 65536\n0 0 0\n", 12},
        {"LUT_3D_SIZE 256\nTITLE\n", 21},  // keyword errors keep their order
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.content);
      CubeLUT lut;
      EXPECT_EQ(Load(lut, c.content), c.status);
      EXPECT_EQ(lut.Get3DSize(), 0);
      EXPECT_EQ(lut.Get1DSize(), 0);
      float out[4];
      const float in[4] = {0.5f, 0.5f, 0.5f, 0};
      lut.Apply(out, in);
      EXPECT_EQ(out[0], 0.0f);
    }
  }
  EXPECT_EQ(platform::InjectedAllocationFailures(), injectedBefore);

  // Exactly as many bytes as the rows need at their shortest is accepted.
  CubeLUT lut;
  std::string exact = "LUT_1D_SIZE 3\n1 2 3\n4 5 6\n7 8 9";
  EXPECT_EQ(Load(lut, exact), 0);
  exact.pop_back();
  EXPECT_EQ(Load(lut, exact), 24);
}

TEST_F(CubeLutTest, TableMemoryRefused) {
  // 64^3 entries need a 4 MiB block; with every system allocation refused,
  // the pool can serve it only from memory it already holds, which happens
  // when earlier tests of the same process left some behind.
  const int n = 64;
  std::string text = "LUT_3D_SIZE 64\n";
  text.reserve(static_cast<size_t>(n) * n * n * 6 + 32);
  for (int k = 0; k < n * n * n; ++k) text += "1 0 1\n";
  CubeLUT lut;
  {
    const uint64_t before = platform::InjectedAllocationFailures();
    platform::ScopedAllocationFailure noMemory;
    const int status = Load(lut, text);
    if (platform::InjectedAllocationFailures() == before) GTEST_SKIP() << "the pool served the table";
    EXPECT_EQ(status, 23);
  }
  EXPECT_EQ(lut.Get3DSize(), 0);
  EXPECT_EQ(Load(lut, text), 0);
  EXPECT_EQ(lut.Get3DSize(), 64);
  float e[4];
  lut.GetEntry(e, 63, 63, 63);
  EXPECT_EQ(e[0], 1.0f);
  EXPECT_EQ(e[1], 0.0f);
}

TEST_F(CubeLutTest, WidePaths) {
  const std::string name = "w\xC3\xA9.cube";  // a non-ASCII name
  Write(name, kIdentity2);
  std::u16string wide = platform::Utf8ToUtf16(dir_ + "/" + name);
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  CubeLUT* lut = new CubeLUT;
  ASSERT_NE(lut, nullptr);
  EXPECT_TRUE(lut->LoadFromWidePath(wide.c_str()));
  EXPECT_EQ(lut->Get3DSize(), 2);
  EXPECT_FALSE(lut->LoadFromWidePath(nullptr));

  // Longer than the 384-byte buffer: refused, the table stays.
  std::u16string longPath = platform::Utf8ToUtf16(dir_ + "/") + std::u16string(400, u'a');
  EXPECT_FALSE(lut->LoadFromWidePath(longPath.c_str()));
  EXPECT_EQ(lut->Get3DSize(), 2);
  EXPECT_EQ(lut->GetStatus(), 0);
  static_cast<ICubeLUT*>(lut)->DestroyHandle();
}

}  // namespace
