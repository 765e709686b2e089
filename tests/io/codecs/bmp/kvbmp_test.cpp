// The Windows bitmap codec: headers, every bit count, run-length data, bit fields, row order,
// alpha, the writer's bit-count choice, palettes and header rewrite, round trips, damaged
// files, and the corpus files.
#include "io/codecs/bmp/kvbmp.h"

#include <gtest/gtest.h>

#include "image/kvconvert.h"
#include "io/codec_helpers.h"
#include "io/corpus.h"
#include "io/kvio.h"

using kvtest::Le16At;
using kvtest::Le32At;

namespace {

// Builds a bitmap file in memory: file header, info header of any length (or the 12-byte core
// header), masks, palette and the pixel bytes as given.
struct TBmpFile {
  // Length of the info header. 12 selects the core layout, with 16-bit width and height and 3-byte
  // palette entries. 52 or more places the masks inside the header at offset 40; any other length
  // places them after it.
  int HeaderSize = 40;
  // Signed, and written as is. A negative height goes out in two's complement, and the reader
  // takes it as top-down rows, as the second half of BottomUpAndTopDownRows shows.
  int32_t Width = 1, Height = 1;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;
  // Pixels per metre. 2835 reads back as 72 dpi, per ResolutionFromPixelsPerMetre.
  int32_t PpmX = 2835, PpmY = 2835;
  // Written to the header apart from Palette, so a test can declare more colours than it supplies,
  // as in the 200-colour damaged case.
  uint32_t ColorsUsed = 0;
  std::vector<TKvRGB> Palette;
  std::vector<uint32_t> Masks;  // after a 40-byte header, inside a longer one
  std::vector<uint8_t> Pixels;
  // -1 lets Build compute the file size field. Any other value goes into that field verbatim, and
  // the bytes after it do not move.
  int64_t FileSizeOverride = -1;

  // Assembles the info header `h`, then `extra` (masks outside the header, then the palette), then
  // derives the 14-byte file header from their sizes, and finally appends Pixels untouched. The
  // core layout writes no masks at all.
  std::vector<uint8_t> Build() const {
    // Zero-filled, so every field Build does not set stays 0. That includes the trailing part of
    // 64-, 108- and 124-byte headers.
    std::vector<uint8_t> h(size_t(HeaderSize), 0);
    // Little-endian store. For example, 2835 (0x0B13) becomes the bytes 13 0B 00 00.
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // Keeps only the low 16 bits. In the core header, any width or height above 65535 would be
    // cut.
    auto put16 = [&](size_t at, uint32_t v) {
      h[at] = uint8_t(v);
      h[at + 1] = uint8_t(v >> 8);
    };
    // The header opens with its own length, which is what the reader uses to tell the header kinds
    // apart (see HeaderKindByLength).
    put32(0, uint32_t(HeaderSize));
    std::vector<uint8_t> extra;
    // Core header: two 16-bit sizes, planes and bit count, with no compression, resolution or
    // colour count.
    if (HeaderSize == 12) {
      put16(4, uint32_t(Width));
      put16(6, uint32_t(Height));
      put16(8, 1);
      put16(10, BitCount);
    } else {
      put32(4, uint32_t(Width));
      put32(8, uint32_t(Height));
      put16(12, 1);
      put16(14, BitCount);
      put32(16, Compression);
      // The image size field is the number of pixel bytes actually supplied, even when a test cuts
      // them short.
      put32(20, uint32_t(Pixels.size()));
      put32(24, uint32_t(PpmX));
      put32(28, uint32_t(PpmY));
      put32(32, ColorsUsed);
      for (size_t i = 0; i < Masks.size(); ++i) {
        // For lengths 56, 108 and 124 the masks go at offsets 40, 44 and 48. After a 40-byte
        // header they follow it, ahead of the palette.
        if (HeaderSize >= 52)
          put32(40 + 4 * i, Masks[i]);
        else
          for (int b = 0; b < 4; ++b) extra.push_back(uint8_t(Masks[i] >> (8 * b)));
      }
    }
    // Entries are stored blue, green, red, plus one zero byte except in the core layout. kRed is
    // written as 0 0 255 0.
    for (const TKvRGB& c : Palette) {
      extra.insert(extra.end(), {c.Blue, c.Green, c.Red});
      if (HeaderSize != 12) extra.push_back(0);
    }
    // Data offset = 14-byte file header + info header + extra. A 40-byte header with two palette
    // entries gives 14 + 40 + 8 = 62.
    const uint32_t offset = uint32_t(14 + h.size() + extra.size());
    const uint32_t size = uint32_t(offset + Pixels.size());
    std::vector<uint8_t> f = {'B', 'M'};
    // The override is truncated to 32 bits like the real size. 0x7FFFFFFF is kept as is.
    const uint32_t fileSize = FileSizeOverride >= 0 ? uint32_t(FileSizeOverride) : size;
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(fileSize >> (8 * i)));
    // Two reserved 16-bit fields, both zero.
    f.insert(f.end(), {0, 0, 0, 0});
    // The data offset occupies bytes 10 to 13 of the file. The damaged-file tests patch exactly
    // these bytes.
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(offset >> (8 * i)));
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), extra.begin(), extra.end());
    f.insert(f.end(), Pixels.begin(), Pixels.end());
    return f;
  }
};

// Reads through the file-level entry (alpha to the alpha plane); returns whether it aborted.
bool Read(const std::vector<uint8_t>& file, TKvBitmap& bmp, TKvIOParams& params) {
  // Goes through ReadBmpFile, which expects the 14-byte file header first.
  return kvtest::ReadBytes(ReadBmpFile, file, bmp, params);
}

// No write limit is passed, so the memory stream takes every byte the writer produces.
std::vector<uint8_t> Write(TKvBitmap& bmp, TKvIOParams& params, bool* aborting = nullptr) {
  return kvtest::WriteBytes(WriteBmpFile, bmp, params, aborting);
}

const TKvRGB kRed = KvRGB(255, 0, 0), kGreen = KvRGB(0, 255, 0), kBlue = KvRGB(0, 0, 255),
             kWhite = KvRGB(255, 255, 255), kBlack = KvRGB(0, 0, 0);

// 24-bit rows of 2 pixels take 6 bytes, padded to 8 because each row is a multiple of 4 bytes.
// Pixels are blue-green-red, so 0 0 255 is red.
std::vector<uint8_t> Rgb24Rows2x2() {
  // File order: first row red, green; second row blue, white; each padded to 8 bytes.
  return {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
}

}  // namespace

// --- Reading -------------------------------------------------------------------------------

TEST(BmpRead, BottomUpAndTopDownRows) {
  TBmpFile f;
  f.Width = 2;
  f.Height = 2;
  f.Pixels = Rgb24Rows2x2();
  TKvBitmap bmp;
  TKvIOParams params;
  // With a positive height the rows are bottom-up. The first file row (red, green) lands at y = 1
  // and the second (blue, white) at y = 0.
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), kv24RGB);
  EXPECT_EQ(bmp.GetRGB(0, 0), kBlue);
  EXPECT_EQ(bmp.GetRGB(1, 0), kWhite);
  EXPECT_EQ(bmp.GetRGB(0, 1), kRed);
  EXPECT_EQ(bmp.GetRGB(1, 1), kGreen);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  // A 40-byte header reports kind 1. The same mapping appears in HeaderKindByLength.
  EXPECT_EQ(params.Bmp.HeaderKind, 1);

  // A negative height makes the file order the image order, while params.Height reports the
  // magnitude, 2.
  f.Height = -2;
  TKvBitmap top;
  TKvIOParams topParams;
  ASSERT_FALSE(Read(f.Build(), top, topParams));
  EXPECT_EQ(top.GetRGB(0, 0), kRed);
  EXPECT_EQ(top.GetRGB(1, 0), kGreen);
  EXPECT_EQ(topParams.Height, 2);
}

