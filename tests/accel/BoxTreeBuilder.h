#pragma once
// A test-only builder over plain boxes and a decoder of the wide node bytes.
//
// Each leaf takes one unit: a marker word (a NaN pattern no node starts
// with), the item count, then the item payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "VemoTracer/accel/BspTreeCreator.h"
#include "platform/VirtualMemory.h"

namespace boxtree {

struct TestItem {
  BspBox box;
  int32_t side;
  uint32_t spare;
  uint64_t payload;
};
static_assert(sizeof(TestItem) == 48);

inline constexpr uint32_t kLeafMarker = 0x7FC0BEEFu;
inline constexpr uint32_t kMaxLeafItems = 14;

// Small leaves of up to `gLeafSize` items (1 gives the scene rule).
inline std::atomic<uint32_t> gLeafSize{1};
// The first projection of a build sleeps this long (milliseconds).
inline std::atomic<int32_t> gFirstProjectSleepMs{0};

struct TestInfo : BspDefaultInfo<TestItem> {
  static void Project(const TestItem& it, const float* dir, const float* centre, float* lo, float* hi) {
    // A plain read first: an exchange per call would serialise the workers.
    if (gFirstProjectSleepMs.load(std::memory_order_relaxed) > 0) {
      int32_t ms = gFirstProjectSleepMs.exchange(0);
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    BspDefaultInfo<TestItem>::Project(it, dir, centre, lo, hi);
  }
  static bool LeafAtRequest(uint32_t count, const void*, const BspBuildOptions&) {
    return count <= gLeafSize.load();
  }
};

class BoxTreeBuilder : public BspTreeCreator<TestItem, TestInfo> {
 public:
  using Base = BspTreeCreator<TestItem, TestInfo>;
  BoxTreeBuilder() {
    for (int i = 0; i < 3; ++i) storage_[i].reset(new ThreadAllocatorArray());
    nodeAllocators = ThreadAllocatorArrayInit(storage_[0].get(), kBspNodeBlockBytes, true);
    leafAllocators = ThreadAllocatorArrayInit(storage_[1].get(), kBspLeafBlockBytes, true);
    taskAllocators = ThreadAllocatorArrayInit(storage_[2].get(), kBspTaskBlockBytes, true);
    options = &opts;
    ids.Init();
    stats.Clear();
  }
  ~BoxTreeBuilder() override {
    for (auto& a : storage_) ThreadAllocatorArrayDestroy(a.get());
    ids.Free();
  }

  void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) override {
    if (node->Kind == BspNodeKind::Leaf) return;
    Base::WidenNode(node, level, depth, parent);
  }
  int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind, void* context,
                      int32_t* level, uint64_t implicitIndex) override {
    if (node->Kind == BspNodeKind::Leaf) return 0;
    return Base::AssignUnits(node, counter, depth, kind, context, level, implicitIndex);
  }
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void*, BspBuildResult*, int32_t* level) override {
    PlaceLeaves(root, counter, level);
  }
  void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                 int32_t* level) override {
    if (node->Kind != BspNodeKind::Leaf) return Base::WriteNode(node, result, buffer, context, level);
    if (uint32_t(node->Unit) % uint32_t(omp_get_num_threads()) != uint32_t(omp_get_thread_num())) return;
    BspBuildLeaf* leaf = BspAsLeaf(node);
    uint32_t* out = reinterpret_cast<uint32_t*>(buffer + uint64_t(uint32_t(node->Unit)) * kBspUnitBytes);
    out[0] = kLeafMarker;
    out[1] = leaf->ItemCount;
    for (uint32_t i = 0; i < leaf->ItemCount && i < kMaxLeafItems; ++i)
      out[2 + i] = uint32_t(items[leaf->FirstItem + i].payload);
  }

  BspBuildOptions opts{};
  TestItem* items = nullptr;

 private:
  void PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t* level) {
    if (r->Kind == BspNodeKind::Leaf) {
      if (r->Unit < 0) {
        while (ids.Test(*counter)) ++*counter;
        r->Unit = int32_t(*counter);
        if (!ids.Set(*counter)) FoldLevel(level, kLevelOutOfMemory);
        ++*counter;
      }
      return;
    }
    for (BspBuildRecord* c : BspAsNode(r)->Child)
      if (c) PlaceLeaves(c, counter, level);
  }
  std::unique_ptr<ThreadAllocatorArray> storage_[3];
};

// Scene-like options: float 4- and 8-child nodes, full direction table.
inline BspBuildOptions SceneOptions(int32_t directions = 245) {
  BspBuildOptions o{};
  o.CostWeights[0] = o.CostWeights[1] = o.CostWeights[2] = 1.0f;
  o.CostWeights[3] = 1.1f;
  o.LeafSizes[0] = 32;
  o.LeafSizes[1] = 8;
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide4Float)] = 1;
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Float)] = 1;
  o.DirectionCount = directions;
  o.DepthLimit = 24;
  o.DepthBound = 24;
  o.StraddlerLimit = 8;
  o.ExhaustiveLimit = 16;
  o.ExactSweepLimit = 16384;
  o.SmallNodeLimit = 0;
  o.TreeType = 2;
  o.InitialUnits = 1;
  o.BuildSwitch = 1;
  return o;
}

