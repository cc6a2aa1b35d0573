#include "shared/memory/OwnedBuffer.h"

#include "platform/VirtualMemory.h"

void FreeBufferIfOwned(OwnedBuffer* record) {
  if (record->buffer == nullptr || record->owned == 0) return;
  platform::VirtualRelease(record->buffer);
  record->buffer = nullptr;
  record->owned = 0;
}