// A 1-bit file stays kv1g. Its bits are inverted only when the palette is white then black. Any
// other palette, colours included, leaves the stored bits as they are.
TEST(BmpRead, OneBitPaletteWhiteBlackInvertsOtherwiseBitsStay) {
  struct TCase {
    std::vector<TKvRGB> Palette;
    bool ExpectWhite;
  };
  const std::vector<TCase> cases = {
      {{kWhite, kBlack}, true},
      {{kBlack, kWhite}, false},
      {{kRed, kBlue}, false},  // colours are not kept: the bits as they are
  };
  for (const TCase& c : cases) {
    TBmpFile f;
    f.Width = 3;
    f.Height = 1;
    f.BitCount = 1;
    f.Palette = c.Palette;
    // Three 1-bit pixels fit in the first byte, and the row is padded to 4 bytes. All bits are 0,
    // so every pixel is index 0.
    f.Pixels = {0, 0, 0, 0};
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_FALSE(Read(f.Build(), bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), kv1g);
    // With {white, black}, index 0 is white and reads as a set bit. With the other two palettes,
    // index 0 reads as a clear bit.
    for (int x = 0; x < 3; ++x) EXPECT_EQ(bmp.GetBit(x, 0), c.ExpectWhite);
    // The file's two palette entries are reported even when the bits were inverted.
    EXPECT_EQ(params.ColorMapCount, 2);
    EXPECT_EQ(params.BitsPerSample, 1);
  }
}

TEST(BmpRead, FourAndEightBitThroughPaletteOrNative) {
  const std::vector<TKvRGB> palette = {kBlack, kRed, kGreen, kBlue};
  TBmpFile f4;
  f4.Width = 3;
  f4.Height = 1;
  f4.BitCount = 4;
  f4.Palette = palette;
  f4.ColorsUsed = 4;
  // Nibbles are read high first: 0x12 0x30 gives the indices 1, 2, 3, which map to red, green and
  // blue. The 8-bit copy below stores the same indices one per byte.
  f4.Pixels = {0x12, 0x30, 0, 0};
  // The copy keeps the palette and ColorsUsed, so only the bit count and the pixel bytes differ.
  TBmpFile f8 = f4;
  f8.BitCount = 8;
  f8.Pixels = {1, 2, 3, 0};
  for (const TBmpFile* f : {&f4, &f8}) {
    TKvBitmap bmp;
    TKvIOParams params;
    // By default, indexed data is expanded to kv24RGB through the palette.
    ASSERT_FALSE(Read(f->Build(), bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), kv24RGB);
    EXPECT_EQ(bmp.GetRGB(0, 0), kRed);
    EXPECT_EQ(bmp.GetRGB(1, 0), kGreen);
    EXPECT_EQ(bmp.GetRGB(2, 0), kBlue);
    EXPECT_EQ(params.ColorMapCount, 4);

    TKvBitmap native;
    TKvIOParams nativeParams;
    // Native format keeps the indices as kv8p together with the palette.
    nativeParams.IsNativePixelFormat = true;
    ASSERT_FALSE(Read(f->Build(), native, nativeParams));
    ASSERT_EQ(native.PixelFormat(), kv8p);
    EXPECT_EQ(native.GetByte(0, 0), 1);
    EXPECT_EQ(native.GetByte(2, 0), 3);
    EXPECT_EQ(native.GetPaletteEntry(3), kBlue);
    // PaletteUsed covers the full 2^bits range (16 or 256), not the 4 declared colours.
    EXPECT_EQ(native.PaletteUsed, f->BitCount == 4 ? 16 : 256);
  }
}

TEST(BmpRead, IndexBeyondThePaletteGivesBlack) {
  TBmpFile f;
  f.Width = 2;
  f.Height = 1;
  f.BitCount = 8;
  f.ColorsUsed = 2;
  f.Palette = {kRed, kGreen};
  // Index 200 lies beyond the 2 declared colours, and the test expects black for that pixel.
  f.Pixels = {1, 200, 0, 0};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  EXPECT_EQ(bmp.GetRGB(0, 0), kGreen);
  EXPECT_EQ(bmp.GetRGB(1, 0), kBlack);
}

// 16-bit channels are widened by a shift (5-bit 31 reads as 248), not by replication.
TEST(BmpRead, SixteenBitDefaultMasksAndBitFields) {
  TBmpFile f;
  f.Width = 1;
  f.Height = 1;
  f.BitCount = 16;
  // No compression at 16 bits means 5-5-5 masks. 0x7FFF (bytes FF 7F) sets all 15 bits, so each
  // channel is 31, which becomes 31 << 3 = 248.
  f.Pixels = {0xFF, 0x7F, 0, 0};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(248, 248, 248));
  EXPECT_EQ(params.BitsPerSample, 5);
  EXPECT_EQ(params.SamplesPerPixel, 3);

  // 40 places the masks after the header (Build's extra), while 56, 108 and 124 place them inside
  // it.
  for (int headerSize : {40, 56, 108, 124}) {  // masks after the header or inside it
    TBmpFile g = f;
    g.HeaderSize = headerSize;
    // Compression 3 (bit fields) makes the reader use the given masks instead of 5-5-5.
    g.Compression = 3;
    g.Masks = {0xF800, 0x07E0, 0x001F};
    // The bytes read as 0xF81F. Under 5-6-5 masks that is red 0xF800 → 31, green 0, blue 0x1F →
    // 31, so red and blue both become 248.
    g.Pixels = {0x1F, 0xF8, 0, 0};  // red 31, green 0, blue 31
    TKvBitmap b;
    TKvIOParams p;
    ASSERT_FALSE(Read(g.Build(), b, p)) << headerSize;
    EXPECT_EQ(b.GetRGB(0, 0), KvRGB(248, 0, 248)) << headerSize;
  }
}

TEST(BmpRead, ThirtyTwoBitMasksInAnyOrder) {
  TBmpFile f;
  f.HeaderSize = 124;
  f.Width = 1;
  f.Height = 1;
  f.BitCount = 32;
  f.Compression = 3;
  // The pixel value is 0x281E140A. The masks pick red 10 from the lowest byte, green 20 and blue
  // 30. The top byte, 40, is under no mask.
  f.Masks = {0x000000FF, 0x0000FF00, 0x00FF0000};  // red in the lowest byte
  f.Pixels = {10, 20, 30, 40};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(10, 20, 30));
}

