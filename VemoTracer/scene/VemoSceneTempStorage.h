#pragma once
// The export's name store: the name and id of every texture, map and
// material and the name and key of every scene object a host hands in
// during an export frame, copies of the map and material records, and the
// unique names the export gives textures, maps and materials.
#include <cstdint>

#include "shared/interfaces/IVemoNameInterface.h"
#include "shared/memory/HashBucketTable.h"
#include "shared/records/RenderSettings.h"

struct MaterialRecord;
struct TexmapRecord;
class bridgeCamera;
class TempCamera;

class VemoSceneTempStorage final : public IVemoNameInterface {
 public:
  enum Kind : int32_t { kTexture = 0, kTexmap = 1, kMaterial = 2, kObject = 3 };
  static constexpr int kNameUnits = 64;

  struct BaseRecord {
    BaseRecord* next;
    uint64_t key;
    int32_t id;
    int32_t kind;
    char16_t name[kNameUnits];
  };

  VemoSceneTempStorage();
  ~VemoSceneTempStorage() override;
  VemoSceneTempStorage(const VemoSceneTempStorage&) = delete;
  VemoSceneTempStorage& operator=(const VemoSceneTempStorage&) = delete;

  // True only when the record went into both indexes. A null or empty name
  // (and object key 0) is refused; a name of more than 63 characters is
  // kept cut but found by no lookup.
  bool AddTexture(int32_t id, const char16_t* name);
  bool AddTexmap(const TexmapRecord& record);
  bool AddMaterial(const MaterialRecord& record);
  bool AddObject(uint64_t key, const char16_t* name);

  // The stored copy of a map or material, by the record of the store.
  static const TexmapRecord* TexmapCopy(const BaseRecord& r);
  static const MaterialRecord* MaterialCopy(const BaseRecord& r);
  const BaseRecord* Records() const { return records_; }  // newest first

  int32_t TextureIdFor(const char16_t* name) override { return IdFor(kTexture, name); }
  const char16_t* TextureNameOf(int32_t id) override { return NameOf(kTexture, id); }
  int32_t TexmapIdFor(const char16_t* name) override { return IdFor(kTexmap, name); }
  const char16_t* TexmapNameOf(int32_t id) override { return NameOf(kTexmap, id); }
  int32_t MaterialIdFor(const char16_t* name) override { return IdFor(kMaterial, name); }
  const char16_t* MaterialNameOf(int32_t id) override { return NameOf(kMaterial, id); }
  uint64_t ObjectByName(const char16_t* name) override;
  const char16_t* ObjectNameOf(uint64_t key) override;

  // The frame's settings, for the settings description.
  RenderSettings settings;

  // A copy of the main camera, for the main camera's description; a later
  // main camera replaces it. False when the copy could not be made.
  bool KeepMainCamera(const bridgeCamera& camera);
  const TempCamera* MainCamera() const { return mainCamera_; }

 private:
  BaseRecord* Make(Kind kind, uint64_t bytes, uint64_t key, int32_t id, const char16_t* name, bool* indexed);
  const BaseRecord* FindByName(Kind kind, const char16_t* name) const;
  int32_t IdFor(Kind kind, const char16_t* name) const;
  const char16_t* NameOf(Kind kind, int32_t id) const;

  HashBucketTable names_;
  HashBucketTable ids_;
  BaseRecord* records_ = nullptr;
  TempCamera* mainCamera_ = nullptr;
};

// A name unique among the store's names of the kind (texture, map or
// material): the name itself when it is free, else "name[i]" for the first
// free i = 1, 2, ..., the base name cut so that the whole stays within 63
// characters. Written into out (64 units, terminated).
void MakeUniqueName(IVemoNameInterface& store, VemoSceneTempStorage::Kind kind, const char16_t* name,
                    char16_t out[VemoSceneTempStorage::kNameUnits]);