// Mesh-like options: byte 4- and 8-child nodes.
inline BspBuildOptions ByteOptions(uint8_t interiorOnly = 1) {
  BspBuildOptions o = SceneOptions(14);
  std::memset(o.EnableKind, 0, sizeof(o.EnableKind));
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide4Byte)] = 1;
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Byte)] = 1;
  o.InteriorOnly = interiorOnly;
  o.DepthBound = 8;
  return o;
}

struct Decoded {
  std::vector<int32_t> seen;  // leaf appearances per payload
  std::vector<BspBox> actual;  // per payload: the item's box
  uint32_t leaves = 0;
  uint32_t maxLeafItems = 0;
  int32_t maxDepth = 0;  // of leaves, the root at depth 0
  uint32_t nodes = 0;
  bool ok = true;
  std::string error;
};

// Walks the tree of `r` and checks every decoded child box against the
// union of the item boxes below it. Returns that union.
class Decoder {
 public:
  Decoder(const BspBuildResult& r, const BspBuildOptions& o, const std::vector<TestItem>& items, Decoded* out)
      : r_(r), o_(o), out_(out) {
    kinds_ = BspWideKinds(o);
    out->seen.assign(items.size(), 0);
    for (const TestItem& it : items) out->actual.push_back(it.box);
  }

  BspBox Walk() {
    const float mn[3] = {r_.BoundsMin[0], r_.BoundsMin[1], r_.BoundsMin[2]};
    const float mx[3] = {r_.BoundsMax[0], r_.BoundsMax[1], r_.BoundsMax[2]};
    return Visit(r_.RootUnit, 0, mn, mx);
  }

 private:
  void Fail(const std::string& why) {
    if (out_->ok) out_->error = why;
    out_->ok = false;
  }
  const uint8_t* UnitPtr(uint32_t unit) {
    return static_cast<const uint8_t*>(r_.Buffer) + uint64_t(unit) * kBspUnitBytes;
  }
  // `scale`: the magnitude of the numbers the decoding added.
  bool Contains(const float* dmin, const float* dmax, const BspBox& b, float scale) {
    for (int a = 0; a < 3; ++a) {
      float tol = 1e-6f * std::max({1.0f, std::fabs(b.Min[a]), std::fabs(b.Max[a]), scale});
      if (dmin[a] > b.Min[a] + tol || dmax[a] < b.Max[a] - tol) return false;
    }
    return true;
  }

