// PNG codec: bit-exact round trips for every pixel format and option the writer has, the header
// and chunks it writes, the reader's transformations and parameters, damaged input, and the
// corpus (compared with a plain libpng decode of each file).
#include "io/codecs/png/kvpng.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/kvbitmap.h"
#include "image/kvconvert.h"
#include "io/codec_helpers.h"
#include "io/corpus.h"
#include "io/kvcodec.h"
#include "io/kvio.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace {

using kvtest::PatternByte;
using kvtest::SamePixels;

// Bundles a progress record with the state it reports into: Aborting and Reason point at this
// object's own fields, and Handler appends every percentage it is given. Because the record holds
// pointers to these fields and a lambda capturing this, a TProgress must be used where it was
// built and never copied or moved while rec is in use.
struct TProgress {
  bool aborting = false;
  std::string reason;
  std::vector<int> percents;
  TKvProgressRec rec;
  TProgress() {
    rec.Aborting = &aborting;
    rec.Reason = &reason;
    rec.Handler = [this](void*, int32_t p) { percents.push_back(p); };
  }
};

// Writes `image` as PNG into memory and returns the bytes. `params` is taken by reference because
// the writer may change it; OtherBitDepthsForOneSampleBecomeEight checks that BitsPerSample comes
// back as 8. When `aborted` is given, it receives the writer's Aborting flag.
std::vector<uint8_t> Encode(TKvBitmap& image, TKvIOParams& params, const TKvMask* mask = nullptr,
                            bool* aborted = nullptr) {
  TKvMemoryStream out;
  TProgress progress;
  WritePng(out, image, params, mask, progress.rec);
  if (aborted != nullptr) *aborted = progress.aborting;
  return out.TakeBytes();
}

// Reads `bytes`; returns whether the read succeeded.
bool Decode(const std::vector<uint8_t>& bytes, TKvBitmap& image, TKvIOParams& params,
            bool native = false) {
  // The native flag must be set before the read because the reader takes its pixel format from
  // params. ReadBytes returns true on failure, so its negation is the success this function
  // returns.
  params.IsNativePixelFormat = native;
  return !kvtest::ReadBytes(ReadPng, bytes, image, params);
}

// Reads a big-endian 32-bit value, as every PNG length and size field is stored. Example: bytes 00
// 00 2E 23 give 11811.
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct TChunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Splits a PNG file into its chunks without checking their CRCs. It starts at offset 8, just past
// the signature, and each chunk takes 12 bytes beyond its data: a 4-byte length, a 4-byte type,
// the data, then a 4-byte CRC. Example: IHDR with length 13 at offset 8 has its type at 12 and its
// data at 16 to 28, so the next chunk starts at 8 + 12 + 13 = 33. A truncated last chunk ends the
// walk rather than being returned.
std::vector<TChunk> Chunks(const std::vector<uint8_t>& file) {
  std::vector<TChunk> out;
  size_t p = 8;
  while (p + 12 <= file.size()) {
    const size_t length = Be32(&file[p]);
    if (p + 12 + length > file.size()) break;
    out.push_back(
        {std::string(file.begin() + long(p + 4), file.begin() + long(p + 8)),
         std::vector<uint8_t>(file.begin() + long(p + 8), file.begin() + long(p + 8 + length))});
    p += 12 + length;
  }
  return out;
}

// Returns a copy of the first chunk of `type` in file order, or nullopt when there is none.
std::optional<TChunk> FindChunk(const std::vector<uint8_t>& file, const std::string& type) {
  for (TChunk& c : Chunks(file))
    if (c.type == type) return c;
  return std::nullopt;
}

// Each field is -1 until a valid IHDR is found, so a file without a header fails every expectation
// on these fields.
struct THeader {
  int depth = -1, colorType = -1, interlace = -1;
};

// IHDR data are 13 bytes: width at 0 to 3, height at 4 to 7, bit depth at 8, colour type at 9,
// compression and filter methods at 10 and 11, and interlace method at 12. A missing or wrongly
// sized IHDR gives the all -1 header.
THeader HeaderOf(const std::vector<uint8_t>& file) {
  const auto ihdr = FindChunk(file, "IHDR");
  if (!ihdr || ihdr->data.size() != 13) return {};
  return {ihdr->data[8], ihdr->data[9], ihdr->data[12]};
}

// --- Source images ----------------------------------------------------------------------------

constexpr int kW = 19, kH = 11;  // odd sizes: partial bytes and Adam7 passes with gaps

