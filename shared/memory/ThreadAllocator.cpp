#include "shared/memory/ThreadAllocator.h"

#include <cstring>
#include <new>

#include "platform/VirtualMemory.h"
#include "platform/SpinLock.h"

namespace {

enum ListId : uint32_t { kListReusable = 0, kListFresh = 1, kListFull = 2 };

inline bool SlotBusy(const SlabPage* page, uint32_t s) {
  return (page->occupancy[s >> 5] >> (s & 31)) & 1u;
}
inline void SetSlot(SlabPage* page, uint32_t s) { page->occupancy[s >> 5] |= 1u << (s & 31); }
inline void ClearSlot(SlabPage* page, uint32_t s) { page->occupancy[s >> 5] &= ~(1u << (s & 31)); }

inline void ClearPageState(SlabPage* page) {
  page->live = 0;
  page->nextSlot = 0;
  std::memset(page->occupancy, 0, sizeof(page->occupancy));
}

// The event that taking `taken` slots raises (live already updated).
inline uint32_t EventAfterTake(const SlabPage* page, uint32_t taken) {
  if (page->live == taken) return kSlabEventFirstUse;
  if (page->live == page->capacity) return kSlabEventFull;
  return kSlabEventNone;
}

// Marks n slots from `first` live, under the page lock.
inline void TakeSlots(SlabPage* page, uint32_t first, uint32_t n, bool* firstUse, bool* full) {
  for (uint32_t s = first; s < first + n; ++s) SetSlot(page, s);
  if (first + n > page->nextSlot) page->nextSlot = static_cast<uint8_t>(first + n);
  *firstUse = page->live == 0;
  page->live = static_cast<uint8_t>(page->live + n);
  *full = page->live == page->capacity;
}

// Never destroyed by the runtime: the core library releases it explicitly
// when it unloads, after the objects whose blocks live in it.
union GlobalArrayStorage {
  ThreadAllocatorArray array;
  constexpr GlobalArrayStorage() : array(32, true) {}
  ~GlobalArrayStorage() {}
};
constinit GlobalArrayStorage gGlobalArrayStorage;
ThreadAllocatorArray& gGlobalBlockAllocators = gGlobalArrayStorage.array;

}  // namespace

void* SlabTakeOne(SlabPage* page, uint32_t* event, bool* contended) {
  *event = kSlabEventNone;
  if (page->nextSlot >= page->capacity) return nullptr;
  if (!platform::SpinAcquireLimited(page->lock, kSlabPageLockAttempts)) {
    *contended = true;
    return nullptr;
  }
  void* block = nullptr;
  if (page->nextSlot < page->capacity) {
    const uint32_t s = page->nextSlot;
    SetSlot(page, s);
    page->nextSlot = static_cast<uint8_t>(s + 1);
    page->live = static_cast<uint8_t>(page->live + 1);
    *event = EventAfterTake(page, 1);
    block = page->Slot(s);
  }
  platform::SpinRelease(page->lock);
  return block;
}

void* SlabTakeRun(SlabPage* page, bool* firstUse, bool* full, bool* contended, int32_t n) {
  *firstUse = false;
  *full = false;
  if (n <= 0 || static_cast<uint32_t>(page->nextSlot) + static_cast<uint32_t>(n) > page->capacity) return nullptr;
  if (!platform::SpinAcquireLimited(page->lock, kSlabPageLockAttempts)) {
    *contended = true;
    return nullptr;
  }
  void* block = nullptr;
  const uint32_t first = page->nextSlot;
  if (first + static_cast<uint32_t>(n) <= page->capacity) {
    TakeSlots(page, first, static_cast<uint32_t>(n), firstUse, full);
    block = page->Slot(first);
  }
  platform::SpinRelease(page->lock);
  return block;
}

void* SlabFindRun(SlabPage* page, bool* firstUse, bool* full, bool* contended, int32_t n) {
  void* block = SlabTakeRun(page, firstUse, full, contended, n);
  if (block != nullptr || *contended || n <= 0) return block;
  if (!platform::SpinAcquireLimited(page->lock, kSlabPageLockAttempts)) {
    *contended = true;
    return nullptr;
  }
  const uint32_t cap = page->capacity;
  const uint32_t want = static_cast<uint32_t>(n);
  if (page->live < cap) {
    uint32_t pos = 0;
    while (pos < cap) {
      if ((pos & 31) == 0 && page->occupancy[pos >> 5] == 0xFFFFFFFFu) {
        pos += 32;
        continue;
      }
      const uint32_t start = pos;
      uint32_t len = 0;
      while (pos < cap && len < want && !SlotBusy(page, pos)) {
        ++pos;
        ++len;
      }
      if (len == want) {
        TakeSlots(page, start, want, firstUse, full);
        block = page->Slot(start);
        break;
      }
      if (pos < cap) ++pos;  // past the live slot
    }
  }
  platform::SpinRelease(page->lock);
  return block;
}

