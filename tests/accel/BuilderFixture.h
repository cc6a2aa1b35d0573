#pragma once
// Test fixtures around buildtest::FrameSetup: the frame state is set after
// the base fixture's SetUp and restored before its TearDown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "tests/accel/BuilderTestSupport.h"
#include "tests/scene/CacheFolderFixture.h"
#include "tests/scene/RecordingCallback.h"

namespace buildtest {

// With its own resource manager.
template <class Base = ::testing::Test, FrameOptions kOptions = FrameOptions{}>
class BuilderFixtureOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    frame_.Begin(&rm_, kOptions);
  }
  void TearDown() override {
    frame_.End();
    Base::TearDown();
  }
  ResourceManager rm_;
  FrameSetup frame_;
};

class BuilderFixture : public BuilderFixtureOn<> {};

// Also records the log (stderr kept quiet) while the test runs.
class LoggedBuilderFixture : public BuilderFixture {
 protected:
  void SetUp() override {
    BuilderFixture::SetUp();
    testing::internal::CaptureStderr();
    gVemoLog.SetCallback(&log_);
  }
  void TearDown() override {
    gVemoLog.SetCallback(nullptr);
    testing::internal::GetCapturedStderr();
    BuilderFixture::TearDown();
  }
  RecordingCallback log_;
};

// With the temporary data cache and resource manager of CacheFolderFixture.
template <FrameOptions kOptions = FrameOptions{.clearDataCache = false}>
class CacheBuilderFixture : public CacheFolderFixture {
 protected:
  void SetUp() override {
    CacheFolderFixture::SetUp();
    frame_.Begin(&rm_, kOptions);
  }
  void TearDown() override {
    frame_.End();
    CacheFolderFixture::TearDown();
  }
  FrameSetup frame_;
};

// A block written to the data cache at a frame's end is found again by its
// key in the next frame (mapped, byte for byte, with no leaf placed), and
// other options are another key.
class BlockCacheFixture : public CacheBuilderFixture<> {
 protected:
  // Returns the stored block; empty when a step failed (the failure is
  // reported).
  template <class Builder, class Options, class Chain>
  std::vector<uint8_t> ExpectStoredBlockFound(const Options& o, const Options& other, const Chain* chain) {
    int32_t level = -1;
    std::vector<uint8_t> stored;
    {
      Builder b(o);
      ResourceEntry* e = b.BuildGeometry(chain, 2, &level, nullptr);
      EXPECT_EQ(level, 0);
      if (!e) {
        ADD_FAILURE() << "no block built";
        return {};
      }
      EXPECT_EQ(e->mapped, 0);
      stored.assign(static_cast<const uint8_t*>(e->data), static_cast<const uint8_t*>(e->data) + e->size);
    }
    EXPECT_EQ(rm_.WriteCacheFiles(1, false), 0);
    rm_.DestroyAll();
    Rescan();
    Builder b(o);
    ResourceEntry* e = b.BuildGeometry(chain, 2, &level, nullptr);
    EXPECT_EQ(level, 0);
    if (!e) {
      ADD_FAILURE() << "stored block not found";
      return {};
    }
    EXPECT_EQ(e->mapped, 1) << "built again";
    EXPECT_EQ(b.stats.ItemsInLeaves, 0);
    EXPECT_TRUE(e->size == stored.size() && std::memcmp(e->data, stored.data(), stored.size()) == 0);
    Builder b2(other);
    ResourceEntry* e2 = b2.BuildGeometry(chain, 2, &level, nullptr);
    EXPECT_TRUE(e2 && e2->mapped == 0) << "other options found the same block";
    rm_.DestroyAll();
    return stored;
  }
};

}  // namespace buildtest
