#include "shared/memory/HashBucketTable.h"

#include <cstring>

#include "platform/VirtualMemory.h"

void BlockChain::Free(void* record) {
  auto** words = static_cast<void**>(record);
  void* block = words[0];
  while (block != nullptr) {
    void* next = *static_cast<void**>(block);
    platform::VirtualRelease(block);
    block = next;
  }
  words[0] = nullptr;
  platform::VirtualRelease(words[3]);
  words[3] = nullptr;
}

bool HashBucketTable::Init() {
  uint64_t count = 512;
  while (count < kHashBucketCount) count *= 2;
  nodeBlocks = nullptr;
  freeNodes = nullptr;
  buckets = static_cast<HashBucket*>(platform::VirtualAllocCommit(count * kHashBucketSize));
  bucketCount = buckets != nullptr ? count : 0;
  return buckets != nullptr;
}

bool HashBucketTable::Insert(uint64_t hash, void* value) {
  if (buckets == nullptr) return false;
  HashBucketNode* node = freeNodes;
  if (node != nullptr) {
    freeNodes = node->next;
  } else {
    if (nodeBlocks == nullptr || nodeBlocks->used >= kHashNodesPerBlock) {
      auto* block = static_cast<HashNodeBlockHeader*>(platform::VirtualAllocCommit(kHashNodeBlockSize));
      if (block == nullptr) return false;
      block->next = nodeBlocks;
      block->used = 0;
      nodeBlocks = block;
    }
    node = reinterpret_cast<HashBucketNode*>(nodeBlocks + 1) + nodeBlocks->used;
    ++nodeBlocks->used;
  }
  HashBucket& bucket = buckets[hash & (bucketCount - 1)];
  node->hash = hash;
  node->value = value;
  node->next = bucket.first;
  bucket.first = node;
  return true;
}

HashBucketNode* HashBucketTable::Find(uint64_t hash) const {
  if (buckets == nullptr) return nullptr;
  HashBucketNode* node = buckets[hash & (bucketCount - 1)].first;
  while (node != nullptr && node->hash != hash) node = node->next;
  return node;
}

HashBucketNode* HashBucketTable::FindNext(const HashBucketNode* node) {
  HashBucketNode* n = node->next;
  while (n != nullptr && n->hash != node->hash) n = n->next;
  return n;
}

bool HashBucketTable::Remove(uint64_t hash, const void* value) {
  if (buckets == nullptr) return false;
  HashBucketNode** link = &buckets[hash & (bucketCount - 1)].first;
  for (HashBucketNode* node = *link; node != nullptr; link = &node->next, node = *link) {
    if (node->hash == hash && node->value == value) {
      *link = node->next;
      node->next = freeNodes;
      node->value = nullptr;
      freeNodes = node;
      return true;
    }
  }
  return false;
}

bool HashBucketTable::RemoveNode(HashBucketNode* node) {
  if (buckets == nullptr || node == nullptr) return false;
  HashBucketNode** link = &buckets[node->hash & (bucketCount - 1)].first;
  for (HashBucketNode* n = *link; n != nullptr; link = &n->next, n = *link) {
    if (n == node) {
      *link = node->next;
      node->next = freeNodes;
      node->value = nullptr;
      freeNodes = node;
      return true;
    }
  }
  return false;
}

void HashBucketTable::Clear() {
  HashNodeBlockHeader* block = nodeBlocks;
  while (block != nullptr) {
    HashNodeBlockHeader* next = block->next;
    platform::VirtualRelease(block);
    block = next;
  }
  nodeBlocks = nullptr;
  freeNodes = nullptr;
  if (buckets != nullptr) std::memset(buckets, 0, bucketCount * kHashBucketSize);
}
