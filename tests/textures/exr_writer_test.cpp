// WriteImage_EXR read back through the OpenEXR library.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <gtest/gtest.h>
#include <half.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "VemoTracer/textures/ImageWriters.h"
#include "platform/Utf.h"
#include "tests/util/TempFolder.h"

namespace {

using testutil::TempFolder;

ExrChannelDesc Channel(const char16_t* name, const void* pixels, bool half, int32_t xStride, int32_t offset) {
  ExrChannelDesc d{};
  platform::CopyUtf16(d.Name, name);
  d.Pixels = pixels;
  d.Half = half ? 1 : 0;
  d.XStride = xStride;
  d.Offset = offset;
  return d;
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Channel names in file order with their pixel types.
std::vector<std::pair<std::string, Imf::PixelType>> ChannelsOf(const Imf::Header& h) {
  std::vector<std::pair<std::string, Imf::PixelType>> out;
  for (auto it = h.channels().begin(); it != h.channels().end(); ++it) out.emplace_back(it.name(), it.channel().type);
  return out;
}

// An RGBA float frame whose value at (x, y, k) tells where it came from.
std::vector<float> RgbaFrame(int32_t width, int32_t height) {
  std::vector<float> f(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (int k = 0; k < 4; ++k) f[(static_cast<size_t>(y) * width + x) * 4 + k] = 1000.0f * y + 10.0f * x + k + 0.25f;
  return f;
}

struct WindowCase {
  const char* label;
  int32_t width, height, border, dataX, dataY, dataWidth, dataHeight;
  Imath::Box2i display, data;
};

TEST(WriteImageExr, WindowsAndPixelPlacementFollowBorderAndRegion) {
  const WindowCase cases[] = {
      {"full frame, no border", 5, 4, 0, 0, 0, 5, 4, {{0, 0}, {4, 3}}, {{0, 0}, {4, 3}}},
      {"full frame, border 1", 10, 8, 1, 0, 0, 10, 8, {{0, 0}, {7, 5}}, {{0, 0}, {7, 5}}},
      {"region with offset, border 2", 16, 12, 2, 5, 3, 8, 7, {{0, 0}, {11, 7}}, {{5, 3}, {8, 5}}},
      {"region at origin, smaller", 9, 9, 0, 0, 0, 4, 3, {{0, 0}, {8, 8}}, {{0, 0}, {3, 2}}},
  };
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<float> frame = RgbaFrame(c.width, c.height);
    const ExrChannelDesc channels[] = {Channel(u"R", frame.data(), false, 16, 0),
                                       Channel(u"G", frame.data(), false, 16, 4),
                                       Channel(u"B", frame.data(), false, 16, 8)};
    // A non-ASCII name: the UTF-16 path must reach the system as UTF-8.
    const std::u16string path = dir.File16("w\u00efndow \u65e5.exr");
    ASSERT_TRUE(WriteImage_EXR(path.c_str(), channels, 3, c.width, c.height, c.border, c.dataX, c.dataY, c.dataWidth,
                               c.dataHeight, nullptr));

    Imf::InputFile in(dir.File("w\u00efndow \u65e5.exr").c_str());
    const Imf::Header& h = in.header();
    EXPECT_EQ(h.displayWindow(), c.display);
    EXPECT_EQ(h.dataWindow(), c.data);
    EXPECT_EQ(h.compression(), Imf::ZIP_COMPRESSION);
    EXPECT_EQ(h.lineOrder(), Imf::INCREASING_Y);
    EXPECT_EQ(h.pixelAspectRatio(), 1.0f);
    EXPECT_EQ(h.screenWindowWidth(), 1.0f);
    EXPECT_EQ(h.screenWindowCenter(), Imath::V2f(0.0f, 0.0f));
    EXPECT_FALSE(h.hasTileDescription());
    const std::vector<std::pair<std::string, Imf::PixelType>> expectedChannels = {
        {"B", Imf::FLOAT}, {"G", Imf::FLOAT}, {"R", Imf::FLOAT}};
    EXPECT_EQ(ChannelsOf(h), expectedChannels);

    // Data-window pixel (X, Y) comes from buffer pixel (X + border, Y + border).
    const Imath::Box2i dw = h.dataWindow();
    const int32_t w = dw.max.x - dw.min.x + 1;
    const int32_t rows = dw.max.y - dw.min.y + 1;
    std::vector<float> read(static_cast<size_t>(w) * rows * 3);
    Imf::FrameBuffer fb;
    const char* names[] = {"R", "G", "B"};
    for (int k = 0; k < 3; ++k) {
      char* base = reinterpret_cast<char*>(read.data() + k) -
                   (static_cast<ptrdiff_t>(dw.min.y) * w + dw.min.x) * 3 * static_cast<ptrdiff_t>(sizeof(float));
      fb.insert(names[k], Imf::Slice(Imf::FLOAT, base, 3 * sizeof(float), 3 * sizeof(float) * w));
    }
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          const int32_t bx = dw.min.x + x + c.border, by = dw.min.y + y + c.border;
          ASSERT_EQ(Bits(read[(static_cast<size_t>(y) * w + x) * 3 + k]),
                    Bits(frame[(static_cast<size_t>(by) * c.width + bx) * 4 + k]))
              << x << "," << y << " channel " << k;
        }
  }
}

TEST(WriteImageExr, HalfAndFloatChannelsKeepTheirBits) {
  // A render-element layout: a colour element converted to halves in place
  // (stride 8) and a scalar float element (stride 4), border 1.
  constexpr int32_t W = 7, H = 5, B = 1;
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const float specials[] = {0.0f, -0.0f, 1e-7f, 65504.0f, 1e6f, -3.75f, INFINITY, NAN, 1e-40f, 0.3333333f};
  std::vector<float> colour(W * H * 4), depth(W * H);
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = specials[i % 10] + (i % 10 < 6 ? 0.001f * i : 0.0f);
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = specials[(i * 3) % 10] * (i % 2 ? -1.0f : 1.0f);
  const std::vector<float> colourFloats = colour;
  ConvertFloatsToHalf(colour.data(), static_cast<int64_t>(colour.size()));

  const ExrChannelDesc channels[] = {
      Channel(u"diffuse.R", colour.data(), true, 8, 0), Channel(u"diffuse.G", colour.data(), true, 8, 2),
      Channel(u"diffuse.B", colour.data(), true, 8, 4), Channel(u"depth", depth.data(), false, 4, 0)};
  const std::u16string path = dir.File16("mixed.exr");
  ASSERT_TRUE(WriteImage_EXR(path.c_str(), channels, 4, W, H, B, 0, 0, W, H, nullptr));

  Imf::InputFile in(dir.File("mixed.exr").c_str());
  const std::vector<std::pair<std::string, Imf::PixelType>> expectedChannels = {
      {"depth", Imf::FLOAT}, {"diffuse.B", Imf::HALF}, {"diffuse.G", Imf::HALF}, {"diffuse.R", Imf::HALF}};
  EXPECT_EQ(ChannelsOf(in.header()), expectedChannels);
  constexpr int32_t w = W - 2 * B, h = H - 2 * B;
  std::vector<Imath::half> r(w * h), g(w * h), b(w * h);
  std::vector<float> z(w * h);
  Imf::FrameBuffer fb;
  fb.insert("diffuse.R", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(r.data()), 2, 2 * w));
  fb.insert("diffuse.G", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(g.data()), 2, 2 * w));
  fb.insert("diffuse.B", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(b.data()), 2, 2 * w));
  fb.insert("depth", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), 4, 4 * w));
  in.setFrameBuffer(fb);
  in.readPixels(0, h - 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t src = static_cast<size_t>(y + B) * W + (x + B), dst = static_cast<size_t>(y) * w + x;
      const Imath::half* read[] = {&r[dst], &g[dst], &b[dst]};
      for (int k = 0; k < 3; ++k) {
        const float v = colourFloats[src * 4 + k];
        if (std::isnan(v)) {
          EXPECT_TRUE(read[k]->isNan());
        } else {
          EXPECT_EQ(read[k]->bits(), Imath::half(v).bits()) << x << "," << y << " channel " << k;
        }
      }
      EXPECT_EQ(Bits(z[dst]), Bits(depth[src])) << x << "," << y;
    }
}

