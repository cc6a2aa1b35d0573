// Row noise filters against a plain double-precision reference of the
// clamped convolutions, pair rules and output formulas; the shared row
// cache under many threads.
#include "VemoTracer/film/RowNoise.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/film/FilterKernel32.h"
#include "platform/VirtualMemory.h"
#include "tests/camera/SamplerFixture.h"

namespace {

struct NoiseCamera {
  camtest::SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> cam;
  int32_t W = 0, H = 0;
  uint64_t W8 = 0;

  NoiseCamera(int32_t w, int32_t h) {
    gSettings.ImageSizeX = w;
    gSettings.ImageSizeY = h;
    auto record = camtest::MakeRecord();
    cam = camtest::MakeSampler(*record);
    W = cam->RenderWidth;
    H = cam->RenderHeight;
    W8 = (uint64_t(W) + 7) & ~uint64_t{7};
  }
  float* Pixel(int half, int32_t x, int32_t y) {
    auto* buffer = static_cast<float*>(half == 0 ? cam->GetFilm().Channels[0].PrimaryBuffers[0].Data
                                                 : cam->GetFilm().Channels[0].PrimaryBuffers[1].Data);
    return buffer + 4 * uint64_t{cam->GetFilm().PixelIndex(x, y)};
  }
  void Set(int half, int32_t x, int32_t y, float r, float g, float b, float w) {
    float* p = Pixel(half, x, y);
    p[0] = r, p[1] = g, p[2] = b, p[3] = w;
  }
  // Random colours and weights, some negative components and zero weights.
  void Randomise(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int half = 0; half < 2; ++half)
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          const float w = u(rng) < 0.05f ? 0.0f : 1.0f + 3.0f * u(rng);
          Set(half, x, y, 4 * u(rng) - 0.3f, 4 * u(rng), 4 * u(rng) * u(rng), w);
        }
  }
  // Brightness of a film pixel of one half, computed independently.
  double Brightness(int half, int32_t x, int32_t y) {
    const float* p = Pixel(half, x, y);
    const double m = std::max({double(p[0]), double(p[1]), double(p[2]), 0.0});
    const double w = p[3] != 0.0f ? p[3] : 1.0;
    return m * cam->GetFilm().ExposureScale / w;
  }
};

struct Stats {
  double sum = 0, minimum = 0, maximum = 0, sumOfMeans = 0, count = 0;
};

// The reference: per-pixel kernel sums in double, the kept pair by the rule,
// then the outputs.
struct Reference {
  std::vector<float> noise;    // in/out
  std::vector<float> display;  // out
  Stats s1, s2;
};

