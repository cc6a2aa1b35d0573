// ConvertFloatsToHalf against Imath's bit-arithmetic conversion (this file is
// built without F16C so the reference is an independent implementation).
#ifdef __F16C__
#error "the reference conversion must not use F16C"
#endif

#include <gtest/gtest.h>
#include <half.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "VemoTracer/textures/ImageWriters.h"

namespace {

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
float HalfBitsToFloat(uint16_t h) { return static_cast<float>(Imath::half(Imath::half::FromBits, h)); }
bool HalfIsNan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

// Converts the floats in place and returns the packed halves.
std::vector<uint16_t> Convert(const std::vector<float>& in) {
  std::vector<float> buffer(in);
  ConvertFloatsToHalf(buffer.data(), static_cast<int64_t>(buffer.size()));
  std::vector<uint16_t> out(in.size());
  std::memcpy(out.data(), buffer.data(), out.size() * 2);
  return out;
}

// Same bits as Imath, except that a NaN only has to stay a NaN of the same sign.
void ExpectMatchesImath(const std::vector<float>& in, const std::vector<uint16_t>& out) {
  int failures = 0;
  for (size_t i = 0; i < in.size() && failures < 10; ++i) {
    const uint16_t expected = Imath::half(in[i]).bits();
    if (std::isnan(in[i])) {
      if (!HalfIsNan(out[i]) || (out[i] & 0x8000) != (expected & 0x8000)) {
        ADD_FAILURE() << "NaN 0x" << std::hex << FloatBits(in[i]) << " gave 0x" << out[i];
        ++failures;
      }
    } else if (out[i] != expected) {
      ADD_FAILURE() << "float 0x" << std::hex << FloatBits(in[i]) << " gave 0x" << out[i] << ", expected 0x"
                    << expected;
      ++failures;
    }
  }
}

TEST(ConvertFloatsToHalf, EveryHalfSurvivesTheRoundTrip) {
  std::vector<float> in(65536);
  for (uint32_t h = 0; h < 65536; ++h) in[h] = HalfBitsToFloat(static_cast<uint16_t>(h));
  const std::vector<uint16_t> out = Convert(in);
  for (uint32_t h = 0; h < 65536; ++h) {
    if (HalfIsNan(static_cast<uint16_t>(h))) {
      ASSERT_TRUE(HalfIsNan(out[h])) << h;
      ASSERT_EQ(out[h] & 0x8000, h & 0x8000) << h;
    } else {
      ASSERT_EQ(out[h], h);
    }
  }
  ExpectMatchesImath(in, out);
}

TEST(ConvertFloatsToHalf, MidpointsRoundToEven) {
  // The float halfway between two neighbouring halves (exact: a half has 11
  // significant bits, a float 24) goes to the one with an even last bit.
  std::vector<float> in;
  std::vector<uint16_t> expected;
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t h = 0; h < 0x7BFF; ++h) {
      const uint16_t lo = static_cast<uint16_t>(h | sign << 15);
      const uint16_t hi = static_cast<uint16_t>((h + 1) | sign << 15);
      in.push_back((HalfBitsToFloat(lo) + HalfBitsToFloat(hi)) * 0.5f);
      expected.push_back((lo & 1) == 0 ? lo : hi);
    }
    // Halfway from the largest half (65504) to the next step (65536) rounds
    // to the even neighbour, which is infinity; just below stays finite.
    in.push_back(sign ? -65520.0f : 65520.0f);
    expected.push_back(static_cast<uint16_t>(0x7C00 | sign << 15));
    in.push_back(BitsFloat(FloatBits(65520.0f) - 1) * (sign ? -1.0f : 1.0f));
    expected.push_back(static_cast<uint16_t>(0x7BFF | sign << 15));
  }
  const std::vector<uint16_t> out = Convert(in);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "input " << in[i];
  ExpectMatchesImath(in, out);
}

