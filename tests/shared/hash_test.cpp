// Hash functions against published test vectors and an independent
// MurmurHash3 implementation (Debian's libmurmurhash).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "shared/hash/CityHash.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/hash/TableHash.h"

// Includes a C MurmurHash3_x86_32 of its own: both must coexist.
#include <murmurhash.h>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The input buffer of CityHash 1.1's reference test: 1 MiB from its seeded
// generator.
constexpr size_t kCityDataSize = size_t{1} << 20;

const std::vector<uint8_t>& CityTestData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kCityDataSize);
    uint64_t a = 9;
    uint64_t b = 777;
    for (size_t i = 0; i < kCityDataSize; ++i) {
      a += b;
      b += a;
      a = (a ^ (a >> 41)) * k0;
      b = (b ^ (b >> 41)) * k0 + i;
      d[i] = static_cast<uint8_t>(b >> 37);
    }
    return d;
  }();
  return data;
}

// Rows of CityHash 1.1's reference table. Row i hashes i bytes at offset
// i * i, except the last row (299), which hashes the whole buffer.
// Columns: CityHash64, CityHash128 low/high, CityHash128WithSeed with seed
// (1234567, k0) low/high.
struct CityRow {
  int row;
  uint64_t h64;
  uint64_t lo, hi;
  uint64_t seededLo, seededHi;
};

constexpr int kCityLastRow = 299;
constexpr Hash128 kCitySeed{1234567, k0};

