// The icon and cursor codec: the directory and its 256-pixel entries, masks and alpha bytes,
// 1-bit transparency rules, PNG entries, cursors (hotspot, palettes only where the depth has
// one), damaged files, round trips of every depth the writer makes, the corpus, and netpbm as
// an oracle both ways.
#include "io/codecs/ico/kvico.h"

#include <gtest/gtest.h>

#include <fstream>

#include "io/codec_helpers.h"
#include "io/codecs/png/kvpng.h"
#include "io/corpus.h"
#include "io/kvio.h"
#include "io/oracle.h"

using kvtest::Le16At;
using kvtest::Le32At;

namespace {

// Appends the low 16 bits of x, low byte first, so 0x1234 becomes 0x34, 0x12; higher bits are
// dropped.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
// Appends x as four bytes, low byte first: 40 becomes 40, 0, 0, 0.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A device-independent bitmap of an entry: info header, palette, colour rows, mask rows (rows
// given bottom-up, as stored).
struct TDib {
  // The defaults describe a 1 x 1 24-bit entry, so a test only sets the fields its case needs.
  int Width = 1, Height = 1, Bits = 24;
  std::vector<TKvRGB> Palette{};
  std::vector<uint8_t> Colour{}, Mask{};
  int HeaderHeight = 0;  // 0: twice the height

  // Lays out the 40-byte info header, then palette quads, colour rows and mask rows, with nothing
  // between them. Compression is the zero word at byte offset 16, which the damaged-file test
  // overwrites. Both resolutions are 11811 pixels per metre, about 300 dpi, which the first read
  // test expects back.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> d;
    Put32(d, 40);
    Put32(d, uint32_t(Width));
    // The stored height covers colour and mask rows together, hence the doubling; HeaderHeight
    // lets a test claim a size the data does not hold.
    Put32(d, uint32_t(HeaderHeight != 0 ? HeaderHeight : Height * 2));
    Put16(d, 1);
    Put16(d, uint32_t(Bits));
    Put32(d, 0);
    // The image size field counts colour plus mask bytes; the palette is not included.
    Put32(d, uint32_t(Colour.size() + Mask.size()));
    Put32(d, 11811);
    Put32(d, 11811);
    Put32(d, 0);
    Put32(d, 0);
    // Palette entries are stored blue, green, red, then a reserved zero byte.
    for (const TKvRGB& c : Palette) d.insert(d.end(), {c.Blue, c.Green, c.Red, 0});
    d.insert(d.end(), Colour.begin(), Colour.end());
    d.insert(d.end(), Mask.begin(), Mask.end());
    return d;
  }
};

// One directory entry. For cursors, Planes and BitCount are filled with the hotspot. An override
// of -1 writes the computed size or offset, and any value of 0 or more is written as given, while
// the data stays where it is.
struct TIconEntry {
  uint8_t Width = 1, Height = 1, Colours = 0;
  uint16_t Planes = 1, BitCount = 0;
  std::vector<uint8_t> Data{};
  int64_t SizeOverride = -1, OffsetOverride = -1;
};

// The 6-byte header is a zero word, the type (1 for icons, 2 for the cursor tests) and the entry
// count. Then come 16-byte entries, then all entry data back to back. The first data starts at 6 +
// 16n, so at 38 for two entries.
std::vector<uint8_t> BuildIcon(const std::vector<TIconEntry>& entries, uint16_t type = 1) {
  std::vector<uint8_t> f;
  Put16(f, 0);
  Put16(f, type);
  Put16(f, uint32_t(entries.size()));
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const TIconEntry& e : entries) {
    // Width, height, colour count and a reserved zero byte. A width or height byte of 0 is how 256
    // is written.
    f.insert(f.end(), {e.Width, e.Height, e.Colours, 0});
    Put16(f, e.Planes);
    Put16(f, e.BitCount);
    Put32(f, e.SizeOverride >= 0 ? uint32_t(e.SizeOverride) : uint32_t(e.Data.size()));
    Put32(f, e.OffsetOverride >= 0 ? uint32_t(e.OffsetOverride) : offset);
    // Advances by the real data length even when an override is written, so the entries after a
    // lying one still point at their own data.
    offset += uint32_t(e.Data.size());
  }
  for (const TIconEntry& e : entries) f.insert(f.end(), e.Data.begin(), e.Data.end());
  return f;
}

