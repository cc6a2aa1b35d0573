#include "VemoTracer/film/Cryptomatte.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/textures/ImageWriters.h"
#include "platform/SpinLock.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/memory/Pool.h"

namespace {

constexpr int32_t kLocalPairs = 64;
constexpr int32_t kSmallRange = 8;
// Longest element name whose channel names ("NN.R" added) fit 63 characters.
constexpr int32_t kMaxElementNameChars = 59;
// More threads than this gain nothing on image rows and only cost start-up.
constexpr int32_t kMaxThreads = 1024;

// Characters of an untrusted name field: up to its terminator or `cap`.
int32_t NameLength(const char16_t* name, int32_t cap) {
  if (!name) return 0;
  int32_t n = 0;
  while (n < cap && name[n] != 0) ++n;
  return n;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Insertion sort of a short range, largest weight first.
void InsertionSortDescending(CryptomatteIdPair* p, int32_t lo, int32_t hi) {
  for (int32_t i = lo + 1; i <= hi; ++i) {
    const CryptomatteIdPair v = p[i];
    int32_t j = i - 1;
    while (j >= lo && p[j].coverage < v.coverage) {
      p[j + 1] = p[j];
      --j;
    }
    p[j + 1] = v;
  }
}

// Quicksort with an explicit stack, largest weight first. The larger part
// is deferred and the smaller one taken next, so the stack never holds more
// than log2(n) ranges. Weights are all above 0 (no NaN).
void SortPairsDescending(CryptomatteIdPair* p, int32_t n) {
  struct Range {
    int32_t lo, hi;
  };
  Range stack[40];
  int32_t top = 0;
  int32_t lo = 0, hi = n - 1;
  for (;;) {
    while (hi - lo + 1 > kSmallRange) {
      const float pivot = p[lo + (hi - lo) / 2].coverage;
      int32_t i = lo - 1, j = hi + 1;
      for (;;) {
        do ++i;
        while (p[i].coverage > pivot);
        do --j;
        while (p[j].coverage < pivot);
        if (i >= j) break;
        std::swap(p[i], p[j]);
      }
      // [lo, j] and [j + 1, hi], both shorter than the range.
      if (j - lo < hi - j - 1) {
        stack[top++] = {j + 1, hi};
        hi = j;
      } else {
        stack[top++] = {lo, j};
        lo = j + 1;
      }
    }
    InsertionSortDescending(p, lo, hi);
    if (top == 0) return;
    --top;
    lo = stack[top].lo;
    hi = stack[top].hi;
  }
}

void MarkUsed(CryptomatteNameRecord* table, uint32_t nameCount, uint32_t id) {
  if (!table || nameCount == 0) return;
  uint32_t lo = 0, hi = nameCount;  // first record with Id >= id
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (table[mid].Id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < nameCount && table[lo].Id == id) __atomic_store_n(&table[lo].Used, uint8_t{1}, __ATOMIC_RELAXED);
}

int32_t ClampThreads(int32_t threads, int64_t iterations) {
  int64_t t = std::clamp<int64_t>(threads, 1, kMaxThreads);
  return static_cast<int32_t>(std::max<int64_t>(1, std::min(t, iterations)));
}

// Runs body(thread, team) on a team of up to `threads` threads.
template <class F>
void RunTeam(int32_t threads, F&& body) {
  if (threads <= 1) {
    body(0, 1);
    return;
  }
#pragma omp parallel num_threads(threads)
  body(omp_get_thread_num(), omp_get_num_threads());
}

// --- UTF-16 text building ---------------------------------------------------

struct Text {
  char16_t* at;
  void Put(char16_t c) { *at++ = c; }
  void Put(const char* ascii) {
    while (*ascii) *at++ = static_cast<char16_t>(*ascii++);
  }
  void Put(const char16_t* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) *at++ = s[i];
  }
};

// Characters of an element name as it prefixes its channels: cut to 59 so
// that "NN.R" fits, never between the halves of a surrogate pair.
int32_t ElementNameLength(const char16_t* name) {
  const int32_t full = NameLength(name, kCryptomatteNameChars);
  int32_t n = std::min(full, kMaxElementNameChars);
  if (n < full && n > 0 && IsHighSurrogate(name[n - 1])) --n;
  return n;
}

int32_t AsciiLength(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

const char kHex[] = "0123456789abcdef";

void PutHex4(Text& t, char16_t c) {
  t.Put("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) t.Put(static_cast<char16_t>(kHex[(c >> shift) & 15]));
}

// Characters of a name inside a JSON string, or writes them when `t` is
// given: quote, backslash and control characters escaped, unpaired
// surrogates as \uXXXX so that the text stays convertible.
int64_t EscapedName(const char16_t* name, int32_t n, Text* t) {
  int64_t size = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t c = name[i];
    if (c == u'"' || c == u'\\') {
      size += 2;
      if (t) t->Put(u'\\'), t->Put(c);
    } else if (c < 0x20) {
      const char* shortForm = c == u'\b' ? "\\b" : c == u'\f' ? "\\f" : c == u'\n' ? "\\n"
                              : c == u'\r' ? "\\r" : c == u'\t' ? "\\t" : nullptr;
      if (shortForm) {
        size += 2;
        if (t) t->Put(shortForm);
      } else {
        size += 6;
        if (t) PutHex4(*t, c);
      }
    } else if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(name[i + 1])) {
      size += 2;
      if (t) t->Put(c), t->Put(name[i + 1]);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      size += 6;
      if (t) PutHex4(*t, c);
    } else {
      size += 1;
      if (t) t->Put(c);
    }
  }
  return size;
}

// The manifest of the used records, or its length (terminator excluded)
// when `t` is null.
int64_t Manifest(const CryptomatteNameRecord* table, uint32_t nameCount, Text* t) {
  int64_t size = 1;
  if (t) t->Put(u'{');
  bool first = true;
  for (uint32_t i = 0; table && i < nameCount; ++i) {
    const CryptomatteNameRecord& r = table[i];
    if (!__atomic_load_n(&r.Used, __ATOMIC_RELAXED)) continue;
    if (!first) {
      size += 2;
      if (t) t->Put(", ");
    }
    first = false;
    const int32_t n = NameLength(r.Name, kCryptomatteNameChars);
    size += 2 + EscapedName(r.Name, n, nullptr) + 1 + 10;
    if (t) {
      t->Put(u'"');
      EscapedName(r.Name, n, t);
      t->Put("\":\"");
      const uint32_t bits = CryptomatteIdBits(r.Id);
      for (int shift = 28; shift >= 0; shift -= 4) t->Put(static_cast<char16_t>(kHex[(bits >> shift) & 15]));
      t->Put(u'"');
    }
  }
  size += 1;
  if (t) t->Put(u'}');
  return size;
}

// One attribute node with its key and value in the same pool block.
ExrAttributeNode* MakeNode(const char16_t* prefix, int32_t prefixLength, const char* suffix, int64_t valueLength) {
  const int64_t keyLength = prefixLength + AsciiLength(suffix);
  const uint64_t bytes = sizeof(ExrAttributeNode) + uint64_t(keyLength + 1 + valueLength + 1) * sizeof(char16_t);
  auto* node = static_cast<ExrAttributeNode*>(PoolAllocGlobal(bytes, 0));
  if (!node) return nullptr;
  auto* key = reinterpret_cast<char16_t*>(node + 1);
  Text t{key};
  t.Put(prefix, prefixLength);
  t.Put(suffix);
  t.Put(u'\0');
  node->Next = nullptr;
  node->Name = key;
  node->Value = t.at;
  return node;
}

}  // namespace

