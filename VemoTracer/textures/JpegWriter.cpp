// JPEG output: 8-bit sRGB, every quantisation step 1.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <cmath>

#include "VemoTracer/textures/ImageWriters.h"
#include "platform/Files.h"
#include "shared/memory/Pool.h"

namespace {

struct JpegWriteError {
  jpeg_error_mgr Manager;  // first, so the library's pointer is ours
  std::jmp_buf Recovery;
};

[[noreturn]] void JpegWriteErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegWriteError*>(cinfo->err)->Recovery, 1);
}

// Everything a long jump may leave behind lives here, outside the frame that
// setjmp saves, so no local is read after the jump.
struct JpegWriteState {
  jpeg_compress_struct Info;
  JpegWriteError Error;
  FILE* File = nullptr;
  unsigned char* Row = nullptr;
};

bool Compress(JpegWriteState& s, const char* path, const float* pixels, int32_t width, int32_t height,
              int32_t border) {
  s.Info.err = jpeg_std_error(&s.Error.Manager);
  s.Error.Manager.error_exit = JpegWriteErrorExit;
  if (setjmp(s.Error.Recovery) != 0) return false;
  jpeg_create_compress(&s.Info);
  s.File = std::fopen(path, "wb");
  if (s.File == nullptr) return false;
  jpeg_stdio_dest(&s.Info, s.File);

  const int32_t outWidth = width - 2 * border;
  const int32_t outHeight = height - 2 * border;
  s.Info.image_width = static_cast<JDIMENSION>(outWidth);
  s.Info.image_height = static_cast<JDIMENSION>(outHeight);
  s.Info.input_components = 3;
  s.Info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s.Info);
  // Scale factor 0 turns every entry of both tables into 1.
  static const unsigned int kBasicTable[DCTSIZE2] = {};
  jpeg_add_quant_table(&s.Info, 0, kBasicTable, 0, TRUE);
  jpeg_add_quant_table(&s.Info, 1, kBasicTable, 0, TRUE);
  jpeg_start_compress(&s.Info, TRUE);

  s.Row = static_cast<unsigned char*>(PoolAllocGlobal(static_cast<uint64_t>(outWidth) * 3, 0));
  if (s.Row == nullptr) return false;
  for (int32_t r = 0; r < outHeight; ++r) {
    const float* src = pixels + (static_cast<int64_t>(border + r) * width + border) * 4;
    unsigned char* dst = s.Row;
    for (int32_t c = 0; c < outWidth; ++c, src += 4, dst += 3) {
      for (int k = 0; k < 3; ++k) dst[k] = static_cast<unsigned char>(std::nearbyint(ClampEncodeSRGB(src[k]) * 255.0f));
    }
    JSAMPROW row = s.Row;
    jpeg_write_scanlines(&s.Info, &row, 1);
  }
  jpeg_finish_compress(&s.Info);
  return true;
}

}  // namespace

bool WriteImage_JPEG(const char16_t* path, const float* pixels, int32_t width, int32_t height, int32_t border) {
  if (path == nullptr || pixels == nullptr || border < 0) return false;
  // An empty image is refused as the library would refuse it; the size check
  // also keeps the pixel reads inside the buffer.
  if (static_cast<int64_t>(width) - 2 * static_cast<int64_t>(border) < 1 ||
      static_cast<int64_t>(height) - 2 * static_cast<int64_t>(border) < 1) {
    return false;
  }
  // The image goes to a temporary file that replaces the target only once it
  // is whole: a refused or failed write leaves any earlier file as it was.
  platform::StagedFile staged;
  if (!staged.Begin(path)) return false;
  JpegWriteState state{};
  bool written = Compress(state, staged.TempPath().c_str(), pixels, width, height, border);
  PoolFreeIfAny(state.Row);
  // Destroying a compressor that was never created is a no-op.
  jpeg_destroy_compress(&state.Info);
  // The last buffered bytes reach the file only here.
  if (state.File != nullptr && std::fclose(state.File) != 0) written = false;
  return written && staged.Commit();
}
