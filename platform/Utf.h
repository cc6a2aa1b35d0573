#pragma once
// UTF-16 <-> UTF-8 conversion and helpers for fixed-size UTF-16 arrays.
//
// Names and paths cross the library boundary as UTF-16 (char16_t) and become
// UTF-8 at the system call. Conversion never fails: an unpaired surrogate or an
// ill-formed UTF-8 sequence becomes U+FFFD (one per maximal ill-formed
// subpart), and bounded conversions never write past the capacity, never split
// a surrogate pair or a UTF-8 sequence, and always terminate the output.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length up to the first NUL; 0 for a null pointer.
size_t Utf16Length(const char16_t* s);

// Length up to the first NUL but at most capacity: a full array without a
// terminator reads as capacity characters.
size_t Utf16LengthBounded(const char16_t* s, size_t capacity);

template <size_t N>
inline size_t Utf16Length(const char16_t (&a)[N]) {
  return Utf16LengthBounded(a, N);
}

template <size_t N>
inline std::u16string_view Utf16View(const char16_t (&a)[N]) {
  return std::u16string_view(a, Utf16LengthBounded(a, N));
}

// Copies src into dst of capacity characters, the terminator included;
// truncates (never leaving half a surrogate pair) and always terminates when
// capacity > 0. Returns the characters written, not counting the terminator.
size_t CopyUtf16(char16_t* dst, size_t capacity, std::u16string_view src);
size_t CopyUtf16(char16_t* dst, size_t capacity, const char16_t* src);

template <size_t N>
inline size_t CopyUtf16(char16_t (&dst)[N], const char16_t* src) {
  return CopyUtf16(dst, N, src);
}
template <size_t N>
inline size_t CopyUtf16(char16_t (&dst)[N], std::u16string_view src) {
  return CopyUtf16(dst, N, src);
}

// Allocating conversions. A null pointer converts to an empty string.
std::string Utf16ToUtf8(std::u16string_view src);
std::string Utf16ToUtf8(const char16_t* src);
std::u16string Utf8ToUtf16(std::string_view src);

// Bounded conversions into caller buffers of capacity units, the terminator
// included; the output is cut at a whole character. Return the units written,
// not counting the terminator.
size_t Utf16ToUtf8(std::u16string_view src, char* dst, size_t capacity);
size_t Utf8ToUtf16(std::string_view src, char16_t* dst, size_t capacity);

template <size_t N>
inline size_t Utf8ToUtf16(std::string_view src, char16_t (&dst)[N]) {
  return Utf8ToUtf16(src, dst, N);
}

// Simple (one-to-one) lower-case mapping of one UTF-16 unit, as the system's
// wide-character tables give it; surrogates are returned unchanged.
char16_t Utf16ToLower(char16_t c);
void Utf16ToLowerInPlace(char16_t* s, size_t n);

}  // namespace platform