TEST(BmpRead, ThirtyTwoBitAlphaOnlyWhenKeptAndMeaningful) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> FourthBytes;
    bool Keep;
    bool ExpectPlane;
  };
  const std::vector<TCase> cases = {
      {"all zero: no alpha in the file", {0, 0}, true, false},
      {"all opaque", {255, 255}, true, false},
      {"mixed", {0, 128}, true, true},
      {"mixed but not kept", {0, 128}, false, false},
  };
  for (const TCase& c : cases) {
    TBmpFile f;
    f.Width = 2;
    f.Height = 1;
    f.BitCount = 32;
    // Uncompressed 32-bit pixels are blue, green, red, then a fourth byte. The second pixel, 4 5
    // 6, reads as RGB(6, 5, 4).
    f.Pixels = {1, 2, 3, c.FourthBytes[0], 4, 5, 6, c.FourthBytes[1]};
    TKvBitmap bmp;
    TKvIOParams params;
    // An alpha plane is expected only when KeepAlpha is set and the fourth bytes are neither all 0
    // nor all 255.
    params.Bmp.KeepAlpha = c.Keep;
    ASSERT_FALSE(Read(f.Build(), bmp, params)) << c.Name;
    EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(6, 5, 4)) << c.Name;
    ASSERT_EQ(bmp.HasAlphaPlane(), c.ExpectPlane) << c.Name;
    // Four samples are reported in every case, whether or not a plane was made.
    EXPECT_EQ(params.SamplesPerPixel, 4);
    if (c.ExpectPlane) {
      EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(0, 0), 0);
      EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 0), 128);
      EXPECT_FALSE(bmp.AlphaIsOpaque);
    }
  }
}

TEST(BmpRead, ResolutionFromPixelsPerMetre) {
  struct TCase {
    int32_t Ppm;
    int32_t Dpi;
  };
  // The pairs come from the reader's conversion: 2835 → 72, 11811 → 300 and 3937 → 100. A 0
  // resolution gives 300.
  for (const TCase& c : std::vector<TCase>{{2835, 72}, {11811, 300}, {0, 300}, {3937, 100}}) {
    TBmpFile f;
    f.PpmX = c.Ppm;
    f.PpmY = 2835;
    // A 1×1 24-bit row has 3 bytes, padded to 4.
    f.Pixels = {0, 0, 0, 0};
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_FALSE(Read(f.Build(), bmp, params));
    EXPECT_EQ(params.DpiX(), c.Dpi) << c.Ppm;
    EXPECT_EQ(params.DpiY(), 72);
  }
}

TEST(BmpRead, CoreHeaderWithThreeBytePalette) {
  TBmpFile f;
  f.HeaderSize = 12;
  f.Width = 2;
  f.Height = 1;
  f.BitCount = 8;
  // 8 bits with no colour count in a core header takes 256 palette entries, 3 bytes each.
  f.Palette.assign(256, kBlack);
  f.Palette[7] = kGreen;
  f.Pixels = {7, 0, 0, 0};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  EXPECT_EQ(params.Bmp.HeaderKind, 2);
  EXPECT_EQ(bmp.GetRGB(0, 0), kGreen);
  // The core header has no resolution field, and the test expects 300 dpi, the same value as a 0
  // resolution.
  EXPECT_EQ(params.DpiX(), 300);
}

TEST(BmpRead, HeaderKindByLength) {
  for (int size : {40, 64, 108, 124}) {
    TBmpFile f;
    f.HeaderSize = size;
    f.Pixels = {0, 0, 0, 0};
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_FALSE(Read(f.Build(), bmp, params));
    // 40 → kind 1 and 64 → kind 3. The 108- and 124-byte headers both give kind 0.
    EXPECT_EQ(params.Bmp.HeaderKind, size == 40 ? 1 : size == 64 ? 3 : 0) << size;
  }
}

TEST(BmpRead, Rle8RunsEscapesAndLiterals) {
  TBmpFile f;
  f.Width = 4;
  f.Height = 3;
  f.BitCount = 8;
  f.Compression = 1;
  f.ColorsUsed = 8;
  f.Palette = {kBlack,         KvRGB(1, 1, 1), KvRGB(2, 2, 2), KvRGB(3, 3, 3),
               KvRGB(4, 4, 4), KvRGB(5, 5, 5), KvRGB(6, 6, 6), KvRGB(7, 7, 7)};
  // Run (3, 5); end of line (0, 0); literal of 3 with one pad byte to keep an even length; delta
  // (0, 2, dx 1, dy 1); run (2, 7); end of bitmap (0, 1).
  f.Pixels = {3, 5, 0, 0,        // file row 0: 5 5 5 then end of line
              0, 3, 1, 2, 3, 0,  // file row 1: literal 1 2 3 (padded)
              0, 2, 1, 1,        // delta: one right, one row on
              2, 7, 0, 1};       // file row 2 from x = 4: beyond the edge; end of bitmap
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  // Compression 1 read from the file is reported back as Rle 1.
  EXPECT_EQ(params.Bmp.Rle, 1);
  // Bottom-up: file row 0 is image row 2.
  for (int x = 0; x < 3; ++x) EXPECT_EQ(bmp.GetRGB(x, 2), KvRGB(5, 5, 5));
  EXPECT_EQ(bmp.GetRGB(3, 2), kBlack);  // not reached: palette entry 0
  // After the literal, x = 3 of this row was never written, so it stays palette entry 0.
  EXPECT_EQ(bmp.GetRGB(0, 1), KvRGB(1, 1, 1));
  EXPECT_EQ(bmp.GetRGB(2, 1), KvRGB(3, 3, 3));
  // The delta moved to x = 4 of a 4-wide row, so the run of 7s falls outside the image, and the
  // last image row stays at entry 0.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(bmp.GetRGB(x, 0), kBlack);
}

TEST(BmpRead, Rle4AlternatesNibbles) {
  TBmpFile f;
  f.Width = 5;
  f.Height = 1;
  f.BitCount = 4;
  f.Compression = 2;
  f.ColorsUsed = 16;
  for (int i = 0; i < 16; ++i) f.Palette.push_back(KvRGB(uint8_t(i), 0, 0));
  // Run (3, 0x12) alternates nibbles, giving 1 2 1. The literal of 3 nibbles sits in two bytes,
  // 0x45 0x60, so no pad is needed. From x = 3 only 4 and 5 fit, then (0, 1) ends the bitmap.
  f.Pixels = {3, 0x12, 0, 3, 0x45, 0x60, 0, 1};  // 1 2 1, literal 4 5 6 (overflows: 6 cut)
  TKvBitmap bmp;
  TKvIOParams params;
  // Native format, so GetByte returns the indices themselves.
  params.IsNativePixelFormat = true;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  const std::vector<int> expected = {1, 2, 1, 4, 5};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(bmp.GetByte(x, 0), expected[size_t(x)]) << x;
}

