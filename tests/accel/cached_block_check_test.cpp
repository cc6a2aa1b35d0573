// Geometry blocks taken back from the data cache are outside input: a block
// whose every hash was made to fit must still be refused for any unit that
// would send traversal outside the block or round a cycle, a sound block is
// accepted in place without a copy, and a refused stored block is built
// again. The walk's rule for empty slots, which the checks rely on, is
// tested here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/accel/TreeBlockCheck.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/accel/MeshGenerators.h"
#include "tests/accel/StoredBlockCraft.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Copy(const meshgen::Block& b) {
  const auto* p = static_cast<const uint8_t*>(b.data);
  return Bytes(p, p + b.size);
}

template <class T>
T Get(const Bytes& b, uint64_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}
template <class T>
void Set(Bytes& b, uint64_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof(T));
}

// A triangle block's stored hash made to fit its bytes again.
void Rehash(Bytes& b) {
  std::memset(b.data(), 0, 16);
  const Hash128 h = CityHash128(b.data(), b.size());
  std::memcpy(b.data(), &h, sizeof(h));
}

// One tree of a block as the quantized walk reads it.
struct TreeView {
  uint64_t offset = 0;  // of unit 0 in the block
  uint64_t bytes = 0;
  uint32_t inner = 0, root = 0;
  std::vector<uint32_t> wide, narrow;  // inner units reached
  std::vector<uint32_t> leaves;        // ascending
  std::map<uint32_t, std::vector<uint32_t>> children;
  std::map<uint32_t, uint32_t> parent;
  bool Narrow(const Bytes& b, uint32_t unit) const { return Get<uint32_t>(b, offset + 64ull * unit) >> 31; }
};

TreeView ViewTree(const Bytes& b, uint64_t offset, uint64_t bytes, uint32_t inner, uint32_t root) {
  TreeView t;
  t.offset = offset, t.bytes = bytes, t.inner = inner, t.root = root;
  std::vector<uint32_t> todo = {root};
  while (!todo.empty()) {
    const uint32_t u = todo.back();
    todo.pop_back();
    if (u >= inner) {
      t.leaves.push_back(u);
      continue;
    }
    const uint64_t at = offset + 64ull * u;
    std::vector<uint32_t>& kids = t.children[u];
    if (t.Narrow(b, u)) {
      t.narrow.push_back(u);
      for (uint32_t j = 0; j < 4; ++j)
        if (const uint32_t c = Get<uint32_t>(b, at + offsetof(Wide4Byte, Child) + 4 * j)) kids.push_back(c);
    } else {
      t.wide.push_back(u);
      for (uint32_t j = 0; j < 8; ++j)
        if (b[at + 16 + j] <= b[at + 24 + j]) kids.push_back(8 * u + 1 + j);
    }
    for (uint32_t c : kids) t.parent[c] = u;
    todo.insert(todo.end(), kids.begin(), kids.end());
  }
  std::sort(t.leaves.begin(), t.leaves.end());
  return t;
}

struct Damage {
  std::string name;
  std::function<void(Bytes&)> apply;
};

// Damaged links between the nodes of a tree: each one would send a walk
// outside the tree, round a cycle or twice through one subtree.
std::vector<Damage> LinkDamages(const Bytes& b, const TreeView& t) {
  std::vector<Damage> out;
  // A four-child node whose parent is not unit 0 (a link to unit 0 reads as
  // no child), and the slot of its first child.
  const auto found = std::find_if(t.narrow.begin(), t.narrow.end(), [&](uint32_t u) {
    const auto p = t.parent.find(u);
    return p != t.parent.end() && p->second != 0;
  });
  if (found == t.narrow.end()) return out;
  const uint32_t n = *found, up = t.parent.at(n);
  uint32_t slot = 4;
  for (uint32_t j = 0; j < 4 && slot == 4; ++j)
    if (Get<uint32_t>(b, t.offset + 64ull * n + offsetof(Wide4Byte, Child) + 4 * j)) slot = j;
  if (slot == 4) return out;
  const uint64_t link = t.offset + 64ull * n + offsetof(Wide4Byte, Child) + 4 * slot;
  // A child of another node (not `n` itself).
  uint32_t foreign = 0;
  for (const auto& [node, kids] : t.children)
    for (uint32_t c : kids)
      if (node != n && c != n && !foreign) foreign = c;
  if (!foreign) return out;
  const uint32_t units = uint32_t(t.bytes / 64);
  out.push_back({"child past the tree", [=](Bytes& x) { Set<uint32_t>(x, link, units + 5); }});
  out.push_back({"child far past the tree", [=](Bytes& x) { Set<uint32_t>(x, link, 0xFFFFFFF0u); }});
  out.push_back({"child is its own node", [=](Bytes& x) { Set<uint32_t>(x, link, n); }});
  out.push_back({"child leads back to its parent", [=](Bytes& x) { Set<uint32_t>(x, link, up); }});
  out.push_back({"child of two nodes", [=](Bytes& x) { Set<uint32_t>(x, link, foreign); }});
  return out;
}

