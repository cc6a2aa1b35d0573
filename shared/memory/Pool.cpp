#include "shared/memory/Pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/VirtualMemory.h"
#include "platform/SpinLock.h"

namespace {

// The global pool lives here; it is built in place by PoolInitOnce and never
// destroyed by the runtime, so blocks freed by late exit routines still find it.
alignas(PoolAllocator) unsigned char gPoolStorage[sizeof(PoolAllocator)];
std::atomic<PoolAllocator*> gPool{nullptr};
std::atomic<uint8_t> gPoolInitFlag{0};

class ArenaLock {
 public:
  explicit ArenaLock(PoolArena* arena) : arena_(arena) { platform::SpinAcquire(arena_->lock); }
  ~ArenaLock() { platform::SpinRelease(arena_->lock); }
  ArenaLock(const ArenaLock&) = delete;
  ArenaLock& operator=(const ArenaLock&) = delete;

 private:
  PoolArena* arena_;
};

// Cuts the tail beyond `len` off an in-use block as a new block and frees
// it, which merges it with a free successor.
void SplitTail(PoolArena* arena, PoolBlockHeader* block, uint64_t len) {
  const uint64_t s = block->Size();
  auto* tail = reinterpret_cast<PoolBlockHeader*>(block->Payload() + len);
  tail->prevBlock = block;
  tail->sizeWord = (s - len - kPoolHeaderSize) | kPoolInUseBit | (block->sizeWord & kPoolLastBit);
  if (!tail->IsLast()) tail->Next()->prevBlock = tail;
  block->sizeWord = len | kPoolInUseBit;
  PoolFreeBlock(arena, tail->Payload());
}

// `block` (not on a bin) swallows its free successor `next`.
void Absorb(PoolArena* arena, PoolBlockHeader* block, PoolBlockHeader* next) {
  PoolBinRemove(arena, next);
  const uint64_t merged = block->Size() + next->Size() + kPoolHeaderSize;
  block->sizeWord = merged | (block->sizeWord & kPoolInUseBit) | (next->sizeWord & kPoolLastBit);
  if (!block->IsLast()) block->Next()->prevBlock = block;
}

void ReleaseFlaggedPool(PoolAllocator* pool) {
  if (static_cast<void*>(pool) == static_cast<void*>(gPoolStorage)) {
    // Only the thread that takes the pointer away releases.
    PoolAllocator* expected = pool;
    if (!gPool.compare_exchange_strong(expected, nullptr)) return;
  }
  PoolReleaseAll(pool);
}

}  // namespace

PoolAllocator::PoolAllocator() : chunkRecords{sizeof(PoolChunkRecord), false} {
  for (PoolArena& arena : arenas) PoolArenaInit(&arena);
}

PoolAllocator::~PoolAllocator() { PoolReleaseAll(this); }

PoolAllocator* GlobalPool() { return gPool.load(std::memory_order_acquire); }

void PoolInitOnce() {
  if (gPool.load(std::memory_order_acquire) != nullptr) return;
  platform::SpinAcquire(gPoolInitFlag);
  if (gPool.load(std::memory_order_acquire) == nullptr) {
    auto* pool = new (gPoolStorage) PoolAllocator();
    gPool.store(pool, std::memory_order_release);
  }
  platform::SpinRelease(gPoolInitFlag);
}

void PoolArenaInit(PoolArena* arena) {
  arena->chunks = nullptr;
  arena->lock.store(0, std::memory_order_relaxed);
  for (PoolBlockHeader*& bin : arena->bins) bin = nullptr;
}

void PoolBinInsert(PoolArena* arena, PoolBlockHeader* block) {
  PoolBlockHeader*& head = arena->bins[PoolBinIndex(block->Size())];
  block->link0 = nullptr;
  block->link1 = head;
  if (head != nullptr) head->link0 = block;
  head = block;
}

void PoolBinRemove(PoolArena* arena, PoolBlockHeader* block) {
  PoolBlockHeader* prev = block->PrevFree();
  PoolBlockHeader* next = block->NextFree();
  if (prev != nullptr) {
    prev->link1 = next;
  } else {
    arena->bins[PoolBinIndex(block->Size())] = next;
  }
  if (next != nullptr) next->link0 = prev;
  block->link0 = nullptr;
  block->link1 = nullptr;
}

void PoolFreeBlock(PoolArena* arena, void* payload) {
  PoolBlockHeader* block = PoolHeaderOf(payload);
  if (!block->InUse()) return;
  if (!block->IsLast()) {
    PoolBlockHeader* next = block->Next();
    if (!next->InUse()) Absorb(arena, block, next);
  }
  PoolBlockHeader* prev = block->prevBlock;
  if (prev != nullptr && !prev->InUse()) {
    PoolBinRemove(arena, prev);
    const uint64_t merged = prev->Size() + block->Size() + kPoolHeaderSize;
    prev->sizeWord = merged | (block->sizeWord & kPoolLastBit);
    if (!prev->IsLast()) prev->Next()->prevBlock = prev;
    block = prev;
  }
  block->sizeWord &= ~kPoolInUseBit;
  PoolBinInsert(arena, block);
}

