// Resolution conversions and the two rounding rules the codecs use.
#include "io/codecs/common/kvdpi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(Dpi, HeaderDensitiesOfCommonResolutions) {
  struct TCase {
    int32_t PixelsPerMetre, Dpi;
  };
  // Each pair holds both ways: 72, 96, 150, 300, 600 and 1200 dpi.
  const TCase cases[] = {{2835, 72},   {3780, 96},   {5906, 150},
                         {11811, 300}, {23622, 600}, {47244, 1200}};
  for (const TCase& c : cases) {
    EXPECT_EQ(KvRoundedDpiFromPixelsPerMetre(c.PixelsPerMetre), c.Dpi) << c.PixelsPerMetre;
    EXPECT_EQ(KvRoundedPixelsPerMetreFromDpi(c.Dpi), c.PixelsPerMetre) << c.Dpi;
  }
  EXPECT_EQ(KvRoundedDpiFromPixelsPerMetre(0), 0);
  EXPECT_EQ(KvRoundedDpiFromPixelsPerMetre(19), 0);  // 0.48 dpi
  EXPECT_EQ(KvRoundedDpiFromPixelsPerMetre(20), 1);  // 0.51 dpi
}

TEST(Dpi, RoundingIsHalvesToEvenWithinTheInt32Range) {
  EXPECT_EQ(KvRoundToInt32(2.5), 2);
  EXPECT_EQ(KvRoundToInt32(3.5), 4);
  EXPECT_EQ(KvRoundToInt32(-2.5), -2);
  EXPECT_EQ(KvRoundToInt32(2.4999), 2);
  EXPECT_EQ(KvRoundToInt32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(KvRoundToInt32(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(KvRoundToInt32(std::nan("")), std::numeric_limits<int32_t>::min());
  // A density of 2^31 - 1 pixels per metre is the largest a signed header field holds.
  EXPECT_EQ(KvRoundedPixelsPerMetreFromDpi(std::numeric_limits<int32_t>::max()),
            std::numeric_limits<int32_t>::max());
}

TEST(Dpi, DotsPerCentimetreAreTruncated) {
  EXPECT_EQ(KvTruncatedDpiFromPixelsPerCm(118), 299);  // 299.72
  EXPECT_EQ(KvTruncatedDpiFromPixelsPerCm(28), 71);    // 71.12
  EXPECT_EQ(KvTruncatedDpiFromPixelsPerCm(0), 0);
  EXPECT_EQ(KvTruncatedDpiFromPixelsPerCm(65535), 166458);
}

// The writer conversion has two spellings, dpi / 2.54 * 100 (the BMP writer's own before the
// conversions were shared) and dpi * 100 / 2.54 (the shared one). They must round to the same
// density for every resolution a parameter record holds, or BMP files would change; checked over
// the whole int32 range once, here over the resolutions met in practice and the extremes.
TEST(Dpi, BothSpellingsOfTheWriterConversionRoundAlike) {
  auto old = [](int32_t dpi) { return KvRoundToInt32(dpi / kKvCmPerInch * 100); };
  for (int32_t dpi = -1000; dpi <= 200000; ++dpi)
    ASSERT_EQ(KvRoundedPixelsPerMetreFromDpi(dpi), old(dpi)) << dpi;
  for (int32_t dpi : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                      54539999, 54540000})
    EXPECT_EQ(KvRoundedPixelsPerMetreFromDpi(dpi), old(dpi)) << dpi;
}

}  // namespace
