// The PCX and DCX codecs: every layout the reader takes, run-length data, damaged and oversized
// files, the writer's depths and line padding, round trips, DCX pages and page insertion, the
// corpus and the netpbm / ImageMagick oracles.
#include "io/codecs/pcx/kvpcx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "image/kvlimits.h"
#include "io/codec_helpers.h"
#include "io/corpus.h"
#include "io/kvcodec.h"
#include "io/kvio.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"
#include "io/oracle.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Black and white serve as the expected pixels of 1-bit reads, where a set bit reads as white.
// They are also the two colours used to fill images written at 1 bit.
const TKvRGB kBlack = KvRGB(0, 0, 0), kWhite = KvRGB(255, 255, 255);

// A PCX file: header fields, then `data` as it is (already encoded, or raw).
struct TPcxSpec {
  // Brace-initialised cases give the fields in this order: Bits, Planes, Width, Height,
  // BytesPerLine, Encoding, DpiX, DpiY, Palette16, Data. Bits is per plane, and BytesPerLine is
  // per plane.
  int Bits = 8, Planes = 1, Width = 4, Height = 2, BytesPerLine = 4;
  int Encoding = 1;
  int DpiX = 72, DpiY = 72;
  std::vector<TKvRGB> Palette16;  // header palette
  TBytes Data;
};

