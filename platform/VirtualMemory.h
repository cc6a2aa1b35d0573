#pragma once
// Committed regions of virtual memory straight from the system.
//
// A region is an anonymous private mapping, read-write and zero-filled, that
// starts on a page boundary. Its size is kept in a header page in front of it,
// so release needs only the pointer.
//
// Linux overcommits, so a refused allocation is practically never seen in a
// test; the failure injection below makes the "out of memory" paths reachable.
#include <cstddef>
#include <cstdint>

namespace platform {

// The system page size in bytes (4,096 on x86-64).
size_t PageSize();

// A fresh read-write, zero-filled region of at least size bytes, page-aligned.
// Null for size 0, for a size too large to map, when the system refuses, or
// when a failure is injected (errno is ENOMEM then).
void* VirtualAllocCommit(size_t size);

// Returns a region of VirtualAllocCommit to the system. Null is ignored and
// gives true; a pointer that is not the start of a live region (one released
// already, or one from elsewhere) gives false and changes nothing.
bool VirtualRelease(void* p);

// The size asked for when the region was made; 0 for null.
size_t VirtualRegionSize(const void* p);

// Regions now held, and the bytes asked for them, over the whole process.
struct VirtualMemoryStats {
  int64_t liveRegions;
  int64_t liveBytes;
};
VirtualMemoryStats GetVirtualMemoryStats();

// --- Failure injection (tests) ---------------------------------------------
// Both forms count allocations of every thread.

// The nth allocation from now (1: the next one) fails, once; the countdown
// is then disarmed. 0 disarms a pending countdown.
void FailNthAllocation(uint64_t n);

// While at least one such scope is alive, every allocation fails.
class ScopedAllocationFailure {
 public:
  ScopedAllocationFailure();
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

// Allocations failed by injection since the process started.
uint64_t InjectedAllocationFailures();

}  // namespace platform