// Each channel uses its own PatternByte salt, which gives far more than 256 colours.
// ManyColoursWithOneSampleAreQuantized relies on that.
void Noise24(TKvBitmap& b) {
  b.AllocateImage(kW, kH, kv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      b.SetRGB(x, y, KvRGB(PatternByte(x, y, 1), PatternByte(x, y, 2), PatternByte(x, y, 3)));
}

// At most 12 distinct colours (an exact palette).
void FewColors(TKvBitmap& b) {
  // k runs from 0 to 11, and each channel is a different linear function of k, so the 12 colours
  // are distinct. Example: k = 3 gives (60, 204, 51).
  b.AllocateImage(kW, kH, kv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int k = PatternByte(x, y) % 12;
      b.SetRGB(x, y, KvRGB(uint8_t(k * 20), uint8_t(255 - k * 17), uint8_t(k * 7 + 30)));
    }
}

// A 1-bit image whose bits are the low bit of PatternByte.
void Bits(TKvBitmap& b) {
  b.AllocateImage(kW, kH, kv1g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetBit(x, y, PatternByte(x, y) & 1);
}

void TwoColors(TKvBitmap& b, TKvRGB first, TKvRGB second) {
  // Uses the same low-bit pattern as Bits. MakeBlackWhite therefore lays out the same pixels as
  // Bits, only held in 24-bit RGB.
  b.AllocateImage(kW, kH, kv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetRGB(x, y, (PatternByte(x, y) & 1) ? second : first);
}

void Gray8(TKvBitmap& b) {
  b.AllocateImage(kW, kH, kv8g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetByte(x, y, PatternByte(x, y));
}

// The high byte and the low byte come from different salts, so a writer or reader that dropped or
// duplicated either byte would change the word.
void Gray16(TKvBitmap& b) {
  b.AllocateImage(kW, kH, kv16g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      b.SetWord(x, y, uint16_t(PatternByte(x, y) << 8 | PatternByte(x, y, 9)));
}

void GrayAsRgb(TKvBitmap& b) {
  // A gray image held as 24-bit RGB with equal channels. The writer has to detect that it is gray
  // before it can write one sample per pixel.
  b.AllocateImage(kW, kH, kv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t g = PatternByte(x, y);
      b.SetRGB(x, y, KvRGB(g, g, g));
    }
}

void Palette8(TKvBitmap& b) {
  // All 256 entries are distinct because red equals the index. The indexes therefore identify the
  // colours exactly, and a palette that is reordered or shortened shows up in the kv8p_native
  // case.
  b.AllocateImage(kW, kH, kv8p);
  for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, KvRGB(uint8_t(i), uint8_t(255 - i), 77));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetByte(x, y, PatternByte(x, y));
}

// Builds an 8-bit mask from PatternByte. In binary mode the low bit selects 0 or 255; otherwise
// the byte itself gives partial alpha levels.
TKvMask AlphaMask(int salt, bool binary) {
  TKvMask m(kW, kH, 8);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t v = PatternByte(x, y, salt);
      m.Set(x, y, binary ? (v & 1 ? 255 : 0) : v);
    }
  return m;
}

// The expected colour of every pixel of `b`.
std::vector<TKvRGB> Colors(TKvBitmap& b) {
  // Collects colours in row-major order, so two images compare equal only if their sizes match and
  // every position has the same colour, whatever their pixel formats.
  std::vector<TKvRGB> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.GetPixelRGB(x, y));
  return out;
}

// --- Round trips ------------------------------------------------------------------------------

struct TRoundTrip {
  const char* name;
  void (*make)(TKvBitmap&);
  // samples and bits go into the writer's params; depth and colorType below are the IHDR values
  // that the written file must show.
  int samples, bits;
  bool interlaced;
  int depth, colorType;  // expected header
  bool native;           // read back with the native pixel format
  TKvPixFormat readFormat;
};
// Lets gtest print the case name instead of raw bytes when a parameterized case fails.
void PrintTo(const TRoundTrip& c, std::ostream* os) {
  *os << c.name;
}

void MakeTwoColors(TKvBitmap& b) {
  // The second colour is not black, so this image cannot be written as 1-bit gray. The table
  // expects a 1-bit palette (colour type 3) for it.
  TwoColors(b, KvRGB(255, 255, 255), KvRGB(10, 20, 120));  // white first, dark blue second
}
void MakeBlackWhite(TKvBitmap& b) {
  TwoColors(b, KvRGB(255, 255, 255), KvRGB(0, 0, 0));
}

class PngRoundTrip : public ::testing::TestWithParam<TRoundTrip> {};

// Writes each source with the case's samples, bits and interlace, checks the header, reads it
// back, and compares the result with the source.
TEST_P(PngRoundTrip, IsBitExact) {
  const TRoundTrip& c = GetParam();
  TKvBitmap source;
  c.make(source);
  ASSERT_FALSE(source.IsEmpty());
  TKvIOParams params;
  params.SamplesPerPixel = c.samples;
  params.BitsPerSample = c.bits;
  params.Png.Interlaced = c.interlaced;
  // Starts at true so that the assertion below only passes if Encode stored a false from the
  // writer.
  bool aborted = true;
  const std::vector<uint8_t> file = Encode(source, params, nullptr, &aborted);
  ASSERT_FALSE(aborted);
  const THeader h = HeaderOf(file);
  EXPECT_EQ(h.depth, c.depth);
  EXPECT_EQ(h.colorType, c.colorType);
  EXPECT_EQ(h.interlace, c.interlaced ? 1 : 0);

  TKvIOParams back;
  TKvBitmap image;
  ASSERT_TRUE(Decode(file, image, back, c.native));
  // ASSERT, because the pixel comparisons below depend on the format read back.
  ASSERT_EQ(image.PixelFormat(), c.readFormat);
  EXPECT_EQ(back.Png.Interlaced, c.interlaced);
  EXPECT_EQ(back.BitsPerSample, c.depth);
  EXPECT_FALSE(image.HasAlphaPlane());
  // Raw pixels are compared only when the formats match. kv8p is left out here because palette
  // indexes can legitimately differ while the colours are the same; the colour check below covers
  // every case.
  if (image.PixelFormat() == source.PixelFormat() && image.PixelFormat() != kv8p) {
    EXPECT_TRUE(SamePixels(image, source));
  }
  EXPECT_EQ(Colors(image), Colors(source));
  // With a kv8p source read natively, the indexes themselves and all 256 entries of the palette
  // must survive the round trip.
  if (c.native && source.PixelFormat() == kv8p) {
    EXPECT_TRUE(SamePixels(image, source));  // the very indexes
    EXPECT_EQ(image.PaletteUsed, 256);
  }
}

// Each entry gives the name, the maker, samples and bits for the writer, interlace, the expected
// IHDR depth and colour type (0 gray, 2 RGB, 3 palette), the native-read flag, and the pixel
// format expected on reading. Example: two_colours writes 1-bit with colour type 3 because its
// colours are not black and white, and it reads back as kv24RGB because it is not read natively.
// black_white comes back as kv1g even without native.
#define KV_ROUND_TRIPS(suffix, interlaced)                                                      \
  TRoundTrip{"rgb" suffix, Noise24, 3, 8, interlaced, 8, 2, false, kv24RGB},                    \
      TRoundTrip{"one_bit" suffix, Bits, 1, 1, interlaced, 1, 0, false, kv1g},                  \
      TRoundTrip{"two_colours" suffix, MakeTwoColors, 1, 1, interlaced, 1, 3, false, kv24RGB},  \
      TRoundTrip{"black_white" suffix, MakeBlackWhite, 1, 1, interlaced, 1, 0, false, kv1g},    \
      TRoundTrip{"gray8_native" suffix, Gray8, 1, 8, interlaced, 8, 0, true, kv8g},             \
      TRoundTrip{"gray8" suffix, Gray8, 1, 8, interlaced, 8, 0, false, kv24RGB},                \
      TRoundTrip{"gray16_native" suffix, Gray16, 1, 16, interlaced, 16, 0, true, kv16g},        \
      TRoundTrip{"gray_rgb_as_16" suffix, GrayAsRgb, 1, 16, interlaced, 16, 0, false, kv24RGB}, \
      TRoundTrip{"palette" suffix, FewColors, 1, 8, interlaced, 8, 3, false, kv24RGB},          \
      TRoundTrip{"palette_native" suffix, FewColors, 1, 8, interlaced, 8, 3, true, kv8p},       \
      TRoundTrip{"kv8p_native" suffix, Palette8, 1, 8, interlaced, 8, 3, true, kv8p},           \
      TRoundTrip{"one_bit_as_rgb" suffix, Bits, 3, 8, interlaced, 8, 2, false, kv24RGB},        \
      TRoundTrip {                                                                              \
    "gray8_as_rgb" suffix, Gray8, 3, 8, interlaced, 8, 2, false, kv24RGB                        \
  }

// Produces every case twice, plain and with the "_interlaced" suffix. The lambda turns each case
// name into its gtest name.
INSTANTIATE_TEST_SUITE_P(Formats, PngRoundTrip,
                         ::testing::Values(KV_ROUND_TRIPS("", false),
                                           KV_ROUND_TRIPS("_interlaced", true)),
                         [](const auto& info) { return std::string(info.param.name); });

// When gray levels held in RGB are written at 16 bits, each 8-bit level v must become v * 257, so
// 0 maps to 0 and 255 maps to 65535. Example: 200 becomes 51400.
TEST(Png, SixteenBitGrayFromColourRowsSpansTheFullRange) {
  TKvBitmap source;
  GrayAsRgb(source);
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 16;
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(Encode(source, params), image, back, true));
  ASSERT_EQ(image.PixelFormat(), kv16g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(image.GetWord(x, y), source.GetRGB(x, y).Red * 257);
}

// Depths 2, 4 and 5 are all written at 8 bits, and the writer also rewrites the caller's
// BitsPerSample to 8.
TEST(Png, OtherBitDepthsForOneSampleBecomeEight) {
  TKvBitmap source;
  Gray8(source);
  for (int bits : {2, 4, 5}) {
    TKvIOParams params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = bits;
    const std::vector<uint8_t> file = Encode(source, params);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(HeaderOf(file).depth, 8);
  }
}

// A colour palette is always 8-bit here. The 16 left over from an earlier load must neither reach
// the header nor change the colours.
TEST(Png, ColourPaletteIsEightBitsEvenWhenSixteenWereLoaded) {
  TKvBitmap source;
  FewColors(source);
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 16;  // as left by loading a 16-bit gray file
  const std::vector<uint8_t> file = Encode(source, params);
  EXPECT_EQ(HeaderOf(file).colorType, 3);
  EXPECT_EQ(HeaderOf(file).depth, 8);
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_EQ(Colors(image), Colors(source));
}

// Entry i is set to gray level 255 - i. Because every entry is gray, the writer emits colour type
// 0 with the levels rather than the indexes, so a native read gives 255 - index at every pixel.
TEST(Png, GrayPaletteImageIsWrittenAsItsGrayLevels) {
  TKvBitmap source;
  Palette8(source);
  for (int i = 0; i < 256; ++i)
    source.SetPaletteEntry(i, KvRGB(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)));
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  const std::vector<uint8_t> file = Encode(source, params);
  EXPECT_EQ(HeaderOf(file).colorType, 0);
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(file, image, back, true));
  ASSERT_EQ(image.PixelFormat(), kv8g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(image.GetByte(x, y), 255 - source.GetByte(x, y));
}

// A mask with partial levels forces colour type 6, RGB with alpha. Reading back must give 4
// samples, unchanged colours, and an alpha plane equal to the mask, in both interlaced and plain
// layouts.
TEST(Png, AlphaBecomesRgbaAndComesBackAsTheAlphaPlane) {
  for (bool interlaced : {false, true}) {
    TKvBitmap source;
    Noise24(source);
    const TKvMask mask = AlphaMask(5, false);
    TKvIOParams params;
    params.Png.Interlaced = interlaced;
    const std::vector<uint8_t> file = Encode(source, params, &mask);
    EXPECT_EQ(HeaderOf(file).colorType, 6);
    TKvIOParams back;
    TKvBitmap image;
    ASSERT_TRUE(Decode(file, image, back));
    EXPECT_EQ(back.SamplesPerPixel, 4);
    EXPECT_TRUE(SamePixels(image, source));
    ASSERT_TRUE(image.HasAlphaPlane());
    EXPECT_FALSE(image.AlphaPlane()->AlphaIsOpaque);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(image.AlphaPlane()->GetByte(x, y), mask.Get(x, y));
  }
}

// A mask that is 255 everywhere carries no transparency, so the file is plain RGB and the read
// gives no alpha plane.
TEST(Png, OpaqueMaskGivesAnRgbFile) {
  TKvBitmap source;
  Noise24(source);
  TKvMask mask(kW, kH, 8);
  mask.Fill(255);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(source, params, &mask);
  EXPECT_EQ(HeaderOf(file).colorType, 2);
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_FALSE(image.HasAlphaPlane());
}

// Runs once with a 24-bit source and once with a kv8p source, each with a binary mask and one
// sample.
TEST(Png, TransparentPaletteKeepsColoursAndMarksEntryZero) {
  for (bool kv8pSource : {false, true}) {
    TKvBitmap source;
    FewColors(source);
    if (kv8pSource) source.ChangePixelFormat(kv8p);
    const TKvMask mask = AlphaMask(3, true);
    TKvIOParams params;
    params.SamplesPerPixel = 1;
    params.Png.Background = KvRGB(1, 2, 3);
    const std::vector<uint8_t> file = Encode(source, params, &mask);
    // Expected file: an 8-bit palette of 256 entries whose entry 0 is the background (1, 2, 3),
    // and a one-byte tRNS that makes only entry 0 transparent. Transparent pixels read back in the
    // background colour with alpha 0; the others keep their colour with alpha 255.
    EXPECT_EQ(HeaderOf(file).colorType, 3);
    EXPECT_EQ(HeaderOf(file).depth, 8);
    const auto plte = FindChunk(file, "PLTE");
    ASSERT_TRUE(plte);
    EXPECT_EQ(plte->data.size(), 256u * 3);
    EXPECT_EQ(std::vector<uint8_t>(plte->data.begin(), plte->data.begin() + 3),
              (std::vector<uint8_t>{1, 2, 3}));
    const auto trns = FindChunk(file, "tRNS");
    ASSERT_TRUE(trns);
    EXPECT_EQ(trns->data, std::vector<uint8_t>{0});

    TKvBitmap image;
    TKvIOParams back;
    ASSERT_TRUE(Decode(file, image, back));
    ASSERT_EQ(image.PixelFormat(), kv24RGB);
    ASSERT_TRUE(image.HasAlphaPlane());
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool opaque = mask.Get(x, y) == 255;
        ASSERT_EQ(image.AlphaPlane()->GetByte(x, y), opaque ? 255 : 0);
        ASSERT_EQ(image.GetRGB(x, y), opaque ? source.GetPixelRGB(x, y) : KvRGB(1, 2, 3))
            << x << "," << y << " kv8p " << kv8pSource;
      }
  }
}