poolmemThreadAllocator::~poolmemThreadAllocator() { ReleasePages(); }

SlabPage** poolmemThreadAllocator::ListHead(uint32_t which) {
  switch (which) {
    case kListReusable: return &reusable_;
    case kListFresh: return &fresh_;
    default: return &full_;
  }
}

void poolmemThreadAllocator::Push(SlabPage** head, SlabPage* page) {
  page->prev = nullptr;
  page->next = *head;
  if (*head != nullptr) (*head)->prev = page;
  *head = page;
}

void poolmemThreadAllocator::Unlink(SlabPage* page) {
  if (page->prev != nullptr) {
    page->prev->next = page->next;
  } else {
    for (uint32_t which : {kListReusable, kListFresh, kListFull}) {
      SlabPage** head = ListHead(which);
      if (*head == page) {
        *head = page->next;
        break;
      }
    }
  }
  if (page->next != nullptr) page->next->prev = page->prev;
  page->prev = nullptr;
  page->next = nullptr;
}

bool poolmemThreadAllocator::NewPageGroup() {
  auto* base = static_cast<uint8_t*>(platform::VirtualAllocCommit(kSlabGroupSize));
  if (base == nullptr) return false;
  const uint32_t size = blockSize_ < kSlabMinBlockSize ? kSlabMinBlockSize : blockSize_;
  for (int32_t index = kSlabPagesPerGroup - 1; index >= 0; --index) {
    auto* page = new (base + static_cast<size_t>(index) * kSlabPageSize) SlabPage{};
    page->owner = this;
    page->blockSize = static_cast<uint16_t>(size);
    page->capacity = static_cast<uint8_t>(SlabCapacity(size));
    page->indexInGroup = static_cast<uint8_t>(index);
    Push(&fresh_, page);
  }
  return true;
}

SlabPage* poolmemThreadAllocator::ReleasePageGroup(SlabPage* first) {
  auto* base = reinterpret_cast<uint8_t*>(first);
  for (uint32_t index = 1; index < kSlabPagesPerGroup; ++index)
    Unlink(reinterpret_cast<SlabPage*>(base + static_cast<size_t>(index) * kSlabPageSize));
  SlabPage* after = first->next;
  Unlink(first);
  platform::VirtualRelease(first);
  return after;
}

void poolmemThreadAllocator::ReleaseUnusedGroups(bool all) {
  platform::SpinAcquire(lock_);
  for (uint32_t which : {kListReusable, kListFresh, kListFull}) {
    if (which == kListFull && !all) break;
    SlabPage* page = *ListHead(which);
    while (page != nullptr) {
      if (page->indexInGroup == 0 && (all || page->pagesInUse == 0)) {
        page = ReleasePageGroup(page);
      } else {
        page = page->next;
      }
    }
  }
  platform::SpinRelease(lock_);
}

void poolmemThreadAllocator::ReleasePages() { ReleaseUnusedGroups(true); }

void poolmemThreadAllocator::OnPageEvent(SlabPage* page, uint32_t event,
                                         std::atomic<uint8_t>* lockToRelease, bool takeLock) {
  if (takeLock) platform::SpinAcquire(lock_);
  HandlePageEvent(page, event, lockToRelease);
  if (takeLock) platform::SpinRelease(lock_);
}

void poolmemThreadAllocator::HandlePageEvent(SlabPage* page, uint32_t event,
                                             std::atomic<uint8_t>* lockToRelease) {
  SlabPage* first = page->GroupFirst();
  switch (event) {
    case kSlabEventFull:
      Unlink(page);
      Push(&full_, page);
      break;
    case kSlabEventNotFull:
      Unlink(page);
      Push(&reusable_, page);
      break;
    case kSlabEventFirstUse:
      ++first->pagesInUse;
      if (page->nextSlot >= page->capacity) {
        Unlink(page);
        Push(&reusable_, page);
      }
      break;
    case kSlabEventEmptied:
      Unlink(page);
      ClearPageState(page);
      Push(&fresh_, page);
      --first->pagesInUse;
      if (lockToRelease != nullptr) platform::SpinRelease(*lockToRelease);
      if (groupRelease_ != 0 && first->pagesInUse == 0) ReleasePageGroup(first);
      break;
    default:
      break;
  }
}

