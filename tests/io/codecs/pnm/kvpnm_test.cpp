// The portable any-map codec: header tokens and comments, every variant read, the raw writer's
// variant choice and bytes, round trips, failures, the probe, and the corpus files.
#include "io/codecs/pnm/kvpnm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "image/kvlimits.h"
#include "io/codec_helpers.h"
#include "io/corpus.h"
#include "io/kvio.h"

using kvtest::Bytes;

namespace {

// Returns true when the read aborted, so the tests assert false on success and true on refusal.
bool Read(const std::string& text, TKvBitmap& bmp, TKvIOParams& params, bool preview = false) {
  return kvtest::ReadBytes(ReadPxm, Bytes(text), bmp, params, preview);
}

// The tests preset aborting to true, so a successful write is seen to clear it rather than leave
// it untouched.
std::vector<uint8_t> Write(TKvBitmap& bmp, TKvIOParams& params, bool* aborting = nullptr) {
  return kvtest::WriteBytes(WritePxm, bmp, params, aborting);
}

// Copies the written bytes into a string so headers compare as text; raster bytes come along
// unchanged and can still be checked by index.
std::string AsText(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

// --- Reading -------------------------------------------------------------------------------

TEST(PnmRead, PlainBitmapWithCommentGivesBitsAndComment) {
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read("P1\n# scan\n3 2\n0 1 0\n1 1 1\n", bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), kv1g);
  ASSERT_EQ(bmp.Width(), 3);
  ASSERT_EQ(bmp.Height(), 2);
  // The reader stores the inverse of each plain digit: a file 0 (white) is a set bit, so the row
  // "0 1 0" gives true, false, true and the row "1 1 1" gives three clear bits.
  EXPECT_TRUE(bmp.GetBit(0, 0));
  EXPECT_FALSE(bmp.GetBit(1, 0));
  EXPECT_TRUE(bmp.GetBit(2, 0));
  for (int x = 0; x < 3; ++x) EXPECT_FALSE(bmp.GetBit(x, 1));
  EXPECT_EQ(params.Pxm.Comments, std::vector<std::string>{"scan"});
  EXPECT_EQ(params.BitsPerSample, 1);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  // The format carries no resolution, and the reader reports 300 dpi on both axes.
  EXPECT_EQ(params.DpiX(), 300);
  EXPECT_EQ(params.DpiY(), 300);
}

TEST(PnmRead, PlainBitmapDigitsWithoutSeparators) {
  TKvBitmap bmp;
  TKvIOParams params;
  // Plain bitmap digits are single-character tokens, so "0101" gives four pixels without any
  // separators.
  ASSERT_FALSE(Read("P1 4 1 0101", bmp, params));
  EXPECT_TRUE(bmp.GetBit(0, 0));
  EXPECT_FALSE(bmp.GetBit(1, 0));
  EXPECT_TRUE(bmp.GetBit(2, 0));
  EXPECT_FALSE(bmp.GetBit(3, 0));
}

TEST(PnmRead, RawBitmapOneIsBlack) {
  TKvBitmap bmp;
  TKvIOParams params;
  std::vector<uint8_t> file = Bytes("P4\n10 1\n");
  // Ten pixels need two bytes per row. 0x80 sets only the first bit, which is black (a clear bit),
  // and the unset bits read as white; the six padding bits of the second byte are ignored.
  file.insert(file.end(), {0x80, 0x00});
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), kv1g);
  EXPECT_FALSE(bmp.GetBit(0, 0));
  for (int x = 1; x < 10; ++x) EXPECT_TRUE(bmp.GetBit(x, 0)) << x;
}

TEST(PnmRead, PlainGrayScaledByMaxval) {
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(Read("P2\n3 1\n15\n15 7 0\n", bmp, params));
  // Gray maps read into 24-bit RGB with the same value in each channel, while the params still
  // report 8 bits and one sample per pixel.
  ASSERT_EQ(bmp.PixelFormat(), kv24RGB);
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(255, 255, 255));
  EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(119, 119, 119));  // Trunc(7 / 15 * 255)
  EXPECT_EQ(bmp.GetRGB(2, 0), KvRGB(0, 0, 0));
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.SamplesPerPixel, 1);
}