// Noise24 has more colours than a palette holds, so one sample forces a quantized 256-entry
// palette. Only the palette size and the colour count are checked, because quantized colours are
// approximate.
TEST(Png, ManyColoursWithOneSampleAreQuantized) {
  TKvBitmap source;
  Noise24(source);  // more than 256 colours
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  const std::vector<uint8_t> file = Encode(source, params);
  EXPECT_EQ(HeaderOf(file).colorType, 3);
  const auto plte = FindChunk(file, "PLTE");
  ASSERT_TRUE(plte);
  EXPECT_EQ(plte->data.size(), 256u * 3);
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_EQ(image.Width(), kW);
  EXPECT_EQ(back.ColorMapCount, 256);
}

// A CMYK image is converted to RGB for writing. `expected` applies the same conversion to a
// separate copy, so the decoded pixels must match it exactly while `cmyk` itself stays CMYK.
TEST(Png, OtherPixelFormatsAreWrittenAsColour) {
  TKvBitmap rgb;
  Noise24(rgb);
  TKvBitmap cmyk;
  cmyk.CopyFrom(rgb);
  cmyk.ChangePixelFormat(kvCMYK);
  TKvBitmap expected;
  expected.CopyFrom(cmyk);
  expected.ChangePixelFormat(kv24RGB);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(cmyk, params);
  EXPECT_EQ(cmyk.PixelFormat(), kvCMYK);  // the caller's image is left alone
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_TRUE(SamePixels(image, expected));
}

// Every pairing of filter settings 0 to 2 with compression levels 0, 5 and 9 must decode to the
// exact source pixels.
TEST(Png, FiltersAndCompressionLevelsStayLossless) {
  TKvBitmap source;
  Noise24(source);
  for (uint8_t filter : {0, 1, 2})
    for (int level : {0, 5, 9}) {
      TKvIOParams params;
      params.Png.Filter = filter;
      params.Png.Compression = level;
      TKvBitmap image;
      TKvIOParams back;
      ASSERT_TRUE(Decode(Encode(source, params), image, back));
      EXPECT_TRUE(SamePixels(image, source)) << int(filter) << " " << level;
    }
}

// The filter byte of every row of a non-interlaced file's image data.
std::vector<int> FilterBytes(const std::vector<uint8_t>& file, size_t rowBytes, int rows) {
  // Concatenates all IDAT data and inflates it into a buffer of (rowBytes + 1) * rows bytes,
  // because each row is preceded by one filter-type byte. Example: 19 RGB pixels give rowBytes 57,
  // so row y's filter byte is at 58 * y. Any inflate result other than Z_OK, including data too
  // large for the buffer, gives an empty vector. The layout only holds for non-interlaced files.
  std::vector<uint8_t> packed;
  for (const TChunk& c : Chunks(file))
    if (c.type == "IDAT") packed.insert(packed.end(), c.data.begin(), c.data.end());
  std::vector<uint8_t> raw((rowBytes + 1) * size_t(rows));
  uLongf size = uLongf(raw.size());
  if (uncompress(raw.data(), &size, packed.data(), uLong(packed.size())) != Z_OK) return {};
  std::vector<int> out;
  for (int y = 0; y < rows; ++y) out.push_back(raw[(rowBytes + 1) * size_t(y)]);
  return out;
}

// With default params the writer produces 8-bit RGB, no interlace, filter type 0 on every row, and
// compression level 5.
TEST(Png, DefaultWriteIsRgbLevelFiveUnfilteredNotInterlaced) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(source, params);
  const THeader h = HeaderOf(file);
  EXPECT_EQ(h.depth, 8);
  EXPECT_EQ(h.colorType, 2);
  EXPECT_EQ(h.interlace, 0);
  EXPECT_EQ(FilterBytes(file, kW * 3, kH), std::vector<int>(kH, 0));
  // zlib header: compression levels 2 to 5 are flagged as "fast" (FLEVEL 1).
  const auto idat = FindChunk(file, "IDAT");
  ASSERT_TRUE(idat);
  EXPECT_EQ(idat->data[1] >> 6, 1);

  // Setting Filter to 1 gives PNG filter type 1 (Sub) on every row, while setting it to 2 gives
  // type 4 (Paeth), not type 2. Together they show that Filter is not the raw PNG filter type.
  params.Png.Filter = 1;
  EXPECT_EQ(FilterBytes(Encode(source, params), kW * 3, kH), std::vector<int>(kH, 1));
  params.Png.Filter = 2;
  EXPECT_EQ(FilterBytes(Encode(source, params), kW * 3, kH), std::vector<int>(kH, 4));
}

