// The Targa codec: image types and depths, origins, run-length packets across rows, colour maps
// (clipped to the palette), the image ID, the extension area, damaged files, round trips of
// every depth the writer makes, the corpus, and netpbm as an oracle both ways.
#include "io/codecs/tga/kvtga.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "io/codec_helpers.h"
#include "io/corpus.h"
#include "io/kvio.h"
#include "io/oracle.h"

using kvtest::Le16At;
using kvtest::Le32At;

namespace {

// Builds a Targa file: header fields, ID, colour map bytes and pixel bytes as given.
struct TTgaFile {
  // Defaults give a 1 x 1 uncompressed true-colour file (type 2, 24 bits) with no ID and no colour
  // map, so each case only sets the fields it tests. Descriptor bits 0x20 and 0x10 pick the row
  // and column order, as the origin test shows.
  uint8_t MapType = 0, Type = 2, MapEntryBits = 0, Depth = 24, Descriptor = 0;
  uint16_t MapFirst = 0, MapLength = 0, Width = 1, Height = 1;
  std::string Id{};
  std::vector<uint8_t> Map{}, Pixels{};

  // Lays out the 18-byte header with its 16-bit fields low byte first (Width 300 gives bytes 44,
  // 1), then the ID, map and pixel bytes, unchanged and in that order. Bytes 8 to 11 stay zero.
  // The ID length byte is `uint8_t(Id.size())`, so the ID is written without a terminating zero
  // and its length is taken modulo 256.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> f;
    f.reserve(18 + Id.size() + Map.size() + Pixels.size());
    f.resize(18);
    f[0] = uint8_t(Id.size());
    f[1] = MapType;
    f[2] = Type;
    f[3] = uint8_t(MapFirst);
    f[4] = uint8_t(MapFirst >> 8);
    f[5] = uint8_t(MapLength);
    f[6] = uint8_t(MapLength >> 8);
    f[7] = MapEntryBits;
    f[12] = uint8_t(Width);
    f[13] = uint8_t(Width >> 8);
    f[14] = uint8_t(Height);
    f[15] = uint8_t(Height >> 8);
    f[16] = Depth;
    f[17] = Descriptor;
    f.insert(f.end(), Id.begin(), Id.end());
    f.insert(f.end(), Map.begin(), Map.end());
    f.insert(f.end(), Pixels.begin(), Pixels.end());
    return f;
  }
};

// Returns true when the read succeeded. The helper's result is negated because the tests treat it
// as the failure flag, and `reason` receives the reader's failure text.
bool Read(const std::vector<uint8_t>& bytes, TKvBitmap& bmp, TKvIOParams& params,
          std::string* reason = nullptr) {
  return !kvtest::ReadBytes(ReadTga, bytes, bmp, params, false, reason);
}

// Passes -1 as the byte limit (the last test passes small limits to cut the stream short). It
// fails the current test through EXPECT_FALSE, with the writer's reason, but still returns
// whatever bytes were produced.
std::vector<uint8_t> Write(TKvBitmap& bmp, TKvIOParams& params) {
  bool aborting = false;
  std::string reason;
  std::vector<uint8_t> out = kvtest::WriteBytes(WriteTga, bmp, params, &aborting, -1, &reason);
  EXPECT_FALSE(aborting) << reason;
  return out;
}

// Shared reference colours for the origin, run-length and colour-map checks.
const TKvRGB kRed = KvRGB(255, 0, 0), kGreen = KvRGB(0, 255, 0), kBlue = KvRGB(0, 0, 255);

// A colour page of `colours` distinct colours (at most 256^3), in a pattern.
void Pattern(TKvBitmap& bmp, int w, int h, int colours) {
  // An ASSERT here returns only from Pattern, not from the calling test.
  ASSERT_TRUE(bmp.AllocateImage(w, h, kv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // v always lies in [0, colours); for example x = 4, y = 3, colours = 5 gives (28 + 39 + 1) %
      // 5 = 3, which becomes RGB(111, 36, 3). The channels wrap modulo 256 for larger v.
      const int v = (x * 7 + y * 13 + (x / 3) * (y / 2)) % colours;
      bmp.SetRGB(x, y, KvRGB(uint8_t(v * 37), uint8_t(v * 11 + 3), uint8_t(v)));
    }
}

}  // namespace

