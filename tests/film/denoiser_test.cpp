// The denoiser binding and the final image job's denoiser steps, against the
// stand-in library (tools/denoiser_standin) placed in a temporary core folder.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/scene/FileManager.h"
#include "platform/Module.h"
#include "platform/Utf.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/DenoiserStandin.h"

namespace {

namespace fs = std::filesystem;

using filmtest::DenoiserScope;
using filmtest::kStandin;
constexpr const char* kBroken = filmtest::kBrokenStandin;
constexpr const char* kLibraryName = filmtest::kDenoiserLibraryName;

AovChannel Channel(int32_t type) {
  AovChannel c{};
  c.type = type;
  c.ChannelEnabled = 1;
  c.Diffuse = c.Coat = c.Reflection = c.Transmission = c.SSS = c.Volumetric = c.Other = 1;
  return c;
}

class DenoiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kStandin) GTEST_SKIP() << "stand-in library not built";
    savedSettings_ = std::make_unique<RenderSettings>(gSettings);
    gSettings.NumChannels = 0;
    scope_ = std::make_unique<DenoiserScope>();
    folder_ = scope_->Folder().Path();
  }

  void TearDown() override {
    if (!kStandin) return;
    scope_.reset();
    gSettings = *savedSettings_;
  }

  static void SetCorePath(const std::string& folder) { DenoiserScope::SetCorePath(folder); }
  static void Install(const char* library, const std::string& folder) { DenoiserScope::Install(library, folder); }

  // Stand-in in the core folder, loaded, control open.
  void LoadStandin() { ASSERT_TRUE(scope_->LoadStandin()); }

  // A job over a picture whose rows are `rowStride` pixels apart; pixels past
  // `width` hold a marker that must never reach the visible columns.
  void MakeJob(int32_t width, int32_t height, int32_t rowStride, bool withCopy) {
    image_.assign(static_cast<size_t>(rowStride) * height * 4, -7.0f);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        for (int k = 0; k < 4; ++k) image_[(static_cast<size_t>(y) * rowStride + x) * 4 + k] = Value(x, y, k);
    copy_.assign(withCopy ? image_.size() : 0, 0.0f);
    job_ = std::make_unique<FinalImageJob>();
    job_->Image = image_.data();
    job_->Copy = withCopy ? copy_.data() : nullptr;
    job_->Width = width;
    job_->Height = height;
    job_->RowStride = rowStride;
    job_->Threads = 3;
    job_->DenoiseDevice = 1;
  }

  static float Value(int32_t x, int32_t y, int k) { return 1.0f + x + 10.0f * y + 0.25f * k; }

  void ExpectLiveObjects(int devices, int filters, int buffers) const {
    const StandinReport r = scope_->control.Report();
    EXPECT_EQ(r.LiveDevices, devices);
    EXPECT_EQ(r.LiveFilters, filters);
    EXPECT_EQ(r.LiveBuffers, buffers);
  }

  void ExpectReleased() const {
    EXPECT_EQ(job_->Device, nullptr);
    EXPECT_EQ(job_->Filter, nullptr);
    EXPECT_EQ(job_->ColorBuffer, nullptr);
    EXPECT_EQ(job_->OutputBuffer, nullptr);
    EXPECT_EQ(job_->AlbedoBuffer, nullptr);
    EXPECT_EQ(job_->NormalBuffer, nullptr);
    EXPECT_EQ(job_->ColorPixels, nullptr);
    EXPECT_EQ(job_->OutputPixels, nullptr);
    EXPECT_EQ(job_->AlbedoPixels, nullptr);
    EXPECT_EQ(job_->NormalPixels, nullptr);
    EXPECT_EQ(job_->DenoisePending.load(), 0);
    ExpectLiveObjects(0, 0, 0);
  }

  std::unique_ptr<RenderSettings> savedSettings_;
  std::unique_ptr<DenoiserScope> scope_;
  std::string folder_;
  std::vector<float> image_, copy_;
  std::unique_ptr<FinalImageJob> job_;
};