void RunReference(NoiseCamera& f, int32_t y, bool out1, bool out2, bool quadratic, int32_t start1,
                  int32_t largest1, int32_t start2, int32_t largest2, Reference& ref) {
  auto clampD = [](int32_t d) { return (d < 0 || d > 30) ? 30 : (d & ~1); };
  largest1 = out1 ? clampD(largest1) : 0;
  largest2 = out2 ? clampD(largest2) : 0;
  const int32_t R = std::max(largest1, largest2) / 2;
  const int32_t W = f.W, H = f.H;
  std::vector<double> ka(W), kb(W), sa(W), sb(W);
  bool seen1 = false, seen2 = false;
  auto m_of = [](double a, double b) { return std::min(1e10, std::max((a + b) / 2, 0.0)); };
  auto d_of = [](double a, double b) { return std::min(1e10, std::fabs(a - b)); };
  for (int32_t n = 0; n <= R; ++n) {
    const bool a1 = out1 && start1 <= 2 * n && 2 * n <= largest1;
    const bool a2 = out2 && start2 <= 2 * n && 2 * n <= largest2;
    if (!a1 && !a2) continue;
    const FilterKernel32& k = FilmKernelBank[n];
    for (int32_t x = 0; x < W; ++x) {
      double Y = 0, Z = 0;
      for (int32_t dy = -n; dy <= n; ++dy)
        for (int32_t dx = -n; dx <= n; ++dx) {
          const double w = k.weights[dy + 15 + k.rowShift][dx + 15 + k.columnShift];
          const int32_t yy = std::clamp(y + dy, 0, H - 1), xx = std::clamp(x + dx, 0, W - 1);
          Y += w * f.Brightness(0, xx, yy);
          Z += w * f.Brightness(1, xx, yy);
        }
      auto replace = [&](double a, double b, bool quad) {
        const double m = m_of(Y, Z), d = d_of(Y, Z), mk = m_of(a, b), dk = d_of(a, b);
        return quad ? d * d * mk > m * dk * dk : d * mk > m * dk;
      };
      if (a1 && (!seen1 || replace(ka[x], kb[x], quadratic))) ka[x] = Y, kb[x] = Z;
      if (a2 && (!seen2 || replace(sa[x], sb[x], false))) sa[x] = Y, sb[x] = Z;
    }
    seen1 |= a1;
    seen2 |= a2;
  }
  const double cap = f.cam->GetFilm().CausticMetropolis ? 2.5e29 : 5.0;
  if (out1 && seen1) {
    ref.s1.minimum = 1.0;
    for (int32_t x = 0; x < W; ++x) {
      const double mean = std::max((ka[x] + kb[x]) / 2, 0.0), diff = std::fabs(ka[x] - kb[x]);
      ref.s1.sumOfMeans += mean;
      double e = 0;
      bool conv = false;
      if (mean > 0) {
        e = diff / std::sqrt(mean);
        if (e >= cap) e = 1000;
        conv = diff / mean <= f.cam->GetFilm().NoiseThresholdScale;
      }
      const double prev = std::fabs(ref.noise[x]);
      const double n = std::max(e, prev > 0.05 ? prev / 2 : 0.0);
      ref.noise[x] = conv ? -float(n) : float(n);
      if (n > 0) ref.s1.sum += n, ref.s1.minimum = std::min(ref.s1.minimum, n), ref.s1.maximum = std::max(ref.s1.maximum, n);
    }
  }
  if (out2 && seen2) {
    ref.s2.minimum = 100.0;
    for (int32_t x = 0; x < W; ++x) {
      const double mean = std::max((sa[x] + sb[x]) / 2, 0.0), diff = std::fabs(sa[x] - sb[x]);
      ref.s2.sumOfMeans += mean;
      double v;
      if (diff == 0 || mean <= 0) {
        v = 100;
      } else if (mean <= diff) {
        v = 0;
      } else {
        v = 20 * std::log10(mean / diff);
        ref.s2.sum += v, ref.s2.count += 1;
        ref.s2.minimum = std::min(ref.s2.minimum, v), ref.s2.maximum = std::max(ref.s2.maximum, v);
      }
      ref.display[x] = float(v);
    }
  }
}

void ExpectStats(const RowNoiseStats& got, const Stats& want, const char* what) {
  SCOPED_TRACE(what);
  const auto near = [](double w) { return 1e-4 * std::max(1.0, std::fabs(w)); };
  EXPECT_NEAR(got.sum, want.sum, near(want.sum));
  EXPECT_NEAR(got.minimum, want.minimum, near(want.minimum));
  EXPECT_NEAR(got.maximum, want.maximum, near(want.maximum));
  EXPECT_NEAR(got.sumOfMeans, want.sumOfMeans, near(want.sumOfMeans));
  EXPECT_EQ(got.count, want.count);
}

// Every cache entry free, unindexed and unreferenced; the table empty.
void ExpectCacheFree(const CameraSampler& cam) {
  const RowScratch& sc = cam.GetFilm().Scratch;
  std::vector<int> seen(sc.SlotCount, 0);
  int32_t free = 0;
  for (int32_t i = sc.FreeHead; i >= 0 && free <= sc.SlotCount; i = sc.Slots[i].NextFree, ++free) seen[i]++;
  EXPECT_EQ(free, sc.SlotCount);
  for (int32_t i = 0; i < sc.SlotCount; ++i) {
    EXPECT_EQ(seen[i], 1) << i;
    EXPECT_EQ(sc.Slots[i].RowId, -1) << i;
    EXPECT_EQ(sc.Slots[i].Users, 0) << i;
    EXPECT_EQ(sc.Slots[i].Ready, 0) << i;
  }
  EXPECT_EQ(RowTableIndexedCount(sc.Table), 0u);
  const auto* buckets = static_cast<const RowTableBucket*>(sc.Table.Entries);
  for (uint64_t b = 0; b < sc.Table.Capacity; ++b) {
    ASSERT_EQ(buckets[b].head, nullptr) << b;
    ASSERT_EQ(buckets[b].readers, 0) << b;
    ASSERT_EQ(buckets[b].writers, 0) << b;
    ASSERT_EQ(buckets[b].flag, 0) << b;
  }
  EXPECT_EQ(sc.Table.Locks, 0u);  // both lock bits released
}

