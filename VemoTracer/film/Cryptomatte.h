#pragma once
// Cryptomatte output of the identifier channels (kinds 22 asset, 23 object,
// 24 material). Rendering leaves per pixel a chain of CryptomatteCell with
// (id, weight) pairs and the pixel's total weight; saving sorts each chain by
// weight, writes rank r of every pixel as (id as float, weight / total) into
// RGBA float layers and describes the names met in a JSON manifest.
//
// Order of use for one element (the image saver, after building the name
// table once per save):
//   CountCryptomatteRanks -> CryptomatteRankCount -> rank buffer of
//   ranks x width x height x 8 bytes, zeroed -> FillCryptomatteRank for
//   every rank -> DescribeCryptomatteChannels -> AddCryptomatteManifest.
// BuildCryptomatteElement runs that whole sequence.
//
// Ids are MurmurHash3_x86_32 (seed 0) of the name's UTF-16LE bytes. Image
// and manifest carry the id as stored ("uint32_to_float32": the id's bits
// as a float, bit 23 flipped when the exponent bits are all 0 or all 1), so
// that an id read from a pixel is found in the manifest as it is.
#include <cstdint>

class Film;
struct CryptomatteCell;
struct ExrAttributeNode;
struct ExrChannelDesc;

inline constexpr int32_t kCryptomatteMaxRanks = 64;
inline constexpr int32_t kCryptomatteNameChars = 64;  // terminator included

// One name met during scene input; the core keeps them in a singly linked
// list with a count. Kind: 0 asset, 1 object, 2 material.
struct CryptomatteNameRecord {
  CryptomatteNameRecord* Next;
  uint32_t Id;   // id of the whole name, also when Name is cut
  uint8_t Kind;
  uint8_t Used;  // set (to 1 only) by the sort pass; atomic byte stores
  char16_t Name[kCryptomatteNameChars];  // at most 63 characters, zero-terminated
};

// Id of `length` UTF-16 characters.
uint32_t CryptomatteNameId(const char16_t* name, int32_t length);

// Fills a record for the core's scene input: id of the whole name (up to
// its terminator, at most `maxChars` characters), the name cut to 63
// characters without splitting a surrogate pair, link null, used clear.
void InitCryptomatteNameRecord(CryptomatteNameRecord& record, const char16_t* name, int32_t maxChars, uint8_t kind);

// "uint32_to_float32": the bits an id is stored with, and that float.
constexpr uint32_t CryptomatteIdBits(uint32_t id) {
  const uint32_t exponent = (id >> 23) & 0xFFu;
  return (exponent == 0 || exponent == 0xFFu) ? id ^ (1u << 23) : id;
}
float CryptomatteIdToFloat(uint32_t id);

// A 16-byte sort record: key first.
struct CryptomatteSortRecord {
  uint32_t Key;
  uint32_t Spare;
  const CryptomatteNameRecord* Record;
};
static_assert(sizeof(CryptomatteSortRecord) == 16);

// Sorts [first, last] (last INCLUDED; nothing when last < first) in place
// by Key, unsigned ascending; equal keys keep no particular order.
// Called by BuildCryptomatteNameTable.
void SortRecords16ByKey(CryptomatteSortRecord* first, CryptomatteSortRecord* last);

// Image saver set-up: copies the records of the core's list (starting at
// `head`, at most `count`, stopping at a null link) into one pool block
// ordered by ascending id, links null and used flags clear. Returns the
// table and its length in *tableCount; null and 0 for an empty list or when
// memory is missing (saving goes on without names: manifests are "{}").
// The saver frees the table with PoolFreeIfAny after the last element.
CryptomatteNameRecord* BuildCryptomatteNameTable(const CryptomatteNameRecord* head, uint32_t count,
                                                 uint32_t* tableCount);

// One pixel (called by CountCryptomatteRanks): sorts the chain's pairs by
// weight, largest first, writes them back over the chain (slots after the
// last pair become id 0, weight 0), sets the used flag of the first table
// record of each pair's id and stores the pair count in *outCount. The
// list ends at the first weight not above 0. False only when the scratch
// of a list longer than 64 pairs cannot be had (the chain is unchanged).
// `table` may be null with nameCount 0.
bool SortPixelCoverage(CryptomatteCell* first, CryptomatteNameRecord* table, uint32_t nameCount,
                       int32_t* outCount);

// The identifier cells of film channel `channel` (0..31) for one eye, or
// null when the channel is not an identifier channel or has no such buffer.
CryptomatteCell* CryptomatteCells(Film& film, int32_t channel, bool firstEye);

// The sort pass of one element, run by the image saver: clears every used
// flag of the table, then on `threads` threads (row r on thread r mod n)
// calls SortPixelCoverage for every pixel of the first `rows` film rows and
// `width` columns (both clamped to the film) of the channel's cells.
// Returns the longest list in *largest (0 for no coverage). False when a
// pixel's scratch memory could not be had: the threads stop taking rows
// and the element fails for lack of memory (the saver's level 4); nothing
// stays allocated.
bool CountCryptomatteRanks(Film& film, int32_t channel, bool firstEye, CryptomatteNameRecord* table, uint32_t nameCount,
                           int32_t width, int32_t rows, int32_t threads, int32_t* largest);

