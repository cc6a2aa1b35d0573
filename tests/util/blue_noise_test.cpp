#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VemoTracer/util/BlueNoise.h"
#include "platform/FpuGuard.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/IVemoTracer.h"
#include "tests/scene/NullCallback.h"

namespace {

constexpr int kSide = kBlueNoiseSide;
constexpr int kPixels = kBlueNoisePixels;

float Exp1(float x) {
  alignas(32) float out[8];
  _mm256_store_ps(out, BlueNoiseExp(_mm256_set1_ps(x)));
  return out[0];
}

// The energy written out as the definition reads: every other pixel, the
// torus distance from the columns and rows, the pixel itself left out by its
// index, one double lane per column mod 8, the lanes of a row folded as
// ((c0 + c4) + (c1 + c5)) + ((c2 + c6) + (c3 + c7)), rows added in order.
double DefinitionEnergy(const float* v, const float* w, int i) {
  platform::FpuGuard guard;
  const int ri = i / kSide, ci = i % kSide;
  double total = 0.0;
  for (int r = 0; r < kSide; ++r) {
    double lane[8] = {};
    for (int g = 0; g < kSide / 8; ++g) {
      alignas(32) float e[8];
      for (int k = 0; k < 8; ++k) {
        const int p = r * kSide + g * 8 + k;
        int dx = std::abs(g * 8 + k - ci), dy = std::abs(r - ri);
        if (dx >= 64) dx = 128 - dx;
        if (dy >= 64) dy = 128 - dy;
        const float spatial = -(static_cast<float>(dx * dx + dy * dy) * kBlueNoiseSpatialScale);
        float d;
        if (w) {
          const float a = v[p] - v[i], b = w[p] - w[i];
          d = std::sqrt(a * a + b * b);
        } else {
          d = std::sqrt(std::fabs(v[p] - v[i]));
        }
        e[k] = spatial - d;
      }
      alignas(32) float t[8];
      _mm256_store_ps(t, BlueNoiseExp(_mm256_load_ps(e)));
      for (int k = 0; k < 8; ++k) {
        const int p = r * kSide + g * 8 + k;
        lane[k] += p == i ? 0.0 : static_cast<double>(t[k]);
      }
    }
    total += ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
  }
  return total;
}

// The optimisation as the text describes it, one pair test after the other
// with the given pixel energy.
void SequentialOptimise(BlueNoiseGenerator& g, Xoroshiro128Plus& state, uint32_t iterations, bool two,
                        const std::function<double(int)>& energy) {
  g.Randomize(&state);
  float* v = g.values;
  float* w = g.values2;
  for (uint32_t it = 0; it < iterations; ++it) {
    const int i = static_cast<int>(state.NextFloat() * 16384.0f) % 16384;
    const int j = static_cast<int>(state.NextFloat() * 16384.0f) % 16384;
    const double before = energy(i) + energy(j);
    std::swap(v[i], v[j]);
    if (two) std::swap(w[i], w[j]);
    const double after = energy(i) + energy(j);
    if (after > before) {
      std::swap(v[i], v[j]);
      if (two) std::swap(w[i], w[j]);
    }
  }
}

std::function<double(int)> WindowEnergyOf(const BlueNoiseGenerator& g, bool two) {
  return [&g, two](int p) { return two ? g.WindowEnergy2D(p) : g.WindowEnergy1D(p); };
}

std::function<double(int)> PixelEnergyOf(const BlueNoiseGenerator& g, bool two) {
  return [&g, two](int p) { return two ? g.PixelEnergy2D(p, 1) : g.PixelEnergy1D(p, 1); };
}

// The mean whole-tile pixel energy.
double TileEnergy(const BlueNoiseGenerator& g, bool two) {
  double total = 0.0;
  for (int p = 0; p < kPixels; ++p) total += two ? g.PixelEnergy2D(p, 1) : g.PixelEnergy1D(p, 1);
  return total / kPixels;
}

// Mean power of the mean-free tile at radial frequencies in (lo, hi], in
// units of the mean power over all non-zero frequencies (white noise: 1).
double RelativePower(const float* v, double lo, double hi) {
  std::vector<std::complex<double>> a(kPixels), b(kPixels);
  double mean = 0.0;
  for (int p = 0; p < kPixels; ++p) mean += v[p];
  mean /= kPixels;
  for (int p = 0; p < kPixels; ++p) a[p] = v[p] - mean;
  std::vector<std::complex<double>> twiddle(kSide);
  for (int k = 0; k < kSide; ++k) twiddle[k] = std::polar(1.0, -2.0 * M_PI * k / kSide);
  for (int r = 0; r < kSide; ++r)  // rows
    for (int f = 0; f < kSide; ++f) {
      std::complex<double> s = 0.0;
      for (int x = 0; x < kSide; ++x) s += a[r * kSide + x] * twiddle[(f * x) % kSide];
      b[r * kSide + f] = s;
    }
  for (int f = 0; f < kSide; ++f)  // columns
    for (int fy = 0; fy < kSide; ++fy) {
      std::complex<double> s = 0.0;
      for (int y = 0; y < kSide; ++y) s += b[y * kSide + f] * twiddle[(fy * y) % kSide];
      a[fy * kSide + f] = s;
    }
  double all = 0.0, band = 0.0;
  int bandCount = 0;
  for (int fy = 0; fy < kSide; ++fy)
    for (int fx = 0; fx < kSide; ++fx) {
      if (fx == 0 && fy == 0) continue;
      const double p = std::norm(a[fy * kSide + fx]);
      all += p;
      const int ux = fx < 64 ? fx : kSide - fx, uy = fy < 64 ? fy : kSide - fy;
      const double radius = std::sqrt(static_cast<double>(ux * ux + uy * uy));
      if (radius > lo && radius <= hi) {
        band += p;
        ++bandCount;
      }
    }
  return (band / bandCount) / (all / (kPixels - 1));
}

std::vector<float> Sorted(const float* v, int n) {
  std::vector<float> s(v, v + n);
  std::sort(s.begin(), s.end());
  return s;
}

}  // namespace

