// The core library as a client sees it: loaded at run time, driven through
// its exported renderer object, and unloaded again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shared/interfaces/IVemoLog.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/records/RenderSettings.h"
#include "tests/scene/LoadedLibrary.h"
#include "tests/scene/RecordingCallback.h"

namespace {

using libtest::Library;
using libtest::MappedBytes;
using libtest::U16;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/vemo_core_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CoreLibrary, ClientOpensAndClosesFramesAndReceivesTheLog) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_NE(lib.tracer, nullptr);
  ASSERT_NE(dlsym(lib.handle, "vemoFindVDBInfo"), nullptr);

  TempFolder cache;
  const std::u16string libPath = U16(VEMO_CORE_LIBRARY_PATH);
  lib.tracer->Initialize(libPath.c_str());
  EXPECT_EQ(lib.tracer->SetTextureCacheRoot(U16(cache.path()).c_str()), 0);
  EXPECT_EQ(lib.tracer->SetDataCacheRoot(U16(cache.path()).c_str()), 0);

  RenderSettings settings;
  InitRenderSettings(settings);
  settings.ImageSizeX = 64;
  settings.ImageSizeY = 48;
  settings.FrameNumber = 7;
  const std::u16string cacheRoot = U16(cache.path() + "/");
  std::copy(cacheRoot.begin(), cacheRoot.end(), settings.CachePath);

  RecordingCallback callback;
  EXPECT_EQ(lib.tracer->AddTextureFolder(U16(cache.path()).c_str()), 0);
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(lib.tracer->BeginFrame(&settings, &callback, false), 0);
    EXPECT_EQ(lib.tracer->EndFrame(&callback), 0);
  }

  int started = 0, finished = 0;
  for (const auto& r : callback.Reports()) {
    if (r.text.find(u"Vemo Core Renderer: Starting frame 7") != std::u16string::npos) ++started;
    if (r.text.find(u"Vemo Core Renderer: frame finished.") != std::u16string::npos) ++finished;
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 2);
  // Lines are numbered afresh by every frame.
  EXPECT_EQ(callback.Reports().front().text.substr(0, 10), u"1 [Info]: ");
  lib.tracer->GetLog()->SetCallback(nullptr);
}

TEST(CoreLibrary, RefusesAProcessorWithoutTheRequiredExtensions) {
  setenv("VEMO_MASK_CPU_EXTENSIONS", "BMI2,POPCNT", 1);
  testing::internal::CaptureStderr();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(lib.tracer, nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VEMO_MASK_CPU_EXTENSIONS");
  EXPECT_NE(err.find("Error loading Vemo library"), std::string::npos) << err;
  EXPECT_NE(err.find("Your CPU does not support BMI2 POPCNT"), std::string::npos) << err;

  // The refusal does not stick: a capable processor loads the library again.
  Library again;
  EXPECT_NE(again.tracer, nullptr);
}

TEST(CoreLibrary, LoadUnloadCyclesDoNotGrowTheProcess) {
  if (!libtest::kMappingsFollowTheLibrary) GTEST_SKIP() << "a sanitizer maps memory of its own";
  auto cycle = [] {
    Library lib;
    ASSERT_NE(lib.tracer, nullptr);
    RenderSettings settings;
    InitRenderSettings(settings);
    settings.ImageSizeX = 16;
    settings.ImageSizeY = 16;
    settings.DataCacheSize = 0;
    settings.TextureCacheSize = 0;
    lib.tracer->BeginFrame(&settings, nullptr, false);
    lib.tracer->EndFrame(nullptr);
  };
  for (int i = 0; i < 5; ++i) cycle();
  const uint64_t before = MappedBytes();
  for (int i = 0; i < 200; ++i) cycle();
  const uint64_t after = MappedBytes();
  EXPECT_LT(after, before + (1u << 20)) << "mapped " << before << " -> " << after;
}

}  // namespace
