#include "VemoTracer/accel/BspTreeCreator.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "shared/memory/Pool.h"

void BspBuildStats::Clear() {
  FourChildWritten.store(0, std::memory_order_relaxed);
  EightChildWritten.store(0, std::memory_order_relaxed);
  std::memset(LeafCounters, 0, sizeof(LeafCounters));
  std::memset(LeafSums, 0, sizeof(LeafSums));
  MaxLeafDepth = 0;
  MinLeafDepth = 2147483647;
  LeafDepthSum = 0.0f;
  std::memset(LeavesPerDepth, 0, sizeof(LeavesPerDepth));
  std::memset(WideHistogram, 0, sizeof(WideHistogram));
  ItemsInLeaves = 0;
  for (auto& s : SplitsByClass) s.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// IdBitSet

bool IdBitSet::Init() {
  Bits = static_cast<uint64_t*>(platform::VirtualAllocCommit(kChunkBits / 8));
  Capacity = Bits ? kChunkBits : 0;
  Hint = 0;
  return Bits != nullptr;
}

bool IdBitSet::Clear() {
  if (Capacity != kChunkBits || !Bits) {
    Free();
    return Init();
  }
  std::memset(Bits, 0, kChunkBits / 8);
  Hint = 0;
  return true;
}

bool IdBitSet::Grow(uint64_t bits) {
  if (bits <= Capacity) return true;
  const uint64_t cap = (bits + kChunkBits - 1) / kChunkBits * kChunkBits;
  uint64_t* fresh = static_cast<uint64_t*>(platform::VirtualAllocCommit(cap / 8));
  if (!fresh) return false;
  if (Bits) std::memcpy(fresh, Bits, Capacity / 8);
  platform::VirtualRelease(Bits);
  Bits = fresh;
  Capacity = cap;
  return true;
}

bool IdBitSet::Set(uint64_t bit) {
  if (bit >= Capacity && !Grow(bit + 1)) return false;
  Bits[bit >> 6] |= 1ull << (bit & 63);
  return true;
}

int64_t IdBitSet::FindFirstFree() {
  if (!Bits) return -1;
  for (uint64_t w = Hint; ; ++w) {
    if (w * 64 >= Capacity && !Grow(Capacity + kChunkBits)) return -1;
    if (Bits[w] != ~0ull) {
      Hint = w;
      return int64_t(w * 64 + uint64_t(__builtin_ctzll(~Bits[w])));
    }
  }
}

void IdBitSet::Free() {
  platform::VirtualRelease(Bits);
  Bits = nullptr;
  Capacity = 0;
  Hint = 0;
}

// ---------------------------------------------------------------------------
// Scratch

bool SweepBoxArray::Init(uint64_t capacity) {
  Buffer = static_cast<BspBox*>(platform::VirtualAllocCommit(capacity * sizeof(BspBox)));
  Capacity = Buffer ? capacity : 0;
  Reset();
  return Buffer != nullptr;
}

void SweepBoxArray::Reset() {
  Length = 0;
  Count = 0;
  Running = kBspEmptyBox;
  Recompute = 0;
}

void SweepBoxArray::Free() {
  platform::VirtualRelease(Buffer);
  Buffer = nullptr;
  Capacity = 0;
  Reset();
}

bool SweepBoxArray::Push(const BspBox& box, float endKey) {
  if (Length == Capacity) {
    const uint64_t cap = std::max<uint64_t>(1024, Capacity * 2);
    BspBox* fresh = static_cast<BspBox*>(platform::VirtualAllocCommit(cap * sizeof(BspBox)));
    if (!fresh) return false;
    if (Buffer) std::memcpy(fresh, Buffer, Length * sizeof(BspBox));
    platform::VirtualRelease(Buffer);
    Buffer = fresh;
    Capacity = cap;
  }
  BspBox b = box;
  b.Max[3] = endKey;
  Buffer[Length++] = b;
  BspBoxMerge(Running, box);
  ++Count;
  return true;
}

bool BspThreadScratch::Init(uint64_t itemCount, uint64_t exactLimit) {
  const uint64_t n = std::min(itemCount, exactLimit);
  ItemCapacity = n;
  if (n == 0) return true;
  Events = static_cast<BspSweepEvent*>(platform::VirtualAllocCommit(2 * n * sizeof(BspSweepEvent)));
  Sweep = static_cast<BspSweepRecord*>(platform::VirtualAllocCommit(2 * n * sizeof(BspSweepRecord)));
  if (!Events || !Sweep) {
    Free();
    return false;
  }
  // Without the open-set array the binned evaluation stands in.
  if (!Open.Init(std::max<uint64_t>(1024, (n + 127) / 128 * 128))) {
    platform::VirtualRelease(Events);
    Events = nullptr;
  }
  return true;
}

void BspThreadScratch::Free() {
  platform::VirtualRelease(Events);
  platform::VirtualRelease(Sweep);
  Events = nullptr;
  Sweep = nullptr;
  Open.Free();
  ItemCapacity = 0;
}

// ---------------------------------------------------------------------------
// Widening

bool BspKindEnabled(const BspBuildOptions& o, BspNodeKind k) {
  bool any = false;
  for (int32_t i = 0; i < kBspWideKindCount; ++i) any |= o.EnableKind[i] != 0;
  if (!any) return k == BspNodeKind::Wide8Float;
  return BspIsWideKind(k) && o.EnableKind[BspWideKindSlot(k)];
}

BspWideKindPair BspWideKinds(const BspBuildOptions& o) {
  // Family order float, half, byte; a family counts for a width only when
  // its kind of that width is enabled.
  static constexpr BspNodeKind kFour[3] = {BspNodeKind::Wide4Float, BspNodeKind::Wide4Half, BspNodeKind::Wide4Byte};
  static constexpr BspNodeKind kEight[3] = {BspNodeKind::Wide8Float, BspNodeKind::Wide8Half, BspNodeKind::Wide8Byte};
  BspWideKindPair kinds{BspNodeKind::Leaf, BspNodeKind::Leaf};
  for (int32_t i = 2; i >= 0; --i) {
    if (BspKindEnabled(o, kFour[i])) kinds.Four = kFour[i];
    if (BspKindEnabled(o, kEight[i])) kinds.Eight = kEight[i];
  }
  return kinds;
}

namespace {

int32_t CountBelow(const BspBuildRecord* r, int32_t k, int32_t leafValue) {
  if (r->Kind != BspNodeKind::TwoChild) return leafValue;
  if (k == 0) return 1;
  const BspBuildNode* n = static_cast<const BspBuildNode*>(r);
  int32_t c = 0;
  for (const BspBuildRecord* child : n->Child)
    if (child) c += CountBelow(child, k - 1, leafValue);
  return c;
}

}  // namespace

bool BspPrefer8Wide(const BspBuildNode* n, int32_t depth, const BspBuildRecord* parent, const BspBuildOptions& o) {
  const bool interiorOnly = o.InteriorOnly && o.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Byte)];
  if (interiorOnly) {
    if (depth >= o.DepthBound) return false;
    if (parent && parent->Kind != BspNodeKind::Wide8Byte) return false;
    for (const BspBuildRecord* c : n->Child)
      if (c && !BspIsInterior(c)) return false;
  }
  const int32_t leafValue = interiorOnly ? 0 : 1;
  int32_t previous = -1;
  for (int32_t level = 1; level < 64; ++level) {
    int32_t count = 0;
    for (const BspBuildRecord* c : n->Child)
      if (c) count += level == 1 ? 1 : CountBelow(c, level - 1, leafValue);
    if (count == previous || count > 7) return count > 4;
    previous = count;
  }
  return previous > 4;
}