TEST(BlueNoiseExp, IsExactlyZeroBelowTheReachThreshold) {
  platform::FpuGuard guard;
  // Every float from the clamp up to -87.69 gives +0: the kernel's terms
  // vanish beyond its reach whatever the value term subtracts.
  for (float x = -kBlueNoiseExpLimit; x <= -87.69f; x = std::nextafter(x, 0.0f))
    ASSERT_EQ(std::bit_cast<uint32_t>(Exp1(x)), 0u) << x;
  EXPECT_EQ(Exp1(-1000.0f), 0.0f);
  EXPECT_EQ(Exp1(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_GT(Exp1(-87.3f), 0.0f);  // still normal, so not flushed
  // Accuracy of a single-precision exponential elsewhere.
  for (float x = -80.0f; x <= 80.0f; x += 0.37f)
    EXPECT_NEAR(Exp1(x), std::exp(static_cast<double>(x)), 3e-7 * std::exp(static_cast<double>(x))) << x;
  EXPECT_EQ(Exp1(0.0f), 1.0f);
}

TEST(BlueNoiseGenerator, PixelEnergyMatchesTheDefinition) {
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(7);
  BlueNoiseGenerator g1(1, 0.0f, 1.0f), g2(2, 0.0f, 1.0f);
  ASSERT_NE(g1.values, nullptr);
  ASSERT_EQ(g1.values2, nullptr);
  ASSERT_NE(g2.values2, nullptr);
  EXPECT_EQ(g1.width, 128);
  EXPECT_EQ(g1.height, 128);
  EXPECT_EQ(g1.valueCount, 16384);
  g1.Randomize(&state);
  g2.Randomize(&state);
  // Corners, edges and the middle: every wrap of the torus.
  for (int p : {0, 127, 128 * 127, 16383, 64, 64 * 128 + 64, 5 * 128 + 121, 1000, 9999}) {
    const double d1 = DefinitionEnergy(g1.values, nullptr, p);
    const double d2 = DefinitionEnergy(g2.values, g2.values2, p);
    EXPECT_EQ(g1.PixelEnergy1D(p, 1), d1) << p;
    EXPECT_EQ(g1.PixelEnergy1D(p, 3), d1) << p;
    EXPECT_EQ(g2.PixelEnergy2D(p, 1), d2) << p;
    EXPECT_EQ(g2.PixelEnergy2D(p, 4), d2) << p;
    double rows = 0.0;  // the rows of one thread of four, then the next
    for (int t = 0; t < 4; ++t) rows += BlueNoiseEnergyRows1D(&g1, p, t, 4);
    EXPECT_NEAR(rows, d1, 1e-12 * d1);
    EXPECT_EQ(BlueNoiseEnergyRows2D(&g2, p, 0, 1), d2);
  }
}

TEST(BlueNoiseGenerator, TorusDistances) {
  BlueNoiseGenerator g(1, 0.0f, 1.0f);
  ASSERT_NE(g.values, nullptr);
  // Constant tile: every pixel has the same energy, the Gaussian summed over
  // the torus, or over the disc of radius 12 for the window.
  std::fill(g.values, g.values + kPixels, 0.25f);
  double whole = 0.0, disc = 0.0;
  for (int dy = -64; dy < 64; ++dy)
    for (int dx = -64; dx < 64; ++dx) {
      if (!dx && !dy) continue;
      const double term = std::exp(-(dx * dx + dy * dy) * static_cast<double>(kBlueNoiseSpatialScale));
      whole += term;
      if (dx * dx + dy * dy <= kBlueNoiseRadius * kBlueNoiseRadius) disc += term;
    }
  for (int p : {0, 127, 16383, 8256}) {
    EXPECT_NEAR(g.PixelEnergy1D(p, 1), whole, 1e-6 * whole) << p;
    EXPECT_NEAR(g.WindowEnergy1D(p), disc, 1e-6 * disc) << p;
  }

  // Raising one pixel's value changes pixel 0's energy by the term of their
  // distance: columns 0 and 127 are 1 apart, 0 and 64 are 64 apart (no term).
  std::fill(g.values, g.values + kPixels, 0.0f);
  const double k = kBlueNoiseSpatialScale;
  struct Case {
    int pixel;
    double distance2;
  } cases[] = {{127, 1.0}, {1, 1.0}, {127 * 128, 1.0}, {127 * 128 + 127, 2.0}, {3 * 128 + 125, 18.0},
               {123 * 128 + 5, 50.0}, {7 * 128 + 121, 98.0}, {64, 4096.0}};
  const std::function<double(int)> forms[] = {PixelEnergyOf(g, false), WindowEnergyOf(g, false)};
  for (const auto& energy : forms) {
    const double base = energy(0);
    for (const Case& c : cases) {
      g.values[c.pixel] = 1.0f;
      const double change = energy(0) - base;
      g.values[c.pixel] = 0.0f;
      const double want = std::exp(-c.distance2 * k) * (std::exp(-1.0) - 1.0);
      EXPECT_NEAR(change, want, 1e-6 * std::fabs(want) + 1e-12) << c.pixel;
    }
  }
}

TEST(BlueNoiseGenerator, WindowEnergyIsTheWholeTileSumWithoutItsTail) {
  // The terms beyond distance 12 add up to less than 1.7e-13; the two sums
  // take the same terms and differ otherwise only in rounding.
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(17);
  BlueNoiseGenerator g1(1, 0.0f, 1.0f), g2(2, 0.0f, 1.0f);
  g1.Randomize(&state);
  g2.Randomize(&state);
  // Corners, edges and the middle: every wrap of the window.
  for (int p : {0, 127, 128 * 127, 16383, 11, 116, 5 * 128 + 121, 64 * 128 + 64, 120 * 128 + 3, 9999}) {
    const double whole1 = g1.PixelEnergy1D(p, 1), whole2 = g2.PixelEnergy2D(p, 1);
    EXPECT_NEAR(g1.WindowEnergy1D(p), whole1, 2e-13) << p;
    EXPECT_NEAR(g2.WindowEnergy2D(p), whole2, 2e-13) << p;
    EXPECT_GT(whole1, 0.5);
    EXPECT_GT(whole2, 0.5);
  }
  // Out of the tile, or without arrays: nothing.
  EXPECT_EQ(g1.WindowEnergy1D(-1), 0.0);
  EXPECT_EQ(g1.WindowEnergy1D(kPixels), 0.0);
  EXPECT_EQ(g1.WindowEnergy2D(0), 0.0);
}

TEST(BlueNoiseGenerator, OptimisationEqualsThePlainWindowedLoop) {
  // The tile kept with wrapped rows, the partner's lane read as swapped and
  // the swaps written back must give the tile of the plain loop over
  // WindowEnergy bit for bit, and leave the state alike. About one test in
  // 36 has its pixels in each other's window.
  struct Case {
    bool two;
    uint32_t iterations;
    uint64_t seed;
  } cases[] = {{false, 100000, 5}, {false, 1, 6}, {true, 30000, 11}};
  for (const Case& c : cases) {
    const Xoroshiro128Plus seed = Xoroshiro128Plus::FromHash(c.seed);
    Xoroshiro128Plus a = seed, b = seed;
    BlueNoiseGenerator fast(c.two ? 2 : 1, 0.0f, 1.0f), plain(c.two ? 2 : 1, 0.0f, 1.0f);
    fast.SetIterationCount(c.iterations);
    float* second = nullptr;
    const float* out = c.two ? fast.Generate2D(&second, &a, 0, nullptr) : fast.Generate1D(&a, 0, nullptr);
    ASSERT_EQ(out, fast.values);
    EXPECT_EQ(fast.IterationsDone(), c.iterations);
    EXPECT_FALSE(fast.StoppedByCallback());
    SequentialOptimise(plain, b, c.iterations, c.two, WindowEnergyOf(plain, c.two));
    EXPECT_EQ(std::memcmp(fast.values, plain.values, sizeof(float) * kPixels), 0) << c.seed;
    if (c.two) {
      ASSERT_EQ(second, fast.values2);
      EXPECT_EQ(std::memcmp(fast.values2, plain.values2, sizeof(float) * kPixels), 0) << c.seed;
    }
    EXPECT_EQ(a.s0, b.s0);
    EXPECT_EQ(a.s1, b.s1);
  }
}

TEST(BlueNoiseGenerator, WindowedOptimisationMatchesTheWholeTileOne) {
  // The same start and draws optimised with whole-tile energies: the
  // windowed tiles must be as blue, by how far the optimisation lowers the
  // whole-tile energy below white noise and by the power of the lowest
  // frequencies, which both leave far below white noise.
  struct Case {
    bool two;
    uint32_t iterations;
    uint64_t seed;
  } cases[] = {{false, 30000, 21}, {true, 15000, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.two ? "2-D" : "1-D");
    const Xoroshiro128Plus seed = Xoroshiro128Plus::FromHash(c.seed);
    Xoroshiro128Plus a = seed, b = seed, w = seed;
    BlueNoiseGenerator windowed(c.two ? 2 : 1, 0.0f, 1.0f), exact(c.two ? 2 : 1, 0.0f, 1.0f),
        white(c.two ? 2 : 1, 0.0f, 1.0f);
    windowed.SetIterationCount(c.iterations);
    float* second = nullptr;
    ASSERT_NE(c.two ? windowed.Generate2D(&second, &a, 0, nullptr) : windowed.Generate1D(&a, 0, nullptr), nullptr);
    SequentialOptimise(exact, b, c.iterations, c.two, PixelEnergyOf(exact, c.two));
    white.Randomize(&w);

    // A term's value factor only spans exp(-1) .. 1, so the energy moves by
    // a few percent; its drop is what the optimisation achieved.
    const double energyWhite = TileEnergy(white, c.two);
    const double dropWindowed = energyWhite - TileEnergy(windowed, c.two);
    const double dropExact = energyWhite - TileEnergy(exact, c.two);
    EXPECT_NEAR(dropWindowed, dropExact, 0.03 * dropExact);
    EXPECT_GT(dropExact, 0.01 * energyWhite);
    RecordProperty(c.two ? "drop2D" : "drop1D", std::to_string(dropWindowed) + " " + std::to_string(dropExact) +
                                                    " of " + std::to_string(energyWhite));
    const float* components[2][3] = {{windowed.values, exact.values, white.values},
                                     {windowed.values2, exact.values2, white.values2}};
    for (int k = 0; k < (c.two ? 2 : 1); ++k) {
      const double lowWindowed = RelativePower(components[k][0], 0.0, 8.0);
      const double lowExact = RelativePower(components[k][1], 0.0, 8.0);
      const double lowWhite = RelativePower(components[k][2], 0.0, 8.0);
      EXPECT_NEAR(lowWindowed, lowExact, 0.03 * lowExact) << k;
      EXPECT_LT(lowExact, 0.3 * lowWhite) << k;
      RecordProperty(std::string(c.two ? "low2D" : "low1D") + std::to_string(k),
                     std::to_string(lowWindowed) + " " + std::to_string(lowExact) + " " + std::to_string(lowWhite));
    }
  }
}

TEST(BlueNoiseGenerator, OptimisedTilesAreBlueAndKeepTheirValues) {
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(42);
  BlueNoiseGenerator g(2, 0.0f, 1.0f);
  g.Randomize(&state);
  const std::vector<float> white1 = Sorted(g.values, kPixels);
  const double whiteLow = RelativePower(g.values, 0.0, 12.0);
  EXPECT_GT(whiteLow, 0.8);
  EXPECT_LT(whiteLow, 1.2);

  Xoroshiro128Plus again = Xoroshiro128Plus::FromHash(42);
  BlueNoiseGenerator one(1, 0.0f, 1.0f);
  one.SetIterationCount(100000);
  const float* v = one.Generate1D(&again, 0, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Sorted(v, kPixels), white1);  // only swaps
  // Energy moved from low to high frequencies.
  EXPECT_LT(RelativePower(v, 0.0, 12.0), 0.15);
  EXPECT_GT(RelativePower(v, 40.0, 64.0), 1.1);

  // A 2-D tile moves its pairs together and both components turn blue.
  Xoroshiro128Plus s2 = Xoroshiro128Plus::FromHash(43);
  BlueNoiseGenerator two(2, 0.0f, 1.0f);
  two.SetIterationCount(100000);
  float* second = nullptr;
  two.Randomize(&s2);
  std::vector<std::pair<float, float>> pairs0(kPixels);
  for (int p = 0; p < kPixels; ++p) pairs0[p] = {two.values[p], two.values2[p]};
  s2 = Xoroshiro128Plus::FromHash(43);
  const float* x = two.Generate2D(&second, &s2, 0, nullptr);
  ASSERT_NE(x, nullptr);
  std::vector<std::pair<float, float>> pairs1(kPixels);
  for (int p = 0; p < kPixels; ++p) pairs1[p] = {x[p], second[p]};
  std::sort(pairs0.begin(), pairs0.end());
  std::sort(pairs1.begin(), pairs1.end());
  EXPECT_EQ(pairs0, pairs1);
  EXPECT_LT(RelativePower(x, 0.0, 12.0), 0.15);
  EXPECT_LT(RelativePower(second, 0.0, 12.0), 0.15);
}

namespace {

// Records progress and status texts; answers progress with `answer`.
class StopCallback final : public NullCallback {
 public:
  bool OnProgress(const ProgressInfo* info) override {
    progress.push_back(info->Progress);
    return answer;
  }
  void SetStatusText(const char16_t* title, const char16_t* detail, bool) override {
    titles.push_back(title ? title : u"");
    EXPECT_EQ(detail, nullptr);
    if (failNextAllocation) platform::FailNthAllocation(1);
  }
  bool PollAbort(int32_t* state) override {
    *state = 0;
    return false;
  }
  std::vector<float> progress;
  std::vector<std::u16string> titles;
  bool answer = true;
  bool failNextAllocation = false;
};

}  // namespace

TEST(BlueNoiseGenerator, ACallbackThatSaysStopEndsTheTileAtItsFirstReport) {
  // Runs for a little over a second: the first report comes no sooner.
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(9);
  const Xoroshiro128Plus start = state;
  BlueNoiseGenerator g(1, 0.25f, 0.5f);
  StopCallback callback;
  callback.answer = false;
  const float* v = g.Generate1D(&state, 0, &callback);
  ASSERT_EQ(v, g.values);
  ASSERT_TRUE(g.StoppedByCallback());
  ASSERT_EQ(callback.progress.size(), 1u);
  const uint32_t done = g.IterationsDone();
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, kBlueNoiseIterations);
  EXPECT_FLOAT_EQ(callback.progress[0], static_cast<float>(done - 1) / 4194304.0f * 0.5f + 0.25f);
  // The state is just past the pair tests made.
  Xoroshiro128Plus expect = start;
  expect.Advance(kPixels + 2ull * done);
  EXPECT_EQ(state.s0, expect.s0);
  EXPECT_EQ(state.s1, expect.s1);
  Xoroshiro128Plus white = start;
  BlueNoiseGenerator w(1, 0.0f, 1.0f);
  w.Randomize(&white);
  EXPECT_EQ(Sorted(v, kPixels), Sorted(w.values, kPixels));
}

TEST(BlueNoiseGenerator, MissingArraysGiveNull) {
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(1);
  {
    platform::ScopedAllocationFailure fail;
    BlueNoiseGenerator g(2, 0.0f, 1.0f);
    EXPECT_EQ(g.values, nullptr);
    EXPECT_EQ(g.values2, nullptr);
    float* second = reinterpret_cast<float*>(&state);
    EXPECT_EQ(g.Generate2D(&second, &state, 0, nullptr), nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(g.Generate1D(&state, 0, nullptr), nullptr);
    EXPECT_EQ(g.PixelEnergy1D(0, 1), 0.0);
  }
  BlueNoiseGenerator one(1, 0.0f, 1.0f);
  float* second = nullptr;
  EXPECT_EQ(one.Generate2D(&second, &state, 0, nullptr), nullptr);
  one.FreeBuffers();
  EXPECT_EQ(one.values, nullptr);
  EXPECT_EQ(one.Generate1D(&state, 0, nullptr), nullptr);
}

TEST(BlueNoiseBlock, KeyIsFixed) {
  const Hash128 key = BlueNoiseBlockKey();
  EXPECT_EQ(key, BlueNoiseBlockKey());
  const int32_t record[4] = {128, 13, 5, 256};
  uint64_t head;
  std::memcpy(&head, record, 8);
  EXPECT_EQ(key, CityMurmur(record, 16, Hash128{0x018DD3D300170000ull, 0xc3a5c85c97cb3127ull + head}));
}

namespace {

// A data cache and a texture folder in memory; SaveCached stands for the
// write at the frame's end.
class MemoryStore final : public BlueNoiseStore {
 public:
  const void* LoadCached(const Hash128& key, uint64_t* bytes) override {
    Discard();
    if (!cached || cachedKey != key || cached->empty()) return nullptr;
    current_ = std::make_unique<std::vector<uint8_t>>(*cached);
    fresh_ = false;
    *bytes = current_->size();
    return current_->data();
  }
  void* NewBlock(uint64_t bytes) override {
    Discard();
    if (failNewBlock) return nullptr;
    current_ = std::make_unique<std::vector<uint8_t>>(bytes);
    fresh_ = true;
    return current_->data();
  }
  uint64_t LoadFile(const char16_t* name, void* out, uint64_t capacity) override {
    if (!file || file->empty() || std::u16string(name) != u"BlueNoise_0_0.dat") return 0;
    if (file->size() > capacity) return file->size();
    std::memcpy(out, file->data(), file->size());
    return file->size();
  }
  void SaveCached(const Hash128& key) override {
    ASSERT_TRUE(current_ && fresh_);
    cached = *current_;
    cachedKey = key;
    ++saves;
  }
  void Discard() override { current_.reset(); }

  bool HoldsBlock() const { return current_ != nullptr; }

  std::optional<std::vector<uint8_t>> cached;
  Hash128 cachedKey;
  std::optional<std::vector<uint8_t>> file;
  bool failNewBlock = false;
  int saves = 0;

 private:
  std::unique_ptr<std::vector<uint8_t>> current_;
  bool fresh_ = false;
};

// A block-sized run of values in [0, 1), resized to `bytes`.
std::vector<uint8_t> BlockBytes(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  for (size_t k = 0; k + 4 <= bytes; k += 4) {
    const float f = g.NextFloat();
    std::memcpy(&out[k], &f, 4);
  }
  return out;
}

}  // namespace

TEST(BlueNoiseBlock, FileOfExactSizeIsReadAndCached) {
  MemoryStore store;
  store.file = BlockBytes(kBlueNoiseBlockBytes, 1);
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(2);
  const Xoroshiro128Plus before = state;
  const void* block = nullptr;
  BlueNoiseSource source = kBlueNoiseNone;
  StopCallback callback;
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, &callback, 2, &state, &block, &source), kLevelFine);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(source, kBlueNoiseFromFile);
  EXPECT_TRUE(callback.titles.empty());
  EXPECT_EQ(state.s0, before.s0);  // nothing drawn
  EXPECT_EQ(std::memcmp(block, store.file->data(), kBlueNoiseBlockBytes), 0);
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(store.cachedKey, BlueNoiseBlockKey());

  // Saved, the block comes from the cache next time, and is not saved again.
  store.file.reset();
  store.Discard();
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, &callback, 2, &state, &block, &source), kLevelFine);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(source, kBlueNoiseFromCache);
  EXPECT_EQ(std::memcmp(block, store.cached->data(), kBlueNoiseBlockBytes), 0);
  EXPECT_EQ(store.saves, 1);
  EXPECT_TRUE(callback.titles.empty());
}

