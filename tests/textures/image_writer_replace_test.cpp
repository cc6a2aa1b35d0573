// The three image writers replace a file only with a whole image: a write
// the library refuses or that fails half-way leaves an earlier file of the
// name as it was and no temporary file behind.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "VemoTracer/textures/ImageWriters.h"
#include "tests/util/TempFolder.h"

namespace {

using testutil::TempFolder;

enum class Format { Jpeg, Tiff, Exr };

const char* NameOf(Format f) { return f == Format::Jpeg ? "jpeg" : f == Format::Tiff ? "tiff" : "exr"; }
const char* FileOf(Format f) { return f == Format::Jpeg ? "out.jpg" : f == Format::Tiff ? "out.tif" : "out.exr"; }

// RGBA floats without a border.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<float> rgba;
};

// Gentle colour ramps inside (0, 1): every format keeps them, and JPEG's
// halved chroma changes them by less than a level.
Image Ramps(int32_t width, int32_t height) {
  Image im{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4)};
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      float* p = &im.rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = 0.2f + 0.6f * x / width;
      p[1] = 0.2f + 0.6f * y / height;
      p[2] = 0.3f + 0.4f * (x + y) / (width + height);
      p[3] = 1.0f;
    }
  return im;
}

// Values that no codec squeezes small, so the file grows with its rows.
Image Noise(int32_t width, int32_t height) {
  Image im{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4)};
  uint32_t s = 12345;
  for (float& v : im.rgba) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) * 0x1p-24f;
  }
  return im;
}

bool Write(Format f, const std::string& path, const Image& im) {
  const std::u16string p = platform::Utf8ToUtf16(path);
  switch (f) {
    case Format::Jpeg:
      return WriteImage_JPEG(p.c_str(), im.rgba.data(), im.width, im.height, 0);
    case Format::Tiff:
      return WriteImage_TIFF(p.c_str(), im.rgba.data(), im.width, im.height, 0) == 1;
    case Format::Exr: {
      ExrChannelDesc channels[3] = {};
      const char16_t* names[3] = {u"R", u"G", u"B"};
      for (int k = 0; k < 3; ++k) {
        platform::CopyUtf16(channels[k].Name, names[k]);
        channels[k].Pixels = im.rgba.data();
        channels[k].XStride = 16;
        channels[k].Offset = 4 * k;
      }
      return WriteImage_EXR(p.c_str(), channels, 3, im.width, im.height, 0, 0, 0, im.width, im.height, nullptr);
    }
  }
  return false;
}

// The file read back through its own library as RGB floats in [0, 1] for
// JPEG and TIFF (their sRGB levels) or as the linear values for EXR.
bool ReadBack(Format f, const std::string& path, int32_t& width, int32_t& height, std::vector<float>& rgb) {
  if (f == Format::Jpeg) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    if (ok) {
      jpeg_start_decompress(&info);
      width = static_cast<int32_t>(info.output_width);
      height = static_cast<int32_t>(info.output_height);
      std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
      rgb.clear();
      while (info.output_scanline < info.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&info, &r, 1);
        for (unsigned char c : row) rgb.push_back(c / 255.0f);
      }
      jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return ok;
  }
  if (f == Format::Tiff) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    std::vector<uint16_t> row(static_cast<size_t>(w) * 3);
    rgb.clear();
    bool ok = TIFFScanlineSize(tif) == static_cast<tmsize_t>(w) * 6;
    for (uint32_t y = 0; ok && y < h; ++y) {
      ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
      for (uint16_t c : row) rgb.push_back(c / 65535.0f);
    }
    TIFFClose(tif);
    return ok;
  }
  try {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    width = dw.max.x - dw.min.x + 1;
    height = dw.max.y - dw.min.y + 1;
    rgb.assign(static_cast<size_t>(width) * height * 3, 0.0f);
    Imf::FrameBuffer fb;
    const char* names[3] = {"R", "G", "B"};
    for (int k = 0; k < 3; ++k)
      fb.insert(names[k], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(rgb.data() + k), 12, 12 * width));
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    return true;
  } catch (...) {
    return false;
  }
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every name in the folder, hidden ones included.
std::set<std::string> Listing(const TempFolder& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.insert(e.path().filename().string());
  return names;
}

// Lowers the process's file size limit for one scope: writes past it fail
// with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool ok_ = false;
};

constexpr Format kFormats[] = {Format::Jpeg, Format::Tiff, Format::Exr};