TEST_F(DenoiserTest, MissingLibraryFailsTheJobAndIsTriedAgain) {
  SetCorePath(folder_);
  LoadDenoiserLibrary();
  EXPECT_FALSE(IsDenoiserAvailable());
  EXPECT_EQ(GetDenoiserApi(), nullptr);

  MakeJob(4, 2, 8, false);
  DenoiserSetup(*job_);
  EXPECT_EQ(job_->Failed.load(), 1);
  EXPECT_EQ(job_->Device, nullptr);
  EXPECT_EQ(job_->Filter, nullptr);
  EXPECT_EQ(job_->DenoisePending.load(), 1);
  DenoiserRelease(*job_);
  EXPECT_EQ(job_->DenoisePending.load(), 0);

  // The file appears later: the next call loads it.
  Install(kStandin, folder_);
  LoadDenoiserLibrary();
  EXPECT_TRUE(IsDenoiserAvailable());
  EXPECT_NE(GetDenoiserApi(), nullptr);
}

TEST_F(DenoiserTest, LibraryLackingAnEntryPointIsNotLoaded) {
  Install(kBroken, folder_);
  SetCorePath(folder_);
  filmtest::StandinControl broken;
  ASSERT_TRUE(broken.Open(kBroken));
  LoadDenoiserLibrary();
  EXPECT_FALSE(IsDenoiserAvailable());
  EXPECT_EQ(GetDenoiserApi(), nullptr);

  MakeJob(4, 2, 8, false);
  DenoiserSetup(*job_);
  EXPECT_EQ(job_->Failed.load(), 1);
  EXPECT_EQ(broken.Report().DevicesMade, 0);
}

TEST_F(DenoiserTest, IdentityFilterReturnsThePictureThroughTheStrides) {
  LoadStandin();
  struct Case {
    int32_t width, height, rowStride;
    bool copy, highQuality;
  };
  for (const Case& c : {Case{5, 3, 8, false, false}, Case{8, 2, 8, true, true}, Case{1, 1, 8, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " stride " << c.rowStride);
    scope_->control.reset();
    MakeJob(c.width, c.height, c.rowStride, c.copy);
    job_->HighQuality = c.highQuality;
    DenoiserSetup(*job_);
    ASSERT_EQ(job_->Failed.load(), 0);
    EXPECT_EQ(job_->DenoisePending.load(), 1);
    EXPECT_EQ(job_->AlbedoPixels, nullptr);
    EXPECT_EQ(job_->NormalPixels, nullptr);
    ExpectLiveObjects(1, 1, 2);

    DenoiserRun(*job_);
    const StandinReport r = scope_->control.Report();
    EXPECT_EQ(r.DeviceType, 1);
    EXPECT_EQ(r.NumThreads, 3);
    EXPECT_STREQ(r.FilterType, "RT");
    EXPECT_EQ(r.Hdr, 1);
    EXPECT_EQ(r.Quality, c.highQuality ? 5 : -1);
    EXPECT_EQ(r.ImagesSet, kStandinColor | kStandinOutput);
    EXPECT_EQ(r.ExecuteCount, 1);
    EXPECT_EQ(r.Errors, 0);

    // Colour from the filter; alpha, which it never writes, from the picture.
    const std::vector<float>& out = c.copy ? copy_ : image_;
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(out[(static_cast<size_t>(y) * c.rowStride + x) * 4 + k], Value(x, y, k))
              << "x " << x << " y " << y << " k " << k;
    if (c.copy) {
      EXPECT_EQ(image_[4], Value(1, 0, 0));  // the picture itself stays for the blend
    }
    ExpectReleased();
  }
}

TEST_F(DenoiserTest, GuidesAreTheFirstMatchingEnabledChannels) {
  LoadStandin();
  AovChannel disabled = Channel(AovChannelType::ALBEDO);
  disabled.ChannelEnabled = 0;
  AovChannel restricted = Channel(AovChannelType::ALBEDO);
  restricted.Coat = 0;
  gSettings.Channels[0] = disabled;
  gSettings.Channels[1] = restricted;
  gSettings.Channels[2] = Channel(AovChannelType::NRM);
  gSettings.Channels[3] = Channel(AovChannelType::ALBEDO);
  gSettings.Channels[4] = Channel(AovChannelType::ALBEDO);
  gSettings.Channels[5] = Channel(AovChannelType::NRM);
  gSettings.NumChannels = 6;

  MakeJob(3, 2, 8, false);
  DenoiserSetup(*job_);
  ASSERT_EQ(job_->Failed.load(), 0);
  EXPECT_EQ(job_->AlbedoChannel, 3);
  EXPECT_EQ(job_->NormalChannel, 2);
  ASSERT_NE(job_->AlbedoPixels, nullptr);
  ASSERT_NE(job_->NormalPixels, nullptr);
  ExpectLiveObjects(1, 1, 4);

  // The guides are read only when the filter runs, through the same strides
  // as the colour: padding columns must not count.
  double albedoSum = 0;
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 8; ++x)
      for (int k = 0; k < 4; ++k) {
        const float v = x < 3 ? 0.5f : 100.0f;
        job_->AlbedoPixels[(y * 8 + x) * 4 + k] = v;
        job_->NormalPixels[(y * 8 + x) * 4 + k] = -v;
        if (x < 3 && k < 3) albedoSum += v;
      }
  DenoiserRun(*job_);
  const StandinReport r = scope_->control.Report();
  EXPECT_EQ(r.ImagesSet, kStandinColor | kStandinOutput | kStandinAlbedo | kStandinNormal);
  EXPECT_DOUBLE_EQ(r.AlbedoSum, albedoSum);
  EXPECT_DOUBLE_EQ(r.NormalSum, -albedoSum);
  EXPECT_EQ(r.Errors, 0);
  ExpectReleased();
}