TEST(BlueNoiseBlock, BlocksOfAnyOtherSizeOrWithBadValuesAreIgnored) {
  std::vector<uint8_t> outOfRange = BlockBytes(kBlueNoiseBlockBytes, 3);
  const float one = 1.0f;
  std::memcpy(&outOfRange[kBlueNoiseTiles1DOffset + 40], &one, 4);
  std::vector<uint8_t> nan = BlockBytes(kBlueNoiseBlockBytes, 4);
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan[8], &qnan, 4);
  const std::vector<uint8_t> blocks[] = {BlockBytes(kBlueNoiseBlockBytes - 1, 5), BlockBytes(kBlueNoiseBlockBytes + 1, 6),
                                         BlockBytes(0, 7), outOfRange, nan};
  for (const bool inCache : {false, true}) {
    for (const std::vector<uint8_t>& bytes : blocks) {
      SCOPED_TRACE(std::to_string(bytes.size()) + (inCache ? " cached" : " file"));
      MemoryStore store;
      if (inCache) {
        store.cached = bytes;
        store.cachedKey = BlueNoiseBlockKey();
      } else {
        store.file = bytes;
      }
      // The host stops the generation at once, which shows that the block
      // was passed over.
      StopCallback callback;
      callback.answer = false;
      Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(2);
      const Xoroshiro128Plus before = state;
      const void* block = &state;
      BlueNoiseSource source = kBlueNoiseFromFile;
      EXPECT_EQ(ObtainBlueNoiseBlock(&store, &callback, 2, &state, &block, &source), kLevelStopped);
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(source, kBlueNoiseNone);
      ASSERT_EQ(callback.titles.size(), 1u);
      EXPECT_EQ(callback.titles[0], u"Recreating Blue-Noise samplers...");
      EXPECT_EQ(callback.progress, (std::vector<float>{0.0f, 1.0f}));
      EXPECT_EQ(state.s0, before.s0);
      EXPECT_EQ(store.saves, 0);
      EXPECT_FALSE(store.HoldsBlock());
    }
  }
}

