// The library's data export. It stays null until the renderer object exists;
// clients treat a null pointer as a library that failed to load.
#include "shared/interfaces/IVemoTracer.h"

extern "C" {
__attribute__((visibility("default"))) IVemoTracer* pVemoTracer = nullptr;
}
