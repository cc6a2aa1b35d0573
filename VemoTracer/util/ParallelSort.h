#pragma once
// In-place sort of small fixed-size records by one key: a quicksort driven by
// an explicit stack, sorting networks for ranges of up to eight records, and
// a cooperative mode in which up to four OpenMP threads hand ranges to each
// other through a matrix of mailboxes.
//
// The algorithm is a template; an instance supplies a traits type:
//
//   struct MyTraits {
//     using Record = ...;                        // moved whole, trivially copyable
//     using Key = ...;
//     static Key GetKey(const Record& r);
//     static bool KeyBefore(Key a, Key b);       // strict weak order: a sorts first
//   };
//   ParallelSortTemplate<MyTraits>::Sort(records, count, threads);
//
// The sort is not stable. The arrangement it leaves is a function of the
// input alone: the parallel mode partitions every range exactly as the
// serial loop does, so it gives the same array, equal keys included.
//
// The middle-record pivot has inputs that split badly every time (an organ
// pipe, for one); a range that is still being split after about 2 log2(n)
// levels is finished with a heapsort, so no input costs more than
// O(n log n).
//
// Float keys: the orders below put every NaN key after every number, in both
// directions, and treat all NaNs (of any sign or payload) as equal, so that
// they gather at the end of the array. -0 and +0 compare equal. NaN records
// are moved like any other; the result is always a permutation of the input.
#include <omp.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// a before b in ascending order; NaNs last.
inline bool FloatKeyAscendingBefore(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}
// a before b in descending order; NaNs last.
inline bool FloatKeyDescendingBefore(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}

// Below this many records the threads are not worth waking.
inline constexpr uint64_t kParallelSortMinRecords = 8192;
inline constexpr int32_t kParallelSortMaxThreads = 4;
// The larger part of a split is deferred, so pending ranges never exceed
// log2 of the count: 64 covers any 64-bit count.
inline constexpr int32_t kSortStackSize = 64;

namespace sort_detail {

// Bose-Nelson networks: compare-exchange pairs in the order they run.
inline constexpr uint8_t kPairs2[][2] = {{0, 1}};
inline constexpr uint8_t kPairs3[][2] = {{1, 2}, {0, 2}, {0, 1}};
inline constexpr uint8_t kPairs4[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
inline constexpr uint8_t kPairs5[][2] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3},
                                         {0, 2}, {1, 4}, {1, 3}, {1, 2}};
inline constexpr uint8_t kPairs6[][2] = {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4},
                                         {0, 3}, {1, 4}, {2, 5}, {2, 4}, {1, 3}, {2, 3}};
inline constexpr uint8_t kPairs7[][2] = {{1, 2}, {0, 2}, {0, 1}, {3, 4}, {5, 6}, {3, 5},
                                         {4, 6}, {4, 5}, {0, 4}, {0, 3}, {1, 5}, {2, 6},
                                         {2, 5}, {1, 3}, {2, 4}, {2, 3}};
inline constexpr uint8_t kPairs8[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7},
                                         {4, 6}, {5, 7}, {5, 6}, {0, 4}, {1, 5}, {1, 4}, {2, 6},
                                         {3, 7}, {3, 6}, {2, 4}, {3, 5}, {3, 4}};

template <int N>
constexpr const auto& Pairs() {
  if constexpr (N == 2) return kPairs2;
  else if constexpr (N == 3) return kPairs3;
  else if constexpr (N == 4) return kPairs4;
  else if constexpr (N == 5) return kPairs5;
  else if constexpr (N == 6) return kPairs6;
  else if constexpr (N == 7) return kPairs7;
  else return kPairs8;
}

}  // namespace sort_detail

// One hand-over slot: the range (begin, end inclusive) that one thread gives
// another. Empty while begin is null; end is written first, begin last.
template <class Record>
struct SortMailbox {
  std::atomic<Record*> begin;
  std::atomic<Record*> end;
  std::atomic<int32_t> levels;  // splits left before the heapsort takes over
};

template <class Traits>
class ParallelSortTemplate {
 public:
  using Record = typename Traits::Record;
  static_assert(std::is_trivially_copyable_v<Record>);
  using NetworkFn = void (*)(Record* first);

  // Sorts count records in place. threads > 1 and more than 8,192 records
  // use the parallel mode with up to four threads.
  static void Sort(Record* records, uint64_t count, int32_t threads) {
    if (records == nullptr || count < 2) return;
    if (threads > 1 && count > kParallelSortMinRecords) {
      Split(records, count, threads);
    } else {
      SortRange(records, records + (count - 1), LevelBudget(count), NoOffer{});
    }
  }

  // The inclusive range first .. last on the calling thread.
  static void Serial(Record* first, Record* last) {
    if (first != nullptr && last > first) {
      SortRange(first, last, LevelBudget(static_cast<uint64_t>(last - first) + 1), NoOffer{});
    }
  }