// Each case is a one-pixel file. It checks the pixel format, pixel (0, 0), the reported sample
// layout, the alpha plane, the compression flag and the resolution.
TEST(TgaRead, EveryImageTypeAndDepth) {
  struct TCase {
    const char* Name;
    TTgaFile File;
    TKvPixFormat Format;
    TKvRGB First;  // pixel (0, 0)
    int Bps, Spp;
    bool Alpha;
  };
  // Two 24-bit entries with pixel index 1, so the second entry (10, 20, 30) must be chosen, not
  // the first.
  TTgaFile mapped{.MapType = 1,
                  .Type = 1,
                  .MapEntryBits = 24,
                  .Depth = 8,
                  .MapLength = 2,
                  .Map = {0, 0, 0, 10, 20, 30},
                  .Pixels = {1}};
  // The entry 0x7C1F holds red and blue fields of 31 and green 0. Each 5-bit field is widened to
  // 248, giving (248, 0, 248).
  TTgaFile mapped16{.MapType = 1,
                    .Type = 1,
                    .MapEntryBits = 16,
                    .Depth = 8,
                    .MapLength = 1,
                    .Map = {0x1F, 0x7C},
                    .Pixels = {0}};  // red 31, green 0, blue 31
  // The fourth map byte, 100, is an alpha value, so this case expects an alpha plane.
  TTgaFile mapped32{.MapType = 1,
                    .Type = 1,
                    .MapEntryBits = 32,
                    .Depth = 8,
                    .MapLength = 1,
                    .Map = {1, 2, 3, 100},
                    .Pixels = {0}};
  // True-colour pixel bytes are stored blue, green, red. In "true 16" the bytes 0xE0 0x03 form
  // 0x03E0, a full green field that is read as 248. "gray 1" sets the top bit of 0x80, so the
  // first pixel is white. "rle true 24" starts with 0x80, a repeat packet of (0x80 & 0x7F) + 1 = 1
  // pixel.
  const TCase cases[] = {
      {"true 24", {.Pixels = {1, 2, 3}}, kv24RGB, TKvRGB{1, 2, 3}, 8, 3, false},
      {"true 32",
       {.Depth = 32, .Descriptor = 8, .Pixels = {1, 2, 3, 7}},
       kv24RGB,
       TKvRGB{1, 2, 3},
       8,
       4,
       true},
      {"true 16", {.Depth = 16, .Pixels = {0xE0, 0x03}}, kv24RGB, KvRGB(0, 248, 0), 5, 3, false},
      {"mapped 24", mapped, kv24RGB, TKvRGB{10, 20, 30}, 8, 1, false},
      {"mapped 16", mapped16, kv24RGB, KvRGB(248, 0, 248), 8, 1, false},
      {"mapped 32", mapped32, kv24RGB, TKvRGB{1, 2, 3}, 8, 1, true},
      {"gray 8", {.Type = 3, .Depth = 8, .Pixels = {77}}, kv24RGB, KvRGB(77, 77, 77), 8, 1, false},
      {"gray 16 (gray, alpha)",
       {.Type = 3, .Depth = 16, .Pixels = {90, 5}},
       kv24RGB,
       KvRGB(90, 90, 90),
       8,
       2,
       true},
      {"gray 1",
       {.Type = 3, .Depth = 1, .Pixels = {0x80}},
       kv1g,
       KvRGB(255, 255, 255),
       1,
       1,
       false},
      {"rle true 24",
       {.Type = 10, .Pixels = {0x80, 4, 5, 6}},
       kv24RGB,
       TKvRGB{4, 5, 6},
       8,
       3,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    ASSERT_TRUE(Read(c.File.Build(), bmp, params, &reason)) << reason;
    EXPECT_EQ(bmp.PixelFormat(), c.Format);
    EXPECT_EQ(bmp.GetPixelRGB(0, 0), c.First);
    EXPECT_EQ(params.BitsPerSample, c.Bps);
    EXPECT_EQ(params.SamplesPerPixel, c.Spp);
    EXPECT_EQ(bmp.HasAlphaPlane(), c.Alpha);
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, so bit 8 of the type decides the
    // expected Compressed flag.
    EXPECT_EQ(params.Tga.Compressed, (c.File.Type & 8) != 0);
    // The Targa header holds no resolution, and the reader reports 300 dpi for every one of these
    // files.
    EXPECT_EQ(params.DpiX(), 300);
  }
}

TEST(TgaRead, GrayWithoutMapSetsGrayLevelAndAlphaOnlyWhenItSaysSomething) {
  TKvBitmap bmp;
  TKvIOParams params;
  // A grayscale type without a map must set GrayLevel so the writer can keep the file gray.
  ASSERT_TRUE(Read(TTgaFile{.Type = 3, .Depth = 8, .Pixels = {9}}.Build(), bmp, params));
  EXPECT_TRUE(params.Tga.GrayLevel);
  // 32 bits whose alpha bytes are all 255: no alpha plane.
  ASSERT_TRUE(Read(
      TTgaFile{.Depth = 32, .Descriptor = 8, .Width = 2, .Pixels = {1, 2, 3, 255, 4, 5, 6, 255}}
          .Build(),
      bmp, params));
  // Declared alpha that is all opaque adds no plane.
  EXPECT_FALSE(bmp.HasAlphaPlane());
  // All 0 in a file that declares no alpha bits: the fourth byte is unused.
  ASSERT_TRUE(Read(TTgaFile{.Depth = 32, .Width = 2, .Pixels = {1, 2, 3, 0, 4, 5, 6, 0}}.Build(),
                   bmp, params));
  // Descriptor 0 declares zero alpha bits, so the zero fourth bytes must not be read as full
  // transparency.
  EXPECT_FALSE(bmp.HasAlphaPlane());
  // The same with 8 alpha bits declared is a transparent page.
  ASSERT_TRUE(
      Read(TTgaFile{.Depth = 32, .Descriptor = 8, .Width = 2, .Pixels = {1, 2, 3, 0, 4, 5, 6, 0}}
               .Build(),
           bmp, params));
  ASSERT_TRUE(bmp.HasAlphaPlane());
  // Pixel (1, 0) keeps its alpha of 0, so the plane holds the file's values.
  EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 0), 0);
}