// pHYs stores pixels per metre, which is dpi / 0.0254 rounded. Examples: 300 gives 11811.02,
// stored as 11811; 72 gives 2834.6, stored as 2835; 150 gives 5905.5, stored as 5906. A dpi of 0
// writes zeros, and the reader turns those into 300.
TEST(Png, PhysicalSizeInPixelsPerMetre) {
  TKvBitmap source;
  Noise24(source);
  struct TCase {
    int dpiX, dpiY;
    uint32_t ppmX, ppmY;
    int backX, backY;
  };
  for (const TCase& c : {TCase{300, 300, 11811, 11811, 300, 300},
                         TCase{72, 150, 2835, 5906, 72, 150}, TCase{0, 0, 0, 0, 300, 300}}) {
    TKvIOParams params;
    params.SetDpiX(c.dpiX);
    params.SetDpiY(c.dpiY);
    const std::vector<uint8_t> file = Encode(source, params);
    const auto phys = FindChunk(file, "pHYs");
    ASSERT_TRUE(phys);
    EXPECT_EQ(Be32(&phys->data[0]), c.ppmX);
    EXPECT_EQ(Be32(&phys->data[4]), c.ppmY);
    EXPECT_EQ(phys->data[8], 1);  // metre
    TKvIOParams back;
    TKvBitmap image;
    ASSERT_TRUE(Decode(file, image, back));
    EXPECT_EQ(back.DpiX(), c.backX);
    EXPECT_EQ(back.DpiY(), c.backY);
  }
}

// A colour profile of the system's (Ghostscript's), or nothing when it is not installed.
std::vector<uint8_t> SystemProfile(const char* name) {
  // The path is fixed. A missing file leaves the stream failed, so the two iterators compare equal
  // and the result is empty.
  std::ifstream f(std::string("/usr/share/color/icc/ghostscript/") + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The profile a page was loaded with goes back into the file when it fits the written colours.
TEST(Png, ColourProfileIsCarriedWhenItFitsTheColours) {
  // Covers a matching RGB profile and a matching gray profile, both kept, and a gray image with an
  // RGB profile and an RGB image with a CMYK profile, both dropped.
  const struct {
    TKvPixFormat Format;
    const char* Profile;
    bool Kept;
  } cases[] = {{kv24RGB, "srgb.icc", true},
               {kv8g, "sgray.icc", true},
               {kv8g, "srgb.icc", false},
               {kv24RGB, "default_cmyk.icc", false}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> profile = SystemProfile(c.Profile);
    // GTEST_SKIP leaves the whole test as soon as any one profile is missing, so no case runs
    // partially.
    if (profile.empty()) GTEST_SKIP() << "Ghostscript's colour profiles are not installed";
    TKvBitmap source;
    ASSERT_TRUE(source.AllocateImage(16, 8, c.Format));
    source.FillWith(200);
    TKvIOParams params;
    // The sample count matches the pixel format, so the written colour space is RGB or gray as
    // intended. The profile is only kept when it fits that colour space.
    params.SamplesPerPixel = c.Format == kv8g ? 1 : 3;
    params.InputICC.Data = profile;
    const std::vector<uint8_t> file = Encode(source, params);
    EXPECT_EQ(bool(FindChunk(file, "iCCP")), c.Kept) << c.Profile;
    TKvIOParams back;
    TKvBitmap image;
    ASSERT_TRUE(Decode(file, image, back));
    EXPECT_EQ(back.InputICC.Data == profile, c.Kept) << c.Profile;
  }
}

TEST(Png, FileWithoutPhysicalSizeReadsAsDefaultResolution) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  std::vector<uint8_t> file = Encode(source, params);
  // Drop the pHYs chunk.
  const auto at = std::search(file.begin(), file.end(), "pHYs", "pHYs" + 4);
  ASSERT_NE(at, file.end());
  file.erase(at - 4, at + 4 + 9 + 4);
  ASSERT_FALSE(FindChunk(file, "pHYs"));
  TKvIOParams back;
  // The 55 must be overwritten: a file without pHYs resets the resolution to 300 rather than
  // leaving the caller's value.
  back.SetDpiX(55);
  TKvBitmap image;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_EQ(back.DpiX(), 300);
  EXPECT_EQ(back.DpiY(), 300);
}

TEST(Png, TextChunksInOrder) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  // The empty key is dropped, and "Extra" has no matching value. Only Title and Author reach the
  // file, in their given order.
  params.Png.TextKeys = {"Title", "Author", "", "Extra"};
  params.Png.TextValues = {"A page", "Someone", "dropped: empty key"};
  const std::vector<uint8_t> file = Encode(source, params);
  int texts = 0;
  for (const TChunk& c : Chunks(file)) texts += c.type == "tEXt";
  EXPECT_EQ(texts, 2);
  TKvIOParams back;
  TKvBitmap image;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_EQ(back.Png.TextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(back.Png.TextValues, (std::vector<std::string>{"A page", "Someone"}));
}

// In an 8-bit RGB file, bKGD holds three 16-bit big-endian samples, so (10, 20, 30) is stored as
// 0,10, 0,20, 0,30. The reader turns it back into the colour.
TEST(Png, BackgroundChunkAtTheImagesDepth) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  params.Png.Background = KvRGB(10, 20, 30);
  std::vector<uint8_t> file = Encode(source, params);
  const auto bkgd = FindChunk(file, "bKGD");
  ASSERT_TRUE(bkgd);
  EXPECT_EQ(bkgd->data, (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
  TKvIOParams back;
  TKvBitmap image;
  ASSERT_TRUE(Decode(file, image, back));
  EXPECT_EQ(back.Png.Background, KvRGB(10, 20, 30));

  // Gray files: the gray level; palette files: the entry.
  Gray8(source);
  // `params` and `back` are reused. The gray file's bKGD holds the level, and the palette file's
  // bKGD holds an entry index; both must read back as the original colour.
  params.SamplesPerPixel = 1;
  params.Png.Background = KvRGB(90, 90, 90);
  ASSERT_TRUE(Decode(Encode(source, params), image, back));
  EXPECT_EQ(back.Png.Background, KvRGB(90, 90, 90));
  FewColors(source);
  params.Png.Background = source.GetRGB(0, 0);
  ASSERT_TRUE(Decode(Encode(source, params), image, back));
  EXPECT_EQ(back.Png.Background, source.GetRGB(0, 0));
}

// Reading a palette file natively must fill the size, sample and depth fields, and a colour map
// that agrees with the PLTE chunk and with the image's own palette.
TEST(Png, ReaderParametersOfAPaletteFile) {
  TKvBitmap source;
  FewColors(source);
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  const std::vector<uint8_t> file = Encode(source, params);
  TKvIOParams back;
  TKvBitmap image;
  ASSERT_TRUE(Decode(file, image, back, true));
  EXPECT_EQ(back.SamplesPerPixel, 1);
  EXPECT_EQ(back.BitsPerSample, 8);
  EXPECT_EQ(back.Width, kW);
  EXPECT_EQ(back.StoredHeight, kH);
  // PLTE has 3 bytes per entry, so ColorMapCount must equal its data size / 3.
  ASSERT_EQ(back.ColorMapCount, int(FindChunk(file, "PLTE")->data.size() / 3));
  for (int i = 0; i < image.PaletteLength() && i < back.ColorMapCount; ++i)
    EXPECT_EQ(image.GetPaletteEntry(i), back.ColorMap[size_t(i)]);
  // A later RGB read frees the colour map.
  Noise24(source);
  // Reading an RGB file into the same `back` must clear the colour map left by the palette read
  // and set 3 samples.
  TKvIOParams rgb;
  ASSERT_TRUE(Decode(Encode(source, rgb), image, back));
  EXPECT_EQ(back.ColorMapCount, 0);
  EXPECT_EQ(back.SamplesPerPixel, 3);
}

// A non-native read of 16-bit gray yields kv24RGB holding only the high byte of each word.
// Example: 0xABCD reads as red 0xAB.
TEST(Png, SixteenBitGrayWithoutNativeKeepsTheHighBytes) {
  TKvBitmap source;
  Gray16(source);
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 16;
  TKvBitmap image;
  TKvIOParams back;
  ASSERT_TRUE(Decode(Encode(source, params), image, back));
  ASSERT_EQ(image.PixelFormat(), kv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(image.GetRGB(x, y).Red, source.GetWord(x, y) >> 8);
}

// ProbePng must recognise the signature without consuming the stream, leaving the position at 0.
// It must reject other content and a stream of only 5 bytes, which is too short to hold a
// signature.
TEST(Png, ProbeLooksAtTheSignature) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(source, params);
  TKvMemoryStream good(file.data(), file.size());
  EXPECT_TRUE(ProbePng(good));
  EXPECT_EQ(good.Position(), 0);
  const std::vector<uint8_t> other = kvtest::Bytes("GIF89a....");
  TKvMemoryStream bad(other.data(), other.size());
  EXPECT_FALSE(ProbePng(bad));
  TKvMemoryStream tiny(file.data(), 5);
  EXPECT_FALSE(ProbePng(tiny));
}

// The file with the data of its (only) IDAT chunk replaced by `data`, length and checksum
// made right.
std::vector<uint8_t> WithImageData(const std::vector<uint8_t>& file, std::vector<uint8_t> data) {
  // Replaces the first IDAT chunk and keeps everything before and after it. The CRC is computed
  // over the type and the new data, as PNG requires, and the tail resumes at at + 12 + oldLength,
  // just past the old chunk's CRC.
  const uint8_t tag[4] = {'I', 'D', 'A', 'T'};
  const auto type = std::search(file.begin(), file.end(), tag, tag + 4);
  const size_t at = size_t(type - file.begin()) - 4;  // the chunk's length field
  const size_t oldLength = Be32(&file[at]);
  std::vector<uint8_t> chunk(type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, chunk.data(), uInt(chunk.size())));
  std::vector<uint8_t> out(file.begin(), file.begin() + long(at));
  const uint32_t n = uint32_t(data.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(crc >> shift));
  out.insert(out.end(), file.begin() + long(at + 12 + oldLength), file.end());
  return out;
}

// Each damaged variant of a valid file must set Aborting with exactly the given reason text.
TEST(Png, DamagedInputSetsAbortingWithTheReason) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  // With level 0 the deflate stream is made of stored blocks, so a prefix of it still inflates to
  // whole rows. The reader then reaches its "not enough image data" error rather than a deflate
  // error.
  params.Png.Compression = 0;  // stored blocks: cut deflate data still give whole rows
  const std::vector<uint8_t> file = Encode(source, params);
  const uint8_t tag[4] = {'I', 'D', 'A', 'T'};
  // dataAt is the first byte of the IDAT data, 4 bytes past the type field.
  const size_t dataAt =
      size_t(std::search(file.begin(), file.end(), tag, tag + 4) - file.begin()) + 4;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string Reason;
  };
  // Removing 12 bytes removes exactly the IEND chunk, since it has no data. Removing 40 bytes also
  // cuts into the end of IDAT. The last case keeps only the first 300 bytes of image data and
  // gives them a valid length and CRC.
  std::vector<TCase> cases = {
      {"empty", {}, "not a PNG file"},
      {"text", kvtest::Bytes("not a png at all"), "not a PNG file"},
      {"signature only", std::vector<uint8_t>(file.begin(), file.begin() + 8),
       "truncated file (header incomplete)"},
      {"image data cut", std::vector<uint8_t>(file.begin(), file.end() - 40),
       "truncated file (IDAT chunk incomplete)"},
      {"end chunk missing", std::vector<uint8_t>(file.begin(), file.end() - 12),
       "truncated file (end of the file missing)"},
      {"deflate data end early",
       WithImageData(file, std::vector<uint8_t>(file.begin() + long(dataAt),
                                                file.begin() + long(dataAt) + 300)),
       "PNG: Not enough image data"},
  };
  std::vector<uint8_t> badCrc = file;
  // The IHDR length is at 8, its type at 12 and its data at 16 to 28, so its CRC occupies bytes 29
  // to 32.
  badCrc[29] ^= 0xFF;  // the IHDR checksum
  cases.push_back({"header checksum", badCrc, "PNG: IHDR: CRC error"});
  std::vector<uint8_t> badDepth = file;
  // IHDR data byte 8 is file byte 24. The CRC is then recomputed over the 17 bytes of type and
  // data starting at 12, so only the invalid depth can cause the failure.
  badDepth[24] = 3;  // bit depth 3, checksum made right
  const uint32_t crc = uint32_t(crc32(0, badDepth.data() + 12, 17));
  for (int i = 0; i < 4; ++i) badDepth[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  cases.push_back({"bit depth", badDepth, "PNG: Invalid IHDR data (Invalid bit depth in IHDR)"});
  for (const TCase& c : cases) {
    TKvMemoryStream in(c.File.data(), c.File.size());
    TKvBitmap image;
    TKvIOParams back;
    TProgress progress;
    ReadPng(in, image, back, false, progress.rec);
    EXPECT_TRUE(progress.aborting) << c.Name;
    EXPECT_EQ(progress.reason, c.Reason) << c.Name;
  }
}