// Ranks R of an element: min(largest, 64, maxSamples) rounded up to even;
// maxSamples (the element's MaxCryptomatteSamples) is clamped to 0..64.
// 0 means no channels.
int32_t CryptomatteRankCount(int32_t largest, int32_t maxSamples);
// Channels the shared element file reserves for the element:
// 4 x ((min(maxSamples, 64) + 1) / 2), maxSamples clamped as above; never
// less than 2 x CryptomatteRankCount(..., maxSamples).
int32_t CryptomatteReservedChannels(int32_t maxSamples);

// Body of FillCryptomatteRank on `threads` threads (rows round-robin): for
// film pixel (j, i), j < width, i < height, with a total weight above 0 and
// a pair `rank` of weight w > 0, writes (CryptomatteIdToFloat(id), w / total)
// as pair `rank` of output pixel (j, i); output pixels hold `ranks` pairs
// and rows are `stride` pixels apart. Every other pair stays as it is.
void CryptomatteRankRows(const Film& film, const CryptomatteCell* cells, int32_t width, int32_t height, int32_t rank,
                         int32_t ranks, float* output, int64_t stride, int32_t threads);

// Writes rank `rank` of every pixel of the region into the rank buffer:
// ImageWidth x ImageHeight pixels of `ranks` pairs (id, coverage) of floats,
// region pixel (j, i) at (RegionX + j, RegionY + i), cleared by the caller.
// `cells` is CryptomatteCells(...) of the element's channel and eye.
// Sizes are clamped to the film and the frame; a rank outside 0..ranks-1
// writes nothing. Call after CountCryptomatteRanks sorted the lists.
void FillCryptomatteRank(Film& film, const CryptomatteCell* cells, int32_t threads, int32_t regionWidth,
                         int32_t regionHeight, int32_t rank, float* rankBuffer, int32_t ranks);

// The 2 x ranks channel descriptions of a rank buffer (32-bit floats, pixel
// distance ranks x 8): rank r is "<name>LL.R"/"<name>LL.G" (id, coverage)
// for even r and ".B"/".A" for odd r, LL = r / 2 as two digits. The element
// name (UNTRUSTED, up to 64 characters, its terminator optional) is cut to
// 59 characters so that every channel name fits. Returns the count written
// (0 for ranks outside 1..64); `out` holds at least 2 x ranks entries.
int32_t DescribeCryptomatteChannels(ExrChannelDesc* out, const char16_t* elementName, const float* rankBuffer,
                                    int32_t ranks);

// Appends the element's four attributes at the tail of *list:
// "cryptomatte/<key>/name", ".../hash" ("MurmurHash3_32"),
// ".../conversion" ("uint32_to_float32") and ".../manifest" (JSON object
// of every table record whose used flag is set, name -> "%08x" of the id
// as stored, in table order). key: "%xi" of the element name's id, cut to
// 7 characters. `element` is the element's index (for the caller's
// bookkeeping only). The element name is UNTRUSTED and cut as above, so
// that the name attribute is the prefix of the element's channels.
// Ownership: every node and its strings are one pool block each, owned by
// the list; they stay valid until FreeCryptomatteAttributes(list), which
// the saver calls after WriteImage_EXR. False (list unchanged) when memory
// is missing.
bool AddCryptomatteManifest(ExrAttributeNode** list, int32_t element, const CryptomatteNameRecord* table,
                            uint32_t nameCount, const char16_t* elementName);
// Frees every node of a list built by AddCryptomatteManifest; *list null.
void FreeCryptomatteAttributes(ExrAttributeNode** list);

// One element's output, made by BuildCryptomatteElement.
struct CryptomatteElement {
  float* Ranks;          // pool block of ImageWidth x ImageHeight x RankCount pairs; null when RankCount is 0
  int32_t RankCount;     // R; 0 when no pixel of the region has coverage (no channels)
  int32_t ChannelCount;  // 2 x R descriptions written
};

// The image saver's whole cryptomatte step for film channel `channel`
// (0..31) and one eye: sort pass, R from the channel's
// MaxCryptomatteSamples, the zeroed rank buffer filled rank by rank over
// the film's region, 2 x R channel descriptions into `channels` (room for
// CryptomatteReservedChannels(MaxCryptomatteSamples) entries) and the four
// manifest attributes appended to *attributes (freed by the saver with
// FreeCryptomatteAttributes after the write). Returns 0, or 4 when memory
// is missing: then nothing of this call stays allocated, *out is empty and
// the list is unchanged. The saver frees out->Ranks with PoolFreeIfAny
// after writing the file.
int32_t BuildCryptomatteElement(Film& film, int32_t channel, bool firstEye, int32_t threads,
                                CryptomatteNameRecord* table, uint32_t nameCount, const char16_t* elementName,
                                ExrChannelDesc* channels, ExrAttributeNode** attributes, CryptomatteElement* out);