TEST(PnmRead, PlainColourNonNumericSampleCountsAsZero) {
  TKvBitmap bmp;
  TKvIOParams params;
  // "x1" counts as one sample worth zero rather than being skipped. Otherwise the second pixel
  // would shift to (0, 255, missing) instead of (0, 0, 255).
  ASSERT_FALSE(Read("P3 2 1 255\n255 0 0  x1 0 255\n", bmp, params));
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(255, 0, 0));
  EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(0, 0, 255));
  EXPECT_EQ(params.SamplesPerPixel, 3);
}

TEST(PnmRead, RawGrayCopiedToThreeChannels) {
  TKvBitmap bmp;
  TKvIOParams params;
  std::vector<uint8_t> file = Bytes("P5 2 1 100\n");
  file.insert(file.end(), {50, 100});
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
  // 50 of maxval 100 is 50 * 255 / 100 = 127.5, which truncates to 127; 100 reaches 255.
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(127, 127, 127));  // Trunc(50 / 100 * 255)
  EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(255, 255, 255));
}

TEST(PnmRead, RawColourIsStoredBlueGreenRed) {
  TKvBitmap bmp;
  TKvIOParams params;
  std::vector<uint8_t> file = Bytes("P6\n2 1\n255\n");
  file.insert(file.end(), {255, 0, 0, 0, 0, 255});
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
  // RowPtr shows the storage order: the red pixel (255, 0, 0) is stored as the bytes 0, 0, 255.
  const uint8_t* row = bmp.RowPtr(0);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 0);
  EXPECT_EQ(row[2], 255);
  EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(0, 0, 255));
}

TEST(PnmRead, SixteenBitColourHighBytesOrExactWords) {
  std::vector<uint8_t> file = Bytes("P6 1 1 65535\n");
  // Each 16-bit sample is a big-endian pair, giving the words 0x1234, 0xABCD and 0xFF01.
  file.insert(file.end(), {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x01});
  {
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), kv24RGB);
    // With maxval 65535 the default read keeps only the high byte of each word, while
    // BitsPerSample still reports the file's 16 bits.
    EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(0x12, 0xAB, 0xFF));
    EXPECT_EQ(params.BitsPerSample, 16);
  }
  {
    TKvBitmap bmp;
    TKvIOParams params;
    // IsNativePixelFormat asks the reader to keep the full words in kvRGB48 instead of reducing
    // them to 8 bits.
    params.IsNativePixelFormat = true;
    ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), kvRGB48);
    EXPECT_EQ(bmp.GetRGB48(0, 0), (TKvRGB48{0x1234, 0xABCD, 0xFF01}));
  }
}

// Samples of 16-bit files whose maximum is not 65535 are scaled by it; the high byte alone
// would leave a 12-bit file nearly black.
TEST(PnmRead, SixteenBitSamplesBelowFullRangeAreScaled) {
  std::vector<uint8_t> file = Bytes("P6 1 1 4095\n");
  file.insert(file.end(), {0x0F, 0xFF, 0x08, 0x00, 0x00, 0x00});
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
  // 0x0FFF is 4095 and scales to 255. 0x0800 is 2048, and 2048 * 255 / 4095 truncates to 127;
  // taking the high byte alone would give 15 and 8.
  EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(255, 2048 * 255 / 4095, 0));
}

TEST(PnmRead, SixteenBitGrayHasItsOwnPath) {
  std::vector<uint8_t> file = Bytes("P5 2 1 65535\n");
  file.insert(file.end(), {0xAB, 0xCD, 0x00, 0xFF});
  {
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
    // The high bytes are 0xAB and 0x00, so the second pixel's low byte 0xFF is dropped and it
    // reads as black.
    EXPECT_EQ(bmp.GetRGB(0, 0), KvRGB(0xAB, 0xAB, 0xAB));
    EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(0, 0, 0));
    EXPECT_EQ(params.BitsPerSample, 16);
    EXPECT_EQ(params.SamplesPerPixel, 1);
  }
  {
    TKvBitmap bmp;
    TKvIOParams params;
    params.IsNativePixelFormat = true;
    ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
    // Native 16-bit gray keeps whole words in kv16g, so the 0x00FF that read as black above
    // survives intact.
    ASSERT_EQ(bmp.PixelFormat(), kv16g);
    EXPECT_EQ(bmp.GetWord(0, 0), 0xABCD);
    EXPECT_EQ(bmp.GetWord(1, 0), 0x00FF);
  }
}

