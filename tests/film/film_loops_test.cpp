#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/FilmLoops.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FireflyRemoval.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"
#include "tests/util/watchdog.h"

namespace {

// Every iteration runs exactly once, on thread i mod team.
TEST(FilmLoopsTest, InterleavedIterationsRunOnceEach) {
  for (int32_t threads : {1, 3, 16}) {
    for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{1000}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " iterations");
      std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(count));
      std::vector<int32_t> owner(static_cast<size_t>(count), -1);
      std::atomic<int32_t> team{1};
      auto body = [&](int64_t i, int32_t t) {
        runs[static_cast<size_t>(i)].fetch_add(1);
        owner[static_cast<size_t>(i)] = t;
        int32_t seen = team.load();
        while (t + 1 > seen && !team.compare_exchange_weak(seen, t + 1)) {
        }
      };
      test_support::RunWithDeadline("interleaved", [&] { RunInterleaved(threads, count, body); });
      for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
        // With at least as many iterations as threads the team's size shows.
        if (count >= threads) {
          ASSERT_EQ(owner[static_cast<size_t>(i)], i % team.load()) << i;
        }
      }
      EXPECT_LE(team.load(), threads);
    }
  }
}

using filmtest::SampleAt;

// The pre-pass over all buckets on 16 threads gives the one-thread result.
// Outliers sit on bucket edges so that removals of neighbouring buckets meet
// in the same pixels.
TEST(FilmLoopsTest, FireflyPrepassOnSixteenThreadsMatchesOne) {
  camtest::SettingsScope scope;
  gSettings.ImageSizeX = 96;
  gSettings.ImageSizeY = 80;
  gSettings.MaxThreads = 4;
  gSettings.ReconstructionFilter = SettingsFilter::GAUSSIAN;
  gSettings.RemoveFireFlies = 0.0f;
  gSettings.CausticUseParticles = 1;
  auto record = camtest::MakeRecord();
  int32_t level = 0;
  auto cam = camtest::MakeSampler(*record, &level);
  ASSERT_EQ(level, 0);
  ASSERT_GT(cam->GetFilm().Buckets.Count, 4u);
  cam->AddRayCount(64);

  uint32_t n = 1;
  auto next = [&n] {
    n = n * 1664525u + 1013904223u;
    return static_cast<float>(n >> 8) / 16777216.0f;
  };
  for (int32_t y = 0; y < cam->RenderHeight; ++y) {
    for (int32_t x = 0; x < cam->RenderWidth; ++x) {
      for (int k = 0; k < 18; ++k) {
        const float b = 0.5f + 0.2f * next();
        const float colour[4] = {b, b, b, 0.0f};
        const CameraRay s = SampleAt(*cam, float(x) + next(), float(y) + next());
        HandInSampleXYZ(cam->GetFilm(), s, -1, colour, false, false);
        if (k < 2) HandInCausticSampleXYZ(cam->GetFilm(), s, -1, colour);
      }
      // Outliers along the bucket edges and a few inside.
      const bool edge = (x % cam->BucketSize) == 0 || (y % cam->BucketSize) == cam->BucketSize - 1;
      if (edge || next() < 0.05f) {
        const float bright[4] = {800.0f * next(), 900.0f, 700.0f, 0.0f};
        const CameraRay s = SampleAt(*cam, float(x) + 0.5f, float(y) + 0.5f);
        HandInSampleXYZ(cam->GetFilm(), s, -1, bright, false, false);
        HandInCausticSampleXYZ(cam->GetFilm(), s, -1, bright);
      }
    }
  }

  const size_t floats = uint64_t{cam->GetFilm().PixelCount} * 4;
  std::vector<float> p1(floats, 0.0f), c1(floats, 0.0f), p16(floats, 0.0f), c16(floats, 0.0f);
  SaveFireflyPrepass(cam->GetFilm(), p1.data(), c1.data(), -1, true, 1);
  test_support::RunWithDeadline("prepass",
                                [&] { SaveFireflyPrepass(cam->GetFilm(), p16.data(), c16.data(), -1, true, 16); });

  double removed = 0.0;
  for (size_t i = 0; i < floats; ++i) {
    // Locked adds from several buckets may meet in another order.
    ASSERT_NEAR(p16[i], p1[i], 1e-5f * (1.0f + std::fabs(p1[i]))) << i;
    ASSERT_NEAR(c16[i], c1[i], 1e-5f * (1.0f + std::fabs(c1[i]))) << i;
    removed += p1[i];
  }
  EXPECT_LT(removed, -1000.0);

  // Rows resolved with the removal and copied out on 16 threads match one.
  struct Source {
    const CameraSampler* cam;
    const float* firefly;
    static void Resolve(void* context, void* row, int32_t y) {
      const auto* s = static_cast<const Source*>(context);
      ResolveRowsAlt(s->cam->GetFilm(), static_cast<float*>(row), -1, y,
                     {.UseCaustic = false, .PrimaryFirefly = s->firefly, .ApplyColorGain = false});
    }
  } source{cam.get(), p1.data()};
  const int32_t w = cam->RenderWidth, h = cam->RenderHeight;
  std::vector<float> scratch(size_t(16) * w * 4), one(size_t(w) * h * 4, -1.0f), many(one);
  RowCopyJob job{&Source::Resolve, &source, scratch.data(), w, 16, h, w, one.data(), 0, 0, w, false};
  ASSERT_TRUE(CopyFilmRows(job, 1));
  job.Destination = many.data();
  test_support::RunWithDeadline("resolve rows", [&] { ASSERT_TRUE(CopyFilmRows(job, 16)); });
  EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float)));
  for (float v : one) ASSERT_NE(v, -1.0f);
}