// ReadBytes reports failure as true. Negating it lets every test write ASSERT_TRUE(Read(...)) for
// a successful load, with the failure text left in reason.
bool Read(TKvReadFunction read, const std::vector<uint8_t>& bytes, TKvBitmap& bmp,
          TKvIOParams& params, std::string* reason = nullptr) {
  return !kvtest::ReadBytes(read, bytes, bmp, params, false, reason);
}

// A w x h DIB of `bits` whose pixel (x, y) has palette index or colour from `pixel`, and whose
// mask is set where `masked` says.
template <class TPixel, class TMasked>
TDib MakeDib(int w, int h, int bits, TPixel pixel, TMasked masked) {
  TDib d;
  d.Width = w;
  d.Height = h;
  d.Bits = bits;
  // Rows are padded to whole 32-bit words. For w = 37 at 24 bits, 888 bits round up to 112 bytes.
  // The 1-bit mask row of the same width takes 8 bytes.
  const size_t row = size_t(((w * bits + 31) / 32) * 4), mrow = size_t(((w + 31) / 32) * 4);
  d.Colour.assign(row * size_t(h), 0);
  d.Mask.assign(mrow * size_t(h), 0);
  for (int k = 0; k < h; ++k) {
    // Stored row k holds picture row h - 1 - k, so the first stored row is the bottom of the
    // picture.
    const int y = h - 1 - k;
    uint8_t* c = d.Colour.data() + size_t(k) * row;
    uint8_t* m = d.Mask.data() + size_t(k) * mrow;
    for (int x = 0; x < w; ++x) {
      const uint32_t v = pixel(x, y);
      switch (bits) {
        case 1:
          // 1-bit pixels fill each byte from the high bit down: x = 0 is bit 0x80, and x = 9 is
          // bit 0x40 of byte 1.
          if (v) c[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case 4:
          // Even x goes in the high nibble, odd x in the low one.
          c[x >> 1] |= uint8_t((x & 1) ? v : v << 4);
          break;
        case 8:
          c[x] = uint8_t(v);
          break;
        case 24:
          // The low byte of v is stored first, which is the blue slot in this layout. The
          // 256-pixel test relies on this with x | y << 8.
          for (int b = 0; b < 3; ++b) c[3 * x + b] = uint8_t(v >> (8 * b));
          break;
        default:
          // For 32 bits the fourth stored byte, bits 24 to 31 of v, is the per-pixel alpha byte.
          for (int b = 0; b < 4; ++b) c[4 * x + b] = uint8_t(v >> (8 * b));
          break;
      }
      // A set mask bit marks the pixel as masked; the tests read it back as alpha 0.
      if (masked(x, y)) m[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  return d;
}

// Despite the name, the entries differ in every channel: red ramps up, green ramps down, and blue
// is the index. A wrong index therefore shows as a wrong colour. n must be at least 2, since it
// divides by n - 1. For n = 16, entry 4 is (68, 187, 4).
std::vector<TKvRGB> GrayPalette(int n) {
  std::vector<TKvRGB> p;
  for (int i = 0; i < n; ++i) {
    const uint8_t g = uint8_t(i * 255 / (n - 1));
    p.push_back(KvRGB(g, uint8_t(255 - g), uint8_t(i)));
  }
  return p;
}

// Encodes bmp through the PNG codec so a test can store the result as a PNG entry.
std::vector<uint8_t> PngBytes(TKvBitmap& bmp) {
  TKvIOParams params;
  bool aborting = false;
  std::vector<uint8_t> png = kvtest::WriteBytes(KvPngCodec().Write, bmp, params, &aborting);
  EXPECT_FALSE(aborting);
  return png;
}

// Each pixel takes one of at most `colours` values of v, mapped to RGB with byte wrap-around. For
// x = 1, y = 0, v = 7 and the colour is (3, 80, 35). The count controls how many colours a palette
// must hold.
void Pattern(TKvBitmap& bmp, int w, int h, int colours) {
  ASSERT_TRUE(bmp.AllocateImage(w, h, kv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x * 7 + y * 13 + (x / 3) * (y / 2)) % colours;
      bmp.SetRGB(x, y, KvRGB(uint8_t(v * 37), uint8_t(v * 11 + 3), uint8_t(v * 5)));
    }
}

// Writes with no stream limit (-1) and turns a writer abort into a test failure that shows the
// writer's reason. The bytes are returned either way.
std::vector<uint8_t> WriteIcon(TKvBitmap& bmp, TKvIOParams& params) {
  bool aborting = false;
  std::string reason;
  std::vector<uint8_t> out = kvtest::WriteBytes(WriteIco, bmp, params, &aborting, -1, &reason);
  EXPECT_FALSE(aborting) << reason;
  return out;
}

}  // namespace

// Reads the second of two entries by zero-based index. It checks the size and depth table of the
// whole directory against that one entry's pixels, mask and resolution.
TEST(IcoRead, SecondEntryWithMaskAndTheSizeTable) {
  auto index4 = [](int x, int y) { return uint32_t((x + y) % 16); };
  auto index8 = [](int x, int y) { return uint32_t(x * 8 + y); };
  // Masks the top-left 3 x 2 block, so (0, 0) turns transparent while (3, 0) stays opaque.
  auto corner = [](int x, int y) { return x < 3 && y < 2; };
  TDib small = MakeDib(16, 16, 4, index4, [](int, int) { return false; });
  small.Palette = GrayPalette(16);
  TDib big = MakeDib(32, 32, 8, index8, corner);
  big.Palette = GrayPalette(256);
  const std::vector<uint8_t> file =
      BuildIcon({{.Width = 16, .Height = 16, .Colours = 16, .Planes = 0, .Data = small.Build()},
                 {.Width = 32, .Height = 32, .Colours = 0, .Planes = 0, .Data = big.Build()}});
  TKvBitmap bmp;
  TKvIOParams params;
  params.SetImageIndex(1);
  std::string reason;
  ASSERT_TRUE(Read(ReadIco, file, bmp, params, &reason)) << reason;
  EXPECT_EQ(bmp.Width(), 32);
  EXPECT_EQ(bmp.PixelFormat(), kv24RGB);
  EXPECT_EQ(params.Ico.Sizes[0], (TKvIcoSize{16, 16}));
  EXPECT_EQ(params.Ico.Sizes[1], (TKvIcoSize{32, 32}));
  // Only two entries exist, so the third slot of the size table stays zero.
  EXPECT_EQ(params.Ico.Sizes[2], (TKvIcoSize{0, 0}));
  EXPECT_EQ(params.Ico.BitCounts[0], 4);
  EXPECT_EQ(params.Ico.BitCounts[1], 24);  // no bit count, no colour count
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.ColorMapCount, 256);
  EXPECT_EQ(params.DpiX(), 300);
  ASSERT_TRUE(bmp.HasAlphaPlane());
  const TKvBitmap& a = *bmp.ExistingAlphaPlane();
  EXPECT_EQ(a.GetByte(0, 0), 0);
  EXPECT_EQ(a.GetByte(3, 0), 255);
  // A masked pixel takes the background colour, which is white unless params.Ico.Background says
  // otherwise.
  EXPECT_EQ(bmp.GetPixelRGB(0, 0), KvRGB(255, 255, 255));  // the background colour
  // Index 5 * 8 + 7 = 47 from the 8-bit lambda, looked up in the same 256-entry palette.
  EXPECT_EQ(bmp.GetPixelRGB(5, 7), GrayPalette(256)[5 * 8 + 7]);
}

// With every alpha byte zero, the reader takes transparency from the mask: the masked top row
// reads 0 and row 2 reads 255. With alpha 128, the alpha bytes win and the mask is ignored.
TEST(IcoRead, ThirtyTwoBitAlphaBytesOrTheMaskWhenTheyAreAllZero) {
  auto colour = [](uint32_t alpha) {
    // Blue is x * 20, green is y * 30, and the top byte is the alpha under test. At (2, 1) that
    // gives 40 and 30, with a zero third channel.
    return [alpha](int x, int y) { return uint32_t(x * 20) | uint32_t(y * 30) << 8 | alpha << 24; };
  };
  auto maskTop = [](int, int y) { return y == 0; };
  for (uint32_t alpha : {0u, 128u}) {
    SCOPED_TRACE(alpha);
    TDib d = MakeDib(4, 3, 32, colour(alpha), maskTop);
    TKvBitmap bmp;
    TKvIOParams params;
    ASSERT_TRUE(Read(ReadIco,
                     BuildIcon({{.Width = 4, .Height = 3, .BitCount = 32, .Data = d.Build()}}), bmp,
                     params));
    EXPECT_EQ(params.SamplesPerPixel, 4);
    EXPECT_EQ(bmp.GetPixelRGB(2, 1), (TKvRGB{40, 30, 0}));
    ASSERT_TRUE(bmp.HasAlphaPlane());
    EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 0), alpha == 0 ? 0 : 128);
    EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 2), alpha == 0 ? 255 : 128);
  }
}