TEST(PnmRead, CommentsAnywhereInTheHeaderAreTrimmedAndKept) {
  TKvBitmap bmp;
  TKvIOParams params;
  // This comment list is replaced by the read, not appended to: the expected result has no "old".
  params.Pxm.Comments = {"old"};
  // Comments may sit between any two header tokens, even between width and height. Spaces, tabs
  // and the CR around each one are trimmed, and "#third" with no space after the mark is still
  // kept.
  std::vector<uint8_t> file = Bytes("P5\n#  first \t\n2 # second\r\n1\n#third\n255\n");
  file.insert(file.end(), {1, 2});
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, bmp, params));
  EXPECT_EQ(params.Pxm.Comments, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(bmp.GetRGB(1, 0), KvRGB(2, 2, 2));
}

// Headers that cannot describe an image, and rasters that end early, fail the read; a header
// that fails allocates nothing.
TEST(PnmRead, BadInputSetsAbortingWithTheReason) {
  struct TCase {
    const char* Name;
    std::string File;
    // Only the two plain "short" cases allocate. They pass every header check and then run out of
    // tokens in row 2, after the bitmap already exists.
    bool Allocates;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"zero width", "P5 0 3 255\n", false, "invalid image size (0 x 3 pixels)"},
      {"negative size", "P632 358888888632!\n", false, "not a PNM file"},
      {"width not a number", "P5 x 3 255\n", false, "missing or invalid image size"},
      {"unknown magic", "P7 3 3 255\nabcdefghi", false, "not a PNM file"},
      {"maxval above 16 bits", "P6 1 1 70000\n123456", false,
       "unsupported maximum sample value 70000"},
      {"maxval zero", "P5 2 1 0\nab", false, "missing or invalid maximum sample value"},
      {"header only", "P6\n", false, "missing or invalid image size"},
      {"size beyond the data", "P6 30000 30000 255\nabc", false,
       "image data too short for 30000 x 30000 pixels"},
      {"raw gray short", "P5 4 2 255\nabcdefg", false, "image data too short for 4 x 2 pixels"},
      {"raw bitmap short", std::string("P4 16 2\n\xFF\xFF\xFF", 11), false,
       "image data too short for 16 x 2 pixels"},
      {"plain bitmap short", "P1 3 2\n0 1 0\n1 1", true, "truncated file (row 2 of 2 missing)"},
      {"plain gray short", "P2 2 2 255\n1 2 3 ", true, "truncated file (row 2 of 2 missing)"},
      {"largest sizes", "P6 2147483647 2147483647 65535\nabc", false,
       "image too large (2147483647 x 2147483647 pixels)"},
      {"largest plain sizes", "P3 2147483647 2147483647 255\n1 2 3", false,
       "image too large (2147483647 x 2147483647 pixels)"},
  };
  for (const TCase& c : cases) {
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    // The last argument receives the abort reason, which must match the expected text exactly.
    EXPECT_TRUE(kvtest::ReadBytes(ReadPxm, Bytes(c.File), bmp, params, false, &reason)) << c.Name;
    EXPECT_EQ(reason, c.Reason) << c.Name;
    // IsEmpty reveals whether the reader allocated a bitmap before it failed.
    EXPECT_EQ(!bmp.IsEmpty(), c.Allocates) << c.Name;
  }
}

// Headers declaring pages beyond the limits or beyond the bytes behind them are refused with
// the size gate's reason before anything is allocated, read directly and loaded as a file; a
// caller's lower limits apply the same way.
TEST(PnmRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // The header is followed by dataBytes filler bytes of '1'. Raw variants see bytes and plain
  // variants see digits, so each case is short or oversized only by its declared size.
  const auto file = [](const std::string& header, size_t dataBytes) {
    std::vector<uint8_t> f = Bytes(header);
    f.resize(f.size() + dataBytes, '1');
    return f;
  };
  const kvtest::TOversizeCase cases[] = {
      {"P4 65535 x 65535", file("P4 65535 65535\n", 3), "image too large (65535 x 65535 pixels)",
       65535},
      {"P5 65535 x 65535", file("P5 65535 65535 255\n", 100),
       "image too large (65535 x 65535 pixels)", 65535},
      {"P5 row wider than the limits", file("P5 1431655766 1 255\n", 44000),
       "image too large (1431655766 x 1 pixels)", 1431655766},
      {"P6 16-bit, one row of 20000", file("P6 20000 20000 65535\n", 120000),
       "image data too short for 20000 x 20000 pixels", 20000},
      {"P1 1000 x 1000 from 10 bytes", file("P1 1000 1000\n", 10),
       "image data too short for 1000 x 1000 pixels", 1000},
      {"P2 1000 x 1000 from 999,999 bytes", file("P2 1000 1000 255\n", 999999),
       "image data too short for 1000 x 1000 pixels", 1000},
  };
  for (const kvtest::TOversizeCase& c : cases)
    kvtest::ExpectRefusedBeforeAllocation(ReadPxm, c, "huge.pgm");

  // Lower limits of the caller: a complete 40 x 40 gray map (1600 pixels) is over 1000 pixels,
  // a 30 x 30 one within.
  const TKvPageLimitsOverride lower({1000, int64_t(1) << 20});
  kvtest::ExpectRefusedBeforeAllocation(
      ReadPxm,
      {"over lowered limits", file("P5 40 40 255\n", 1600), "image too large (40 x 40 pixels)", 40},
      "limited.pgm");
  TKvBitmap bmp;
  TKvIOParams params;
  EXPECT_FALSE(kvtest::ReadBytes(ReadPxm, file("P5 30 30 255\n", 900), bmp, params));
  EXPECT_EQ(bmp.Width(), 30);
}