enum class Kind { MapSnrQ, MapSnrL, MapQ, MapL, SnrDisplay, Snr };

struct Case {
  Kind kind;
  int32_t start1, largest1, start2, largest2;
};

struct RowBuffers {
  std::vector<float> p[4], noise, display;
  explicit RowBuffers(uint64_t w8) : noise(w8, 0.0f), display(w8, -7.0f) {
    for (auto& v : p) v.assign(w8, 0.0f);
  }
};

void RunFilter(NoiseCamera& f, const Case& c, int32_t y, RowBuffers& b, RowNoiseStats& s1, RowNoiseStats& s2) {
  const RowNoisePair o1{b.p[0].data(), b.p[1].data()}, o2{b.p[2].data(), b.p[3].data()};
  CameraSampler& cam = *f.cam;
  switch (c.kind) {
    case Kind::MapSnrQ:
      RowNoiseFilter_MapSnrQuadratic(cam.GetFilm(), y, -1, true, b.noise.data(), o1, o2, &s1, &s2, c.start1, c.largest1,
                                     c.start2, c.largest2);
      break;
    case Kind::MapSnrL:
      RowNoiseFilter_MapSnrLinear(cam.GetFilm(), y, -1, true, b.noise.data(), o1, o2, &s1, &s2, c.start1, c.largest1,
                                  c.start2, c.largest2);
      break;
    case Kind::MapQ:
      RowNoiseFilter_MapQuadratic(cam.GetFilm(), y, -1, true, b.noise.data(), o1, &s1, c.start1, c.largest1);
      break;
    case Kind::MapL:
      RowNoiseFilter_MapLinear(cam.GetFilm(), y, -1, true, b.noise.data(), o1, &s1, c.start1, c.largest1);
      break;
    case Kind::SnrDisplay:
      RowNoiseFilter_SnrDisplay(cam.GetFilm(), y, -1, true, b.display.data(), o2, &s2, c.start2, c.largest2);
      break;
    case Kind::Snr:
      RowNoiseFilter_Snr(cam.GetFilm(), y, -1, true, o2, &s2, c.start2, c.largest2);
      break;
  }
}

