#pragma once
// Fixed-size block allocators on 4 KiB slab pages.
//
// A ThreadAllocatorArray holds 256 allocators of one block size; a thread
// allocates from the one its ThreadSlotHash picks. Each allocator cuts 4 KiB
// pages out of 256 KiB groups of committed virtual memory. A block is freed
// without knowing its allocator: the header at its page's 4 KiB boundary
// names the owner.
//
// Any thread may allocate from any allocator and free any block. Blocks are
// aligned to 16 bytes at least when the block size is a multiple of 16 (a
// page's first slot is at page + 64).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/memory/ThreadSlotHash.h"

inline constexpr uint32_t kSlabPageSize = 4096;
inline constexpr uint32_t kSlabHeaderSize = 64;
inline constexpr uint32_t kSlabPayloadSize = kSlabPageSize - kSlabHeaderSize;  // 4032
inline constexpr uint32_t kSlabMinBlockSize = 16;
inline constexpr uint32_t kSlabPagesPerGroup = 64;
inline constexpr uint32_t kSlabGroupSize = kSlabPageSize * kSlabPagesPerGroup;  // 262,144
// Page-lock attempts that may fail before the allocating side gives a page up.
inline constexpr uint32_t kSlabPageLockAttempts = 1024;

// Slots of one page for a block size; 0 for sizes above 4,032 (not served).
constexpr uint32_t SlabCapacity(uint32_t blockSize) {
  return kSlabPayloadSize / (blockSize < kSlabMinBlockSize ? kSlabMinBlockSize : blockSize);
}

struct SlabPage;

enum SlabPageEvent : uint32_t {
  kSlabEventNone = 0,
  kSlabEventFull = 1,      // live reached capacity
  kSlabEventNotFull = 2,   // a free left a full page one short of capacity
  kSlabEventFirstUse = 3,  // live went from 0 to at least 1
  kSlabEventEmptied = 4,   // a free left no live block
};

// How a page tells its owner that its state changed.
class poolmemPageCallback {
 public:
  // lockToRelease, when given, is the page lock that the handler releases
  // once the page is back on a list; takeLock asks for the owner's lock.
  virtual void OnPageEvent(SlabPage* page, uint32_t event, std::atomic<uint8_t>* lockToRelease,
                           bool takeLock) = 0;

 protected:
  constexpr poolmemPageCallback() = default;
  ~poolmemPageCallback() = default;
};

// One 4 KiB page: a 64-byte header, then its slots.
struct alignas(64) SlabPage {
  SlabPage* prev;  // list links; no previous page: head of its list
  SlabPage* next;
  poolmemPageCallback* owner;
  uint8_t nextSlot;  // slots below were handed out since the page last emptied
  uint8_t capacity;
  uint8_t live;
  std::atomic<uint8_t> lock;  // guards nextSlot, live and occupancy
  uint16_t blockSize;         // at least 16
  uint8_t pagesInUse;         // group's first page only: pages holding live blocks
  uint8_t indexInGroup;       // 0..63
  uint32_t occupancy[8];  // bit s % 32 of word s / 32 for slot s

  uint8_t* Slot(uint32_t s) {
    return reinterpret_cast<uint8_t*>(this) + kSlabHeaderSize + static_cast<size_t>(s) * blockSize;
  }
  SlabPage* GroupFirst() {
    return reinterpret_cast<SlabPage*>(reinterpret_cast<uint8_t*>(this) -
                                       static_cast<size_t>(indexInGroup) * kSlabPageSize);
  }
};
static_assert(sizeof(SlabPage) == kSlabHeaderSize);

// The page a slab block lies in.
inline SlabPage* SlabPageOf(const void* block) {
  return reinterpret_cast<SlabPage*>(reinterpret_cast<uintptr_t>(block) &
                                     ~static_cast<uintptr_t>(kSlabPageSize - 1));
}

// Page-level operations; `firstUse`, `full` and `contended` are outputs.
// One never-used slot of a page, or null (exhausted, or lock contended).
void* SlabTakeOne(SlabPage* page, uint32_t* event, bool* contended);
// n never-used slots in a row.
void* SlabTakeRun(SlabPage* page, bool* firstUse, bool* full, bool* contended, int32_t n);
// SlabTakeRun, else the first run of n free slots anywhere in the page.
void* SlabFindRun(SlabPage* page, bool* firstUse, bool* full, bool* contended, int32_t n);

// One allocator of fixed-size blocks. Aligned to a cache line so that the
// allocators of neighbouring slots do not share one.
class alignas(64) poolmemThreadAllocator final : public poolmemPageCallback {
 public:
  constexpr poolmemThreadAllocator() = default;
  constexpr poolmemThreadAllocator(uint32_t blockSize, bool groupRelease)
      : blockSize_(blockSize), groupRelease_(groupRelease ? 1u : 0u) {}
  // Releases every group (ReleasePages); afterwards the allocator is empty
  // and may be destroyed again or reused.
  ~poolmemThreadAllocator();
  poolmemThreadAllocator(const poolmemThreadAllocator&) = delete;
  poolmemThreadAllocator& operator=(const poolmemThreadAllocator&) = delete;