TEST(PnmRead, FileWithPngContentIsNotSniffed) {
  TKvBitmap bmp;
  TKvIOParams params;
  // Bytes without a P magic are refused outright; the reader does not fall back to recognising
  // other formats by their content.
  EXPECT_TRUE(Read("\x89PNG\r\n\x1a\n", bmp, params));
}

// Damaged variants of valid files of every kind: the reader may refuse them but must stay
// within the bytes it has (the sanitizer build checks) and report any image it keeps at the
// header's size.
TEST(PnmRead, MutatedFilesAreHandledSafely) {
  // Plain variants are seeds as text. Raw variants get 24 pattern bytes, which is exactly the
  // 16-bit 2 x 2 colour raster (2 * 2 * 3 * 2). That is more than the P4 (6), P5 (12) and 8-bit P6
  // (18) rasters need.
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* text : {"P1\n# c\n5 3\n0 1 0 1 1\n1 0 1 0 0\n1 1 1 1 1\n",
                           "P2 3 2 15\n1 2 3\n4 5 15\n", "P3 2 1 255\n1 2 3 4 5 6\n"})
    seeds.push_back(Bytes(text));
  for (const char* head : {"P4 9 3\n", "P5 4 3 255\n", "P6 3 2 255\n", "P6 2 2 65535\n"}) {
    std::vector<uint8_t> f = Bytes(head);
    for (int i = 0; i < 24; ++i) f.push_back(kvtest::PatternByte(i, 1));
    seeds.push_back(f);
  }
  // The salt grows across every seed and mutation, so each mutation draws its position from a
  // different pattern value.
  int salt = 0;
  for (const std::vector<uint8_t>& seed : seeds) {
    for (int m = 0; m < 200; ++m, ++salt) {
      std::vector<uint8_t> f = seed;
      // Taking the value modulo the current size keeps the index inside the file. An index of 0
      // lets the truncation below leave an empty file.
      const size_t at = kvtest::PatternByte(m, salt) % f.size();
      // Four mutation kinds rotate: overwrite with a pattern byte, truncate at the position,
      // overwrite with a character the header tokenizer reacts to, or insert a byte.
      switch (m % 4) {
        case 0:
          f[at] = kvtest::PatternByte(at, m);
          break;
        case 1:
          f.resize(at);
          break;
        case 2:
          f[at] = uint8_t("0123456789 #\n-"[m % 15]);
          break;
        default:
          f.insert(f.begin() + std::ptrdiff_t(at), kvtest::PatternByte(m, 3));
          break;
      }
      TKvBitmap bmp;
      TKvIOParams params;
      const bool aborted = kvtest::ReadBytes(ReadPxm, f, bmp, params);
      // Refusal is allowed. When an image is kept, it must match the width and height the params
      // report.
      if (!aborted) {
        EXPECT_EQ(bmp.Width(), params.Width);
        EXPECT_EQ(bmp.Height(), params.Height);
      }
    }
  }
}

// --- Probe ---------------------------------------------------------------------------------

