#pragma once
// The process-wide pool: the general-purpose heap of the core and of the
// console client.
//
// One PoolAllocator with 256 arenas; a thread works in the arena that its
// ThreadSlotHash picks. An arena hands out 64-byte-aligned blocks, first fit,
// from 64 bins of power-of-two size classes over chunks of committed virtual
// memory of at least 1 MiB. Every block carries a 64-byte header that names
// its arena, so any thread may free or resize any block. Chunks go back to
// the system only when the whole pool is released.
//
// The global operator new is not routed here: the core's own objects use
// the pool explicitly (PoolAlloc/PoolFree, PoolStdAllocator, PoolHeapObject).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/memory/ThreadAllocator.h"

inline constexpr uint32_t kPoolArenaCount = 256;
inline constexpr uint32_t kPoolBinCount = 64;
inline constexpr uint64_t kPoolHeaderSize = 64;
inline constexpr uint64_t kPoolMinChunkSize = 1048576;
inline constexpr uint64_t kPoolChunkGranule = 4096;
// A split must leave a free block of at least 128 payload bytes.
inline constexpr uint64_t kPoolSplitThreshold = 192;
// Requests above this fail: larger sizes would not fit the 62-bit size field
// and would wrap in the rounding.
inline constexpr uint64_t kPoolMaxRequest = (uint64_t{1} << 62) - 2 * kPoolChunkGranule;

inline constexpr uint64_t kPoolInUseBit = uint64_t{1} << 63;
inline constexpr uint64_t kPoolLastBit = uint64_t{1} << 62;
inline constexpr uint64_t kPoolSizeMask = kPoolLastBit - 1;

struct PoolArena;

// The 64 bytes in front of every payload.
struct alignas(64) PoolBlockHeader {
  PoolBlockHeader* prevBlock;  // previous block of the chunk; null for the first
  uint64_t sizeWord;           // in-use bit, last-of-chunk bit, payload size
  void* link0;                 // in use: the owning PoolArena; free: previous free block of the bin
  PoolBlockHeader* link1;      // free: next free block of the bin
  uint64_t unused[4];

  uint64_t Size() const { return sizeWord & kPoolSizeMask; }
  bool InUse() const { return (sizeWord & kPoolInUseBit) != 0; }
  bool IsLast() const { return (sizeWord & kPoolLastBit) != 0; }
  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + kPoolHeaderSize; }
  // The following block of the chunk; only when !IsLast().
  PoolBlockHeader* Next() { return reinterpret_cast<PoolBlockHeader*>(Payload() + Size()); }
  PoolArena* Arena() const { return static_cast<PoolArena*>(link0); }
  PoolBlockHeader* PrevFree() const { return static_cast<PoolBlockHeader*>(link0); }
  PoolBlockHeader* NextFree() const { return link1; }
};
static_assert(sizeof(PoolBlockHeader) == kPoolHeaderSize);

inline PoolBlockHeader* PoolHeaderOf(void* payload) {
  return reinterpret_cast<PoolBlockHeader*>(static_cast<uint8_t*>(payload) - kPoolHeaderSize);
}

// One committed chunk of an arena; 24 bytes, from the chunk-record allocators.
struct PoolChunkRecord {
  void* base;
  uint64_t size;
  PoolChunkRecord* next;
};
static_assert(sizeof(PoolChunkRecord) == 24);

struct PoolArena {
  PoolChunkRecord* chunks;  // newest first
  std::atomic<uint64_t> lock;
  // Bin i: free blocks whose payload s has floor(log2(s / 64)) == i.
  PoolBlockHeader* bins[kPoolBinCount];
};

class PoolAllocator {
 public:
  // Builds an empty pool: 256 empty arenas, no chunks, live count 0.
  PoolAllocator();
  // Releases every chunk (PoolReleaseAll). The global pool lives in static
  // storage that is never destroyed; only separately made pools run this.
  ~PoolAllocator();
  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;

