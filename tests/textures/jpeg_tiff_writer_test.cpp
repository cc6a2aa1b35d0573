// WriteImage_JPEG and WriteImage_TIFF read back with libjpeg and libtiff.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <jpeglib.h>
#include <tiffio.h>
#include <vector>

#include "VemoTracer/textures/ImageWriters.h"
#include "tests/util/TempFolder.h"

namespace {

using testutil::TempFolder;

// The sRGB encoding in double precision, from the published formula.
double SrgbEncode(double v) {
  const double c = v > 0.0 ? std::min(v, 1.0) : 0.0;
  return c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

struct Rgb {
  float r, g, b;
};

// A 100 x 80 frame with border 2: four flat patches inside, a border colour
// that appears nowhere inside.
constexpr int32_t kW = 100, kH = 80, kB = 2;
constexpr int32_t kOutW = kW - 2 * kB, kOutH = kH - 2 * kB;  // 96 x 76
const Rgb kPatches[4] = {{0.5f, 0.5f, 0.5f}, {1.5f, -0.2f, NAN}, {0.2f, 0.05f, 0.8f}, {0.002f, 0.9f, INFINITY}};
const Rgb kBorder = {0.0f, 1.0f, 0.0f};

int PatchOf(int32_t x, int32_t y) { return (x >= kOutW / 2 ? 1 : 0) + (y >= kOutH / 2 ? 2 : 0); }

std::vector<float> PatchFrame() {
  std::vector<float> f(static_cast<size_t>(kW) * kH * 4);
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x) {
      const bool inside = x >= kB && y >= kB && x < kW - kB && y < kH - kB;
      const Rgb c = inside ? kPatches[PatchOf(x - kB, y - kB)] : kBorder;
      float* p = &f[(static_cast<size_t>(y) * kW + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 0.25f;
    }
  return f;
}

TEST(WriteImageJpeg, DecodesToTheSrgbLevelsOfFlatPatches) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const std::vector<float> frame = PatchFrame();
  ASSERT_TRUE(WriteImage_JPEG(dir.File16("patches.jpg").c_str(), frame.data(), kW, kH, kB));

  FILE* file = std::fopen(dir.File("patches.jpg").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(info.image_width, static_cast<JDIMENSION>(kOutW));
  EXPECT_EQ(info.image_height, static_cast<JDIMENSION>(kOutH));
  EXPECT_EQ(info.num_components, 3);
  EXPECT_EQ(info.jpeg_color_space, JCS_YCbCr);
  // Every quantisation step of both tables is 1.
  for (int t = 0; t < 2; ++t) {
    ASSERT_NE(info.quant_tbl_ptrs[t], nullptr);
    for (int i = 0; i < DCTSIZE2; ++i) ASSERT_EQ(info.quant_tbl_ptrs[t]->quantval[i], 1) << t << " " << i;
  }
  jpeg_start_decompress(&info);
  ASSERT_EQ(info.output_components, 3);
  std::vector<unsigned char> image(static_cast<size_t>(kOutW) * kOutH * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image[static_cast<size_t>(info.output_scanline) * kOutW * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);

  int expected[4][3];
  for (int p = 0; p < 4; ++p) {
    const float v[3] = {kPatches[p].r, kPatches[p].g, kPatches[p].b};
    for (int k = 0; k < 3; ++k) expected[p][k] = static_cast<int>(std::lround(SrgbEncode(std::isnan(v[k]) ? 0.0 : v[k]) * 255.0));
  }
  EXPECT_EQ(expected[0][0], 188);  // 0.5 encodes to 0.73536, 187.516 levels
  // Away from the patch edges (and from the chroma blocks that straddle them)
  // each sample is within one level; the corners touch only their own patch,
  // so a written border would show there.
  for (int32_t y = 0; y < kOutH; ++y)
    for (int32_t x = 0; x < kOutW; ++x) {
      const int32_t dx = std::abs(x - kOutW / 2), dy = std::abs(y - kOutH / 2);
      if (dx < 8 || dy < 8) continue;
      const int p = PatchOf(x, y);
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(image[(static_cast<size_t>(y) * kOutW + x) * 3 + k], expected[p][k], 1)
            << "pixel " << x << "," << y << " channel " << k;
    }
}

TEST(WriteImageJpeg, FailuresReturnFalse) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const std::vector<float> frame = PatchFrame();
  EXPECT_FALSE(WriteImage_JPEG(dir.File16("missing/x.jpg").c_str(), frame.data(), kW, kH, kB));
  EXPECT_FALSE(WriteImage_JPEG(dir.File16("").c_str(), frame.data(), kW, kH, kB));  // a folder
  EXPECT_FALSE(WriteImage_JPEG(dir.File16("empty.jpg").c_str(), frame.data(), 4, 4, 2));
  EXPECT_FALSE(WriteImage_JPEG(dir.File16("negative.jpg").c_str(), frame.data(), kW, kH, -1));
  // Larger than the format allows: the library's error ends the write.
  std::vector<float> wide(static_cast<size_t>(70000) * 1 * 4, 0.5f);
  EXPECT_FALSE(WriteImage_JPEG(dir.File16("wide.jpg").c_str(), wide.data(), 70000, 1, 0));
}

TEST(WriteImageTiff, TagsAndExactSixteenBitSamples) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  // A ramp over [-0.1, 1.1] plus the values the output must pin exactly.
  std::vector<float> frame(static_cast<size_t>(kW) * kH * 4, 7.0f);
  for (int32_t y = kB; y < kH - kB; ++y)
    for (int32_t x = kB; x < kW - kB; ++x)
      for (int k = 0; k < 3; ++k) {
        const int32_t i = ((y - kB) * kOutW + (x - kB)) * 3 + k;
        frame[(static_cast<size_t>(y) * kW + x) * 4 + k] = -0.1f + 1.2f * static_cast<float>(i) / (kOutW * kOutH * 3);
      }
  struct Pinned {
    float v;
    uint16_t expected;
  };
  const Pinned pinned[] = {{0.5f, 48192}, {1.0f, 65535}, {3.0f, 65535}, {INFINITY, 65535}, {-0.5f, 0},
                           {NAN, 0},      {-INFINITY, 0}, {0.0f, 0},    {0.001f, 847}};
  for (int i = 0; i < 9; ++i) frame[(static_cast<size_t>(kB) * kW + kB + i) * 4 + (i % 3)] = pinned[i].v;
  ASSERT_EQ(WriteImage_TIFF(dir.File16("ramp.tif").c_str(), frame.data(), kW, kH, kB), 1);

  TIFF* tif = TIFFOpen(dir.File("ramp.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t width = 0, length = 0, rowsPerStrip = 0;
  uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0, format = 0;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip), 1);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  EXPECT_EQ(width, static_cast<uint32_t>(kOutW));
  EXPECT_EQ(length, static_cast<uint32_t>(kOutH));
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(rowsPerStrip, 1u);
  EXPECT_EQ(compression, COMPRESSION_NONE);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(format, SAMPLEFORMAT_UINT);
  EXPECT_EQ(TIFFNumberOfStrips(tif), static_cast<uint32_t>(kOutH));

  ASSERT_EQ(TIFFScanlineSize(tif), kOutW * 6);
  std::vector<uint16_t> row(static_cast<size_t>(kOutW) * 3);
  for (int32_t y = 0; y < kOutH; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
    for (int32_t x = 0; x < kOutW; ++x)
      for (int k = 0; k < 3; ++k) {
        const float v = frame[(static_cast<size_t>(y + kB) * kW + x + kB) * 4 + k];
        const double exact = 65535.0 * SrgbEncode(std::isnan(v) ? 0.0 : v);
        const uint16_t got = row[static_cast<size_t>(x) * 3 + k];
        // Single-precision encoding may differ from double only right at a
        // rounding midpoint.
        if (std::abs(exact - std::floor(exact) - 0.5) > 0.02) {
          ASSERT_EQ(got, std::lround(exact)) << "pixel " << x << "," << y << " channel " << k << " value " << v;
        } else {
          ASSERT_NEAR(got, exact, 1.0);
        }
      }
    if (y == 0) {
      for (int i = 0; i < 9; ++i) EXPECT_EQ(row[static_cast<size_t>(i) * 3 + (i % 3)], pinned[i].expected) << i;
    }
  }
  TIFFClose(tif);
}

TEST(WriteImageTiff, FailuresReturnZero) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const std::vector<float> frame = PatchFrame();
  EXPECT_EQ(WriteImage_TIFF(dir.File16("missing/x.tif").c_str(), frame.data(), kW, kH, kB), 0);
  EXPECT_EQ(WriteImage_TIFF(dir.File16("").c_str(), frame.data(), kW, kH, kB), 0);
  EXPECT_EQ(WriteImage_TIFF(dir.File16("zero.tif").c_str(), frame.data(), 4, 4, 2), 0);
  EXPECT_EQ(WriteImage_TIFF(dir.File16("negative.tif").c_str(), frame.data(), 4, 4, 3), 0);
  EXPECT_EQ(WriteImage_TIFF(dir.File16("bad.tif").c_str(), frame.data(), kW, kH, -1), 0);
}

}  // namespace