// clang-format off
constexpr CityRow kCityRows[] = {
  {0,   0x9ae16a3b2f90404f, 0x3df09dfc64c09a2b, 0x3cb540c392e51e29, 0x06b56343feac0663, 0x5b7bc50fd8e8ad92},
  {1,   0x541150e87f415e96, 0xc3cdc41e1df33513, 0x2c138ff2596d42f6, 0xf58e9082aed3055f, 0x162e192b2957163d},
  {2,   0x0f3786a4b25827c1, 0x3149ba1dac77270d, 0x070e2e076e30703c, 0x059bcc9659bc5296, 0x9ecbc8132ae2f1d7},
  {3,   0xef923a7a1af78eab, 0x2193fb7620cbf23b, 0x8b6a8ff06cda8302, 0x1a44469afd3e091f, 0x08b0449376612506},
  {4,   0x11df592596f41d88, 0x4d09e42f09cc3495, 0x666236631b9f253b, 0xd28b3763cd02b6a3, 0x43b249e57c4d0c1b},
  {5,   0x831f448bdc5600b3, 0x0dc07df53b949c6b, 0xd2b11b2081aeb002, 0xd212b02c1b13f772, 0xc0bed297b4be1912},
  {6,   0x3eca803e70304894, 0xd183dcda5f73edfa, 0x3a93cbf40f30128c, 0x1a92544d0b41dbda, 0xaec2c4bee81975e1},
  {7,   0x1b5a063fb4c7f9f1, 0xb140a02ef5c97712, 0xb7d00ef065b51b33, 0x635121d532897d98, 0x532daf21b312a6d6},
  {8,   0xa0f10149a0e538d6, 0x26b6689960ccf81d, 0x55f23b27bb9efd94, 0x3a17f6166dd765db, 0xc891a8a62931e782},
  {9,   0xfb8d9c70660b910b, 0x98ec31113e5e35d2, 0x5e4aeb853f1b9aa7, 0xbcf5c8fe4465b7c8, 0xb1ea3a8243996f15},
  {10,  0x236827beae282a46, 0x71fec0f972248915, 0x2170ec2061f24574, 0x9eb346b6caa36e82, 0x2908f0fdbca48e73},
  {11,  0xc385e435136ecf7c, 0xdf01a322c43a6200, 0x298b65a1714b5a7e, 0x0933b83f0aedf23c, 0x157bcb44d63f765a},
  {12,  0xe3f6828b6017086d, 0xd93251758985ee6c, 0x32a9e9f82ba2a932, 0x3822aacaa95f3329, 0xdb349b2f90a490d8},
  {13,  0x851fff285561dca0, 0x77a4ccacd131d9ee, 0xe1d08eeb2f0e29aa, 0x70b9e3051383fa45, 0x0582d0120425caba},
  {14,  0x61152a63595a96d9, 0xa154296d11362d06, 0xd0f0bf1f1cb02fc1, 0xccb87e09309f90d1, 0xb24a8e4881911101},
  {15,  0x44473e03be306c88, 0x3bab18b164396783, 0x047e385ff9d4c06f, 0x018062081bf558df, 0x63416eb68f104a36},
  {16,  0x03ead5f21d344056, 0xac059617f5906673, 0x94d50d3dcd3069a7, 0x02b26c3b92dea0f0, 0x99b7374cc78fc3fb},
  {17,  0x6abbfde37ee03b5b, 0xa4375590b8ae7c82, 0x168fd42f9ecae4ff, 0x23bbde43de2cb214, 0xa8c333112a243c8c},
  {20,  0x4182832b52d63735, 0x7ebc034235bc122f, 0xd9a7783d4edd8049, 0x5f8b04a15ae42361, 0xfc193363336453dd},
  {24,  0x36a097aa49519d97, 0x6ee1f817ce0b7aee, 0xe9dcb3507f0596ca, 0x6bc63c666b5100e2, 0xe0b056f1821752af},
  {28,  0xf2b6d2adf8423600, 0x23dacb811652ad4f, 0xc982da480e0d4c7d, 0x3a9c8ed5a399d0a9, 0x951b8d084691d4e4},
  {31,  0x55bdb0e71e3edebd, 0xb2e25964cd409117, 0xa010599d6287c412, 0xfa5d6461e768dda2, 0xcb3ce74e8ec4f906},
  {32,  0x0782fa1b08b475e7, 0x9a8c431f500ef06e, 0xd848581a580b6c12, 0xfecfe11e13a2bdb4, 0x6c4fa0273d7db08c},
  {33,  0xc5dc19b876d37a80, 0x7870765b470b2c5d, 0x078a9103ff960d82, 0x7bb50ffc9fac74b3, 0x477e70ab2b347db2},
  {37,  0xc6ab830865a6bae6, 0xa1924cbf0b5f9222, 0x7f4872369c2b4258, 0xcd6da30530f3ea89, 0xb7f8b9a704e6cea1},
  {40,  0x4ec0b54cf1566aff, 0x3df9b04434771542, 0xfeddce785ccb661f, 0xa644aff716928297, 0xdd46aee73824b4ed},
  {48,  0x584f28543864844f, 0x7a0b6dbab9a14e69, 0xc6d0a9d6b0e31ac4, 0x0a674d85812c7cf6, 0x63538c0351049940},
  {56,  0x043c6252411ee3be, 0x2247a4b2058d1c50, 0x1b3fa184b1d7bcc0, 0xdeb85613995c06ed, 0xcbe1d957485a3ccd},
  {63,  0x12807833c463737c, 0x910b610de7a967bf, 0x801bc862120f6bf5, 0x9653efeed5897681, 0xf5367ff83e9ebbb3},
  {64,  0xe88419922b87176f, 0xd1d44fe99451ef72, 0xec951ba8e51e3545, 0xc0ca86b360746e96, 0xaa679cc066a8040b},
  {65,  0x105191e0ec8f7f60, 0xd3e86ac4f5eccfa4, 0x0e5399df2b106ca1, 0x814aadfacd217f1d, 0x2754e3def1c405a9},
  {70,  0x9489b36fe2246244, 0xbc61414f9802ecaf, 0x8edd1e7a50562924, 0x48f4ab74a35e95f2, 0xcc1afcfd99a180e7},
  {79,  0x376c28588b8fb389, 0x154dd79fd2f984b4, 0xf11171775622c1c3, 0x1fbe30982e78e6f0, 0xa460a15dcf327e44},
  {96,  0x930380a3741e862a, 0x07e7f61684080106, 0x837ace9794582976, 0x5ac8ca76a357eb1b, 0x32b58308625661fb},
  {111, 0x810bc8aa0c40bcb0, 0x52c44837aa6dfc77, 0x15d8d8fccdd6dc5b, 0x345b793ccfa93055, 0x932160fe802ca975},
  {127, 0xcbaa3cb8f64f54e0, 0x85b8e53f22e19507, 0xbb57137739ca486b, 0xc77f131cca38f761, 0xc56ac3cf275be121},
  {128, 0xb2e23e8116c2ba9f, 0xadc52dddb76f6e5e, 0x4aad4e925a962b68, 0x204b79b7f7168e64, 0xdf29ed6671c36952},
  {129, 0x8aa77f52d7868eb9, 0x0ce030d15b5fe2f4, 0x86b4a7a0780c2431, 0xee070a9ae5b51db7, 0xedc293d9595be5d8},
  {143, 0xcb20ac28f52df368, 0x4260e8c254e9924b, 0xf197a6eb4591572d, 0x8e867ff0fb7ab27c, 0xf95502fb503efaf3},
  {144, 0xe4a794b4acb94b55, 0x4890a83ee435bc8b, 0xd8c1c00fceb00914, 0x9e7111ba234f900f, 0xeb8dbab364d8b604},
  {145, 0xcb942e91443e7208, 0x8ba0fdd2ffc8b239, 0xf413b366c1ffe02f, 0xc05b2717c59a8a28, 0x981188eab4fcc8fb},
  {160, 0xa90d81060932dbb0, 0xdd52fc14c8dd3143, 0x1bc7508516e40628, 0x3059730266ade626, 0x0ffa526822f391c2},
  {176, 0x69276946cb4e87c7, 0x702e2afc7f5a1825, 0x8c49b11ea8151fdc, 0xcaf3fef61f5a86fa, 0xef0b2ee8649d7272},
  {192, 0x0d3a2efec0f047e9, 0xc2dcc9758c910171, 0xcb5cddaeff4ddb40, 0x5d7cc5869baefef1, 0x9644c5853af9cfeb},
  {208, 0x86215c45dcac9905, 0xb7609c8e70386d66, 0x36e6ccc278d1636d, 0x2f873307c08e6a1c, 0x10f252a758505289},
  {239, 0xae6e59f5f055921a, 0x4960111789727567, 0x149b8a37c7125ab6, 0x78c7a13ab9749382, 0x1c61131260ca151a},
  {288, 0x7854468f4e0cabd0, 0x29c3529eb165eeba, 0x443de3703b657c35, 0x66acbce31ae1bc8d, 0x1acc99effe1d547e},
  {293, 0xadf5c1e5d6419947, 0x80973ea532b0f310, 0xa471829aa9c17dd9, 0xc2ff3479394804ab, 0x6bf44f8606753636},
  {298, 0x74c0b8a6821faafe, 0x967e970df9673d2a, 0xd465247cffa415c0, 0x33a1df0ca1107722, 0x49fc2a10adce4a32},
  {299, 0x5fb5e48ac7b7fa4f, 0x6cc09e60700563e9, 0xd18f23221e964791, 0xffc23eeef7af26eb, 0x693a954a3622a315},
};
// clang-format on