TEST(TgaRead, OriginsBottomUpTopDownAndMirrored) {
  // 2 x 2, 24 bits: file order red, green / blue, white.
  const std::vector<uint8_t> px = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
  const TKvRGB white = KvRGB(255, 255, 255);
  struct TCase {
    uint8_t Descriptor;
    TKvRGB TopLeft, TopRight, BottomLeft;
  };
  // With 0x00 the first file row is the bottom row (blue, white on top). 0x20 is top-down. 0x30 is
  // top-down with each row reversed (green, red on top). 0x10 is bottom-up and reversed, so the
  // top row is the second file row backwards: white, blue.
  for (const TCase& c : {TCase{0x00, kBlue, white, kRed}, TCase{0x20, kRed, kGreen, kBlue},
                         TCase{0x30, kGreen, kRed, white}, TCase{0x10, white, kBlue, kGreen}}) {
    SCOPED_TRACE(int(c.Descriptor));
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_TRUE(
        Read(TTgaFile{.Descriptor = c.Descriptor, .Width = 2, .Height = 2, .Pixels = px}.Build(),
             bmp, params));
    EXPECT_EQ(bmp.GetPixelRGB(0, 0), c.TopLeft);
    EXPECT_EQ(bmp.GetPixelRGB(1, 0), c.TopRight);
    EXPECT_EQ(bmp.GetPixelRGB(0, 1), c.BottomLeft);
  }
  // 1-bit rows are mirrored bit by bit: 10 pixels 1100000000 become 0000000011.
  TKvBitmap bits;
  TKvIOParams params;
  ASSERT_TRUE(
      Read(TTgaFile{.Type = 3, .Depth = 1, .Descriptor = 0x30, .Width = 10, .Pixels = {0xC0, 0x00}}
               .Build(),
           bits, params));
  // A mirrored row maps pixel x to file bit 9 - x, so only x = 8 and 9 are set.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(bits.GetBit(x, 0), x >= 8) << x;
}

TEST(TgaRead, RepeatPacketRunsOnIntoTheNextRow) {
  // 3 x 2 top-down: a repeat of 4 reds covers row 0 and one pixel of row 1, then a literal of 2.
  TTgaFile f{.Type = 10,
             .Descriptor = 0x20,
             .Width = 3,
             .Height = 2,
             .Pixels = {0x83, 0, 0, 255, 0x01, 0, 255, 0, 255, 0, 0}};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_TRUE(Read(f.Build(), bmp, params));
  EXPECT_EQ(bmp.GetPixelRGB(2, 0), kRed);
  EXPECT_EQ(bmp.GetPixelRGB(0, 1), kRed);
  EXPECT_EQ(bmp.GetPixelRGB(1, 1), kGreen);
  EXPECT_EQ(bmp.GetPixelRGB(2, 1), kBlue);
}

