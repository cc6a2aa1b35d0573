#include "VemoTracer/textures/ImageWriters.h"

// Placeholders until the writers are in.
bool WriteImage_EXR(const char16_t*, const ExrChannelDesc*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                    int32_t, int32_t, const ExrAttributeNode*) {
  return false;
}
bool WriteImage_JPEG(const char16_t*, const float*, int32_t, int32_t, int32_t) { return false; }
int32_t WriteImage_TIFF(const char16_t*, const float*, int32_t, int32_t, int32_t) { return 0; }