// A file with one more chunk, `body` under `type`, inserted right behind IHDR; the chunk's
// checksum is right unless `breakCrc`.
std::vector<uint8_t> WithChunkAfterHeader(const std::vector<uint8_t>& file, const char* type,
                                          const std::vector<uint8_t>& body, bool breakCrc) {
  // Builds a length, type, body and CRC chunk and inserts it at offset 33, which is 8 bytes of
  // signature plus 12 + 13 for IHDR. breakCrc flips the lowest CRC bit, so the chunk is intact but
  // its checksum is wrong.
  const uint32_t n = uint32_t(body.size());
  std::vector<uint8_t> chunk = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), body.begin(), body.end());
  uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
  if (breakCrc) crc ^= 1;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(crc >> shift));
  std::vector<uint8_t> out = file;
  const size_t afterHeader = 8 + 12 + 13;
  out.insert(out.begin() + long(afterHeader), chunk.begin(), chunk.end());
  return out;
}

// Compressed chunk data name their method, and only method 0 exists: a file that declares
// another one is refused, whether its checksum is right or not (the library alone would drop
// the chunk and load the file). Method 0 with a wrong checksum is only a damaged extra chunk.
TEST(Png, UnknownCompressionMethodOfACompressedChunkFails) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(source, params);
  const std::vector<uint8_t> deflated = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Each chunk body is the case's head followed by the same compressed bytes. Only the method
  // bytes differ between cases.
  auto body = [&](const std::string& head) {
    std::vector<uint8_t> b(head.begin(), head.end());
    b.insert(b.end(), deflated.begin(), deflated.end());
    return b;
  };
  using namespace std::string_literals;
  // For iTXt the head is: keyword, terminator, compression flag, compression method, and empty
  // language and translated-keyword fields. A flag of 0 means the text is not compressed, so a
  // method of 2 is ignored in that case.
  struct TCase {
    const char* type;
    std::string head;  // keyword, terminator and method bytes
    bool breakCrc;
    bool loads;
  } cases[] = {
      {"iCCP", "Profile\0\1"s, false, false},      {"iCCP", "Profile\0\1"s, true, false},
      {"iCCP", "Profile\0\0"s, true, true},        {"zTXt", "Comment\0\x7F"s, false, false},
      {"zTXt", "Comment\0\0"s, false, true},       {"iTXt", "Comment\0\1\2\0\0"s, false, false},
      {"iTXt", "Comment\0\0\2\0\0"s, false, true},  // not compressed: the method is unused
      {"iTXt", "Comment\0\1\0\0\0"s, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    TKvIOParams back;
    TKvBitmap image;
    const auto bytes = WithChunkAfterHeader(file, c.type, body(c.head), c.breakCrc);
    // Each case must give the same outcome from a full read and from a header-only read, the
    // latter being ReadBytes with true and reporting failure as true.
    EXPECT_EQ(Decode(bytes, image, back), c.loads);
    TKvIOParams preview;
    EXPECT_EQ(!kvtest::ReadBytes(ReadPng, bytes, image, preview, true), c.loads);
  }
}