  // nodeMin / nodeMax: the node's box as its parent decodes it (the
  // half-float kinds store offsets from it).
  BspBox Visit(uint32_t unit, int32_t depth, const float* nodeMin, const float* nodeMax) {
    BspBox box = kBspEmptyBox;
    if (uint64_t(unit) * kBspUnitBytes + kBspUnitBytes > r_.Size) {
      Fail("unit " + std::to_string(unit) + " outside the buffer of " + std::to_string(r_.Size / 64) + " units, depth " + std::to_string(depth));
      return box;
    }
    const uint8_t* p = UnitPtr(unit);
    uint32_t word;
    std::memcpy(&word, p, 4);
    if (word == kLeafMarker) {
      const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
      ++out_->leaves;
      out_->maxLeafItems = std::max(out_->maxLeafItems, w[1]);
      out_->maxDepth = std::max(out_->maxDepth, depth);
      for (uint32_t i = 0; i < w[1] && i < kMaxLeafItems; ++i) {
        if (w[2 + i] >= out_->seen.size()) {
          Fail("bad payload");
          continue;
        }
        ++out_->seen[w[2 + i]];
        BspBoxMerge(box, out_->actual[w[2 + i]]);
      }
      return box;
    }
    ++out_->nodes;
    if (depth > 64) {
      Fail("too deep");
      return box;
    }
    // Float kinds by unit range; byte kinds by the sign of the first word
    // (the four-child kind stores its scale negated).
    BspNodeKind kind = unit < r_.FourChildStart ? kinds_.Eight : kinds_.Four;
    if (kinds_.Four == BspNodeKind::Wide4Byte || kinds_.Eight == BspNodeKind::Wide8Byte)
      kind = (word >> 31) ? BspNodeKind::Wide4Byte : BspNodeKind::Wide8Byte;
    if (unit >= r_.LeafStart) Fail("wide node in the leaf range");
    if (o_.PageRule && unit / 64 != (unit + BspUnitsOfKind(kind) - 1) / 64) Fail("node crosses a page");
    const int32_t k = BspChildCountOfKind(kind);
    int32_t children = 0;
    for (int32_t j = 0; j < k; ++j) {
      float mn[3], mx[3];
      uint32_t child = 0;
      bool empty = false;
      switch (kind) {
        case BspNodeKind::Wide4Float: {
          const Wide4Float* n = reinterpret_cast<const Wide4Float*>(p);
          mn[0] = n->MinX[j], mx[0] = n->MaxX[j], mn[1] = n->MinY[j], mx[1] = n->MaxY[j], mn[2] = n->MinZ[j],
          mx[2] = n->MaxZ[j];
          child = n->Child[j];
          empty = child == 0;
          if (empty && (mn[0] != 0 || mx[0] != 0 || mn[2] != 0 || mx[2] != 0)) Fail("empty float slot not zero");
          break;
        }
        case BspNodeKind::Wide8Float: {
          const Wide8Float* n = reinterpret_cast<const Wide8Float*>(p);
          mn[0] = n->MinX[j], mx[0] = n->MaxX[j], mn[1] = n->MinY[j], mx[1] = n->MaxY[j], mn[2] = n->MinZ[j],
          mx[2] = n->MaxZ[j];
          child = n->Child[j];
          empty = child == 0;
          break;
        }
        case BspNodeKind::Wide4Byte: {
          const Wide4Byte* n = reinterpret_cast<const Wide4Byte*>(p);
          const uint8_t* q[6] = {n->MinX, n->MaxX, n->MinY, n->MaxY, n->MinZ, n->MaxZ};
          child = n->Child[j];
          empty = child == 0;
          if (empty && (q[0][j] != 255 || q[1][j] != 0)) Fail("empty byte slot not inverted at unit " + std::to_string(unit) + " slot " + std::to_string(j) + " q " + std::to_string(q[0][j]) + "/" + std::to_string(q[1][j]) + " leafstart " + std::to_string(r_.LeafStart));
          for (int a = 0; a < 3; ++a) {
            mn[a] = std::fma(-n->Scale[a], float(q[2 * a][j]), n->Origin[a]);
            mx[a] = std::fma(-n->Scale[a], float(q[2 * a + 1][j]), n->Origin[a]);
          }
          break;
        }
        case BspNodeKind::Wide8Byte: {
          const Wide8Byte* n = reinterpret_cast<const Wide8Byte*>(p);
          const uint8_t* q[6] = {n->MinX, n->MaxX, n->MinY, n->MaxY, n->MinZ, n->MaxZ};
          empty = q[0][j] == 255 && q[1][j] == 0;
          child = uint32_t(BspWide8ByteChildUnit(unit, uint32_t(j)));
          for (int a = 0; a < 3; ++a) {
            mn[a] = std::fma(n->Scale, float(q[2 * a][j]), n->Origin[a]);
            mx[a] = std::fma(n->Scale, float(q[2 * a + 1][j]), n->Origin[a]);
          }
          break;
        }
        case BspNodeKind::Wide4Half:
        case BspNodeKind::Wide8Half: {
          const bool eight = kind == BspNodeKind::Wide8Half;
          const Wide4Half* n4 = reinterpret_cast<const Wide4Half*>(p);
          const Wide8Half* n8 = reinterpret_cast<const Wide8Half*>(p);
          const uint16_t* q[6] = {eight ? n8->MinX : n4->MinX, eight ? n8->MaxX : n4->MaxX,
                                  eight ? n8->MinY : n4->MinY, eight ? n8->MaxY : n4->MaxY,
                                  eight ? n8->MinZ : n4->MinZ, eight ? n8->MaxZ : n4->MaxZ};
          child = eight ? n8->Child[j] : n4->Child[j];
          empty = child == 0;
          for (int a = 0; a < 3; ++a) {
            mn[a] = nodeMin[a] + _cvtsh_ss(q[2 * a][j]);
            mx[a] = nodeMax[a] + _cvtsh_ss(q[2 * a + 1][j]);
          }
          break;
        }
        default:
          Fail("unexpected kind");
          return box;
      }
      if (empty) continue;
      ++children;
      if (child == 0 || child == r_.RootUnit) {
        Fail("bad child unit");
        continue;
      }
      BspBox sub = Visit(child, depth + 1, mn, mx);
      float scale = 0.0f;
      for (int a = 0; a < 3; ++a) scale = std::max({scale, std::fabs(nodeMin[a]), std::fabs(nodeMax[a])});
      if (!Contains(mn, mx, sub, scale))
        Fail("child box does not contain its subtree: kind " + std::to_string(BspKindIndex(kind)) + " x " + std::to_string(mn[0]) + " " + std::to_string(mx[0]) + " vs " + std::to_string(sub.Min[0]) + " " + std::to_string(sub.Max[0]) + " y " + std::to_string(mn[1]) + " " + std::to_string(mx[1]) + " vs " + std::to_string(sub.Min[1]) + " " + std::to_string(sub.Max[1]) + " z " + std::to_string(mn[2]) + " " + std::to_string(mx[2]) + " vs " + std::to_string(sub.Min[2]) + " " + std::to_string(sub.Max[2]));
      BspBoxMerge(box, sub);
    }
    if (children == 0) Fail("wide node without children");
    return box;
  }

  const BspBuildResult& r_;
  const BspBuildOptions& o_;
  Decoded* out_;
  BspWideKindPair kinds_{BspNodeKind::Leaf, BspNodeKind::Leaf};
};

}  // namespace boxtree
