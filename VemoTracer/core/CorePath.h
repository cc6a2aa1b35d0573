#pragma once
// Where the core library lives; the denoiser and the preview program are
// looked for beside it.
#include <cstddef>

// Paths inside the core: at most 383 characters and a terminator.
inline constexpr size_t kCorePathChars = 384;

extern char16_t gCorePath[kCorePathChars];
