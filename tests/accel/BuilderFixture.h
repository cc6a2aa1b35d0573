#pragma once
// Test fixtures around buildtest::FrameSetup: the frame state is set after
// the base fixture's SetUp and restored before its TearDown.
#include <gtest/gtest.h>

#include "VemoTracer/scene/ResourceManager.h"
#include "tests/accel/BuilderTestSupport.h"
#include "VemoTracer/scene/VemoBaseLog.h"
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

}  // namespace buildtest
