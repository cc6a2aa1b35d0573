#include "VemoTracer/textures/ImageWriters.h"

#include <immintrin.h>

#include <cstring>

#include "platform/Utf.h"
#include "shared/memory/Pool.h"

void ConvertFloatsToHalf(void* buffer, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  auto* bytes = static_cast<unsigned char*>(buffer);
  int64_t i = 0;
  // Each block is loaded before its halves are stored, and the halves land at
  // half the byte offset, so no store reaches floats not yet read.
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(bytes + i * 4));
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i * 2), h);
  }
  for (; i < count; ++i) {
    float f;
    std::memcpy(&f, bytes + i * 4, 4);
    const uint16_t h = _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    std::memcpy(bytes + i * 2, &h, 2);
  }
}

std::string WideToNarrowAttribute(const char16_t* text) {
  if (text == nullptr) return std::string();
  const size_t n = platform::Utf16Length(text);
  if (n == 0) return std::string();
  // A UTF-16 unit never needs more than 3 UTF-8 bytes, so 6 n + 1 always holds
  // the whole text.
  const uint64_t capacity = 6 * static_cast<uint64_t>(n) + 1;
  char* narrow = static_cast<char*>(PoolAllocGlobal(capacity, 0));
  if (narrow == nullptr) return std::string();
  const size_t written = platform::Utf16ToUtf8(std::u16string_view(text, n), narrow, capacity);
  std::string result(narrow, written);
  PoolFreeIfAny(narrow);
  return result;
}
