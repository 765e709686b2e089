// The inline bit counts against the standard library's, over edge values and random words.
#include "image/kvbitcount.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

TEST(BitCount, SameAsTheStandardCount) {
  const uint64_t edges[] = {0,
                            1,
                            0x80,
                            0xFF,
                            0x8000000000000000ull,
                            0xFFFFFFFFFFFFFFFFull,
                            0x5555555555555555ull,
                            0xAAAAAAAAAAAAAAAAull,
                            0x0123456789ABCDEFull};
  for (uint64_t v : edges) {
    EXPECT_EQ(KvBitCount64(v), std::popcount(v)) << std::hex << v;
    // The value reaches KvBitCount8 cut to 32 bits, not to 8, so a match means only its low byte
    // is counted.
    EXPECT_EQ(KvBitCount8(unsigned(v)), std::popcount(uint8_t(v))) << std::hex << v;
  }
  // A fixed seed gives the same 10000 words on every run, so a failure can be repeated.
  std::mt19937_64 random(5);
  for (int i = 0; i < 10000; ++i) {
    // Shifting by i % 64 sets fewer high bits as i grows, so counts from 64 down to 0 or 1 get
    // checked; at i = 63 only the top random bit remains.
    const uint64_t v = random() >> (i % 64);
    ASSERT_EQ(KvBitCount64(v), std::popcount(v)) << std::hex << v;
  }
  // Covers every byte value, so the 8-bit count is checked in full.
  for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(KvBitCount8(b), std::popcount(uint8_t(b))) << b;
}