// Image data are deflate data, which expand 1032 times at most: a header declaring more pixels
// than its data can inflate to is refused before anything is allocated; the header alone
// still previews. A flat page, the best case of deflate, loads.
TEST(Png, HeaderLargerThanItsDataCanHoldFails) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  std::vector<uint8_t> file = Encode(source, params);
  // 3000 x 3000 RGB pixels are 27,000,000 bytes. Width and height are stored at file offsets 16
  // and 20.
  constexpr uint32_t kDeclared = 3000;  // 27 MB of pixels from well under 1 KB of data
  for (const size_t at : {size_t(16), size_t(20)})
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(kDeclared >> (24 - 8 * i));
  // Recomputing the IHDR CRC ensures that the size alone causes the refusal.
  const uint32_t crc = uint32_t(crc32(0, file.data() + 12, 17));
  for (int i = 0; i < 4; ++i) file[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  TKvBitmap image;
  TKvIOParams back;
  EXPECT_FALSE(Decode(file, image, back));
  // The failed read must leave the image unallocated, while the header-only read succeeds and
  // reports the declared width.
  EXPECT_TRUE(image.IsEmpty());
  TKvIOParams preview;
  EXPECT_FALSE(kvtest::ReadBytes(ReadPng, file, image, preview, true));
  EXPECT_EQ(preview.Width, int(kDeclared));

  TKvBitmap flat;
  // 2000 x 1000 of a single colour compresses to very little at level 9, so a limit on the
  // expansion ratio must still admit it.
  ASSERT_TRUE(flat.AllocateImage(2000, 1000, kv24RGB));
  flat.FillWith(255);
  TKvIOParams flatParams;
  flatParams.Png.Compression = 9;
  const std::vector<uint8_t> flatFile = Encode(flat, flatParams);
  TKvBitmap flatBack;
  TKvIOParams flatBackParams;
  EXPECT_TRUE(Decode(flatFile, flatBack, flatBackParams));
  EXPECT_EQ(flatBack.Width(), 2000);
}

// A PNG file made by hand: signature, IHDR declaring `width` x `height` at `depth` bits of
// colour type `type`, one IDAT holding `raw` deflated, and IEND.
std::vector<uint8_t> HandMadePng(uint32_t width, uint32_t height, int depth, int type,
                                 const std::vector<uint8_t>& raw) {
  // Starts with the eight-byte PNG signature. The chunk lambda appends each chunk with its length,
  // type, body and a CRC computed over type and body.
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&file](const char* tag, const std::vector<uint8_t>& body) {
    const uint32_t n = uint32_t(body.size());
    file.insert(file.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    std::vector<uint8_t> typed(tag, tag + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    const uint32_t crc = uint32_t(crc32(0, typed.data(), uInt(typed.size())));
    file.insert(file.end(), typed.begin(), typed.end());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(crc >> shift));
  };
  std::vector<uint8_t> ihdr;
  for (const uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
  // Writes depth and colour type, followed by compression method, filter method and interlace all
  // set to 0.
  ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(type), 0, 0, 0});
  chunk("IHDR", ihdr);
  // compressBound gives room for the worst case. The buffer is then trimmed to the size compress
  // reports.
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  compress(packed.data(), &packedSize, raw.data(), uLong(raw.size()));
  packed.resize(packedSize);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return file;
}

// Headers declaring pages beyond the limits or beyond what their image data can inflate to are
// refused with the size gate's reason before anything is allocated, read directly and loaded as
// a file; the header alone still previews.
TEST(Png, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // These 64 bytes are the entire image data of every file. Whatever the declared size, the IDAT
  // inflates to only 64 bytes.
  const std::vector<uint8_t> row(64, 0);  // a few filter bytes and zero samples
  // Each case gives a name, the file, the exact reason expected, and the declared width. The first
  // two exceed the size limits, and the other three are within them but declare far more pixels
  // than 64 bytes can hold.
  const kvtest::TOversizeCase cases[] = {
      {"RGB 65535 x 65535", HandMadePng(65535, 65535, 8, PNG_COLOR_TYPE_RGB, row),
       "image too large (65535 x 65535 pixels)", 65535},
      {"gray 1000000 x 1000000", HandMadePng(1000000, 1000000, 8, PNG_COLOR_TYPE_GRAY, row),
       "image too large (1000000 x 1000000 pixels)", 1000000},
      {"gray 20000 x 20000", HandMadePng(20000, 20000, 8, PNG_COLOR_TYPE_GRAY, row),
       "image data too short for 20000 x 20000 pixels", 20000},
      {"1-bit 1000000 x 1000", HandMadePng(1000000, 1000, 1, PNG_COLOR_TYPE_GRAY, row),
       "image data too short for 1000000 x 1000 pixels", 1000000},
      {"RGBA 16-bit 10000 x 10000", HandMadePng(10000, 10000, 16, PNG_COLOR_TYPE_RGB_ALPHA, row),
       "image data too short for 10000 x 10000 pixels", 10000},
  };
  for (const kvtest::TOversizeCase& c : cases)
    kvtest::ExpectRefusedBeforeAllocation(ReadPng, c, "huge.png");
}

// A chunk declaring more bytes than the file has left fails the read before the library
// allocates the declared length (here 1 GiB for a text chunk of a file of a few hundred bytes).
TEST(Png, ChunkLongerThanTheDataFails) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  const std::vector<uint8_t> file = Encode(source, params);
  std::vector<uint8_t> bytes =
      WithChunkAfterHeader(file, "zTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0}, false);
  // Offset 33 is the length field of the chunk inserted after IHDR. Setting its top byte to 0x40
  // turns the 9-byte length into 0x40000009 while the bytes that follow stay unchanged.
  constexpr size_t kLengthAt = 8 + 12 + 13;
  bytes[kLengthAt] = 0x40;  // 0x40000009 bytes
  TKvBitmap image;
  TKvIOParams back;
  EXPECT_FALSE(Decode(bytes, image, back));
  TKvIOParams preview;
  // ReadBytes returns true on failure, so the header-only read fails as well.
  EXPECT_TRUE(kvtest::ReadBytes(ReadPng, bytes, image, preview, true));
}

// A 1-bit image 1000001 pixels wide is refused by the library when it writes IHDR. WritePng must
// then throw EInvalidGraphic with a fixed message and leave the library's own text in
// progress.reason.
TEST(Png, LibraryRefusalRaisesInvalidGraphic) {
  TKvBitmap wide;
  ASSERT_TRUE(wide.AllocateImage(1000001, 1, kv1g));  // beyond the library's width limit
  wide.FillWith(0);
  TKvIOParams params;
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 1;
  TKvMemoryStream out;
  TProgress progress;
  try {
    WritePng(out, wide, params, nullptr, progress.rec);
    // Reaching this line means no exception was thrown, which is itself the failure.
    FAIL() << "no exception";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Error on creating PNG");
  }
  EXPECT_EQ(progress.reason, "PNG: Invalid IHDR data (Image width exceeds user limit in IHDR)");
}

// With interlacing, writing and reading each report progress across all passes: the percentages
// must never go down and must end at 100. The read reuses the write's params.
TEST(Png, ProgressCountsEveryPass) {
  TKvBitmap source;
  Noise24(source);
  TKvIOParams params;
  params.Png.Interlaced = true;
  TKvMemoryStream out;
  TProgress wp;
  WritePng(out, source, params, nullptr, wp.rec);
  ASSERT_FALSE(wp.percents.empty());
  EXPECT_EQ(wp.percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(wp.percents.begin(), wp.percents.end()));
  TProgress rp;
  TKvMemoryStream in(out.Bytes().data(), out.Bytes().size());
  TKvBitmap image;
  ReadPng(in, image, params, false, rp.rec);
  ASSERT_FALSE(rp.percents.empty());
  EXPECT_EQ(rp.percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(rp.percents.begin(), rp.percents.end()));
}

// Saves through the TKvIO component and loads back. The name ends in ".PNG" in upper case, and the
// loader must still report kvftPNG.
TEST(Png, SaveAndLoadThroughTheComponentKeepsAlpha) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kvpng_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TKvIO io;
  TKvBitmap& image = *io.TargetImage();
  Noise24(image);
  TKvBitmap* alpha = image.AlphaPlane();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) alpha->SetByte(x, y, uint8_t(x * 10));
  const std::string name = (dir / "page.PNG").string();
  io.SaveToFile(name);
  EXPECT_FALSE(io.Aborting);
  TKvIO reader;
  reader.LoadFromFile(name);
  EXPECT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.Params.FileType, kvftPNG);
  TKvBitmap& loaded = *reader.TargetImage();
  EXPECT_TRUE(SamePixels(loaded, image));
  ASSERT_TRUE(loaded.HasAlphaPlane());
  EXPECT_EQ(loaded.AlphaPlane()->GetByte(7, 3), 70);
  std::filesystem::remove_all(dir);
}

// --- Corpus -----------------------------------------------------------------------------------

