// Frame sequences exactly as a host drives them: the core library loaded at
// run time and used only through its exported renderer object, with the
// host's default settings (blue-noise samplers on, a data cache) and its
// blue-noise file in a texture folder, so every main camera holds resource
// entries when its frame ends.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VemoTracer/util/BlueNoise.h"
#include "shared/interfaces/IVemoLog.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/scene/LoadedLibrary.h"
#include "tests/scene/RecordingCallback.h"

namespace {

using libtest::Library;
using libtest::MappedBytes;
using libtest::U16;

class HostSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vemo_host_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    lib_ = std::make_unique<Library>();
    ASSERT_NE(lib_->handle, nullptr) << dlerror();
    ASSERT_NE(lib_->tracer, nullptr);
    tracer_ = lib_->tracer;
    const std::u16string libPath = U16(VEMO_CORE_LIBRARY_PATH);
    tracer_->Initialize(libPath.c_str());

    InitRenderSettings(settings_);
    settings_.ImageSizeX = 64;
    settings_.ImageSizeY = 48;
    settings_.MaxThreads = 2;
    const std::u16string cacheRoot = U16(folder_ + "/");
    std::copy(cacheRoot.begin(), cacheRoot.end(), settings_.CachePath);
    // The block a host ships; white noise in [0, 1) serves as well, and
    // saves generating one.
    ASSERT_TRUE(std::filesystem::create_directory(folder_ + "/tex"));
    std::vector<float> block(kBlueNoiseBlockBytes / sizeof(float));
    std::mt19937 g(5);
    for (float& v : block) v = static_cast<float>(g() >> 8) * 0x1p-24f;
    std::ofstream(folder_ + "/tex/BlueNoise_0_0.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kBlueNoiseBlockBytes));
    const std::u16string textures = U16(folder_ + "/tex");
    std::copy(textures.begin(), textures.end(), settings_.TexturePath);
  }
  void TearDown() override {
    if (tracer_) tracer_->GetLog()->SetCallback(nullptr);
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  static bridgeCamera PerspectiveCamera(int32_t id) {
    bridgeCamera record;
    InitCameraRecord(record);
    record.CameraId = id;
    record.Desc.Kind = kCameraKindPerspective;
    record.Position[2] = 10.0f;
    return record;
  }

  // A material of no known type: refused by any build.
  static void AddRefusedMaterial(IVemoTracer* tracer) {
    auto material = std::make_unique<MaterialRecord>();
    InitMaterialRecord(*material);
    material->type = 999;
    material->id = 0;
    EXPECT_GE(tracer->AddMaterial(material.get()), kLevelWarning);
  }

  // One frame with the given camera ids (0 the main camera).
  void Frame(std::initializer_list<int32_t> cameraIds) {
    ASSERT_LE(tracer_->BeginFrame(&settings_, &callback_, false), kLevelWarning);
    for (int32_t id : cameraIds) {
      const bridgeCamera camera = PerspectiveCamera(id);
      EXPECT_LE(tracer_->AddCamera(&camera), kLevelWarning) << "camera " << id;
    }
    AddRefusedMaterial(tracer_);
    EXPECT_LE(tracer_->EndFrame(&callback_), kLevelWarning);
  }

  size_t DataCacheFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_ + "/VemoData", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }

  int FinishedFrames() {
    int n = 0;
    for (const auto& r : callback_.Reports())
      if (r.text.find(u"Vemo Core Renderer: frame finished.") != std::u16string::npos) ++n;
    return n;
  }

  std::unique_ptr<Library> lib_;
  IVemoTracer* tracer_ = nullptr;
  std::string folder_;
  RenderSettings settings_;
  RecordingCallback callback_;
};

TEST_F(HostSequence, FramesWithCamerasAndARefusedMaterialEndCleanly) {
  Frame({0});
  // The camera's blocks reached the data cache at the frame's end: it did
  // hold resource entries when it was deleted.
  EXPECT_GE(DataCacheFiles(), 2u);
  // Now the blocks are mapped views of the cache files.
  Frame({0});
  Frame({0, 1});
  EXPECT_EQ(FinishedFrames(), 3);
  // The frames left nothing behind that keeps the next one from working.
  Frame({1, 0});
  EXPECT_EQ(FinishedFrames(), 4);
}

TEST_F(HostSequence, UnloadingWithAFrameStillOpenReleasesItsCameras) {
  // The library's teardown at unload ends the open frame's cameras, before
  // its resource table: deleted too late they touch freed records, never
  // deleted their tables stay mapped after the library is gone.
  lib_.reset();
  tracer_ = nullptr;
  auto cycle = [this] {
    Library lib;
    ASSERT_NE(lib.tracer, nullptr);
    ASSERT_LE(lib.tracer->BeginFrame(&settings_, nullptr, false), kLevelWarning);
    for (int32_t id : {0, 2}) {
      const bridgeCamera camera = PerspectiveCamera(id);
      EXPECT_LE(lib.tracer->AddCamera(&camera), kLevelWarning);
    }
    AddRefusedMaterial(lib.tracer);
  };
  cycle();
  const uint64_t before = MappedBytes();
  for (int i = 0; i < 3; ++i) cycle();
  const uint64_t after = MappedBytes();
  // Each leaked frame keeps its cameras' tables mapped, some megabytes.
  if (libtest::kMappingsFollowTheLibrary) {
    EXPECT_LT(after, before + (2u << 20)) << "mapped " << before << " -> " << after;
  }
}

}  // namespace
