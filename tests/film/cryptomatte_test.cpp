#include "VemoTracer/film/Cryptomatte.h"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/textures/ImageWriters.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"
#include "tests/util/watchdog.h"

namespace {

using filmtest::SampleAt;

// --- A strict JSON reader (RFC 8259) over UTF-16 text ----------------------
// Accepts exactly one value with optional surrounding whitespace; keeps the
// members of objects whose values are strings.
class Json {
 public:
  explicit Json(std::u16string text) : s_(std::move(text)) {}

  // False on any syntax error or trailing text.
  bool ParseObject(std::vector<std::pair<std::u16string, std::u16string>>& members) {
    pos_ = 0;
    members_ = &members;
    Space();
    if (!Object(true)) return false;
    Space();
    return pos_ == s_.size();
  }

 private:
  std::u16string s_;
  size_t pos_ = 0;
  std::vector<std::pair<std::u16string, std::u16string>>* members_ = nullptr;

  bool Eat(char16_t c) {
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == u' ' || s_[pos_] == u'\t' || s_[pos_] == u'\n' || s_[pos_] == u'\r'))
      ++pos_;
  }
  bool Hex4(char16_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char16_t c = s_[pos_++];
      v <<= 4;
      if (c >= u'0' && c <= u'9') v |= c - u'0';
      else if (c >= u'a' && c <= u'f') v |= c - u'a' + 10;
      else if (c >= u'A' && c <= u'F') v |= c - u'A' + 10;
      else return false;
    }
    out = static_cast<char16_t>(v);
    return true;
  }
  bool String(std::u16string& out) {
    if (!Eat(u'"')) return false;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const char16_t c = s_[pos_++];
      if (c == u'"') return true;
      if (c < 0x20) return false;
      if (c != u'\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char16_t e = s_[pos_++];
      switch (e) {
        case u'"': out += u'"'; break;
        case u'\\': out += u'\\'; break;
        case u'/': out += u'/'; break;
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'u': {
          char16_t v;
          if (!Hex4(v)) return false;
          out += v;
          break;
        }
        default: return false;
      }
    }
  }
  bool Number() {
    const size_t start = pos_;
    Eat(u'-');
    if (Eat(u'0')) {
    } else if (pos_ < s_.size() && s_[pos_] >= u'1' && s_[pos_] <= u'9') {
      while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9') ++pos_;
    } else {
      return false;
    }
    if (Eat(u'.')) {
      const size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9') ++pos_;
      if (pos_ == d) return false;
    }
    if (Eat(u'e') || Eat(u'E')) {
      if (!Eat(u'+')) Eat(u'-');
      const size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9') ++pos_;
      if (pos_ == d) return false;
    }
    return pos_ > start;
  }
  bool Literal(const char* word) {
    for (const char* w = word; *w; ++w)
      if (!Eat(static_cast<char16_t>(*w))) return false;
    return true;
  }
  bool Value(std::u16string* asString) {
    Space();
    if (pos_ >= s_.size()) return false;
    const char16_t c = s_[pos_];
    bool ok;
    if (c == u'"') {
      std::u16string v;
      ok = String(v);
      if (asString) *asString = v;
    } else if (c == u'{') {
      ok = Object(false);
    } else if (c == u'[') {
      ++pos_;
      Space();
      ok = true;
      if (!Eat(u']')) {
        do ok = Value(nullptr);
        while (ok && (Space(), Eat(u',')));
        ok = ok && (Space(), Eat(u']'));
      }
    } else if (c == u't') {
      ok = Literal("true");
    } else if (c == u'f') {
      ok = Literal("false");
    } else if (c == u'n') {
      ok = Literal("null");
    } else {
      ok = Number();
    }
    Space();
    return ok;
  }
  bool Object(bool keep) {
    if (!Eat(u'{')) return false;
    Space();
    if (Eat(u'}')) return true;
    do {
      Space();
      std::u16string key, value;
      if (!String(key)) return false;
      Space();
      if (!Eat(u':')) return false;
      if (!Value(&value)) return false;
      if (keep) members_->emplace_back(key, value);
    } while (Eat(u','));
    return Eat(u'}');
  }
};

