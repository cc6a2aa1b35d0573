#pragma once
// The three image writers of the output saver: OpenEXR, JPEG and TIFF.
// Pixel buffers carry `border` extra pixels on every side; only the inner
// (width - 2 border) x (height - 2 border) pixels are written. Each file is
// written under a temporary name in the target's folder and renamed into
// place once whole: after a failure an earlier file of the name is as it was.
#include <cstdint>
#include <cmath>
#include <string>

struct ExrChannelDesc {
  char16_t Name[64];  // at most 63 characters, zero-terminated
  const void* Pixels;  // pixel 0 of row 0 of the buffer, border included
  uint8_t Half;        // HALF samples when set, else FLOAT
  int32_t XStride;     // bytes from one pixel to the next
  int32_t Offset;      // bytes from a pixel's start to this channel's sample
};

// One string attribute of the file header; the caller owns the list.
struct ExrAttributeNode {
  ExrAttributeNode* Next;
  const char16_t* Name;
  const char16_t* Value;
};

// Data-window width and height count the border like the buffer's; a null
// attribute list adds none. True when the file was written.
bool WriteImage_EXR(const char16_t* path, const ExrChannelDesc* channels, int32_t channelCount, int32_t width,
                    int32_t height, int32_t border, int32_t dataX, int32_t dataY, int32_t dataWidth,
                    int32_t dataHeight, const ExrAttributeNode* attributes);

// RGBA float pixels (16 bytes each), rows `width` pixels apart.
bool WriteImage_JPEG(const char16_t* path, const float* pixels, int32_t width, int32_t height, int32_t border);

// 1 written, 0 failure.
int32_t WriteImage_TIFF(const char16_t* path, const float* pixels, int32_t width, int32_t height, int32_t border);

// In place: each 32-bit float becomes an IEEE half (nearest, ties to even),
// packed from the start of the buffer in the same order.
void ConvertFloatsToHalf(void* buffer, int64_t count);

// Narrow form of an attribute text, whole at any length: a cryptomatte
// manifest runs far past any fixed buffer. Null gives empty.
std::string WideToNarrowAttribute(const char16_t* text);

// The output writers' 8- and 16-bit encoding: clamp to [0, 1] (NaN gives 0),
// then the sRGB curve in single precision.
inline float ClampEncodeSRGB(float v) {
  float c = v > 0.0f ? v : 0.0f;
  if (c >= 1.0f) c = 1.0f;
  const float e = c < 0.0031308f ? 12.92f * c : 1.055f * powf(c, 0.41666667f) - 0.055f;
  return e > 0.0f ? e : 0.0f;
}
