// The library's two exports and its load and unload hooks. Compiled for plain
// x86-64: the processor check must run before any code that needs the
// extensions the rest of the core is built with.
#include <cstdlib>

#include "VemoTracer/scene/LibraryStartup.h"
#include "VemoTracer/volumes/FindVDBInfo.h"
#include "platform/Debug.h"
#include "shared/cpu/ProcessorCheck.h"
#include "shared/interfaces/IVemoTracer.h"

extern "C" {
__attribute__((visibility("default"))) IVemoTracer* pVemoTracer = nullptr;

__attribute__((visibility("default"))) bool vemoFindVDBInfo(const MaterialRecord* record, VolumeFileInfo* info,
                                                            void* moduleHandle) {
  if (!pVemoTracer) return false;
  return FindVDBInfo(record, info, moduleHandle);
}
}

namespace {

bool gStarted = false;

// Runs before every other initialiser of the library.
__attribute__((constructor(101))) void VemoLibraryLoad() {
  ProcessorInfo* info = IdentifyProcessor();
  uint32_t leaf1Ecx = info->Leaf1Ecx;
  uint32_t leaf7Ebx = info->Leaf7Ebx;
  // Lets a capable machine rehearse the refusal (names as in the message).
  MaskProcessorExtensions(std::getenv("VEMO_MASK_CPU_EXTENSIONS"), leaf1Ecx, leaf7Ebx);
  char16_t message[kProcessorMessageChars];
  if (!CheckProcessorExtensions(leaf1Ecx, leaf7Ebx, message)) {
    platform::ShowMessageBox(kProcessorErrorTitle, message);
    return;  // nothing is built; clients see a null pVemoTracer
  }
  pVemoTracer = VemoCoreStartup();
  gStarted = true;
}

__attribute__((destructor(101))) void VemoLibraryUnload() {
  pVemoTracer = nullptr;
  if (gStarted) VemoCoreShutdown();
  gStarted = false;
  ReleaseProcessorInfo();
}

}  // namespace
