#pragma once
// A material feature for tests that need one in the library without the
// machinery of a real one: static lobe flags of the test's choosing, the
// answers of a feature that neither scatters nor emits, and plain heap
// memory (tests make it with new; the library's last release deletes it).
#include <cstdint>

#include "VemoTracer/materials/MaterialLib.h"

class FakeFeature : public MaterialFeatureBase {
 public:
  explicit FakeFeature(uint32_t flags = 0) : flags_(flags) {}
  iBSDF* DeleteSelf(int32_t) const override {
    delete this;
    return nullptr;
  }
  MaterialTypeCode GetTypeCode() const override { return MaterialTypeCode::None; }
  uint32_t GetStaticLobeFlags() const override { return flags_; }

 protected:
  ~FakeFeature() override = default;
  uint32_t flags_;
};
