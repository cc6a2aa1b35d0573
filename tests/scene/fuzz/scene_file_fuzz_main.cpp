// libFuzzer entry of the scene file loader.
#include <cstddef>
#include <cstdint>

#include "tests/scene/fuzz/SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return SceneFileFuzzOne(data, size); }