TEST(WriteImageExr, StringAttributesAndTheirLimits) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const std::vector<float> frame(4 * 4 * 4, 0.5f);
  const ExrChannelDesc channel = Channel(u"R", frame.data(), false, 16, 0);
  // Long texts (a manifest of many names) are kept whole, also where their
  // UTF-8 form is three bytes a character.
  const std::u16string fits(4095, u'a'), longAscii(200000, u'a'), longWide(1366, u'\u65E5');
  ExrAttributeNode wide{nullptr, u"over/wide", longWide.c_str()};
  ExrAttributeNode over{&wide, u"over/ascii", longAscii.c_str()};
  ExrAttributeNode exact{&over, u"exact", fits.c_str()};
  ExrAttributeNode later{&exact, u"cryptomatte/abc1234/name", u"CryptoObject"};
  ExrAttributeNode unicode{&later, u"cryptomatte/abc1234/manifest", u"{\"caf\u00E9\":\"3f800000\",\"\u65E5\":\"0\"}"};
  ExrAttributeNode nullValue{&unicode, u"empty", nullptr};
  ExrAttributeNode first{&nullValue, u"cryptomatte/abc1234/name", u"replaced"};
  const std::u16string path = dir.File16("attributes.exr");
  ASSERT_TRUE(WriteImage_EXR(path.c_str(), &channel, 1, 4, 4, 0, 0, 0, 4, 4, &first));

  Imf::InputFile in(dir.File("attributes.exr").c_str());
  const Imf::Header& h = in.header();
  auto value = [&](const char* name) -> std::string {
    const auto* a = h.findTypedAttribute<Imf::StringAttribute>(name);
    return a ? a->value() : std::string("<missing>");
  };
  EXPECT_EQ(value("cryptomatte/abc1234/name"), "CryptoObject");  // the later node wins
  EXPECT_EQ(value("cryptomatte/abc1234/manifest"), "{\"caf\xC3\xA9\":\"3f800000\",\"\xE6\x97\xA5\":\"0\"}");
  EXPECT_EQ(value("exact"), std::string(4095, 'a'));
  EXPECT_EQ(value("over/ascii"), std::string(200000, 'a'));
  std::string wideUtf8;
  for (int i = 0; i < 1366; ++i) wideUtf8 += "\xE6\x97\xA5";
  EXPECT_EQ(value("over/wide"), wideUtf8);
  EXPECT_EQ(value("empty"), "");
}