TEST(IcoRead, OneBitTransparentAndInvertingPixelsFollowTheBackground) {
  // Pixel 0: black opaque; 1: white opaque; 2: black masked (transparent); 3: white masked
  // (inverting).
  TDib d = MakeDib(
      4, 1, 1, [](int x, int) { return uint32_t(x & 1); }, [](int x, int) { return x >= 2; });
  d.Palette = {KvRGB(0, 0, 0), KvRGB(255, 255, 255)};
  // Height keeps its default of 1, and two colours make the reader return a 1-bit bitmap.
  const std::vector<uint8_t> file = BuildIcon({{.Width = 4, .Colours = 2, .Data = d.Build()}});
  // A transparent pixel reads as the background bit, and an inverting one as its opposite. A white
  // background gives 1 for pixel 2 and 0 for pixel 3; a black one gives the reverse.
  for (bool white : {true, false}) {
    SCOPED_TRACE(white);
    TKvBitmap bmp;
    TKvIOParams params;
    params.Ico.Background = white ? KvRGB(255, 255, 255) : KvRGB(0, 0, 0);
    ASSERT_TRUE(Read(ReadIco, file, bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), kv1g);
    EXPECT_FALSE(bmp.GetBit(0, 0));
    EXPECT_TRUE(bmp.GetBit(1, 0));
    EXPECT_EQ(bmp.GetBit(2, 0), white);
    EXPECT_EQ(bmp.GetBit(3, 0), !white);
    EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(2, 0), 0);
    EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 0), 255);
  }
}