// Alloc's last resort on one reusable page: a never-used slot, else the lowest
// free one. `isFull` reports a page with no free slot.
void* poolmemThreadAllocator::TakeReusable(SlabPage* page, uint32_t* event, bool* contended, bool* isFull) {
  *isFull = false;
  void* block = SlabTakeOne(page, event, contended);
  if (block != nullptr || *contended) return block;
  if (!platform::SpinAcquireLimited(page->lock, kSlabPageLockAttempts)) {
    *contended = true;
    return nullptr;
  }
  const uint32_t cap = page->capacity;
  uint32_t s = cap;
  if (page->live < cap) {
    uint32_t w = 0;
    while (w < 8 && page->occupancy[w] == 0xFFFFFFFFu) ++w;
    if (w < 8) s = w * 32 + static_cast<uint32_t>(__builtin_ctz(~page->occupancy[w]));
  }
  if (s >= cap) {
    platform::SpinRelease(page->lock);
    *isFull = true;
    return nullptr;
  }
  SetSlot(page, s);
  page->live = static_cast<uint8_t>(page->live + 1);
  *event = EventAfterTake(page, 1);
  platform::SpinRelease(page->lock);
  return page->Slot(s);
}

void* poolmemThreadAllocator::Alloc() {
  if (SlabCapacity(blockSize_) == 0) return nullptr;
  for (;;) {
    platform::SpinAcquire(lock_);
    void* block = nullptr;
    SlabPage* from = nullptr;
    uint32_t event = kSlabEventNone;
    bool contended = false;

    // Never-used slots first; exhausted pages move to the reusable list.
    while (SlabPage* page = fresh_) {
      if (page->nextSlot >= page->capacity) {
        Unlink(page);
        Push(&reusable_, page);
        continue;
      }
      block = SlabTakeOne(page, &event, &contended);
      if (block != nullptr) {
        from = page;
        break;
      }
      if (contended) break;
      Unlink(page);
      Push(&reusable_, page);
    }

    // Freed slots of carved pages; full ones move to the full list.
    if (block == nullptr) {
      while (SlabPage* page = reusable_) {
        contended = false;
        bool isFull = false;
        block = TakeReusable(page, &event, &contended, &isFull);
        if (block != nullptr) {
          from = page;
          break;
        }
        if (!isFull) break;  // contended
        Unlink(page);
        Push(&full_, page);
      }
    }

    if (block == nullptr) {
      if (!NewPageGroup()) {
        platform::SpinRelease(lock_);
        return nullptr;
      }
      contended = false;
      block = SlabTakeOne(fresh_, &event, &contended);
      if (block == nullptr) {
        platform::SpinRelease(lock_);
        continue;
      }
      from = fresh_;
    }

    if (event != kSlabEventNone) HandlePageEvent(from, event, nullptr);
    platform::SpinRelease(lock_);
    return block;
  }
}

void* poolmemThreadAllocator::AllocN(int32_t n) {
  if (n <= 1) return Alloc();
  if (static_cast<uint32_t>(n) > SlabCapacity(blockSize_)) return nullptr;
  constexpr int kContendedTries = 101;
  for (;;) {
    platform::SpinAcquire(lock_);
    void* block = nullptr;
    SlabPage* from = nullptr;
    bool firstUse = false;
    bool full = false;

    for (SlabPage* page = fresh_; page != nullptr && block == nullptr; page = page->next) {
      for (int t = 0; t < kContendedTries; ++t) {
        bool contended = false;
        block = SlabTakeRun(page, &firstUse, &full, &contended, n);
        if (block != nullptr || !contended) break;
      }
      if (block != nullptr) from = page;
    }
    for (SlabPage* page = reusable_; page != nullptr && block == nullptr; page = page->next) {
      for (int t = 0; t < kContendedTries; ++t) {
        bool contended = false;
        block = SlabFindRun(page, &firstUse, &full, &contended, n);
        if (block != nullptr || !contended) break;
      }
      if (block != nullptr) from = page;
    }
    if (block == nullptr) {
      if (!NewPageGroup()) {
        platform::SpinRelease(lock_);
        return nullptr;
      }
      bool contended = false;
      block = SlabTakeRun(fresh_, &firstUse, &full, &contended, n);
      if (block == nullptr) {
        platform::SpinRelease(lock_);
        continue;
      }
      from = fresh_;
    }

    if (firstUse) HandlePageEvent(from, kSlabEventFirstUse, nullptr);
    if (full) HandlePageEvent(from, kSlabEventFull, nullptr);
    platform::SpinRelease(lock_);
    return block;
  }
}