void BspCollapse(BspBuildNode* n, int32_t k, bool interiorOnly8) {
  BspBuildRecord* slot[8];
  std::memcpy(slot, n->Child, sizeof(slot));
  int32_t counter[8] = {};
  bool final[8] = {};
  for (;;) {
    int32_t pick = -1;
    for (int32_t s = 0; s < k; ++s)
      if (slot[s] && !final[s] && (pick < 0 || counter[s] < counter[pick])) pick = s;
    if (pick < 0) break;
    BspBuildRecord* r = slot[pick];
    if (r->Kind != BspNodeKind::TwoChild) {
      final[pick] = true;
      continue;
    }
    BspBuildNode* node = BspAsNode(r);
    if (k == 8 && interiorOnly8 &&
        ((node->Child[0] && !BspIsInterior(node->Child[0])) || (node->Child[2] && !BspIsInterior(node->Child[2])))) {
      final[pick] = true;
      continue;
    }
    int32_t empty = -1;
    for (int32_t s = 0; s < k && empty < 0; ++s)
      if (!slot[s]) empty = s;
    if (empty < 0) break;
    slot[pick] = node->Child[0];
    slot[empty] = node->Child[2];
    counter[pick] = counter[empty] = counter[pick] + 1;
    final[empty] = false;
    // A two-child node with one child only (never made by the build).
    if (!slot[pick]) std::swap(slot[pick], slot[empty]);
  }
  int32_t w = 0;
  BspBuildRecord* packed[8] = {};
  for (int32_t s = 0; s < 8; ++s)
    if (slot[s]) packed[w++] = slot[s];
  std::memcpy(n->Child, packed, sizeof(packed));
}