TEST(CryptomatteJsonReader, RejectsWhatJsonForbids) {
  std::vector<std::pair<std::u16string, std::u16string>> m;
  EXPECT_TRUE(Json(u" {\"a\" : \"b\", \"c\":[1, -2.5e3, true, null, {}]} ").ParseObject(m));
  for (const char16_t* bad : {u"{\"a\":\"b\",}", u"{\"a\":\"b\"} x", u"{\"a\":\"\x01\"}", u"{\"a\":\"\\x\"}",
                              u"{'a':\"b\"}", u"{\"a\":\"b\"", u"{\"a\" \"b\"}", u"{\"a\":01}"})
    EXPECT_FALSE(Json(bad).ParseObject(m)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

// --- Hashes and the float form of ids -------------------------------------

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

uint32_t IdOf(const std::u16string& name) {
  return CryptomatteNameId(name.data(), static_cast<int32_t>(name.size()));
}

// Published MurmurHash3_x86_32 vectors, and the id of a name being the hash
// of its UTF-16LE bytes.
TEST(CryptomatteIds, MurmurVectorsAndUtf16Bytes) {
  struct Case {
    const char* text;
    uint32_t seed;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xFFFFFFFFu, 0x81F16F39u},
      {"aaaa", 0x9747B28Cu, 0x5A97808Au},
      {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
      {"foo", 0, 0xF6A5C420u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MurmurHash3_x86_32(c.text, static_cast<int32_t>(std::strlen(c.text)), c.seed), c.hash) << c.text;

  const uint8_t fooUtf16[] = {'f', 0, 'o', 0, 'o', 0};
  EXPECT_EQ(IdOf(u"foo"), MurmurHash3_x86_32(fooUtf16, 6, 0));
  const uint8_t euroUtf16[] = {0xAC, 0x20, 'x', 0};
  EXPECT_EQ(IdOf(u"\u20acx"), MurmurHash3_x86_32(euroUtf16, 4, 0));
  EXPECT_EQ(CryptomatteNameId(nullptr, 5), 0u);
}

// "uint32_to_float32": bit 23 flips exactly when the exponent bits are all
// 0 or all 1, so every id becomes a normal finite float.
TEST(CryptomatteIds, FloatFormIsNeverDenormalInfiniteOrNan) {
  struct Case {
    uint32_t id, stored;
  };
  const Case cases[] = {
      {0x00000000u, 0x00800000u}, {0x00001234u, 0x00801234u}, {0x007FFFFFu, 0x00FFFFFFu},
      {0x80000001u, 0x80800001u}, {0x7F800000u, 0x7F000000u}, {0x7FC00000u, 0x7F400000u},
      {0xFFFFFFFFu, 0xFF7FFFFFu}, {0x00800000u, 0x00800000u}, {0x3F800000u, 0x3F800000u},
      {0x7F7FFFFFu, 0x7F7FFFFFu}, {0x12345678u, 0x12345678u}, {0xBF000001u, 0xBF000001u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CryptomatteIdBits(c.id), c.stored) << std::hex << c.id;
    EXPECT_EQ(std::bit_cast<uint32_t>(CryptomatteIdToFloat(c.id)), c.stored) << std::hex << c.id;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t id = rng();
    const float f = CryptomatteIdToFloat(id);
    ASSERT_TRUE(std::isnormal(f)) << std::hex << id;
    ASSERT_EQ(std::bit_cast<uint32_t>(f) ^ id, ((id >> 23) & 0xFF) % 255 == 0 ? 1u << 23 : 0u);
  }
}

TEST(CryptomatteIds, RecordKeepsTheWholeNamesIdAndCutsWithoutSplittingPairs) {
  std::u16string longName(70, u'n');
  longName[10] = u'"';
  CryptomatteNameRecord r;
  InitCryptomatteNameRecord(r, longName.c_str(), 128, 1);
  EXPECT_EQ(r.Id, IdOf(longName));
  EXPECT_EQ(std::u16string(r.Name), longName.substr(0, 63));
  EXPECT_EQ(r.Kind, 1);
  EXPECT_EQ(r.Used, 0);
  EXPECT_EQ(r.Next, nullptr);

  // A surrogate pair across the cut is dropped whole.
  std::u16string pair(62, u'p');
  pair += u"\U0001F600tail";
  InitCryptomatteNameRecord(r, pair.c_str(), 128, 2);
  EXPECT_EQ(std::u16string(r.Name), pair.substr(0, 62));
  EXPECT_EQ(r.Id, IdOf(pair));

  // An untrusted field without terminator is read up to its size only.
  char16_t field[4] = {u'a', u'b', u'c', u'd'};
  InitCryptomatteNameRecord(r, field, 4, 0);
  EXPECT_EQ(std::u16string(r.Name), u"abcd");
  EXPECT_EQ(r.Id, IdOf(u"abcd"));
}

TEST(CryptomatteIds, RankCountsAndReservedChannels) {
  struct Case {
    int32_t largest, maxSamples, ranks, reserved;
  };
  const Case cases[] = {
      {3, 6, 4, 12},   {14, 1, 2, 4},   {100, 100, 64, 128}, {0, 6, 0, 12},       {5, -3, 0, 0},
      {7, 1 << 30, 8, 128}, {4, 4, 4, 8}, {70, 64, 64, 128}, {1, INT32_MIN, 0, 0}, {INT32_MAX, 5, 6, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CryptomatteRankCount(c.largest, c.maxSamples), c.ranks) << c.largest << " " << c.maxSamples;
    EXPECT_EQ(CryptomatteReservedChannels(c.maxSamples), c.reserved) << c.maxSamples;
    EXPECT_GE(CryptomatteReservedChannels(c.maxSamples), 2 * CryptomatteRankCount(c.largest, c.maxSamples));
  }
}

// --- Name table --------------------------------------------------------------

struct NameList {
  std::vector<std::unique_ptr<CryptomatteNameRecord>> records;
  CryptomatteNameRecord* head = nullptr;
  uint32_t Add(const std::u16string& name, uint8_t kind) {
    auto r = std::make_unique<CryptomatteNameRecord>();
    InitCryptomatteNameRecord(*r, name.c_str(), static_cast<int32_t>(name.size()), kind);
    r->Next = head;
    head = r.get();
    records.push_back(std::move(r));
    return head->Id;
  }
  uint32_t Count() const { return static_cast<uint32_t>(records.size()); }
};

struct TableDeleter {
  void operator()(CryptomatteNameRecord* t) const { PoolFreeIfAny(t); }
};
using Table = std::unique_ptr<CryptomatteNameRecord, TableDeleter>;

TEST(CryptomatteNames, TableIsSortedByUnsignedIdWithFlagsClear) {
  NameList list;
  for (int i = 0; i < 300; ++i) list.Add(U16("name" + std::to_string(i)), static_cast<uint8_t>(i % 3));
  list.records[5]->Used = 1;
  uint32_t n = 0;
  Table table(BuildCryptomatteNameTable(list.head, list.Count(), &n));
  ASSERT_TRUE(table);
  ASSERT_EQ(n, 300u);
  std::multiset<uint32_t> ids, seen;
  for (const auto& r : list.records) ids.insert(r->Id);
  for (uint32_t i = 0; i < n; ++i) {
    const CryptomatteNameRecord& r = table.get()[i];
    if (i) {
      EXPECT_LE(table.get()[i - 1].Id, r.Id);
    }
    EXPECT_EQ(r.Used, 0);
    EXPECT_EQ(r.Next, nullptr);
    EXPECT_EQ(r.Id, IdOf(r.Name));
    seen.insert(r.Id);
  }
  EXPECT_EQ(seen, ids);
  // Ids at both ends of the unsigned range order as unsigned.
  CryptomatteSortRecord recs[4] = {{0x80000000u, 0, nullptr}, {1, 0, nullptr}, {0xFFFFFFFFu, 0, nullptr},
                                   {0, 0, nullptr}};
  SortRecords16ByKey(recs, recs + 3);
  EXPECT_EQ(recs[0].Key, 0u);
  EXPECT_EQ(recs[1].Key, 1u);
  EXPECT_EQ(recs[2].Key, 0x80000000u);
  EXPECT_EQ(recs[3].Key, 0xFFFFFFFFu);

  // The count bounds the walk; an empty list gives no table.
  Table two(BuildCryptomatteNameTable(list.head, 2, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(BuildCryptomatteNameTable(nullptr, 5, &n), nullptr);
  EXPECT_EQ(n, 0u);
}

// --- A film with identifier lists ---------------------------------------------

constexpr int32_t kChannel = 0;

struct CryptoFilm {
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record;
  std::unique_ptr<camtest::TestCameraSampler> cam;

  explicit CryptoFilm(int32_t maxSamples = 64, int32_t regionX = 0, int32_t regionY = 0, int32_t regionW = 0,
                      int32_t regionH = 0) {
    gSettings.SaveAOV = 1;
    gSettings.NumChannels = 1;
    gSettings.Channels[0].type = 23;
    gSettings.Channels[0].ChannelEnabled = 1;
    gSettings.Channels[0].MaxCryptomatteSamples = maxSamples;
    gSettings.RegionX = regionX;
    gSettings.RegionY = regionY;
    gSettings.RegionSizeX = regionW;
    gSettings.RegionSizeY = regionH;
    record = camtest::MakeRecord();
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    EXPECT_EQ(level, 0);
  }

  // One sample at bordered-image pixel (x, y); BOX with centred taps puts
  // it in that pixel alone with weight 1.
  void HandIn(int32_t x, int32_t y, std::vector<CryptomatteIdPair> pairs) {
    const CameraRay s = SampleAt(*cam, x + 0.5f, y + 0.5f);
    HandInIdList(cam->GetFilm(), s, kChannel, {static_cast<int32_t>(pairs.size()), pairs.data()}, false);
  }

  CryptomatteCell& Cell(int32_t x, int32_t y) {
    return CryptomatteCells(cam->GetFilm(), kChannel,
                            true)[cam->GetFilm().PixelIndex(x - cam->RegionX, y - cam->RegionY)];
  }

  int64_t Pixels() const { return int64_t{cam->FullWidth} * cam->FullHeight; }

  // Sort pass and every rank into a buffer pre-filled with `fill`.
  std::vector<float> Ranks(int32_t ranks, int32_t threads, float fill, int32_t* largest = nullptr,
                           CryptomatteNameRecord* table = nullptr, uint32_t names = 0) {
    int32_t most = -1;
    EXPECT_TRUE(CountCryptomatteRanks(cam->GetFilm(), kChannel, true, table, names, cam->RenderWidth, cam->RenderHeight,
                                      threads, &most));
    if (largest) *largest = most;
    std::vector<float> buffer(size_t(Pixels()) * ranks * 2, fill);
    const CryptomatteCell* cells = CryptomatteCells(cam->GetFilm(), kChannel, true);
    for (int32_t r = 0; r < ranks; ++r)
      FillCryptomatteRank(cam->GetFilm(), cells, threads, cam->RenderWidth, cam->RenderHeight, r, buffer.data(), ranks);
    return buffer;
  }

  const float* Pair(const std::vector<float>& buffer, int32_t ranks, int32_t x, int32_t y, int32_t rank) const {
    return buffer.data() + 2 * ((int64_t{y} * cam->FullWidth + x) * ranks + rank);
  }
};

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Ranks hold (id as stored, weight / total) sorted by coverage; coverages of
// a fully identified pixel sum to one; a rank past a pixel's list and a
// pixel without weight keep whatever the buffer held.
TEST(CryptomatteRanks, SortedNormalisedAndUntouchedBeyondTheList) {
  CryptoFilm f;
  // 0.2, 0.5, 0.3 handed in over two samples.
  f.HandIn(5, 5, {{11, 0.2f}, {12, 0.5f}});
  f.HandIn(5, 5, {{13, 0.3f}});
  // 14 ids over three cells, weights 1..14 in rising order.
  std::vector<CryptomatteIdPair> many;
  for (uint32_t i = 1; i <= 14; ++i) many.push_back({100 + i, float(i)});
  f.HandIn(6, 5, many);
  // 70 ids: more than the 64 sorted without allocation.
  std::vector<CryptomatteIdPair> lots;
  for (uint32_t i = 1; i <= 70; ++i) lots.push_back({1000 + i, float((i * 37) % 71)});
  f.HandIn(9, 5, lots);
  // An id whose exponent bits are zero, and half of the weight on id 0.
  f.HandIn(7, 5, {{0x00001234u, 0.5f}, {0, 0.5f}});
  // Weight on id 0 only: a total but no pairs.
  f.HandIn(8, 5, {{0, 1.0f}});
  // Cells set by hand: weights but a total of 0; a list ended by a weight
  // of 0 with a pair after it.
  CryptomatteCell& noTotal = f.Cell(10, 5);
  noTotal.ids[0] = 0x40000077u;
  noTotal.coverage[0] = 0.5f;
  CryptomatteCell& ended = f.Cell(11, 5);
  ended.ids[0] = 0x40000021u;
  ended.ids[1] = 0x40000022u;
  ended.ids[2] = 0x40000023u;
  ended.coverage[0] = 0.5f;
  ended.coverage[2] = 0.3f;
  ended.total = 1.0f;

  constexpr int32_t R = 64;
  constexpr float kFill = -7.0f;
  int32_t largest = 0;
  const std::vector<float> buf = f.Ranks(R, 3, kFill, &largest);
  EXPECT_EQ(largest, 70);
  EXPECT_EQ(CryptomatteRankCount(largest, 64), 64);

  const float* p = f.Pair(buf, R, 5, 5, 0);
  const uint32_t order[3] = {12, 13, 11};
  const float cov[3] = {0.5f, 0.3f, 0.2f};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(Bits(p[2 * r]), order[r] | (1u << 23)) << r;  // small ids have exponent 0
    EXPECT_FLOAT_EQ(p[2 * r + 1], cov[r]) << r;
  }
  EXPECT_FLOAT_EQ(p[1] + p[3] + p[5], 1.0f);
  for (int r = 3; r < R; ++r) {
    EXPECT_EQ(p[2 * r], kFill);
    EXPECT_EQ(p[2 * r + 1], kFill);
  }

  p = f.Pair(buf, R, 6, 5, 0);
  double sum = 0;
  for (int r = 0; r < 14; ++r) {
    EXPECT_EQ(Bits(p[2 * r]), (114u - r) | (1u << 23)) << r;
    EXPECT_FLOAT_EQ(p[2 * r + 1], float(14 - r) / 105.0f) << r;
    sum += p[2 * r + 1];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_EQ(p[2 * 14], kFill);

  p = f.Pair(buf, R, 9, 5, 0);
  for (int r = 1; r < R; ++r) EXPECT_GE(p[2 * r - 1], p[2 * r + 1]) << r;
  EXPECT_FLOAT_EQ(p[1], 70.0f / 2485.0f);  // the largest weight of 1..70 over their sum

  p = f.Pair(buf, R, 7, 5, 0);
  EXPECT_EQ(Bits(p[0]), 0x00801234u);
  EXPECT_FLOAT_EQ(p[1], 0.5f);  // id 0's share stays uncovered
  EXPECT_EQ(p[2], kFill);

  p = f.Pair(buf, R, 11, 5, 0);
  EXPECT_EQ(Bits(p[0]), 0x40000021u);
  EXPECT_EQ(p[1], 0.5f);
  EXPECT_EQ(p[2], kFill);
  EXPECT_EQ(f.Cell(11, 5).ids[2], 0u);  // the list ends at the weight of 0
  EXPECT_EQ(f.Cell(11, 5).coverage[2], 0.0f);

  for (int x : {8, 10, 20}) {
    for (int r = 0; r < R; ++r) EXPECT_EQ(f.Pair(buf, R, x, 5, r)[0], kFill) << x << " " << r;
  }

  // Sorting again changes nothing: saving twice gives the same ranks.
  EXPECT_EQ(f.Ranks(R, 1, kFill), buf);
  // The chain after the sort: pairs in order, freed slots cleared.
  const CryptomatteCell& c = f.Cell(6, 5);
  ASSERT_NE(c.overflow, nullptr);
  ASSERT_NE(c.overflow->overflow, nullptr);
  EXPECT_EQ(c.ids[0], 114u);
  EXPECT_EQ(c.overflow->overflow->ids[1], 101u);
  EXPECT_EQ(c.overflow->overflow->coverage[2], 0.0f);
  EXPECT_EQ(c.overflow->overflow->ids[2], 0u);
}

// Fewer ranks than pairs: the largest coverages are kept.
TEST(CryptomatteRanks, RankLimitKeepsTheLargestCoverages) {
  CryptoFilm f(1);
  f.HandIn(3, 4, {{0x40000001u, 0.25f}, {0x40000002u, 0.75f}, {0x40000003u, 0.5f}});
  int32_t largest = 0;
  const int32_t ranks = CryptomatteRankCount(3, f.cam->GetFilm().Channels[kChannel + 1].MaxCryptomatteSamples);
  ASSERT_EQ(ranks, 2);
  const std::vector<float> buf = f.Ranks(ranks, 2, 0.0f, &largest);
  EXPECT_EQ(largest, 3);
  const float* p = f.Pair(buf, ranks, 3, 4, 0);
  EXPECT_EQ(Bits(p[0]), 0x40000002u);
  EXPECT_FLOAT_EQ(p[1], 0.5f);
  EXPECT_EQ(Bits(p[2]), 0x40000003u);
  EXPECT_FLOAT_EQ(p[3], 1.0f / 3.0f);
}

// A render region: film pixel (j, i) lands at frame pixel (x + j, y + i).
TEST(CryptomatteRanks, RegionPixelsLandAtTheRegionOrigin) {
  CryptoFilm f(6, 10, 7, 20, 12);
  ASSERT_EQ(f.cam->RegionX, 10);
  ASSERT_EQ(f.cam->RegionY, 7);
  const int32_t x = f.cam->RegionX + 3, y = f.cam->RegionY + 2;
  f.HandIn(x, y, {{0x41000000u, 1.0f}});
  const std::vector<float> buf = f.Ranks(2, 2, 0.0f);
  const float* p = f.Pair(buf, 2, x, y, 0);
  EXPECT_EQ(Bits(p[0]), 0x41000000u);
  EXPECT_EQ(p[1], 1.0f);
  int written = 0;
  for (float v : buf) written += v != 0.0f;
  EXPECT_EQ(written, 2);
}

// Random lists on every pixel: 1 and 8 threads agree on the longest list,
// the marked names and every rank.
TEST(CryptomatteRanks, OneAndEightThreadsAgree) {
  NameList list;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(list.Add(U16("obj" + std::to_string(i)), 1));
  auto fill = [&](CryptoFilm& f) {
    std::mt19937 rng(42);
    for (int32_t y = 0; y < f.cam->RenderHeight; ++y)
      for (int32_t x = 0; x < f.cam->RenderWidth; ++x) {
        std::vector<CryptomatteIdPair> pairs(rng() % 18);
        for (auto& pr : pairs) pr = {ids[rng() % 30], float(rng() % 1000 + 1) / 1000.0f};
        if (!pairs.empty()) f.HandIn(x, y, pairs);
      }
  };
  std::vector<float> result[2];
  std::vector<uint8_t> used[2];
  int32_t largest[2];
  const int32_t threads[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    CryptoFilm f;
    fill(f);
    uint32_t n = 0;
    Table table(BuildCryptomatteNameTable(list.head, list.Count(), &n));
    ASSERT_TRUE(table);
    test_support::RunWithDeadline("rank passes", [&] {
      result[k] = f.Ranks(18, threads[k], 0.0f, &largest[k], table.get(), n);
    });
    for (uint32_t i = 0; i < n; ++i) used[k].push_back(table.get()[i].Used);
  }
  EXPECT_GE(largest[0], 14);
  EXPECT_EQ(largest[0], largest[1]);
  EXPECT_EQ(used[0], used[1]);
  EXPECT_EQ(std::count(used[0].begin(), used[0].end(), 1), 30);
  // Equal weights may swap places between runs; compare the (id, coverage)
  // sets per pixel instead of raw order where weights tie.
  ASSERT_EQ(result[0].size(), result[1].size());
  for (size_t p = 0; p < result[0].size(); p += 36) {
    std::multiset<std::pair<uint32_t, float>> a, b;
    for (int r = 0; r < 18; ++r) {
      a.insert({Bits(result[0][p + 2 * r]), result[0][p + 2 * r + 1]});
      b.insert({Bits(result[1][p + 2 * r]), result[1][p + 2 * r + 1]});
    }
    ASSERT_EQ(a, b) << p;
  }
}

// A list too long for any pool block at hand fails under refused memory:
// every thread stops, nothing stays allocated and the chain is unchanged.
TEST(CryptomatteRanks, RefusedScratchStopsThePassWithoutLeaks) {
  CryptoFilm f;
  constexpr int64_t kPairs = int64_t{1} << 21;  // 16 MiB of scratch
  std::vector<CryptomatteCell> chain(kPairs / 6 + 1);
  std::memset(static_cast<void*>(chain.data()), 0, chain.size() * sizeof(CryptomatteCell));
  for (int64_t k = 0; k < kPairs; ++k) {
    CryptomatteCell& c = chain[k / 6];
    c.ids[k % 6] = uint32_t(k + 1);
    c.coverage[k % 6] = float(k % 1000 + 1);
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].overflow = &chain[i + 1];
  // Rows 0..7 hold the long chain behind their first pixel, so each of up
  // to 8 threads fails on its first row; later rows hold short unsorted
  // lists that no thread may reach once the pass failed.
  ASSERT_GT(f.cam->RenderHeight, 9);
  for (int32_t y = 0; y < 8; ++y) {
    CryptomatteCell& head = f.Cell(0, y);
    head.ids[0] = 1;
    head.coverage[0] = 0.5f;
    head.total = 1.0f;
    for (int s = 1; s < 6; ++s) {
      head.ids[s] = 2;
      head.coverage[s] = 0.25f;
    }
    head.overflow = &chain[0];
  }
  for (int32_t y = 8; y < f.cam->RenderHeight; ++y) {
    CryptomatteCell& c = f.Cell(1, y);
    c.ids[0] = 5;
    c.ids[1] = 6;
    c.coverage[0] = 0.1f;
    c.coverage[1] = 0.9f;
    c.total = 1.0f;
  }
  PoolInitOnce();
  const int64_t live = GlobalPool()->liveCount.load();
  for (int32_t threads : {1, 8}) {
    int32_t largest = -1;
    bool ok = true;
    {
      platform::ScopedAllocationFailure refuse;
      test_support::RunWithDeadline("refused pass", [&] {
        ok = CountCryptomatteRanks(f.cam->GetFilm(), kChannel, true, nullptr, 0, f.cam->RenderWidth,
                                   f.cam->RenderHeight, threads, &largest);
      });
    }
    EXPECT_FALSE(ok) << threads;
    EXPECT_EQ(largest, 0);
    EXPECT_EQ(GlobalPool()->liveCount.load(), live);
    EXPECT_EQ(chain[0].ids[0], 1u);
    EXPECT_EQ(f.Cell(0, 0).coverage[0], 0.5f);
    for (int32_t y = 8; y < f.cam->RenderHeight; ++y) ASSERT_EQ(f.Cell(1, y).ids[0], 5u) << threads << " " << y;
  }
  // With memory the same chain sorts through the pool, largest first.
  int32_t n = 0;
  ASSERT_TRUE(SortPixelCoverage(&f.Cell(0, 0), nullptr, 0, &n));
  EXPECT_EQ(n, kPairs + 6);
  EXPECT_EQ(f.Cell(0, 0).coverage[0], 1000.0f);
  EXPECT_EQ(GlobalPool()->liveCount.load(), live);
  for (int32_t y = 0; y < 8; ++y) f.Cell(0, y).overflow = nullptr;
}

// --- Channels and manifest ----------------------------------------------------

std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

TEST(CryptomatteChannels, LayersOfTwoRanksWithRgbaSuffixes) {
  std::vector<ExrChannelDesc> d(128);
  float buffer[8] = {};
  ASSERT_EQ(DescribeCryptomatteChannels(d.data(), u"CryptoObject", buffer, 4), 8);
  const char16_t* names[8] = {u"CryptoObject00.R", u"CryptoObject00.G", u"CryptoObject00.B", u"CryptoObject00.A",
                              u"CryptoObject01.R", u"CryptoObject01.G", u"CryptoObject01.B", u"CryptoObject01.A"};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(Str(d[c].Name), Str(names[c])) << c;
    EXPECT_EQ(d[c].Offset, 4 * c);
    EXPECT_EQ(d[c].XStride, 32);
    EXPECT_EQ(d[c].Half, 0);
    EXPECT_EQ(d[c].Pixels, buffer);
  }
  ASSERT_EQ(DescribeCryptomatteChannels(d.data(), u"c", buffer, 64), 128);
  EXPECT_EQ(Str(d[127].Name), u"c31.A");
  EXPECT_EQ(d[127].Offset, 8 * 63 + 4);
  EXPECT_EQ(DescribeCryptomatteChannels(d.data(), u"c", buffer, 0), 0);
  EXPECT_EQ(DescribeCryptomatteChannels(d.data(), u"c", buffer, 65), 0);
  // A 64-character name without terminator is cut so the channel fits.
  char16_t full[64];
  std::fill(full, full + 64, u'x');
  ASSERT_EQ(DescribeCryptomatteChannels(d.data(), full, buffer, 2), 4);
  EXPECT_EQ(Str(d[3].Name), std::u16string(59, u'x') + u"00.A");
  // The layer's name attribute is that same prefix, so readers find it.
  ExrAttributeNode* list = nullptr;
  ASSERT_TRUE(AddCryptomatteManifest(&list, 0, nullptr, 0, full));
  EXPECT_EQ(Str(list->Value), std::u16string(59, u'x'));
  FreeCryptomatteAttributes(&list);
  EXPECT_EQ(list, nullptr);
}

struct AttributeList {
  ExrAttributeNode* head = nullptr;
  ~AttributeList() { FreeCryptomatteAttributes(&head); }
  std::map<std::u16string, std::u16string> Map() const {
    std::map<std::u16string, std::u16string> m;
    for (const ExrAttributeNode* n = head; n; n = n->Next) m[n->Name] = n->Value;
    return m;
  }
};

// A name whose id satisfies `want`, found by counting up.
std::u16string NameWhere(const std::string& stem, bool (*want)(uint32_t)) {
  for (int i = 0;; ++i) {
    std::u16string n = U16(stem + std::to_string(i));
    if (want(IdOf(n))) return n;
  }
}

std::u16string Hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return U16(b);
}

// The four attributes under the layer key; the manifest is strict JSON,
// lists exactly the names met, and every id read from the image is found
// in it as stored.
TEST(CryptomatteManifest, ValidJsonThatResolvesEveryStoredId) {
  NameList list;
  const std::u16string names[] = {
      u"plain", u"say \"hi\"", u"back\\slash", u"caf\u00e9 \u6f22\u5b57 \U0001F600", u"tab\tnew\nline\x01",
      NameWhere("tiny", [](uint32_t id) { return CryptomatteIdBits(id) != id; }),
  };
  std::vector<uint32_t> ids;
  for (const auto& n : names) ids.push_back(list.Add(n, 2));
  list.Add(u"never seen", 2);
  uint32_t count = 0;
  Table table(BuildCryptomatteNameTable(list.head, list.Count(), &count));
  ASSERT_TRUE(table);

  CryptoFilm f;
  for (size_t i = 0; i < ids.size(); ++i) f.HandIn(int32_t(2 + i), 3, {{ids[i], 1.0f}, {ids[0], 0.5f}});
  f.HandIn(20, 3, {{0xDEADBEEFu, 1.0f}});  // an id without a name
  int32_t largest = 0;
  const std::vector<float> buf = f.Ranks(2, 4, 0.0f, &largest, table.get(), count);

  AttributeList attrs;
  ASSERT_TRUE(AddCryptomatteManifest(&attrs.head, 0, table.get(), count, u"CryptoMaterial"));
  const auto m = attrs.Map();
  ASSERT_EQ(m.size(), 4u);
  std::u16string key = Hex8(IdOf(u"CryptoMaterial"));
  while (key.size() > 1 && key[0] == u'0') key.erase(0, 1);
  key = (key + u"i").substr(0, 7);
  const std::u16string prefix = u"cryptomatte/" + key + u"/";
  EXPECT_EQ(m.at(prefix + u"name"), u"CryptoMaterial");
  EXPECT_EQ(m.at(prefix + u"hash"), u"MurmurHash3_32");
  EXPECT_EQ(m.at(prefix + u"conversion"), u"uint32_to_float32");

  std::vector<std::pair<std::u16string, std::u16string>> members;
  ASSERT_TRUE(Json(m.at(prefix + u"manifest")).ParseObject(members)) << std::string(
      m.at(prefix + u"manifest").begin(), m.at(prefix + u"manifest").end());
  std::map<std::u16string, std::u16string> manifest(members.begin(), members.end());
  EXPECT_EQ(manifest.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    ASSERT_EQ(manifest.count(names[i]), 1u) << i;
    EXPECT_EQ(manifest[names[i]], Hex8(CryptomatteIdBits(ids[i]))) << i;
    // What a reader picks from the image is what the manifest says.
    const float* p = f.Pair(buf, 2, int32_t(2 + i), 3, 0);
    EXPECT_EQ(Hex8(Bits(p[0])), manifest[names[i]]) << i;
  }
  EXPECT_EQ(manifest.count(u"never seen"), 0u);
  // The layout of one entry: no spaces, ", " between entries.
  const std::u16string text = m.at(prefix + u"manifest");
  EXPECT_NE(text.find(u"\"plain\":\"" + Hex8(ids[0]) + u"\""), std::u16string::npos);
  EXPECT_NE(text.find(u"\"say \\\"hi\\\"\":"), std::u16string::npos);
  EXPECT_NE(text.find(u"\", \""), std::u16string::npos);

  // Each element lists only its own names: a second element meeting none
  // of them gets "{}".
  int32_t none = 0;
  CryptoFilm empty;
  empty.Ranks(2, 2, 0.0f, &none, table.get(), count);
  AttributeList second;
  ASSERT_TRUE(AddCryptomatteManifest(&second.head, 1, table.get(), count, u"CryptoMaterial"));
  EXPECT_EQ(second.Map().at(prefix + u"manifest"), u"{}");
  ASSERT_TRUE(AddCryptomatteManifest(&second.head, 2, nullptr, 0, u"CryptoAsset"));
  EXPECT_EQ(second.Map().size(), 8u);
}

// Layer keys: the first 7 characters of "%xi" of the element name's id.
TEST(CryptomatteManifest, LayerKeysOfEightSevenAndSixDigitIds) {
  struct Case {
    bool (*want)(uint32_t);
    size_t digits;
  };
  const Case cases[] = {
      {[](uint32_t id) { return id >= 0x10000000u; }, 8},
      {[](uint32_t id) { return id >= 0x1000000u && id < 0x10000000u; }, 7},
      {[](uint32_t id) { return id >= 0x100000u && id < 0x1000000u; }, 6},
  };
  for (const Case& c : cases) {
    const std::u16string name = NameWhere("layer", c.want);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%xi", IdOf(name));
    ASSERT_EQ(std::strlen(hex), c.digits + 1);
    const std::u16string key = U16(std::string(hex).substr(0, 7));
    AttributeList attrs;
    ASSERT_TRUE(AddCryptomatteManifest(&attrs.head, 0, nullptr, 0, name.c_str()));
    EXPECT_EQ(Str(attrs.head->Name), u"cryptomatte/" + key + u"/name") << c.digits;
    EXPECT_EQ(Str(attrs.head->Value), name);
    EXPECT_EQ(attrs.Map().at(u"cryptomatte/" + key + u"/manifest"), u"{}");
  }
}

// The whole step for one element: largest list 3 with MaxCryptomatteSamples
// 6 gives R = 4, layers 00 and 01, rank 3 zero; an element without coverage
// gets no channels but its attributes.
TEST(CryptomatteElement, BuildsRanksChannelsAndAttributes) {
  CryptoFilm f(6);
  f.HandIn(4, 4, {{0x40000001u, 0.2f}, {0x40000002u, 0.5f}, {0x40000003u, 0.3f}});
  std::vector<ExrChannelDesc> channels(CryptomatteReservedChannels(6));
  AttributeList attrs;
  CryptomatteElement e;
  ASSERT_EQ(BuildCryptomatteElement(f.cam->GetFilm(), kChannel, true, 4, nullptr, 0, u"CryptoObject", channels.data(),
                                    &attrs.head, &e),
            0);
  ASSERT_EQ(e.RankCount, 4);
  ASSERT_EQ(e.ChannelCount, 8);
  ASSERT_NE(e.Ranks, nullptr);
  EXPECT_EQ(Str(channels[7].Name), u"CryptoObject01.A");
  EXPECT_EQ(channels[7].Pixels, e.Ranks);
  const float* p = e.Ranks + 2 * 4 * (int64_t{4} * f.cam->FullWidth + 4);
  const float want[8] = {std::bit_cast<float>(0x40000002u), 0.5f, std::bit_cast<float>(0x40000003u), 0.3f,
                         std::bit_cast<float>(0x40000001u), 0.2f, 0.0f, 0.0f};
  for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(p[k], want[k]) << k;
  double everything = 0;
  for (int64_t k = 0; k < f.Pixels() * 8; ++k) everything += std::fabs(e.Ranks[k]);
  EXPECT_NEAR(everything, std::fabs(want[0]) + std::fabs(want[2]) + std::fabs(want[4]) + 1.0, 1e-5);
  EXPECT_EQ(attrs.Map().size(), 4u);
  PoolFreeIfAny(e.Ranks);

  CryptoFilm empty(6);
  AttributeList none;
  ASSERT_EQ(BuildCryptomatteElement(empty.cam->GetFilm(), kChannel, true, 2, nullptr, 0, u"CryptoObject",
                                    channels.data(), &none.head, &e),
            0);
  EXPECT_EQ(e.RankCount, 0);
  EXPECT_EQ(e.ChannelCount, 0);
  EXPECT_EQ(e.Ranks, nullptr);
  EXPECT_EQ(none.Map().size(), 4u);
  // A channel that holds no identifiers: nothing to sort, no ranks.
  ASSERT_EQ(
      BuildCryptomatteElement(empty.cam->GetFilm(), 5, true, 2, nullptr, 0, u"x", channels.data(), &none.head, &e), 0);
  EXPECT_EQ(e.RankCount, 0);
}

}  // namespace