// A width or height byte of 0 means 256, for bitmap and PNG entries alike; the size table says
// 256 too.
TEST(IcoRead, EntriesOf256Pixels) {
  // The colour is x | y << 8, so (7, 9) reads as 7, 9, 0.
  TDib dib = MakeDib(
      256, 256, 24, [](int x, int y) { return uint32_t(x | y << 8); },
      [](int, int) { return false; });
  TKvBitmap page;
  // The second entry is this page encoded as PNG, stored under the same zero size bytes, and is
  // checked for exact pixels.
  Pattern(page, 256, 256, 999);
  const std::vector<uint8_t> file =
      BuildIcon({{.Width = 0, .Height = 0, .BitCount = 24, .Data = dib.Build()},
                 {.Width = 0, .Height = 0, .BitCount = 32, .Data = PngBytes(page)}});
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    TKvBitmap bmp;
    TKvIOParams params;
    params.SetImageIndex(index);
    std::string reason;
    ASSERT_TRUE(Read(ReadIco, file, bmp, params, &reason)) << reason;
    EXPECT_EQ(params.Ico.Sizes[0], (TKvIcoSize{256, 256}));
    EXPECT_EQ(params.Ico.Sizes[1], (TKvIcoSize{256, 256}));
    EXPECT_EQ(bmp.Width(), 256);
    EXPECT_EQ(bmp.Height(), 256);
    if (index == 0) {
      EXPECT_EQ(bmp.GetPixelRGB(7, 9), (TKvRGB{7, 9, 0}));
    }
    if (index == 1) {
      EXPECT_TRUE(kvtest::SamePixels(page, bmp));
    }
  }
}

// A BMP file carries no icon directory, yet ReadIco still has to return its pixels unchanged.
TEST(IcoRead, PlainBitmapUnderAnIconName) {
  TKvBitmap page;
  Pattern(page, 5, 4, 9);
  TKvIOParams params;
  const std::vector<uint8_t> bmpFile =
      kvtest::WriteBytes(KvFindCodec(kvftBMP)->Write, page, params);
  TKvBitmap bmp;
  TKvIOParams got;
  ASSERT_TRUE(Read(ReadIco, bmpFile, bmp, got));
  EXPECT_TRUE(kvtest::SamePixels(page, bmp));
}