uint32_t CryptomatteNameId(const char16_t* name, int32_t length) {
  if (!name || length <= 0) return MurmurHash3_x86_32(nullptr, 0, 0);
  // char16_t is little-endian in memory here, so these are the UTF-16LE bytes.
  static_assert(std::endian::native == std::endian::little);
  const int32_t chars = std::min(length, INT32_MAX / 2);
  return MurmurHash3_x86_32(name, chars * 2, 0);
}

void InitCryptomatteNameRecord(CryptomatteNameRecord& record, const char16_t* name, int32_t maxChars, uint8_t kind) {
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  const int32_t length = NameLength(name, std::max(maxChars, 0));
  record.Id = CryptomatteNameId(name, length);
  record.Kind = kind;
  int32_t kept = std::min(length, kCryptomatteNameChars - 1);
  // A cut between the halves of a pair would leave text no converter takes.
  if (kept < length && kept > 0 && IsHighSurrogate(name[kept - 1])) --kept;
  for (int32_t i = 0; i < kept; ++i) record.Name[i] = name[i];
}

float CryptomatteIdToFloat(uint32_t id) { return std::bit_cast<float>(CryptomatteIdBits(id)); }

void SortRecords16ByKey(CryptomatteSortRecord* first, CryptomatteSortRecord* last) {
  if (!first || !last || last <= first) return;
  std::sort(first, last + 1,
            [](const CryptomatteSortRecord& a, const CryptomatteSortRecord& b) { return a.Key < b.Key; });
}