void* PoolArenaAlloc(PoolAllocator* pool, PoolArena* arena, uint64_t size, int zero) {
  const uint64_t len = PoolRoundSize(size);
  if (len == 0) return nullptr;
  const uint32_t firstBin = PoolBinIndex(len);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PoolBlockHeader* found = nullptr;
    for (uint32_t i = firstBin; i < kPoolBinCount && found == nullptr; ++i) {
      for (PoolBlockHeader* b = arena->bins[i]; b != nullptr; b = b->NextFree()) {
        if (b->Size() >= len) {
          found = b;
          break;
        }
      }
    }
    if (found != nullptr) {
      PoolBinRemove(arena, found);
      const uint64_t s = found->Size();
      if (s >= len + kPoolSplitThreshold) {
        auto* rest = reinterpret_cast<PoolBlockHeader*>(found->Payload() + len);
        rest->prevBlock = found;
        rest->sizeWord = (s - len - kPoolHeaderSize) | (found->sizeWord & kPoolLastBit);
        if (!rest->IsLast()) rest->Next()->prevBlock = rest;
        found->sizeWord = len;
        PoolBinInsert(arena, rest);
      }
      found->sizeWord |= kPoolInUseBit;
      found->link0 = arena;
      found->link1 = nullptr;
      if (zero != 0) std::memset(found->Payload(), 0, len);
      return found->Payload();
    }

    // Grow: a new chunk enters the bins as one free block, then search again.
    auto* record = static_cast<PoolChunkRecord*>(ThreadAllocAlloc(&pool->chunkRecords));
    if (record == nullptr) continue;
    const uint64_t wanted = (len + kPoolHeaderSize + kPoolChunkGranule - 1) & ~(kPoolChunkGranule - 1);
    const uint64_t chunkSize = std::max(kPoolMinChunkSize, wanted);
    void* base = platform::VirtualAllocCommit(chunkSize);
    if (base == nullptr) {
      SmallBlockFree(record);
      continue;
    }
    record->base = base;
    record->size = chunkSize;
    record->next = arena->chunks;
    arena->chunks = record;
    auto* block = static_cast<PoolBlockHeader*>(base);
    block->prevBlock = nullptr;
    block->sizeWord = (chunkSize - kPoolHeaderSize) | kPoolInUseBit | kPoolLastBit;
    PoolFreeBlock(arena, block->Payload());
  }
  return nullptr;
}

void* PoolArenaRealloc(PoolArena* arena, void* payload, uint64_t size) {
  PoolBlockHeader* block = PoolHeaderOf(payload);
  if (!block->InUse()) return nullptr;
  const uint64_t len = PoolRoundSize(size);
  if (len == 0) return nullptr;
  const uint64_t s = block->Size();
  if (s >= len && s < len + kPoolSplitThreshold) return payload;
  if (s >= len + kPoolSplitThreshold) {
    SplitTail(arena, block, len);
    return payload;
  }
  if (!block->IsLast()) {
    PoolBlockHeader* next = block->Next();
    if (!next->InUse() && s + next->Size() >= len) {
      Absorb(arena, block, next);
      if (block->Size() >= len + kPoolSplitThreshold) SplitTail(arena, block, len);
      return payload;
    }
  }
  return nullptr;
}

void* PoolAlloc(PoolAllocator* pool, uint64_t size, int zero) {
  if (pool == nullptr) return nullptr;
  PoolArena* arena = &pool->arenas[CurrentThreadSlot()];
  void* payload;
  {
    ArenaLock lock(arena);
    payload = PoolArenaAlloc(pool, arena, size, zero);
  }
  if (payload != nullptr) pool->liveCount.fetch_add(1);
  return payload;
}

void PoolFree(PoolAllocator* pool, void* payload) {
  if (payload == nullptr || pool == nullptr) return;
  PoolArena* arena = PoolHeaderOf(payload)->Arena();
  {
    ArenaLock lock(arena);
    PoolFreeBlock(arena, payload);
  }
  if (pool->liveCount.fetch_sub(1) == 1 && pool->releaseFlag.load() != 0) ReleaseFlaggedPool(pool);
}

