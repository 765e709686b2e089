// Page size limits and the readers' size gate: limits, addressability, the expansion check and
// the override that tests and fuzz targets use.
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

TEST(KvPageLimits, DecodedBytesPackRowsToWholeBytes) {
  EXPECT_EQ(KvDecodedBytes(10, 3, 1), 2 * 3);
  EXPECT_EQ(KvDecodedBytes(10, 3, 24), 30 * 3);
  EXPECT_EQ(KvDecodedBytes(3, 2, 12), 5 * 2);
  EXPECT_EQ(KvDecodedBytes(0, 3, 8), 0);
  EXPECT_EQ(KvDecodedBytes(kInt64Max, kInt64Max, 64), kInt64Max) << "saturates";
}

struct TExpansionCase {
  const char* what;
  int64_t width, height;
  int bits;
  int64_t available;
  double maxExpansion;
  const char* reason;  // empty: accepted
};

const TExpansionCase kExpansionCases[] = {
    {"uncompressed, exactly enough", 100, 10, 8, 1000, 1.0, ""},
    {"uncompressed, one byte short", 100, 10, 8, 999, 1.0,
     "image data too short for 100 x 10 pixels"},
    {"1-bit rows round up to bytes", 9, 4, 1, 8, 1.0, ""},
    {"1-bit rows, one byte short", 9, 4, 1, 7, 1.0, "image data too short for 9 x 4 pixels"},
    {"run lengths reach the page", 2550, 1, 8, 20, 127.5, ""},
    {"run lengths fall short", 2551, 1, 8, 20, 127.5, "image data too short for 2551 x 1 pixels"},
    {"deflate's worst case", 20000, 28000, 8, 542636, 1032.0, ""},
    {"a tiny file cannot declare a huge page", 20000, 28000, 8, 542635, 1032.0,
     "image data too short for 20000 x 28000 pixels"},
    {"no data at all", 1, 1, 1, 0, 1000.0, "image data too short for 1 x 1 pixels"},
    {"negative sizes count as none", 1, 1, 1, -5, 1000.0, "image data too short for 1 x 1 pixels"},
    {"a factor of 0 accepts nothing", 1, 1, 1, 1000, 0.0, "image data too short for 1 x 1 pixels"},
    {"the limits answer first", 1431655766, 1, 8, 44000, 127.5,
     "image too large (1431655766 x 1 pixels)"},
    {"a huge product of bytes and factor", 20000, 28000, 48, kInt64Max, 1e300, ""},
};

TEST(KvPageGate, ExpansionFromTheBytesThatExist) {
  for (const TExpansionCase& c : kExpansionCases) {
    SCOPED_TRACE(c.what);
    const TKvSizeCheck check =
        KvCheckPageSize(c.width, c.height, c.bits, c.available, c.maxExpansion);
    EXPECT_EQ(check.Ok, *c.reason == '\0');
    EXPECT_EQ(check.Reason, c.reason);
    // The same decision from the bound the reader works out itself, where it is exact.
    if (c.maxExpansion == 1.0) {
      const TKvSizeCheck bound = KvCheckPageSizeBound(c.width, c.height, c.bits, c.available);
      EXPECT_EQ(bound.Ok, check.Ok);
      EXPECT_EQ(bound.Reason, check.Reason);
    }
  }
}

TEST(KvPageGate, LoweredLimitsApplyToTheGate) {
  TKvPageLimitsOverride limits({4096, kInt64Max});
  EXPECT_TRUE(KvCheckPageSize(64, 64, 8, 4096, 1.0));
  EXPECT_EQ(KvCheckPageSize(64, 65, 8, 1 << 20, 1.0).Reason, "image too large (64 x 65 pixels)");
  EXPECT_EQ(KvCheckPageSizeBound(65, 64, 1, kInt64Max).Reason, "image too large (65 x 64 pixels)");
}

}  // namespace
