#include "VemoTracer/util/ParallelSort.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/util/watchdog.h"

namespace {

using test_support::RunWithDeadline;


// A second instance of the template: 8-byte pairs, float weight, descending.
struct WeightPair {
  float weight;
  uint32_t index;
};
struct WeightPairTraits {
  using Record = WeightPair;
  using Key = float;
  static float GetKey(const WeightPair& r) { return r.weight; }
  static bool KeyBefore(float a, float b) { return FloatKeyDescendingBefore(a, b); }
};

// A third: 16 bytes keyed by an unsigned 64-bit integer, ascending.
struct AgePair {
  uint64_t record;
  uint64_t age;
};
struct AgePairTraits {
  using Record = AgePair;
  using Key = uint64_t;
  static uint64_t GetKey(const AgePair& r) { return r.age; }
  static bool KeyBefore(uint64_t a, uint64_t b) { return a < b; }
};

// Counts its comparisons, to bound the work of the serial loop.
struct CountingTraits {
  using Record = SortVec4;
  using Key = float;
  static inline uint64_t comparisons = 0;
  static float GetKey(const SortVec4& r) { return r.w; }
  static bool KeyBefore(float a, float b) {
    ++comparisons;
    return FloatKeyAscendingBefore(a, b);
  }
};

enum class Pattern { kRandom, kSorted, kReversed, kAllEqual, kTwoValues, kWithNaN, kAllNaN, kOrganPipe };

const char* PatternName(Pattern p) {
  switch (p) {
    case Pattern::kRandom: return "random";
    case Pattern::kSorted: return "sorted";
    case Pattern::kReversed: return "reversed";
    case Pattern::kAllEqual: return "all-equal";
    case Pattern::kTwoValues: return "two-values";
    case Pattern::kWithNaN: return "with-NaN";
    case Pattern::kAllNaN: return "all-NaN";
    case Pattern::kOrganPipe: return "organ-pipe";
  }
  return "?";
}

// Float keys of a pattern; the NaNs come with both signs and several payloads.
std::vector<float> MakeFloatKeys(Pattern p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-100.0f, 100.0f);
  std::vector<float> k(n);
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {qnan, -qnan, std::nanf("7"), -std::nanf("3"), 0.0f, -0.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < n; ++i) {
    switch (p) {
      case Pattern::kRandom: k[i] = uni(rng); break;
      case Pattern::kSorted: k[i] = static_cast<float>(i); break;
      case Pattern::kReversed: k[i] = static_cast<float>(n - i); break;
      case Pattern::kAllEqual: k[i] = 3.5f; break;
      case Pattern::kTwoValues: k[i] = static_cast<float>(rng() & 1); break;
      case Pattern::kWithNaN: k[i] = (rng() % 5 == 0) ? specials[rng() % 8] : uni(rng); break;
      case Pattern::kAllNaN: k[i] = (i & 1) ? qnan : -qnan; break;
      case Pattern::kOrganPipe: k[i] = static_cast<float>(std::min(i, n - i)); break;
    }
  }
  return k;
}

template <class Record>
std::vector<std::array<uint8_t, sizeof(Record)>> Bytes(const std::vector<Record>& v) {
  std::vector<std::array<uint8_t, sizeof(Record)>> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(out[i].data(), &v[i], sizeof(Record));
  std::sort(out.begin(), out.end());
  return out;
}

// Sorts input serially and with four threads; both must be a permutation of
// the input whose keys match std::sort's, and identical to each other.
template <class Traits>
void CheckAgainstStdSort(const std::vector<typename Traits::Record>& input, const std::string& label) {
  using Sorter = ParallelSortTemplate<Traits>;
  using Record = typename Traits::Record;
  auto before = [](const Record& a, const Record& b) {
    return Traits::KeyBefore(Traits::GetKey(a), Traits::GetKey(b));
  };
  std::vector<Record> expected = input;
  std::sort(expected.begin(), expected.end(), before);
  const auto inputBytes = Bytes(input);

  std::vector<Record> serial;
  for (int32_t threads : {1, 4}) {
    std::vector<Record> out = input;
    RunWithDeadline(label + " threads " + std::to_string(threads),
                    [&] { Sorter::Sort(out.data(), out.size(), threads); });
    ASSERT_EQ(Bytes(out), inputBytes) << label << ": not a permutation, threads " << threads;
    for (size_t i = 0; i < out.size(); ++i) {
      const bool equivalent = !before(out[i], expected[i]) && !before(expected[i], out[i]);
      ASSERT_TRUE(equivalent) << label << ": key differs from std::sort at " << i << ", threads " << threads;
    }
    if (threads == 1) {
      serial = out;
    } else {
      ASSERT_TRUE(out.empty() || std::memcmp(out.data(), serial.data(), out.size() * sizeof(Record)) == 0)
          << label << ": the parallel mode arranged the records differently";
    }
  }
}