void ExpectAllRefused(const Bytes& good, const std::vector<Damage>& damages, bool rehash,
                      bool (*sound)(const uint8_t*, uint64_t), const std::string& what) {
  for (const Damage& d : damages) {
    Bytes bad = good;
    d.apply(bad);
    if (rehash) Rehash(bad);
    ASSERT_NE(bad, good) << what << ": " << d.name;
    EXPECT_FALSE(sound(bad.data(), bad.size())) << what << ": " << d.name;
  }
}

TriIntervalEntry TriEntry(const Bytes& b, uint32_t i) { return Get<TriIntervalEntry>(b, 64 + 80ull * i); }

TreeView TriTree(const Bytes& b, uint32_t i) {
  const TriIntervalEntry e = TriEntry(b, i);
  return ViewTree(b, e.treeOffset, e.vertexOffset - e.treeOffset, e.leafStart, e.rootUnit);
}

// The triangle meshes of the checks: a still one and one moving over two
// slices (its single tree blends towards the second slice's vertices).
struct MovingTriChain {
  meshgen::TriChain chain;
  meshgen::TimeSlice second;
  explicit MovingTriChain(const meshgen::TriMeshData& m) : chain(m, true) {
    second = chain.slice;
    for (size_t v = 0; v < second.pos.size(); v += 4) second.pos[v] += 0.25f;
    second.positions = second.pos.data();
    second.corners = second.cor.data();
    chain.slice.time1 = 0.5f;
    second.time0 = 0.5f;
    second.time1 = 1.0f;
    second.next = nullptr;
    chain.slice.next = &second;
  }
};

// --- Triangle blocks -----------------------------------------------------------------

TEST(CachedTriangleBlocks, SoundBlocksPassInPlaceWithoutAllocating) {
  meshgen::BuildEnvironment env;
  const meshgen::TriChain still(meshgen::DisplacedIcosphere(3), true);
  const MovingTriChain moving(meshgen::DisplacedIcosphere(3));
  for (int32_t type : {1, 2, 3, 4})
    for (const bridgeTriangleMesh* mesh : {&still.mesh, &moving.chain.mesh}) {
      SCOPED_TRACE(type);
      TriangleBspOptions o;
      InitQualityPresetBlock(o, type, 2);
      BspCreator_SlicedTriMesh builder(o);
      int32_t level = -1;
      const meshgen::Block block = meshgen::FromEntry(builder.BuildGeometry(mesh, 4, &level, nullptr), level);
      ASSERT_TRUE(block);
      const Bytes b = Copy(block);
      const uint64_t injected = platform::InjectedAllocationFailures();
      platform::FailNthAllocation(1);
      EXPECT_TRUE(TriBlockIsSound(b.data(), b.size()));
      platform::FailNthAllocation(0);
      EXPECT_EQ(platform::InjectedAllocationFailures(), injected) << "the check allocated";
    }
}