TEST_F(DenoiserTest, ChannelsWithAnotherLightSelectionAreNoGuides) {
  LoadStandin();
  struct Case {
    const char* what;
    void (*change)(AovChannel&);
  };
  const Case cases[] = {
      {"disabled", [](AovChannel& c) { c.ChannelEnabled = 0; }},
      {"without one lobe", [](AovChannel& c) { c.Volumetric = 0; }},
      {"with a denied lobe", [](AovChannel& c) { c.SSSDeny = 1; }},
      {"with an include id", [](AovChannel& c) { c.IncludeID = 4; }},
      {"with an exclude id", [](AovChannel& c) { c.ExcludeID = 1u << 31; }},
      {"of another kind", [](AovChannel& c) { c.type = AovChannelType::DIRECT; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AovChannel albedo = Channel(AovChannelType::ALBEDO);
    c.change(albedo);
    gSettings.Channels[0] = albedo;
    gSettings.NumChannels = 1;
    MakeJob(3, 2, 8, false);
    DenoiserSetup(*job_);
    EXPECT_EQ(job_->Failed.load(), 0);
    EXPECT_EQ(job_->AlbedoPixels, nullptr);
    EXPECT_EQ(job_->AlbedoBuffer, nullptr);
    EXPECT_EQ(job_->AlbedoChannel, -1);
    DenoiserRelease(*job_);
    ExpectReleased();
  }

  // Channels past NumChannels do not count; a count beyond the array is cut.
  gSettings.Channels[0] = Channel(AovChannelType::DIRECT);
  gSettings.Channels[1] = Channel(AovChannelType::ALBEDO);
  gSettings.NumChannels = 1;
  MakeJob(3, 2, 8, false);
  DenoiserSetup(*job_);
  EXPECT_EQ(job_->AlbedoChannel, -1);
  DenoiserRelease(*job_);
  gSettings.NumChannels = 100000;
  DenoiserSetup(*job_);
  EXPECT_EQ(job_->AlbedoChannel, 1);
  DenoiserRelease(*job_);
  ExpectReleased();
}

// A guide must be a channel the film keeps: without kept elements the first
// matching channel gives no guide rather than a black one.
TEST_F(DenoiserTest, GuidesComeOnlyFromChannelsTheFilmKeeps) {
  LoadStandin();
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "elements kept" : "elements not kept");
    camtest::SettingsScope scope;
    gSettings.Channels[0] = Channel(AovChannelType::DIRECT);
    gSettings.Channels[1] = Channel(AovChannelType::ALBEDO);
    gSettings.NumChannels = 2;
    gSettings.SaveAOV = keep;
    auto record = camtest::MakeRecord();
    auto sampler = camtest::MakeSampler(*record);
    MakeJob(4, 3, 8, false);
    job_->Sampler = &sampler->GetFilm();
    DenoiserSetup(*job_);
    EXPECT_EQ(job_->Failed.load(), 0);
    EXPECT_EQ(job_->AlbedoChannel, keep ? 1 : -1);
    EXPECT_EQ(job_->AlbedoPixels != nullptr, keep);
    DenoiserRelease(*job_);
    ExpectReleased();
  }
}