TEST(PngCorpus, EveryFileBehavesAsTheManifestSays) {
  // Entries marked "n/a" are skipped. "loads" entries must decode exactly like the reference,
  // "must fail cleanly" entries must set Aborting, and any other expectation is read without
  // checks.
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int loaded = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("png/")) {
    if (e.Expected == "n/a") continue;
    SCOPED_TRACE(e.Path);
    const std::string path = kvtest::CorpusPath(e.Path);
    auto stream = TKvFileStream::OpenRead(path);
    TKvBitmap image;
    TKvIOParams params;
    TProgress progress;
    ReadPng(*stream, image, params, false, progress.rec);
    if (e.Expected == "loads") {
      ++loaded;
      EXPECT_FALSE(progress.aborting);
      ASSERT_FALSE(image.IsEmpty());
      // The decoded image must have the stored size the reader reports in params.
      EXPECT_EQ(image.Width(), params.StoredWidth);
      EXPECT_EQ(image.Height(), params.StoredHeight);
      // Our decode against libpng's own expansion to 8-bit RGBA: every colour exact, and the
      // alpha plane (when the file has alpha or a tRNS chunk above 1 bit) equal to its alpha.
      const auto ref = kvtest::LoadReference(path);
      ASSERT_TRUE(ref.has_value());
      const kvtest::TRefImage ours = kvtest::ToRgba(image);
      EXPECT_EQ(kvtest::CountRgbDifferences(ours, *ref, 0, false), 0);
      if (image.HasAlphaPlane()) {
        int64_t alphaDiffs = 0;
        for (int y = 0; y < ref->Height; ++y)
          for (int x = 0; x < ref->Width; ++x)
            alphaDiffs += ours.Pixel(x, y)[3] != ref->Pixel(x, y)[3];
        EXPECT_EQ(alphaDiffs, 0);
      }
    } else if (e.Expected == "must fail cleanly") {
      EXPECT_TRUE(progress.aborting);
    }
  }
  // More than 150 loaded files guard against a manifest or path filter that quietly selects only a
  // few.
  EXPECT_GT(loaded, 150);
}

// --- Saving what was loaded ------------------------------------------------------------------
//
// A file loaded through the component and saved again as PNG with the settings found in it
// keeps every alpha level and the colour of every pixel that shows (the writer gives fully
// transparent pixels the background colour). The saved file is judged by plain libpng.

// A folder of its own for the files of one test, removed afterwards.
struct TScratchDir {
  // Each test gets a directory under the temporary path, named with the process id. The destructor
  // removes it using the error_code overload, so a failed removal cannot throw from the
  // destructor.
  std::filesystem::path Path;
  explicit TScratchDir(const std::string& name)
      : Path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(Path);
  }
  ~TScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string File(const std::string& name) const { return (Path / name).string(); }
};

// Bundles the two decodes that Differences compares, together with the saved bytes for header
// checks.
struct TSavedAgain {
  kvtest::TRefImage Loaded;   // our decode of the file
  kvtest::TRefImage Written;  // libpng's decode of the file we saved
  std::vector<uint8_t> File;  // the bytes we saved
};

// A missing file gives an empty vector, because the failed stream's iterators compare equal.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads `path` through the component and saves it as `saved`; nullopt when it does not load.
std::optional<TSavedAgain> LoadAndSaveAgain(const std::string& path, const std::string& saved,
                                            bool native = false) {
  TKvIO io;
  io.SetNativePixelFormat(native);
  io.LoadFromFile(path);
  if (io.Aborting) return std::nullopt;
  TSavedAgain out;
  out.Loaded = kvtest::ToRgba(*io.TargetImage());
  io.SaveToFile(saved);
  EXPECT_FALSE(io.Aborting) << path;
  auto written = kvtest::LoadReference(saved);
  EXPECT_TRUE(written.has_value()) << path;
  if (written) out.Written = std::move(*written);
  out.File = FileBytes(saved);
  return out;
}

// "" when the saved file shows what was loaded, else how many pixels differ.
std::string Differences(const TSavedAgain& s) {
  // A size mismatch is reported using the written size. Otherwise every pixel whose alpha differs
  // is counted, and the colour differences come from CountRgbDifferences of the written image
  // against the loaded one.
  const kvtest::TRefImage &a = s.Loaded, &b = s.Written;
  if (a.Width != b.Width || a.Height != b.Height)
    return "size " + std::to_string(b.Width) + "x" + std::to_string(b.Height);
  int64_t alphas = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x) alphas += a.Pixel(x, y)[3] != b.Pixel(x, y)[3];
  const int64_t colours = kvtest::CountRgbDifferences(b, a);
  if (alphas == 0 && colours == 0) return "";
  return std::to_string(colours) + " colours, " + std::to_string(alphas) + " alpha levels";
}

// A PNG file of one sample a pixel (palette indexes or gray levels) at `depth` bits, with the
// given palette and tRNS chunk (left out when empty).
std::vector<uint8_t> OneSamplePng(int width, int height, int depth, int colorType,
                                  const std::vector<TKvRGB>& palette,
                                  const std::vector<uint8_t>& trns,
                                  const std::vector<uint8_t>& samples) {
  // Builds a minimal PNG file by hand: the signature, IHDR, then PLTE and tRNS only when they are
  // non-empty, a single IDAT holding rows of filter type 0, and IEND.
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [](std::vector<uint8_t>& v, uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(uint8_t(n >> shift));
  };
  auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
    be32(file, uint32_t(body.size()));
    const size_t typeAt = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), body.begin(), body.end());
    // The CRC covers the bytes from the type field to the end of the body, which are exactly the
    // bytes appended since typeAt.
    be32(file, uint32_t(crc32(0, file.data() + typeAt, uInt(file.size() - typeAt))));
  };
  std::vector<uint8_t> ihdr;
  be32(ihdr, uint32_t(width));
  be32(ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(colorType), 0, 0, 0});
  chunk("IHDR", ihdr);
  if (!palette.empty()) {
    std::vector<uint8_t> plte;
    for (const TKvRGB& c : palette) plte.insert(plte.end(), {c.Red, c.Green, c.Blue});
    chunk("PLTE", plte);
  }
  if (!trns.empty()) chunk("tRNS", trns);
  // Rows are rounded up to whole bytes. Example: 17 samples at 2 bits give (34 + 7) / 8 = 5 bytes.
  const size_t rowBytes = (size_t(width) * size_t(depth) + 7) / 8;
  std::vector<uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    std::vector<uint8_t> row(rowBytes, 0);
    for (int x = 0; x < width; ++x) {
      // Samples are packed most significant bits first. Example: at depth 2, x = 3 starts at bit
      // 6, so its shift is 8 - 2 - 6 = 0 and it lands in the lowest two bits of byte 0. Every
      // sample must fit in `depth` bits, or it would spill into its neighbour's bits.
      const size_t bit = size_t(x) * size_t(depth);
      row[bit / 8] |=
          uint8_t(samples[size_t(y) * size_t(width) + size_t(x)] << (8 - depth - int(bit % 8)));
    }
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  // If compress fails, the failure is recorded but the file is still built from the returned
  // bytes.
  EXPECT_EQ(compress(packed.data(), &packedSize, raw.data(), uLong(raw.size())), Z_OK);
  packed.resize(packedSize);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return file;
}

// A hand-made one-sample source and the IHDR depth and colour type expected once it has been
// loaded and saved again. An empty palette or trns leaves that chunk out.
struct TOneSampleFile {
  const char* name;
  int depth, colorType;
  std::vector<TKvRGB> palette;
  std::vector<uint8_t> trns;
  int levels;                 // sample values used: 0..levels-1
  int savedDepth, savedType;  // expected header of the saved file
};
void PrintTo(const TOneSampleFile& c, std::ostream* os) {
  *os << c.name;
}

// The four alpha levels 0, 85, 170 and 255, repeated over `entries` palette entries.
std::vector<uint8_t> AlphaLevels(int entries) {
  std::vector<uint8_t> out;
  // Entry i gets alpha 85 * (i % 4), so the entries cycle through 0, 85, 170 and 255.
  for (int i = 0; i < entries; ++i) out.push_back(uint8_t(85 * (i % 4)));
  return out;
}

