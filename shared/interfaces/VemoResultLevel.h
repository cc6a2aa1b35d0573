#pragma once
// Result levels of the core's operations. Callers fold them by maximum, so
// the worst outcome of several steps is what they report.
#include <cstdint>

enum VemoResultLevel : int32_t {
  kLevelFine = 0,
  kLevelWarning = 1,
  kLevelError = 2,
  kLevelMissing = 3,
  kLevelOutOfMemory = 4,
  kLevelStopped = 5,
};