// Files that cannot be decoded as they claim set Aborting; those whose sizes the file cannot
// hold are refused before anything is allocated.
TEST(BmpRead, DamagedFilesSetAbortingWithTheReason) {
  // A valid baseline: 4×2 at 8 bits, 4-byte rows with no padding, a 2-colour palette and 8 bytes
  // of index 1. Each case changes one thing.
  auto base = [] {
    TBmpFile f;
    f.Width = 4;
    f.Height = 2;
    f.BitCount = 8;
    f.ColorsUsed = 2;
    f.Palette = {kBlack, kWhite};
    f.Pixels.assign(8, 1);
    return f;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string Reason;
  };
  std::vector<TCase> cases;
  {
    std::vector<uint8_t> b = base().Build();
    // Overwrites the 'B' of the signature.
    b[0] = 'X';
    cases.push_back({"not BM", b, "not a BMP file"});
  }
  {
    TBmpFile f = base();
    // Bit counts outside 1, 4, 8, 16, 24 and 32 are refused with the value as read.
    f.BitCount = 30000;
    cases.push_back({"bit count", f.Build(), "unsupported bit depth 30000"});
  }
  {
    TBmpFile f = base();
    f.BitCount = 2;
    cases.push_back({"two bits", f.Build(), "unsupported bit depth 2"});
  }
  {
    TBmpFile f = base();
    // Compression 2 is run-length data for 4-bit pixels, so it is refused on an 8-bit header.
    f.Compression = 2;  // RLE4 with 8 bits
    cases.push_back(
        {"compression does not fit", f.Build(), "unsupported compression 2 with 8 bits per pixel"});
  }
  {
    TBmpFile f = base();
    f.Compression = 4;
    cases.push_back({"embedded JPEG", f.Build(), "unsupported compression 4"});
  }
  {
    TBmpFile f = base();
    // Only the height may be negative. A negative or zero width is refused, and both dimensions
    // are quoted as read.
    f.Width = -4;
    cases.push_back({"negative width", f.Build(), "invalid image size (-4 x 2 pixels)"});
  }
  {
    TBmpFile f = base();
    f.Width = 0;
    cases.push_back({"zero width", f.Build(), "invalid image size (0 x 2 pixels)"});
  }
  {
    TBmpFile f = base();
    // Refused from the header sizes alone, with the "too large" reason rather than the "data too
    // short" reason.
    f.Width = 3000000;
    f.Height = 2000000;
    cases.push_back(
        {"huge size, tiny file", f.Build(), "image too large (3000000 x 2000000 pixels)"});
  }
  {
    TBmpFile f = base();
    // 5 of the 8 needed bytes. This differs from LenientWhereNoPixelIsMissing, where only the
    // final pad byte is absent.
    f.Pixels.resize(5);
    cases.push_back({"rows cut short", f.Build(), "image data too short for 4 x 2 pixels"});
  }
  {
    TBmpFile f = base();
    // 200 declared colours need 800 palette bytes, but the file ends right after the header.
    f.ColorsUsed = 200;
    f.Palette.clear();
    f.Pixels.clear();
    cases.push_back({"palette beyond the file", f.Build(),
                     "truncated file (palette of 200 colours incomplete)"});
  }
  {
    TBmpFile f = base();
    f.Compression = 1;
    // Run (4, 1) fills the first row and (0, 0) ends it. Run (2, 1) starts the second row, then
    // the data stops with no end of bitmap. The reason counts rows from 1.
    f.Pixels = {4, 1, 0, 0, 2, 1};  // second row ends early, no end of bitmap
    cases.push_back({"run-length data cut short", f.Build(), "bad RLE data (ends in row 2 of 2)"});
  }
  {
    TBmpFile f = base();
    f.Compression = 1;
    // Run-length data is also checked against the declared size, so two bytes cannot claim 2000 ×
    // 2000 pixels.
    f.Width = 2000;
    f.Height = 2000;
    f.Pixels = {0, 1};
    cases.push_back({"run-length size not believable", f.Build(),
                     "image data too short for 2000 x 2000 pixels"});
  }
  {
    std::vector<uint8_t> b = base().Build();
    // Keeps the 14-byte file header and only 6 bytes of the 40-byte info header.
    b.resize(20);
    cases.push_back({"header cut short", b, "truncated file (header incomplete)"});
  }
  {
    std::vector<uint8_t> b = base().Build();
    b[10] = 0xF0;
    // The offset was 62 (0x3E). Setting bytes 10 and 13 gives 0x7F0000F0 = 2130706672, the value
    // quoted in the reason.
    b[13] = 0x7F;  // data offset far beyond the end
    cases.push_back({"data offset beyond the end", b,
                     "pixel data offset 2130706672 beyond the end of the file"});
  }
  {
    std::vector<uint8_t> b = base().Build();
    // Byte 14 is the low byte of the info header length, turning 40 into 8.
    b[14] = 8;  // header size 8
    cases.push_back({"header too short", b, "invalid info header size 8"});
  }
  {
    TBmpFile f = base();
    f.BitCount = 32;
    // The largest signed 32-bit sizes at 32 bits per pixel. The reason quotes both values exactly
    // as declared.
    f.Width = 0x7FFFFFFF;
    f.Height = 0x7FFFFFFF;
    cases.push_back(
        {"largest sizes", f.Build(), "image too large (2147483647 x 2147483647 pixels)"});
  }
  for (const TCase& c : cases) {
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    // ReadBytes gives the reason text, which must match the expected reason in full.
    EXPECT_TRUE(kvtest::ReadBytes(ReadBmpFile, c.File, bmp, params, false, &reason)) << c.Name;
    EXPECT_EQ(reason, c.Reason) << c.Name;
  }
  // Size checks happen before allocation.
  TBmpFile big = base();
  big.Width = 3000000;
  big.Height = 2000000;
  TKvBitmap bmp;
  TKvIOParams params;
  // The same oversize header read again: Aborting is set and the bitmap stays empty, with nothing
  // allocated for it.
  EXPECT_TRUE(Read(big.Build(), bmp, params));
  EXPECT_TRUE(bmp.IsEmpty());
}

// Headers declaring pages beyond the limits or beyond what the data behind them can fill are
// refused with the size gate's reason before anything is allocated, read directly and loaded as
// a file; the last is the 44 KB file of a run-length row wider than any buffer can address,
// which once overflowed the heap.
TEST(BmpRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // Builds a header with the given sizes, bit count and compression, followed by `dataBytes` zero
  // bytes. Files of 8 bits or fewer get a 2-colour palette.
  const auto bmp = [](int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                      size_t dataBytes) {
    TBmpFile f;
    f.Width = width;
    f.Height = height;
    f.BitCount = bits;
    f.Compression = compression;
    if (bits <= 8) {
      f.ColorsUsed = 2;
      f.Palette = {kBlack, kWhite};
    }
    f.Pixels.assign(dataBytes, 0);
    return f.Build();
  };
  const kvtest::TOversizeCase cases[] = {
      {"RLE4 65535 x 65535 from an end of bitmap", bmp(65535, 65535, 4, 2, 2),
       "image too large (65535 x 65535 pixels)", 65535},
      {"24-bit 65535 x 65535 from 1 KB", bmp(65535, 65535, 24, 0, 1024),
       "image too large (65535 x 65535 pixels)", 65535},
      {"24-bit top-down 20000 x 20000 from one row", bmp(20000, -20000, 24, 0, 60000),
       "image data too short for 20000 x 20000 pixels", 20000},
      {"1-bit 30000 x 30000 from 1 KB", bmp(30000, 30000, 1, 0, 1024),
       "image data too short for 30000 x 30000 pixels", 30000},
      {"RLE8 5000 x 5000 from 100 bytes", bmp(5000, 5000, 8, 1, 100),
       "image data too short for 5000 x 5000 pixels", 5000},
  };
  // Each case is checked three ways: a direct read, a preview that must still report the declared
  // width, and a load as the file huge.bmp.
  for (const kvtest::TOversizeCase& c : cases)
    kvtest::ExpectRefusedBeforeAllocation(ReadBmpFile, c, "huge.bmp");

  // The 44 KB file byte for byte: a 62-byte header with a two-colour palette, then 44,000 bytes
  // of run-length data.
  std::vector<uint8_t> recipe = {'B', 'M'};
  // Appends `v` little-endian in `bytes` bytes.
  const auto put = [&recipe](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) recipe.push_back(uint8_t(v >> (8 * i)));
  };
  constexpr uint32_t kData = 44000, kWidth = 1431655766;
  // File header: total size, two zero reserved fields, and a data offset of 62 = 14 + 40 + 8.
  put(62 + kData, 4), put(0, 2), put(0, 2), put(62, 4);
  // Info header: length 40, width kWidth, height 1, one plane, 8 bits, compression 1 (run-length
  // 8-bit), and an image size of kData.
  put(40, 4), put(kWidth, 4), put(1, 4), put(1, 2), put(8, 2), put(1, 4), put(kData, 4);
  // Resolution 0 × 0, 2 colours used, 0 important.
  put(0, 4), put(0, 4), put(2, 4), put(0, 4);
  // Two zero palette entries (8 bytes), then kData zero bytes of run-length data.
  recipe.resize(recipe.size() + 8 + kData, 0);
  // A preview of this file must report kWidth as the width, although a full read refuses it.
  kvtest::ExpectRefusedBeforeAllocation(
      ReadBmpFile, {"recipe", recipe, "image too large (1431655766 x 1 pixels)", kWidth},
      "wide-rle8.bmp");
}