TEST(ConvertFloatsToHalf, SpecialValues) {
  const float inf = INFINITY;
  const std::vector<float> in = {0.0f,
                                 -0.0f,
                                 inf,
                                 -inf,
                                 NAN,
                                 -NAN,
                                 BitsFloat(0x7F800001),  // signalling NaN with only a low payload bit
                                 BitsFloat(0x00000001),  // float denormals are far below any half
                                 BitsFloat(0x807FFFFF),
                                 1e10f,
                                 -1e10f,
                                 std::ldexp(1.0f, -24),          // smallest half denormal
                                 std::ldexp(1.0f, -25),          // halfway to it: ties to zero
                                 std::ldexp(1.0f, -25) * 1.01f,  // just above: rounds up
                                 std::ldexp(1023.0f, -24),       // largest half denormal
                                 std::ldexp(1.0f, -14)};         // smallest normal half
  const std::vector<uint16_t> expected = {0x0000, 0x8000, 0x7C00, 0xFC00, 0, 0,      0,      0x0000,
                                          0x8000, 0x7C00, 0xFC00, 0x0001, 0x0000, 0x0001, 0x03FF, 0x0400};
  const std::vector<uint16_t> out = Convert(in);
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::isnan(in[i])) {
      EXPECT_TRUE(HalfIsNan(out[i])) << i;
    } else {
      EXPECT_EQ(out[i], expected[i]) << i;
    }
  }
  ExpectMatchesImath(in, out);
}

TEST(ConvertFloatsToHalf, EveryFloatBitPatternMatchesImath) {
  // All 2^32 patterns, in blocks of 65,536 spread over the threads; a NaN
  // only has to stay a NaN of its sign.
  constexpr int64_t kBlocks = 65536;
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint32_t> firstBad{UINT32_MAX};
#pragma omp parallel
  {
    std::vector<float> block(65536);
    std::vector<uint16_t> halves(65536);
#pragma omp for schedule(dynamic, 64)
    for (int64_t b = 0; b < kBlocks; ++b) {
      const uint32_t base = static_cast<uint32_t>(b) << 16;
      for (uint32_t i = 0; i < 65536; ++i) block[i] = BitsFloat(base | i);
      ConvertFloatsToHalf(block.data(), 65536);
      std::memcpy(halves.data(), block.data(), halves.size() * 2);
      for (uint32_t i = 0; i < 65536; ++i) {
        const float f = BitsFloat(base | i);
        const uint16_t expected = Imath::half(f).bits();
        const bool ok = std::isnan(f) ? HalfIsNan(halves[i]) && (halves[i] & 0x8000) == (expected & 0x8000)
                                      : halves[i] == expected;
        if (ok) continue;
        mismatches.fetch_add(1, std::memory_order_relaxed);
        uint32_t seen = firstBad.load();
        while ((base | i) < seen && !firstBad.compare_exchange_weak(seen, base | i)) {
        }
      }
    }
  }
  EXPECT_EQ(mismatches.load(), 0u) << "first failing float 0x" << std::hex << firstBad.load();
}

TEST(ConvertFloatsToHalf, SweepsOfFloatBitPatterns) {
  // Random patterns, then values in the half range.
  std::vector<float> in;
  std::mt19937 rng(12345);
  in.assign(1 << 22, 0.0f);
  for (float& f : in) f = BitsFloat(static_cast<uint32_t>(rng()));
  ExpectMatchesImath(in, Convert(in));
  // Values in the half range, where rounding matters most.
  std::uniform_real_distribution<float> range(-70000.0f, 70000.0f);
  for (float& f : in) f = range(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 30);
  ExpectMatchesImath(in, Convert(in));
}

TEST(ConvertFloatsToHalf, TailCountsPackFromTheStartAndStayInside) {
  // Vector blocks of 8 and the scalar tail; the floats after the count must
  // not be touched.
  for (int64_t count : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33}) {
    std::vector<float> buffer(static_cast<size_t>(count) + 8);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.1f * static_cast<float>(i) - 1.3f;
    const std::vector<float> original = buffer;
    ConvertFloatsToHalf(buffer.data(), count);
    std::vector<uint16_t> halves(static_cast<size_t>(count));
    if (count > 0) std::memcpy(halves.data(), buffer.data(), halves.size() * 2);
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(halves[i], Imath::half(original[i]).bits()) << count << " " << i;
    for (size_t i = static_cast<size_t>(count); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], original[i]) << count;
  }
  ConvertFloatsToHalf(nullptr, 5);  // no buffer: nothing happens
}

}  // namespace