// A colour map may claim up to 65535 entries from any first index; the palette has 256, and
// entries beyond it are read past (the pixels after the map stay in place), never stored.
TEST(TgaRead, ColourMapBeyondThePaletteIsClipped) {
  struct TCase {
    const char* Name;
    uint16_t First, Length;
  };
  // Case 1 stores entries 250 to 255; case 2 stores 0 to 255 and skips 44 entries; case 3 stores
  // none, since its first index already lies past 255.
  for (const TCase& c : {TCase{"first + length past 256", 250, 20}, TCase{"300 entries", 0, 300},
                         TCase{"first beyond the palette", 1000, 3}}) {
    SCOPED_TRACE(c.Name);
    TTgaFile f{.MapType = 1,
               .Type = 1,
               .MapEntryBits = 24,
               .Depth = 8,
               .MapFirst = c.First,
               .MapLength = c.Length,
               .Width = 2};
    // Each entry is (i, 1, 2). In the 300-entry case uint8_t(i) wraps, but only entry 255 is
    // checked.
    for (int i = 0; i < c.Length; ++i) f.Map.insert(f.Map.end(), {uint8_t(i), 1, 2});
    // Pixel 0 uses index 255, which must be a stored entry or stay unchecked; pixel 1 uses 250.
    f.Pixels = {255, 250};
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    ASSERT_TRUE(Read(f.Build(), bmp, params, &reason)) << reason;
    // The reported count is the highest filled index plus one, capped at 256. For example, first
    // 250 with length 20 gives min(256, 270) = 256.
    EXPECT_EQ(params.ColorMapCount, std::min(256, c.First + c.Length));
    // For first 250, entry 5 lands on index 255, so pixel (0, 0) must read (5, 1, 2). For first
    // 1000, at255 is negative and the check is skipped.
    const int at255 = 255 - c.First;  // the map entry that lands on index 255
    if (at255 >= 0 && at255 < c.Length) {
      EXPECT_EQ(bmp.GetPixelRGB(0, 0), (TKvRGB{uint8_t(at255), 1, 2}));
    }
  }
}

