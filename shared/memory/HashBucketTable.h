#pragma once
// A hash multimap from 64-bit hashes to pointers, built straight on virtual
// memory: 16,384 buckets and nodes in 24,576-byte blocks.
//
// Lookups return every node of a hash, newest first; the user confirms a
// candidate on its value. Writers must be serialised by the owner; readers
// may not run beside a writer.
#include <cstddef>
#include <cstdint>

struct HashBucketNode {
  uint64_t hash;
  HashBucketNode* next;  // next node of the bucket (or of the free list)
  void* value;
};
static_assert(sizeof(HashBucketNode) == 24);

// The first 24 bytes of a node block; its 1,023 nodes follow.
struct HashNodeBlockHeader {
  HashNodeBlockHeader* next;
  uint64_t used;  // nodes taken from the block
  uint64_t unused;
};

inline constexpr uint64_t kHashNodeBlockSize = 24576;
inline constexpr uint64_t kHashNodesPerBlock = kHashNodeBlockSize / sizeof(HashBucketNode) - 1;  // 1,023
inline constexpr uint64_t kHashBucketCount = 16384;
inline constexpr uint64_t kHashBucketSize = 16;

struct HashBucket {
  HashBucketNode* first;
  uint64_t unused;
};
static_assert(sizeof(HashBucket) == kHashBucketSize);

// Releases a record of the chain shape: the block chain that the record's
// first word starts (each block linked through its own first word), then the
// block that its fourth word names. Both words are cleared afterwards so that
// a second release does nothing.
struct BlockChain {
  static void Free(void* record);
};

struct HashBucketTable {
  HashNodeBlockHeader* nodeBlocks = nullptr;  // newest first
  HashBucketNode* freeNodes = nullptr;
  uint64_t bucketCount = 0;  // a power of two; 0 when the bucket array could not be had
  HashBucket* buckets = nullptr;

  // 16,384 cleared buckets and no nodes; on failure the bucket count is 0
  // and the table holds nothing. Returns whether the buckets were had.
  bool Init();
  // Links a node at the head of the hash's bucket; false when no node could
  // be had or there are no buckets.
  bool Insert(uint64_t hash, void* value);
  // The newest node of `hash`, or null; then FindNext for older ones.
  HashBucketNode* Find(uint64_t hash) const;
  static HashBucketNode* FindNext(const HashBucketNode* node);
  // Unlinks the node of (hash, value) and keeps it for reuse; false when absent.
  bool Remove(uint64_t hash, const void* value);
  // Unlinks `node` (from its hash's bucket) and keeps it for reuse.
  bool RemoveNode(HashBucketNode* node);
  // Returns every node block to the system and clears the buckets; the
  // bucket array stays.
  void Clear();
  // Node blocks, then the bucket array (BlockChain::Free).
  void Release() { BlockChain::Free(this); }
};
static_assert(offsetof(HashBucketTable, buckets) == 24, "BlockChain::Free reads the fourth word");
