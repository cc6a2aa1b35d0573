#include "VemoTracer/scene/VemoSceneTempStorage.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/Utf.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/SettingsHelpers.h"
#include "shared/records/TexmapRecord.h"

namespace {

constexpr size_t kLongestName = VemoSceneTempStorage::kNameUnits - 1;
const char16_t kEmpty[1] = {u'\0'};

uint64_t NameKey(const char16_t* name) {
  const size_t n = platform::Utf16Length(name);
  return CityHash64(reinterpret_cast<const char*>(name), n * 2);
}

uint64_t IdKey(int32_t id) { return uint64_t(int64_t(id)); }

uint64_t ObjectKey(uint64_t key) {
  uint8_t bytes[8];
  std::memcpy(bytes, &key, 8);
  return CityHash64(reinterpret_cast<const char*>(bytes), 8);
}

// A record and its copy of a whole map or material behind it.
template <class Copy>
struct CopyRecord {
  VemoSceneTempStorage::BaseRecord base;
  Copy copy;
};

}  // namespace

VemoSceneTempStorage::VemoSceneTempStorage() {
  ClearSettingsCurves(settings);
  InitRenderSettings(settings);
  names_.Init();
  ids_.Init();
}

VemoSceneTempStorage::~VemoSceneTempStorage() {
  for (BaseRecord* r = records_; r;) {
    BaseRecord* next = r->next;
    PoolFreeIfAny(r);
    r = next;
  }
  names_.Release();
  ids_.Release();
  delete mainCamera_;
}

bool VemoSceneTempStorage::KeepMainCamera(const bridgeCamera& camera) {
  delete mainCamera_;
  mainCamera_ = new TempCamera(camera);
  return mainCamera_ != nullptr;
}

VemoSceneTempStorage::BaseRecord* VemoSceneTempStorage::Make(Kind kind, uint64_t bytes, uint64_t key, int32_t id,
                                                             const char16_t* name, bool* indexed) {
  *indexed = false;
  if (!name || !name[0]) return nullptr;
  auto* r = static_cast<BaseRecord*>(PoolAllocGlobal(bytes, 1));
  if (!r) return nullptr;
  r->next = records_;
  records_ = r;
  r->kind = kind;
  r->key = key;
  r->id = id;
  const size_t n = platform::Utf16LengthBounded(name, kNameUnits);
  std::memcpy(r->name, name, std::min(n, kLongestName) * 2);
  r->name[std::min(n, kLongestName)] = u'\0';
  // A name longer than the field stays cut, in neither index.
  if (n > kLongestName) return r;
  const bool byName = names_.Insert(NameKey(r->name), r);
  const bool byId = ids_.Insert(kind == kObject ? ObjectKey(key) : IdKey(id), r);
  *indexed = byName && byId;
  return r;
}

bool VemoSceneTempStorage::AddTexture(int32_t id, const char16_t* name) {
  bool indexed;
  Make(kTexture, sizeof(BaseRecord), 0, id, name, &indexed);
  return indexed;
}

bool VemoSceneTempStorage::AddObject(uint64_t key, const char16_t* name) {
  if (key == 0) return false;
  bool indexed;
  Make(kObject, sizeof(BaseRecord), key, -1, name, &indexed);
  return indexed;
}

bool VemoSceneTempStorage::AddTexmap(const TexmapRecord& record) {
  // The record's name field may lack its terminator: read within it.
  char16_t name[kNameUnits + 1] = {};
  std::memcpy(name, record.Name, sizeof(char16_t) * std::min<size_t>(kNameUnits, sizeof(record.Name) / 2));
  bool indexed;
  BaseRecord* r = Make(kTexmap, sizeof(CopyRecord<TexmapRecord>), 0, record.id, name, &indexed);
  if (r && indexed) std::memcpy(static_cast<void*>(&reinterpret_cast<CopyRecord<TexmapRecord>*>(r)->copy), &record,
                                sizeof(TexmapRecord));
  return indexed;
}

