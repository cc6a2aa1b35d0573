#pragma once
// Compile-time checks of records that cross the library boundary or live in
// files: their size and the offsets other modules and files rely on.
#include <cstddef>

// offsetof on the bridge classes (which carry a vtable pointer at offset 0) is
// conditionally supported; g++ gives the plain byte offset, which is what we
// check. Wrap such checks in VEMO_LAYOUT_BEGIN / VEMO_LAYOUT_END.
#define VEMO_LAYOUT_BEGIN                 \
  _Pragma("GCC diagnostic push")          \
  _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define VEMO_LAYOUT_END _Pragma("GCC diagnostic pop")

#define VEMO_CHECK_SIZE(T, n) \
  static_assert(sizeof(T) == (n), #T " must be " #n " bytes")
#define VEMO_CHECK_OFFSET(T, m, off) \
  static_assert(offsetof(T, m) == (off), #T "::" #m " must lie at byte " #off)

#include <cstring>
#include <type_traits>

// Records declare every byte (padding included), so a run of consecutive
// members is copied or cleared as the byte range [begin, end).
template <class T>
inline void CopyRecordBytes(T& dst, const T& src, size_t begin, size_t end) {
  static_assert(std::is_trivially_copyable_v<T> || std::is_polymorphic_v<T>);
  std::memcpy(reinterpret_cast<unsigned char*>(&dst) + begin,
              reinterpret_cast<const unsigned char*>(&src) + begin, end - begin);
}

template <class T>
inline void ClearRecordBytes(T& rec, size_t begin, size_t end) {
  std::memset(reinterpret_cast<unsigned char*>(&rec) + begin, 0, end - begin);
}
