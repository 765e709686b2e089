// The two-colour rule of the 1-bit writers: which images qualify, which colour becomes the clear
// bits, and the packed rows.
#include "io/codecs/common/kvtwocolour.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const TKvRGB kWhite = KvRGB(255, 255, 255);
const TKvRGB kDarkBlue = KvRGB(10, 20, 120);

// A kv24RGB image drawn from rows of letters; `colours` gives the colour of 'a', 'b', ...
std::unique_ptr<TKvBitmap> Draw(const std::vector<std::string>& rows,
                                const std::vector<TKvRGB>& colours) {
  auto b = std::make_unique<TKvBitmap>();
  EXPECT_TRUE(b->AllocateImage(int(rows[0].size()), int(rows.size()), kv24RGB));
  for (int y = 0; y < b->Height(); ++y)
    for (int x = 0; x < b->Width(); ++x)
      b->SetRGB(x, y, colours[size_t(rows[size_t(y)][size_t(x)] - 'a')]);
  return b;
}

// The bits KvTwoColourRow gives for row y, as '0' and '1'.
std::string RowBits(const TKvBitmap& b, int y, const TKvTwoColours& two) {
  std::vector<uint8_t> bits(size_t(b.Width() + 7) / 8);
  KvTwoColourRow(b, y, two, bits.data());
  std::string s;
  for (int x = 0; x < b.Width(); ++x) s += (bits[size_t(x) / 8] & (0x80 >> (x % 8))) ? '1' : '0';
  return s;
}

TEST(TwoColour, TheDarkerColourGivesTheClearBitsWhicheverComesFirst) {
  struct TCase {
    const char* Name;
    std::vector<TKvRGB> Colours;  // 'a' is met first
    TKvRGB Dark, Light;
    const char* Row0;
  };
  const TCase cases[] = {
      {"light met first", {kWhite, kDarkBlue}, kDarkBlue, kWhite, "1101"},
      {"dark met first", {kDarkBlue, kWhite}, kDarkBlue, kWhite, "0010"},
      // Gray 21 both: (100, 0, 0) and (0, 30, 0); the first met stays first.
      {"equal gray",
       {KvRGB(100, 0, 0), KvRGB(0, 30, 0)},
       KvRGB(100, 0, 0),
       KvRGB(0, 30, 0),
       "0010"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::unique_ptr<TKvBitmap> image = Draw({"aaba", "bbba"}, c.Colours);
    const TKvBitmap& b = *image;
    const std::optional<TKvTwoColours> two = KvFindTwoColours(b);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->Dark, c.Dark);
    EXPECT_EQ(two->Light, c.Light);
    EXPECT_EQ(RowBits(b, 0, *two), c.Row0);
  }
}

TEST(TwoColour, OnlyImagesOfExactlyTwoColoursQualify) {
  const TKvRGB red = KvRGB(200, 0, 0);
  EXPECT_FALSE(KvFindTwoColours(*Draw({"aaa", "aaa"}, {kWhite})));
  // The third colour on the very last pixel still counts.
  EXPECT_FALSE(KvFindTwoColours(*Draw({"aba", "abc"}, {kWhite, kDarkBlue, red})));
  EXPECT_FALSE(KvFindTwoColours(*Draw({"abc"}, {kWhite, kDarkBlue, red})));
  EXPECT_FALSE(KvFindTwoColours(TKvBitmap{}));
  EXPECT_TRUE(KvFindTwoColours(*Draw({"a", "a", "b"}, {kWhite, kDarkBlue})));
}