TEST(WriteImageExr, FailuresReturnFalse) {
  TempFolder dir;
  ASSERT_TRUE(dir.Ok());
  const std::vector<float> frame(8 * 6 * 4, 1.0f);
  const ExrChannelDesc rgb[] = {Channel(u"R", frame.data(), false, 16, 0), Channel(u"G", frame.data(), false, 16, 4)};
  const ExrChannelDesc unnamed = Channel(u"", frame.data(), false, 16, 0);
  const std::u16string good = dir.File16("ok.exr");
  const std::u16string folder = platform::Utf8ToUtf16(dir.File(""));
  ExrAttributeNode clash{nullptr, u"channels", u"not a channel list"};

  struct Case {
    const char* label;
    std::u16string path;
    const ExrChannelDesc* channels;
    int32_t count, width, height, border, dataX, dataY, dataWidth, dataHeight;
    const ExrAttributeNode* attributes;
  };
  const Case cases[] = {
      {"missing folder", dir.File16("no/such/folder/x.exr"), rgb, 2, 8, 6, 0, 0, 0, 8, 6, nullptr},
      {"path is a folder", folder, rgb, 2, 8, 6, 0, 0, 0, 8, 6, nullptr},
      {"border eats the width", good, rgb, 2, 8, 6, 4, 0, 0, 8, 6, nullptr},
      {"border eats the height", good, rgb, 2, 8, 6, 3, 0, 0, 8, 6, nullptr},
      {"negative border", good, rgb, 2, 8, 6, -1, 0, 0, 8, 6, nullptr},
      {"data window leaves the buffer", good, rgb, 2, 8, 6, 1, 4, 0, 6, 6, nullptr},
      {"negative data origin", good, rgb, 2, 8, 6, 0, -1, 0, 8, 6, nullptr},
      {"empty data window", good, rgb, 2, 8, 6, 1, 0, 0, 2, 6, nullptr},
      {"empty channel name", good, &unnamed, 1, 8, 6, 0, 0, 0, 8, 6, nullptr},
      {"attribute clashes with a standard one", good, rgb, 2, 8, 6, 0, 0, 0, 8, 6, &clash},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteImage_EXR(c.path.c_str(), c.channels, c.count, c.width, c.height, c.border, c.dataX, c.dataY,
                                c.dataWidth, c.dataHeight, c.attributes))
        << c.label;
  }
  EXPECT_FALSE(WriteImage_EXR(nullptr, rgb, 2, 8, 6, 0, 0, 0, 8, 6, nullptr));
  // The same arguments with a good path do write.
  EXPECT_TRUE(WriteImage_EXR(good.c_str(), rgb, 2, 8, 6, 0, 0, 0, 8, 6, nullptr));
}

}  // namespace