TEST(CityHash, MatchesReferenceTable) {
  const std::vector<uint8_t>& data = CityTestData();
  for (const CityRow& r : kCityRows) {
    const size_t offset = r.row == kCityLastRow ? 0 : size_t(r.row) * size_t(r.row);
    const size_t len = r.row == kCityLastRow ? kCityDataSize : size_t(r.row);
    SCOPED_TRACE("row " + std::to_string(r.row));
    const uint8_t* s = data.data() + offset;

    EXPECT_EQ(CityHash64(s, len), r.h64);
    if (len <= 16) {
      EXPECT_EQ(HashLen0to16(s, len), r.h64);
    }

    const Hash128 u = CityHash128(s, len);
    EXPECT_EQ(u.first, r.lo);
    EXPECT_EQ(u.second, r.hi);

    const Hash128 v = CityHash128WithSeed(s, len, kCitySeed);
    EXPECT_EQ(v.first, r.seededLo);
    EXPECT_EQ(v.second, r.seededHi);
    if (len < 128) {
      EXPECT_EQ(CityMurmur(s, len, kCitySeed), v);
    }
  }
}

TEST(CityHash, EmptyInput) {
  const uint8_t byte = 0x5a;
  EXPECT_EQ(CityHash64(&byte, 0), k2);
  EXPECT_EQ(CityHash64(nullptr, 0), k2);
  EXPECT_EQ(HashLen0to16(nullptr, 0), k2);
  EXPECT_EQ(CityHash128(nullptr, 0), CityHash128(&byte, 0));
  EXPECT_EQ(CityHash128(nullptr, 0), CityHash128WithSeed(nullptr, 0, Hash128{k0, k1}));
}