// Damaged variants of valid files of every layout: the reader may refuse them but must stay
// within the bytes it has (the sanitizer build checks).
TEST(BmpRead, MutatedFilesAreHandledSafely) {
  // One valid file for each bit count, plus run-length 8-bit, run-length 4-bit and core-header
  // files, each to be damaged in many ways.
  std::vector<std::vector<uint8_t>> seeds;
  const std::vector<TKvRGB> pal = {kBlack, kRed, kGreen, kBlue};
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    TBmpFile f;
    f.Width = 5;
    f.Height = 3;
    f.BitCount = uint16_t(bits);
    if (bits <= 8) {
      // One-bit files declare 2 colours; 4- and 8-bit files declare 4.
      f.ColorsUsed = bits == 1 ? 2 : 4;
      f.Palette.assign(pal.begin(), pal.begin() + f.ColorsUsed);
    }
    // 16 and 32 bits use bit fields, with the masks placed after the 40-byte header.
    if (bits == 16 || bits == 32) {
      f.Compression = 3;
      f.Masks = bits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                           : std::vector<uint32_t>{0xFF, 0xFF00, 0xFF0000};
    }
    // Row bytes = ((width × bits + 31) / 32) × 4. For 24 bits: (120 + 31) / 32 = 4, so 16 bytes
    // per row, 48 for three rows.
    f.Pixels.resize(size_t(((5 * bits + 31) / 32) * 4 * 3));
    for (size_t i = 0; i < f.Pixels.size(); ++i) f.Pixels[i] = kvtest::PatternByte(int(i), bits);
    seeds.push_back(f.Build());
  }
  {
    TBmpFile f;
    f.Width = 6;
    f.Height = 3;
    f.BitCount = 8;
    f.Compression = 1;
    f.ColorsUsed = 4;
    f.Palette = pal;
    // A short run-length stream of runs, a padded literal, end-of-line and end-of-bitmap codes for
    // the 6×3 image.
    f.Pixels = {3, 1, 0, 3, 1, 2, 3, 0, 0, 0, 2, 1, 1, 2, 2, 0, 0, 1};
    seeds.push_back(f.Build());
    // The same bytes reread as run-length 4-bit data.
    f.BitCount = 4;
    f.Compression = 2;
    seeds.push_back(f.Build());
    // A core header with an uncompressed 8-bit, 256-colour palette. Six pixels per row, padded to
    // 8, over three rows makes 24 bytes.
    f.HeaderSize = 12;
    f.BitCount = 8;
    f.Compression = 0;
    f.Palette.assign(256, kRed);
    f.Pixels.assign(24, 1);
    seeds.push_back(f.Build());
  }
  // Carried across all seeds, so every mutation picks its position from a different pair.
  int salt = 0;
  for (const std::vector<uint8_t>& seed : seeds) {
    // 300 mutations per seed, cycling through three kinds by m % 3.
    for (int m = 0; m < 300; ++m, ++salt) {
      std::vector<uint8_t> f = seed;
      // Every seed is non-empty, so the modulo always has a non-zero divisor.
      const size_t at = kvtest::PatternByte(m, salt) % f.size();
      switch (m % 3) {
        case 0:
          f[at] = kvtest::PatternByte(int(at), m);
          break;
        case 1:
          // Truncates at `at`. At 0 this leaves an empty file.
          f.resize(at);
          break;
        default:
          // Alternates between 0xFF and 0: m = 2 gives 0xFF, m = 5 gives 0.
          f[at] = uint8_t((m / 3) % 2 ? 0 : 0xFF);
          break;
      }
      // Each variant is read twice, once with the defaults and once keeping alpha and the native
      // format. The outcome is ignored; only staying within the bytes matters.
      for (bool keep : {false, true}) {
        TKvBitmap bmp;
        TKvIOParams params;
        params.Bmp.KeepAlpha = keep;
        params.IsNativePixelFormat = keep;
        Read(f, bmp, params);
      }
    }
  }
}

TEST(BmpRead, BogusFileSizeDoesNotLimitTheData) {
  TBmpFile f;
  f.Width = 2;
  f.Height = 2;
  f.Pixels = Rgb24Rows2x2();
  // The file size field is ignored in favour of the bytes actually present, so the last pixel
  // still reads green.
  f.FileSizeOverride = 0x7FFFFFFF;
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(f.Build(), bmp, params));
  EXPECT_EQ(bmp.GetRGB(1, 1), kGreen);
}

// Two slips that leave every pixel in the file: the last row's padding missing at the end of
// the file, and a data offset that points back into the palette.
TEST(BmpRead, LenientWhereNoPixelIsMissing) {
  TBmpFile f;
  f.Width = 3;
  f.Height = 2;
  f.BitCount = 8;
  f.ColorsUsed = 4;
  f.Palette = {kBlack, kRed, kGreen, kBlue};
  // 3-pixel rows padded to 4 bytes need 8 bytes; 7 are given.
  f.Pixels = {1, 2, 3, 0, 3, 2, 1};  // the last pad byte is missing
  std::vector<uint8_t> file = f.Build();
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read(file, bmp, params));
  // The second file row (3 2 1) is image row 0, so x = 0 is index 3, blue. In the first file row
  // (1 2 3), x = 2 is also blue.
  EXPECT_EQ(bmp.GetRGB(0, 0), kBlue);
  EXPECT_EQ(bmp.GetRGB(2, 1), kBlue);

  // 54 = 14 + 40 is where the palette starts, 16 bytes before the real data. The read must still
  // give the same pixels.
  file[10] = 54;  // data offset inside the palette
  TKvBitmap back;
  TKvIOParams backParams;
  ASSERT_FALSE(Read(file, back, backParams));
  EXPECT_TRUE(kvtest::SamePixels(bmp, back));
}

TEST(BmpRead, HeaderlessDeviceIndependentBitmap) {
  TBmpFile f;
  f.Width = 2;
  f.Height = 2;
  f.Pixels = Rgb24Rows2x2();
  std::vector<uint8_t> dib = f.Build();
  // Strips the 14-byte file header, leaving the info header first.
  dib.erase(dib.begin(), dib.begin() + 14);
  TKvMemoryStream s(dib.data(), dib.size());
  TKvBitmap bmp;
  TKvIOParams params;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  // ReadBmp is called directly, without the file-level entry. The rows stay bottom-up, so red
  // lands at y = 1.
  ReadBmp(s, bmp, 0, true, nullptr, true, false, progress, params);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(bmp.GetRGB(0, 1), kRed);
}

