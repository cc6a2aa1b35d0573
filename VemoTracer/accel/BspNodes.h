#pragma once
// The 64-byte units of a built tree: the wide node layouts that traversal
// reads, byte for byte, and the kind numbers of the in-memory build nodes.
#include <cstddef>
#include <cstdint>

#include "shared/records/Layout.h"

inline constexpr uint32_t kBspUnitBytes = 64;

// Kind numbers of build records; the output does not store them.
enum class BspNodeKind : int32_t {
  Leaf = 0,
  SceneLeaf = 1,  // a leaf the scene builder places in a pass of its own
  TwoChild = 100,
  Wide4Half = 101,
  Wide8Half = 102,
  Wide4Float = 103,
  Wide8Float = 104,
  Wide4Byte = 105,
  Wide8Byte = 106,
};

// The kind's number, for ordering and for the option slots.
constexpr int32_t BspKindIndex(BspNodeKind kind) { return static_cast<int32_t>(kind); }

// Leaves (of any builder) sort below the interior kinds.
constexpr bool BspIsInteriorKind(BspNodeKind kind) { return BspKindIndex(kind) >= BspKindIndex(BspNodeKind::TwoChild); }
constexpr bool BspIsWideKind(BspNodeKind kind) {
  return BspKindIndex(kind) >= BspKindIndex(BspNodeKind::Wide4Half) &&
         BspKindIndex(kind) <= BspKindIndex(BspNodeKind::Wide8Byte);
}
// Child slots of a wide kind; 0 for anything else.
constexpr int32_t BspChildCountOfKind(BspNodeKind kind) {
  return (kind == BspNodeKind::Wide8Half || kind == BspNodeKind::Wide8Float || kind == BspNodeKind::Wide8Byte)   ? 8
         : (kind == BspNodeKind::Wide4Half || kind == BspNodeKind::Wide4Float || kind == BspNodeKind::Wide4Byte) ? 4
                                                                                                               : 0;
}
// Units a node of a wide kind occupies.
constexpr uint32_t BspUnitsOfKind(BspNodeKind kind) {
  return kind == BspNodeKind::Wide8Float                                       ? 4
         : (kind == BspNodeKind::Wide8Half || kind == BspNodeKind::Wide4Float) ? 2
                                                                              : 1;
}

// Kind 103: empty slots hold the zero box and child 0.
struct Wide4Float {
  float MinX[4], MaxX[4], MinY[4], MaxY[4], MinZ[4], MaxZ[4];
  uint32_t Child[4];
  uint8_t Zero[16];
};
VEMO_CHECK_SIZE(Wide4Float, 128);
VEMO_CHECK_OFFSET(Wide4Float, MaxX, 16);
VEMO_CHECK_OFFSET(Wide4Float, MinZ, 64);
VEMO_CHECK_OFFSET(Wide4Float, Child, 96);

// Kind 104.
struct Wide8Float {
  float MinX[8], MaxX[8], MinY[8], MaxY[8], MinZ[8], MaxZ[8];
  uint32_t Child[8];
  uint8_t Zero[32];
};
VEMO_CHECK_SIZE(Wide8Float, 256);
VEMO_CHECK_OFFSET(Wide8Float, MaxX, 32);
VEMO_CHECK_OFFSET(Wide8Float, MinZ, 128);
VEMO_CHECK_OFFSET(Wide8Float, Child, 192);

// Kind 105: a child's box is Origin - Scale * q per axis (Scale is negative);
// empty slots hold minimum 255 and maximum 0.
struct Wide4Byte {
  float Scale[3];
  float Origin[3];
  uint8_t MinX[4], MaxX[4], MinY[4], MaxY[4], MinZ[4], MaxZ[4];
  uint32_t Child[4];
};
VEMO_CHECK_SIZE(Wide4Byte, 64);
VEMO_CHECK_OFFSET(Wide4Byte, Origin, 12);
VEMO_CHECK_OFFSET(Wide4Byte, MinX, 24);
VEMO_CHECK_OFFSET(Wide4Byte, MaxZ, 44);
VEMO_CHECK_OFFSET(Wide4Byte, Child, 48);

// Kind 106: one scale for all axes; child j of the node at unit k lies at
// unit 8k + j + 1, so no indices are stored.
struct Wide8Byte {
  float Scale;
  float Origin[3];
  uint8_t MinX[8], MaxX[8], MinY[8], MaxY[8], MinZ[8], MaxZ[8];
};
VEMO_CHECK_SIZE(Wide8Byte, 64);
VEMO_CHECK_OFFSET(Wide8Byte, Origin, 4);
VEMO_CHECK_OFFSET(Wide8Byte, MinX, 16);
VEMO_CHECK_OFFSET(Wide8Byte, MaxZ, 56);

// Kind 101: half-float offsets of the child box from the node's box
// (child minimum - node minimum, child maximum - node maximum).
struct Wide4Half {
  uint16_t MinX[4], MaxX[4], MinY[4], MaxY[4], MinZ[4], MaxZ[4];
  uint32_t Child[4];
};
VEMO_CHECK_SIZE(Wide4Half, 64);
VEMO_CHECK_OFFSET(Wide4Half, MaxX, 8);
VEMO_CHECK_OFFSET(Wide4Half, Child, 48);

// Kind 102.
struct Wide8Half {
  uint16_t MinX[8], MaxX[8], MinY[8], MaxY[8], MinZ[8], MaxZ[8];
  uint32_t Child[8];
};
VEMO_CHECK_SIZE(Wide8Half, 128);
VEMO_CHECK_OFFSET(Wide8Half, MaxX, 16);
VEMO_CHECK_OFFSET(Wide8Half, Child, 96);

// Child unit of slot j of a Wide8Byte node at `unit`, in 64 bits so that
// callers can see when it leaves the 32-bit range.
constexpr uint64_t BspWide8ByteChildUnit(uint64_t unit, uint32_t slot) { return 8 * unit + slot + 1; }