// ---------------------------------------------------------------------------
// Writing

void QuantizeBoxToBytes(float r, float step, float a, float b, uint8_t* qmin, uint8_t* qmax) {
  if (!(step > 0.0f)) {
    *qmin = 0;
    *qmax = 0;
    return;
  }
  // Traversal decodes a byte q as r + q x step in one fused multiply-add:
  // the bytes are checked against exactly that value, so the decoded box
  // always holds [a, b].
  float lo = std::clamp(std::floor((a - r) / step), 0.0f, 255.0f);
  while (lo > 0.0f && std::fma(lo, step, r) > a) lo -= 1.0f;
  float hi = std::clamp(std::ceil((b - r) / step), 0.0f, 255.0f);
  while (hi < 255.0f && std::fma(hi, step, r) < b) hi += 1.0f;
  *qmin = uint8_t(lo);
  *qmax = uint8_t(std::max(hi, lo));
}

float ByteNodeStep(float origin, float extent, float top) {
  float step = extent * (1.0f / 255.0f);
  // 255 steps must reach the top of the node's box.
  for (int32_t i = 0; i < 64 && std::fma(255.0f, step, origin) < top; ++i) step = std::nextafter(step, HUGE_VALF);
  return step;
}

uint16_t EncodeHalfOffset(double v, bool up) {
  // Two directed roundings (double to float, float to half) keep the side.
  float f = float(v);
  if (up && double(f) < v) f = std::nextafter(f, HUGE_VALF);
  if (!up && double(f) > v) f = std::nextafter(f, -HUGE_VALF);
  return up ? uint16_t(_cvtss_sh(f, _MM_FROUND_TO_POS_INF)) : uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEG_INF));
}

namespace {

template <class Node>
void WriteFloatNode(const BspBuildNode* n, Node* out, int32_t k) {
  for (int32_t j = 0; j < k; ++j) {
    const BspBuildRecord* c = n->Child[j];
    if (!c) continue;  // the cleared buffer holds the empty slot
    out->MinX[j] = c->Box.Min[0];
    out->MaxX[j] = c->Box.Max[0];
    out->MinY[j] = c->Box.Min[1];
    out->MaxY[j] = c->Box.Max[1];
    out->MinZ[j] = c->Box.Min[2];
    out->MaxZ[j] = c->Box.Max[2];
    out->Child[j] = uint32_t(c->Unit);
  }
}

template <class Node>
void WriteHalfNode(const BspBuildNode* n, Node* out, int32_t k) {
  for (int32_t j = 0; j < k; ++j) {
    const BspBuildRecord* c = n->Child[j];
    if (!c) continue;
    // Minima round down and maxima up, so the decoded box holds the child.
    out->MinX[j] = EncodeHalfOffset(double(c->Box.Min[0]) - n->Box.Min[0], false);
    out->MaxX[j] = EncodeHalfOffset(double(c->Box.Max[0]) - n->Box.Max[0], true);
    out->MinY[j] = EncodeHalfOffset(double(c->Box.Min[1]) - n->Box.Min[1], false);
    out->MaxY[j] = EncodeHalfOffset(double(c->Box.Max[1]) - n->Box.Max[1], true);
    out->MinZ[j] = EncodeHalfOffset(double(c->Box.Min[2]) - n->Box.Min[2], false);
    out->MaxZ[j] = EncodeHalfOffset(double(c->Box.Max[2]) - n->Box.Max[2], true);
    out->Child[j] = uint32_t(c->Unit);
  }
}

template <class Node>
void WriteByteNode(const BspBuildNode* n, Node* out, int32_t k, const float* step) {
  uint8_t* rows[6] = {out->MinX, out->MaxX, out->MinY, out->MaxY, out->MinZ, out->MaxZ};
  for (int32_t j = 0; j < k; ++j) {
    const BspBuildRecord* c = n->Child[j];
    if (!c) {
      for (int32_t a = 0; a < 3; ++a) {
        rows[2 * a][j] = 255;
        rows[2 * a + 1][j] = 0;
      }
      continue;
    }
    for (int32_t a = 0; a < 3; ++a)
      QuantizeBoxToBytes(n->Box.Min[a], step[a], c->Box.Min[a], c->Box.Max[a], &rows[2 * a][j], &rows[2 * a + 1][j]);
  }
}

}  // namespace