CryptomatteNameRecord* BuildCryptomatteNameTable(const CryptomatteNameRecord* head, uint32_t count,
                                                 uint32_t* tableCount) {
  if (tableCount) *tableCount = 0;
  uint32_t n = 0;
  for (const CryptomatteNameRecord* r = head; r && n < count; r = r->Next) ++n;
  if (n == 0 || !tableCount) return nullptr;

  auto* order = static_cast<CryptomatteSortRecord*>(PoolAllocGlobal(uint64_t{n} * sizeof(CryptomatteSortRecord), 0));
  auto* table = static_cast<CryptomatteNameRecord*>(PoolAllocGlobal(uint64_t{n} * sizeof(CryptomatteNameRecord), 0));
  if (!order || !table) {
    PoolFreeIfAny(order);
    PoolFreeIfAny(table);
    return nullptr;
  }
  const CryptomatteNameRecord* r = head;
  for (uint32_t i = 0; i < n; ++i, r = r->Next) order[i] = {r->Id, 0, r};
  SortRecords16ByKey(order, order + (n - 1));
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(static_cast<void*>(&table[i]), order[i].Record, sizeof(CryptomatteNameRecord));
    table[i].Next = nullptr;
    table[i].Used = 0;
  }
  PoolFreeIfAny(order);
  *tableCount = n;
  return table;
}

bool SortPixelCoverage(CryptomatteCell* first, CryptomatteNameRecord* table, uint32_t nameCount,
                       int32_t* outCount) {
  int64_t count = 0;
  for (const CryptomatteCell* cell = first; cell; cell = cell->overflow) {
    int s = 0;
    while (s < 6 && cell->coverage[s] > 0.0f) ++s;
    count += s;
    if (s < 6 || count >= INT32_MAX - 6) break;
  }
  if (count == 0) {
    if (outCount) *outCount = 0;
    return true;
  }

  CryptomatteIdPair local[kLocalPairs];
  CryptomatteIdPair* pairs = local;
  if (count > kLocalPairs) {
    pairs = static_cast<CryptomatteIdPair*>(PoolAllocGlobal(uint64_t(count) * sizeof(CryptomatteIdPair), 0));
    if (!pairs) {
      if (outCount) *outCount = 0;
      return false;
    }
  }
  int64_t k = 0;
  for (const CryptomatteCell* cell = first; cell && k < count; cell = cell->overflow)
    for (int s = 0; s < 6 && k < count; ++s) pairs[k++] = {cell->ids[s], cell->coverage[s]};

  const auto n = static_cast<int32_t>(count);
  SortPairsDescending(pairs, n);

  k = 0;
  for (CryptomatteCell* cell = first; cell; cell = cell->overflow)
    for (int s = 0; s < 6; ++s, ++k) {
      if (k < count) {
        cell->ids[s] = pairs[k].id;
        cell->coverage[s] = pairs[k].coverage;
      } else {
        cell->ids[s] = 0;
        cell->coverage[s] = 0.0f;
      }
    }
  for (int32_t i = 0; i < n; ++i) MarkUsed(table, nameCount, pairs[i].id);

  if (pairs != local) PoolFreeIfAny(pairs);
  if (outCount) *outCount = n;
  return true;
}

CryptomatteCell* CryptomatteCells(Film& film, int32_t channel, bool firstEye) {
  if (channel < 0 || channel >= kFilmOutputChannels) return nullptr;
  const FilmChannel& ch = film.Channels[channel + 1];
  if (ch.BytesPerPixel != sizeof(CryptomatteCell)) return nullptr;
  return ch.PrimaryBuffers[firstEye ? 0 : 2].Cells();
}

bool CountCryptomatteRanks(Film& film, int32_t channel, bool firstEye, CryptomatteNameRecord* table, uint32_t nameCount,
                           int32_t width, int32_t rows, int32_t threads, int32_t* largest) {
  if (largest) *largest = 0;
  for (uint32_t i = 0; table && i < nameCount; ++i) table[i].Used = 0;
  CryptomatteCell* cells = CryptomatteCells(film, channel, firstEye);
  if (!cells) return true;
  const uint64_t pixels = film.Channels[channel + 1].PixelCount;
  width = std::min(width, film.FilmWidth);
  rows = std::min(rows, film.FilmHeight);
  if (width <= 0 || rows <= 0) return true;

  std::atomic<uint8_t> lock{0};
  std::atomic<bool> failed{false};
  int32_t shared = 0;
  RunTeam(ClampThreads(threads, rows), [&](int32_t t, int32_t team) {
    int32_t most = 0;
    for (int32_t y = t; y < rows; y += team) {
      if (failed.load(std::memory_order_relaxed)) break;
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t index = film.PixelIndex(x, y);
        if (index >= pixels) continue;
        int32_t n = 0;
        if (!SortPixelCoverage(cells + index, table, nameCount, &n)) {
          failed.store(true, std::memory_order_relaxed);
          break;
        }
        most = std::max(most, n);
      }
    }
    platform::SpinAcquire(lock);
    shared = std::max(shared, most);
    platform::SpinRelease(lock);
  });
  if (failed.load()) return false;
  if (largest) *largest = shared;
  return true;
}

