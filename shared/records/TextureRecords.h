#pragma once
// The two texture records that hosts hand the renderer: a texture from a file
// and a texture from the caller's pixels. Fields marked UNTRUSTED come from a
// host or a scene file and are checked before use.
#include <cstdint>

#include "shared/records/Layout.h"

// Pixel-type codes run from 0 to kTexturePixelTypeCount - 1; the texture
// code names them.
constexpr int32_t kTexturePixelTypeCount = 12;

constexpr bool IsValidTexturePixelType(int32_t type) {
  return type >= 0 && type < kTexturePixelTypeCount;
}

struct FileTextureRecord {
  char16_t Path[384];  // zero-terminated
  char16_t Name[64];   // zero-terminated
  int32_t LoadFlags;   // TextureLoadFlags
  float Gamma;         // gamma word
  int32_t TextureId;   // UNTRUSTED: index in the texture library, -1 none
};

struct MemoryTextureRecord {
  char16_t Name[64];  // zero-terminated
  int32_t LoadFlags;  // TextureLoadFlags
  float Gamma;        // gamma word, -1.0 when none
  int32_t Width;      // UNTRUSTED
  int32_t Height;     // UNTRUSTED
  int32_t TextureId;  // UNTRUSTED: index in the texture library, -1 none
  int32_t StorageType;  // requested storage pixel type; carried, not used
  int32_t PixelType;    // UNTRUSTED: pixel type of Pixels
  uint32_t Reserved;
  // UNTRUSTED: Width x Height texels of PixelType, row after row.
  const void* Pixels;
};

VEMO_CHECK_SIZE(FileTextureRecord, 908);
VEMO_CHECK_OFFSET(FileTextureRecord, Name, 768);
VEMO_CHECK_OFFSET(FileTextureRecord, LoadFlags, 896);
VEMO_CHECK_OFFSET(FileTextureRecord, Gamma, 900);
VEMO_CHECK_OFFSET(FileTextureRecord, TextureId, 904);

VEMO_CHECK_SIZE(MemoryTextureRecord, 168);
VEMO_CHECK_OFFSET(MemoryTextureRecord, LoadFlags, 128);
VEMO_CHECK_OFFSET(MemoryTextureRecord, Gamma, 132);
VEMO_CHECK_OFFSET(MemoryTextureRecord, Width, 136);
VEMO_CHECK_OFFSET(MemoryTextureRecord, Height, 140);
VEMO_CHECK_OFFSET(MemoryTextureRecord, TextureId, 144);
VEMO_CHECK_OFFSET(MemoryTextureRecord, StorageType, 148);
VEMO_CHECK_OFFSET(MemoryTextureRecord, PixelType, 152);
VEMO_CHECK_OFFSET(MemoryTextureRecord, Pixels, 160);
