#pragma once
// The scene tree resource as traversal and the frame read it: a 128-byte
// header, the 64-byte units of the tree (wide float nodes, then the scene
// leaves), and the instance table through which a tree taken back from the
// data cache finds its geometry resources and light keys again.
#include <cstdint>

#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

struct LightKeyPair;
struct ResourceEntry;

struct SceneTreeHeader {
  float BoundsMin[4];  // fourth: the sum of the item weights
  float BoundsMax[4];  // fourth: spare
  uint64_t TotalSize;
  uint64_t NodeOffset;  // E: unit u lies at E + 64 u
  uint64_t InstanceOffset;
  uint32_t LeafStart;
  uint32_t FourChildStart;
  uint32_t RootUnit;
  int32_t TreeType;
  uint8_t Zero[56];
};
VEMO_CHECK_SIZE(SceneTreeHeader, 128);
VEMO_CHECK_OFFSET(SceneTreeHeader, TotalSize, 32);
VEMO_CHECK_OFFSET(SceneTreeHeader, NodeOffset, 40);
VEMO_CHECK_OFFSET(SceneTreeHeader, InstanceOffset, 48);
VEMO_CHECK_OFFSET(SceneTreeHeader, LeafStart, 56);
VEMO_CHECK_OFFSET(SceneTreeHeader, FourChildStart, 60);
VEMO_CHECK_OFFSET(SceneTreeHeader, RootUnit, 64);
VEMO_CHECK_OFFSET(SceneTreeHeader, TreeType, 68);

// Kind byte bits of an emitter record: the leaf stands for a light.
inline constexpr uint8_t kSceneEmitterBits = 0x06;

// The first 16 bytes of both leaf forms. An emitter leaf holds its light
// index (-1 until resolved) and light key where others hold the geometry.
struct SceneLeafHead {
  uint8_t SliceCount;  // 0 in a compact leaf
  uint8_t Kind;
  uint16_t OverrideOffset;  // from the leaf start; 0 without an override block
  int32_t ObjectId;
  union {
    ResourceEntry* Geometry;
    struct {
      int32_t LightIndex;
      int32_t LightKey;
    } Light;
  };
};
VEMO_CHECK_SIZE(SceneLeafHead, 16);

// A leaf of at most one slice whose world-to-object transform is static.
struct SceneCompactLeaf {
  SceneLeafHead Head;
  float Transform[3][4];
};
VEMO_CHECK_SIZE(SceneCompactLeaf, 64);

// Full leaf: the head, the end time of every slice padded with the shutter
// close time to a multiple of eight, per slice (min x, y, z, 1) and
// (max x, y, z, 1), the transform track, then the override block.
inline constexpr uint64_t SceneFullLeafTimesBytes(uint32_t slices) { return 4ull * ((slices + 7u) & ~7u); }

struct SceneOverrideBlock {
  int32_t RenderId;
  int32_t MeshValue;
  int32_t SecondValue;
  uint32_t GroupNameHash;
  uint32_t NameHash;
  uint32_t Settings[6];
};
VEMO_CHECK_SIZE(SceneOverrideBlock, 44);

struct SceneInstanceEntry {
  Hash128 GeometryKey;  // zero for an emitter
  int64_t Position;     // byte offset of the leaf + 4 (the pointer lies 4 further); -1 for an emitter
  int32_t ObjectId;     // -1 for an emitter
  int32_t OldLightKey;
  int32_t NewLightKey;  // the leaf's unit
  uint32_t Zero;
};
VEMO_CHECK_SIZE(SceneInstanceEntry, 40);
VEMO_CHECK_OFFSET(SceneInstanceEntry, Position, 16);
VEMO_CHECK_OFFSET(SceneInstanceEntry, OldLightKey, 28);

// A 32-bit count and 4 zero bytes, then the entries.
inline constexpr uint64_t kSceneInstanceTableHead = 8;
inline constexpr uint64_t SceneInstanceTableBytes(uint64_t count) {
  return kSceneInstanceTableHead + count * sizeof(SceneInstanceEntry);
}

struct SceneTree {
  // Fills the light index of every emitter leaf below the unit from the
  // render state's key pairs.
  static void ResolveLightIndices(SceneTreeHeader* tree, uint32_t unit);
  // The same with explicit pairs (sorted by key, unsigned).
  static void ResolveLightIndices(SceneTreeHeader* tree, uint32_t unit, const LightKeyPair* pairs, uint32_t count);
  // The light index of the key among the pairs; -1 when no pair has it.
  static int32_t FindLightIndex(const LightKeyPair* pairs, uint32_t count, uint32_t key);
  // Whether a resource of `size` bytes is a tree that traversal, light
  // resolution and the cache's pointer patching can use (a tree from the
  // cache is outside input): the header and the instance table fit, every
  // node and leaf reached from the root lies within the units, is reached
  // once and fits the traversal stack, and the entries name exactly the
  // leaves that are no lights. Linear in the size.
  static bool IsSound(const void* tree, uint64_t size);
};
