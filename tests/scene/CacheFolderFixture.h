#pragma once
// A temporary folder with a data cache ("VemoData"), a texture cache folder
// ("VemoTextures", not bound) and a texture folder ("tex"), bound to the
// process-wide file managers while a test runs, with the log recorded.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/Files.h"
#include "platform/Utf.h"
#include "tests/scene/RecordingCallback.h"

class CacheFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    static std::atomic<int> counter{0};
    root_ = platform::TempFolder() + "vemo-cache-" + std::to_string(getpid()) + "-" +
            std::to_string(counter.fetch_add(1));
    fs::remove_all(root_);
    fs::create_directories(root_ + "/VemoData");
    fs::create_directories(root_ + "/VemoTextures");
    fs::create_directories(root_ + "/tex");
    testing::internal::CaptureStderr();
    gVemoLog.SetCallback(&log_);
    testing::internal::GetCapturedStderr();
    saved_[0] = gDataCacheFileManager;
    saved_[1] = gTextureCacheFileManager;
    saved_[2] = gTextureFileManager;
    gDataCacheFileManager = &data_;
    gTextureCacheFileManager = nullptr;
    gTextureFileManager = &textures_;
    Rescan();
  }
  void TearDown() override {
    rm_.DestroyAll();  // while its file managers are still bound
    data_.Clear();
    textures_.Clear();
    gDataCacheFileManager = saved_[0];
    gTextureCacheFileManager = saved_[1];
    gTextureFileManager = saved_[2];
    testing::internal::CaptureStderr();
    gVemoLog.SetCallback(nullptr);
    testing::internal::GetCapturedStderr();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // What the renderer object does at the start of a frame.
  void Rescan() {
    data_.Clear();
    textures_.Clear();
    data_.ScanFolder(platform::Utf8ToUtf16(root_ + "/VemoData").c_str(), true, false, 0);
    textures_.ScanFolder(platform::Utf8ToUtf16(root_ + "/tex").c_str(), false, true, 0);
  }

  std::string root_;
  RecordingCallback log_;
  FileManager data_;
  FileManager textures_;
  FileManager* saved_[3] = {};
  ResourceManager rm_;
};