TEST(CachedTriangleBlocks, DamagedUnitsWithAFittingHashAreRefused) {
  meshgen::BuildEnvironment env;
  const meshgen::TriChain still(meshgen::DisplacedIcosphere(3), true);
  const MovingTriChain moving(meshgen::DisplacedIcosphere(3));
  struct Case {
    int32_t type;
    const bridgeTriangleMesh* mesh;
  };
  for (const Case& c : {Case{1, &still.mesh}, Case{2, &still.mesh}, Case{3, &still.mesh}, Case{4, &still.mesh},
                        Case{2, &moving.chain.mesh}}) {
    const std::string what = "type " + std::to_string(c.type) + (c.mesh == &still.mesh ? ", still" : ", moving");
    SCOPED_TRACE(what);
    TriangleBspOptions o;
    InitQualityPresetBlock(o, c.type, 2);
    BspCreator_SlicedTriMesh builder(o);
    int32_t level = -1;
    const meshgen::Block block = meshgen::FromEntry(builder.BuildGeometry(c.mesh, 4, &level, nullptr), level);
    ASSERT_TRUE(block);
    const Bytes good = Copy(block);
    ASSERT_TRUE(TriBlockIsSound(good.data(), good.size()));
    const TriBlockHeader h = Get<TriBlockHeader>(good, 0);
    const TreeView t = TriTree(good, 0);
    std::vector<Damage> damages = LinkDamages(good, t);
    ASSERT_EQ(damages.size(), 5u) << "needs a four-child node two levels down";

    // The leaf's count and first record, as the walk finds them.
    const uint32_t leaf = t.leaves.front();
    const bool blend = h.intervalCount > 1;
    const uint64_t rows = h.treeType == kTriTreeIndexLeaves
                              ? 0
                              : TriLeafRowBytes(h.treeType, leaf, TriEntry(good, 0).eightLeafEnd, blend);
    const uint64_t count = t.offset + 64ull * leaf + rows, record = count + 8;
    const uint32_t lanes = leaf < TriEntry(good, 0).eightLeafEnd ? 8 : 4;
    damages.push_back({"leaf count zero", [=](Bytes& x) { Set<int32_t>(x, count, 0); }});
    if (h.treeType == kTriTreeIndexLeaves)
      damages.push_back({"leaf records past the tree", [=](Bytes& x) { Set<int32_t>(x, count, 0x7FFFFFFF); }});
    else
      damages.push_back({"leaf count above its lanes", [=](Bytes& x) { Set<int32_t>(x, count, int32_t(lanes + 1)); }});
    damages.push_back({"vertex beyond the used ones", [=](Bytes& x) {
                         const uint32_t v = Get<uint32_t>(x, record);
                         Set<uint32_t>(x, record, (v & kTriEdgeFlagBit) | h.usedVertices);
                       }});
    damages.push_back({"corner beyond the used ones", [=](Bytes& x) { Set<uint32_t>(x, record + 16, h.usedCorners); }});
    if (blend)
      // The second interval no longer starts where the first ends: the
      // leaves would be read without their second rows.
      damages.push_back({"blending tree read as still", [=](Bytes& x) {
                           Set<float>(x, 64 + 80 + offsetof(TriIntervalEntry, t0), 0.75f);
                         }});
    ExpectAllRefused(good, damages, true, TriBlockIsSound, what);
  }
}

// --- Hair and particle blocks ----------------------------------------------------------

TEST(CachedHairBlocks, DamagedUnitsAreRefused) {
  meshgen::BuildEnvironment env;
  const meshgen::FurChain chain(meshgen::RandomStrands(60, 6, 4.0f, 0.3f, 0.01f, 0.03f));
  const meshgen::Block block = meshgen::BuildFurBlock(chain);
  ASSERT_TRUE(block);
  const Bytes good = Copy(block);
  ASSERT_TRUE(FurBlockIsSound(good.data(), good.size()));
  const FurIntervalView e = Get<FurIntervalView>(good, sizeof(FurBlockHeader));
  const TreeView t = ViewTree(good, e.treeOffset, e.segmentOffset - e.treeOffset, e.leafStart,
                              uint32_t((e.rootOffset - e.treeOffset) / 64));
  std::vector<Damage> damages = LinkDamages(good, t);
  ASSERT_EQ(damages.size(), 5u) << "needs a four-child node two levels down";
  // A leaf of up to four items (two units) right before another leaf: read
  // as one of eight (three units) it reaches into that leaf.
  uint32_t small = ~0u;
  for (size_t i = 0; i + 1 < t.leaves.size() && small == ~0u; ++i) {
    const uint32_t u = t.leaves[i];
    if (Get<int32_t>(good, t.offset + 64ull * u + offsetof(FurLeaf4, count)) <= 4 && t.leaves[i + 1] == u + 2) small = u;
  }
  ASSERT_NE(small, ~0u);
  damages.push_back({"four-item leaf read as eight", [=](Bytes& x) {
                       Set<int32_t>(x, t.offset + 64ull * small + offsetof(FurLeaf4, count), 5);
                     }});
  ExpectAllRefused(good, damages, false, FurBlockIsSound, "hair");
}