TEST(TwoColour, ColoursAreReadInEveryFormatTheWritersTake) {
  struct TCase {
    const char* Name;
    TKvPixFormat Format;
    std::vector<uint32_t> Pixels;  // raw values along one row
    bool Qualifies;
    TKvRGB Dark, Light;
  };
  const TCase cases[] = {
      {"kv1g", kv1g, {1, 0, 1}, true, TKvRGB{}, kWhite},
      {"kv8g", kv8g, {200, 30, 200}, true, KvRGB(30, 30, 30), KvRGB(200, 200, 200)},
      // Indexes 0 and 2 are the same colour: colours count, not indexes.
      {"kv8p same colour twice", kv8p, {0, 1, 2}, true, KvRGB(200, 0, 0), KvRGB(0, 200, 0)},
      {"kv8p three colours", kv8p, {0, 1, 3}, false, {}, {}},
      {"kv16g high bytes",
       kv16g,
       {0xC000, 0x2000, 0xC0FF},
       true,
       KvRGB(0x20, 0x20, 0x20),
       KvRGB(0xC0, 0xC0, 0xC0)},
      // 0x1000 and 0x10FF share their high byte: one colour.
      {"kv16g one colour", kv16g, {0x1000, 0x10FF}, false, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap b;
    ASSERT_TRUE(b.AllocateImage(int(c.Pixels.size()), 1, c.Format));
    if (c.Format == kv8p) {
      b.SetPaletteLength(4);
      b.SetPaletteEntry(0, KvRGB(200, 0, 0));
      b.SetPaletteEntry(1, KvRGB(0, 200, 0));
      b.SetPaletteEntry(2, KvRGB(200, 0, 0));
      b.SetPaletteEntry(3, KvRGB(0, 0, 200));
    }
    for (int x = 0; x < b.Width(); ++x) {
      const uint32_t v = c.Pixels[size_t(x)];
      if (c.Format == kv1g) b.SetBit(x, 0, v != 0);
      if (c.Format == kv8g || c.Format == kv8p) b.SetByte(x, 0, uint8_t(v));
      if (c.Format == kv16g) b.SetWord(x, 0, uint16_t(v));
    }
    const std::optional<TKvTwoColours> two = KvFindTwoColours(b);
    ASSERT_EQ(two.has_value(), c.Qualifies);
    if (!two) continue;
    EXPECT_EQ(two->Dark, c.Dark);
    EXPECT_EQ(two->Light, c.Light);
  }
}

TEST(TwoColour, RoundedGrayRanksHalvesToEven) {
  // 50 * 21 / 100 = 10.5 and 150 * 21 / 100 = 31.5; the plain gray rule would give 10 and 31.
  EXPECT_EQ(KvRoundedGray(KvRGB(50, 0, 0)), 10);
  EXPECT_EQ(KvRoundedGray(KvRGB(150, 0, 0)), 32);
  EXPECT_EQ(KvRoundedGray(kWhite), 255);
  EXPECT_EQ(KvRoundedGray(TKvRGB{}), 0);
}

TEST(TwoColour, TheCallerChoosesTheRanking) {
  // Ranked by blue alone, (250, 250, 10) is darker than (0, 0, 100).
  const std::unique_ptr<TKvBitmap> image = Draw({"ab"}, {KvRGB(0, 0, 100), KvRGB(250, 250, 10)});
  const TKvBitmap& b = *image;
  const std::optional<TKvTwoColours> byGray = KvFindTwoColours(b);
  const std::optional<TKvTwoColours> byBlue =
      KvFindTwoColours(b, [](TKvRGB c) { return int(c.Blue); });
  ASSERT_TRUE(byGray && byBlue);
  EXPECT_EQ(byGray->Dark, KvRGB(0, 0, 100));
  EXPECT_EQ(byBlue->Dark, KvRGB(250, 250, 10));
}

TEST(TwoColour, RowsFillTheirBytesAndNothingBeyond) {
  // Nine pixels: two bytes, of which the second holds one pixel.
  const std::unique_ptr<TKvBitmap> image = Draw({"bbbbbbbbb"}, {kDarkBlue, kWhite});
  const TKvBitmap& b = *image;
  const TKvTwoColours two{kDarkBlue, kWhite};
  uint8_t bits[3] = {0x00, 0xFF, 0x5A};  // stale bits, and a guard byte
  KvTwoColourRow(b, 0, two, bits);
  EXPECT_EQ(bits[0], 0xFF);
  EXPECT_EQ(bits[1], 0x80);
  EXPECT_EQ(bits[2], 0x5A);

  TKvBitmap copy;
  ASSERT_TRUE(KvTwoColourCopy(b, two, copy));
  ASSERT_EQ(copy.PixelFormat(), kv1g);
  ASSERT_EQ(copy.Width(), 9);
  const uint8_t* row = copy.RowPtr(0);
  EXPECT_EQ(row[0], 0xFF);
  EXPECT_EQ(row[1], 0x80);
  for (int i = 2; i < copy.RowLength(); ++i) EXPECT_EQ(row[i], 0) << "padding byte " << i;
}

TEST(TwoColour, CopyOfATwoColourImage) {
  const std::unique_ptr<TKvBitmap> image = Draw({"abba", "baab", "aaaa"}, {kWhite, kDarkBlue});
  const TKvBitmap& b = *image;
  const std::optional<TKvTwoColours> two = KvFindTwoColours(b);
  ASSERT_TRUE(two);
  TKvBitmap copy;
  ASSERT_TRUE(KvTwoColourCopy(b, *two, copy));
  ASSERT_EQ(copy.Height(), 3);
  // kv1g: a set bit is white, the lighter colour.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(copy.GetBit(x, y), b.GetRGB(x, y) == kWhite) << x << y;
}

}  // namespace