TEST(BmpProbe, LooksForTheTypeAndRestoresPosition) {
  const std::vector<uint8_t> yes = {'x', 'B', 'M', 0}, no = {'x', 'M', 'B', 0};
  TKvMemoryStream a(yes.data(), yes.size()), b(no.data(), no.size());
  // Both streams start at offset 1, so the check is made from the current position, not from the
  // start.
  a.Seek(1);
  b.Seek(1);
  EXPECT_TRUE(ProbeBmp(a));
  EXPECT_FALSE(ProbeBmp(b));
  EXPECT_EQ(a.Position(), 1);
  EXPECT_EQ(b.Position(), 1);
}

// --- Writing -------------------------------------------------------------------------------

TEST(BmpWrite, HeadersAreRewrittenWithTheFinalSizes) {
  TKvBitmap bmp(3, 2, kv24RGB);
  bmp.FillWith(0);
  TKvIOParams params;
  // With default parameters the writer gives 24 bits, no compression and a 40-byte header.
  const std::vector<uint8_t> out = Write(bmp, params);
  // 3 pixels × 3 bytes = 9, padded to 12, times two rows = 24 pixel bytes after 54 header bytes.
  ASSERT_EQ(out.size(), 14u + 40u + 2 * 12u);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  // The size and offset fields hold the final values.
  EXPECT_EQ(Le32At(out, 2), out.size());
  EXPECT_EQ(Le32At(out, 10), 54u);
  EXPECT_EQ(Le32At(out, 14), 40u);
  EXPECT_EQ(Le32At(out, 18), 3u);
  EXPECT_EQ(Le32At(out, 22), 2u);
  EXPECT_EQ(Le16At(out, 26), 1);
  EXPECT_EQ(Le16At(out, 28), 24);
  EXPECT_EQ(Le32At(out, 30), 0u);
  EXPECT_EQ(Le32At(out, 34), 24u);
  EXPECT_EQ(Le32At(out, 38), 11811u);  // 300 dpi
  // Colours used is 0 for 24 bits.
  EXPECT_EQ(Le32At(out, 46), 0u);
  EXPECT_EQ(Le32At(out, 50), 16777216u);  // 1 shl (24 mod 32)
}

TEST(BmpWrite, ColoursUsedAndImportantByBitCount) {
  struct TCase {
    int Bps, Spp;
    uint32_t Used, Important;
    uint16_t Bits;
  };
  const std::vector<TCase> cases = {
      {1, 1, 2, 2, 1}, {4, 1, 16, 16, 4}, {8, 1, 256, 256, 8}, {8, 3, 0, 16777216, 24}};
  for (const TCase& c : cases) {
    TKvBitmap bmp(2, 2, kv24RGB);
    bmp.FillWith(0);
    TKvIOParams params;
    params.BitsPerSample = c.Bps;
    params.SamplesPerPixel = c.Spp;
    const std::vector<uint8_t> out = Write(bmp, params);
    EXPECT_EQ(Le16At(out, 28), c.Bits);
    EXPECT_EQ(Le32At(out, 46), c.Used) << c.Bits;
    EXPECT_EQ(Le32At(out, 50), c.Important) << c.Bits;
  }
}