TEST(PnmProbe, AcceptsHeadersWithPositiveSizeAndRestoresPosition) {
  struct TCase {
    std::string Text;
    bool Expected;
  };
  const std::vector<TCase> cases = {
      {"P6 12 4 255\n", true},
      {"P1\n# c\n# d\n3 2\n", true},
      {"P4 0 2\n", false},
      {"P9 3 3\n", false},
      {"BM....", false},
      {"P5 3\n", false},
      {"  \n P3 1 1 255 0 0 0", true},
      {"", false},
  };
  for (const TCase& c : cases) {
    // The two leading bytes and the seek to 2 check that the probe starts at the current position
    // and returns there afterwards, even for the empty and rejected inputs.
    const std::vector<uint8_t> b = Bytes("xy" + c.Text);
    TKvMemoryStream s(b.data(), b.size());
    ASSERT_TRUE(s.Seek(2));
    EXPECT_EQ(ProbePxm(s), c.Expected) << c.Text;
    EXPECT_EQ(s.Position(), 2);
  }
}

// --- Writing -------------------------------------------------------------------------------

TEST(PnmWrite, BitmapRowsAreInvertedAndPadded) {
  TKvBitmap bmp(10, 2, kv1g);
  bmp.FillWith(1);          // all white
  bmp.SetBit(0, 1, false);  // one black pixel in row 1
  TKvIOParams params;
  const std::vector<uint8_t> out = Write(bmp, params);
  const std::string header = "P4 10 2\n";
  // Ten pixels need two bytes per row and there are two rows, so four raster bytes follow the
  // header. White set bits are written as zeros, and the black pixel at x = 0 of row 1 gives 0x80
  // as the third byte.
  ASSERT_EQ(out.size(), header.size() + 4);
  EXPECT_EQ(AsText(out).substr(0, header.size()), header);
  EXPECT_EQ(out[header.size()], 0x00);
  EXPECT_EQ(out[header.size() + 1], 0x00);
  EXPECT_EQ(out[header.size() + 2], 0x80);
  EXPECT_EQ(out[header.size() + 3], 0x00);
}

TEST(PnmWrite, GrayWithCommentsHeaderBytes) {
  // With one sample per pixel and 8 bits, the writer emits a gray map from this RGB image.
  TKvBitmap bmp(2, 1, kv24RGB);
  bmp.SetRGB(0, 0, KvRGB(100, 100, 100));
  bmp.SetRGB(1, 0, KvRGB(255, 0, 0));
  TKvIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.Pxm.Comments = {"first", "second"};
  const std::vector<uint8_t> out = Write(bmp, params);
  // Each comment follows "P5 " between newlines, which produces the empty line between the two
  // comments.
  const std::string header = "P5 \n# first\n\n# second\n2 1 255\n";
  ASSERT_EQ(out.size(), header.size() + 2);
  EXPECT_EQ(AsText(out).substr(0, header.size()), header);
  EXPECT_EQ(out[header.size()], 100);
  // Equal channels pass unchanged (100 stays 100), while pure red 255 gives 5355 / 100 = 53.
  EXPECT_EQ(out[header.size() + 1], 255 * 21 / 100);  // the gray rule
}

TEST(PnmWrite, VariantFollowsParamsAndFormat) {
  struct TCase {
    TKvPixFormat Format;
    int Bps, Spp;
    std::string Header;
  };
  // Here kv1g always gives P4 and kvRGB48 always gives 16-bit colour. kv16g gives P5 only when 16
  // bits are asked, and a depth of 5 falls back to 8-bit colour.
  const std::vector<TCase> cases = {
      {kv24RGB, 8, 3, "P6 1 1 255\n"}, {kv24RGB, 16, 3, "P6 1 1 65535\n"},
      {kv24RGB, 8, 1, "P5 1 1 255\n"}, {kv24RGB, 1, 1, "P4 1 1\n"},
      {kv24RGB, 5, 3, "P6 1 1 255\n"}, {kvRGB48, 8, 3, "P6 1 1 65535\n"},
      {kv1g, 8, 3, "P4 1 1\n"},        {kv24RGB, 16, 1, "P5 1 1 65535\n"},
      {kv16g, 8, 3, "P6 1 1 255\n"},   {kv16g, 16, 3, "P5 1 1 65535\n"},
  };
  for (const TCase& c : cases) {
    TKvBitmap bmp(1, 1, c.Format);
    bmp.FillWith(0);
    TKvIOParams params;
    params.BitsPerSample = c.Bps;
    params.SamplesPerPixel = c.Spp;
    // The flag is preset to true so that every variant must be seen to succeed by clearing it.
    bool aborting = true;
    const std::string out = AsText(Write(bmp, params, &aborting));
    EXPECT_FALSE(aborting);
    EXPECT_EQ(out.substr(0, c.Header.size()), c.Header)
        << KvPixFormatName(c.Format) << " " << c.Bps << "/" << c.Spp;
  }
}