  // The parallel mode: threads is clamped to 1 .. 4; the runtime may grant fewer.
  static void Split(Record* records, uint64_t count, int32_t threads);

  // Sorts exactly N records (2 .. 8) in place.
  template <int N>
  static void Network(Record* first) {
    const auto& pairs = sort_detail::Pairs<N>();
#pragma GCC unroll 32
    for (const auto& p : pairs) CompareExchange(first[p[0]], first[p[1]]);
  }

  static void NoNetwork(Record*) {}

  // Entry k sorts k + 1 records; entry 0 does nothing.
  static constexpr NetworkFn kNetworks[8] = {&NoNetwork,  &Network<2>, &Network<3>, &Network<4>,
                                             &Network<5>, &Network<6>, &Network<7>, &Network<8>};

 private:
  struct Range {
    Record* first;
    Record* last;
    int32_t levels;
  };
  struct NoOffer {
    bool operator()(Record*, Record*, int32_t) const { return false; }
  };

  static int32_t LevelBudget(uint64_t count) { return 2 * (63 - __builtin_clzll(count | 1)) + 2; }

  static bool Before(const Record& a, const Record& b) {
    return Traits::KeyBefore(Traits::GetKey(a), Traits::GetKey(b));
  }

  static void CompareExchange(Record& a, Record& b) {
    const Record x = a;
    const Record y = b;
    const bool swap = Before(y, x);
    a = swap ? y : x;
    b = swap ? x : y;
  }

  static void Exchange(Record* a, Record* b) {
    const Record t = *a;
    *a = *b;
    *b = t;
  }

  static void SiftDown(Record* a, uint64_t root, uint64_t n) {
    const Record v = a[root];
    for (;;) {
      uint64_t child = 2 * root + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(a[child], a[child + 1])) ++child;
      if (!Before(v, a[child])) break;
      a[root] = a[child];
      root = child;
    }
    a[root] = v;
  }

  static void HeapSort(Record* first, uint64_t n) {
    for (uint64_t i = n / 2; i-- > 0;) SiftDown(first, i, n);
    for (uint64_t end = n - 1; end > 0; --end) {
      Exchange(first, first + end);
      SiftDown(first, 0, end);
    }
  }

  // The serial loop. A part that would be deferred is first handed to
  // offer(first, last, levels); only when that declines does it go on the stack.
  template <class Offer>
  static void SortRange(Record* first, Record* last, int32_t levels, Offer&& offer) {
    Range stack[kSortStackSize];
    int32_t pending = 0;
    for (;;) {
      const uint64_t m = static_cast<uint64_t>(last - first);
      if (m <= 7 || levels <= 0) {
        if (m <= 7) {
          kNetworks[m](first);
        } else {
          HeapSort(first, m + 1);
        }
        if (pending == 0) return;
        --pending;
        first = stack[pending].first;
        last = stack[pending].last;
        levels = stack[pending].levels;
        continue;
      }
      --levels;
      Exchange(first, first + (m + 1) / 2);
      const auto pivot = Traits::GetKey(*first);
      // Both scans stop at keys equal to the pivot, so runs of equal keys
      // are split evenly instead of being peeled off one record at a time.
      Record* i = first;
      Record* j = last + 1;
      for (;;) {
        do ++i;
        while (i <= last && Traits::KeyBefore(Traits::GetKey(*i), pivot));
        do --j;
        while (Traits::KeyBefore(pivot, Traits::GetKey(*j)));  // the pivot at first stops it
        if (i >= j) break;
        Exchange(i, j);
      }
      Exchange(first, j);
      const uint64_t left = static_cast<uint64_t>(j - first);
      const uint64_t right = static_cast<uint64_t>(last - j);
      Range deferred, next;
      uint64_t deferredCount, nextCount;
      if (left >= right) {
        deferred = {first, j - 1, levels};
        deferredCount = left;
        next = {j + 1, last, levels};
        nextCount = right;
      } else {
        deferred = {j + 1, last, levels};
        deferredCount = right;
        next = {first, j - 1, levels};
        nextCount = left;
      }
      if (deferredCount >= 2 && !offer(deferred.first, deferred.last, levels)) stack[pending++] = deferred;
      if (nextCount >= 2) {
        first = next.first;
        last = next.last;
        continue;
      }
      if (pending == 0) return;
      --pending;
      first = stack[pending].first;
      last = stack[pending].last;
      levels = stack[pending].levels;
    }
  }

  struct alignas(64) ThreadState {
    std::atomic<uint8_t> busy;
    std::atomic<uint64_t> sorted;  // records this thread has finished
  };

  static void Body(SortMailbox<Record>* slots, ThreadState* state, uint64_t count);
};