int32_t CryptomatteRankCount(int32_t largest, int32_t maxSamples) {
  int32_t r = std::min({std::max(largest, 0), kCryptomatteMaxRanks, std::clamp(maxSamples, 0, kCryptomatteMaxRanks)});
  return r + 1 - (r + 1) % 2;
}

int32_t CryptomatteReservedChannels(int32_t maxSamples) {
  return 4 * ((std::clamp(maxSamples, 0, kCryptomatteMaxRanks) + 1) / 2);
}

void CryptomatteRankRows(const Film& film, const CryptomatteCell* cells, int32_t width, int32_t height, int32_t rank,
                         int32_t ranks, float* output, int64_t stride, int32_t threads) {
  if (!cells || !output || width <= 0 || height <= 0 || rank < 0 || rank >= ranks || stride < width) return;
  const int64_t pairsPerRow = stride * ranks;
  RunTeam(ClampThreads(threads, height), [&](int32_t t, int32_t team) {
    for (int32_t y = t; y < height; y += team) {
      float* row = output + 2 * (int64_t{y} * pairsPerRow + rank);
      for (int32_t x = 0; x < width; ++x) {
        const CryptomatteCell* cell = cells + film.PixelIndex(x, y);
        const float total = cell->total;
        // Also skips a negative total that a filter lobe could leave.
        if (!(total > 0.0f)) continue;
        for (int32_t skip = rank / 6; cell && skip > 0; --skip) cell = cell->overflow;
        if (!cell) continue;
        const float w = cell->coverage[rank % 6];
        if (!(w > 0.0f)) continue;
        float* pair = row + 2 * int64_t{x} * ranks;
        pair[0] = CryptomatteIdToFloat(cell->ids[rank % 6]);
        pair[1] = w / total;
      }
    }
  });
}

void FillCryptomatteRank(Film& film, const CryptomatteCell* cells, int32_t threads, int32_t regionWidth,
                         int32_t regionHeight, int32_t rank, float* rankBuffer, int32_t ranks) {
  if (!rankBuffer || ranks <= 0 || ranks > kCryptomatteMaxRanks) return;
  if (film.RegionX < 0 || film.RegionY < 0) return;
  const int32_t w = std::min({regionWidth, film.FilmWidth, film.ImageWidth - film.RegionX});
  const int32_t h = std::min({regionHeight, film.FilmHeight, film.ImageHeight - film.RegionY});
  if (w <= 0 || h <= 0) return;
  float* origin = rankBuffer + 2 * (int64_t{film.RegionY} * film.ImageWidth + film.RegionX) * ranks;
  CryptomatteRankRows(film, cells, w, h, rank, ranks, origin, film.ImageWidth, threads);
}

int32_t DescribeCryptomatteChannels(ExrChannelDesc* out, const char16_t* elementName, const float* rankBuffer,
                                    int32_t ranks) {
  if (!out || ranks <= 0 || ranks > kCryptomatteMaxRanks) return 0;
  const int32_t n = ElementNameLength(elementName);
  static const char* const kSuffix[4] = {".R", ".G", ".B", ".A"};
  for (int32_t c = 0; c < 2 * ranks; ++c) {
    const int32_t rank = c / 2, layer = rank / 2;
    ExrChannelDesc& d = out[c];
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    Text t{d.Name};
    t.Put(elementName, n);
    t.Put(static_cast<char16_t>(u'0' + layer / 10));
    t.Put(static_cast<char16_t>(u'0' + layer % 10));
    t.Put(kSuffix[2 * (rank & 1) + (c & 1)]);
    t.Put(u'\0');
    d.Pixels = rankBuffer;
    d.Half = 0;
    d.XStride = ranks * 8;
    d.Offset = 8 * rank + 4 * (c & 1);
  }
  return 2 * ranks;
}