const size_t kSizes[] = {0, 1, 2, 3, 7, 8, 9, 17, 1000, 8192, 8193, 40000};
const Pattern kPatterns[] = {Pattern::kRandom,    Pattern::kSorted,  Pattern::kReversed,
                             Pattern::kAllEqual,  Pattern::kTwoValues, Pattern::kWithNaN,
                             Pattern::kAllNaN,    Pattern::kOrganPipe};

TEST(ParallelSort, Vec4ByWAgreesWithStdSort) {
  for (Pattern p : kPatterns) {
    for (size_t n : kSizes) {
      const std::vector<float> keys = MakeFloatKeys(p, n, static_cast<uint32_t>(n) * 31u + 7u);
      std::vector<SortVec4> input(n);
      for (size_t i = 0; i < n; ++i) {
        // x, y, z tell the records apart, so the permutation check sees every move.
        input[i] = {static_cast<float>(i), static_cast<float>(i % 7), -static_cast<float>(i), keys[i]};
      }
      CheckAgainstStdSort<SortTraitsVec4ByW>(input, std::string(PatternName(p)) + " n=" + std::to_string(n));
    }
  }
}

TEST(ParallelSort, DescendingWeightPairsAgreeWithStdSort) {
  for (Pattern p : kPatterns) {
    for (size_t n : {size_t{9}, size_t{5000}, size_t{40000}}) {
      const std::vector<float> keys = MakeFloatKeys(p, n, static_cast<uint32_t>(n) + 99u);
      std::vector<WeightPair> input(n);
      for (size_t i = 0; i < n; ++i) input[i] = {keys[i], static_cast<uint32_t>(i)};
      CheckAgainstStdSort<WeightPairTraits>(input, std::string("pairs ") + PatternName(p) + " n=" +
                                                       std::to_string(n));
    }
  }
}

TEST(ParallelSort, IntegerKeysAgreeWithStdSort) {
  std::mt19937_64 rng(5);
  for (uint64_t distinct : {uint64_t{1}, uint64_t{3}, uint64_t{1000}, ~uint64_t{0}}) {
    std::vector<AgePair> input(30000);
    for (size_t i = 0; i < input.size(); ++i) {
      const uint64_t r = rng();
      input[i] = {i, distinct == ~uint64_t{0} ? r : r % distinct};
    }
    CheckAgainstStdSort<AgePairTraits>(input, "ages distinct=" + std::to_string(distinct));
  }
}

// Runs of equal keys must not make the quicksort quadratic: a partition
// that passes over keys equal to the pivot peels a two-valued array one
// record at a time (about n^2/4 comparisons).
TEST(ParallelSort, FewDistinctKeysStayNearNLogN) {
  const size_t n = 20000;
  const double bound = 8.0 * static_cast<double>(n) * std::log2(static_cast<double>(n));
  for (Pattern p : {Pattern::kTwoValues, Pattern::kAllEqual, Pattern::kAllNaN, Pattern::kWithNaN,
                    Pattern::kRandom, Pattern::kSorted, Pattern::kReversed, Pattern::kOrganPipe}) {
    const std::vector<float> keys = MakeFloatKeys(p, n, 17);
    std::vector<SortVec4> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {0, 0, 0, keys[i]};
    CountingTraits::comparisons = 0;
    ParallelSortTemplate<CountingTraits>::Sort(v.data(), n, 1);
    EXPECT_LT(static_cast<double>(CountingTraits::comparisons), bound) << PatternName(p);
  }
}

// The NaN order the float instances document, seen directly.
TEST(ParallelSort, NaNKeysGatherAtTheEnd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float in[] = {nan, 2.0f, -nan, -1.0f, nan, 0.0f, 5.0f, -nan, 1.0f, 3.0f, nan};
  std::vector<SortVec4> v;
  for (float k : in) v.push_back({0, 0, 0, k});
  ParallelSort_Vec4ByW(v.data(), v.size(), 1);
  const float numbers[] = {-1.0f, 0.0f, 1.0f, 2.0f, 3.0f, 5.0f};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(v[i].w, numbers[i]);
  for (size_t i = 6; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i].w));

  std::vector<WeightPair> w;
  for (float k : in) w.push_back({k, 0});
  ParallelSortTemplate<WeightPairTraits>::Sort(w.data(), w.size(), 1);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(w[i].weight, numbers[5 - i]);
  for (size_t i = 6; i < w.size(); ++i) EXPECT_TRUE(std::isnan(w[i].weight));
}