TEST(RowNoise, FiltersMatchDoublePrecisionReference) {
  NoiseCamera f(37, 21);  // width not a multiple of 8
  ASSERT_GT(f.W, 0);
  f.Randomise(7);
  const Case cases[] = {
      {Kind::MapSnrQ, 0, 5, 2, 4},   {Kind::MapSnrL, 0, 5, 2, 4}, {Kind::MapQ, 0, 6, 0, 0},
      {Kind::MapL, 0, 31, 0, 0},     {Kind::MapQ, 0, 0, 0, 0},    {Kind::SnrDisplay, 2, 4, 2, 4},
      {Kind::Snr, 0, 0, 4, 9},       {Kind::MapL, 2, -4, 0, 0},   {Kind::MapSnrQ, 4, 8, 0, 2},
      {Kind::SnrDisplay, 0, 0, 0, 0},
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f);
  for (const Case& c : cases) {
    const bool out1 = c.kind == Kind::MapSnrQ || c.kind == Kind::MapSnrL || c.kind == Kind::MapQ || c.kind == Kind::MapL;
    const bool out2 = c.kind == Kind::MapSnrQ || c.kind == Kind::MapSnrL || c.kind == Kind::SnrDisplay || c.kind == Kind::Snr;
    const bool quad = c.kind == Kind::MapSnrQ || c.kind == Kind::MapQ;
    for (int32_t y : {0, 1, f.H / 2, f.H - 1}) {
      SCOPED_TRACE(::testing::Message() << "case " << int(c.kind) << " " << c.largest1 << "/" << c.largest2 << " row " << y);
      RowBuffers b(f.W8);
      for (int32_t x = 0; x < f.W; ++x) b.noise[x] = u(rng);  // previous values, some carried
      Reference ref{std::vector<float>(b.noise.begin(), b.noise.begin() + f.W), std::vector<float>(f.W, -7.0f), {}, {}};
      RunReference(f, y, out1, out2, quad, c.start1, c.largest1, c.start2, c.largest2, ref);
      RowNoiseStats s1{9, 9, 9, 9, 9}, s2{9, 9, 9, 9, 9};
      RunFilter(f, c, y, b, s1, s2);
      for (int32_t x = 0; x < f.W; ++x) {
        ASSERT_NEAR(b.noise[x], ref.noise[x], 1e-4f * std::max(1.0f, std::fabs(ref.noise[x]))) << x;
        ASSERT_EQ(std::signbit(b.noise[x]), std::signbit(ref.noise[x])) << x;
        if (c.kind == Kind::SnrDisplay) {
          ASSERT_NEAR(b.display[x], ref.display[x], 1e-3f) << x;
        }
      }
      if (out1) ExpectStats(s1, ref.s1, "output 1");
      if (out2) ExpectStats(s2, ref.s2, "output 2");
      if (out1 && c.start1 <= c.largest1) {
        EXPECT_GT(ref.s1.sum, 1.0);  // not a trivially empty row
      }
      ExpectCacheFree(*f.cam);
    }
  }
}

TEST(RowNoise, OnePixelHighImageReadsRowZeroForEveryOffset) {
  NoiseCamera f(19, 1);
  ASSERT_EQ(f.H, 1);
  f.Randomise(11);
  RowBuffers b(f.W8);
  Reference ref{std::vector<float>(f.W, 0.0f), std::vector<float>(f.W, 0.0f), {}, {}};
  RunReference(f, 0, true, true, false, 0, 30, 0, 30, ref);
  RowNoiseStats s1{}, s2{};
  RunFilter(f, {Kind::MapSnrL, 0, 30, 0, 30}, 0, b, s1, s2);
  for (int32_t x = 0; x < f.W; ++x) ASSERT_NEAR(b.noise[x], ref.noise[x], 1e-4f * std::max(1.0f, std::fabs(ref.noise[x])));
  ExpectStats(s1, ref.s1, "output 1");
  ExpectStats(s2, ref.s2, "output 2");
  ExpectCacheFree(*f.cam);
}

