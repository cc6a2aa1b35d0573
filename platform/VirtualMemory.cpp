#include "platform/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

constexpr uint64_t kRegionMagic = 0x5645'4D4F'5245'4731ull;  // "VEMOREG1"

// Lies at the start of the header page, one page before the caller's pointer.
struct RegionHeader {
  uint64_t magic;
  uint64_t mappedBytes;  // header page included
  uint64_t askedBytes;
};

std::atomic<uint64_t> gFailCountdown{0};
std::atomic<int32_t> gFailAllDepth{0};
std::atomic<uint64_t> gInjectedFailures{0};
std::atomic<int64_t> gLiveRegions{0};
std::atomic<int64_t> gLiveBytes{0};

bool InjectFailure() {
  if (gFailAllDepth.load(std::memory_order_acquire) > 0) {
    gInjectedFailures.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  uint64_t n = gFailCountdown.load(std::memory_order_acquire);
  while (n != 0) {
    if (gFailCountdown.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      if (n == 1) {
        gInjectedFailures.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      return false;
    }
  }
  return false;
}

RegionHeader* HeaderOf(const void* p) {
  const size_t page = PageSize();
  auto addr = reinterpret_cast<uintptr_t>(p);
  if (addr == 0 || addr % page != 0 || addr < page) return nullptr;
  auto* h = reinterpret_cast<RegionHeader*>(addr - page);
  // Only read the header page when it is mapped: a released or foreign pointer
  // must give an error, not a fault.
  if (msync(h, page, MS_ASYNC) != 0) return nullptr;
  return h->magic == kRegionMagic ? h : nullptr;
}

}  // namespace

size_t PageSize() {
  static const size_t page = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return page;
}

void* VirtualAllocCommit(size_t size) {
  if (size == 0) return nullptr;
  if (InjectFailure()) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t page = PageSize();
  // Round up to whole pages and add the header page, refusing sizes that wrap.
  if (size > SIZE_MAX - 2 * page) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t mapped = ((size + page - 1) / page) * page + page;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* h = static_cast<RegionHeader*>(base);
  h->magic = kRegionMagic;
  h->mappedBytes = mapped;
  h->askedBytes = size;
  gLiveRegions.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return static_cast<char*>(base) + page;
}

bool VirtualRelease(void* p) {
  if (!p) return true;
  RegionHeader* h = HeaderOf(p);
  if (!h) return false;
  const size_t mapped = h->mappedBytes;
  const auto asked = static_cast<int64_t>(h->askedBytes);
  if (munmap(h, mapped) != 0) return false;
  gLiveRegions.fetch_sub(1, std::memory_order_relaxed);
  gLiveBytes.fetch_sub(asked, std::memory_order_relaxed);
  return true;
}

size_t VirtualRegionSize(const void* p) {
  RegionHeader* h = HeaderOf(p);
  return h ? h->askedBytes : 0;
}

VirtualMemoryStats GetVirtualMemoryStats() {
  return {gLiveRegions.load(std::memory_order_relaxed), gLiveBytes.load(std::memory_order_relaxed)};
}

void FailNthAllocation(uint64_t n) { gFailCountdown.store(n, std::memory_order_release); }

ScopedAllocationFailure::ScopedAllocationFailure() {
  gFailAllDepth.fetch_add(1, std::memory_order_acq_rel);
}

ScopedAllocationFailure::~ScopedAllocationFailure() {
  gFailAllDepth.fetch_sub(1, std::memory_order_acq_rel);
}

uint64_t InjectedAllocationFailures() { return gInjectedFailures.load(std::memory_order_relaxed); }

}  // namespace platform