  PoolArena arenas[kPoolArenaCount];
  std::atomic<uint8_t> releaseFlag{0};
  ThreadAllocatorArray chunkRecords;
  std::atomic<int64_t> liveCount{0};
};

// The global pool: null until PoolInitOnce builds it, and null again after
// it has been released.
PoolAllocator* GlobalPool();

// Rounding of a request to a payload size: up to a multiple of 4, then of 64,
// at least 64. 0 when n is above kPoolMaxRequest.
constexpr uint64_t PoolRoundSize(uint64_t n) {
  if (n > kPoolMaxRequest) return 0;
  uint64_t len = (n + 3) & ~uint64_t{3};
  if (len < 64) return 64;
  return (len + 63) & ~uint64_t{63};
}

// floor(log2(size / 64)) for a payload size of at least 64.
constexpr uint32_t PoolBinIndex(uint64_t size) {
  uint32_t i = 0;
  for (uint64_t q = size / 64; q > 1; q >>= 1) ++i;
  return i;
}

// Builds the global pool the first time; every allocation entry point calls it.
void PoolInitOnce();

// A block of at least `size` bytes from the calling thread's arena, or null.
// With `zero` set the rounded size is cleared.
void* PoolAlloc(PoolAllocator* pool, uint64_t size, int zero);
// Size 0 frees and returns null; a null payload allocates (not cleared);
// otherwise resizes in place or moves. On failure returns null and leaves
// the old block allocated and unchanged.
void* PoolRealloc(PoolAllocator* pool, void* payload, uint64_t size);
// Null is ignored. With the pool's release flag set, the free that leaves no
// live block releases the pool (and nulls the global pointer if it was global).
void PoolFree(PoolAllocator* pool, void* payload);
// PoolFree on the global pool unless payload is null.
void PoolFreeIfAny(void* payload);

// The allocation entry points of the global pool: PoolInitOnce, then the operation.
void* PoolAllocGlobal(uint64_t size, int zero);
void* PoolReallocGlobal(void* payload, uint64_t size);

// A record whose first field owns a pool buffer.
struct PoolBufferHolder {
  void* buffer;
};
// If the record and its buffer are both non-null, frees the buffer and clears the field.
void PoolFreeHolder(void* record);

// Returns every chunk to the system and empties the arenas and the
// chunk-record allocators. Takes no locks: nothing else may use the pool.
PoolAllocator* PoolReleaseAll(PoolAllocator* pool);

// The unload hook: sets the global pool's release flag and releases it at
// once if no block is live; otherwise the last PoolFree does. Nothing when
// the pool was never built.
void PoolAtExit();

// Arena operations; the caller holds the arena's lock where noted.
void PoolArenaInit(PoolArena* arena);
// First fit with chunk growth (lock held).
void* PoolArenaAlloc(PoolAllocator* pool, PoolArena* arena, uint64_t size, int zero);
// In-place resize (lock held); null when the block has to move.
void* PoolArenaRealloc(PoolArena* arena, void* payload, uint64_t size);
// Coalescing free (lock held); a block not in use is left untouched.
void PoolFreeBlock(PoolArena* arena, void* payload);
void PoolBinInsert(PoolArena* arena, PoolBlockHeader* block);
void PoolBinRemove(PoolArena* arena, PoolBlockHeader* block);

// --- Test support -----------------------------------------------------------
// Walks every arena and chunk of a pool and checks its invariants: the
// previous-block chain, the last bit on exactly the final block, sizes that
// are multiples of 64, no two free neighbours, every free block in its bin
// and every bin entry free and inside the arena's chunks, and the live count
// equal to the blocks in use. Nothing else may use the pool meanwhile.
struct PoolHeapReport {
  bool ok;
  const char* error;  // first violation, a static string; null when ok
  uint64_t chunks;
  uint64_t chunkBytes;
  uint64_t usedBlocks;
  uint64_t freeBlocks;
  uint64_t freeBytes;
};
PoolHeapReport PoolCheckHeap(PoolAllocator* pool);