TEST(BmpWrite, OneBitImageKeepsItsBitsWithBlackWhitePalette) {
  TKvBitmap bmp(10, 1, kv1g);
  bmp.FillWith(0);
  // Only x = 1 is set. Bits are packed high first, so the first data byte should be 0x40.
  bmp.SetBit(1, 0, true);
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  const std::vector<uint8_t> out = Write(bmp, params);
  EXPECT_EQ(Le16At(out, 28), 1);
  // Two 4-byte palette entries follow the 54 header bytes: black, then white.
  const std::vector<uint8_t> palette(out.begin() + 54, out.begin() + 62);
  EXPECT_EQ(palette, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  EXPECT_EQ(out[62], 0x40);
  EXPECT_EQ(params.ColorMapCount, 2);
}

TEST(BmpWrite, TwoColourImageToOneBitPutsTheDarkerColourFirst) {
  const TKvRGB darkBlue = KvRGB(0, 0, 128);
  TKvBitmap bmp(4, 2, kv24RGB);
  bmp.FillWith(clWhite);
  bmp.SetRGB(2, 1, darkBlue);
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  // A two-colour picture gets a palette of its own colours, darker first. The dark-blue pixel is
  // then index 0, a clear bit, and white pixels are set bits.
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams readParams;
  ASSERT_FALSE(Read(file, back, readParams));
  ASSERT_EQ(readParams.ColorMapCount, 2);
  EXPECT_EQ(readParams.ColorMap[0], darkBlue);
  EXPECT_EQ(readParams.ColorMap[1], kWhite);
  EXPECT_FALSE(back.GetBit(2, 1));
  EXPECT_TRUE(back.GetBit(0, 0));
  EXPECT_TRUE(back.GetBit(3, 1));
}

TEST(BmpWrite, ManyColoursToOneBitGoThroughBlackAndWhite) {
  TKvBitmap bmp(3, 1, kv24RGB);
  bmp.SetRGB(0, 0, kWhite);
  bmp.SetRGB(1, 0, kBlack);
  bmp.SetRGB(2, 0, KvRGB(250, 250, 250));
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  // More than two colours: the palette is black then white, and the bits are expected to match
  // ChangePixelFormat(kv1g) on the same picture.
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams readParams;
  ASSERT_FALSE(Read(file, back, readParams));
  EXPECT_EQ(readParams.ColorMap[0], kBlack);
  EXPECT_EQ(readParams.ColorMap[1], kWhite);
  TKvBitmap expected;
  expected.CopyFrom(bmp);
  expected.ChangePixelFormat(kv1g);
  EXPECT_TRUE(kvtest::SamePixels(back, expected));
}

TEST(BmpWrite, HeaderKindsAndCompressionCodes) {
  struct TCase {
    uint8_t Kind, Rle;
    int Bps;
    uint32_t HeaderSize, Compression;
  };
  // Kinds 1 and 0 write 40-byte headers, 3 writes 64 and 2 writes the 12-byte core header. Rle
  // gives compression 1 at 8 bits and 2 at 4 bits, but 0 at 1 bit.
  const std::vector<TCase> cases = {
      {1, 0, 8, 40, 0}, {0, 0, 8, 40, 0}, {3, 0, 8, 64, 0}, {2, 0, 8, 12, 0}, {1, 1, 8, 40, 1},
      {1, 1, 4, 40, 2}, {3, 1, 4, 64, 2}, {2, 1, 8, 12, 0}, {1, 1, 1, 40, 0},
  };
  for (const TCase& c : cases) {
    TKvBitmap bmp(5, 3, kv24RGB);
    bmp.FillWith(0x123456);
    TKvIOParams params;
    params.Bmp.HeaderKind = c.Kind;
    params.Bmp.Rle = c.Rle;
    params.BitsPerSample = c.Bps;
    params.SamplesPerPixel = 1;
    const std::vector<uint8_t> file = Write(bmp, params);
    EXPECT_EQ(Le32At(file, 14), c.HeaderSize);
    // The core header has no compression field to check.
    if (c.HeaderSize != 12) {
      EXPECT_EQ(Le32At(file, 30), c.Compression);
    }
    EXPECT_EQ(Le32At(file, 2), file.size());
    TKvBitmap back;
    TKvIOParams readParams;
    ASSERT_FALSE(Read(file, back, readParams)) << int(c.Kind) << "/" << int(c.Rle);
    // At 1 bit the colour does not come back, so the pixel is compared only for deeper cases.
    if (c.Bps > 1) {
      EXPECT_EQ(back.GetRGB(4, 2), bmp.GetRGB(4, 2));
    }
  }
}

TEST(BmpWrite, ThirtyTwoBitsCarryTheAlphaPlaneWhenAsked) {
  TKvBitmap bmp(2, 1, kv24RGB);
  bmp.SetRGB(0, 0, kRed);
  bmp.SetRGB(1, 0, kBlue);
  // AlphaPlane() creates the plane. Only pixel 1 gets a value set explicitly.
  bmp.AlphaPlane()->SetByte(1, 0, 77);
  for (bool store : {false, true}) {
    TKvIOParams params;
    params.Bmp.KeepAlpha = store;
    const std::vector<uint8_t> file = Write(bmp, params);
    // Written as 32 bits whether or not the alpha is stored.
    EXPECT_EQ(Le16At(file, 28), 32);
    const size_t data = Le32At(file, 10);
    // Pixel 0 has a fourth byte of 255 in both runs. Pixel 1 carries 77 only when KeepAlpha is
    // set.
    EXPECT_EQ(file[data + 3], 255);
    EXPECT_EQ(file[data + 7], store ? 77 : 255);
  }
}

// --- Round trips ---------------------------------------------------------------------------

namespace {

// Sets all 256 palette entries to colours that differ by their red channel, then fills every pixel
// with PatternByte % colours.
void FillIndexed(TKvBitmap& bmp, int colours) {
  for (int i = 0; i < 256; ++i)
    bmp.SetPaletteEntry(i, KvRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x)
      bmp.SetByte(x, y, uint8_t(kvtest::PatternByte(x, y) % colours));
}

}  // namespace

TEST(BmpRoundTrip, EveryBitCountAndOptionReadsBackExactly) {
  struct TCase {
    const char* Name;
    TKvPixFormat Format;
    int Bps, Spp;
    uint8_t Kind, Rle;
    int Colours;  // distinct colours in the picture (palette images)
    bool Alpha;
  };
  const std::vector<TCase> cases = {
      {"1 bit", kv1g, 1, 1, 1, 0, 2, false},
      {"1 bit core", kv1g, 1, 1, 2, 0, 2, false},
      {"4 bit", kv8p, 4, 1, 1, 0, 16, false},
      {"4 bit rle", kv8p, 4, 1, 1, 1, 16, false},
      {"4 bit rle 64", kv8p, 4, 1, 3, 1, 5, false},
      {"8 bit", kv8p, 8, 1, 1, 0, 256, false},
      {"8 bit rle", kv8p, 8, 1, 1, 1, 256, false},
      {"8 bit rle few", kv8p, 8, 1, 1, 1, 3, false},
      {"8 bit core", kv8p, 8, 1, 2, 0, 256, false},
      {"24 bit", kv24RGB, 8, 3, 1, 0, 0, false},
      {"24 bit 64", kv24RGB, 8, 3, 3, 0, 0, false},
      {"24 bit core", kv24RGB, 8, 3, 2, 0, 0, false},
      {"32 bit alpha", kv24RGB, 8, 4, 1, 0, 0, true},
  };
  for (const TCase& c : cases) {
    // Widths 1, 2, 7 and 33 give different row padding and odd nibble and bit counts at the row
    // end.
    for (int width : {1, 2, 7, 33}) {
      TKvBitmap src(width, 4, c.Format);
      if (c.Format == kv8p) {
        FillIndexed(src, c.Colours);
      } else {
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < width; ++x) {
            if (c.Format == kv1g)
              src.SetBit(x, y, kvtest::PatternByte(x, y) & 1);
            else
              src.SetRGB(x, y,
                         KvRGB(kvtest::PatternByte(x, y), kvtest::PatternByte(x, y, 1),
                               kvtest::PatternByte(x, y, 2)));
          }
      }
      if (c.Alpha)
        for (int x = 0; x < width; ++x) src.AlphaPlane()->SetByte(x, 1, uint8_t(x * 5));
      TKvIOParams params;
      params.BitsPerSample = c.Bps;
      params.SamplesPerPixel = c.Spp;
      params.Bmp.HeaderKind = c.Kind;
      params.Bmp.Rle = c.Rle;
      params.Bmp.KeepAlpha = c.Alpha;
      // Starts true, so the test fails unless WriteBytes overwrites it with the writer's result.
      bool aborting = true;
      const std::vector<uint8_t> file = Write(src, params, &aborting);
      ASSERT_FALSE(aborting) << c.Name;
      TKvBitmap back;
      TKvIOParams readParams;
      // Native reading keeps kv8p and kv1g, so SamplePixels compares indices and bits directly.
      readParams.IsNativePixelFormat = true;
      readParams.Bmp.KeepAlpha = c.Alpha;
      ASSERT_FALSE(Read(file, back, readParams)) << c.Name << " width " << width;
      // The header kind and run-length setting the writer stored are reported back by the reader.
      EXPECT_EQ(readParams.Bmp.HeaderKind, c.Kind) << c.Name;
      EXPECT_EQ(readParams.Bmp.Rle, c.Rle) << c.Name;
      ASSERT_TRUE(kvtest::SamePixels(src, back)) << c.Name << " width " << width;
      if (c.Format == kv8p) {
        // Only the entries the picture uses are compared.
        for (int i = 0; i < c.Colours; ++i)
          EXPECT_EQ(back.GetPaletteEntry(i), src.GetPaletteEntry(i)) << c.Name << " " << i;
      }
      if (c.Alpha && width > 1) {
        ASSERT_TRUE(back.HasAlphaPlane()) << c.Name;
        for (int x = 0; x < width; ++x)
          EXPECT_EQ(back.ExistingAlphaPlane()->GetByte(x, 1), uint8_t(x * 5)) << x;
      }
    }
  }
}

// Colour images with few colours keep them exactly at 4 and 8 bits (the quantizer's exact list).
TEST(BmpRoundTrip, FewColoursThroughThePalette) {
  // Five colours laid out by (x / 2 + y) % 5, so each row has runs of two.
  const std::vector<TKvRGB> colours = {kRed, kGreen, kBlue, kWhite, KvRGB(10, 20, 30)};
  for (int bps : {4, 8}) {
    for (uint8_t rle : {0, 1}) {
      TKvBitmap src(9, 3, kv24RGB);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x) src.SetRGB(x, y, colours[size_t((x / 2 + y) % 5)]);
      TKvIOParams params;
      params.BitsPerSample = bps;
      params.SamplesPerPixel = 1;
      params.Bmp.Rle = rle;
      const std::vector<uint8_t> file = Write(src, params);
      TKvBitmap back;
      TKvIOParams readParams;
      ASSERT_FALSE(Read(file, back, readParams));
      EXPECT_TRUE(kvtest::SamePixels(src, back)) << bps << " rle " << int(rle);
      // The whole 16- or 256-entry palette is reported, not just the 5 colours used.
      EXPECT_EQ(readParams.ColorMapCount, 1 << bps);
    }
  }
}