// Builds a 128-byte little-endian header and appends Data unchanged. Xmin and Ymin (bytes 4..7)
// stay zero, so Xmax = Width - 1 and Ymax = Height - 1 give the size. Byte 0 holds 10 and byte 1
// holds 5, which are fixed. The header palette occupies bytes 16..63, and bytes left unset stay
// zero.
TBytes PcxFile(const TPcxSpec& s) {
  TBytes b(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = uint8_t(s.Encoding);
  b[3] = uint8_t(s.Bits);
  // Little-endian 16-bit store: for example, 300 becomes 0x2C then 0x01.
  auto put16 = [&](size_t at, int v) {
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t((v >> 8) & 0xFF);
  };
  put16(8, s.Width - 1);
  put16(10, s.Height - 1);
  put16(12, s.DpiX);
  put16(14, s.DpiY);
  // Only the first 16 colours fit in the header. A shorter list leaves the remaining entries
  // black.
  for (size_t i = 0; i < s.Palette16.size() && i < 16; ++i) {
    b[16 + 3 * i] = s.Palette16[i].Red;
    b[17 + 3 * i] = s.Palette16[i].Green;
    b[18 + 3 * i] = s.Palette16[i].Blue;
  }
  b[65] = uint8_t(s.Planes);
  put16(66, s.BytesPerLine);
  put16(68, 1);
  // Encoding is only recorded in byte 2; Data is never run-length encoded here, so the cases
  // supply it already encoded.
  b.insert(b.end(), s.Data.begin(), s.Data.end());
  return b;
}

// Raw lines with the 256-colour palette behind them.
TBytes WithVgaPalette(TBytes data, const std::vector<TKvRGB>& palette) {
  data.push_back(12);
  for (int i = 0; i < 256; ++i) {
    const TKvRGB c = i < int(palette.size()) ? palette[size_t(i)] : TKvRGB{};
    data.insert(data.end(), {c.Red, c.Green, c.Blue});
  }
  return data;
}

// ReadBytes returns true when the read aborted, so the negation yields true on success. Any
// failure reason lands in `reason`.
bool Read(const TBytes& file, TKvBitmap& image, TKvIOParams& params,
          std::string* reason = nullptr) {
  return !kvtest::ReadBytes(ReadPcxFile, file, image, params, false, reason);
}

// Because 13 is odd, i * 13 mod 256 differs for every i in 0..255. Every colour of Ramp(256)
// therefore has its own red value. For example, i = 1 gives (13, 252, 82).
std::vector<TKvRGB> Ramp(int n) {
  std::vector<TKvRGB> c;
  for (int i = 0; i < n; ++i)
    c.push_back(KvRGB(uint8_t(i * 13), uint8_t(255 - i * 3), uint8_t((i * 7) ^ 0x55)));
  return c;
}

// Makes a 24-bit image and picks each pixel's colour by PatternByte modulo the list size. `salt`
// varies the pattern between images.
void Fill(TKvBitmap& image, int w, int h, const std::vector<TKvRGB>& colours, int salt = 0) {
  ASSERT_TRUE(image.AllocateImage(w, h, kv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.SetRGB(x, y, colours[kvtest::PatternByte(x, y, salt) % colours.size()]);
}

// Returns -1 on a size mismatch, so a wrong size can never pass a check for 0.
int64_t ColourDifferences(const TKvBitmap& a, const TKvBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int64_t n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (!(a.GetPixelRGB(x, y) == b.GetPixelRGB(x, y))) ++n;
  return n;
}

}  // namespace

// --- Reading ------------------------------------------------------------------------------------

TEST(PcxRead, EveryLayoutGivesItsPixels) {
  // Header palette for 1- to 4-bit indices, and VGA palette for 8-bit indices. Both are Ramp
  // values, so every index maps to a recognisable colour.
  const std::vector<TKvRGB> header = Ramp(16);
  const std::vector<TKvRGB> vga = Ramp(256);
  struct TCase {
    const char* Name;
    TPcxSpec Spec;
    TKvPixFormat Format;
    int Bps, Spp;
    std::vector<TKvRGB> Row0;  // the first row's pixels
  };
  // Worked cases, raw unless stated. 0xA5 0x40 gives bits 1010010101 over 10 pixels. 0x1B = 00 01
  // 10 11 gives indices 0..3, then 0xC0 gives 3. 0x9F 0x20 gives 9, 15, 2. Three planes of 8 bits
  // store a row plane by plane: R 1,2 then G 3,4 then B 5,6.
  const TCase cases[] = {
      {"1 bit, 1 plane",
       {1, 1, 10, 1, 2, 0, 72, 72, header, {0xA5, 0x40}},
       kv1g,
       1,
       1,
       {kWhite, kBlack, kWhite, kBlack, kBlack, kWhite, kBlack, kWhite, kBlack, kWhite}},
      {"2 bits, 1 plane",
       {2, 1, 5, 1, 2, 0, 72, 72, header, {0x1B, 0xC0}},
       kv24RGB,
       2,
       1,
       {header[0], header[1], header[2], header[3], header[3]}},
      {"4 bits, 1 plane, odd width",
       {4, 1, 3, 1, 2, 0, 72, 72, header, {0x9F, 0x20}},
       kv24RGB,
       4,
       1,
       {header[9], header[15], header[2]}},
      {"8 bits, 1 plane, palette at the end",
       {8, 1, 3, 1, 4, 0, 72, 72, {}, WithVgaPalette({7, 200, 0, 0}, vga)},
       kv24RGB,
       8,
       1,
       {vga[7], vga[200], vga[0]}},
      {"8 bits, 1 plane, no palette",
       {8, 1, 2, 1, 2, 0, 72, 72, {}, {7, 200, 0}},
       kv24RGB,
       8,
       1,
       {KvRGB(7, 7, 7), KvRGB(200, 200, 200)}},
      {"8 bits, 3 planes",
       {8, 3, 2, 1, 2, 0, 72, 72, {}, {1, 2, 3, 4, 5, 6}},
       kv24RGB,
       8,
       3,
       {KvRGB(1, 3, 5), KvRGB(2, 4, 6)}},
      {"1 bit, 4 planes (EGA)",
       {1, 4, 3, 1, 2, 0, 72, 72, header, {0x80, 0, 0x40, 0, 0xC0, 0, 0x20, 0}},
       kv24RGB,
       4,
       1,
       {header[5], header[6], header[8]}},
      {"1 bit, 3 planes",
       {1, 3, 2, 1, 2, 0, 72, 72, header, {0xC0, 0, 0x40, 0, 0x80, 0}},
       kv24RGB,
       3,
       1,
       {header[5], header[3]}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap image;
    TKvIOParams params;
    std::string reason;
    ASSERT_TRUE(Read(PcxFile(c.Spec), image, params, &reason)) << reason;
    EXPECT_EQ(image.PixelFormat(), c.Format);
    EXPECT_EQ(params.BitsPerSample, c.Bps);
    EXPECT_EQ(params.SamplesPerPixel, c.Spp);
    // The width is checked before Row0 is indexed by x, so a short image cannot read past the
    // expected row.
    ASSERT_EQ(image.Width(), int(c.Row0.size()));
    for (int x = 0; x < image.Width(); ++x)
      EXPECT_EQ(image.GetPixelRGB(x, 0), c.Row0[size_t(x)]) << x;
  }
}

// A count byte is 0xC0 | n, followed by the value. Here 0xC5 10 gives five 10s. 0xC4 20 gives four
// 20s: row 0 blue byte 1, row 1 red 0 and 1, and green 0. 0xC1 gives single bytes 30, 40 and 50.
// The final 60 is left over and the read still succeeds.
TEST(PcxRead, RunsCarryOnIntoTheNextLine) {
  // 3 planes of 2 bytes, 2 rows: one run of 5 fills red (2), green (2) and the first blue byte;
  // a run of 4 then crosses from blue into the next row's red.
  TPcxSpec s{8, 3, 2, 2, 2, 1, 72, 72, {}, {0xC5, 10, 0xC4, 20, 0xC1, 30, 0xC1, 40, 0xC1, 50, 60}};
  TKvBitmap image;
  TKvIOParams params;
  ASSERT_TRUE(Read(PcxFile(s), image, params));
  EXPECT_EQ(image.GetPixelRGB(0, 0), KvRGB(10, 10, 10));
  EXPECT_EQ(image.GetPixelRGB(1, 0), KvRGB(10, 10, 20));
  EXPECT_EQ(image.GetPixelRGB(0, 1), KvRGB(20, 20, 40));
  EXPECT_EQ(image.GetPixelRGB(1, 1), KvRGB(20, 30, 50));
  EXPECT_EQ(params.Pcx.Compression, 1);
}

// A zero on either axis replaces both values with 300. Only a pair with both values nonzero, such
// as 150 x 75, is kept as given.
TEST(PcxRead, ResolutionZeroOnEitherAxisGivesTheDefault) {
  for (const auto& [x, y, wantX, wantY] : std::vector<std::tuple<int, int, int, int>>{
           {0, 200, 300, 300}, {200, 0, 300, 300}, {150, 75, 150, 75}}) {
    // One pixel across three raw planes. Each plane line is 2 bytes, so each plane carries one
    // zero pad byte.
    TPcxSpec s{8, 3, 1, 1, 2, 0, x, y, {}, {1, 0, 2, 0, 3, 0}};
    TKvBitmap image;
    TKvIOParams params;
    ASSERT_TRUE(Read(PcxFile(s), image, params));
    EXPECT_EQ(params.DpiX(), wantX);
    EXPECT_EQ(params.DpiY(), wantY);
  }
}

// Encoding 1 still reads 11, 12, 21 and 22 as literals, because they are below 0xC0.
TEST(PcxRead, BytesPerLineShorterThanTheWidthReadNothingBeyond) {
  // 8 bits, width 6, but lines of 2 bytes: pixels 2..5 of each row are index 0 (gray 0), and
  // the next line's bytes are not taken for them.
  TPcxSpec s{8, 1, 6, 2, 2, 1, 72, 72, {}, {11, 12, 21, 22, 0}};
  TKvBitmap image;
  TKvIOParams params;
  ASSERT_TRUE(Read(PcxFile(s), image, params));
  EXPECT_EQ(image.GetPixelRGB(1, 0), KvRGB(12, 12, 12));
  EXPECT_EQ(image.GetPixelRGB(2, 0), kBlack);
  EXPECT_EQ(image.GetPixelRGB(5, 0), kBlack);
  EXPECT_EQ(image.GetPixelRGB(0, 1), KvRGB(21, 21, 21));
  // 1 bit, width 20 in lines of 2 bytes: the third byte of each row stays clear.
  TPcxSpec bits{1, 1, 20, 2, 2, 1, 72, 72, {}, {0xC4, 0xFF}};
  ASSERT_TRUE(Read(PcxFile(bits), image, params));
  EXPECT_TRUE(image.GetBit(15, 1));
  EXPECT_FALSE(image.GetBit(16, 0));
  EXPECT_FALSE(image.GetBit(19, 1));
}

TEST(PcxRead, DamagedFilesFailWithAReason) {
  // Each case patches or trims this one file. The case names the byte that changes.
  TPcxSpec good{8, 3, 1, 1, 2, 1, 72, 72, {}, {1, 2, 3}};
  struct TCase {
    const char* Name;
    TBytes File;
    std::string Reason;
  };
  // Returns a copy of the good file with the byte at `at` set to `v`.
  auto with = [&](size_t at, uint8_t v) {
    TBytes f = PcxFile(good);
    f[at] = v;
    return f;
  };
  // Offsets hit by the cases: 0 is the manufacturer byte, 2 the encoding, 3 the bits, 65 the
  // planes, and 66 the bytes per line. Setting byte 4 makes Xmin 5 with Xmax 0, so the width is 0
  // - 5 + 1 = -4. Cutting the file to 60 bytes leaves the header incomplete.
  const TCase cases[] = {
      {"not PCX", with(0, 11), "not a PCX file"},
      {"empty", {}, "not a PCX file"},
      {"short header",
       [&] {
         TBytes f = PcxFile(good);
         f.resize(60);
         return f;
       }(),
       "truncated file (header incomplete)"},
      {"encoding 2", with(2, 2), "unsupported PCX encoding 2"},
      {"16 bits", with(3, 16), "unsupported bit depth 16"},
      {"2 planes of 8 bits", with(65, 2), "unsupported PCX layout (2 planes of 8 bits)"},
      {"Xmax below Xmin", with(4, 5), "invalid image size (-4 x 1 pixels)"},
      {"0 bytes per line", with(66, 0), "invalid PCX header (0 bytes per line)"},
      {"lines cut short",
       [&] {
         TBytes f = PcxFile(good);
         f.pop_back();
         return f;
       }(),
       "truncated file (row 1 of 1 missing)"},
      {"run without its byte", PcxFile({8, 3, 1, 1, 2, 1, 72, 72, {}, {0xC5, 1, 0xC1}}),
       "truncated file (row 1 of 1 missing)"},
      {"palette cut short",
       [] {
         TBytes f = PcxFile({8, 1, 2, 1, 2, 0, 72, 72, {}, WithVgaPalette({1, 2}, {})});
         f.resize(f.size() - 1);
         return f;
       }(),
       "truncated file (256-colour palette incomplete)"},
      {"no palette behind the lines", PcxFile({8, 1, 2, 1, 2, 0, 72, 72, {}, {1, 2}}),
       "truncated file (256-colour palette incomplete)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap image;
    TKvIOParams params;
    std::string reason;
    EXPECT_FALSE(Read(c.File, image, params, &reason));
    EXPECT_EQ(reason, c.Reason);
    // A failed read must leave the target bitmap unallocated.
    EXPECT_TRUE(image.IsEmpty());
  }
}

TEST(PcxRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // Lowers the page limits for this test only, so large headers can be tried without large files.
  TKvPageLimitsOverride limits({int64_t(1) << 24, int64_t(1) << 26});
  // 65536 x 65536 in 64 bits: beyond the limits.
  TPcxSpec huge{8, 1, 65536, 65536, 65534, 1, 72, 72, {}, {0xFF, 0}};
  TBytes f = PcxFile(huge);
  // Bytes 8..11 hold 0xFFFF for Xmax and Ymax, with the minima zero, giving 65536 x 65536.
  f[8] = f[9] = f[10] = f[11] = 0xFF;
  kvtest::ExpectRefusedBeforeAllocation(
      ReadPcxFile, {"beyond the limits", f, KvTooLargeReason(65536, 65536), 65536}, "big.pcx");
  // 3000 x 3000 passes the limits; 10 bytes of runs cannot fill 3000 lines of 3000 bytes, even
  // with lines of 1 byte declared.
  TPcxSpec lies{8, 1, 3000, 3000, 1, 1, 72, 72, {}, TBytes(10, 0xFF)};
  kvtest::ExpectRefusedBeforeAllocation(
      ReadPcxFile, {"beyond the data", PcxFile(lies), KvDataTooShortReason(3000, 3000), 3000},
      "short.pcx");
}

// --- Writing ------------------------------------------------------------------------------------

namespace {

// Returns the bytes the PCX writer produced. It sets `*aborting` when a flag is given.
TBytes WritePcxBytes(TKvBitmap& image, TKvIOParams& params, bool* aborting = nullptr) {
  return kvtest::WriteBytes(WritePcx, image, params, aborting);
}

// The data after the header as bytes of one line of n bytes written with RLE.
TBytes EncodedLine(const TBytes& line) {
  TKvBitmap image;
  EXPECT_TRUE(image.AllocateImage(int(line.size()), 1, kv8p));
  for (size_t i = 0; i < line.size(); ++i) {
    image.SetPaletteEntry(int(i), KvRGB(uint8_t(i), 0, 0));
    image.SetByte(int(i), 0, line[i]);
  }
  for (int i = int(line.size()); i < 256; ++i) image.SetPaletteEntry(i, KvRGB(uint8_t(i), 1, 1));
  TKvIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  const TBytes f = WritePcxBytes(image, params);
  return TBytes(f.begin() + 128, f.end() - 769);
}

}  // namespace

TEST(PcxWrite, RunLengthEncodingOfLines) {
  // 100 bytes of 7 exceed the 63-byte run limit. They split into 0xC0 | 63 = 255 and 0xC0 | 37 =
  // 229, since 63 + 37 = 100.
  EXPECT_EQ(EncodedLine(TBytes(100, 7)), (TBytes{255, 7, 229, 7}));
  // 200 is at or above 0xC0, so even a single one must go out as a count of 1 (193). The byte 1 is
  // written as a plain literal.
  EXPECT_EQ(EncodedLine({200, 1}), (TBytes{193, 200, 1}));
  // Three bytes: a fourth (zero) makes the even line of the header.
  EXPECT_EQ(EncodedLine({1, 2, 3}), (TBytes{1, 2, 3, 0}));
  // The zero pad joins the two zeros before it, so three zeros become 195 (0xC3) then 0.
  EXPECT_EQ(EncodedLine({5, 0, 0}), (TBytes{5, 195, 0}));
}

TEST(PcxWrite, EveryLineIsPaddedToTheEvenBytesPerLine) {
  struct TCase {
    int Bps, Spp, Planes, BytesPerLine;
  };
  const int width = 13, height = 3;
  // With width 13: 1 bit needs 13 bits, which is 2 bytes. 4 bits need 52 bits, which is 7 bytes,
  // rounded up to 8. 8 bits need 13 bytes, rounded to 14. 24 bits use three planes of 14 bytes. A
  // 4-bit image is written packed in one plane.
  const TCase cases[] = {{1, 1, 1, 2}, {4, 1, 1, 8}, {8, 1, 1, 14}, {8, 3, 3, 14}};
  for (const TCase& c : cases) {
    for (const int compression : {0, 1}) {
      SCOPED_TRACE(std::to_string(c.Bps * c.Spp) + " bits, compression " +
                   std::to_string(compression));
      TKvBitmap image;
      Fill(image, width, height,
           c.Bps == 1 ? std::vector{kBlack, kWhite} : Ramp(c.Bps == 4 ? 16 : 200));
      TKvIOParams params;
      params.BitsPerSample = c.Bps;
      params.SamplesPerPixel = c.Spp;
      params.Pcx.Compression = uint8_t(compression);
      // Starting at true means the later assertion passes only if the write path clears the flag.
      bool aborting = true;
      const TBytes f = WritePcxBytes(image, params, &aborting);
      ASSERT_FALSE(aborting);
      EXPECT_EQ(f[65], c.Planes);
      EXPECT_EQ(kvtest::Le16At(f, 66), c.BytesPerLine);
      EXPECT_EQ(f[2], compression);
      if (compression == 0) {
        // Raw size for 8 bits, one plane, height 3: 128 + 14 * 1 * 3 + 769 = 939. For three
        // planes: 128 + 14 * 3 * 3 = 254, with no palette trailer.
        const size_t palette = c.Bps == 8 && c.Spp == 1 ? 769 : 0;
        EXPECT_EQ(f.size(), 128 + size_t(c.BytesPerLine * c.Planes * height) + palette);
      }
      // Odd widths do not shear: every row reads back in place.
      TKvBitmap back;
      TKvIOParams read;
      ASSERT_TRUE(Read(f, back, read));
      EXPECT_EQ(ColourDifferences(image, back), 0);
    }
  }
}

TEST(PcxWrite, TwoColourImageAtOneBitKeepsItsColoursInTheHeader) {
  TKvBitmap image;
  const TKvRGB paper = KvRGB(250, 240, 200), ink = KvRGB(20, 30, 120);
  Fill(image, 11, 4, {paper, ink});
  TKvIOParams params;
  params.BitsPerSample = 1;
  const TBytes f = WritePcxBytes(image, params);
  // Ink is palette entry 0 and paper is entry 1 in the header (bytes 16..21). That is why a set
  // bit reads back as paper.
  EXPECT_EQ(TBytes(f.begin() + 16, f.begin() + 22), (TBytes{20, 30, 120, 250, 240, 200}));
  TKvBitmap back;
  TKvIOParams read;
  ASSERT_TRUE(Read(f, back, read));
  ASSERT_EQ(back.PixelFormat(), kv1g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(back.GetBit(x, y), image.GetRGB(x, y) == paper);
}

TEST(PcxWrite, FailuresSetAborting) {
  TKvBitmap image;
  // Default params with a 20 x 20, 16-colour image. The first call is made with 200 and must end
  // with the device-error reason.
  Fill(image, 20, 20, Ramp(16));
  TKvIOParams params;
  bool aborting = false;
  std::string reason;
  kvtest::WriteBytes(WritePcx, image, params, &aborting, 200, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "write error: disk full or device error");
  TKvBitmap empty;
  // The flag is not reset before this call. Here the reason string is what tells the empty-image
  // failure apart.
  kvtest::WriteBytes(WritePcx, empty, params, &aborting, -1, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "the image is empty");
}

// --- Round trips ----------------------------------------------------------------------------

TEST(PcxRoundTrip, EveryDepthAndCompressionReadsBackExactly) {
  // Each case fixes the source format, the number of colours, and the depth the writer is asked
  // for. Widths are odd so that line padding is exercised.
  struct TCase {
    const char* Name;
    TKvPixFormat Format;
    int Colours, Bps, Spp;
    int Width, Height;
  };
  const TCase cases[] = {
      {"kv1g", kv1g, 2, 1, 1, 21, 5},
      {"16 colours at 4 bits", kv24RGB, 16, 4, 1, 15, 7},
      {"256 colours at 8 bits", kv24RGB, 256, 8, 1, 33, 17},
      {"kv8p at 8 bits", kv8p, 100, 8, 1, 9, 9},
      {"24 bits", kv24RGB, 1000, 8, 3, 31, 12},
      {"a single pixel", kv24RGB, 3, 8, 3, 1, 1},
  };
  for (const TCase& c : cases) {
    for (const int compression : {0, 1}) {
      SCOPED_TRACE(std::string(c.Name) + (compression ? " RLE" : " raw"));
      TKvBitmap image;
      // A 1-bit source uses PatternByte's low bit. A paletted source uses a 100-entry Ramp. The
      // 24-bit case draws each channel from PatternByte with its own salt, so it has far more than
      // 256 colours.
      if (c.Format == kv1g) {
        ASSERT_TRUE(image.AllocateImage(c.Width, c.Height, kv1g));
        for (int y = 0; y < c.Height; ++y)
          for (int x = 0; x < c.Width; ++x) image.SetBit(x, y, kvtest::PatternByte(x, y) & 1);
      } else if (c.Format == kv8p) {
        ASSERT_TRUE(image.AllocateImage(c.Width, c.Height, kv8p));
        const std::vector<TKvRGB> colours = Ramp(c.Colours);
        for (int i = 0; i < c.Colours; ++i) image.SetPaletteEntry(i, colours[size_t(i)]);
        for (int y = 0; y < c.Height; ++y)
          for (int x = 0; x < c.Width; ++x)
            image.SetByte(x, y, uint8_t(kvtest::PatternByte(x, y) % c.Colours));
      } else if (c.Colours > 256) {
        ASSERT_TRUE(image.AllocateImage(c.Width, c.Height, kv24RGB));
        for (int y = 0; y < c.Height; ++y)
          for (int x = 0; x < c.Width; ++x)
            image.SetRGB(x, y,
                         KvRGB(kvtest::PatternByte(x, y, 1), kvtest::PatternByte(x, y, 2),
                               kvtest::PatternByte(x, y, 3)));
      } else {
        Fill(image, c.Width, c.Height, Ramp(c.Colours));
      }
      TKvIOParams params;
      params.BitsPerSample = c.Bps;
      params.SamplesPerPixel = c.Spp;
      params.Pcx.Compression = uint8_t(compression);
      // Unequal DPI values show that X and Y survive the trip separately.
      params.SetDpiX(150);
      params.SetDpiY(75);
      bool aborting = true;
      const TBytes f = WritePcxBytes(image, params, &aborting);
      ASSERT_FALSE(aborting);
      TKvBitmap back;
      TKvIOParams read;
      ASSERT_TRUE(Read(f, back, read));
      EXPECT_EQ(read.BitsPerSample, c.Bps);
      EXPECT_EQ(read.SamplesPerPixel, c.Spp);
      EXPECT_EQ(read.Pcx.Compression, compression);
      EXPECT_EQ(read.DpiX(), 150);
      EXPECT_EQ(read.DpiY(), 75);
      EXPECT_EQ(ColourDifferences(image, back), 0);
    }
  }
}

// --- DCX ----------------------------------------------------------------------------------------

namespace {

// A page of w x 1 pixels, all of one gray level.
TBytes Page(int w, uint8_t level) {
  TKvBitmap image;
  EXPECT_TRUE(image.AllocateImage(w, 1, kv24RGB));
  for (int x = 0; x < w; ++x) image.SetRGB(x, 0, KvRGB(level, level, level));
  TKvIOParams params;
  params.SamplesPerPixel = 3;
  return WritePcxBytes(image, params);
}

// Lays out the magic bytes (987654321 little-endian) and one 32-bit offset per page, then a zero
// terminator and the pages. The first page starts after the table: with 3 pages, at 4 + 4 * 4 =
// 20. Each later offset adds the previous page's size. An empty list gives just the magic and the
// terminator.
TBytes DcxFile(const std::vector<TBytes>& pages) {
  TBytes f = {0xB1, 0x68, 0xDE, 0x3A};
  uint32_t at = uint32_t(4 + 4 * (pages.size() + 1));
  for (const TBytes& p : pages) {
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(at >> (8 * i)));
    at += uint32_t(p.size());
  }
  f.insert(f.end(), 4, 0);
  for (const TBytes& p : pages) f.insert(f.end(), p.begin(), p.end());
  return f;
}

// Width and gray level of every page of a DCX file, by reading each.
std::vector<std::pair<int, int>> Pages(const TBytes& file) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0;; ++i) {
    TKvBitmap image;
    TKvIOParams params;
    params.SetImageIndex(i);
    std::string reason;
    EXPECT_FALSE(kvtest::ReadBytes(ReadDcx, file, image, params, false, &reason)) << reason;
    if (params.ImageIndex() != i) break;
    out.push_back({image.Width(), image.GetPixelRGB(0, 0).Red});
    if (i + 1 >= params.ImageCount()) break;
  }
  return out;
}

}  // namespace

TEST(DcxRead, PagesByIndexClampedToTheLast) {
  const TBytes f = DcxFile({Page(3, 10), Page(5, 20), Page(7, 30)});
  struct TCase {
    int Asked, Got, Width;
  };
  // Index 9 is past the last page and comes back as 2. Index -4 comes back as 0. Both the general
  // index and the DCX-specific one report the clamped value.
  for (const TCase& c : {TCase{0, 0, 3}, TCase{2, 2, 7}, TCase{9, 2, 7}, TCase{-4, 0, 3}}) {
    SCOPED_TRACE(c.Asked);
    TKvBitmap image;
    TKvIOParams params;
    params.SetImageIndex(c.Asked);
    ASSERT_FALSE(kvtest::ReadBytes(ReadDcx, f, image, params));
    EXPECT_EQ(params.ImageIndex(), c.Got);
    EXPECT_EQ(params.Dcx.ImageIndex, c.Got);
    EXPECT_EQ(params.ImageCount(), 3);
    EXPECT_EQ(image.Width(), c.Width);
  }
  // IsDcx checks from the current position and puts the position back. At offset 5 there is no
  // magic; at 0 there is.
  TKvMemoryStream s(f.data(), f.size());
  s.Seek(5);
  EXPECT_FALSE(IsDcx(s));
  EXPECT_EQ(s.Position(), 5);
  s.Seek(0);
  EXPECT_TRUE(IsDcx(s));
  EXPECT_EQ(s.Position(), 0);
}

TEST(DcxRead, DamagedFilesFailWithAReason) {
  // The single-page table puts the page at 12. Setting bytes 4 and 5 makes the offset 65535, which
  // lies past the file's end.
  TBytes outside = DcxFile({Page(3, 10)});
  outside[4] = 0xFF;
  outside[5] = 0xFF;
  // A bare PCX page has no DCX magic. A table whose first entry is zero means no page.
  const std::pair<TBytes, std::string> cases[] = {
      {Page(3, 10), "not a DCX file"},
      {outside, "not a DCX file"},
      {DcxFile({}), "no page in the DCX file"},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(want);
    TKvBitmap image;
    TKvIOParams params;
    std::string reason;
    // Here ReadBytes returns true because each read aborts.
    EXPECT_TRUE(kvtest::ReadBytes(ReadDcx, file, image, params, false, &reason));
    EXPECT_EQ(reason, want);
  }
}

TEST(DcxWrite, NewFileHoldsOnePage) {
  TKvBitmap image;
  Fill(image, 4, 3, Ramp(5));
  TKvIOParams params;
  params.SetImageIndex(3);  // a fresh file ignores the index
  bool aborting = true;
  const TBytes f = kvtest::WriteBytes(WriteDcx, image, params, &aborting);
  ASSERT_FALSE(aborting);
  // Magic, then page 0 at 4 + 4 * 2 = 12, then the zero terminator.
  EXPECT_EQ(kvtest::Le32At(f, 0), 987654321u);
  EXPECT_EQ(kvtest::Le32At(f, 4), 12u);
  EXPECT_EQ(kvtest::Le32At(f, 8), 0u);
  TKvBitmap back;
  TKvIOParams read;
  ASSERT_FALSE(kvtest::ReadBytes(ReadDcx, f, back, read));
  EXPECT_EQ(read.ImageCount(), 1);
  EXPECT_EQ(ColourDifferences(image, back), 0);
}

TEST(DcxWrite, InsertPageGoesInAtTheIndexOrAtTheEnd) {
  struct TCase {
    int Index;
    std::vector<std::pair<int, int>> Pages;
  };
  const TCase cases[] = {
      {0, {{9, 90}, {3, 10}, {5, 20}}},
      {1, {{3, 10}, {9, 90}, {5, 20}}},
      {2, {{3, 10}, {5, 20}, {9, 90}}},
      {7, {{3, 10}, {5, 20}, {9, 90}}},
  };
  const TBytes old = DcxFile({Page(3, 10), Page(5, 20)});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Index);
    // Starts from a two-page file. The stream is left at its end, and the writer still finds the
    // table.
    TKvMemoryStream s(old);
    s.Seek(int64_t(old.size()));  // wherever the stream stands
    TKvBitmap image;
    ASSERT_TRUE(image.AllocateImage(9, 1, kv24RGB));
    // 0x5A5A5A makes each channel 0x5A = 90, which is the gray level the expected {9, 90} page
    // carries.
    image.FillWith(double(0x5A5A5A));
    TKvIOParams params;
    params.SamplesPerPixel = 3;
    params.InsertPage = true;
    params.SetImageIndex(c.Index);
    bool aborting = false;
    TKvProgressRec progress;
    progress.Aborting = &aborting;
    WriteDcx(s, image, params, progress);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(Pages(s.Bytes()), c.Pages);
  }
}