  constexpr void SetParams(uint32_t blockSize, bool groupRelease) {
    blockSize_ = blockSize;
    groupRelease_ = groupRelease ? 1u : 0u;
  }

  // One block, or null when the system refuses memory or the block size is
  // above 4,032 bytes.
  void* Alloc();
  // n consecutive blocks of one page; null when memory is refused or n is
  // larger than a page holds. n <= 1 is Alloc.
  void* AllocN(int32_t n);

  // Commits a group and pushes its 64 pages on the fresh list; false when
  // the system refuses (the lists are unchanged). Caller holds the lock.
  bool NewPageGroup();
  // Unlinks the group's 64 pages and returns the group to the system.
  // Returns the page that followed `first` in its list. Caller holds the lock.
  SlabPage* ReleasePageGroup(SlabPage* first);
  // Releases every group.
  void ReleasePages();
  // Releases the groups without live blocks; with `all`, every group.
  void ReleaseUnusedGroups(bool all);

  void OnPageEvent(SlabPage* page, uint32_t event, std::atomic<uint8_t>* lockToRelease,
                   bool takeLock) override;
  // Caller holds the allocator lock.
  void HandlePageEvent(SlabPage* page, uint32_t event, std::atomic<uint8_t>* lockToRelease);

  // Empties every page in place, keeping the memory; no lock is taken, so
  // nothing else may use the allocator meanwhile.
  void Reset();

  uint32_t BlockSize() const { return blockSize_; }
  bool GroupRelease() const { return groupRelease_ != 0; }
  SlabPage* FreshList() const { return fresh_; }
  SlabPage* ReusableList() const { return reusable_; }
  SlabPage* FullList() const { return full_; }

 private:
  SlabPage** ListHead(uint32_t which);
  void Unlink(SlabPage* page);
  static void Push(SlabPage** head, SlabPage* page);
  void* TakeReusable(SlabPage* page, uint32_t* event, bool* contended, bool* isFull);

  SlabPage* fresh_ = nullptr;     // never-used slots left
  SlabPage* reusable_ = nullptr;  // carved to the end, some slots free
  SlabPage* full_ = nullptr;      // every slot live
  uint32_t blockSize_ = 0;
  uint32_t groupRelease_ = 0;
  std::atomic<uint32_t> lock_{0};
};

// 256 allocators of one block size.
struct ThreadAllocatorArray {
  constexpr ThreadAllocatorArray() = default;
  constexpr ThreadAllocatorArray(uint32_t blockSize, bool groupRelease)
      : blockSize(blockSize), groupRelease(groupRelease ? 1 : 0) {
    for (poolmemThreadAllocator& a : allocators) a.SetParams(blockSize, groupRelease);
  }
  ThreadAllocatorArray(const ThreadAllocatorArray&) = delete;
  ThreadAllocatorArray& operator=(const ThreadAllocatorArray&) = delete;

  poolmemThreadAllocator allocators[kThreadSlotCount];
  uint32_t blockSize = 0;
  uint8_t groupRelease = 0;
};

// Constructs the 256 allocators in place (storage that holds no pages) and
// sets their parameters and the array's.
ThreadAllocatorArray* ThreadAllocatorArrayInit(ThreadAllocatorArray* array, uint32_t blockSize,
                                               bool groupRelease);
// The same on allocators that are already constructed.
void ThreadAllocatorArraySetParams(ThreadAllocatorArray* array, uint32_t blockSize, bool groupRelease);
// Releases every group of every allocator. The array is left empty: it may
// be initialised again, and its destructor (if it has one to run) does nothing more.
void ThreadAllocatorArrayDestroy(ThreadAllocatorArray* array);
// Makes every page of every allocator empty again, keeping the memory.
// Nothing else may use the array meanwhile.
void ThreadAllocatorArrayReset(ThreadAllocatorArray* array);
// Every allocator releases the groups that hold no live block.
void ThreadAllocatorArrayReleaseUnused(ThreadAllocatorArray* array);

// One block from the calling thread's allocator; null when out of memory.
void* ThreadAllocAlloc(ThreadAllocatorArray* array);
// n consecutive blocks of one page from the calling thread's allocator.
void* ThreadAllocAllocN(ThreadAllocatorArray* array, int32_t n);

// The process-wide 32-byte array (group release on) that holds the
// page-buffer nodes, and one block from it.
ThreadAllocatorArray& GlobalBlockAllocators();
void* ThreadAllocGlobal();

// Frees one block through its page header; null is ignored.
void SmallBlockFree(void* block);
// The same with the page given.
void SlabFree(SlabPage* page, void* block);
// Frees n blocks of one run (ThreadAllocAllocN) of the array.
void SmallBlockFreeN(ThreadAllocatorArray* array, void* first, int32_t n);
