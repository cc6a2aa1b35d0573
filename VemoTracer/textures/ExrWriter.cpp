// OpenEXR output: one scan-line file, ZIP compression, channels over caller
// buffers that carry a border on every side.
#include <ImathBox.h>
#include <ImathVec.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfStdIO.h>
#include <ImfStringAttribute.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/textures/ImageWriters.h"
#include "platform/Files.h"
#include "platform/Utf.h"

namespace {

constexpr int32_t kMaxWriterThreads = 256;

// The slices reach from the data window plus the border into the caller's
// buffer; a window that leaves the buffer would read outside it.
bool WindowInsideBuffer(int32_t width, int32_t height, int32_t border, int32_t dataX, int32_t dataY,
                        int32_t dataWidth, int32_t dataHeight) {
  const int64_t b2 = 2 * static_cast<int64_t>(border);
  if (border < 0 || width - b2 < 1 || height - b2 < 1) return false;
  if (dataX < 0 || dataY < 0 || dataWidth - b2 < 1 || dataHeight - b2 < 1) return false;
  return static_cast<int64_t>(dataX) + dataWidth <= width && static_cast<int64_t>(dataY) + dataHeight <= height;
}

}  // namespace

bool WriteImage_EXR(const char16_t* path, const ExrChannelDesc* channels, int32_t channelCount, int32_t width,
                    int32_t height, int32_t border, int32_t dataX, int32_t dataY, int32_t dataWidth,
                    int32_t dataHeight, const ExrAttributeNode* attributes) {
  if (path == nullptr || channelCount < 0 || (channelCount > 0 && channels == nullptr)) return false;
  if (!WindowInsideBuffer(width, height, border, dataX, dataY, dataWidth, dataHeight)) return false;
  for (int32_t c = 0; c < channelCount; ++c) {
    if (channels[c].Pixels == nullptr) return false;
  }
  platform::StagedFile staged;
  try {
    const int32_t w = width - 2 * border;
    const int32_t h = height - 2 * border;
    Imf::Header header(w, h, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);

    for (const ExrAttributeNode* node = attributes; node != nullptr; node = node->Next) {
      header.insert(WideToNarrowAttribute(node->Name), Imf::StringAttribute(WideToNarrowAttribute(node->Value)));
    }

    if (dataX != 0 || dataY != 0 || dataWidth != width || dataHeight != height) {
      header.dataWindow() = Imath::Box2i(Imath::V2i(dataX, dataY), Imath::V2i(dataX + dataWidth - 2 * border - 1,
                                                                              dataY + dataHeight - 2 * border - 1));
    }

    Imf::FrameBuffer frame;
    for (int32_t c = 0; c < channelCount; ++c) {
      const ExrChannelDesc& desc = channels[c];
      const std::string name = platform::Utf16ToUtf8(platform::Utf16View(desc.Name));
      const Imf::PixelType type = desc.Half ? Imf::HALF : Imf::FLOAT;
      header.channels().insert(name, Imf::Channel(type, 1, 1, false));
      const size_t xStride = static_cast<size_t>(static_cast<int64_t>(desc.XStride));
      const size_t yStride = static_cast<size_t>(static_cast<int64_t>(desc.XStride) * width);
      // Data-window pixel (x, y) is buffer pixel (x + border, y + border).
      const intptr_t origin = reinterpret_cast<intptr_t>(desc.Pixels) + desc.Offset +
                              static_cast<intptr_t>(desc.XStride) * (static_cast<intptr_t>(width) + 1) * border;
      frame.insert(name, Imf::Slice(type, reinterpret_cast<char*>(origin), xStride, yStride, 1, 1, 0.0));
    }

    const int threads = std::clamp<int32_t>(gSettings.MaxThreads, 1, kMaxWriterThreads);
    // The image goes to a temporary file that replaces the target only once
    // it is whole: a refused or failed write leaves any earlier file as it was.
    if (!staged.Begin(path)) return false;
    std::ofstream stream(staged.TempPath(), std::ios::binary | std::ios::trunc);
    if (!stream) return false;
    {
      Imf::StdOFStream out(stream, staged.TempPath().c_str());
      Imf::OutputFile file(out, header, threads);
      file.setFrameBuffer(frame);
      file.writePixels(dataHeight - 2 * border);
    }
    // The file's destructor writes the line offsets and flushes what is still
    // buffered, and swallows any failure there; the stream keeps it.
    stream.close();
    if (stream.fail()) return false;
  } catch (...) {
    return false;
  }
  return static_cast<bool>(staged.Commit());
}
