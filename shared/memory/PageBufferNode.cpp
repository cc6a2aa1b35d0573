#include "shared/memory/PageBufferNode.h"

#include "platform/VirtualMemory.h"
#include "shared/memory/ThreadAllocator.h"

PageBufferNode* NewPageNode(PageBufferNode* node) {
  node->next = nullptr;
  node->lock.store(0, std::memory_order_relaxed);
  node->buffer = static_cast<uint8_t*>(platform::VirtualAllocCommit(kPageBufferSize));
  node->freeMask = node->buffer != nullptr ? ~uint64_t{0} : 0;
  return node;
}

PageBufferNode* AllocPageNode() {
  void* block = ThreadAllocGlobal();
  if (block == nullptr) return nullptr;
  return NewPageNode(new (block) PageBufferNode{});
}

void ReleasePageNodeChain(PageBufferNode* head) {
  while (head != nullptr) {
    PageBufferNode* next = head->next;
    platform::VirtualRelease(head->buffer);
    head->buffer = nullptr;
    SmallBlockFree(head);
    head = next;
  }
}

PageBufferNode* gPageBufferChain = nullptr;
std::atomic<uint8_t> gPageBufferChainLock{0};

void RestartPageBufferChain() {
  ReleasePageNodeChain(gPageBufferChain);
  gPageBufferChain = AllocPageNode();
  gPageBufferChainLock.store(0, std::memory_order_relaxed);
}

void ReleasePageBufferChain() {
  ReleasePageNodeChain(gPageBufferChain);
  gPageBufferChain = nullptr;
}