TEST(CityHash, FixedLengthFormsEqualCityHash64) {
  const std::vector<uint8_t>& data = CityTestData();
  for (size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{77}, size_t{4093}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    EXPECT_EQ(HashKey12(data.data() + offset), CityHash64(data.data() + offset, 12));
  }
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xffffffffu, 0x12345678u, 0xdeadbeefu}) {
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    EXPECT_EQ(HashU32(v), CityHash64(le, 4)) << std::hex << v;
  }
}

// Below 16 bytes the whole input goes to the seeded hash with seed (k0, k1);
// from 16 bytes on, the first 16 bytes become the seed.
TEST(CityHash, Hash128SeedingPaths) {
  const uint8_t* s = CityTestData().data() + 1000;
  EXPECT_EQ(CityHash128(s, 15), CityHash128WithSeed(s, 15, Hash128{k0, k1}));
  EXPECT_EQ(CityHash128(s, 15), CityMurmur(s, 15, Hash128{k0, k1}));
  const Hash128 seed16{Load64(s), Load64(s + 8) + k0};
  EXPECT_EQ(CityHash128(s, 16), CityHash128WithSeed(s + 16, 0, seed16));
  EXPECT_NE(CityHash128(s, 16), CityHash128WithSeed(s, 16, Hash128{k0, k1}));
}

// 127 bytes after the first 16 take the short (CityMurmur) path, 128 the
// long one; the reference rows 143 and 144 pin both down bit for bit.
TEST(CityHash, ShortAndLongPathSplit) {
  const uint8_t* s = CityTestData().data() + 5000;
  const Hash128 seed{Load64(s), Load64(s + 8) + k0};
  EXPECT_EQ(CityHash128(s, 16 + 127), CityMurmur(s + 16, 127, seed));
  EXPECT_EQ(CityHash128(s, 16 + 128), CityHash128WithSeed(s + 16, 128, seed));
  EXPECT_NE(CityHash128(s, 16 + 128), CityMurmur(s + 16, 128, seed));
}

TEST(CityHash, FoldComposesCityHash128) {
  const uint8_t* piece = CityTestData().data() + 777;
  for (size_t len : {size_t{0}, size_t{5}, size_t{16}, size_t{200}}) {
    for (const Hash128 running : {Hash128{}, Hash128{0x0123456789abcdefULL, 0xfedcba9876543210ULL}}) {
      SCOPED_TRACE("len " + std::to_string(len));
      const Hash128 h = CityHash128(piece, len);
      uint8_t bytes[32];
      std::memcpy(bytes, &running.first, 8);
      std::memcpy(bytes + 8, &running.second, 8);
      std::memcpy(bytes + 16, &h.first, 8);
      std::memcpy(bytes + 24, &h.second, 8);
      const Hash128 folded = CityHashFold(piece, len, running);
      EXPECT_EQ(folded, CityHash128(bytes, 32));
      EXPECT_EQ(folded, CityHash128WithSeed(bytes + 16, 16, Hash128{running.first, running.second + k0}));
      EXPECT_NE(folded, running);
    }
  }
  // Folding an empty piece is not the identity, and order matters.
  const Hash128 start = CityHash128(piece, 40);
  EXPECT_NE(CityHashFold(nullptr, 0, start), start);
  EXPECT_NE(CityHashFold(piece + 40, 8, CityHashFold(piece + 48, 8, start)),
            CityHashFold(piece + 48, 8, CityHashFold(piece + 40, 8, start)));
}