TEST_F(DenoiserTest, LibraryFailuresFailTheJobAndLeaveNothingBehind) {
  LoadStandin();
  gSettings.Channels[0] = Channel(AovChannelType::ALBEDO);
  gSettings.Channels[1] = Channel(AovChannelType::NRM);
  gSettings.NumChannels = 2;
  struct Case {
    const char* what;
    int mode;
    int failBuffer;
    bool failed;
  };
  const Case cases[] = {
      {"no device", kStandinFailDevice, 0, true},
      {"no filter", kStandinFailFilter, 0, true},
      {"no colour buffer", kStandinIdentity, 1, true},
      {"no output buffer", kStandinIdentity, 2, true},
      {"no albedo buffer", kStandinIdentity, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scope_->control.reset();
    scope_->control.setMode(c.mode);
    scope_->control.failBuffer(c.failBuffer);
    MakeJob(4, 3, 8, false);
    DenoiserSetup(*job_);
    EXPECT_EQ(job_->Failed.load(), c.failed ? 1 : 0);
    if (!c.failed) {
      // The missing guide is left out; the other guide still goes in.
      EXPECT_EQ(job_->AlbedoPixels, nullptr);
      EXPECT_EQ(job_->AlbedoChannel, -1);
      EXPECT_NE(job_->NormalPixels, nullptr);
      EXPECT_EQ(job_->NormalChannel, 1);
      DenoiserRun(*job_);
      EXPECT_EQ(scope_->control.Report().ImagesSet, kStandinColor | kStandinOutput | kStandinNormal);
    }
    DenoiserRelease(*job_);
    ExpectReleased();
    EXPECT_EQ(scope_->control.Report().Errors, 0);
  }
}

TEST_F(DenoiserTest, ReleaseBeforeTheRunFreesEverything) {
  LoadStandin();
  gSettings.Channels[0] = Channel(AovChannelType::ALBEDO);
  gSettings.Channels[1] = Channel(AovChannelType::NRM);
  gSettings.NumChannels = 2;
  MakeJob(4, 3, 8, false);
  DenoiserSetup(*job_);
  ASSERT_EQ(job_->Failed.load(), 0);
  ExpectLiveObjects(1, 1, 4);
  DenoiserRelease(*job_);
  ExpectReleased();
  EXPECT_EQ(scope_->control.Report().ExecuteCount, 0);
  DenoiserRelease(*job_);  // twice is harmless
  ExpectReleased();

  // A second set-up on a job that still holds objects lets them go first.
  DenoiserSetup(*job_);
  DenoiserSetup(*job_);
  ExpectLiveObjects(1, 1, 4);
  DenoiserRelease(*job_);
  ExpectReleased();
}

// A run with nothing set up leaves a picture the blend can use unchanged.
TEST_F(DenoiserTest, RunWithoutFilterKeepsThePicture) {
  LoadStandin();
  scope_->control.setMode(kStandinFailFilter);
  MakeJob(5, 2, 8, true);
  DenoiserSetup(*job_);
  ASSERT_EQ(job_->Failed.load(), 1);
  DenoiserRun(*job_);
  EXPECT_EQ(copy_, image_);
  EXPECT_EQ(scope_->control.Report().ExecuteCount, 0);
  ExpectReleased();
}

TEST_F(DenoiserTest, InvalidDeviceTypeOrSizeFailsWithoutCallingTheLibrary) {
  LoadStandin();
  struct Case {
    int32_t device, width, height, rowStride;
  };
  for (const Case& c : {Case{-1, 4, 2, 8}, Case{5, 4, 2, 8}, Case{1, 0, 2, 8}, Case{1, 4, 0, 8}, Case{1, 9, 2, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.device << " " << c.width << "x" << c.height << " stride " << c.rowStride);
    MakeJob(4, 2, 8, false);
    job_->DenoiseDevice = c.device;
    job_->Width = c.width;
    job_->Height = c.height;
    job_->RowStride = c.rowStride;
    DenoiserSetup(*job_);
    EXPECT_EQ(job_->Failed.load(), 1);
    DenoiserRelease(*job_);
  }
  EXPECT_EQ(scope_->control.Report().DevicesMade, 0);
}

// The folder and the file name share the core path's 384 characters.
TEST_F(DenoiserTest, LongCoreFoldersStayWithinThePathBuffer) {
  const size_t fileChars = std::strlen(kLibraryName);
  // A folder (with its "/") of `chars` characters under the temporary folder.
  auto folderOf = [&](size_t chars) {
    std::string f = folder_ + "/" + std::string(150, 'a') + "/";
    f += std::string(chars - 1 - f.size(), 'b');
    EXPECT_EQ(f.size() + 1, chars);
    return f;
  };
  const std::string fits = folderOf(kCorePathChars - 1 - fileChars);
  const std::string tooLong = folderOf(kCorePathChars - fileChars);
  Install(kStandin, fits);
  Install(kStandin, tooLong);

  SetCorePath(tooLong);
  LoadDenoiserLibrary();
  EXPECT_FALSE(IsDenoiserAvailable());
  SetCorePath(fits);
  LoadDenoiserLibrary();
  EXPECT_TRUE(IsDenoiserAvailable());

  // A core path that fills the whole buffer without a terminator would be
  // cut inside a folder name: nothing is loaded and nothing is overrun.
  ReleaseDenoiserLibrary();
  const std::u16string full = platform::Utf8ToUtf16(fits + "x");
  std::u16string filled = full + std::u16string(kCorePathChars - full.size(), u'c');
  std::memcpy(gCorePath, filled.data(), sizeof gCorePath);
  LoadDenoiserLibrary();
  EXPECT_FALSE(IsDenoiserAvailable());
}

TEST_F(DenoiserTest, BlurModeKeepsFlatImagesAndUsesTheAlbedoEdge) {
  LoadStandin();
  scope_->control.setMode(kStandinBlur);
  gSettings.Channels[0] = Channel(AovChannelType::ALBEDO);
  gSettings.NumChannels = 1;
  // Left half 1, right half 3, and an albedo edge in the same place: the
  // edge survives with the guide and is softened without it.
  auto run = [&](bool guide) {
    gSettings.Channels[0].ChannelEnabled = guide;
    MakeJob(6, 3, 8, false);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 6; ++x)
        for (int k = 0; k < 3; ++k) image_[(y * 8 + x) * 4 + k] = x < 3 ? 1.0f : 3.0f;
    DenoiserSetup(*job_);
    EXPECT_EQ(job_->Failed.load(), 0);
    if (guide) {
      EXPECT_NE(job_->AlbedoPixels, nullptr);
      for (int32_t i = 0; i < 8 * 3; ++i)
        for (int k = 0; k < 4; ++k) job_->AlbedoPixels[i * 4 + k] = (i % 8) < 3 ? 0.1f : 0.9f;
    }
    DenoiserRun(*job_);
    return std::vector<float>{image_[(8 + 0) * 4], image_[(8 + 2) * 4], image_[(8 + 3) * 4]};
  };
  const std::vector<float> guided = run(true);
  EXPECT_FLOAT_EQ(guided[0], 1.0f);
  EXPECT_NEAR(guided[1], 1.0f, 1e-4f);
  EXPECT_NEAR(guided[2], 3.0f, 1e-4f);
  const std::vector<float> plain = run(false);
  EXPECT_FLOAT_EQ(plain[0], 1.0f);
  EXPECT_GT(plain[1], 1.5f);
  EXPECT_LT(plain[2], 2.5f);
  EXPECT_EQ(scope_->control.Report().Errors, 0);
  ExpectReleased();
}

}  // namespace
