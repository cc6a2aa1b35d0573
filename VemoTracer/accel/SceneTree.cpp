#include "VemoTracer/accel/SceneTree.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/accel/TreeBlockCheck.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/util/TransformTrack.h"

namespace {

// Deeper than any tree the builder accepts; stops a damaged tree from
// recursing without end.
constexpr int32_t kMaxWalkDepth = 64;

struct Walk {
  uint8_t* base;  // unit 0
  uint64_t unitLimit;  // bytes from base up to the instance table
  uint32_t leafStart;
  uint32_t fourChildStart;
  const LightKeyPair* pairs;
  uint32_t count;
};

bool Fits(const Walk& w, uint32_t unit, uint64_t bytes) {
  const uint64_t at = uint64_t(unit) * kBspUnitBytes;
  return at <= w.unitLimit && bytes <= w.unitLimit - at;
}

void Visit(const Walk& w, uint32_t unit, int32_t depth) {
  if (depth > kMaxWalkDepth) return;
  uint8_t* p = w.base + uint64_t(unit) * kBspUnitBytes;
  if (unit >= w.leafStart) {
    if (!Fits(w, unit, sizeof(SceneLeafHead))) return;
    SceneLeafHead head;
    std::memcpy(&head, p, sizeof(head));
    if (!(head.Kind & kSceneEmitterBits) || w.count == 0) return;
    head.Light.LightIndex = SceneTree::FindLightIndex(w.pairs, w.count, uint32_t(head.Light.LightKey));
    std::memcpy(p + 8, &head.Light.LightIndex, 4);
    return;
  }
  const bool eight = unit < w.fourChildStart;
  const uint64_t bytes = eight ? sizeof(Wide8Float) : sizeof(Wide4Float);
  if (!Fits(w, unit, bytes)) return;
  const uint32_t slots = eight ? 8 : 4;
  uint32_t child[8];
  std::memcpy(child, p + (eight ? offsetof(Wide8Float, Child) : offsetof(Wide4Float, Child)), 4 * slots);
  for (uint32_t j = 0; j < slots; ++j)
    if (child[j] != 0) Visit(w, child[j], depth + 1);
}

}  // namespace

int32_t SceneTree::FindLightIndex(const LightKeyPair* pairs, uint32_t count, uint32_t key) {
  if (!pairs || count == 0) return -1;
  uint32_t lo = 0, hi = count - 1, mid = hi / 2;
  while (lo != mid) {
    if (pairs[mid].key < key) lo = mid;
    else hi = mid;
    mid = lo + (hi - lo) / 2;
  }
  if (pairs[lo].key == key) return pairs[lo].lightIndex;
  // The pair at hi is another light's: a key without a light has none.
  if (pairs[hi].key == key) return pairs[hi].lightIndex;
  return -1;
}

void SceneTree::ResolveLightIndices(SceneTreeHeader* tree, uint32_t unit, const LightKeyPair* pairs,
                                    uint32_t count) {
  if (!tree) return;
  Walk w;
  w.base = reinterpret_cast<uint8_t*>(tree) + tree->NodeOffset;
  w.unitLimit = tree->InstanceOffset > tree->NodeOffset ? tree->InstanceOffset - tree->NodeOffset : 0;
  w.leafStart = tree->LeafStart;
  w.fourChildStart = tree->FourChildStart;
  w.pairs = pairs;
  w.count = count;
  Visit(w, unit, 0);
}

void SceneTree::ResolveLightIndices(SceneTreeHeader* tree, uint32_t unit) {
  if (!gRenderState) return;
  ResolveLightIndices(tree, unit, gRenderState->KeyPairs(), gRenderState->KeyPairCount());
}

namespace {

// Bytes of a transform track's key, op words and payloads up to the word
// holding EndOfOps, read as EvaluateTrack reads them; 0 when the stream does
// not end within `room` bytes.
uint64_t BoundedTrackBytes(const uint8_t* track, uint64_t room) {
  static constexpr uint8_t kPayload[16] = {0, 32, 32, 32, 32, 32, 32, 32, 32, 32, 0, 0, 16, 16, 48, 0};
  uint64_t at = sizeof(TransformTrack);
  for (;;) {
    if (room < 4 || at > room - 4) return 0;
    uint32_t word;
    std::memcpy(&word, track + at, 4);
    at += 4;
    for (int n = 0; n < 8; ++n, word >>= 4) {
      const uint32_t kind = word & 15u;
      if (kind == 15) return at;
      at += kPayload[kind];
      if (at > room) return 0;
    }
  }
}

// Bytes the walk reads of the leaf at `leaf` (`room` bytes to the end of the
// units); 0 when they do not fit.
uint64_t SceneLeafBytes(const uint8_t* leaf, uint64_t room) {
  if (room < sizeof(SceneCompactLeaf)) return 0;
  SceneLeafHead head;
  std::memcpy(&head, leaf, sizeof(head));
  const uint32_t n = head.SliceCount;
  uint64_t bytes = sizeof(SceneCompactLeaf);  // no slice: the compact form
  if (n > 0) {
    // End times, the motion boxes, then the track.
    const uint64_t track = sizeof(SceneLeafHead) + SceneFullLeafTimesBytes(n) + 32ull * n;
    if (track >= room) return 0;
    const uint64_t trackBytes = BoundedTrackBytes(leaf + track, room - track);
    if (trackBytes == 0) return 0;
    bytes = track + trackBytes;
  }
  if (head.OverrideOffset != 0) {
    // The override block never overlaps the head that the cache patches.
    if (head.OverrideOffset < sizeof(SceneLeafHead)) return 0;
    bytes = std::max<uint64_t>(bytes, uint64_t(head.OverrideOffset) + sizeof(SceneOverrideBlock));
  }
  return bytes <= room ? bytes : 0;
}

}  // namespace

