#pragma once
// Checks shared by the checkers of blocks taken back from the data cache:
// such a block is outside input, and its stored hash proves nothing against
// a file made to match. Every unit a walk can reach is checked before the
// block is used, in one pass over the tree, so that a block that passes can
// neither send a walk outside it nor make it run without end.
#include <cstdint>
#include <cstring>

#include "VemoTracer/accel/BspNodes.h"
#include "platform/VirtualMemory.h"

// One bit per 64-byte unit of a tree. A unit claimed twice is a child two
// parents share, a link back up the tree (a cycle) or two records that
// overlap; any of them is refused.
class UnitClaims {
 public:
  UnitClaims() = default;
  ~UnitClaims() { platform::VirtualRelease(heap_); }
  UnitClaims(const UnitClaims&) = delete;
  UnitClaims& operator=(const UnitClaims&) = delete;

  // Room for `units` units, none claimed; false without memory for the bits.
  bool Reset(uint64_t units) {
    const uint64_t words = (units + 63) / 64;
    if (words > kLocalWords && words > heapWords_) {
      platform::VirtualRelease(heap_);
      heapWords_ = 0;
      heap_ = static_cast<uint64_t*>(platform::VirtualAllocCommit(words * 8));
      if (!heap_) return false;
      heapWords_ = words;
    }
    bits_ = words > kLocalWords ? heap_ : local_;
    if (words) std::memset(bits_, 0, words * 8);
    units_ = units;
    return true;
  }

  // Claims units [first, first + count); false when one of them lies beyond
  // the tree or was claimed before.
  bool Claim(uint64_t first, uint64_t count) {
    if (first > units_ || count > units_ - first) return false;
    for (uint64_t u = first; u < first + count; ++u) {
      uint64_t& word = bits_[u >> 6];
      const uint64_t bit = uint64_t{1} << (u & 63);
      if (word & bit) return false;
      word |= bit;
    }
    return true;
  }

  bool Test(uint64_t unit) const { return unit < units_ && (bits_[unit >> 6] >> (unit & 63)) & 1; }
  void Clear(uint64_t unit) {
    if (unit < units_) bits_[unit >> 6] &= ~(uint64_t{1} << (unit & 63));
  }
  uint64_t Units() const { return units_; }

 private:
  static constexpr uint64_t kLocalWords = 64;  // trees of up to 4,096 units need no allocation
  uint64_t local_[kLocalWords];
  uint64_t* heap_ = nullptr;
  uint64_t heapWords_ = 0;
  uint64_t* bits_ = local_;
  uint64_t units_ = 0;
};

inline uint64_t UnitsOfBytes(uint64_t bytes) { return (bytes + kBspUnitBytes - 1) / kBspUnitBytes; }

// Whether a slot of a Wide8Byte node holds a child: the builder writes x
// bytes (255, 0) into an empty slot, and a child never has its low byte
// above its high one. The walk skips the same slots.
inline bool Wide8ByteSlotUsed(const uint8_t* node, uint32_t slot) {
  return node[offsetof(Wide8Byte, MinX) + slot] <= node[offsetof(Wide8Byte, MaxX) + slot];
}

// Checks the quantized tree at `nodes` (`treeBytes` bytes) as
// WalkQuantizedTree reads it: units below `innerCount` are 64-byte nodes
// (eight implicit children at 8u + 1 + j, or four explicit ones where the
// first word has its top bit set, 0 being no child), the others leaves.
// `leafBytes(unit, leaf, room)` reads the leaf's fields within `room` bytes
// and returns the bytes its readers may touch, or 0 for an unsound leaf.
// Every unit reached is claimed once; the entries the walk stacks on any
// path must fit `stackEntries`.
template <class LeafBytes>
bool QuantizedTreeIsSound(const uint8_t* nodes, uint64_t treeBytes, uint32_t innerCount, uint32_t root,
                          uint32_t stackEntries, UnitClaims& claims, LeafBytes&& leafBytes) {
  if (!claims.Reset(treeBytes / kBspUnitBytes)) return false;
  struct Pending {
    uint32_t unit;
    uint32_t stacked;  // entries the walk holds when it reaches the unit
  };
  // Pending units: the unvisited children of the nodes on the current path,
  // at most `stacked` + 1 of them, and a node adds at most eight.
  constexpr uint32_t kMaxStack = 7 * 64 + 1;
  if (stackEntries > kMaxStack) stackEntries = kMaxStack;
  Pending pending[kMaxStack + 9];
  uint32_t sp = 0;
  pending[sp++] = {root, 0};
  while (sp) {
    const Pending p = pending[--sp];
    const uint64_t at = uint64_t(p.unit) * kBspUnitBytes;
    if (at >= treeBytes) return false;
    if (p.unit >= innerCount) {
      const uint64_t bytes = leafBytes(p.unit, nodes + at, treeBytes - at);
      if (bytes == 0 || bytes > treeBytes - at || !claims.Claim(p.unit, UnitsOfBytes(bytes))) return false;
      continue;
    }
    if (treeBytes - at < kBspUnitBytes || !claims.Claim(p.unit, 1)) return false;
    const uint8_t* node = nodes + at;
    uint32_t first;
    std::memcpy(&first, node, 4);
    uint64_t child[8];
    uint32_t count = 0;
    if ((first >> 31) == 0) {
      for (uint32_t j = 0; j < 8; ++j)
        if (Wide8ByteSlotUsed(node, j)) child[count++] = BspWide8ByteChildUnit(p.unit, j);
    } else {
      for (uint32_t j = 0; j < 4; ++j) {
        uint32_t c;
        std::memcpy(&c, node + offsetof(Wide4Byte, Child) + 4 * j, 4);
        if (c != 0) child[count++] = c;
      }
    }
    if (count == 0) continue;
    // The walk goes on with one entered child and stacks the others.
    const uint32_t stacked = p.stacked + count - 1;
    if (stacked > stackEntries) return false;
    for (uint32_t k = 0; k < count; ++k) {
      // The walk counts in 32 bits: a child beyond them would wrap.
      if (child[k] > 0xFFFFFFFFull) return false;
      pending[sp++] = {uint32_t(child[k]), stacked};
    }
  }
  return true;
}