TEST(BlueNoiseBlock, GeneratedBlockHoldsTheTilesOfOneStreamForAnyThreadCount) {
  // Each tile starts where the draws of the tiles before it would end, so
  // the block is that of the generators run one after the other, however
  // many threads share the tiles.
  constexpr uint32_t kIterations = 2000;
  const Xoroshiro128Plus seed = Xoroshiro128Plus::FromHash(12);
  auto expected = std::make_unique<BlueNoiseBlock>();
  Xoroshiro128Plus replay = seed;
  for (int j = 0; j < kBlueNoiseTiles1D; ++j) {
    BlueNoiseGenerator g(1, 0.0f, 1.0f);
    g.SetIterationCount(kIterations);
    const float* v = g.Generate1D(&replay, 0, nullptr);
    std::memcpy(expected->tiles1D[j], v, sizeof(expected->tiles1D[j]));
  }
  for (int k = 0; k < kBlueNoiseTiles2D; ++k) {
    BlueNoiseGenerator g(2, 0.0f, 1.0f);
    g.SetIterationCount(kIterations);
    float* second = nullptr;
    const float* first = g.Generate2D(&second, &replay, 0, nullptr);
    for (int p = 0; p < kPixels; ++p) {
      expected->tiles2D[k][p][0] = first[p];
      expected->tiles2D[k][p][1] = second[p];
    }
  }

  for (const int threads : {1, 3, 18, 40}) {
    SCOPED_TRACE(threads);
    MemoryStore store;
    StopCallback callback;
    Xoroshiro128Plus state = seed;
    const void* block = nullptr;
    BlueNoiseSource source = kBlueNoiseNone;
    ASSERT_EQ(ObtainBlueNoiseBlock(&store, &callback, threads, &state, &block, &source, kIterations), kLevelFine);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(source, kBlueNoiseGenerated);
    ASSERT_EQ(callback.titles.size(), 1u);
    EXPECT_EQ(callback.titles[0], u"Recreating Blue-Noise samplers...");
    ASSERT_GE(callback.progress.size(), 2u);
    EXPECT_EQ(callback.progress.front(), 0.0f);
    EXPECT_EQ(callback.progress.back(), 1.0f);
    // A block of a shortened optimisation never goes to the cache.
    EXPECT_EQ(store.saves, 0);
    for (int j = 0; j < kBlueNoiseTiles1D; ++j)
      EXPECT_EQ(std::memcmp(static_cast<const BlueNoiseBlock*>(block)->tiles1D[j], expected->tiles1D[j],
                            sizeof(expected->tiles1D[j])),
                0)
          << j;
    for (int k = 0; k < kBlueNoiseTiles2D; ++k)
      EXPECT_EQ(std::memcmp(static_cast<const BlueNoiseBlock*>(block)->tiles2D[k], expected->tiles2D[k],
                            sizeof(expected->tiles2D[k])),
                0)
          << k;
    EXPECT_EQ(state.s0, replay.s0);
    EXPECT_EQ(state.s1, replay.s1);
  }
}