TEST(DcxWrite, InsertingNeverLeavesTheOldTailBehind) {
  // An old file with a full 1024-entry table is longer in front than the new compact one: the
  // new pages must still end where the file ends (an 8-bit page's palette is its last bytes).
  TKvBitmap first;
  Fill(first, 6, 2, Ramp(200));
  TKvIOParams p8;
  p8.BitsPerSample = 8;
  p8.SamplesPerPixel = 1;
  const TBytes page = WritePcxBytes(first, p8);
  // The old table has 1024 slots. Entry 0 points to 4 + 4096 = 4100, stored as 0x04 0x10. All
  // later slots are zero, so only one page is listed.
  TBytes old = {0xB1, 0x68, 0xDE, 0x3A};
  old.resize(4 + 4 * 1024, 0);
  old[4] = uint8_t((4 + 4 * 1024) & 0xFF);
  old[5] = uint8_t((4 + 4 * 1024) >> 8);
  old.insert(old.end(), page.begin(), page.end());
  TKvMemoryStream s(old);
  TKvBitmap second;
  Fill(second, 3, 3, Ramp(4));
  TKvIOParams params = p8;
  params.InsertPage = true;
  params.SetImageIndex(1);
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  WriteDcx(s, second, params, progress);
  ASSERT_FALSE(aborting);
  // The rewritten stream is no shorter than the old file. Both pages, the old one at index 0 and
  // the inserted one at index 1, must still read back exactly.
  EXPECT_GE(s.Bytes().size(), old.size());
  for (int i = 0; i < 2; ++i) {
    TKvBitmap back;
    TKvIOParams read;
    read.SetImageIndex(i);
    ASSERT_FALSE(kvtest::ReadBytes(ReadDcx, s.Bytes(), back, read));
    EXPECT_EQ(ColourDifferences(back, i == 0 ? first : second), 0) << i;
  }
  // A stream that is not a DCX file is left alone.
  TKvMemoryStream notDcx(TBytes(300, 10));
  WriteDcx(notDcx, second, params, progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(notDcx.Bytes(), TBytes(300, 10));
}

// --- Corpus and oracles ---------------------------------------------------------------------

TEST(PcxCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const char* folder : {"pcx/", "dcx/"}) {
    for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries(folder)) {
      SCOPED_TRACE(e.Path);
      // Manifest entries marked "n/a" are skipped without being read.
      if (e.Expected == "n/a") continue;
      std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(kvtest::CorpusPath(e.Path));
      TKvBitmap image;
      TKvIOParams params;
      bool aborting = false;
      std::string reason;
      TKvProgressRec progress;
      progress.Aborting = &aborting;
      progress.Reason = &reason;
      if (std::string(folder) == "dcx/")
        ReadDcx(*s, image, params, false, progress);
      else
        ReadPcxFile(*s, image, params, false, progress);
      // A clean failure needs both the abort flag and a non-empty reason.
      if (e.Expected == "must fail cleanly") {
        EXPECT_TRUE(aborting);
        EXPECT_FALSE(reason.empty());
        continue;
      }
      if (e.Expected != "loads") continue;
      EXPECT_FALSE(aborting) << reason;
      // Files without a reference image only need to load.
      if (aborting || e.ReferencePath.empty()) continue;
      const std::optional<kvtest::TRefImage> ref =
          kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
      ASSERT_TRUE(ref.has_value());
      ++compared;
      // Within 1 % of the channel range, the manifest's tolerance.
      EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(image), *ref, 2), 0);
    }
  }
  // Guards against a corpus where nothing got compared, which would let the loop pass vacuously.
  EXPECT_GT(compared, 0);
}