// Run-length rows with long runs, long and odd literals and the single/double literal forms.
TEST(BmpRoundTrip, RunLengthEncodingOfAwkwardRows) {
  // 700 pixels is wide enough that runs and literals longer than 255 must be split.
  const int width = 700;
  for (int bits : {4, 8}) {
    TKvBitmap src(width, 3, kv8p);
    // Sets the palette and fills with index 0. The loop below then sets every pixel anyway.
    FillIndexed(src, 1);
    // Keeps indices within 4 bits for the 4-bit case.
    const int mod = bits == 4 ? 16 : 256;
    for (int x = 0; x < width; ++x) {
      src.SetByte(x, 0, x < 300 ? 3 : uint8_t(x % mod));                         // run > 255
      src.SetByte(x, 1, uint8_t((x * 7 + x / 3) % mod));                         // long literal
      src.SetByte(x, 2, uint8_t((x % 5 == 0) ? 1 : (x % 5 < 3 ? 2 : x % mod)));  // mixed
    }
    TKvIOParams params;
    params.BitsPerSample = bits;
    params.SamplesPerPixel = 1;
    params.Bmp.Rle = 1;
    const std::vector<uint8_t> file = Write(src, params);
    TKvBitmap back;
    TKvIOParams readParams;
    readParams.IsNativePixelFormat = true;
    ASSERT_FALSE(Read(file, back, readParams)) << bits;
    EXPECT_TRUE(kvtest::SamePixels(src, back)) << bits;
    // The stream ends with the end-of-line of the last row and the end of bitmap.
    const std::vector<uint8_t> tail(file.end() - 4, file.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 1})) << bits;
  }
}

TEST(BmpRoundTrip, ThroughTheComponentKeepsTheRunLengthSettings) {
  TBmpFile f;
  f.Width = 4;
  f.Height = 1;
  f.BitCount = 8;
  f.Compression = 1;
  f.ColorsUsed = 2;
  f.Palette = {kBlack, kWhite};
  // Run (4, 1) of white, end of line, end of bitmap.
  f.Pixels = {4, 1, 0, 0, 0, 1};
  const std::vector<uint8_t> bytes = f.Build();
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "kvbmp_rle_in.bmp", out = dir + "kvbmp_rle_out.RLE";
  {
    std::unique_ptr<TKvFileStream> s = TKvFileStream::Create(in);
    ASSERT_TRUE(s->WriteExact(bytes.data(), bytes.size()));
  }
  TKvIO io;
  // The run-length setting read from the file lands in io.Params, and the save below reuses it.
  io.LoadFromFile(in);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.Bmp.Rle, 1);
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting);
  std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(out);
  std::vector<uint8_t> written(size_t(s->Size()));
  ASSERT_TRUE(s->ReadExact(written.data(), written.size()));
  EXPECT_EQ(Le16At(written, 28), 8);
  // The saved file is again 8-bit run-length, compression 1.
  EXPECT_EQ(Le32At(written, 30), 1u);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// --- Corpus --------------------------------------------------------------------------------

namespace {

// Reads the file through ReadBmpFile and reports success as "not aborted".
bool LoadCorpus(const std::string& path, TKvBitmap& bmp, TKvIOParams& params) {
  std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(path);
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  ReadBmpFile(*s, bmp, params, false, progress);
  return !aborting;
}

// A 1-bit image holds indexes, not colours: the reference pixel must be the palette colour of
// the bit (entry 1 for a set bit, or entry 0 where the white-black palette was inverted).
int64_t CountOneBitDifferences(TKvBitmap& bmp, const TKvIOParams& params,
                               const kvtest::TRefImage& ref) {
  // -1 on a size mismatch or a palette of fewer than two entries; it never equals the expected 0.
  if (bmp.Width() != ref.Width || bmp.Height() != ref.Height || params.ColorMapCount < 2) return -1;
  // The same condition under which the reader inverts bits. Those bits must be flipped back before
  // palette lookup.
  const bool inverted =
      params.ColorMapCount == 2 && params.ColorMap[0] == kWhite && params.ColorMap[1] == kBlack;
  int64_t n = 0;
  for (int y = 0; y < ref.Height; ++y) {
    for (int x = 0; x < ref.Width; ++x) {
      // With the white-black palette, a set bit maps back to index 0, white. Otherwise a set bit
      // is index 1.
      const int index = bmp.GetBit(x, y) != inverted ? 1 : 0;
      const TKvRGB c = params.ColorMap[size_t(index)];
      // The reference gives red, green, blue, alpha bytes per pixel.
      const uint8_t* q = ref.Pixel(x, y);
      if (q[0] != c.Red || q[1] != c.Green || q[2] != c.Blue) ++n;
    }
  }
  return n;
}

// Pixels whose channels lie more than 1 above or more than `below` below the reference (fully
// transparent reference pixels are not compared).
int64_t CountWidenedDifferences(const kvtest::TRefImage& ours, const kvtest::TRefImage& ref,
                                int below) {
  if (ours.Width != ref.Width || ours.Height != ref.Height) return -1;
  int64_t n = 0;
  for (int y = 0; y < ref.Height; ++y) {
    for (int x = 0; x < ref.Width; ++x) {
      const uint8_t* p = ours.Pixel(x, y);
      const uint8_t* q = ref.Pixel(x, y);
      if (q[3] == 0) continue;
      for (int c = 0; c < 3; ++c) {
        // d is reference minus ours. Reference 255 against our 248 gives d = 7: accepted when
        // below is 15, counted when it is 1.
        const int d = int(q[c]) - int(p[c]);
        if (d < -1 || d > below) {
          ++n;
          // Each pixel is counted at most once, however many channels differ.
          break;
        }
      }
    }
  }
  return n;
}

}  // namespace

TEST(BmpCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("bmp/")) {
    // "n/a" entries are not loaded at all.
    if (e.Expected == "n/a") continue;
    TKvBitmap bmp;
    TKvIOParams params;
    const bool loaded = LoadCorpus(kvtest::CorpusPath(e.Path), bmp, params);
    // These files must set Aborting rather than load.
    if (e.Expected == "must fail cleanly") {
      EXPECT_FALSE(loaded) << e.Path;
      continue;
    }
    if (e.Expected != "loads") continue;  // "unknown": only no crash
    ASSERT_TRUE(loaded) << e.Path;
    // A loading file with no reference is checked only for loading.
    if (e.ReferencePath.empty()) continue;
    std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    // When LoadReference gives nothing for a .bmp reference, the file is read with ReadBmpFile and
    // converted to RGBA.
    if (!ref && e.ReferencePath.ends_with(".bmp")) {
      // A bitmap reference (the same picture stored plainly) is read with our own reader.
      TKvBitmap refBmp;
      TKvIOParams refParams;
      ASSERT_TRUE(LoadCorpus(kvtest::CorpusPath(e.ReferencePath), refBmp, refParams));
      ref = kvtest::ToRgba(refBmp);
    }
    ASSERT_TRUE(ref.has_value()) << e.ReferencePath;
    ++compared;
    // A 1-bit result holds indices, so it is compared through the palette rather than as RGB.
    if (bmp.PixelFormat() == kv1g) {
      EXPECT_EQ(CountOneBitDifferences(bmp, params, *ref), 0) << e.Path;
      continue;
    }
    // The references differ from the files' own palettes by up to 1 here and there. 16-bit
    // channels are widened by a shift here (5-bit 31 gives 248), where the references repeat
    // the high bits (255): ours may then lie below the reference by less than one step of the
    // channel (at most 15, for 4-bit channels).
    const int below = params.BitsPerSample == 5 ? 15 : 1;
    EXPECT_EQ(CountWidenedDifferences(kvtest::ToRgba(bmp), *ref, below), 0) << e.Path;
  }
  // Fails if no corpus entry reached a pixel comparison.
  EXPECT_GT(compared, 0);
}