TEST(CachedParticleBlocks, DamagedUnitsAreRefused) {
  meshgen::BuildEnvironment env;
  const meshgen::SprChain chain(meshgen::RandomSpheres(3000, 10.0f, 0.05f, 0.2f));
  const meshgen::Block block = meshgen::BuildSprBlock(chain);
  ASSERT_TRUE(block);
  const Bytes good = Copy(block);
  ASSERT_TRUE(SprBlockIsSound(good.data(), good.size()));
  const SprIntervalView e = Get<SprIntervalView>(good, sizeof(SprBlockHeader));
  const TreeView t = ViewTree(good, e.treeOffset, 64ull * e.fourLeafEnd, e.leafStart,
                              uint32_t((e.rootOffset - e.treeOffset) / 64));
  std::vector<Damage> damages = LinkDamages(good, t);
  ASSERT_EQ(damages.size(), 5u) << "needs a four-child node two levels down";
  // A plain four-sphere leaf (one unit) right before another leaf: with a
  // negative radius it carries records (two units) and reaches into it.
  uint32_t plain = ~0u;
  for (size_t i = 0; i + 1 < t.leaves.size() && plain == ~0u; ++i)
    if (t.leaves[i] >= e.eightLeafEnd && t.leaves[i + 1] == t.leaves[i] + 1) plain = t.leaves[i];
  ASSERT_NE(plain, ~0u);
  damages.push_back({"plain leaf read with records", [=](Bytes& x) {
                       Set<float>(x, t.offset + 64ull * plain + 48, -1.0f);
                     }});
  ExpectAllRefused(good, damages, false, SprBlockIsSound, "particles");
}

// --- Through the data cache -----------------------------------------------------------

using StoredBlocks = buildtest::BlockCacheFixture;

// A stored file whose own hash and the block's fit, holding a cycle, is
// refused and the block built again, the same as before.
TEST_F(StoredBlocks, CraftedTriangleBlockIsBuiltAgain) {
  const meshgen::TriChain chain(meshgen::DisplacedIcosphere(3), true);
  TriangleBspOptions o, other;
  InitQualityPresetBlock(o, 2, 2);
  other = o;
  other.ItemMarginSmallest += 0.5f;
  const Bytes first = ExpectStoredBlockFound<BspCreator_SlicedTriMesh>(o, other, &chain.mesh);
  ASSERT_FALSE(first.empty());
  Bytes bad = first;
  const std::vector<Damage> links = LinkDamages(first, TriTree(first, 0));
  ASSERT_GE(links.size(), 3u);
  links[2].apply(bad);  // the node its own child
  Rehash(bad);
  ASSERT_EQ(buildtest::RewriteStoredPayload(root_ + "/VemoData", bad), 1);
  Rescan();
  BspCreator_SlicedTriMesh b(o);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&chain.mesh, 2, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mapped, 0) << "the crafted block was taken";
  EXPECT_GT(b.stats.ItemsInLeaves, 0);
  ASSERT_EQ(e->size, first.size());
  EXPECT_EQ(std::memcmp(e->data, first.data(), first.size()), 0);
}

TEST_F(StoredBlocks, CraftedParticleBlockIsBuiltAgain) {
  const meshgen::SprChain chain(meshgen::RandomSpheres(3000, 10.0f, 0.05f, 0.2f));
  SceneBspOptionsSet set, otherSet;
  InitQualityPreset(set, 4, 2);
  otherSet = set;
  otherSet.Particle.ItemMarginSmallest += 0.5f;
  const Bytes first = ExpectStoredBlockFound<BspCreator_SlicedSprMesh>(set.Particle, otherSet.Particle, &chain.mesh);
  ASSERT_FALSE(first.empty());
  const SprIntervalView v = Get<SprIntervalView>(first, sizeof(SprBlockHeader));
  Bytes bad = first;
  const std::vector<Damage> links =
      LinkDamages(first, ViewTree(first, v.treeOffset, 64ull * v.fourLeafEnd, v.leafStart,
                                  uint32_t((v.rootOffset - v.treeOffset) / 64)));
  ASSERT_GE(links.size(), 4u);
  links[3].apply(bad);  // a link back up the tree
  ASSERT_EQ(buildtest::RewriteStoredPayload(root_ + "/VemoData", bad), 1);
  Rescan();
  BspCreator_SlicedSprMesh b(set.Particle);
  int32_t level = -1;
  ResourceEntry* e = b.BuildGeometry(&chain.mesh, 2, &level, nullptr);
  ASSERT_EQ(level, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mapped, 0) << "the crafted block was taken";
  ASSERT_EQ(e->size, first.size());
  EXPECT_EQ(std::memcmp(e->data, first.data(), first.size()), 0);
}

// --- The walk's empty slots -------------------------------------------------------------

