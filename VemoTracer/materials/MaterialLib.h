#pragma once
// The registry of material features and maps. Until the material features
// themselves exist it holds whatever features it is given, by material id,
// and answers the library's default feature for every other id.
#include <cstdint>

#include "VemoTracer/materials/MediumQuery.h"

struct MediaContext;
struct MediumCrossing;

// The part of a material feature that does not depend on a hit.
class iBSDF {
 public:
  static constexpr uint32_t kLobeEmits = 0x2;
  static constexpr uint32_t kLobeEmitsTwoSided = 0x8;
  static constexpr uint32_t kLobeMediumEmission = 0x40;

  virtual ~iBSDF() = default;
  virtual uint32_t GetStaticLobeFlags() const { return 0; }
  // Fills 32 bytes and returns `out`.
  virtual void* GetEmitterRecord(void* out) const;
  virtual uint8_t GetEmitterFlag() const { return 0; }

  // Factor on the majorant that trackers of this medium use (they take at
  // least 1).
  virtual float GetSamplingQuality() const { return 1.0f; }
  // The medium at the query point of the context: the position of its
  // shading point, in the medium's local space.
  virtual void QueryMedium(const MediaContext& context, MediumQueryCode code, MediumSample& out) const;
  // Called when a ray crosses the feature's surface. A feature that bounds a
  // medium enters or leaves it on the crossing's stack and answers true.
  virtual bool TestShadowPass(MediumCrossing& crossing) const;
};

class TracerMaterialLibrary {
 public:
  TracerMaterialLibrary();
  ~TracerMaterialLibrary();
  TracerMaterialLibrary(const TracerMaterialLibrary&) = delete;
  TracerMaterialLibrary& operator=(const TracerMaterialLibrary&) = delete;

  // The feature under the id, or the default feature.
  const iBSDF* GetMaterial(int32_t id) const;
  // Takes the feature under the id (replacing and deleting an earlier one);
  // false when the table cannot grow, in which case the feature is deleted.
  bool SetFeature(int32_t id, iBSDF* feature);
  // Releases every material and map.
  void Clear();

 private:
  struct Slot {
    int32_t id;
    iBSDF* feature;
  };
  iBSDF default_;
  Slot* slots_ = nullptr;  // sorted by id
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

extern TracerMaterialLibrary* gMaterialLibrary;
