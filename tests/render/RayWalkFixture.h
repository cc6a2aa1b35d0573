#pragma once
// What the tests of walks along a ray (shadow rays, emitter rays) share: a
// workspace with every lane live, a material call frame over a sampler,
// and small scenes of square sheets and spheres, each built into one tree.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "tests/render/HitSceneSupport.h"

namespace raywalk {

// A square sheet in the plane z, front facing +z, split along x = y.
inline std::vector<hitscene::TriangleSpec> Sheet(float z, float half) {
  hitscene::TriangleSpec a, b;
  a.p[0] = {-half, -half, z}, a.p[1] = {half, -half, z}, a.p[2] = {half, half, z};
  b.p[0] = {-half, -half, z}, b.p[1] = {half, half, z}, b.p[2] = {-half, half, z};
  for (int k = 0; k < 3; ++k) a.n[k] = b.n[k] = {0, 0, 1};
  return {a, b};
}

class RayWalkTest : public ::testing::Test {
 protected:
  explicit RayWalkTest(float sheetHalf) : sheetHalf_(sheetHalf) {}

  void SetUp() override {
    NewScene();
    ws_ = CreateThreadWorkspace(nullptr);
    ASSERT_NE(ws_, nullptr);
    ws_->maxEventsGI = 4;
    ws_->maxVolumetricScatter = 8;
    ws_->defaultSegmentLength = 1e30f;
    for (int32_t& l : ws_->laneMask) l = -1;
    std::memset(static_cast<void*>(&frame_), 0, sizeof(frame_));
    frame_.lanes = &lanes_;
    frame_.sampler = &sampler_;
    for (int32_t& l : frame_.laneMask) l = -1;
    traversal_.Reset(0);
  }
  void TearDown() override {
    DestroyThreadWorkspace(ws_);
    scene_.reset();
  }

  // A fresh scene (each builds one tree); the frame state is the scene's.
  void NewScene() {
    meshes_.clear();
    particles_.clear();
    scene_.reset();
    scene_ = std::make_unique<hitscene::HitScene>();
    gFrame.Metric = 1.0f;
    for (float& c : gFrame.BackgroundColor) c = 0.0f;
    tree_ = nullptr;
  }
  template <class F>
  F* Material(int32_t id, F* feature) {
    EXPECT_TRUE(scene_->Library().SetFeature(id, feature));
    return feature;
  }
  void AddSheet(float z, int32_t material) {
    meshes_.push_back(std::make_unique<hitscene::TriangleMesh>(Sheet(z, sheetHalf_), 0, kIdentityMatrix3x4, material,
                                                               int32_t(meshes_.size()) + 1));
    ASSERT_TRUE(scene_->Add(*meshes_.back()));
  }
  void AddSphere(const hitscene::Vec3& centre, float radius, int32_t material) {
    particles_.push_back(std::make_unique<hitscene::ParticleSet>(
        std::vector<SphereParticle>{SphereParticle{{centre[0], centre[1], centre[2]}, radius, {0, 0, 0}, material}},
        kIdentityMatrix3x4, 100 + int32_t(particles_.size())));
    ASSERT_TRUE(scene_->Add(*particles_.back()));
  }
  const void* Build() {
    tree_ = scene_->Build();
    EXPECT_NE(tree_, nullptr);
    return tree_;
  }

  PathState& Path() { return ws_->pathRecords[0]; }
  PathResult& Result() { return ws_->results[0]; }

  float sheetHalf_;
  std::unique_ptr<hitscene::HitScene> scene_;
  std::vector<std::unique_ptr<hitscene::TriangleMesh>> meshes_;
  std::vector<std::unique_ptr<hitscene::ParticleSet>> particles_;
  const void* tree_ = nullptr;
  ThreadWorkspace* ws_ = nullptr;
  BsdfQuery frame_;
  PathLanes lanes_;
  PathSampler sampler_;
  TraversalContext traversal_;
};

}  // namespace raywalk