// A cursor's planes and bit count fields are its hotspot; its colour count says nothing about a
// depth above 8 bits, which has no palette: the rows follow the header directly.
TEST(CurRead, HotspotAndPaletteOnlyForDepthsThatHaveOne) {
  // Both deep cases give a colour count that must be ignored. Reading 16 or 255 palette entries
  // would consume pixel bytes and shift every row. At (2, 1) the first stored byte is 2 * 50 = 100
  // and the third is 1 * 60 = 60.
  TDib deep = MakeDib(
      3, 2, 32, [](int x, int y) { return uint32_t(0xFF000000u | (x * 50) | (y * 60) << 16); },
      [](int, int) { return false; });
  TDib deep24 = MakeDib(
      3, 2, 24, [](int x, int y) { return uint32_t((x * 50) | (y * 60) << 16); },
      [](int, int) { return false; });
  TDib mapped = MakeDib(
      3, 2, 4, [](int x, int y) { return uint32_t(x + 3 * y); }, [](int x, int) { return x == 2; });
  mapped.Palette = GrayPalette(16);
  struct TCase {
    const char* Name;
    TDib Dib;
    uint8_t Colours;
  };
  for (const TCase& c :
       {TCase{"32 bits, colour count 16", deep, 16},
        TCase{"24 bits, colour count 255", deep24, 255}, TCase{"4 bits", mapped, 16}}) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> file = BuildIcon({{.Width = 3,
                                                  .Height = 2,
                                                  .Colours = c.Colours,
                                                  .Planes = 7,
                                                  .BitCount = 9,
                                                  .Data = c.Dib.Build()}},
                                                2);
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    ASSERT_TRUE(Read(ReadCur, file, bmp, params, &reason)) << reason;
    EXPECT_EQ(params.Cur.HotSpotX, 7);
    EXPECT_EQ(params.Cur.HotSpotY, 9);
    if (c.Dib.Bits == 4) {
      EXPECT_EQ(params.ColorMapCount, 16);
      EXPECT_EQ(bmp.GetPixelRGB(1, 1), GrayPalette(16)[4]);
      EXPECT_EQ(bmp.GetPixelRGB(2, 0), KvRGB(255, 255, 255));
      EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(2, 0), 0);
    } else {
      EXPECT_EQ(params.ColorMapCount, 0);
      EXPECT_EQ(bmp.GetPixelRGB(2, 1), (TKvRGB{100, 0, 60}));
    }
  }
}