void BspWriteWideNode(const BspBuildNode* n, uint8_t* buffer) {
  uint8_t* p = buffer + uint64_t(uint32_t(n->Unit)) * kBspUnitBytes;
  switch (n->Kind) {
    case BspNodeKind::Wide4Float: WriteFloatNode(n, reinterpret_cast<Wide4Float*>(p), 4); break;
    case BspNodeKind::Wide8Float: WriteFloatNode(n, reinterpret_cast<Wide8Float*>(p), 8); break;
    case BspNodeKind::Wide4Half: WriteHalfNode(n, reinterpret_cast<Wide4Half*>(p), 4); break;
    case BspNodeKind::Wide8Half: WriteHalfNode(n, reinterpret_cast<Wide8Half*>(p), 8); break;
    case BspNodeKind::Wide4Byte: {
      Wide4Byte* out = reinterpret_cast<Wide4Byte*>(p);
      float step[3];
      for (int32_t a = 0; a < 3; ++a) {
        step[a] = ByteNodeStep(n->Box.Min[a], n->Box.Max[a] - n->Box.Min[a], n->Box.Max[a]);
        out->Scale[a] = -step[a];
        out->Origin[a] = n->Box.Min[a];
      }
      WriteByteNode(n, out, 4, step);
      for (int32_t j = 0; j < 4; ++j)
        if (n->Child[j]) out->Child[j] = uint32_t(n->Child[j]->Unit);
      break;
    }
    case BspNodeKind::Wide8Byte: {
      Wide8Byte* out = reinterpret_cast<Wide8Byte*>(p);
      float largest = 0.0f, reach = 0.0f;
      for (int32_t a = 0; a < 3; ++a) {
        largest = std::max(largest, n->Box.Max[a] - n->Box.Min[a]);
        reach = std::max({reach, std::fabs(n->Box.Min[a]), std::fabs(n->Box.Max[a])});
        out->Origin[a] = n->Box.Min[a];
      }
      // Empty slots (low byte 255, high byte 0) must decode to inverted
      // boxes, and this node has no other empty marker: 255 steps have to
      // move the origin by several units in the last place, also for a node
      // that is a single point.
      largest = std::max(largest, reach * 0x1p-20f + 0x1p-100f);
      float step = 0.0f;
      for (int32_t a = 0; a < 3; ++a) step = std::max(step, ByteNodeStep(n->Box.Min[a], largest, n->Box.Max[a]));
      out->Scale = step;
      const float steps[3] = {step, step, step};
      WriteByteNode(n, out, 8, steps);
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Depth limiting

int32_t BspSubtreeHeight(const BspBuildRecord* r) {
  if (!BspIsWideKind(r->Kind)) return 1;
  int32_t h = 0;
  for (const BspBuildRecord* c : static_cast<const BspBuildNode*>(r)->Child)
    if (c) h = std::max(h, BspSubtreeHeight(c));
  return h + 1;
}

namespace {

constexpr int32_t kDeepDepth = 16;
constexpr int32_t kDeepRecords = 256;

struct DeepRecord {
  BspBuildNode* Path[kDeepDepth];  // ancestors at depths 1 .. 16
  BspBuildRecord* Subtree;
  int32_t Height;
  int32_t Spare;
};
static_assert(sizeof(DeepRecord) == 144);

struct DeepCollector {
  DeepRecord* records;  // record 0 is the current path
  int32_t used = 0;

  void Collect(BspBuildNode* n, int32_t depth) {
    records[0].Path[depth - 1] = n;
    for (BspBuildRecord* c : n->Child) {
      if (!c) continue;
      if (depth == kDeepDepth) {
        const int32_t h = BspSubtreeHeight(c);
        int32_t target = -1;
        if (used < kDeepRecords - 1) {
          target = ++used;
        } else {
          for (int32_t i = 1; i <= used; ++i)
            if (records[i].Height < h && (target < 0 || records[i].Height < records[target].Height)) target = i;
        }
        if (target < 0) continue;
        std::memcpy(records[target].Path, records[0].Path, sizeof(records[0].Path));
        records[target].Subtree = c;
        records[target].Height = h;
      } else if (BspIsWideKind(c->Kind)) {
        Collect(BspAsNode(c), depth + 1);
      }
    }
  }
};

bool PlaceInChain(BspBuildNode** chain, int32_t length, BspBuildRecord* child) {
  for (int32_t i = 0; i < length; ++i) {
    BspBuildNode* a = chain[i];
    if (a->Kind == BspNodeKind::Wide8Byte && !BspIsWideKind(child->Kind)) continue;
    const int32_t k = BspChildCountOfKind(a->Kind);
    for (int32_t s = 0; s < k; ++s)
      if (!a->Child[s]) {
        a->Child[s] = child;
        return true;
      }
  }
  return false;
}

bool PullUpChildren(BspBuildNode** chain, int32_t length, int32_t capacity, BspBuildNode* n) {
  if (length >= capacity) return false;
  chain[length++] = n;
  bool moved = false;
  for (BspBuildRecord* c : n->Child)
    if (c && BspIsWideKind(c->Kind)) moved |= PullUpChildren(chain, length, capacity, BspAsNode(c));
  // n itself is the last chain entry; its own slots are not a destination.
  for (int32_t s = 0; s < 8; ++s) {
    BspBuildRecord* c = n->Child[s];
    if (!c) continue;
    if (BspIsWideKind(c->Kind) && BspSubtreeHeight(c) == 1) {
      n->Child[s] = nullptr;
      moved = true;
      continue;
    }
    if (PlaceInChain(chain, length - 1, c)) {
      n->Child[s] = nullptr;
      moved = true;
    }
  }
  return moved;
}

}  // namespace

bool BspLimitDepth(BspBuildRecord* root) {
  if (!root || !BspIsWideKind(root->Kind)) return true;
  DeepRecord* records = static_cast<DeepRecord*>(PoolAllocGlobal(sizeof(DeepRecord) * kDeepRecords, 1));
  if (!records) return false;
  constexpr int32_t kChain = 4096;
  BspBuildNode* chain[kChain];
  for (int32_t pass = 0; pass < 100000; ++pass) {
    DeepCollector dc{records};
    dc.Collect(BspAsNode(root), 1);
    if (dc.used == 0) break;
    std::sort(records + 1, records + 1 + dc.used,
              [](const DeepRecord& a, const DeepRecord& b) { return a.Height > b.Height; });
    bool moved = false;
    for (int32_t r = 1; r <= dc.used; ++r) {
      DeepRecord& rec = records[r];
      BspBuildNode* holder = rec.Path[kDeepDepth - 1];
      int32_t slot = -1;
      for (int32_t s = 0; s < 8; ++s)
        if (holder->Child[s] == rec.Subtree) slot = s;
      if (slot < 0) continue;
      bool placed = false;
      for (int32_t a = 0; a < kDeepDepth - 1 && !placed; ++a) {
        BspBuildNode* anc = rec.Path[a];
        if (anc->Kind == BspNodeKind::Wide8Byte && !BspIsWideKind(rec.Subtree->Kind)) continue;
        const int32_t k = BspChildCountOfKind(anc->Kind);
        for (int32_t s = 0; s < k; ++s)
          if (!anc->Child[s]) {
            anc->Child[s] = rec.Subtree;
            holder->Child[slot] = nullptr;
            placed = moved = true;
            break;
          }
      }
      if (!placed && BspIsWideKind(rec.Subtree->Kind)) {
        BspBuildNode* sub = BspAsNode(rec.Subtree);
        for (BspBuildRecord* c : sub->Child)
          if (c && BspIsWideKind(c->Kind)) {
            chain[0] = sub;
            moved |= PullUpChildren(chain, 1, kChain, BspAsNode(c));
          }
      }
    }
    if (!moved) break;
  }
  PoolFreeIfAny(records);
  return true;
}

ThreadAllocatorArray* BspCreateAllocators(ThreadAllocatorArray** nodes, ThreadAllocatorArray** leaves,
                                          ThreadAllocatorArray** tasks) {
  void* p = platform::VirtualAllocCommit(3 * sizeof(ThreadAllocatorArray));
  if (!p) return nullptr;
  auto* storage = static_cast<ThreadAllocatorArray*>(p);
  for (int i = 0; i < 3; ++i) new (storage + i) ThreadAllocatorArray();
  *nodes = ThreadAllocatorArrayInit(storage + 0, kBspNodeBlockBytes, true);
  *leaves = ThreadAllocatorArrayInit(storage + 1, kBspLeafBlockBytes, true);
  *tasks = ThreadAllocatorArrayInit(storage + 2, kBspTaskBlockBytes, true);
  return storage;
}

void BspDestroyAllocators(ThreadAllocatorArray* storage) {
  if (!storage) return;
  for (int i = 0; i < 3; ++i) ThreadAllocatorArrayDestroy(storage + i);
  platform::VirtualRelease(storage);
}