TEST(BlueNoiseBlock, AStopReachesEveryTile) {
  // The host answers false at the first report after the start: every tile
  // ends at its next check, long before its 4,194,304 pair tests.
  class StopLater final : public NullCallback {
   public:
    bool OnProgress(const ProgressInfo* info) override {
      progress.push_back(info->Progress);
      return progress.size() < 2;
    }
    std::vector<float> progress;
  } callback;
  auto block = std::make_unique<BlueNoiseBlock>();
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(13);
  const Xoroshiro128Plus before = state;
  EXPECT_EQ(GenerateBlueNoiseBlock(block.get(), &callback, 4, &state), kLevelStopped);
  ASSERT_EQ(callback.progress.size(), 3u);
  EXPECT_EQ(callback.progress[0], 0.0f);
  EXPECT_GT(callback.progress[1], 0.0f);
  EXPECT_LT(callback.progress[1], 0.5f);
  EXPECT_EQ(callback.progress[2], 1.0f);
  EXPECT_EQ(state.s0, before.s0);
  EXPECT_EQ(state.s1, before.s1);
}

TEST(BlueNoiseBlock, FailuresAndMissingInputs) {
  MemoryStore store;
  Xoroshiro128Plus state = Xoroshiro128Plus::FromHash(1);
  const void* block = nullptr;
  EXPECT_EQ(ObtainBlueNoiseBlock(nullptr, nullptr, 1, &state, &block), kLevelMissing);
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, nullptr, 1, nullptr, &block), kLevelMissing);
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, nullptr, 1, &state, nullptr), kLevelMissing);
  EXPECT_EQ(GenerateBlueNoiseBlock(nullptr, nullptr, 1, &state), kLevelMissing);

  // The first generator cannot have its arrays: a warning, no block, and no
  // tile is started.
  StopCallback callback;
  callback.failNextAllocation = true;
  const Xoroshiro128Plus before = state;
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, &callback, 1, &state, &block, nullptr, 100), kLevelWarning);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(callback.progress, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(state.s0, before.s0);
  EXPECT_EQ(store.saves, 0);
  EXPECT_FALSE(store.HoldsBlock());

  // The block itself cannot be had.
  store.failNewBlock = true;
  EXPECT_EQ(ObtainBlueNoiseBlock(&store, nullptr, 1, &state, &block), kLevelWarning);
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(store.HoldsBlock());
}
