#pragma once
// The light record that hosts hand the renderer. Its description is owned by
// the light code; here it is the kind word and an opaque body, with the
// defaults that every new record starts from.
#include <cstdint>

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
VEMO_LAYOUT_END