bool VemoSceneTempStorage::AddMaterial(const MaterialRecord& record) {
  char16_t name[kNameUnits + 1] = {};
  std::memcpy(name, record.Name, sizeof(char16_t) * kNameUnits);
  bool indexed;
  BaseRecord* r = Make(kMaterial, sizeof(CopyRecord<MaterialRecord>), 0, record.id, name, &indexed);
  if (r && indexed) std::memcpy(static_cast<void*>(&reinterpret_cast<CopyRecord<MaterialRecord>*>(r)->copy), &record,
                                sizeof(MaterialRecord));
  return indexed;
}

const TexmapRecord* VemoSceneTempStorage::TexmapCopy(const BaseRecord& r) {
  return r.kind == kTexmap ? &reinterpret_cast<const CopyRecord<TexmapRecord>*>(&r)->copy : nullptr;
}

const MaterialRecord* VemoSceneTempStorage::MaterialCopy(const BaseRecord& r) {
  return r.kind == kMaterial ? &reinterpret_cast<const CopyRecord<MaterialRecord>*>(&r)->copy : nullptr;
}

const VemoSceneTempStorage::BaseRecord* VemoSceneTempStorage::FindByName(Kind kind, const char16_t* name) const {
  if (!name || !name[0]) return nullptr;
  const uint64_t key = NameKey(name);
  for (const HashBucketNode* n = names_.Find(key); n; n = HashBucketTable::FindNext(n)) {
    const auto* r = static_cast<const BaseRecord*>(n->value);
    if (r->kind == kind && EqualNamesNoCase(r->name, name)) return r;
  }
  return nullptr;
}

int32_t VemoSceneTempStorage::IdFor(Kind kind, const char16_t* name) const {
  const BaseRecord* r = FindByName(kind, name);
  return r ? r->id : -1;
}

const char16_t* VemoSceneTempStorage::NameOf(Kind kind, int32_t id) const {
  if (id == -1) return kEmpty;
  for (const HashBucketNode* n = ids_.Find(IdKey(id)); n; n = HashBucketTable::FindNext(n)) {
    const auto* r = static_cast<const BaseRecord*>(n->value);
    if (r->kind == kind && r->id == id) return r->name;
  }
  return kEmpty;
}

uint64_t VemoSceneTempStorage::ObjectByName(const char16_t* name) {
  const BaseRecord* r = FindByName(kObject, name);
  return r ? r->key : 0;
}

const char16_t* VemoSceneTempStorage::ObjectNameOf(uint64_t key) {
  if (key == 0) return kEmpty;
  for (const HashBucketNode* n = ids_.Find(ObjectKey(key)); n; n = HashBucketTable::FindNext(n)) {
    const auto* r = static_cast<const BaseRecord*>(n->value);
    if (r->kind == kObject && r->key == key) return r->name;
  }
  return kEmpty;
}

void MakeUniqueName(IVemoNameInterface& store, VemoSceneTempStorage::Kind kind, const char16_t* name,
                    char16_t out[VemoSceneTempStorage::kNameUnits]) {
  auto idFor = [&](const char16_t* n) {
    switch (kind) {
      case VemoSceneTempStorage::kTexmap: return store.TexmapIdFor(n);
      case VemoSceneTempStorage::kMaterial: return store.MaterialIdFor(n);
      default: return store.TextureIdFor(n);
    }
  };
  const std::u16string base(name, platform::Utf16LengthBounded(name, kLongestName));
  auto write = [out](const std::u16string& s) {
    const size_t n = std::min(s.size(), kLongestName);
    for (size_t i = 0; i < n; ++i) out[i] = s[i];
    out[n] = u'\0';
  };
  write(base);
  if (base.empty() || idFor(out) == -1) return;
  for (uint32_t i = 1;; ++i) {
    const std::string digits = std::to_string(i);
    const std::u16string suffix = u"[" + std::u16string(digits.begin(), digits.end()) + u"]";
    // The base gives way so that the number always fits: a long name never
    // turns back into itself.
    size_t keep = std::min(base.size(), kLongestName - suffix.size());
    if (keep > 0 && keep < base.size() && base[keep - 1] >= 0xD800 && base[keep - 1] <= 0xDBFF) --keep;
    write(base.substr(0, keep) + suffix);
    if (idFor(out) == -1) return;
  }
}