TEST(TgaRead, ImageIdWithoutItsZeroAndExtensionArea) {
  TKvBitmap bmp;
  TKvIOParams params;
  params.Tga.ImageId = "scan 12";
  params.Tga.AuthorName = "A. Author";
  params.Tga.JobName = "Job";
  params.Tga.DateTime = {2009, 7, 14, 10, 30, 59};
  params.Tga.KeyColor = KvRGB(1, 2, 3);
  params.Tga.AspectRatio = 1.5;
  params.Tga.Gamma = 1.8;
  Pattern(bmp, 3, 2, 5);
  const std::vector<uint8_t> file = Write(bmp, params);
  // The ID length byte counts 7 characters plus the terminating zero the writer adds.
  EXPECT_EQ(file[0], 8);  // "scan 12" and its zero
  // Extension area: aspect 15000 / 10000, key colour 0, red, green, blue at 470..473.
  const size_t ext = Le32At(file, file.size() - 26);
  // 495 is the fixed size of the extension area, stored in its first two bytes.
  EXPECT_EQ(Le16At(file, ext), 495);
  // An aspect of 1.5 is stored as the pair 15000 / 10000.
  EXPECT_EQ(Le16At(file, ext + 474), 15000);
  EXPECT_EQ(Le16At(file, ext + 476), 10000);
  EXPECT_EQ(file[ext + 471], 1);
  EXPECT_EQ(file[ext + 473], 3);
  // The literal has 17 characters, so comparing 18 bytes also checks the trailing zero of the
  // signature.
  EXPECT_EQ(std::memcmp(file.data() + file.size() - 18, "TRUEVISION-XFILE.", 18), 0);
  TKvIOParams back;
  ASSERT_TRUE(Read(file, bmp, back));
  EXPECT_EQ(back.Tga.ImageId, "scan 12");
  EXPECT_EQ(back.Tga.AuthorName, "A. Author");
  EXPECT_EQ(back.Tga.JobName, "Job");
  EXPECT_EQ(back.Tga.DateTime, (TKvTgaDateTime{2009, 7, 14, 10, 30, 59}));
  EXPECT_EQ(back.Tga.KeyColor, KvRGB(1, 2, 3));
  EXPECT_DOUBLE_EQ(back.Tga.AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(back.Tga.Gamma, 1.8);
  // Without a footer the defaults stand; an invalid date keeps today.
  ASSERT_TRUE(Read(TTgaFile{.Pixels = {1, 2, 3}}.Build(), bmp, back));
  EXPECT_EQ(back.Tga.AuthorName, "");
  EXPECT_DOUBLE_EQ(back.Tga.Gamma, 2.2);
  EXPECT_EQ(back.Tga.DateTime, TKvTgaDateTime::Today());
}

// The ID length is one byte: an ID of 255 bytes is written without its zero and stays 255
// bytes; a longer one is cut to 255. The length byte never wraps to a short field.
TEST(TgaWrite, ImageIdOf255BytesKeepsItsLength) {
  // 254 bytes plus a zero makes 255. 255 bytes fit only without the zero. 300 bytes must be cut to
  // 255.
  for (size_t length : {size_t(254), size_t(255), size_t(300)}) {
    SCOPED_TRACE(length);
    TKvBitmap bmp;
    Pattern(bmp, 4, 3, 7);
    TKvIOParams params;
    params.Tga.ImageId = std::string(length, 'x');
    const std::vector<uint8_t> file = Write(bmp, params);
    EXPECT_EQ(file[0], length < 255 ? length + 1 : 255);
    TKvBitmap back;
    TKvIOParams got;
    ASSERT_TRUE(Read(file, back, got));
    // The zero written after the 254-byte ID is stripped again, so each length reads back as
    // min(length, 255).
    EXPECT_EQ(got.Tga.ImageId.size(), std::min<size_t>(length, 255));
    EXPECT_TRUE(kvtest::SamePixels(bmp, back));
  }
}

TEST(TgaWrite, LargeRatiosStillFitTheirSixteenBitFields) {
  TKvBitmap bmp;
  Pattern(bmp, 2, 2, 2);
  TKvIOParams params;
  // With the denominator of 10000 used for 1.5, a ratio of 10.25 would need 102500 in a 16-bit
  // field. It must be stored some other way, so the test allows 0.01 of error.
  params.Tga.AspectRatio = 10.25;
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvIOParams back;
  ASSERT_TRUE(Read(file, bmp, back));
  EXPECT_NEAR(back.Tga.AspectRatio, 10.25, 0.01);
}

TEST(TgaRead, DamagedFilesFailWithTheirReason) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string Reason;
  };
  // The one repeat packet covers the 4 pixels of row 1 only.
  TTgaFile rleMissing{.Type = 10, .Width = 4, .Height = 2, .Pixels = {0x83, 1, 2, 3}};
  // 4 x 2 x 3 = 24 bytes are needed and 17 are given.
  TTgaFile rawMissing{.Width = 4, .Height = 2, .Pixels = std::vector<uint8_t>(12 + 5, 1)};
  // The file claims 4 map entries of 3 bytes but holds only 3 bytes and no pixels.
  TTgaFile mapShort{
      .MapType = 1, .Type = 1, .MapEntryBits = 24, .Depth = 8, .MapLength = 4, .Map = {1, 2, 3}};
  TTgaFile mapEntry{.MapType = 1,
                    .Type = 1,
                    .MapEntryBits = 8,
                    .Depth = 8,
                    .MapLength = 1,
                    .Map = {1},
                    .Pixels = {0}};
  // "header" has 4 bytes against the 18 required. Type 4 is not 1, 2, 3, 9, 10 or 11. Depth 15 is
  // refused for true-colour data, and "rle 1 bit" combines type 11 with depth 1.
  const TCase cases[] = {
      {"header", {0, 0, 2, 0}, "truncated file (header incomplete)"},
      {"type", TTgaFile{.Type = 4}.Build(), "unsupported image type 4"},
      {"depth", TTgaFile{.Depth = 15}.Build(), "unsupported bit depth 15"},
      {"map type", TTgaFile{.MapType = 2}.Build(), "unsupported colour map type 2"},
      {"zero width", TTgaFile{.Width = 0}.Build(), "invalid image size (0 x 1 pixels)"},
      {"map", mapShort.Build(), "truncated file (colour map of 4 entries incomplete)"},
      {"map entry size", mapEntry.Build(), "unsupported colour map entry size 8"},
      {"raw rows", rawMissing.Build(), "image data too short for 4 x 2 pixels"},
      {"rle rows", rleMissing.Build(), "truncated file (row 2 of 2 missing)"},
      {"rle 1 bit", TTgaFile{.Type = 11, .Depth = 1, .Pixels = {0, 0}}.Build(),
       "run-length encoded 1-bit data unsupported"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    EXPECT_FALSE(Read(c.File, bmp, params, &reason));
    EXPECT_EQ(reason, c.Reason);
  }
}

TEST(TgaRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  TTgaFile raw{.Width = 65535, .Height = 65535, .Pixels = std::vector<uint8_t>(300, 0)};
  TTgaFile rle{
      .Type = 10, .Width = 60000, .Height = 60000, .Pixels = std::vector<uint8_t>(64, 0xFF)};
  const kvtest::TOversizeCase cases[] = {
      {"raw", raw.Build(), "image too large (65535 x 65535 pixels)", 65535},
      {"rle", rle.Build(), "image too large (60000 x 60000 pixels)", 60000},
  };
  // Both oversize cases are far above the two values given here, and both must be refused before
  // any pixel buffer is allocated.
  TKvPageLimitsOverride limits({int64_t(1) << 26, int64_t(1) << 30});
  for (const auto& c : cases) kvtest::ExpectRefusedBeforeAllocation(ReadTga, c, "big.tga");
  // A million pixels is below both limits, so this refusal comes from the data-length check:
  // 3,000,000 bytes are needed and 3000 are present.
  TTgaFile shortData{.Width = 1000, .Height = 1000, .Pixels = std::vector<uint8_t>(3000, 0)};
  kvtest::ExpectRefusedBeforeAllocation(
      ReadTga, {"short", shortData.Build(), "image data too short for 1000 x 1000 pixels", 1000},
      "short.tga");
}

