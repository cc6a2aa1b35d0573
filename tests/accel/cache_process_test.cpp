// A block written to the data cache at the end of one process's frame is
// found by its key in another process, which then builds nothing.
//
// The parent test runs this binary again with a filter for the child side,
// and hands it the cache folder and the block's hash through the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/Process.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/scene/CacheFolderFixture.h"

namespace {

constexpr const char* kRootVar = "VEMO_TEST_CHILD_CACHE_ROOT";
constexpr const char* kHashVar = "VEMO_TEST_CHILD_BLOCK_HASH";

// The same chain in every process: a fixed seed, two motion slices.
struct ParticleChain {
  bridgeSprMesh mesh;
  buildtest::SprTestSlice slices[2];
  std::vector<SphereParticle> data[2];
  ParticleChain() {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f), r(0.01f, 0.2f);
    for (int s = 0; s < 2; ++s) {
      data[s].resize(3000);
      for (size_t i = 0; i < data[s].size(); ++i) {
        SphereParticle& p = data[s][i];
        for (int k = 0; k < 3; ++k) p.position[k] = s ? data[0][i].position[k] + 0.1f : u(rng);
        p.radius = s ? data[0][i].radius : r(rng);
        p.materialId = 2;
      }
      slices[s].particles = data[s].data();
      slices[s].particleBytes = data[s].size() * sizeof(SphereParticle);
      slices[s].time0 = s ? 0.5f : 0.0f;
      slices[s].time1 = s ? 1.0f : 0.5f;
      slices[s].next = s ? nullptr : &slices[1];
    }
    mesh.timeSlices = &slices[0];
    mesh.numParticles = int32_t(data[0].size());
    mesh.objectId = 7;
    mesh.geometryId = 3;
  }
};

std::string HashText(const ResourceEntry* e) {
  const Hash128 h = CityHash128(e->data, e->size);
  char text[40];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(h.first),
                static_cast<unsigned long long>(h.second));
  return text;
}

class CacheProcess : public buildtest::CacheBuilderFixture<> {
 protected:
  // Builds the chain through the full entry, as a frame would.
  ResourceEntry* BuildParticles(int32_t* level) {
    SceneBspOptionsSet set;
    InitQualityPreset(set, 0, 2);
    return BuildMeshBsp_SlicedSprMesh(set.Particle, &models_, &masters_, &chain_.mesh, 4, level, nullptr);
  }
  ParticleChain chain_;
  ModelList models_;
  MasterTable masters_;
};

TEST_F(CacheProcess, SecondProcessFindsTheStoredBlock) {
  int32_t level = -1;
  ResourceEntry* e = BuildParticles(&level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mapped, 0);
  const std::string hash = HashText(e);
  ASSERT_EQ(rm_.WriteCacheFiles(2, false), 0);
  models_.Clear();
  masters_.Clear();
  rm_.DestroyAll();

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  setenv(kRootVar, root_.c_str(), 1);
  setenv(kHashVar, hash.c_str(), 1);
  platform::ChildProcess child;
  const int spawned = child.Spawn(self, {"--gtest_filter=CacheProcess.ChildSide"});
  unsetenv(kRootVar);
  unsetenv(kHashVar);
  ASSERT_EQ(spawned, 0);
  ASSERT_TRUE(child.Wait(120.0));
  EXPECT_EQ(child.ExitCode(), 0);
}

// Runs only when started by the test above.
TEST_F(CacheProcess, ChildSide) {
  const char* root = std::getenv(kRootVar);
  const char* hash = std::getenv(kHashVar);
  if (!root || !hash) GTEST_SKIP() << "started by SecondProcessFindsTheStoredBlock";
  std::filesystem::remove_all(root_);
  root_ = root;  // the parent removes it
  Rescan();
  int32_t level = -1;
  ResourceEntry* e = BuildParticles(&level);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mapped, 1) << "the block was built again";
  EXPECT_EQ(HashText(e), hash);
  models_.Clear();
  masters_.Clear();
  root_ = platform::TempFolder() + "vemo-child-unused";
}

}  // namespace