TEST(IcoRead, DamagedFilesFailWithTheirReason) {
  TDib ok = MakeDib(
      4, 4, 24, [](int, int) { return 5u; }, [](int, int) { return false; });
  // The good entry is 4 x 4 at 24 bits: 40 header bytes, 4 rows of 12 colour bytes and 4 rows of 4
  // mask bytes, 104 in all.
  TDib noBits = ok;
  noBits.Bits = 0;
  std::vector<uint8_t> shortRows = ok.Build();
  // Keeps the header and only 20 of the 48 colour bytes.
  shortRows.resize(40 + 20);
  std::vector<uint8_t> shortMask = ok.Build();
  // Keeps all colour rows but drops 5 of the 16 mask bytes, which gives its own reason.
  shortMask.resize(shortMask.size() - 5);
  std::vector<uint8_t> compressed = ok.Build();
  // Byte 16 is the low byte of the compression field.
  compressed[16] = 1;
  struct TCase {
    const char* Name;
    TKvReadFunction Reader;
    std::vector<uint8_t> File;
    std::string Reason;
  };
  // A 6-byte header plus 32 bytes of directory are needed for two entries; the "directory" case
  // gives 10 bytes. The "declared size short" case shows the reader trusts the directory's 60
  // bytes over the 104 actually present.
  const TCase cases[] = {
      {"header", ReadIco, {0, 0, 1}, "truncated file (header incomplete)"},
      {"type", ReadIco, {0, 0, 3, 0, 1, 0}, "not an icon file"},
      {"no entries", ReadCur, {0, 0, 2, 0, 0, 0}, "the file holds no images"},
      {"directory",
       ReadIco,
       {0, 0, 1, 0, 2, 0, 1, 1, 0, 0},
       "truncated file (directory of 2 entries incomplete)"},
      {"offset", ReadIco,
       BuildIcon({{.Width = 4, .Height = 4, .Data = ok.Build(), .OffsetOverride = 0xFFFFFFF0}}),
       "image data offset 4294967280 beyond the end of the file"},
      {"declared size short", ReadIco,
       BuildIcon({{.Width = 4, .Height = 4, .Data = ok.Build(), .SizeOverride = 60}}),
       "image data too short for 4 x 4 pixels"},
      {"rows", ReadIco, BuildIcon({{.Width = 4, .Height = 4, .Data = shortRows}}),
       "image data too short for 4 x 4 pixels"},
      {"mask", ReadIco, BuildIcon({{.Width = 4, .Height = 4, .Data = shortMask}}),
       "truncated file (mask rows incomplete)"},
      {"no bit count", ReadIco, BuildIcon({{.Width = 4, .Height = 4, .Data = noBits.Build()}}),
       "no usable bit count"},
      {"compression", ReadIco, BuildIcon({{.Width = 4, .Height = 4, .Data = compressed}}),
       "unsupported compression 1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    EXPECT_FALSE(Read(c.Reader, c.File, bmp, params, &reason));
    EXPECT_EQ(reason, c.Reason);
  }
  // An index beyond the directory is refused, not passed as an empty success.
  TKvBitmap bmp;
  TKvIOParams params;
  params.SetImageIndex(3);
  std::string reason;
  EXPECT_FALSE(Read(ReadCur, BuildIcon({{.Width = 4, .Height = 4, .Data = ok.Build()}}, 2), bmp,
                    params, &reason));
  EXPECT_EQ(reason, "image index 3 out of range (1 images)");
}

TEST(IcoRead, HeaderSizesBeyondTheDataAreRefusedBeforeAllocation) {
  // The header claims 2000 x 1900 (believable against the directory), the entry holds 4 x 4.
  TDib d = MakeDib(
      4, 4, 32, [](int, int) { return 0u; }, [](int, int) { return false; });
  // A height field of 3800 halves to 1900 under the doubled-height rule, while the data still
  // holds only 4 x 4 pixels at 32 bits.
  d.Width = 2000;
  d.HeaderHeight = 3800;
  kvtest::ExpectRefusedBeforeAllocation(
      ReadIco,
      {"claims", BuildIcon({{.Width = 4, .Height = 4, .Data = d.Build()}}),
       "image data too short for 2000 x 1900 pixels", 2000},
      "claims.ico");
}

// With no sizes or depths given, a 100 x 80 picture becomes one 64 x 64 8-bit entry.
TEST(IcoWrite, DefaultsGiveOne64PixelEightBitImageWithBlackEntryZero) {
  TKvBitmap bmp;
  Pattern(bmp, 100, 80, 50);
  TKvIOParams params;
  const std::vector<uint8_t> file = WriteIcon(bmp, params);
  EXPECT_EQ(Le16At(file, 2), 1);
  EXPECT_EQ(Le16At(file, 4), 1);
  EXPECT_EQ(file[6], 64);
  EXPECT_EQ(file[7], 64);
  EXPECT_EQ(file[8], 255);  // colour count
  // The data offset sits at byte 18, the last field of the first 16-byte directory entry that
  // starts at 6.
  const size_t at = Le32At(file, 18);
  // Byte 14 of the info header is the bit count and byte 8 is the height; the palette starts at
  // byte 40.
  EXPECT_EQ(Le16At(file, at + 14), 8);
  EXPECT_EQ(Le32At(file, at + 8), 128u);  // twice the height
  EXPECT_EQ(Le32At(file, at + 40), 0u);   // palette entry 0 black
  // The entry size field is 40 header bytes + 256 * 4 palette bytes + 64 rows of 64 colour bytes +
  // 64 rows of 8 mask bytes = 5672.
  EXPECT_EQ(Le32At(file, 14), 40u + 1024 + 64 * 64 + 8 * 64);
  TKvBitmap back;
  TKvIOParams got;
  ASSERT_TRUE(Read(ReadIco, file, back, got));
  EXPECT_EQ(back.Width(), 64);
  EXPECT_EQ(got.Ico.BitCounts[0], 8);
}

TEST(IcoRoundTrip, EveryDepthReadsBackExactly) {
  struct TCase {
    const char* Name;
    int Bits, Colours;
    bool Alpha;
  };
  // The colour counts are chosen to fit each depth's palette. The 1-bit case draws on a 1-bit
  // bitmap instead. The last case passes depth 0, leaving the writer to pick one with
  // SamplesPerPixel 1 and BitsPerSample 8 set, and no alpha plane.
  for (const TCase& c : {TCase{"1", 1, 0, true}, TCase{"4", 4, 15, true}, TCase{"8", 8, 255, true},
                         TCase{"24", 24, 5000, true}, TCase{"32", 32, 5000, true},
                         TCase{"0 from the layout", 0, 200, false}}) {
    SCOPED_TRACE(c.Name);
    const int w = 37, h = 21;
    TKvBitmap bmp;
    if (c.Colours == 0) {
      ASSERT_TRUE(bmp.AllocateImage(w, h, kv1g));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetBit(x, y, (x + 2 * y) % 3 == 0);
    } else {
      Pattern(bmp, w, h, c.Colours);
    }
    // Transparent pixels keep their place; their colour is not part of the picture.
    if (c.Alpha) {
      TKvBitmap* a = bmp.AlphaPlane();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a->SetByte(x, y, (x < 4 && y < 3) ? 0 : 255);
      // Marks the alpha plane as carrying real transparency, so the writer fills the mask from it.
      bmp.AlphaIsOpaque = false;
    }
    TKvIOParams params;
    params.Ico.Sizes[0] = {w, h};
    params.Ico.BitCounts[0] = c.Bits;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 8;
    const std::vector<uint8_t> file = WriteIcon(bmp, params);
    TKvBitmap back;
    TKvIOParams got;
    ASSERT_TRUE(Read(ReadIco, file, back, got));
    // Only the 1-bit entry reads back as a 1-bit bitmap; every other depth comes back as 24-bit
    // RGB.
    ASSERT_EQ(back.PixelFormat(), c.Bits == 1 ? kv1g : kv24RGB);
    ASSERT_EQ(back.HasAlphaPlane(), c.Alpha);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool clear = c.Alpha && x < 4 && y < 3;
        if (c.Alpha) {
          ASSERT_EQ(back.ExistingAlphaPlane()->GetByte(x, y), clear ? 0 : 255);
        }
        if (!clear) {
          ASSERT_EQ(back.GetPixelRGB(x, y), bmp.GetPixelRGB(x, y)) << x << "," << y;
        }
      }
  }
}