TEST(TgaProbe, HeaderTestAndNoPnm) {
  auto probe = [](const std::vector<uint8_t>& bytes) {
    TKvMemoryStream s(bytes.data(), bytes.size());
    const bool ok = IsTga(s);
    // Probing must leave the stream at position 0 so the reader can start from the header.
    EXPECT_EQ(s.Position(), 0);
    return ok;
  };
  EXPECT_TRUE(probe(TTgaFile{.Pixels = {1, 2, 3}}.Build()));
  // Type 5 is not a Targa image type, so the header test rejects it.
  EXPECT_FALSE(probe(TTgaFile{.Type = 5}.Build()));
  // A PNM header "P6\n" is never taken as Targa.
  std::vector<uint8_t> pnm = TTgaFile{.Type = 10, .Pixels = {1, 2, 3}}.Build();
  // The first two bytes are the ID-length and map-type fields, so a PNM magic lands in them.
  pnm[0] = 'P';
  pnm[1] = '6';
  EXPECT_FALSE(probe(pnm));
}

// --- Round trips ---------------------------------------------------------------------------------

TEST(TgaRoundTrip, EveryDepthAndOptionReadsBackExactly) {
  struct TCase {
    const char* Name;
    int Bps, Spp;
    bool Compressed, GrayLevel, Alpha;
    int Colours;  // distinct colours of the page (0: a kv1g page)
    int Depth, Type;
  };
  // Three cases request compression but expect a raw type: "32 with alpha" expects type 2, "4
  // mapped" type 1 and "1 bit" type 3. The last matches the reader's refusal of run-length 1-bit
  // data.
  const TCase cases[] = {
      {"24 raw", 8, 3, false, false, false, 5000, 24, 2},
      {"24 rle", 8, 3, true, false, false, 5000, 24, 10},
      {"32 with alpha", 8, 3, true, false, true, 5000, 32, 2},
      {"8 mapped raw", 8, 1, false, false, false, 200, 8, 1},
      {"8 mapped rle", 8, 1, true, false, false, 256, 8, 9},
      {"8 gray rle", 8, 1, true, true, false, -1, 8, 11},
      {"4 mapped", 4, 1, true, false, false, 16, 4, 1},
      {"1 bit", 1, 1, true, false, false, 0, 1, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    // At 37 pixels, 1-bit rows end with 3 padding bits and 4-bit rows with half a byte.
    const int w = 37, h = 9;  // odd widths
    if (c.Colours == 0) {
      ASSERT_TRUE(bmp.AllocateImage(w, h, kv1g));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetBit(x, y, (x * y + x / 3) % 3 == 0);
    } else if (c.Colours < 0) {
      ASSERT_TRUE(bmp.AllocateImage(w, h, kv24RGB));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // The value wraps modulo 256. The +100 step past x = 20 breaks the ramp into two runs of
          // gray levels.
          const uint8_t g = uint8_t(x * 7 + y * 3 + (x > 20 ? 100 : 0));
          bmp.SetRGB(x, y, KvRGB(g, g, g));
        }
    } else {
      Pattern(bmp, w, h, c.Colours);
    }
    if (c.Alpha) {
      TKvBitmap* a = bmp.AlphaPlane();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a->SetByte(x, y, uint8_t(x * 9 + y));
      // Without this the page would be treated as opaque; the case expects the alpha plane to
      // survive the round trip.
      bmp.AlphaIsOpaque = false;
    }
    TKvIOParams params;
    params.BitsPerSample = c.Bps;
    params.SamplesPerPixel = c.Spp;
    params.Tga.Compressed = c.Compressed;
    params.Tga.GrayLevel = c.GrayLevel;
    const std::vector<uint8_t> file = Write(bmp, params);
    EXPECT_EQ(file[16], c.Depth);
    EXPECT_EQ(file[2], c.Type);
    // Every depth in this table is written top-down.
    EXPECT_EQ(file[17] & 0x20, 0x20);  // top-down
    TKvBitmap back;
    TKvIOParams got;
    std::string reason;
    ASSERT_TRUE(Read(file, back, got, &reason)) << reason;
    EXPECT_TRUE(kvtest::SamePixels(bmp, back));
    // Alpha must exist exactly when it was written, and each byte must come back unchanged.
    ASSERT_EQ(back.HasAlphaPlane(), c.Alpha);
    if (c.Alpha) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(back.ExistingAlphaPlane()->GetByte(x, y), uint8_t(x * 9 + y));
    }
  }
}