TEST(PnmWrite, SixteenBitFromEightBitWidensBy257) {
  TKvBitmap bmp(1, 1, kv24RGB);
  bmp.SetRGB(0, 0, KvRGB(1, 128, 255));
  TKvIOParams params;
  params.BitsPerSample = 16;
  params.SamplesPerPixel = 3;
  const std::vector<uint8_t> out = Write(bmp, params);
  // The last six bytes are the single pixel's three big-endian 16-bit samples. Each 8-bit value v
  // is widened to v * 257, so the byte repeats: 1 becomes 0x0101 and 128 becomes 0x8080.
  const std::vector<uint8_t> tail(out.end() - 6, out.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x01, 0x01, 0x80, 0x80, 0xFF, 0xFF}));
}

// --- Round trips ---------------------------------------------------------------------------

namespace {

// Fill writes a repeatable pattern through each format's own setter: one bit, a word, three words
// or three bytes.
void Fill(TKvBitmap& bmp) {
  for (int y = 0; y < bmp.Height(); ++y) {
    for (int x = 0; x < bmp.Width(); ++x) {
      const uint8_t v = kvtest::PatternByte(x, y);
      switch (bmp.PixelFormat()) {
        case kv1g:
          bmp.SetBit(x, y, (v & 1) != 0);
          break;
        case kv16g:
          // v * 251 + x is at most 64005 + 63, so it fits a word and uses the high byte, which a
          // high-byte-only read would truncate.
          bmp.SetWord(x, y, uint16_t(v * 251 + x));
          break;
        case kvRGB48:
          // ~v is computed on the promoted int, so the cast gives 65535 - v, a value near the top
          // of the 16-bit range.
          bmp.SetRGB48(x, y, {uint16_t(v * 257 + 3), uint16_t(x * 1000 + y), uint16_t(~v)});
          break;
        default:
          bmp.SetRGB(x, y, KvRGB(v, kvtest::PatternByte(x, y, 1), kvtest::PatternByte(x, y, 2)));
      }
    }
  }
}

// Equal channels make the gray write lossless, so the gray case can read back pixel for pixel.
void MakeGray(TKvBitmap& bmp) {
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const uint8_t v = kvtest::PatternByte(x, y);
      bmp.SetRGB(x, y, KvRGB(v, v, v));
    }
}

}  // namespace

TEST(PnmRoundTrip, EveryWrittenVariantReadsBackExactly) {
  struct TCase {
    const char* Name;
    TKvPixFormat Format;
    int Bps, Spp;
    bool Gray, Native;
  };
  const std::vector<TCase> cases = {
      {"bits", kv1g, 1, 1, false, false},
      {"colour 8", kv24RGB, 8, 3, false, false},
      {"gray 8", kv24RGB, 8, 1, true, false},
      {"colour 16 from 8", kv24RGB, 16, 3, false, false},
      {"colour 48", kvRGB48, 16, 3, false, true},
      {"gray 16", kv16g, 16, 1, false, true},
  };
  for (const TCase& c : cases) {
    // Widths of 1 and 13 leave padding bits in P4 rows (13 bits use two bytes), while 64 fills
    // whole bytes.
    for (int width : {1, 13, 64}) {
      TKvBitmap src(width, 5, c.Format);
      Fill(src);
      if (c.Gray) MakeGray(src);
      TKvIOParams params;
      params.BitsPerSample = c.Bps;
      params.SamplesPerPixel = c.Spp;
      bool aborting = true;
      const std::vector<uint8_t> file = Write(src, params, &aborting);
      ASSERT_FALSE(aborting) << c.Name;
      TKvBitmap back;
      TKvIOParams readParams;
      // The native read keeps words for the 48-bit and 16-bit gray cases. The 8-bit source of
      // "colour 16 from 8" reads back through the high byte, which is the original value.
      readParams.IsNativePixelFormat = c.Native;
      ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, back, readParams)) << c.Name;
      EXPECT_TRUE(kvtest::SamePixels(src, back)) << c.Name << " width " << width;
      EXPECT_EQ(readParams.BitsPerSample, c.Bps) << c.Name;
      EXPECT_EQ(readParams.SamplesPerPixel, c.Spp) << c.Name;
    }
  }
}