// One 300 x 200 picture is resampled to three sizes, each with its own depth. Each must read back
// at exactly that size and depth from its own index.
TEST(IcoRoundTrip, SeveralSizesResampledAnd256StoredAsZero) {
  TKvBitmap bmp;
  Pattern(bmp, 300, 200, 20);
  TKvIOParams params;
  params.Ico.Sizes[0] = {16, 16};
  params.Ico.Sizes[1] = {256, 256};
  params.Ico.Sizes[2] = {48, 32};
  params.Ico.BitCounts = {4, 32, 24};
  const std::vector<uint8_t> file = WriteIcon(bmp, params);
  EXPECT_EQ(Le16At(file, 4), 3);
  // The second entry's width byte is at 6 + 16; 256 is stored as 0.
  EXPECT_EQ(file[6 + 16], 0);  // 256
  for (int index = 0; index < 3; ++index) {
    TKvBitmap back;
    TKvIOParams got;
    got.SetImageIndex(index);
    ASSERT_TRUE(Read(ReadIco, file, back, got));
    EXPECT_EQ(back.Width(), params.Ico.Sizes[size_t(index)].Width);
    EXPECT_EQ(back.Height(), params.Ico.Sizes[size_t(index)].Height);
    EXPECT_EQ(got.Ico.Sizes[size_t(index)], params.Ico.Sizes[size_t(index)]);
    EXPECT_EQ(got.Ico.BitCounts[size_t(index)], params.Ico.BitCounts[size_t(index)]);
  }
}

// --- Corpus ------------------------------------------------------------------------------------

namespace {

// Walks the manifest for one prefix. Entries marked n/a are skipped. Must-fail entries need a
// refusal with a non-empty reason. Loading entries with a reference must match it in RGB, and must
// match its alpha as zero versus non-zero per pixel.
void CheckCorpus(const char* prefix, TKvReadFunction read) {
  int compared = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries(prefix)) {
    if (e.Expected == "n/a") continue;
    SCOPED_TRACE(e.Path);
    std::ifstream in(kvtest::CorpusPath(e.Path), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    const bool loaded = Read(read, bytes, bmp, params, &reason);
    if (e.Expected == "must fail cleanly") {
      EXPECT_FALSE(loaded);
      EXPECT_FALSE(reason.empty());
      continue;
    }
    if (e.Expected != "loads") continue;
    ASSERT_TRUE(loaded) << reason;
    EXPECT_FALSE(bmp.IsEmpty());
    // That reference disagrees with its own source file in most pixels (its maker's decoder
    // reports 655 differing pixels against it too): only the load is checked.
    if (e.ReferencePath.empty() || e.Path == "ico/imagemagick/input.ico") continue;
    std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    ASSERT_TRUE(ref.has_value());
    ++compared;
    // Masked pixels show the background colour here; the references leave them transparent.
    const kvtest::TRefImage ours = kvtest::ToRgba(bmp);
    EXPECT_EQ(kvtest::CountRgbDifferences(ours, *ref, 1), 0);
    int64_t alphaDiffers = 0;
    // The loop steps 4 bytes from offset 3, so it visits only the alpha byte of each RGBA pixel.
    for (size_t i = 3; i < ref->Rgba.size(); i += 4)
      alphaDiffers += (ref->Rgba[i] == 0) != (ours.Rgba[i] == 0);
    EXPECT_EQ(alphaDiffers, 0);
  }
  // prefix is a C string, so it is compared through std::string. Only the ico/ corpus must yield
  // at least one comparison; cur/ may have no references.
  if (std::string(prefix) == "ico/") {
    EXPECT_GT(compared, 0);
  }
}

}  // namespace

