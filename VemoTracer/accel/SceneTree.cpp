#include "VemoTracer/accel/SceneTree.h"

#include <cstddef>
#include <cstring>

#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/lights/RenderState.h"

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
  const uint8_t* entries = bytes + h.InstanceOffset + kSceneInstanceTableHead;
  for (uint32_t i = 0; i < count; ++i) {
    SceneInstanceEntry en;
    std::memcpy(&en, entries + uint64_t(i) * sizeof(en), sizeof(en));
    if (en.Position == -1) continue;
    // The leaf start plus 4: the pointer 8 bytes into a leaf of the tree.
    if (en.Position < 4) return false;
    const uint64_t leaf = uint64_t(en.Position) - 4;
    if (leaf < root || (leaf - e) % kBspUnitBytes != 0 || leaf + sizeof(SceneLeafHead) > h.InstanceOffset)
      return false;
  }
  return true;
}
