// CityHash 1.1, after the published algorithm by Geoff Pike and Jyrki
// Alakuijala (MIT licence, Copyright (c) 2011 Google, Inc.).
#include "shared/hash/CityHash.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "loads below assume a little-endian host");

inline uint64_t Fetch64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t Fetch32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Rotate(uint64_t v, int shift) {
  return shift == 0 ? v : ((v >> shift) | (v << (64 - shift)));
}

inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, kMul); }

uint64_t Len0to16(const uint8_t* s, size_t len) {
  if (len >= 8) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) + k2;
    const uint64_t b = Fetch64(s + len - 8);
    const uint64_t c = Rotate(b, 37) * mul + a;
    const uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    const uint8_t a = s[0];
    const uint8_t b = s[len >> 1];
    const uint8_t c = s[len - 1];
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

uint64_t Len17to32(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d,
                   a + Rotate(b + k2, 18) + c, mul);
}

uint64_t Len33to64(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 24);
  const uint64_t d = Fetch64(s + len - 32);
  const uint64_t e = Fetch64(s + 16) * k2;
  const uint64_t f = Fetch64(s + 24) * 9;
  const uint64_t g = Fetch64(s + len - 8);
  const uint64_t h = Fetch64(s + len - 16) * mul;
  const uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  const uint64_t x = Rotate(e + f, 42) + c;
  const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

using Pair = std::pair<uint64_t, uint64_t>;

// A quick 16-byte hash of 48 bytes (four words and two seeds).
inline Pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                   uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

inline Pair WeakHashLen32WithSeeds(const uint8_t* s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16),
                                Fetch64(s + 24), a, b);
}

Hash128 Murmur(const uint8_t* s, size_t len, Hash128 seed) {
  uint64_t a = seed.first;
  uint64_t b = seed.second;
  uint64_t c = 0;
  uint64_t d = 0;
  if (len <= 16) {
    a = ShiftMix(a * k1) * k1;
    c = b * k1 + Len0to16(s, len);
    d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
  } else {
    c = HashLen16(Fetch64(s + len - 8) + k1, a);
    d = HashLen16(b + len, c + Fetch64(s + len - 16));
    a += d;
    // Whole 16-byte steps while more than 16 bytes remain, then one more:
    // the last step may read into the final 16 bytes already mixed above.
    ptrdiff_t l = static_cast<ptrdiff_t>(len) - 16;
    do {
      a ^= ShiftMix(Fetch64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      l -= 16;
    } while (l > 0);
  }
  a = HashLen16(a, c);
  b = HashLen16(d, b);
  return Hash128{a ^ b, HashLen16(b, a)};
}

Hash128 WithSeed(const uint8_t* s, size_t len, Hash128 seed) {
  if (len < 128) return Murmur(s, len, seed);

  // 56 bytes of state: v, w, x, y and z.
  Pair v, w;
  uint64_t x = seed.first;
  uint64_t y = seed.second;
  uint64_t z = len * k1;
  v.first = Rotate(y ^ k1, 49) * k1 + Fetch64(s);
  v.second = Rotate(v.first, 42) * k1 + Fetch64(s + 8);
  w.first = Rotate(y + z, 35) * k1 + x;
  w.second = Rotate(x + Fetch64(s + 88), 53) * k1;

  // The CityHash64 inner loop, two 64-byte chunks per pass.
  do {
    for (int half = 0; half < 2; ++half) {
      x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
      y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
      x ^= w.second;
      y += v.first + Fetch64(s + 40);
      z = Rotate(z + w.first, 33) * k1;
      v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
      w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
      std::swap(z, x);
      s += 64;
    }
    len -= 128;
  } while (len >= 128);
  x += Rotate(v.first + z, 49) * k0;
  y = y * k0 + Rotate(w.second, 37);
  z = z * k0 + Rotate(w.first, 27);
  w.first *= 9;
  v.first *= k0;
  // Up to four 32-byte chunks from the end of what is left.
  for (size_t tailDone = 0; tailDone < len;) {
    tailDone += 32;
    y = Rotate(x + y, 42) * k0 + v.second;
    w.first += Fetch64(s + len - tailDone + 16);
    x = x * k0 + w.first;
    z += w.second + Fetch64(s + len - tailDone);
    w.second += v.first;
    v = WeakHashLen32WithSeeds(s + len - tailDone, v.first + z, v.second);
    v.first *= k0;
  }
  x = HashLen16(x, v.first);
  y = HashLen16(y + z, w.first);
  return Hash128{HashLen16(x + v.second, w.second) + y,
                 HashLen16(x + w.second, y + v.second)};
}

Hash128 City128(const uint8_t* s, size_t len) {
  return len >= 16 ? WithSeed(s + 16, len - 16, Hash128{Fetch64(s), Fetch64(s + 8) + k0})
                   : WithSeed(s, len, Hash128{k0, k1});
}

}  // namespace

uint64_t CityHash64(const void* data, size_t len) {
  const uint8_t* s = static_cast<const uint8_t*>(data);
  if (len <= 32) {
    return len <= 16 ? Len0to16(s, len) : Len17to32(s, len);
  }
  if (len <= 64) return Len33to64(s, len);

  // Longer inputs: hash the end first, then 64-byte chunks from the start
  // with 56 bytes of state (v, w, x, y, z).
  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  Pair v = WeakHashLen32WithSeeds(s + len - 64, len, z);
  Pair w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Round down to a multiple of 64 (a whole last chunk stays in the tail).
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

uint64_t HashLen0to16(const void* data, size_t len) {
  return Len0to16(static_cast<const uint8_t*>(data), len);
}

uint64_t HashKey12(const void* twelveBytes) {
  // The 8..16-byte path of Len0to16 with len fixed at 12.
  const uint8_t* s = static_cast<const uint8_t*>(twelveBytes);
  constexpr uint64_t mul = k2 + 12 * 2;
  const uint64_t a = Fetch64(s) + k2;
  const uint64_t b = Fetch64(s + 4);
  const uint64_t c = Rotate(b, 37) * mul + a;
  const uint64_t d = (Rotate(a, 25) + b) * mul;
  return HashLen16(c, d, mul);
}

uint64_t HashU32(uint32_t v) {
  // The 4..7-byte path of Len0to16 with len fixed at 4.
  constexpr uint64_t mul = k2 + 4 * 2;
  const uint64_t a = v;
  return HashLen16(4 + (a << 3), a, mul);
}

Hash128 CityMurmur(const void* data, size_t len, Hash128 seed) {
  return Murmur(static_cast<const uint8_t*>(data), len, seed);
}

Hash128 CityHash128WithSeed(const void* data, size_t len, Hash128 seed) {
  return WithSeed(static_cast<const uint8_t*>(data), len, seed);
}

Hash128 CityHash128(const void* data, size_t len) {
  return City128(static_cast<const uint8_t*>(data), len);
}

Hash128 CityHashFold(const void* data, size_t len, Hash128 running) {
  const Hash128 piece = CityHash128(data, len);
  uint8_t bytes[16];
  std::memcpy(bytes, &piece.first, 8);
  std::memcpy(bytes + 8, &piece.second, 8);
  return WithSeed(bytes, sizeof bytes, Hash128{running.first, running.second + k0});
}
