#pragma once
// Nodes of the global chain of 256 KiB page buffers that the paged textures
// take 4 KiB pages from. Nodes are blocks of ThreadAllocGlobal.
#include <atomic>
#include <cstdint>

inline constexpr uint64_t kPageBufferSize = 262144;
inline constexpr uint32_t kPageBufferPages = 64;

struct PageBufferNode {
  PageBufferNode* next = nullptr;
  uint64_t freeMask = 0;  // bit i set: 4 KiB page i of the buffer is free
  uint8_t* buffer = nullptr;
  std::atomic<uint8_t> lock{0};
};
static_assert(sizeof(PageBufferNode) <= 32, "nodes are 32-byte blocks");

// Fills a node: next null, all pages free, lock clear, a fresh buffer. When
// the buffer is refused the free mask is 0 and the node gives no page.
PageBufferNode* NewPageNode(PageBufferNode* node);

// A node from ThreadAllocGlobal filled by NewPageNode; null when no node block could be had.
PageBufferNode* AllocPageNode();

// Releases every node of a chain: its buffer to the system, the node to its allocator.
void ReleasePageNodeChain(PageBufferNode* head);

// The process-wide chain and its spin flag.
extern PageBufferNode* gPageBufferChain;
extern std::atomic<uint8_t> gPageBufferChainLock;
// Releases the chain and starts it again with one fresh node.
void RestartPageBufferChain();
// Releases the chain (at unload).
void ReleasePageBufferChain();
