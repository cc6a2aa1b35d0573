#include "shared/scenefile/SceneFileText.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/Utf.h"

namespace scenefile {

namespace {

constexpr size_t kLongestNarrowText = 768;
constexpr size_t kLongestWideText = 384;

bool HasLoneSurrogate(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Whether bytes are well-formed UTF-8 (no overlong forms or surrogates).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const uint8_t d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool NarrowInPlace(char16_t* field, size_t units, size_t keep) {
  const size_t n = platform::Utf16LengthBounded(field, units);
  const std::u16string_view text(field, n);
  const bool ok = !HasLoneSurrogate(text);
  std::string narrow = ok ? platform::Utf16ToUtf8(text) : std::string();
  const bool kept = ok && narrow.size() <= kLongestNarrowText;
  auto* bytes = reinterpret_cast<char*>(field);
  std::memset(bytes, 0, keep);
  if (!kept) return n == 0;
  // Cut at a whole character so that the field stays valid UTF-8.
  size_t len = narrow.size() < keep ? narrow.size() : keep - 1;
  while (len > 0 && len < narrow.size() && (uint8_t(narrow[len]) & 0xC0) == 0x80) --len;
  std::memcpy(bytes, narrow.data(), len);
  return len == narrow.size();
}

bool WidenInPlace(char16_t* field, size_t keep) {
  const auto* bytes = reinterpret_cast<const char*>(field);
  size_t n = 0;
  while (n < keep && bytes[n]) ++n;
  const std::string narrow(bytes, n);
  std::memset(field, 0, keep);
  if (n == 0) return true;
  if (!ValidUtf8(narrow)) return false;
  const std::u16string wide = platform::Utf8ToUtf16(narrow);
  if (wide.size() > kLongestWideText) return false;
  // Cut at a whole character, leaving room for the terminator.
  size_t len = wide.size() < keep / 2 ? wide.size() : keep / 2 - 1;
  if (len > 0 && len < wide.size() && wide[len - 1] >= 0xD800 && wide[len - 1] <= 0xDBFF) --len;
  std::memcpy(field, wide.data(), len * 2);
  return len == wide.size();
}

bool NarrowToField(const char16_t* text, size_t units, char* field, size_t fieldBytes) {
  std::memset(field, 0, fieldBytes);
  if (!text) return true;
  const std::u16string_view wide(text, platform::Utf16LengthBounded(text, units));
  if (HasLoneSurrogate(wide)) return false;
  const std::string narrow = platform::Utf16ToUtf8(wide);
  if (narrow.size() + 1 > fieldBytes) return false;
  std::memcpy(field, narrow.data(), narrow.size());
  return true;
}

bool ConvertToWideFixed(char16_t* dst, size_t capacity, const char* src, size_t fieldBytes) {
  if (capacity == 0) return false;
  dst[0] = 0;
  if (!src) return true;
  size_t n = 0;
  while (n < fieldBytes && src[n]) ++n;
  const std::string_view narrow(src, n);
  if (!ValidUtf8(narrow)) return false;
  const std::u16string wide = platform::Utf8ToUtf16(narrow);
  if (wide.size() + 1 > capacity) return false;
  std::memcpy(dst, wide.data(), wide.size() * sizeof(char16_t));
  dst[wide.size()] = 0;
  return true;
}

}  // namespace scenefile