// SMHasher's verification procedure: hash {}, {0}, {0,1}, ..., {0..254} with
// seed 256 - n, then hash the 1024 bytes of results with seed 0.
TEST(MurmurHash3, SmhasherVerificationValue) {
  uint8_t key[256];
  uint8_t hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    const uint32_t h = MurmurHash3_x86_32(key, i, 256u - uint32_t(i));
    std::memcpy(hashes + 4 * i, &h, 4);
  }
  EXPECT_EQ(MurmurHash3_x86_32(hashes, sizeof hashes, 0), 0xB0F57EE3u);
}

TEST(MurmurHash3, KnownVectors) {
  struct Case {
    const char* text;
    int32_t len;
    uint32_t seed;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"", 0, 1, 0x514E28B7},
      {"", 0, 0xffffffff, 0x81F16F39},
      {"\0\0\0\0", 4, 0, 0x2362F9DE},
      {"a", 1, 0x9747b28c, 0x7FA09EA6},
      {"aa", 2, 0x9747b28c, 0x5D211726},
      {"aaa", 3, 0x9747b28c, 0x283E0130},
      {"aaaa", 4, 0x9747b28c, 0x5A97808A},
      {"abcd", 4, 0x9747b28c, 0xF0478627},
      {"Hello, world!", 13, 1234, 0xFAF6CDB3},
      {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 43, 0, 0x2E4FF723},
      {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MurmurHash3_x86_32(c.text, c.len, c.seed), c.expected) << '"' << c.text << "\" seed " << c.seed;
  }
  // The seed defaults to 0; zero bytes hash to 0.
  EXPECT_EQ(MurmurHash3_x86_32("Hello, world!", 13), MurmurHash3_x86_32("Hello, world!", 13, 0));
  EXPECT_EQ(MurmurHash3_x86_32(nullptr, 0), 0u);
}

TEST(MurmurHash3, MatchesLibmurmurhash) {
  std::mt19937 rng(20240611);
  std::vector<uint8_t> buf(300 + 8);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  for (int iter = 0; iter < 2000; ++iter) {
    const uint32_t len = iter <= 300 ? uint32_t(iter) : rng() % 301;
    const uint32_t seed = rng();
    const size_t offset = rng() % 8;  // unaligned starts too
    uint32_t expected = 0;
    lmmh_x86_32(buf.data() + offset, len, seed, &expected);
    ASSERT_EQ(MurmurHash3_x86_32(buf.data() + offset, int32_t(len), seed), expected)
        << "len " << len << " seed " << seed << " offset " << offset;
  }
}

uint32_t ByteLoop(const uint8_t* p, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) h = (h ^ kTableHash32Table[p[i]]) * 3u;
  return h;
}

TEST(TableHash, Table) {
  const uint32_t head[8] = {0xf53e1837, 0x5f14c86b, 0x9ee3964c, 0xfa796d53,
                            0x32223fc3, 0x4d82bc98, 0xa0c7fa62, 0x63e2c982};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kTableHash32Table[i], head[i]) << i;
  std::vector<uint32_t> sorted(kTableHash32Table, kTableHash32Table + 256);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(TableHash, EqualsByteLoop) {
  EXPECT_EQ(TableHash32(nullptr, 0), 0u);
  const uint8_t one = 0;
  EXPECT_EQ(TableHash32(&one, 1), 0xf53e1837u * 3u);

  const std::vector<uint8_t>& data = CityTestData();
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t len = 0; len <= 67; ++len) {
      const uint8_t* p = data.data() + 3000 + offset;
      ASSERT_EQ(TableHash32(p, len), ByteLoop(p, len)) << "offset " << offset << " len " << len;
    }
  }
}

TEST(TableHash, EightWordsEqualBytes) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 100; ++iter) {
    uint32_t words[8];
    for (uint32_t& w : words) w = rng();
    if (iter == 0) std::fill(std::begin(words), std::end(words), 0u);
    ASSERT_EQ(TableHash32x8(words), TableHash32(words, sizeof words));
    ASSERT_EQ(TableHash32x8(words), ByteLoop(reinterpret_cast<const uint8_t*>(words), sizeof words));
  }
}

}  // namespace