void* PoolRealloc(PoolAllocator* pool, void* payload, uint64_t size) {
  if (size == 0) {
    PoolFree(pool, payload);
    return nullptr;
  }
  if (payload == nullptr) return PoolAlloc(pool, size, 0);
  if (pool == nullptr) return nullptr;
  PoolBlockHeader* block = PoolHeaderOf(payload);
  PoolArena* old = block->Arena();
  {
    ArenaLock lock(old);
    // A block that is not in use (freed already) is not resized or moved.
    if (!block->InUse()) return nullptr;
    if (PoolArenaRealloc(old, payload, size) != nullptr) return payload;
  }
  PoolArena* arena = &pool->arenas[CurrentThreadSlot()];
  void* moved;
  {
    ArenaLock lock(arena);
    moved = PoolArenaAlloc(pool, arena, size, 0);
  }
  if (moved == nullptr) return nullptr;
  // Our own in-use block: no other thread changes its size word.
  std::memcpy(moved, payload, std::min(block->Size(), PoolRoundSize(size)));
  {
    ArenaLock lock(old);
    PoolFreeBlock(old, payload);
  }
  return moved;
}

void PoolFreeIfAny(void* payload) {
  if (payload != nullptr) PoolFree(GlobalPool(), payload);
}

void* PoolAllocGlobal(uint64_t size, int zero) {
  PoolInitOnce();
  return PoolAlloc(GlobalPool(), size, zero);
}

void* PoolReallocGlobal(void* payload, uint64_t size) {
  PoolInitOnce();
  return PoolRealloc(GlobalPool(), payload, size);
}

void PoolFreeHolder(void* record) {
  if (record == nullptr) return;
  auto* holder = static_cast<PoolBufferHolder*>(record);
  if (holder->buffer == nullptr) return;
  PoolFree(GlobalPool(), holder->buffer);
  holder->buffer = nullptr;
}

PoolAllocator* PoolReleaseAll(PoolAllocator* pool) {
  for (PoolArena& arena : pool->arenas) {
    PoolChunkRecord* record = arena.chunks;
    while (record != nullptr) {
      PoolChunkRecord* next = record->next;
      platform::VirtualRelease(record->base);
      *record = PoolChunkRecord{};
      SmallBlockFree(record);
      record = next;
    }
    PoolArenaInit(&arena);
  }
  ThreadAllocatorArrayDestroy(&pool->chunkRecords);
  return pool;
}

void PoolAtExit() {
  PoolAllocator* pool = gPool.load();
  if (pool == nullptr) return;
  pool->releaseFlag.store(1);
  if (pool->liveCount.load() == 0) ReleaseFlaggedPool(pool);
}

PoolHeapReport PoolCheckHeap(PoolAllocator* pool) {
  PoolHeapReport r{};
  auto fail = [&r](const char* what) {
    if (r.error == nullptr) r.error = what;
  };
  for (PoolArena& arena : pool->arenas) {
    std::unordered_set<const PoolBlockHeader*> freeBlocks;
    for (PoolChunkRecord* c = arena.chunks; c != nullptr; c = c->next) {
      ++r.chunks;
      r.chunkBytes += c->size;
      auto* base = static_cast<uint8_t*>(c->base);
      uint8_t* const end = base + c->size;
      auto* b = reinterpret_cast<PoolBlockHeader*>(base);
      PoolBlockHeader* prev = nullptr;
      for (;;) {
        const uint64_t s = b->Size();
        if (b->prevBlock != prev) fail("previous-block chain broken");
        if (s < 64 || s % 64 != 0) {
          fail("payload size not a positive multiple of 64");
          break;
        }
        if (s > static_cast<uint64_t>(end - b->Payload())) {
          fail("block runs past its chunk");
          break;
        }
        if (b->InUse()) {
          ++r.usedBlocks;
          if (b->Arena() != &arena) fail("in-use block names another arena");
        } else {
          ++r.freeBlocks;
          r.freeBytes += s;
          freeBlocks.insert(b);
          if (prev != nullptr && !prev->InUse()) fail("two adjacent free blocks");
        }
        const bool endsChunk = b->Payload() + s == end;
        if (b->IsLast() != endsChunk) {
          fail("last bit disagrees with the chunk's end");
          break;
        }
        if (endsChunk) break;
        prev = b;
        b = b->Next();
      }
    }
    for (uint32_t i = 0; i < kPoolBinCount; ++i) {
      const PoolBlockHeader* prevFree = nullptr;
      for (PoolBlockHeader* b = arena.bins[i]; b != nullptr; b = b->NextFree()) {
        if (freeBlocks.erase(b) == 0) {
          fail("bin entry is not a free block of the arena (or is listed twice)");
          break;
        }
        if (PoolBinIndex(b->Size()) != i) fail("free block in the wrong bin");
        if (b->PrevFree() != prevFree) fail("bin back link broken");
        prevFree = b;
      }
    }
    if (!freeBlocks.empty()) fail("free block missing from the bins");
  }
  if (static_cast<int64_t>(r.usedBlocks) != pool->liveCount.load()) fail("live count differs from the blocks in use");
  r.ok = r.error == nullptr;
  return r;
}