// `count` distinct colours.
std::vector<TKvRGB> Rainbow(int count) {
  std::vector<TKvRGB> out;
  // Green is 255 - i, which keeps up to 256 colours distinct even though red and blue wrap modulo
  // 256.
  for (int i = 0; i < count; ++i)
    out.push_back(KvRGB(uint8_t(i * 37), uint8_t(255 - i), uint8_t((i * 101) % 256)));
  return out;
}

const TKvRGB kBlue = KvRGB(0, 0, 255), kCyan = KvRGB(0, 255, 255), kGreen = KvRGB(0, 255, 0);

class PngSavedAgain : public ::testing::TestWithParam<TOneSampleFile> {};

TEST_P(PngSavedAgain, KeepsColoursAndAlphaLevels) {
  const TOneSampleFile& c = GetParam();
  // 17 x 17 is 289 pixels, so sample values i % levels cover every value up to 255. An odd width
  // also leaves partial last bytes at depths below 8.
  constexpr int kSide = 17;  // every 8-bit sample value, and partial bytes below 8 bits
  std::vector<uint8_t> samples;
  for (int i = 0; i < kSide * kSide; ++i) samples.push_back(uint8_t(i % c.levels));
  const TScratchDir dir("kvpng_saved_again");
  const std::string source = dir.File("source.png");
  {
    const std::vector<uint8_t> bytes =
        OneSamplePng(kSide, kSide, c.depth, c.colorType, c.palette, c.trns, samples);
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // libpng's view of the source, used below to check that the component loads what libpng sees.
  const auto expected = kvtest::LoadReference(source);
  ASSERT_TRUE(expected.has_value());
  const auto s = LoadAndSaveAgain(source, dir.File("saved.png"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(HeaderOf(s->File).depth, c.savedDepth);
  EXPECT_EQ(HeaderOf(s->File).colorType, c.savedType);
  EXPECT_EQ(Differences(*s), "");
  // And it is what libpng sees in the source.
  const TSavedAgain sourceSeen{*expected, s->Written, {}};
  EXPECT_EQ(Differences(sourceSeen), "");
}

// One-colour 1-bit palettes stay 1-bit palettes unless the colour is white or black, in which case
// they become 1-bit gray. Palettes with alpha levels and gray files with a transparent level are
// all saved as 8-bit palettes.
INSTANTIATE_TEST_SUITE_P(
    Files, PngSavedAgain,
    ::testing::Values(
        // 1-bit palette files of one colour stay that colour; black or white alone is gray.
        TOneSampleFile{"one_bit_blue", 1, 3, {kBlue}, {}, 1, 1, 3},
        TOneSampleFile{"one_bit_cyan", 1, 3, {kCyan}, {}, 1, 1, 3},
        TOneSampleFile{"one_bit_green", 1, 3, {kGreen}, {}, 1, 1, 3},
        TOneSampleFile{"one_bit_mid_gray", 1, 3, {KvRGB(128, 128, 128)}, {}, 1, 1, 3},
        TOneSampleFile{"one_bit_two_entries_one_used", 1, 3, {kGreen, kBlue}, {}, 1, 1, 3},
        TOneSampleFile{"one_bit_white", 1, 3, {KvRGB(255, 255, 255)}, {}, 1, 1, 0},
        TOneSampleFile{"one_bit_black", 1, 3, {KvRGB(0, 0, 0)}, {}, 1, 1, 0},
        TOneSampleFile{"one_bit_two_colours", 1, 3, {KvRGB(200, 0, 0), kBlue}, {}, 2, 1, 3},
        TOneSampleFile{
            "one_bit_black_white", 1, 3, {KvRGB(0, 0, 0), KvRGB(255, 255, 255)}, {}, 2, 1, 0},
        // Palettes with alpha levels 0, 85, 170 and 255.
        TOneSampleFile{"two_bit_one_colour_levels",
                       2,
                       3,
                       {kBlue, kBlue, kBlue, kBlue},
                       AlphaLevels(4),
                       4,
                       8,
                       3},
        TOneSampleFile{"two_bit_levels", 2, 3, Rainbow(4), AlphaLevels(4), 4, 8, 3},
        TOneSampleFile{"four_bit_levels", 4, 3, Rainbow(16), AlphaLevels(16), 16, 8, 3},
        TOneSampleFile{"eight_bit_levels", 8, 3, Rainbow(256), AlphaLevels(256), 256, 8, 3},
        TOneSampleFile{"eight_bit_short_trns", 8, 3, Rainbow(40), {85, 0, 170}, 40, 8, 3},
        // Gray levels with a transparent one keep their exact levels.
        TOneSampleFile{"four_bit_gray_transparent_level", 4, 0, {}, {0, 5}, 16, 8, 3},
        TOneSampleFile{"eight_bit_gray_transparent_level", 8, 0, {}, {0, 200}, 256, 8, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Partial alpha levels with more colours than a palette holds are written as RGB with alpha
// rather than losing the levels; a mask of transparent and opaque pixels alone stays a palette.
TEST(Png, AlphaLevelsBeyondAPaletteBecomeRgba) {
  // The blue channel alone takes 40 values, and combined with the patterned red and green this
  // gives more than 256 colours.
  constexpr int kSide = 40;  // more colours than a palette holds
  TKvBitmap source;
  source.AllocateImage(kSide, kSide, kv24RGB);
  TKvMask mask(kSide, kSide, 8);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      source.SetRGB(x, y, KvRGB(PatternByte(x, y, 1), PatternByte(x, y, 2), uint8_t(x)));
  for (bool levels : {true, false}) {
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        mask.Set(x, y, uint8_t((x + y) % 3 == 0 ? 0 : levels && x % 2 ? 170 : 255));
    TKvIOParams params;
    params.SamplesPerPixel = 1;
    const std::vector<uint8_t> file = Encode(source, params, &mask);
    // Partial levels force colour type 6, while a mask of only 0 and 255 lets the writer quantize
    // to a palette with tRNS. Only the RGBA file is read back, because the quantized colours are
    // approximate.
    EXPECT_EQ(HeaderOf(file).colorType, levels ? 6 : 3);
    if (!levels) continue;
    TKvIOParams back;
    TKvBitmap image;
    ASSERT_TRUE(Decode(file, image, back));
    EXPECT_TRUE(SamePixels(image, source));
    ASSERT_TRUE(image.HasAlphaPlane());
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) ASSERT_EQ(image.AlphaPlane()->GetByte(x, y), mask.Get(x, y));
  }
}

// The corpus files that lost their colours or alpha levels when saved again.
TEST(PngCorpus, FilesOnceChangedBySavingKeepTheirLook) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  const TScratchDir dir("kvpng_corpus_once");
  // Each named corpus file must load, and saving it again must leave both its colours and its
  // alpha levels unchanged.
  for (const char* name :
       {"pngsuite/s01n3p01.png", "pngsuite/s01i3p01.png", "pngsuite/s02n3p01.png",
        "pngsuite/s02i3p01.png", "image-png-bugfixes/issue#403.png", "pillow/tRNS_null_1x1.png",
        "pngsuite/tm3n3p02.png", "pillow/l_trns.png", "pngsuite/tbbn0g04.png",
        "pngsuite/tbwn0g16.png"}) {
    SCOPED_TRACE(name);
    const auto s =
        LoadAndSaveAgain(kvtest::CorpusPath(std::string("png/") + name), dir.File("saved.png"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Differences(*s), "");
  }
}

// Every corpus file that loads, in the colour and the native pixel formats.
TEST(PngCorpus, EverySavedFileKeepsItsLook) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  const TScratchDir dir("kvpng_corpus_all");
  int compared = 0;
  std::string changed;
  // Every "loads" entry is saved both through the colour pixel format and through the native one.
  // All the files reused saved.png, and differences are collected into one message so that a
  // single failure lists every affected file.
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("png/")) {
    if (e.Expected != "loads") continue;
    for (bool native : {false, true}) {
      const auto s = LoadAndSaveAgain(kvtest::CorpusPath(e.Path), dir.File("saved.png"), native);
      if (!s) continue;
      ++compared;
      if (const std::string d = Differences(*s); !d.empty())
        changed += "\n  " + e.Path + (native ? " (native): " : ": ") + d;
    }
  }
  // Requiring more than 300 comparisons, two per file, shows that most of the corpus loaded in
  // both modes.
  EXPECT_GT(compared, 300);
  EXPECT_EQ(changed, "");
}

}  // namespace