TEST(IcoCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  CheckCorpus("ico/", ReadIco);
  CheckCorpus("cur/", ReadCur);
}

// --- netpbm as an oracle -------------------------------------------------------------------------

TEST(IcoOracle, NetpbmReadsWhatWeWrite) {
  // Each written depth must decode in winicontopam to the same RGB our own reader returns.
  if (!kvtest::HaveProgram("winicontopam")) GTEST_SKIP() << "winicontopam (netpbm) not installed";
  kvtest::TScratchDir dir;
  for (int bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    TKvBitmap bmp;
    // The colour counts 2, 15 and 200 fit the palettes of the 1-, 4- and 8-bit depths.
    Pattern(bmp, 32, 32, bits == 1 ? 2 : bits == 4 ? 15 : 200);
    TKvIOParams params;
    params.Ico.Sizes[0] = {32, 32};
    params.Ico.BitCounts[0] = bits;
    const std::vector<uint8_t> file = WriteIcon(bmp, params);
    std::ofstream(dir.Path("w.ico"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    ASSERT_TRUE(kvtest::RunProgram({"winicontopam", dir.Path("w.ico")}, dir.Path("w.pam")));
    std::optional<kvtest::TRefImage> ref = kvtest::ReadPortableMap(dir.Path("w.pam"));
    ASSERT_TRUE(ref.has_value());
    TKvBitmap back;
    TKvIOParams got;
    ASSERT_TRUE(Read(ReadIco, file, back, got));
    EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(back), *ref), 0);
  }
}

TEST(IcoOracle, WeReadWhatNetpbmWrites) {
  if (!kvtest::HaveProgram("pamtowinicon")) GTEST_SKIP() << "pamtowinicon (netpbm) not installed";
  kvtest::TScratchDir dir;
  TKvBitmap bmp;
  Pattern(bmp, 48, 48, 3000);
  kvtest::WritePpm(bmp, dir.Path("in.ppm"));
  // A 32-bit bitmap entry by default, a PNG entry with the threshold at 1 pixel.
  for (std::string option : {"", "-pngthreshold=1"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = {"pamtowinicon", dir.Path("in.ppm")};
    // The option goes between the program name and the input path.
    if (!option.empty()) args.insert(args.begin() + 1, option);
    ASSERT_TRUE(kvtest::RunProgram(args, dir.Path("o.ico")));
    TKvIO io;
    // The file goes through the general loader rather than ReadIco, so it is picked up from its
    // contents.
    io.LoadFromFile(dir.Path("o.ico"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_TRUE(kvtest::SamePixels(bmp, *io.TargetImage()));
  }
}

// A directory entry holds each side in a byte: sizes beyond 256 are stored as 256 (byte 0),
// never wrapped; a stream that takes only part of the file fails the write.
TEST(IcoWrite, SidesBeyond256AreClampedAndShortWritesFail) {
  TKvBitmap bmp;
  Pattern(bmp, 20, 20, 30);
  TKvIOParams params;
  params.Ico.Sizes[0] = {300, 257};
  params.Ico.BitCounts[0] = 24;
  // The requested 300 x 257 clamps to 256 x 256, which is written as 0 in both size bytes and read
  // back at that size.
  const std::vector<uint8_t> file = WriteIcon(bmp, params);
  EXPECT_EQ(file[6], 0);
  EXPECT_EQ(file[7], 0);
  TKvBitmap back;
  TKvIOParams got;
  ASSERT_TRUE(Read(ReadIco, file, back, got));
  EXPECT_EQ(back.Width(), 256);
  EXPECT_EQ(back.Height(), 256);
  bool aborting = false;
  std::string reason;
  // The 100 stands where WriteIcon passes -1, limiting the stream to far fewer bytes than a 256 x
  // 256 24-bit entry needs, so the write must abort with the reason given.
  kvtest::WriteBytes(WriteIco, bmp, params, &aborting, 100, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "write error: disk full or device error");
}