TEST(PcxOracle, NetpbmReadsOursAndWeReadNetpbms) {
  if (kvtest::FindTool("pcxtoppm").empty() || kvtest::FindTool("ppmtopcx").empty())
    GTEST_SKIP() << "netpbm (pcxtoppm, ppmtopcx) not installed";
  kvtest::TScratchDir dir;
  struct TCase {
    int Bps, Spp, Colours;
  };
  for (const TCase& c : {TCase{1, 1, 2}, TCase{4, 1, 16}, TCase{8, 1, 256}, TCase{8, 3, 256}}) {
    for (const int compression : {0, 1}) {
      SCOPED_TRACE(std::to_string(c.Bps * c.Spp) + " bits, compression " +
                   std::to_string(compression));
      TKvIO io;
      // Two colours go through black and white. The other cases use a Ramp of 16 or 256 colours,
      // which matches each depth's palette size.
      Fill(*io.TargetImage(), 37, 11,
           c.Colours == 2 ? std::vector{kBlack, kWhite} : Ramp(c.Colours));
      io.Params.BitsPerSample = c.Bps;
      io.Params.SamplesPerPixel = c.Spp;
      io.Params.Pcx.Compression = uint8_t(compression);
      io.SaveToFile(dir.File("ours.pcx"));
      ASSERT_FALSE(io.Aborting);
      // pcxtoppm reads run-length data only (and ImageMagick misreads uncompressed 1- and 4-bit
      // lines): raw files are checked by the round trips alone.
      if (compression == 0) continue;
      // pcxtoppm converts our RLE file to PPM. Loading that PPM back must give the same pixels as
      // our source.
      ASSERT_TRUE(kvtest::RunTool({"pcxtoppm"}, dir.File("ours.pcx"), dir.File("theirs.ppm")));
      TKvIO ppm;
      ppm.LoadFromFile(dir.File("theirs.ppm"));
      ASSERT_FALSE(ppm.Aborting);
      EXPECT_EQ(ColourDifferences(*io.TargetImage(), *ppm.TargetImage()), 0);
    }
  }
  TKvIO src;
  // A 16-colour source with salt 5, so the pattern differs from the earlier images.
  Fill(*src.TargetImage(), 41, 13, Ramp(16), 5);
  src.SaveToFile(dir.File("src.ppm"));
  ASSERT_FALSE(src.Aborting);
  // 16 colours: 1 bit in 4 planes by default, or packed, 8 bits, 24 bits.
  for (const char* option : {"(default)", "-packed", "-8bit", "-24bit"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> argv = {"ppmtopcx"};
    if (option[0] == '-') argv.push_back(option);
    ASSERT_TRUE(kvtest::RunTool(argv, dir.File("src.ppm"), dir.File("theirs.pcx")));
    TKvIO io;
    io.LoadFromFile(dir.File("theirs.pcx"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_EQ(ColourDifferences(*src.TargetImage(), *io.TargetImage()), 0);
  }
}

TEST(DcxOracle, ImageMagickReadsOurPagesAndWeReadItsFiles) {
  if (kvtest::FindTool("convert").empty()) GTEST_SKIP() << "ImageMagick (convert) not installed";
  kvtest::TScratchDir dir;
  // Ours, two pages by insertion, read back by ImageMagick page by page.
  std::vector<std::unique_ptr<TKvIO>> pages;
  // Page 0 uses 200 colours and page 1 uses 16. They are 19 and 20 pixels wide, so the two pages
  // cannot be mistaken for each other.
  for (int i = 0; i < 2; ++i) {
    pages.push_back(std::make_unique<TKvIO>());
    Fill(*pages.back()->TargetImage(), 19 + i, 7, Ramp(i == 0 ? 200 : 16), i);
  }
  {
    // Both pages go into one memory stream by insertion. Page 0 goes in at 8 bits in one plane,
    // and page 1 at 8 bits in three planes.
    TKvMemoryStream s;
    for (int i = 0; i < 2; ++i) {
      TKvIOParams params;
      params.BitsPerSample = 8;
      params.SamplesPerPixel = i == 0 ? 1 : 3;
      params.InsertPage = true;
      params.SetImageIndex(i);
      bool aborting = false;
      TKvProgressRec progress;
      progress.Aborting = &aborting;
      WriteDcx(s, *pages[size_t(i)]->TargetImage(), params, progress);
      ASSERT_FALSE(aborting);
    }
    std::ofstream(dir.File("ours.dcx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(s.Bytes().data()), std::streamsize(s.Bytes().size()));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string out = dir.File("page" + std::to_string(i) + ".ppm");
    // "[i]" after the file name asks convert for page i alone.
    ASSERT_TRUE(kvtest::RunTool(
        {"convert", dir.File("ours.dcx") + "[" + std::to_string(i) + "]", out}, "", ""));
    TKvIO ppm;
    ppm.LoadFromFile(out);
    ASSERT_FALSE(ppm.Aborting);
    EXPECT_EQ(ColourDifferences(*pages[size_t(i)]->TargetImage(), *ppm.TargetImage()), 0);
  }
  // ImageMagick's, from two PPM pages.
  for (int i = 0; i < 2; ++i) {
    pages[size_t(i)]->SaveToFile(dir.File("src" + std::to_string(i) + ".ppm"));
    ASSERT_FALSE(pages[size_t(i)]->Aborting);
  }
  // convert builds a two-page DCX from the two PPM sources. Each page is then loaded by index and
  // compared.
  ASSERT_TRUE(kvtest::RunTool(
      {"convert", dir.File("src0.ppm"), dir.File("src1.ppm"), dir.File("theirs.dcx")}, "", ""));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TKvIO io;
    io.Params.SetImageIndex(i);
    io.LoadFromFile(dir.File("theirs.dcx"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_EQ(io.Params.ImageCount(), 2);
    EXPECT_EQ(ColourDifferences(*pages[size_t(i)]->TargetImage(), *io.TargetImage()), 0);
  }
}