bool AddCryptomatteManifest(ExrAttributeNode** list, int32_t element, const CryptomatteNameRecord* table,
                            uint32_t nameCount, const char16_t* elementName) {
  (void)element;
  if (!list) return false;
  // The name attribute must match the channels' prefix for readers to find
  // the layer, so both use the same (cut) name.
  const int32_t nameLength = ElementNameLength(elementName);
  const uint32_t id = CryptomatteNameId(elementName, nameLength);

  // "cryptomatte/" + "%xi" of the id cut to 7 characters + "/".
  char16_t prefix[32];
  Text p{prefix};
  p.Put("cryptomatte/");
  char key[16];
  int32_t digits = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const uint32_t v = (id >> shift) & 15;
    if (v == 0 && digits == 0 && shift > 0) continue;
    key[digits++] = kHex[v];
  }
  key[digits++] = 'i';
  key[std::min(digits, 7)] = 0;
  p.Put(key);
  p.Put(u'/');
  const auto prefixLength = static_cast<int32_t>(p.at - prefix);

  const int64_t manifestLength = Manifest(table, nameCount, nullptr);
  ExrAttributeNode* nodes[4] = {MakeNode(prefix, prefixLength, "name", nameLength),
                                MakeNode(prefix, prefixLength, "hash", AsciiLength("MurmurHash3_32")),
                                MakeNode(prefix, prefixLength, "conversion", AsciiLength("uint32_to_float32")),
                                MakeNode(prefix, prefixLength, "manifest", manifestLength)};
  if (!nodes[0] || !nodes[1] || !nodes[2] || !nodes[3]) {
    for (ExrAttributeNode* node : nodes) PoolFreeIfAny(node);
    return false;
  }
  auto valueOf = [](ExrAttributeNode* node) { return Text{const_cast<char16_t*>(node->Value)}; };
  Text v = valueOf(nodes[0]);
  v.Put(elementName, nameLength);
  v.Put(u'\0');
  v = valueOf(nodes[1]);
  v.Put("MurmurHash3_32");
  v.Put(u'\0');
  v = valueOf(nodes[2]);
  v.Put("uint32_to_float32");
  v.Put(u'\0');
  v = valueOf(nodes[3]);
  Manifest(table, nameCount, &v);
  v.Put(u'\0');

  for (int i = 0; i < 3; ++i) nodes[i]->Next = nodes[i + 1];
  ExrAttributeNode** tail = list;
  while (*tail) tail = &(*tail)->Next;
  *tail = nodes[0];
  return true;
}

void FreeCryptomatteAttributes(ExrAttributeNode** list) {
  if (!list) return;
  for (ExrAttributeNode* node = *list; node;) {
    ExrAttributeNode* next = node->Next;
    PoolFreeIfAny(node);
    node = next;
  }
  *list = nullptr;
}

int32_t BuildCryptomatteElement(Film& film, int32_t channel, bool firstEye, int32_t threads,
                                CryptomatteNameRecord* table, uint32_t nameCount, const char16_t* elementName,
                                ExrChannelDesc* channels, ExrAttributeNode** attributes, CryptomatteElement* out) {
  if (!out) return 4;
  *out = {nullptr, 0, 0};
  int32_t largest = 0;
  if (!CountCryptomatteRanks(film, channel, firstEye, table, nameCount, film.FilmWidth, film.FilmHeight, threads,
                             &largest))
    return 4;
  const int32_t maxSamples =
      channel >= 0 && channel < kFilmOutputChannels ? film.Channels[channel + 1].MaxCryptomatteSamples : 0;
  const int32_t ranks = CryptomatteRankCount(largest, maxSamples);
  float* buffer = nullptr;
  if (ranks > 0) {
    const uint64_t pixels = uint64_t(std::max(film.ImageWidth, 0)) * uint64_t(std::max(film.ImageHeight, 0));
    buffer = static_cast<float*>(PoolAllocGlobal(pixels * uint64_t(ranks) * 8, 1));
    if (!buffer) return 4;
    const CryptomatteCell* cells = CryptomatteCells(film, channel, firstEye);
    for (int32_t r = 0; r < ranks; ++r)
      FillCryptomatteRank(film, cells, threads, film.FilmWidth, film.FilmHeight, r, buffer, ranks);
  }
  if (!AddCryptomatteManifest(attributes, channel, table, nameCount, elementName)) {
    PoolFreeIfAny(buffer);
    return 4;
  }
  out->Ranks = buffer;
  out->RankCount = ranks;
  out->ChannelCount = ranks > 0 ? DescribeCryptomatteChannels(channels, elementName, buffer, ranks) : 0;
  return 0;
}
