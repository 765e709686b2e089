// Page size limits: limits, addressability, the override that tests and fuzz targets use, and
// the size reasons.
#include "image/kvlimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

TEST(KvPageLimits, OverrideSetsAndRestores) {
  const TKvPageLimits before = KvPageLimits();
  EXPECT_EQ(before.MaxPixels, kKvDefaultMaxPagePixels);
  EXPECT_EQ(before.MaxBytes, kKvDefaultMaxPageBytes);
  {
    TKvPageLimitsOverride outer({1000, 2000});
    EXPECT_EQ(KvPageLimits().MaxPixels, 1000);
    {
      TKvPageLimitsOverride inner({10, 20});
      EXPECT_EQ(KvPageLimits().MaxBytes, 20);
    }
    EXPECT_EQ(KvPageLimits().MaxPixels, 1000) << "an inner override restores the outer one";
    EXPECT_EQ(KvPageLimits().MaxBytes, 2000);
  }
  EXPECT_EQ(KvPageLimits().MaxPixels, before.MaxPixels);
  EXPECT_EQ(KvPageLimits().MaxBytes, before.MaxBytes);
}

// A reader must see the two values of one setting, never the pixels of one and the bytes of the
// next, while another thread keeps setting new limits: every setting written here has
// MaxBytes = 3 x MaxPixels. Reading goes on until both sides have done their share.
TEST(KvPageLimits, ReadersSeeBothValuesOfOneSetting) {
  constexpr int64_t kAtLeast = 1000000;  // reads, and settings written meanwhile
  const TKvPageLimitsOverride restore(KvPageLimits());
  KvSetPageLimits({1, 3});
  std::atomic<bool> reading{true};
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    for (int64_t i = 1; reading.load(std::memory_order_relaxed); ++i) {
      KvSetPageLimits({i, 3 * i});
      written.store(i, std::memory_order_relaxed);
    }
  });
  int64_t reads = 0, mixed = 0;
  for (; reads < kAtLeast || written.load(std::memory_order_relaxed) < kAtLeast; ++reads) {
    const TKvPageLimits seen = KvPageLimits();
    if (seen.MaxBytes != 3 * seen.MaxPixels) ++mixed;
  }
  reading = false;
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST(KvPageLimits, DefaultsHoldTheLargestRealScans) {
  // A0 at 600 dpi in 48-bit colour, the widest format a page is decoded to.
  EXPECT_TRUE(KvCheckPageLimits(19866, 28087, 48));
  EXPECT_TRUE(KvCheckPageLimits(19866, 28087, 1));
}

struct TLimitCase {
  const char* what;
  int64_t width, height;
  int bits;
  int alignment;
  TKvPageLimits limits;
  const char* reason;  // empty: accepted
};

constexpr TKvPageLimits kNoLimits{kInt64Max, kInt64Max};

const TLimitCase kLimitCases[] = {
    {"the crash of the wide BMP",
     1431655766,
     1,
     8,
     32,
     {},
     "image too large (1431655766 x 1 pixels)"},
    {"a row of 4 GiB cannot be addressed", 1431655766, 1, 24, 32, kNoLimits,
     "image too large (1431655766 x 1 pixels)"},
    {"the longest addressable row", 1073741823, 1, 16, 8, kNoLimits, ""},
    {"one pixel more", 1073741824, 1, 16, 8, kNoLimits, "image too large (1073741824 x 1 pixels)"},
    {"padding pushes the row over", 1073741823, 1, 16, 32, kNoLimits,
     "image too large (1073741823 x 1 pixels)"},
    {"a side beyond an int", int64_t(1) << 31, 1, 1, 32, kNoLimits,
     "image too large (2147483648 x 1 pixels)"},
    {"the tallest addressable page", 1, kIntMax, 1, 32, kNoLimits, ""},
    {"a page just at the pixel limit", 100, 10, 8, 32, {1000, kInt64Max}, ""},
    {"one row over the pixel limit",
     100,
     11,
     8,
     32,
     {1000, kInt64Max},
     "image too large (100 x 11 pixels)"},
    {"padded bytes just at the byte limit", 10, 10, 24, 32, {kInt64Max, 320}, ""},
    {"padding counts toward the byte limit",
     10,
     10,
     24,
     32,
     {kInt64Max, 319},
     "image too large (10 x 10 pixels)"},
    {"a zero limit refuses everything",
     1,
     1,
     1,
     32,
     {0, kInt64Max},
     "image too large (1 x 1 pixels)"},
    {"no width", 0, 5, 8, 32, {}, "invalid image size (0 x 5 pixels)"},
    {"negative height", 5, -1, 8, 32, {}, "invalid image size (5 x -1 pixels)"},
    {"no depth", 5, 5, 0, 32, {}, "invalid pixel depth (0 bits per pixel)"},
    {"alignment not in bytes", 5, 5, 8, 12, {}, "invalid row alignment (12 bits)"},
};

TEST(KvPageLimits, LimitsAndAddressability) {
  for (const TLimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.what);
    TKvPageLimitsOverride limits(c.limits);
    const TKvSizeCheck check = KvCheckPageLimits(c.width, c.height, c.bits, c.alignment);
    EXPECT_EQ(check.Ok, *c.reason == '\0');
    EXPECT_EQ(bool(check), check.Ok);
    EXPECT_EQ(check.Reason, c.reason);
  }
}

// The reasons the limit cases above do not give.
TEST(KvPageLimits, OtherSizeReasonsNameThePage) {
  EXPECT_EQ(KvDataTooShortReason(9, 4), "image data too short for 9 x 4 pixels");
  EXPECT_EQ(KvNoMemoryReason(kInt64Max, 1), "not enough memory for 9223372036854775807 x 1 pixels");
}

}  // namespace
