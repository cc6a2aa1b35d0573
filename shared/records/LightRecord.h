#pragma once
// The light record that hosts hand the renderer. Its description is owned by
// the light code; here it is the kind word and an opaque body, with the
// defaults that every new record starts from.
#include <cstdint>

#include "shared/memory/PoolHeapObject.h"
#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

constexpr int32_t kLightKindUnset = 0x7FFFFFFF;

// The light description: the light kind, then the members of that kind.
struct LightDesc {
  int32_t Kind;  // kLightKindUnset when unset
  uint8_t Body[7980];
};

// The record. Release deletes the object on its creator's heap.
class bridgeLight {
 public:
  // A cleared body with the description's defaults, light id -1, no ops and
  // the main camera as oracle.
  bridgeLight();
  virtual void Release();
  virtual ~bridgeLight();

  uint8_t CreatorData[8] = {};  // belongs to the creating side
  TrackOpRecord* TransformOps = nullptr;
  uint32_t NumTransformOps = 0;  // UNTRUSTED count of TransformOps
  int32_t LightId = -1;          // -1 unset
  int32_t OracleCamera = 0;      // 0 the main camera
  char16_t Name[64] = {};
  char16_t SecondName[64] = {};
  uint8_t Reserved292[12] = {};
  LightDesc Desc{};
  uint8_t Reserved8288[16] = {};
};

// Defaults of a description that the caller has cleared.
void InitLightDesc(LightDesc& desc);

// The core's own light record, on the global pool (new gives null when the
// pool refuses). It owns its op array, which comes from AllocTrackOpArray.
class TempLight final : public bridgeLight, public PoolHeapObject {
 public:
  TempLight() = default;
  TempLight(const TempLight&) = delete;
  TempLight& operator=(const TempLight&) = delete;
  // Frees the op array.
  ~TempLight() override;
};

// Bytes of the description common to all kinds (all of kind 5).
constexpr uint32_t kLightDescBaseLength = 1616;

// Bytes of the description that a kind covers; 0 for a kind without a
// stored form (7, 10, 11 and unknown kinds).
constexpr uint32_t LightDescLength(int32_t kind) {
  switch (kind) {
    case 1: return 3284;
    case 2: return 3288;
    case 3: return 3424;
    case 4: return 1740;
    case 5: return kLightDescBaseLength;
    case 6: return 3416;
    case 8: return 4608;
    case 9: return 1856;
    default: return 0;
  }
}

// Description copies: each copies its kind's part (LightDescLength) member by
// member, nothing beyond it. Kind 5 is the base.
LightDesc& CopyLightDescBase(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind1(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind2(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind3(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind4(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind6(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind8(LightDesc& dst, const LightDesc& src);
LightDesc& CopyLightDescKind9(LightDesc& dst, const LightDesc& src);

VEMO_CHECK_SIZE(LightDesc, 7984);

VEMO_LAYOUT_BEGIN
VEMO_CHECK_SIZE(bridgeLight, 8304);
VEMO_CHECK_OFFSET(bridgeLight, CreatorData, 8);
VEMO_CHECK_OFFSET(bridgeLight, TransformOps, 16);
VEMO_CHECK_OFFSET(bridgeLight, NumTransformOps, 24);
VEMO_CHECK_OFFSET(bridgeLight, LightId, 28);
VEMO_CHECK_OFFSET(bridgeLight, OracleCamera, 32);
VEMO_CHECK_OFFSET(bridgeLight, Name, 36);
VEMO_CHECK_OFFSET(bridgeLight, SecondName, 164);
VEMO_CHECK_OFFSET(bridgeLight, Desc, 304);
VEMO_CHECK_OFFSET(bridgeLight, Reserved8288, 8288);
VEMO_CHECK_SIZE(TempLight, 8304);
VEMO_LAYOUT_END