TEST(TgaRoundTrip, TwoColourPageAsOneBitKeepsDarkAndLight) {
  TKvBitmap bmp;
  ASSERT_TRUE(bmp.AllocateImage(11, 3, kv24RGB));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x)
      bmp.SetRGB(x, y, (x + y) % 2 ? KvRGB(200, 200, 0) : KvRGB(0, 0, 90));
  TKvIOParams params;
  params.BitsPerSample = params.SamplesPerPixel = 1;
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams got;
  ASSERT_TRUE(Read(file, back, got));
  ASSERT_EQ(back.PixelFormat(), kv1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(back.GetBit(x, y), (x + y) % 2 == 1);
}

TEST(TgaRoundTrip, ThroughTheComponentKeepsTheFileSettings) {
  kvtest::TScratchDir dir;
  TKvIO io;
  // 40 colours at one 8-bit sample per pixel request a colour-mapped file.
  Pattern(*io.TargetImage(), 20, 10, 40);
  io.Params.SamplesPerPixel = 1;
  io.Params.BitsPerSample = 8;
  io.Params.Tga.ImageId = "id";
  io.SaveToFile(dir.Path("a.tga"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  TKvIO again;
  again.LoadFromFile(dir.Path("a.tga"));
  ASSERT_FALSE(again.Aborting) << again.FailureReason();
  EXPECT_EQ(again.Params.FileType, kvftTGA);
  // Compressed was never set on io.Params, yet the written file reads back as run-length encoded.
  EXPECT_TRUE(again.Params.Tga.Compressed);
  // A second format must carry the Targa settings and the sample layout through a save and load.
  again.SaveToFile(dir.Path("b.vda"));
  TKvIO third;
  third.LoadFromFile(dir.Path("b.vda"));
  ASSERT_FALSE(third.Aborting);
  EXPECT_EQ(third.Params.SamplesPerPixel, 1);
  EXPECT_EQ(third.Params.Tga.ImageId, "id");
  EXPECT_TRUE(kvtest::SamePixels(*io.TargetImage(), *third.TargetImage()));
}

// --- Corpus ------------------------------------------------------------------------------------

TEST(TgaCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("tga/")) {
    // Only the "must fail cleanly" and "loads" entries are checked; every other label is skipped.
    if (e.Expected == "n/a") continue;
    SCOPED_TRACE(e.Path);
    std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(kvtest::CorpusPath(e.Path));
    TKvBitmap bmp;
    TKvIOParams params;
    bool aborting = false;
    std::string reason;
    TKvProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    ReadTga(*s, bmp, params, false, progress);
    if (e.Expected == "must fail cleanly") {
      EXPECT_TRUE(aborting);
      EXPECT_FALSE(reason.empty());
      continue;
    }
    if (e.Expected != "loads") continue;
    ASSERT_FALSE(aborting) << reason;
    if (e.ReferencePath.empty()) continue;
    std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    ASSERT_TRUE(ref.has_value());
    ++compared;
    // 5-bit channels are widened by 8 here (31 reads 248) where the references repeat the top
    // bits (255): below by up to 7. Elsewhere the references match within 1.
    const kvtest::TRefImage ours = kvtest::ToRgba(bmp);
    int64_t bad = 0;
    // The raw header is read again so the tolerance can depend on whether the file stores 5-bit
    // channels.
    std::ifstream header(kvtest::CorpusPath(e.Path), std::ios::binary);
    char h[18] = {};
    header.read(h, sizeof h);
    // Byte 16 is the pixel depth, byte 1 the map type and byte 7 the map entry size. A 16-bit
    // pixel, or a map of 15- or 16-bit entries, means 5-bit channels.
    const bool fiveBits = h[16] == 16 || (h[1] == 1 && (h[7] == 15 || h[7] == 16));
    // d = reference minus ours must lie in [-1, below]. For example, 31 reads 248 here against a
    // reference of 255, giving d = 7, which passes only for 5-bit files.
    const int below = fiveBits ? 7 : 1;
    ASSERT_EQ(ours.Width, ref->Width);
    ASSERT_EQ(ours.Height, ref->Height);
    for (int y = 0; y < ref->Height; ++y)
      for (int x = 0; x < ref->Width; ++x) {
        const uint8_t* p = ours.Pixel(x, y);
        const uint8_t* q = ref->Pixel(x, y);
        // Pixels that are fully transparent in the reference are not compared.
        if (q[3] == 0) continue;
        for (int c = 0; c < 3; ++c) {
          const int d = int(q[c]) - int(p[c]);
          if (d < -1 || d > below) {
            ++bad;
            break;
          }
        }
      }
    EXPECT_EQ(bad, 0);
  }
  // Guards against a corpus whose entries all skip or lack references, which would let the test
  // pass vacuously.
  EXPECT_GT(compared, 0);
}

// --- netpbm as an oracle -------------------------------------------------------------------------

TEST(TgaOracle, NetpbmReadsWhatWeWrite) {
  if (!kvtest::HaveProgram("tgatoppm")) GTEST_SKIP() << "tgatoppm (netpbm) not installed";
  kvtest::TScratchDir dir;
  struct TCase {
    const char* Name;
    int Bps, Spp;
    bool Compressed, GrayLevel;
    int Colours;
  };
  // Two true-colour options, a colour map of 100 entries and a gray ramp. Each is written with an
  // ID, so the external reader must skip the ID field.
  for (const TCase& c :
       {TCase{"24 rle", 8, 3, true, false, 3000}, TCase{"24 raw", 8, 3, false, false, 3000},
        TCase{"8 mapped rle", 8, 1, true, false, 100}, TCase{"8 gray", 8, 1, false, true, -1}}) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    if (c.Colours < 0) {
      ASSERT_TRUE(bmp.AllocateImage(30, 7, kv24RGB));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 30; ++x)
          bmp.SetRGB(x, y, KvRGB(uint8_t(x * 8), uint8_t(x * 8), uint8_t(x * 8)));
    } else {
      Pattern(bmp, 30, 7, c.Colours);
    }
    TKvIOParams params;
    params.BitsPerSample = c.Bps;
    params.SamplesPerPixel = c.Spp;
    params.Tga.Compressed = c.Compressed;
    params.Tga.GrayLevel = c.GrayLevel;
    params.Tga.ImageId = "oracle";
    const std::vector<uint8_t> file = Write(bmp, params);
    std::ofstream(dir.Path("w.tga"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    ASSERT_TRUE(kvtest::RunProgram({"tgatoppm", dir.Path("w.tga")}, dir.Path("w.ppm")));
    std::optional<kvtest::TRefImage> ref = kvtest::ReadPortableMap(dir.Path("w.ppm"));
    ASSERT_TRUE(ref.has_value());
    // netpbm's decoding must match every pixel of the source page.
    EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(bmp), *ref), 0);
  }
}