TEST(ImageWriterReplace, AWholeImageReplacesTheEarlierFile) {
  const Image im = Ramps(96, 64);
  for (Format f : kFormats) {
    SCOPED_TRACE(NameOf(f));
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    const std::string target = dir.File(FileOf(f));
    std::ofstream(target, std::ios::binary) << "an earlier file";
    ASSERT_TRUE(Write(f, target, im));
    EXPECT_EQ(Listing(dir), std::set<std::string>{FileOf(f)});

    int32_t width = 0, height = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(ReadBack(f, target, width, height, rgb));
    ASSERT_EQ(width, im.width);
    ASSERT_EQ(height, im.height);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(width) * height * 3);
    // JPEG: quantisation steps of 1 leave the 8-bit colour transform's and
    // DCT's rounding and the halved chroma, a few levels at a sample but well
    // under one on average; TIFF: 16-bit rounding; EXR: the floats themselves.
    const float tolerance = f == Format::Jpeg ? 4.0f / 255.0f : f == Format::Tiff ? 0.51f / 65535.0f : 0.0f;
    double sumError = 0.0;
    for (size_t i = 0; i < rgb.size(); ++i) {
      const float v = im.rgba[i / 3 * 4 + i % 3];
      const float expected = f == Format::Exr ? v : ClampEncodeSRGB(v);
      ASSERT_NEAR(rgb[i], expected, tolerance) << "sample " << i;
      sumError += std::fabs(rgb[i] - expected);
    }
    if (f == Format::Jpeg) {
      EXPECT_LT(sumError / static_cast<double>(rgb.size()), 1.0 / 255.0);
    }
  }
}

TEST(ImageWriterReplace, ARefusedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
  const Image tooWide = Noise(70000, 1);  // past the largest side JPEG allows
  const Image noRows{8, 0, std::vector<float>(32, 0.5f)};  // a TIFF without strips
  const Image large = Noise(256, 256);
  const Image small = Noise(8, 8);
  // How the write is stopped: not at all (the library refuses), early in the
  // rows, or at the very last byte. A small file sits whole in the stream's
  // buffer until the end, so only the final flush meets the error (for EXR
  // inside the file's destructor, which swallows it).
  enum Limit { kNone, kEarly, kLastByte };
  struct Case {
    Format format;
    const char* label;
    const Image* image;
    Limit limit;
  };
  const Case cases[] = {
      {Format::Jpeg, "larger than the format allows", &tooWide, kNone},
      {Format::Tiff, "no rows", &noRows, kNone},
      {Format::Jpeg, "the disk fills up", &large, kEarly},
      {Format::Tiff, "the disk fills up", &large, kEarly},
      {Format::Exr, "the disk fills up", &large, kEarly},
      {Format::Jpeg, "the last byte finds no room", &small, kLastByte},
      {Format::Tiff, "the last byte finds no room", &small, kLastByte},
      {Format::Exr, "the last byte finds no room", &small, kLastByte},
  };
  const std::string earlier = "an earlier file of the name";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.format)) + ": " + c.label);
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    rlim_t bytes = 16384;
    if (c.limit == kLastByte) {
      // The whole file's size, from a write that may complete.
      ASSERT_TRUE(Write(c.format, dir.File("whole"), *c.image));
      bytes = std::filesystem::file_size(dir.File("whole")) - 1;
      std::filesystem::remove(dir.File("whole"));
    }
    const std::string target = dir.File(FileOf(c.format));
    std::ofstream(target, std::ios::binary) << earlier;
    bool written;
    if (c.limit != kNone) {
      FileSizeLimit limit(bytes);
      ASSERT_TRUE(limit.Ok());
      written = Write(c.format, target, *c.image);
    } else {
      written = Write(c.format, target, *c.image);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(Contents(target), earlier);
    EXPECT_EQ(Listing(dir), std::set<std::string>{FileOf(c.format)});
  }
}

TEST(ImageWriterReplace, ATargetThatIsAFolderStaysAndNoTemporaryRemains) {
  // The image is made whole and then cannot take the folder's place.
  const Image im = Ramps(16, 8);
  for (Format f : kFormats) {
    SCOPED_TRACE(NameOf(f));
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(std::filesystem::create_directory(dir.File(FileOf(f))));
    EXPECT_FALSE(Write(f, dir.File(FileOf(f)), im));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File(FileOf(f))));
    EXPECT_EQ(Listing(dir), std::set<std::string>{FileOf(f)});
  }
}

}  // namespace