TEST(PnmRoundTrip, OneBitAskedForAColourImageWritesItsBlackAndWhiteConversion) {
  TKvBitmap src(9, 2, kv24RGB);
  src.FillWith(clWhite);
  src.SetRGB(3, 1, KvRGB(0, 0, 0));
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  // Asking for 1 bit on an RGB image makes the writer convert it to black and white. The white
  // pixels read back as set bits and the black one stays clear.
  const std::vector<uint8_t> file = Write(src, params);
  TKvBitmap back;
  TKvIOParams readParams;
  ASSERT_FALSE(kvtest::ReadBytes(ReadPxm, file, back, readParams));
  ASSERT_EQ(back.PixelFormat(), kv1g);
  EXPECT_FALSE(back.GetBit(3, 1));
  EXPECT_TRUE(back.GetBit(2, 1));
  EXPECT_EQ(src.PixelFormat(), kv24RGB);  // the caller's image keeps its format
}

// --- Corpus --------------------------------------------------------------------------------

namespace {

// Loads a corpus file with the reader directly (the .pnm files carry an extension outside the
// format table, so the component would refuse them by name).
bool LoadCorpus(const std::string& path, TKvBitmap& bmp, TKvIOParams& params) {
  // LoadCorpus returns true on success, the reverse of ReadBytes.
  std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(path);
  bool aborting = false;
  // The progress record points at the local flag, which ReadPxm sets when it refuses the file.
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  ReadPxm(*s, bmp, params, false, progress);
  return !aborting;
}

}  // namespace

TEST(PnmCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int checked = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("pnm/")) {
    // Manifest verdicts: "n/a" entries are skipped, "must fail cleanly" ones must abort, "unknown"
    // ones need only finish the read, and "loads" ones must succeed and match any listed
    // reference.
    if (e.Expected == "n/a") continue;
    TKvBitmap bmp;
    TKvIOParams params;
    const bool loaded = LoadCorpus(kvtest::CorpusPath(e.Path), bmp, params);
    // The count includes the "unknown" entries, and the final check fails if the prefix matched no
    // manifest entries apart from "n/a".
    ++checked;
    if (e.Path == "pnm/pillow/courB08.pbm") {
      // A PNG file under a PBM name: formats are chosen by name, never by content, so the
      // PNM reader rightly refuses it.
      EXPECT_FALSE(loaded) << e.Path;
      continue;
    }
    if (e.Expected == "must fail cleanly") {
      EXPECT_FALSE(loaded) << e.Path;
      continue;
    }
    if (e.Expected != "loads") continue;  // "unknown": only no crash
    ASSERT_TRUE(loaded) << e.Path;
    EXPECT_GT(bmp.Width(), 0) << e.Path;
    if (e.ReferencePath.empty()) continue;
    const std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    ASSERT_TRUE(ref.has_value()) << e.ReferencePath;
    // The reference of hopper.pnm is a separate file (hopper.ppm) whose pixels differ from it in
    // one sample by 1; every other reference is the same picture exactly.
    const int tolerance = e.Path == "pnm/pillow/hopper.pnm" ? 1 : 0;
    // The decoded image is converted to RGBA and compared with the reference under the tolerance
    // chosen above.
    EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(bmp), *ref, tolerance), 0) << e.Path;
  }
  EXPECT_GT(checked, 0);
}

// The frame reads a .ppm corpus file by its name and a saved copy reads back the same.
TEST(PnmCorpus, LoadAndSaveThroughTheComponent) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  const std::string source = kvtest::CorpusPath("pnm/pillow/hopper_8bit.pgm");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kvpnm_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TKvIO io;
  io.LoadFromFile(source);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, kvftPXM);
  // The save and reload below succeed only if the component accepts the upper-case extension.
  const std::string out = (dir / "copy.PGM").string();
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting);
  TKvIO back;
  back.LoadFromFile(out);
  ASSERT_FALSE(back.Aborting);
  // The saved file keeps one sample per pixel because the load left the gray map's parameters in
  // io.Params, and the save uses them.
  EXPECT_EQ(back.Params.SamplesPerPixel, 1);  // still a gray map
  EXPECT_TRUE(kvtest::SamePixels(*io.TargetImage(), *back.TargetImage()));
  std::filesystem::remove_all(dir);
}