// A resolver that writes row-coded pixels: pixel x of row y is y * 1000 + x.
struct CodedRows {
  int32_t width;
  int32_t pixelFloats;
  std::atomic<int32_t> calls{0};
  static void Resolve(void* context, void* row, int32_t y) {
    auto* self = static_cast<CodedRows*>(context);
    self->calls.fetch_add(1);
    auto* out = static_cast<float*>(row);
    for (int32_t x = 0; x < self->width; ++x)
      for (int32_t k = 0; k < self->pixelFloats; ++k)
        out[x * self->pixelFloats + k] = static_cast<float>(y * 1000 + x) + 0.25f * static_cast<float>(k);
  }
};

TEST(FilmLoopsTest, RowCopyPlacesEveryRowOnSixteenThreads) {
  constexpr int32_t kWidth = 40, kRows = 37, kThreads = 16;
  constexpr int32_t kStride = 50, kColumn = 6, kRowOffset = 3, kCount = 33;
  for (int32_t pixelFloats : {4, 1}) {
    SCOPED_TRACE(pixelFloats);
    CodedRows source{kWidth, pixelFloats};
    std::vector<float> scratch(size_t(kThreads) * kWidth * pixelFloats);
    std::vector<float> image(size_t(kStride) * (kRows + kRowOffset + 1) * pixelFloats, -1.0f);
    RowCopyJob job{&CodedRows::Resolve, &source, scratch.data(), kWidth, pixelFloats * 4, kRows, kCount,
                   image.data(), kColumn, kRowOffset, kStride, false};
    bool ok = false;
    test_support::RunWithDeadline("row copy", [&] { ok = CopyFilmRows(job, kThreads); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(source.calls.load(), kRows);
    for (int32_t y = 0; y < kRows + kRowOffset + 1; ++y) {
      for (int32_t x = 0; x < kStride; ++x) {
        const int32_t sy = y - kRowOffset, sx = x - kColumn;
        const bool inside = sy >= 0 && sy < kRows && sx >= 0 && sx < kCount;
        for (int32_t k = 0; k < pixelFloats; ++k) {
          const float expected = inside ? float(sy * 1000 + sx) + 0.25f * float(k) : -1.0f;
          ASSERT_EQ(image[(size_t(y) * kStride + x) * pixelFloats + k], expected) << x << ", " << y;
        }
      }
    }
  }
}

struct ScalarRow {
  static void Resolve(void*, void* row, int32_t) {
    const float v[5] = {-0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    std::memcpy(row, v, sizeof v);
  }
};

TEST(FilmLoopsTest, InvertedScalarRowsAreClamped) {
  std::vector<float> scratch(5), image(5, 9.0f);
  RowCopyJob job{&ScalarRow::Resolve, nullptr, scratch.data(), 5, 4, 1, 5, image.data(), 0, 0, 5, true};
  ASSERT_TRUE(CopyFilmRows(job, 1));
  const std::vector<float> expected = {1.0f, 1.0f, 0.75f, 0.0f, 0.0f};
  EXPECT_EQ(image, expected);
}

// Jobs that would write outside their scratch or destination rows copy
// nothing.
TEST(FilmLoopsTest, UnsoundRowJobsAreRefused) {
  std::vector<float> scratch(64), image(64, 7.0f);
  const RowCopyJob good{&ScalarRow::Resolve, nullptr, scratch.data(), 8, 4, 2, 5, image.data(), 1, 1, 8, false};
  ASSERT_TRUE(CopyFilmRows(good, 1));
  std::fill(image.begin(), image.end(), 7.0f);
  struct Case {
    const char* what;
    void (*edit)(RowCopyJob&);
  } cases[] = {
      {"no resolver", [](RowCopyJob& j) { j.Resolve = nullptr; }},
      {"no scratch", [](RowCopyJob& j) { j.Scratch = nullptr; }},
      {"no destination", [](RowCopyJob& j) { j.Destination = nullptr; }},
      {"count above scratch", [](RowCopyJob& j) { j.Count = 9; }},
      {"row past stride", [](RowCopyJob& j) { j.ColumnOffset = 4; }},
      {"negative column", [](RowCopyJob& j) { j.ColumnOffset = -1; }},
      {"negative row", [](RowCopyJob& j) { j.RowOffset = -1; }},
      {"odd pixel size", [](RowCopyJob& j) { j.PixelBytes = 8; }},
      {"inverted colour", [](RowCopyJob& j) {
         j.PixelBytes = 16;
         j.InvertScalar = true;
       }},
  };
  for (const Case& c : cases) {
    RowCopyJob job = good;
    c.edit(job);
    EXPECT_FALSE(CopyFilmRows(job, 4)) << c.what;
  }
  for (float v : image) ASSERT_EQ(v, 7.0f);
}

}  // namespace
