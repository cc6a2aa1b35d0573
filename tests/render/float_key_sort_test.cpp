#include "VemoTracer/render/FloatKeySort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>

#include "tests/util/ListedNetworks.h"
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();


FloatKeyPair Pair(float key, uint32_t index) {
  FloatKeyPair p;
  p.key = key;
  p.index = index;
  return p;
}

uint64_t Bits(const FloatKeyPair& p) {
  uint64_t b;
  std::memcpy(&b, &p, sizeof b);
  return b;
}

bool SameBits(const std::vector<FloatKeyPair>& a, const std::vector<FloatKeyPair>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const FloatKeyPair& x, const FloatKeyPair& y) { return Bits(x) == Bits(y); });
}

// Every pair of the input appears exactly once in the output, bit for bit.
bool SamePairs(const std::vector<FloatKeyPair>& in, const std::vector<FloatKeyPair>& out) {
  std::vector<uint64_t> a, b;
  for (const FloatKeyPair& p : in) a.push_back(Bits(p));
  for (const FloatKeyPair& p : out) b.push_back(Bits(p));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The three ways in: the network entry itself (runs of up to eight pairs
// only) and the two drivers, each on its own exactly sized heap copy so that
// the address sanitizer sees any read past either end.
enum class Entry { Network, KeyIndex, FloatPair };

std::vector<FloatKeyPair> Sorted(Entry entry, const std::vector<FloatKeyPair>& in) {
  std::vector<FloatKeyPair> out(in);
  const size_t n = out.size();
  switch (entry) {
    case Entry::Network:
      SortNetworkByFloatKey[n - 1](out.data());
      break;
    case Entry::KeyIndex:
      if (n > 0) SortByFloatKey_KeyIndex(out.data(), out.data() + (n - 1));
      break;
    case Entry::FloatPair:
      SortByFloatKey_FloatPair(out.data(), n);
      break;
  }
  return out;
}

const char* Name(Entry e) {
  return e == Entry::Network ? "network" : e == Entry::KeyIndex ? "KeyIndex" : "FloatPair";
}

// Up to eight pairs, the drivers hand the whole run to one network, so all
// three entries must agree with the listed compare-exchanges on every input.
TEST(FloatKeySort, NetworksSortEveryPermutationOfDistinctKeys) {
  const float keys[8] = {-1e30f, -2.5f, -0.0f, 1e-30f, 0.75f, 3.0f, 1e20f, kInf};
  for (int n = 1; n <= 8; ++n) {
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    do {
      std::vector<FloatKeyPair> in;
      for (int k = 0; k < n; ++k) in.push_back(Pair(keys[order[k]], uint32_t(order[k])));
      for (Entry e : {Entry::Network, Entry::KeyIndex, Entry::FloatPair}) {
        const auto out = Sorted(e, in);
        for (int k = 0; k < n; ++k) {
          ASSERT_EQ(out[k].index, uint32_t(k)) << Name(e) << " n=" << n;
          ASSERT_EQ(Bits(out[k]), Bits(Pair(keys[k], uint32_t(k)))) << Name(e) << " n=" << n;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Every input over an alphabet with a tie of different bit patterns (0 and
// -0) and NaN: equal keys and NaN keys end exactly where the listed order of
// strict, ordered compare-exchanges puts them.
TEST(FloatKeySort, NetworksFollowTheListedOrderWithTiesAndNaN) {
  const float alphabet[] = {-1.0f, 0.0f, -0.0f, 2.0f, kNaN};
  constexpr int kLetters = 5;
  for (int n = 1; n <= 8; ++n) {
    int inputs = 1;
    for (int k = 0; k < n; ++k) inputs *= kLetters;
    for (int code = 0; code < inputs; ++code) {
      std::vector<FloatKeyPair> in;
      bool allEqual = true;
      for (int k = 0, c = code; k < n; ++k, c /= kLetters) {
        in.push_back(Pair(alphabet[c % kLetters], uint32_t(k)));
        allEqual = allEqual && in[k].key == in[0].key;
      }
      std::vector<FloatKeyPair> want(in);
      for (auto [i, j] : kListedNetworks[n - 1])
        if (want[i].key > want[j].key) std::swap(want[i], want[j]);
      if (allEqual) {
        ASSERT_TRUE(SameBits(want, in));
      }
      for (Entry e : {Entry::Network, Entry::KeyIndex, Entry::FloatPair})
        ASSERT_TRUE(SameBits(Sorted(e, in), want)) << Name(e) << " n=" << n << " code=" << code;
    }
  }
}

// Nine pairs partition once. With all keys equal neither scan stops and only
// the pivot exchange (first and middle) moves anything; with a NaN pivot the
// same holds whatever the other keys are.
TEST(FloatKeySort, NinePairsWithEqualOrNaNPivotMoveOnlyThePivot) {
  const std::vector<std::vector<float>> cases = {
      {4, 4, 4, 4, 4, 4, 4, 4, 4},
      {5, 3, 8, 1, kNaN, 2, 9, 0, 4},
      {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
  };
  for (const auto& keys : cases) {
    std::vector<FloatKeyPair> in;
    for (size_t k = 0; k < keys.size(); ++k) in.push_back(Pair(keys[k], uint32_t(k)));
    std::vector<FloatKeyPair> want(in);
    std::swap(want[0], want[4]);
    for (Entry e : {Entry::KeyIndex, Entry::FloatPair})
      EXPECT_TRUE(SameBits(Sorted(e, in), want)) << Name(e) << " first key " << keys[0];
  }
}

// With every key equal the first partition of any count runs both scans to
// the ends and leaves no part to sort: only the pivot exchange moves pairs,
// the first with the middle one (index n / 2, which even counts tell apart
// from (n - 1) / 2).
TEST(FloatKeySort, EqualKeysOfAnyCountMoveOnlyTheFirstAndMiddlePair) {
  for (size_t n : {10, 16, 33, 64, 1000}) {
    std::vector<FloatKeyPair> in;
    for (size_t k = 0; k < n; ++k) in.push_back(Pair(7.0f, uint32_t(k)));
    std::vector<FloatKeyPair> want(in);
    std::swap(want[0], want[n / 2]);
    for (Entry e : {Entry::KeyIndex, Entry::FloatPair})
      EXPECT_TRUE(SameBits(Sorted(e, in), want)) << Name(e) << " n=" << n;
  }
}

struct Pattern {
  const char* name;
  float (*key)(std::mt19937& rng, size_t k, size_t n);
};

const Pattern kPatterns[] = {
    {"random", [](std::mt19937& r, size_t, size_t) {
       return std::uniform_real_distribution<float>(-1e3f, 1e3f)(r);
     }},
    {"four values", [](std::mt19937& r, size_t, size_t) { return float(r() % 4); }},
    {"two values", [](std::mt19937& r, size_t, size_t) { return r() % 2 ? 1.0f : -1.0f; }},
    {"signed zeros", [](std::mt19937& r, size_t, size_t) {
       const float v[] = {0.0f, -0.0f, 1.0f};
       return v[r() % 3];
     }},
    {"all equal", [](std::mt19937&, size_t, size_t) { return 7.0f; }},
    {"ascending", [](std::mt19937&, size_t k, size_t) { return float(k); }},
    {"descending", [](std::mt19937&, size_t k, size_t n) { return float(n - k); }},
    {"organ pipe", [](std::mt19937&, size_t k, size_t n) { return float(std::min(k, n - k)); }},
    {"sawtooth", [](std::mt19937&, size_t k, size_t) { return float(k % 17); }},
    {"infinities", [](std::mt19937& r, size_t, size_t) {
       const float v[] = {-kInf, kInf, 0.5f, -1e38f, 1e38f};
       return v[r() % 5];
     }},
};

std::vector<size_t> Sizes() {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 40; ++n) sizes.push_back(n);
  for (size_t n : {63, 64, 65, 100, 127, 128, 129, 255, 256, 257, 500, 1000, 1023, 1024, 1025, 2000})
    sizes.push_back(n);
  return sizes;
}

// Distinct payloads with arbitrary bit patterns (NaNs among them, as a
// float payload may be): the pairs must travel whole.
std::vector<FloatKeyPair> MakeInput(std::mt19937& rng, const Pattern& p, size_t n) {
  std::vector<FloatKeyPair> in;
  for (size_t k = 0; k < n; ++k) in.push_back(Pair(p.key(rng, k, n), uint32_t(k) * 2654435761u));
  return in;
}

// Without NaN keys the keys come out exactly as std::sort orders them, and
// every pair is intact. Ties need not keep their order.
TEST(FloatKeySort, DriversAgreeWithStdSortOnNaNFreeKeys) {
  std::mt19937 rng(20240517);
  for (const Pattern& p : kPatterns)
    for (size_t n : Sizes())
      for (Entry e : {Entry::KeyIndex, Entry::FloatPair}) {
        const auto in = MakeInput(rng, p, n);
        std::vector<float> want;
        for (const FloatKeyPair& q : in) want.push_back(q.key);
        std::sort(want.begin(), want.end());
        const auto out = Sorted(e, in);
        ASSERT_TRUE(SamePairs(in, out)) << Name(e) << " " << p.name << " n=" << n;
        for (size_t k = 0; k < n; ++k)
          ASSERT_EQ(out[k].key, want[k]) << Name(e) << " " << p.name << " n=" << n << " k=" << k;
      }
}

// With NaN keys the order is unspecified; what must hold is that the sort
// ends, reads and writes only its range, and returns the same pairs.
TEST(FloatKeySort, NaNKeysLeaveAPermutationOfTheInput) {
  std::mt19937 rng(99);
  for (int percent : {1, 10, 50, 90, 100})
    for (size_t n : Sizes())
      for (Entry e : {Entry::KeyIndex, Entry::FloatPair}) {
        std::vector<FloatKeyPair> in;
        for (size_t k = 0; k < n; ++k) {
          const float key = int(rng() % 100) < percent ? kNaN : float(rng() % 50);
          in.push_back(Pair(key, uint32_t(k)));
        }
        ASSERT_TRUE(SamePairs(in, Sorted(e, in))) << Name(e) << " " << percent << "% n=" << n;
      }
}

// A range inside a larger buffer: the pairs next to it are below and above
// every pivot, so a scan that reads past either end would stop there and
// exchange them into the range.
TEST(FloatKeySort, SortingARangeLeavesItsNeighboursAlone) {
  std::mt19937 rng(5);
  constexpr size_t kGuards = 4;
  for (size_t n : Sizes()) {
    if (n < 2) continue;
    for (const Pattern& p : kPatterns)
      for (Entry e : {Entry::KeyIndex, Entry::FloatPair}) {
        std::vector<FloatKeyPair> buffer;
        for (size_t k = 0; k < kGuards; ++k) buffer.push_back(Pair(kInf, 0xAAAA0000u + uint32_t(k)));
        const auto in = MakeInput(rng, p, n);
        buffer.insert(buffer.end(), in.begin(), in.end());
        for (size_t k = 0; k < kGuards; ++k) buffer.push_back(Pair(-kInf, 0xBBBB0000u + uint32_t(k)));
        const std::vector<FloatKeyPair> before(buffer);

        FloatKeyPair* first = buffer.data() + kGuards;
        if (e == Entry::KeyIndex)
          SortByFloatKey_KeyIndex(first, first + (n - 1));
        else
          SortByFloatKey_FloatPair(first, n);

        for (size_t k = 0; k < kGuards; ++k) {
          ASSERT_EQ(Bits(buffer[k]), Bits(before[k])) << Name(e) << " " << p.name << " n=" << n;
          ASSERT_EQ(Bits(buffer[kGuards + n + k]), Bits(before[kGuards + n + k]))
              << Name(e) << " " << p.name << " n=" << n;
        }
        const std::vector<FloatKeyPair> out(first, first + n);
        ASSERT_TRUE(SamePairs(in, out)) << Name(e) << " " << p.name << " n=" << n;
        ASSERT_TRUE(std::is_sorted(out.begin(), out.end(),
                                   [](const FloatKeyPair& a, const FloatKeyPair& b) { return a.key < b.key; }))
            << Name(e) << " " << p.name << " n=" << n;
      }
  }
}

}  // namespace