template <class Traits>
void ParallelSortTemplate<Traits>::Split(Record* records, uint64_t count, int32_t threads) {
  if (records == nullptr || count < 2) return;
  const int32_t t = threads < 1 ? 1 : (threads > kParallelSortMaxThreads ? kParallelSortMaxThreads : threads);
  SortMailbox<Record> slots[kParallelSortMaxThreads * kParallelSortMaxThreads];
  ThreadState state[kParallelSortMaxThreads];
  for (auto& s : slots) {
    s.begin.store(nullptr, std::memory_order_relaxed);
    s.end.store(nullptr, std::memory_order_relaxed);
    s.levels.store(0, std::memory_order_relaxed);
  }
  for (auto& s : state) {
    s.busy.store(0, std::memory_order_relaxed);
    s.sorted.store(0, std::memory_order_relaxed);
  }
  slots[0].end.store(records + (count - 1), std::memory_order_relaxed);
  slots[0].levels.store(LevelBudget(count), std::memory_order_relaxed);
  slots[0].begin.store(records, std::memory_order_relaxed);
#pragma omp parallel num_threads(t)
  Body(slots, state, count);
}

template <class Traits>
void ParallelSortTemplate<Traits>::Body(SortMailbox<Record>* slots, ThreadState* state, uint64_t count) {
  // The row length is the team the runtime granted; slot (t, 0), the one
  // holding the whole array, exists whatever that is.
  const int32_t b = omp_get_num_threads();
  const int32_t t = omp_get_thread_num();
  SortMailbox<Record>* row = slots + static_cast<ptrdiff_t>(t) * b;

  auto offer = [&](Record* first, Record* last, int32_t levels) {
    for (int32_t i = 0; i < b; ++i) {
      SortMailbox<Record>& slot = slots[static_cast<ptrdiff_t>(i) * b + t];
      if (state[i].busy.load(std::memory_order_relaxed) != 0) continue;
      if (slot.begin.load(std::memory_order_acquire) != nullptr) continue;
      slot.end.store(last, std::memory_order_relaxed);
      slot.levels.store(levels, std::memory_order_relaxed);
      slot.begin.store(first, std::memory_order_release);
      return true;
    }
    return false;
  };

  uint32_t emptyPasses = 0;
  for (;;) {
    SortMailbox<Record>* taken = nullptr;
    for (int32_t g = 0; g < b; ++g) {
      if (row[g].begin.load(std::memory_order_relaxed) != nullptr) {
        taken = &row[g];
        break;
      }
    }
    if (taken == nullptr) {
      // The counters only grow and each record is counted once, so a sum
      // equal to the count means nothing is held, queued or stacked.
      if ((emptyPasses++ & 255u) == 0) {
        uint64_t sum = 0;
        for (int32_t i = 0; i < b; ++i) sum += state[i].sorted.load(std::memory_order_acquire);
        if (sum == count) return;
      }
      _mm_pause();
      continue;
    }
    state[t].busy.store(1, std::memory_order_relaxed);
    Record* first = taken->begin.load(std::memory_order_acquire);
    if (first == nullptr) {
      state[t].busy.store(0, std::memory_order_relaxed);
      continue;
    }
    Record* last = taken->end.load(std::memory_order_relaxed);
    const int32_t levels = taken->levels.load(std::memory_order_relaxed);
    uint64_t credit = static_cast<uint64_t>(last - first) + 1;
    SortRange(first, last, levels, [&](Record* f, Record* l, int32_t lv) {
      if (!offer(f, l, lv)) return false;
      credit -= static_cast<uint64_t>(l - f) + 1;
      return true;
    });
    taken->begin.store(nullptr, std::memory_order_release);
    state[t].busy.store(0, std::memory_order_relaxed);
    state[t].sorted.fetch_add(credit, std::memory_order_release);
    emptyPasses = 0;
  }
}

// --- The instance over four-float records keyed by w, ascending ------------

struct SortVec4 {
  float x, y, z, w;
};
static_assert(sizeof(SortVec4) == 16);

struct SortTraitsVec4ByW {
  using Record = SortVec4;
  using Key = float;
  static float GetKey(const SortVec4& r) { return r.w; }
  static bool KeyBefore(float a, float b) { return FloatKeyAscendingBefore(a, b); }
};

void ParallelSort_Vec4ByW(SortVec4* records, uint64_t count, int32_t threads);
void ParallelSortSplit_Vec4ByW(SortVec4* records, uint64_t count, int32_t threads);
void SortNetwork_Vec4ByW_2(SortVec4* first);
void SortNetwork_Vec4ByW_3(SortVec4* first);
void SortNetwork_Vec4ByW_4(SortVec4* first);
void SortNetwork_Vec4ByW_5(SortVec4* first);
void SortNetwork_Vec4ByW_6(SortVec4* first);
void SortNetwork_Vec4ByW_7(SortVec4* first);
void SortNetwork_Vec4ByW_8(SortVec4* first);