// With a zero scale every slot of an eight-child node decodes to the same
// point, empty ones included, and a ray through it enters all of them by the
// box test alone; the slots the builder marks empty must still be skipped,
// as their implicit child units hold other records.
TEST(QuantizedWalkSlots, EmptyEightChildSlotsAreNeverEntered) {
  uint8_t nodes[64 * 9] = {};
  Wide8Byte n{};
  n.Scale = 0.0f;
  uint8_t* rows[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
  const std::set<uint32_t> used = {0, 2, 5};
  for (uint32_t j = 0; j < 8; ++j)
    for (int a = 0; a < 3; ++a) {
      rows[2 * a][j] = used.count(j) ? 0 : 255;
      rows[2 * a + 1][j] = 0;
    }
  std::memcpy(nodes, &n, sizeof(n));
  LocalRay r{};
  for (int k = 0; k < 8; ++k) r.minDistance[k] = 0.0f, r.maxDistance[k] = 1e30f;
  for (int a = 0; a < 3; ++a) r.origin[a] = -1.0f, r.direction[a] = 1.0f;
  r.origin[3] = 1.0f;
  const std::set<uint32_t> expected = {1, 3, 6};
  auto visits = [&](auto order) {
    std::set<uint32_t> seen;
    SlabRay s = SlabRay::FromLocal(r);
    WalkQuantizedTree<decltype(order)::value, true>(nodes, 1, 0, s, [&](uint32_t leaf, SlabRay&) {
      seen.insert(leaf);
      return true;
    });
    return seen;
  };
  EXPECT_EQ(visits(std::integral_constant<WalkOrder, WalkOrder::NearestCulled>{}), expected);
  EXPECT_EQ(visits(std::integral_constant<WalkOrder, WalkOrder::Nearest>{}), expected);
  EXPECT_EQ(visits(std::integral_constant<WalkOrder, WalkOrder::Lane>{}), expected);
}

// The check reads a node the way the walk does: an eight-child node's used
// slots have their implicit children checked, its empty ones are no child;
// a chain of four-child nodes is sound while the walk's stack holds the
// entries it stacks.
TEST(QuantizedTreeCheck, SlotsAndStackFollowTheWalk) {
  const auto leaf = [](uint32_t, const uint8_t*, uint64_t room) -> uint64_t { return room >= 64 ? 64 : 0; };
  UnitClaims claims;
  // Unit 0 uses the slots in `used`; units 1 to 3 are one-unit leaves.
  auto eight = [](std::set<uint32_t> used) {
    Bytes nodes(64 * 4, 0);
    Wide8Byte n{};
    n.Scale = 1.0f;
    uint8_t* rows[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
    for (uint32_t j = 0; j < 8; ++j)
      for (int a = 0; a < 3; ++a) rows[2 * a][j] = used.count(j) ? 0 : 255, rows[2 * a + 1][j] = used.count(j) ? 1 : 0;
    std::memcpy(nodes.data(), &n, sizeof(n));
    return nodes;
  };
  struct SlotCase {
    std::set<uint32_t> used;
    bool sound;
  };
  for (const SlotCase& c : {SlotCase{{0, 1, 2}, true}, SlotCase{{0, 2}, true}, SlotCase{{0, 1, 2, 3}, false},
                            SlotCase{{0, 7}, false}}) {
    const Bytes nodes = eight(c.used);
    EXPECT_EQ(QuantizedTreeIsSound(nodes.data(), nodes.size(), 1, 0, kTraversalStackEntries, claims, leaf), c.sound)
        << c.used.size() << " " << *c.used.rbegin();
  }
  // Node k at unit k holds node k + 1 (the last one a leaf) and three leaves:
  // 3 entries stacked per node.
  auto chain = [](uint32_t depth) {
    const uint32_t leaves = 3 * depth + 1;
    Bytes nodes(64ull * (depth + leaves), 0);
    uint32_t next = depth;
    for (uint32_t k = 0; k < depth; ++k) {
      Wide4Byte n{};
      for (int a = 0; a < 3; ++a) n.Scale[a] = -1.0f;
      n.Child[0] = k + 1 < depth ? k + 1 : next++;
      for (uint32_t j = 1; j < 4; ++j) n.Child[j] = next++;
      std::memcpy(nodes.data() + 64ull * k, &n, sizeof(n));
    }
    return nodes;
  };
  for (uint32_t depth : {56u, 57u}) {
    const Bytes nodes = chain(depth);
    EXPECT_EQ(QuantizedTreeIsSound(nodes.data(), nodes.size(), depth, 0, kTraversalStackEntries, claims, leaf),
              3 * depth <= kTraversalStackEntries)
        << depth;
  }
}

}  // namespace