// Hand-made unfiltered pixels (largest diameter 0): the formulas' corners.
TEST(RowNoise, NoiseValueCornerCases) {
  NoiseCamera f(8, 2);
  ASSERT_EQ(f.W, 8);
  const float s = f.cam->GetFilm().ExposureScale;
  f.cam->GetFilm().NoiseThresholdScale = 0.1f;
  f.cam->GetFilm().CausticMetropolis = 0;
  struct Pixel {
    float a, b, previous;
    float noise;  // expected, sign included
  };
  // Brightness values are given before the exposure scale.
  const Pixel pixels[] = {
      {2.0f / s, 2.0f / s, 0.0f, -0.0f},    // equal and positive: converged, noise 0 stored as -0
      {2.0f / s, 2.0f / s, -0.3f, -0.15f},  // ... keeping half of a previous 0.3
      {0.0f, 0.0f, 0.04f, 0.0f},            // mean 0: carry of 0.04 is nothing
      {0.0f, 0.0f, -0.3f, 0.15f},           // mean 0: not converged, carry positive
      {1.0f / s, 1.0f / s * 0.0f, 0.0f, 0.0f},  // set below
      {4.0f / s, 6.0f / s, 0.0f, 0.0f},     // set below
      {1.0f / s, 1.0f / s, 0.0f, -0.0f},
      {1.0f / s, 1.0f / s, 0.0f, -0.0f},
  };
  RowBuffers b(f.W8);
  for (int32_t x = 0; x < 8; ++x) {
    f.Set(0, x, 0, pixels[x].a, 0, 0, 1);
    f.Set(1, x, 0, pixels[x].b, 0, 0, 1);
    b.noise[x] = pixels[x].previous;
  }
  // Pixel 4: a = 50, b = 0 -> mean 25, diff 50, e = 50 / 5 = 10 >= 5 -> 1000.
  f.Set(0, 4, 0, 50.0f / s, 0, 0, 1);
  // Pixel 5: a = 4, b = 6 -> mean 5, diff 2, e = 2/sqrt(5), 2/5 > 0.1: not converged.
  RowNoiseStats s1{}, s2{};
  RunFilter(f, {Kind::MapL, 0, 0, 0, 0}, 0, b, s1, s2);
  for (int x : {0, 1, 2, 3, 6, 7}) {
    EXPECT_NEAR(b.noise[x], pixels[x].noise, 1e-5f) << x;
    EXPECT_EQ(std::signbit(b.noise[x]), std::signbit(pixels[x].noise)) << x;
  }
  EXPECT_EQ(b.noise[4], 1000.0f);
  EXPECT_NEAR(b.noise[5], 2.0f / std::sqrt(5.0f), 1e-4f);
  // Zeros stay out of minimum and maximum; the count is never touched.
  EXPECT_NEAR(s1.sum, 0.15f + 0.15f + 1000.0f + 2.0f / std::sqrt(5.0f), 1e-2f);
  EXPECT_NEAR(s1.minimum, 0.15f, 1e-5f);
  EXPECT_EQ(s1.maximum, 1000.0f);
  EXPECT_EQ(s1.count, 0.0f);
  EXPECT_NEAR(s1.sumOfMeans, 2 + 2 + 0 + 0 + 25 + 5 + 1 + 1, 1e-3f);

  // With the metropolis flag the cap is out of reach.
  f.cam->GetFilm().CausticMetropolis = 1;
  b.noise.assign(f.W8, 0.0f);
  RunFilter(f, {Kind::MapL, 0, 0, 0, 0}, 0, b, s1, s2);
  EXPECT_NEAR(b.noise[4], 10.0f, 1e-4f);
}

TEST(RowNoise, SnrOfIdenticalHalvesIsOneHundredAndUncounted) {
  NoiseCamera f(13, 5);
  f.Randomise(5);
  for (int32_t y = 0; y < f.H; ++y)
    for (int32_t x = 0; x < f.W; ++x) std::memcpy(f.Pixel(1, x, y), f.Pixel(0, x, y), 16);
  RowBuffers b(f.W8);
  RowNoiseStats s2{};
  RunFilter(f, {Kind::SnrDisplay, 0, 0, 2, 4}, 2, b, s2, s2);
  EXPECT_EQ(s2.count, 0.0f);
  EXPECT_EQ(s2.minimum, 100.0f);
  EXPECT_EQ(s2.maximum, 0.0f);
  EXPECT_EQ(s2.sum, 0.0f);
  for (int32_t x = 0; x < f.W; ++x) EXPECT_EQ(b.display[x], 100.0f) << x;
}

TEST(RowNoise, UnusableCacheOrRowLeavesRecordsZero) {
  NoiseCamera f(16, 4);
  f.Randomise(1);
  RowBuffers b(f.W8);
  RowNoiseStats s1{5, 5, 5, 5, 5}, s2{5, 5, 5, 5, 5};
  RunFilter(f, {Kind::MapSnrQ, 0, 4, 2, 4}, f.H, b, s1, s2);  // row outside the film
  EXPECT_EQ(s1.minimum, 0.0f);
  EXPECT_EQ(s2.minimum, 0.0f);
  const int32_t slots = f.cam->GetFilm().Scratch.SlotCount;
  f.cam->GetFilm().Scratch.SlotCount = 0;
  RunFilter(f, {Kind::MapSnrQ, 0, 4, 2, 4}, 1, b, s1, s2);
  f.cam->GetFilm().Scratch.SlotCount = slots;
  EXPECT_EQ(s1.sum, 0.0f);
  EXPECT_EQ(s1.minimum, 0.0f);
  EXPECT_EQ(s2.minimum, 0.0f);
  for (int32_t x = 0; x < f.W; ++x) EXPECT_EQ(b.noise[x], 0.0f);
}