TEST(TgaOracle, WeReadWhatNetpbmWrites) {
  if (!kvtest::HaveProgram("pamtotga")) GTEST_SKIP() << "pamtotga (netpbm) not installed";
  kvtest::TScratchDir dir;
  TKvBitmap bmp;
  // 90 colours fit a 256-entry map, so "-cmap" needs no colour reduction and every option can
  // match exactly.
  Pattern(bmp, 41, 13, 90);
  kvtest::WritePpm(bmp, dir.Path("in.ppm"));
  // "-rgb" and "-cmap" choose true-colour and mapped output; "-norle" switches off run-length
  // encoding.
  for (const char* option : {"-rgb", "-cmap", "-norle"}) {
    SCOPED_TRACE(option);
    ASSERT_TRUE(kvtest::RunProgram({"pamtotga", option, dir.Path("in.ppm")}, dir.Path("o.tga")));
    TKvIO io;
    io.LoadFromFile(dir.Path("o.tga"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_TRUE(kvtest::SamePixels(bmp, *io.TargetImage()));
  }
}

// The header holds 16-bit sides: a wider page is refused rather than written with a wrapped
// width; a stream that takes only part of the file fails the write.
TEST(TgaWrite, OversizedPagesAndShortWritesFail) {
  TKvBitmap wide;
  // 65536 is one more than a 16-bit side can hold.
  ASSERT_TRUE(wide.AllocateImage(65536, 1, kv1g));
  TKvIOParams params;
  bool aborting = false;
  std::string reason;
  kvtest::WriteBytes(WriteTga, wide, params, &aborting, -1, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "image too large for the format (65536 x 1 pixels)");
  TKvBitmap bmp;
  Pattern(bmp, 40, 30, 500);
  // Each limit is smaller than the whole file, as the expected write error shows. 10 bytes is less
  // than even the 18-byte header.
  for (int64_t limit : {10, 200, 3000}) {
    SCOPED_TRACE(limit);
    kvtest::WriteBytes(WriteTga, bmp, params, &aborting, limit, &reason);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(reason, "write error: disk full or device error");
  }
}
