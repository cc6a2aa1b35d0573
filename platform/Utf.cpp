#include "platform/Utf.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace platform {
namespace {

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one character of UTF-16 at src[i]; advances i.
char32_t DecodeUtf16(std::u16string_view src, size_t& i) {
  char32_t c = src[i++];
  if (IsHighSurrogate(c)) {
    if (i < src.size() && IsLowSurrogate(src[i])) {
      char32_t lo = src[i++];
      return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
    }
    return kReplacementChar;
  }
  if (IsLowSurrogate(c)) return kReplacementChar;
  return c;
}

// Decodes one character of UTF-8 at src[i]; advances i. An ill-formed
// sequence gives U+FFFD and consumes its maximal well-formed prefix (at least
// one byte), so that the next byte starts a fresh character.
char32_t DecodeUtf8(std::string_view src, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(src[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t c;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacementChar;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= src.size()) return kReplacementChar;
    uint8_t b = byte(i);
    if (b < lo || b > hi) return kReplacementChar;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

size_t Utf8Units(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char* EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

size_t Utf16Units(char32_t c) { return c < 0x10000 ? 1 : 2; }

char16_t* EncodeUtf16(char32_t c, char16_t* out) {
  if (c < 0x10000) {
    *out++ = static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
  return out;
}

}  // namespace

size_t Utf16Length(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t Utf16LengthBounded(const char16_t* s, size_t capacity) {
  if (!s) return 0;
  size_t n = 0;
  while (n < capacity && s[n]) ++n;
  return n;
}

size_t CopyUtf16(char16_t* dst, size_t capacity, std::u16string_view src) {
  if (!dst || capacity == 0) return 0;
  size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  // Cut before a high surrogate whose partner would be lost.
  if (n < src.size() && n > 0 && IsHighSurrogate(src[n - 1])) --n;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
  return n;
}

size_t CopyUtf16(char16_t* dst, size_t capacity, const char16_t* src) {
  if (!src) return CopyUtf16(dst, capacity, std::u16string_view());
  // Read no further than needed: the source may be a longer unterminated array.
  return CopyUtf16(dst, capacity, std::u16string_view(src, Utf16LengthBounded(src, capacity)));
}

std::string Utf16ToUtf8(std::u16string_view src) {
  std::string out;
  out.reserve(src.size());
  char buf[4];
  for (size_t i = 0; i < src.size();) {
    char32_t c = DecodeUtf16(src, i);
    out.append(buf, EncodeUtf8(c, buf));
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* src) {
  return Utf16ToUtf8(std::u16string_view(src ? src : u""));
}

std::u16string Utf8ToUtf16(std::string_view src) {
  std::u16string out;
  out.reserve(src.size());
  char16_t buf[2];
  for (size_t i = 0; i < src.size();) {
    char32_t c = DecodeUtf8(src, i);
    out.append(buf, EncodeUtf16(c, buf));
  }
  return out;
}

size_t Utf16ToUtf8(std::u16string_view src, char* dst, size_t capacity) {
  if (!dst || capacity == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < src.size();) {
    char32_t c = DecodeUtf16(src, i);
    if (n + Utf8Units(c) > capacity - 1) break;
    n = static_cast<size_t>(EncodeUtf8(c, dst + n) - dst);
  }
  dst[n] = 0;
  return n;
}

size_t Utf8ToUtf16(std::string_view src, char16_t* dst, size_t capacity) {
  if (!dst || capacity == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < src.size();) {
    char32_t c = DecodeUtf8(src, i);
    if (n + Utf16Units(c) > capacity - 1) break;
    n = static_cast<size_t>(EncodeUtf16(c, dst + n) - dst);
  }
  dst[n] = 0;
  return n;
}

namespace {

// The C.UTF-8 locale carries the full Unicode case tables; without it only
// ASCII and Latin-1 are folded.
locale_t LowerCaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char16_t Utf16ToLower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (locale_t loc = LowerCaseLocale()) {
    wint_t lower = towlower_l(static_cast<wint_t>(c), loc);
    return lower <= 0xFFFF && !(lower >= 0xD800 && lower <= 0xDFFF) ? static_cast<char16_t>(lower) : c;
  }
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  return c;
}

void Utf16ToLowerInPlace(char16_t* s, size_t n) {
  if (!s) return;
  for (size_t i = 0; i < n; ++i) s[i] = Utf16ToLower(s[i]);
}

}  // namespace platform