// Without memory for index nodes the rows stay unindexed: the filter still
// gives the right result and the entries return to the free list.
TEST(RowNoise, UnindexedRowsStillWorkAndAreFreed) {
  NoiseCamera f(24, 9);
  f.Randomise(17);
  ASSERT_EQ(f.cam->GetFilm().Scratch.Table.OverflowChain, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    RowBuffers b(f.W8);
    Reference ref{std::vector<float>(f.W, 0.0f), std::vector<float>(f.W, 0.0f), {}, {}};
    RunReference(f, 4, true, true, true, 0, 6, 2, 4, ref);
    RowNoiseStats s1{}, s2{};
    {
      platform::ScopedAllocationFailure noMemory;
      RunFilter(f, {Kind::MapSnrQ, 0, 6, 2, 4}, 4, b, s1, s2);
    }
    for (int32_t x = 0; x < f.W; ++x)
      ASSERT_NEAR(b.noise[x], ref.noise[x], 1e-4f * std::max(1.0f, std::fabs(ref.noise[x])));
    ExpectStats(s1, ref.s1, "output 1");
    ExpectStats(s2, ref.s2, "output 2");
    ExpectCacheFree(*f.cam);
  }
  EXPECT_EQ(f.cam->GetFilm().Scratch.Table.OverflowChain, nullptr);
}

TEST(RowNoise, WindowDiameterClamp) {
  const struct {
    int32_t in, out;
  } cases[] = {{0, 0}, {1, 0}, {5, 4}, {6, 6}, {29, 28}, {30, 30}, {31, 30}, {1000, 30}, {-1, 30}, {-4, 30}};
  for (const auto& c : cases) EXPECT_EQ(ClampNoiseWindowDiameter(c.in), c.out) << c.in;
}

// All rows on 16 threads (more rows in flight than the cache holds, so some
// go to private pool rows) give the one-thread result bit for bit and leave
// the cache free.
TEST(RowNoise, SixteenThreadsMatchOneThreadAndFreeTheCache) {
  NoiseCamera f(45, 70);
  f.Randomise(21);
  const int32_t H = f.H;
  const uint64_t W8 = f.W8;
  int32_t largest = 8;
  auto run = [&](int threads, std::vector<float>& noise, std::vector<RowNoiseStats>& s1,
                 std::vector<RowNoiseStats>& s2) {
    noise.assign(W8 * H, 0.0f);
    s1.assign(H, {});
    s2.assign(H, {});
    for (int32_t pass = 0; pass < 3; ++pass) {
#pragma omp parallel num_threads(threads)
      {
        std::vector<float> p(4 * W8);
        const RowNoisePair o1{p.data(), p.data() + W8}, o2{p.data() + 2 * W8, p.data() + 3 * W8};
#pragma omp for schedule(dynamic, 1)
        for (int32_t y = 0; y < H; ++y)
          RowNoiseFilter_MapSnrQuadratic(f.cam->GetFilm(), y, -1, true, noise.data() + uint64_t(y) * W8, o1, o2, &s1[y],
                                         &s2[y], 0, largest, 2, 4);
      }
    }
  };
  for (int32_t l : {8, 30}) {
    largest = l;
    SCOPED_TRACE(l);
    std::vector<float> n1, n16;
    std::vector<RowNoiseStats> a1, b1, a16, b16;
    run(1, n1, a1, b1);
    ExpectCacheFree(*f.cam);
    run(16, n16, a16, b16);
    ExpectCacheFree(*f.cam);
    ASSERT_EQ(0, std::memcmp(n1.data(), n16.data(), n1.size() * sizeof(float)));
    ASSERT_EQ(0, std::memcmp(a1.data(), a16.data(), a1.size() * sizeof(RowNoiseStats)));
    ASSERT_EQ(0, std::memcmp(b1.data(), b16.data(), b1.size() * sizeof(RowNoiseStats)));
  }
  EXPECT_LT(f.cam->GetFilm().Scratch.SlotCount, 16 * 9);  // the private path was needed
}

}  // namespace
