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
