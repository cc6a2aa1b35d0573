// TIFF output: uncompressed 16-bit RGB, sRGB-encoded, one row per strip.
#include <tiffio.h>

#include <cmath>

#include "VemoTracer/textures/ImageWriters.h"
#include "platform/Files.h"
#include "shared/memory/Pool.h"

namespace {

// The library's messages are discarded.
int DiscardTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* OpenTiffForWriting(const char* path) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, DiscardTiffMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, DiscardTiffMessage, nullptr);
  TIFF* tif = TIFFOpenExt(path, "w", options);
  TIFFOpenOptionsFree(options);
  return tif;
}

}  // namespace

int32_t WriteImage_TIFF(const char16_t* path, const float* pixels, int32_t width, int32_t height, int32_t border) {
  if (path == nullptr || pixels == nullptr || border < 0) return 0;
  const int64_t outWidth64 = static_cast<int64_t>(width) - 2 * static_cast<int64_t>(border);
  const int64_t outHeight64 = static_cast<int64_t>(height) - 2 * static_cast<int64_t>(border);
  // Negative sizes would reach the tags as huge unsigned values, and the
  // library writes an image without rows that no reader takes (no strips).
  if (outWidth64 < 1 || outHeight64 < 1) return 0;
  const uint32_t outWidth = static_cast<uint32_t>(outWidth64);
  const uint32_t outHeight = static_cast<uint32_t>(outHeight64);

  // The image goes to a temporary file that replaces the target only once it
  // is whole: a refused or failed write leaves any earlier file as it was.
  platform::StagedFile staged;
  if (!staged.Begin(path)) return 0;
  TIFF* tif = OpenTiffForWriting(staged.TempPath().c_str());
  if (tif == nullptr) return 0;
  const bool tagsSet = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, outWidth) == 1 &&
                       TIFFSetField(tif, TIFFTAG_IMAGELENGTH, outHeight) == 1 &&
                       TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1 &&
                       TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
                       TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1) == 1 &&
                       TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
                       TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1;
  if (!tagsSet) {
    TIFFClose(tif);
    return 0;
  }
  auto* row = static_cast<uint16_t*>(PoolAllocGlobal(static_cast<uint64_t>(outWidth) * 8, 0));
  if (row == nullptr) {
    TIFFClose(tif);
    return 0;
  }
  bool written = true;
  for (uint32_t i = 0; i < outHeight; ++i) {
    const float* src = pixels + ((static_cast<int64_t>(border) + i) * width + border) * 4;
    uint16_t* dst = row;
    for (uint32_t j = 0; j < outWidth; ++j, src += 4, dst += 3) {
      for (int k = 0; k < 3; ++k) dst[k] = static_cast<uint16_t>(std::nearbyint(ClampEncodeSRGB(src[k]) * 65535.0f));
    }
    if (TIFFWriteScanline(tif, row, i, 0) < 0) {
      written = false;
      break;
    }
  }
  PoolFreeIfAny(row);
  // The directory is written on flush; a failure there is a failed file.
  if (written && TIFFFlush(tif) != 1) written = false;
  TIFFClose(tif);
  return written && staged.Commit() ? 1 : 0;
}