bool SceneTree::IsSound(const void* tree, uint64_t size) {
  if (!tree || size < sizeof(SceneTreeHeader)) return false;
  SceneTreeHeader h;
  std::memcpy(&h, tree, sizeof(h));
  if (h.TotalSize != size) return false;
  if (h.NodeOffset != 0 && h.NodeOffset != sizeof(SceneTreeHeader)) return false;
  const uint64_t e = h.NodeOffset;
  if (h.InstanceOffset % kBspUnitBytes != 0 || h.InstanceOffset < sizeof(SceneTreeHeader)) return false;
  if (h.InstanceOffset > size || size - h.InstanceOffset < kSceneInstanceTableHead) return false;
  // Units are 32-bit, so these products stay far below 2^64.
  const uint64_t root = e + uint64_t(h.RootUnit) * kBspUnitBytes;
  const uint64_t leaves = e + uint64_t(h.LeafStart) * kBspUnitBytes;
  if (root < sizeof(SceneTreeHeader) || root >= h.InstanceOffset) return false;
  if (h.FourChildStart > h.LeafStart || h.RootUnit > h.LeafStart || leaves > h.InstanceOffset) return false;
  const auto* bytes = static_cast<const uint8_t*>(tree);
  uint32_t count;
  std::memcpy(&count, bytes + h.InstanceOffset, 4);
  if ((size - h.InstanceOffset - kSceneInstanceTableHead) / sizeof(SceneInstanceEntry) != count ||
      SceneInstanceTableBytes(count) != size - h.InstanceOffset)
    return false;

  // The tree, walked as traversal walks it: every unit reached is claimed
  // once, so that no child is shared, no link leads back up and no record
  // overlaps another; the units under the header are claimed from the start.
  const uint8_t* units = bytes + e;
  const uint64_t unitBytes = h.InstanceOffset - e;
  UnitClaims claims, heads;
  if (!claims.Reset(unitBytes / kBspUnitBytes) || !heads.Reset(unitBytes / kBspUnitBytes)) return false;
  const uint64_t headerUnits = (sizeof(SceneTreeHeader) - e) / kBspUnitBytes;
  if (headerUnits && !claims.Claim(0, headerUnits)) return false;
  struct Pending {
    uint32_t unit;
    uint32_t stacked;  // entries the walk holds when it reaches the unit
    int32_t depth;
  };
  Pending pending[kTraversalStackEntries + 9];
  uint32_t sp = 0;
  pending[sp++] = {h.RootUnit, 0, 0};
  uint64_t geometryLeaves = 0;
  while (sp) {
    const Pending p = pending[--sp];
    const uint64_t at = uint64_t(p.unit) * kBspUnitBytes;
    if (at >= unitBytes || p.depth > kMaxWalkDepth) return false;
    if (p.unit >= h.LeafStart) {
      const uint64_t leafBytes = SceneLeafBytes(units + at, unitBytes - at);
      if (leafBytes == 0 || !claims.Claim(p.unit, UnitsOfBytes(leafBytes))) return false;
      heads.Claim(p.unit, 1);
      // A leaf that is no light reads its geometry pointer: one that the
      // cache does not patch through an entry would be followed as stored.
      if (!(units[at + offsetof(SceneLeafHead, Kind)] & kSceneEmitterBits)) ++geometryLeaves;
      continue;
    }
    // Eight-child nodes lie below FourChildStart, four-child nodes from it
    // up to the leaves; neither reaches into the next part.
    const bool eight = p.unit < h.FourChildStart;
    const uint64_t nodeBytes = eight ? sizeof(Wide8Float) : sizeof(Wide4Float);
    const uint64_t partEnd = uint64_t(eight ? h.FourChildStart : h.LeafStart) * kBspUnitBytes;
    if (nodeBytes > partEnd - at || !claims.Claim(p.unit, nodeBytes / kBspUnitBytes)) return false;
    const uint32_t slots = eight ? 8 : 4;
    uint32_t child[8];
    std::memcpy(child, units + at + (eight ? offsetof(Wide8Float, Child) : offsetof(Wide4Float, Child)), 4 * slots);
    uint32_t used = 0;
    for (uint32_t j = 0; j < slots; ++j) used += child[j] != 0;
    if (used == 0) continue;
    const uint32_t stacked = p.stacked + used - 1;
    if (stacked > kTraversalStackEntries) return false;
    for (uint32_t j = 0; j < slots; ++j)
      if (child[j] != 0) pending[sp++] = {child[j], stacked, p.depth + 1};
  }

  // The cache writes a geometry pointer 8 bytes into the leaf each entry
  // names: an entry must name the head of a leaf of the tree that is no
  // light, each such leaf once, and every such leaf must be named.
  const uint8_t* entries = bytes + h.InstanceOffset + kSceneInstanceTableHead;
  uint64_t named = 0;
  for (uint32_t i = 0; i < count; ++i) {
    SceneInstanceEntry en;
    std::memcpy(&en, entries + uint64_t(i) * sizeof(en), sizeof(en));
    if (en.Position == -1) continue;
    // The leaf start plus 4: the pointer 8 bytes into a leaf of the tree.
    if (en.Position < 4) return false;
    const uint64_t leaf = uint64_t(en.Position) - 4;
    if (leaf < root || (leaf - e) % kBspUnitBytes != 0 || leaf + sizeof(SceneLeafHead) > h.InstanceOffset)
      return false;
    const uint64_t unit = (leaf - e) / kBspUnitBytes;
    if (!heads.Test(unit) || (units[unit * kBspUnitBytes + offsetof(SceneLeafHead, Kind)] & kSceneEmitterBits))
      return false;
    heads.Clear(unit);
    ++named;
  }
  return named == geometryLeaves;
}