void poolmemThreadAllocator::Reset() {
  while (reusable_ != nullptr) HandlePageEvent(reusable_, kSlabEventEmptied, nullptr);
  while (full_ != nullptr) HandlePageEvent(full_, kSlabEventEmptied, nullptr);
  // A busy page on the fresh list counts in its group's pages in use; emptying
  // it in place must take it off that count, or the count drifts up with
  // every reset until it wraps and a group with live blocks is released.
  // Done after the events so that this never releases a group: the memory stays.
  for (SlabPage* page = fresh_; page != nullptr; page = page->next) {
    if (page->live != 0) --page->GroupFirst()->pagesInUse;
    ClearPageState(page);
  }
}

void SlabFree(SlabPage* page, void* block) {
  if (block == nullptr) return;
  platform::SpinAcquire(page->lock);
  const auto offset = static_cast<uint32_t>(static_cast<uint8_t*>(block) - reinterpret_cast<uint8_t*>(page)) -
                      kSlabHeaderSize;
  uint32_t slot;
  switch (page->blockSize) {
    case 16: slot = offset >> 4; break;
    case 32: slot = offset >> 5; break;
    default: slot = offset / page->blockSize; break;
  }
  // A block that is not live (freed twice) is left alone rather than
  // driving the live count below zero.
  if (slot >= page->capacity || !SlotBusy(page, slot) || page->live == 0) {
    platform::SpinRelease(page->lock);
    return;
  }
  ClearSlot(page, slot);
  page->live = static_cast<uint8_t>(page->live - 1);
  if (page->live == 0) {
    // The handler releases the page lock once the page is on the fresh list.
    page->owner->OnPageEvent(page, kSlabEventEmptied, &page->lock, true);
    return;
  }
  if (page->live + 1u == page->capacity) page->owner->OnPageEvent(page, kSlabEventNotFull, nullptr, true);
  platform::SpinRelease(page->lock);
}

void SmallBlockFree(void* block) {
  if (block == nullptr) return;
  SlabFree(SlabPageOf(block), block);
}

void SmallBlockFreeN(ThreadAllocatorArray* array, void* first, int32_t n) {
  if (first == nullptr) return;
  // A run lies in one page; its slots are the page's block size apart, which
  // is the array's unless that is below the 16-byte minimum.
  (void)array;
  SlabPage* page = SlabPageOf(first);
  const size_t step = page->blockSize;
  auto* block = static_cast<uint8_t*>(first);
  for (int32_t i = 0; i < n; ++i) SlabFree(page, block + static_cast<size_t>(i) * step);
}

ThreadAllocatorArray* ThreadAllocatorArrayInit(ThreadAllocatorArray* array, uint32_t blockSize,
                                               bool groupRelease) {
  for (poolmemThreadAllocator& a : array->allocators) new (&a) poolmemThreadAllocator(blockSize, groupRelease);
  array->blockSize = blockSize;
  array->groupRelease = groupRelease ? 1 : 0;
  return array;
}

void ThreadAllocatorArraySetParams(ThreadAllocatorArray* array, uint32_t blockSize, bool groupRelease) {
  for (poolmemThreadAllocator& a : array->allocators) a.SetParams(blockSize, groupRelease);
  array->blockSize = blockSize;
  array->groupRelease = groupRelease ? 1 : 0;
}

void ThreadAllocatorArrayDestroy(ThreadAllocatorArray* array) {
  for (poolmemThreadAllocator& a : array->allocators) a.ReleasePages();
}

void ThreadAllocatorArrayReset(ThreadAllocatorArray* array) {
  for (poolmemThreadAllocator& a : array->allocators) a.Reset();
}

void ThreadAllocatorArrayReleaseUnused(ThreadAllocatorArray* array) {
  for (poolmemThreadAllocator& a : array->allocators) a.ReleaseUnusedGroups(false);
}

void* ThreadAllocAlloc(ThreadAllocatorArray* array) { return array->allocators[CurrentThreadSlot()].Alloc(); }

void* ThreadAllocAllocN(ThreadAllocatorArray* array, int32_t n) {
  return array->allocators[CurrentThreadSlot()].AllocN(n);
}

ThreadAllocatorArray& GlobalBlockAllocators() { return gGlobalBlockAllocators; }

void* ThreadAllocGlobal() { return ThreadAllocAlloc(&gGlobalBlockAllocators); }