// Every network sorts every 0/1 input (which by the zero-one principle
// covers all inputs) and every permutation of distinct keys.
TEST(ParallelSort, NetworksSortEveryInput) {
  using Sorter = ParallelSortTemplate<SortTraitsVec4ByW>;
  const Sorter::NetworkFn named[] = {&SortNetwork_Vec4ByW_2, &SortNetwork_Vec4ByW_3, &SortNetwork_Vec4ByW_4,
                                     &SortNetwork_Vec4ByW_5, &SortNetwork_Vec4ByW_6, &SortNetwork_Vec4ByW_7,
                                     &SortNetwork_Vec4ByW_8};
  for (int n = 2; n <= 8; ++n) {
    for (int form = 0; form < 2; ++form) {
      const Sorter::NetworkFn network = form == 0 ? Sorter::kNetworks[n - 1] : named[n - 2];
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        SortVec4 r[8];
        for (int i = 0; i < n; ++i) r[i] = {static_cast<float>(i), 0, 0, static_cast<float>((bits >> i) & 1)};
        network(r);
        for (int i = 1; i < n; ++i) ASSERT_LE(r[i - 1].w, r[i].w) << "n=" << n << " bits=" << bits;
      }
      std::vector<int> perm(n);
      std::iota(perm.begin(), perm.end(), 0);
      do {
        SortVec4 r[8];
        for (int i = 0; i < n; ++i) r[i] = {0, 0, 0, static_cast<float>(perm[i])};
        network(r);
        for (int i = 0; i < n; ++i) ASSERT_EQ(r[i].w, static_cast<float>(i)) << "n=" << n;
      } while (std::next_permutation(perm.begin(), perm.end()));
    }
  }
  SortVec4 one = {1, 2, 3, 4};
  Sorter::kNetworks[0](&one);
  EXPECT_EQ(one.w, 4.0f);
}

// Inside a parallel region the runtime may grant the sort a single thread;
// the array must come out sorted all the same.
TEST(ParallelSort, SortsWhenTheRuntimeGrantsFewerThreads) {
  constexpr int kOuter = 3;
  std::vector<std::vector<SortVec4>> arrays(kOuter);
  for (int a = 0; a < kOuter; ++a) {
    const std::vector<float> keys = MakeFloatKeys(Pattern::kWithNaN, 20000, 11u + a);
    for (float k : keys) arrays[a].push_back({static_cast<float>(a), 0, 0, k});
  }
  std::vector<std::vector<SortVec4>> expected = arrays;
  for (auto& e : expected) ParallelSort_Vec4ByW(e.data(), e.size(), 1);
  RunWithDeadline("nested sorts", [&] {
#pragma omp parallel for num_threads(kOuter)
    for (int a = 0; a < kOuter; ++a) ParallelSort_Vec4ByW(arrays[a].data(), arrays[a].size(), 4);
  });
  for (int a = 0; a < kOuter; ++a)
    EXPECT_EQ(0, std::memcmp(arrays[a].data(), expected[a].data(), arrays[a].size() * sizeof(SortVec4)));
}

// Thread counts outside 1 .. 4 are clamped, and a null array is ignored.
TEST(ParallelSort, OddArgumentsAreHarmless) {
  const std::vector<float> keys = MakeFloatKeys(Pattern::kRandom, 10000, 3);
  std::vector<SortVec4> reference;
  for (float k : keys) reference.push_back({0, 0, 0, k});
  ParallelSort_Vec4ByW(reference.data(), reference.size(), 1);
  for (int32_t threads : {-5, 0, 2, 3, 64}) {
    std::vector<SortVec4> v;
    for (float k : keys) v.push_back({0, 0, 0, k});
    RunWithDeadline("threads " + std::to_string(threads),
                    [&] { ParallelSortSplit_Vec4ByW(v.data(), v.size(), threads); });
    EXPECT_EQ(0, std::memcmp(v.data(), reference.data(), v.size() * sizeof(SortVec4))) << threads;
  }
  ParallelSort_Vec4ByW(nullptr, 100, 4);
  ParallelSortSplit_Vec4ByW(nullptr, 100, 4);
}

}  // namespace
