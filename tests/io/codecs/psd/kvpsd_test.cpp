// The Photoshop document codec: every colour mode and depth of the composite, raw and PackBits
// rows, the resources, the one-layer transparency, the transparency index (written only when the
// page has a transparent colour), damaged files, round trips of every pixel format the writer
// takes, the corpus, and ImageMagick as an oracle both ways.
#include "io/codecs/psd/kvpsd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "io/codec_helpers.h"
#include "io/codecs/common/kvpackbits.h"
#include "io/corpus.h"
#include "io/kvio.h"
#include "io/oracle.h"

namespace {

// Appends the low 16 bits of x, most significant byte first; higher bits are dropped, so 0x1234
// gives the bytes 0x12, 0x34.
void Be16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
// Appends x as four bytes, most significant first: 300u << 16 gives 0x01, 0x2C, 0x00, 0x00.
void Be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// A document: header, the three sections as given, the composite from the channel planes (one
// byte vector per channel, rows of ceil(width * depth / 8) bytes), raw or PackBits.
struct TPsdFile {
  // The defaults make a one-pixel, three-channel, 8-bit document of colour mode 3, the RGB mode,
  // so each case names only the fields it changes.
  int Channels = 3, Width = 1, Height = 1, Depth = 8, Mode = 3;
  std::vector<uint8_t> ColourModeData{}, Resources{}, Layers{};
  bool PackBits = false;
  // For a raw composite the planes are appended in order with no size check, so a test can give
  // fewer bytes than the header claims; for PackBits each plane must hold Height rows of the row
  // length.
  std::vector<std::vector<uint8_t>> Planes{};

  std::vector<uint8_t> Build() const {
    // The signature, the version 1 in bytes 4 and 5, and six reserved zero bytes; the fields below
    // end the header at byte 26, where the colour mode data length starts.
    std::vector<uint8_t> f = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Be16(f, uint32_t(Channels));
    Be32(f, uint32_t(Height));
    Be32(f, uint32_t(Width));
    Be16(f, uint32_t(Depth));
    Be16(f, uint32_t(Mode));
    // Each section is a 32-bit length followed by its bytes, in the order colour mode data,
    // resources, layers; with all three empty the compression field lands at bytes 38 and 39.
    for (const std::vector<uint8_t>* s : {&ColourModeData, &Resources, &Layers}) {
      Be32(f, uint32_t(s->size()));
      f.insert(f.end(), s->begin(), s->end());
    }
    // Compression 0 is raw and 1 is PackBits.
    Be16(f, PackBits ? 1 : 0);
    // Bytes per row, rounded up to whole bytes: width 13 at depth 1 gives (13 + 7) / 8 = 2, and
    // width 1 at depth 16 gives 2.
    const size_t row = size_t((Width * Depth + 7) / 8);
    if (!PackBits) {
      for (const auto& p : Planes) f.insert(f.end(), p.begin(), p.end());
      return f;
    }
    // Every row of every plane, channel by channel, gets a 16-bit byte count, and the whole count
    // table comes before all of the coded rows.
    std::vector<uint8_t> counts, data;
    for (const auto& p : Planes)
      for (int y = 0; y < Height; ++y) {
        std::vector<uint8_t> coded;
        // Each row is encoded on its own, so no PackBits run crosses from one row into the next.
        KvPackBitsEncode(std::span<const uint8_t>(p.data() + size_t(y) * row, row), coded);
        Be16(counts, uint32_t(coded.size()));
        data.insert(data.end(), coded.begin(), coded.end());
      }
    f.insert(f.end(), counts.begin(), counts.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }
};

// Builds an image resource block: the '8BIM' signature, the id, two zero bytes for an empty name,
// the data size, then the data.
std::vector<uint8_t> Resource(uint16_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r = {'8', 'B', 'I', 'M'};
  Be16(r, id);
  Be16(r, 0);
  Be32(r, uint32_t(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  // Odd data gets one zero pad byte, while the size field keeps the unpadded count; ResourcesOf
  // skips the pad with n & 1.
  if (data.size() & 1) r.push_back(0);
  return r;
}

// Negates what kvtest::ReadBytes returns, so true here means the document was read, and reason
// receives the failure text otherwise.
bool Read(const std::vector<uint8_t>& bytes, TKvBitmap& bmp, TKvIOParams& params,
          std::string* reason = nullptr) {
  return !kvtest::ReadBytes(ReadPsd, bytes, bmp, params, false, reason);
}

// Passes -1 where ShortWritesFail passes a byte limit; a failed write is reported as a test
// failure with its reason, and the bytes are still returned.
std::vector<uint8_t> Write(TKvBitmap& bmp, TKvIOParams& params) {
  bool aborting = false;
  std::string reason;
  std::vector<uint8_t> out = kvtest::WriteBytes(WritePsd, bmp, params, &aborting, -1, &reason);
  EXPECT_FALSE(aborting) << reason;
  return out;
}

// Reads a big-endian 32-bit value with no bounds check, so at + 3 must lie inside f.
size_t Be32At(const std::vector<uint8_t>& f, size_t at) {
  return size_t(f[at]) << 24 | size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
}

// The image resources of a written document: id -> data.
std::vector<std::pair<int, std::vector<uint8_t>>> ResourcesOf(const std::vector<uint8_t>& f) {
  // 26 is the header length; the colour mode data length is at 26, so the resource section length
  // follows that data.
  const size_t at = 26 + 4 + Be32At(f, 26);  // after the colour mode data
  size_t p = at + 4;
  const size_t end = p + Be32At(f, at);
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  // Reads the id at offset 4 and the size at offset 8 of each block, which holds only for blocks
  // with the two-byte empty name that Resource writes.
  while (p + 12 <= end) {
    const int id = f[p + 4] << 8 | f[p + 5];
    const size_t n = Be32At(f, p + 8);
    out.emplace_back(id, std::vector<uint8_t>(f.begin() + std::ptrdiff_t(p + 12),
                                              f.begin() + std::ptrdiff_t(p + 12 + n)));
    // Steps over the 12-byte block header, the data, and one pad byte when the size is odd.
    p += 12 + n + (n & 1);
  }
  return out;
}

// The channels are x * 9, y * 17 and x * y, truncated to 8 bits, so pixel (3, 2) is (27, 34, 6).
void Pattern(TKvBitmap& bmp, int w, int h) {
  ASSERT_TRUE(bmp.AllocateImage(w, h, kv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bmp.SetRGB(x, y, KvRGB(uint8_t(x * 9), uint8_t(y * 17), uint8_t(x * y)));
}

}  // namespace

TEST(PsdRead, EveryColourModeAndDepth) {
  std::vector<uint8_t> palette(768, 0);
  // The 768 bytes hold 256 reds, then 256 greens, then 256 blues, so byte 5 is the red of entry 5
  // and the case expects (200, 0, 0).
  palette[5] = 200;                                        // red of entry 5
  // Big-endian IEEE 754 single-precision values, one 4-byte sample per pixel at depth 32.
  const std::vector<uint8_t> float1 = {0x3F, 0x80, 0, 0};  // 1.0
  const std::vector<uint8_t> floatHalf = {0x3F, 0, 0, 0};  // 0.5
  struct TCase {
    const char* Name;
    TPsdFile File;
    // Native asks the reader to keep the document's own pixel format; the cases read without it
    // come back as kv24RGB, with an alpha plane where the file has extra channels.
    bool Native;
    TKvPixFormat Format;
    TKvRGB First;
    bool Alpha;
  };
  // 16-bit gray 0x1234 shows as 0x12, its high byte; float 0.5 shows as 128 and 1.0 as 255.
  const TCase cases[] = {
      {"gray 8 and alpha",
       {.Channels = 2, .Mode = 1, .Planes = {{90}, {0}}},
       false,
       kv24RGB,
       KvRGB(90, 90, 90),
       true},
      {"gray 16",
       {.Channels = 1, .Depth = 16, .Mode = 1, .Planes = {{0x12, 0x34}}},
       true,
       kv16g,
       KvRGB(0x12, 0x12, 0x12),
       false},
      {"duotone",
       {.Channels = 1, .Mode = 8, .Planes = {{33}}},
       true,
       kv8g,
       KvRGB(33, 33, 33),
       false},
      {"indexed",
       {.Channels = 1, .Mode = 2, .ColourModeData = palette, .Planes = {{5}}},
       true,
       kv8p,
       KvRGB(200, 0, 0),
       false},
      {"rgb packbits",
       {.PackBits = true, .Planes = {{1}, {2}, {3}}},
       false,
       kv24RGB,
       KvRGB(1, 2, 3),
       false},
      {"rgb and alpha",
       {.Channels = 5, .Planes = {{1}, {2}, {3}, {40}, {99}}},
       false,
       kv24RGB,
       KvRGB(1, 2, 3),
       true},
      {"rgb 16",
       {.Depth = 16, .Planes = {{1, 2}, {3, 4}, {5, 6}}},
       true,
       kvRGB48,
       KvRGB(1, 3, 5),
       false},
      {"cmyk",
       {.Channels = 4, .Mode = 4, .Planes = {{255}, {255}, {255}, {255}}},
       true,
       kvCMYK,
       KvRGB(255, 255, 255),
       false},
      {"lab neutral",
       {.Mode = 9, .Planes = {{255}, {128}, {128}}},
       true,
       kvCIELab,
       KvRGB(255, 255, 255),
       false},
      {"gray float",
       {.Channels = 1, .Depth = 32, .Mode = 1, .Planes = {floatHalf}},
       true,
       kv8g,
       KvRGB(128, 128, 128),
       false},
      {"rgb float",
       {.Depth = 32, .Planes = {float1, floatHalf, {0, 0, 0, 0}}},
       false,
       kv24RGB,
       KvRGB(255, 128, 0),
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    TKvIOParams params;
    params.IsNativePixelFormat = c.Native;
    std::string reason;
    ASSERT_TRUE(Read(c.File.Build(), bmp, params, &reason)) << reason;
    EXPECT_EQ(bmp.PixelFormat(), c.Format);
    EXPECT_EQ(bmp.GetPixelRGB(0, 0), c.First);
    EXPECT_EQ(bmp.HasAlphaPlane(), c.Alpha);
    // BitsPerSample and SamplesPerPixel repeat the file header, extra channels included, so the
    // five-channel RGB case reports 5.
    EXPECT_EQ(params.BitsPerSample, c.File.Depth);
    EXPECT_EQ(params.SamplesPerPixel, c.File.Channels);
    // None of these documents has a resolution resource, and 96 is what the reader reports then.
    EXPECT_EQ(params.DpiX(), 96);
  }
  // The Lab a and b of 128 are neutral: 0 once 128 is taken away.
  TKvBitmap lab;
  TKvIOParams params;
  params.IsNativePixelFormat = true;
  // Channel values 100, 128 and 130 are L, a and b, so a reads back as 128 - 128 = 0 and b as 130
  // - 128 = 2.
  ASSERT_TRUE(Read(TPsdFile{.Mode = 9, .Planes = {{100}, {128}, {130}}}.Build(), lab, params));
  // The row of a kvCIELab page is read directly as TKvLab pixels.
  const auto* px = reinterpret_cast<const TKvLab*>(lab.RowPtr(0));
  EXPECT_EQ(px->A, 0);
  EXPECT_EQ(px->B, 2);
}

// Bitmap mode: a set bit in the file is black; all 13 columns load, and a save writes set bits
// for black again.
TEST(PsdRead, BitmapModeOfWidth13) {
  // Two rows of two bytes each: 0xA0 sets columns 0 and 2, 0x08 sets column 12, and row 1 (0xFF,
  // 0xF8) sets all 13 columns, with the three bits past the width left zero.
  TPsdFile f{.Channels = 1,
             .Width = 13,
             .Height = 2,
             .Depth = 1,
             .Mode = 0,
             .Planes = {{0xA0, 0x08, 0xFF, 0xF8}}};
  TKvBitmap bmp;
  TKvIOParams params;
  ASSERT_TRUE(Read(f.Build(), bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), kv1g);
  for (int x = 0; x < 13; ++x) {
    // GetBit is false exactly where the file bit is set, so set bits load as black and row 1 loads
    // as all black.
    EXPECT_EQ(bmp.GetBit(x, 0), !(x == 0 || x == 2 || x == 12)) << x;
    EXPECT_FALSE(bmp.GetBit(x, 1)) << x;
  }
  // Reading the written file back gives the same bits only if the writer again stores black as set
  // bits.
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams got;
  ASSERT_TRUE(Read(file, back, got));
  EXPECT_TRUE(kvtest::SamePixels(bmp, back));
}

TEST(PsdRead, ResourcesResolutionIptcProfileXmpTransparency) {
  std::vector<uint8_t> res;
  std::vector<uint8_t> resolution;
  // The resolution resource is a 16.16 fixed-point horizontal value, two 16-bit fields of 1, then
  // the vertical value and its two fields, giving 300 by 150.
  Be32(resolution, 300u << 16);
  Be32(resolution, 0x00010001);
  Be32(resolution, 150u << 16);
  Be32(resolution, 0x00010001);
  // The ids map to resolution (1005), IPTC (1028), the ICC profile (1039), XMP (1060), the
  // transparency index (1047, here 5) and Exif (1058); the IPTC data is marker 0x1C, record 2,
  // dataset 120, length 3, then 'abc'.
  for (auto& r : {Resource(1005, resolution), Resource(1028, {0x1C, 2, 120, 0, 3, 'a', 'b', 'c'}),
                  Resource(1039, {1, 2, 3}), Resource(1060, {'<', 'x', '/', '>'}),
                  Resource(1047, {0, 5}), Resource(1058, {'M', 'M', 0, 42, 0, 0, 0, 8})})
    res.insert(res.end(), r.begin(), r.end());
  // Every palette byte is 7, and the three pixels use indices 4, 5 and 6, so only pixel 1 uses the
  // transparent index 5.
  TPsdFile f{.Channels = 1,
             .Width = 3,
             .Mode = 2,
             .ColourModeData = std::vector<uint8_t>(768, 7),
             .Resources = res,
             .Planes = {{4, 5, 6}}};
  TKvBitmap bmp;
  TKvIOParams params;
  params.IsNativePixelFormat = true;
  std::string reason;
  ASSERT_TRUE(Read(f.Build(), bmp, params, &reason)) << reason;
  EXPECT_EQ(params.DpiX(), 300);
  EXPECT_EQ(params.DpiY(), 150);
  ASSERT_EQ(params.IPTC.size(), 1u);
  EXPECT_EQ(params.IPTC[0].DataSet, 120);
  EXPECT_EQ(params.IPTC[0].Data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(params.InputICC.Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(params.XmpText, "<x/>");
  // The Exif block is kept as its raw 8 bytes.
  EXPECT_EQ(params.Psd.Exif.size(), 8u);
  // Alpha 0 exactly at the pixels of index 5.
  ASSERT_TRUE(bmp.HasAlphaPlane());
  EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(0, 0), 255);
  EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(1, 0), 0);
  EXPECT_EQ(bmp.ExistingAlphaPlane()->GetByte(2, 0), 255);
  // Written back, the resources stay.
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams got;
  got.IsNativePixelFormat = true;
  ASSERT_TRUE(Read(file, back, got));
  EXPECT_EQ(got.DpiX(), 300);
  EXPECT_EQ(got.IPTC.size(), 1u);
  EXPECT_EQ(got.InputICC.Data, params.InputICC.Data);
  EXPECT_EQ(got.XmpText, "<x/>");
  EXPECT_EQ(got.Psd.Exif, params.Psd.Exif);
  // Index 5 is used only by the transparent pixel, so the writer keeps it as the transparency
  // index rather than moving that pixel to another index.
  EXPECT_EQ(got.Psd.TransparentIndex, 5);
  EXPECT_TRUE(kvtest::SamePixels(bmp, back));
  EXPECT_EQ(back.ExistingAlphaPlane()->GetByte(1, 0), 0);
}

TEST(PsdRead, DamagedFilesFailWithTheirReason) {
  std::vector<uint8_t> badSig = TPsdFile{.Planes = {{1}, {2}, {3}}}.Build();
  badSig[0] = 'X';
  std::vector<uint8_t> version2 = TPsdFile{.Planes = {{1}, {2}, {3}}}.Build();
  // Byte 5 is the low byte of the version field.
  version2[5] = 2;
  std::vector<uint8_t> section = TPsdFile{.Planes = {{1}, {2}, {3}}}.Build();
  // Bytes 26 to 29 hold the colour mode data length, most significant first; after it the file has
  // 4 + 4 bytes of section lengths, 2 of compression and 3 of pixels, the 13 bytes the comment
  // counts.
  section[29] = 0x40;  // colour mode data of 64 bytes in a file that has 13 more
  // Three planes of 4 rows of eight 9s; dropping the last three bytes cuts into the coded rows,
  // not the count table.
  std::vector<uint8_t> shortRows =
      TPsdFile{.Width = 8,
               .Height = 4,
               .PackBits = true,
               .Planes = std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(32, 9))}
          .Build();
  shortRows.resize(shortRows.size() - 3);
  std::vector<uint8_t> zip = TPsdFile{.Planes = {{1}, {2}, {3}}}.Build();
  // With all sections empty, byte 39 is the low byte of the compression field.
  zip[39] = 2;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string Reason;
  };
  // The raw-rows case needs 3 planes of 8 bytes but has 2 bytes; the too-few-channels case gives 2
  // channels to an RGB document; the indexed case has empty colour mode data and so no palette.
  const TCase cases[] = {
      {"header", {'8', 'B', 'P', 'S'}, "truncated file (header incomplete)"},
      {"signature", badSig, "not a Photoshop document"},
      {"version", version2, "unsupported version 2"},
      {"channels", TPsdFile{.Channels = 0}.Build(), "invalid channel count 0"},
      {"depth", TPsdFile{.Depth = 0}.Build(), "unsupported bit depth 0"},
      {"mode", TPsdFile{.Mode = 10}.Build(), "unsupported colour mode 10"},
      {"zero width", TPsdFile{.Width = 0}.Build(), "invalid image size (0 x 1 pixels)"},
      {"section", section, "truncated file (colour mode data of 64 bytes incomplete)"},
      {"packbits rows", shortRows, "truncated file (compressed rows incomplete)"},
      {"raw rows", TPsdFile{.Width = 8, .Planes = {{1}, {2}}}.Build(),
       "image data too short for 8 x 1 pixels"},
      {"compression", zip, "unsupported compression 2"},
      {"too few channels", TPsdFile{.Channels = 2, .Planes = {{1}, {2}}}.Build(),
       "too few channels (2) for colour mode 3"},
      {"multichannel", TPsdFile{.Channels = 2, .Mode = 7, .Planes = {{1}, {2}}}.Build(),
       "unsupported colour mode 7 at 8 bits"},
      {"indexed without palette", TPsdFile{.Channels = 1, .Mode = 2, .Planes = {{1}}}.Build(),
       "indexed document without palette"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap bmp;
    TKvIOParams params;
    std::string reason;
    EXPECT_FALSE(Read(c.File, bmp, params, &reason));
    // The reason is compared in full, so any change to a message must be made here as well.
    EXPECT_EQ(reason, c.Reason);
  }
}

TEST(PsdRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // The override sets the page limits that these two documents are checked against.
  TKvPageLimitsOverride limits({int64_t(1) << 26, int64_t(1) << 30});
  // The header claims 300000 x 300000 pixels, but the file carries only 100 bytes of pixel data.
  TPsdFile huge{.Width = 300000, .Height = 300000, .Planes = {std::vector<uint8_t>(100, 0)}};
  kvtest::ExpectRefusedBeforeAllocation(
      ReadPsd, {"huge", huge.Build(), "image too large (300000 x 300000 pixels)", 300000},
      "huge.psd");
  // 4000 x 3000 pixels in 3 raw channels need 36,000,000 bytes, and the file has 5000, so the
  // reader must refuse from the header and the file size alone.
  TPsdFile claims{.Width = 4000, .Height = 3000, .Planes = {std::vector<uint8_t>(5000, 0)}};
  kvtest::ExpectRefusedBeforeAllocation(
      ReadPsd, {"claims", claims.Build(), "image data too short for 4000 x 3000 pixels", 4000},
      "claims.psd");
}

TEST(PsdWrite, RgbPageIsOneUnnamedLayerAndAThreeChannelComposite) {
  TKvBitmap bmp;
  Pattern(bmp, 5, 3);
  TKvIOParams params;
  const std::vector<uint8_t> file = Write(bmp, params);
  // Bytes 13 and 25 are the low bytes of the channel count and the colour mode.
  EXPECT_EQ(file[13], 3);  // channels
  EXPECT_EQ(file[25], 3);  // RGB
  // The layer record follows the layer info length and the count 1; its name field is a zero
  // length byte and three bytes of value 1.
  const size_t resources = 26 + 4 + Be32At(file, 26);
  // The layer section starts after the resource section; its own length and the layer info length
  // take 8 bytes, then the 16-bit layer count sits at bytes 8 and 9.
  const size_t layers = resources + 4 + Be32At(file, resources);
  EXPECT_EQ(file[layers + 8], 0);
  EXPECT_EQ(file[layers + 9], 1);  // one layer
  const size_t record = layers + 10;
  // The record starts with four 32-bit edges, so its 16-bit channel count ends at byte 17.
  EXPECT_EQ(file[record + 17], 3);  // channels 0, 1, 2
  // Each channel entry is a 2-byte id and a 4-byte length, so the blend mode signature follows
  // three entries of 6 bytes.
  const size_t blend = record + 18 + 3 * 6;
  EXPECT_EQ(std::memcmp(file.data() + blend, "8BIMnorm", 8), 0);
  // Skips the signature, blend key, opacity, clipping, flags and filler (12 bytes), then the extra
  // data length and the mask and blending-range lengths, which assumes both of those are empty.
  const size_t name = blend + 12 + 4 + 4 + 4;
  EXPECT_EQ(file[name], 0);
  EXPECT_EQ(file[name + 1], 1);
  EXPECT_EQ(file[name + 3], 1);
}

// The transparency index is written only for a page that has transparent pixels: the index
// they alone use, else a free index they are moved to; a page without any gets none.
TEST(PsdWrite, TransparencyIndexOnlyWhenThePageHasATransparentColour) {
  // A 6 x 2 page whose pixel (x, y) holds index x + y, so it uses only indices 0 to 6, and index 6
  // appears only at (5, 1).
  auto indexed = [](TKvBitmap& bmp) {
    ASSERT_TRUE(bmp.AllocateImage(6, 2, kv8p));
    for (int i = 0; i < 256; ++i) bmp.SetPaletteEntry(i, KvRGB(uint8_t(i), 0, uint8_t(255 - i)));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) bmp.SetByte(x, y, uint8_t(x + y));
  };
  // Returns the 16-bit value of resource 1047, or -1 when the document has no such resource.
  auto transparencyOf = [](const std::vector<uint8_t>& file) {
    for (const auto& [id, data] : ResourcesOf(file))
      if (id == 1047) return int(data[0] << 8 | data[1]);
    return -1;
  };
  {
    TKvBitmap bmp;
    indexed(bmp);
    TKvIOParams params;
    EXPECT_EQ(transparencyOf(Write(bmp, params)), -1);
    bmp.AlphaPlane();  // an opaque plane says nothing either
    EXPECT_EQ(transparencyOf(Write(bmp, params)), -1);
  }
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    TKvBitmap bmp;
    indexed(bmp);
    TKvBitmap* a = bmp.AlphaPlane();
    a->SetByte(5, 1, 0);              // index 6, used by no opaque pixel
    // Pixel (2, 1) holds index 3, which the opaque pixel (3, 0) also holds, so the writer cannot
    // reuse 3 and moves the clear pixels to index 255, which no pixel uses.
    if (shared) a->SetByte(2, 1, 0);  // index 3, which opaque pixels use too
    // Set after the clearing, so the writer treats the alpha plane as carrying transparency.
    bmp.AlphaIsOpaque = false;
    TKvIOParams params;
    const std::vector<uint8_t> file = Write(bmp, params);
    const int index = transparencyOf(file);
    EXPECT_EQ(index, shared ? 255 : 6);
    TKvBitmap back;
    TKvIOParams got;
    got.IsNativePixelFormat = true;
    ASSERT_TRUE(Read(file, back, got));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) {
        const bool clear = a->GetByte(x, y) == 0;
        EXPECT_EQ(back.ExistingAlphaPlane()->GetByte(x, y), clear ? 0 : 255);
        // Clear pixels come back with the named index and full transparency; every other pixel
        // keeps its own index x + y.
        EXPECT_EQ(back.GetByte(x, y), clear ? index : x + y);
      }
  }
}

TEST(PsdRoundTrip, EveryPixelFormatReadsBackExactly) {
  for (TKvPixFormat f : {kv1g, kv8p, kv8g, kv16g, kv24RGB, kvCMYK, kvRGB48, kvCIELab}) {
    for (bool alpha : {false, true}) {
      // A bitmap document has no way to carry transparency, so kv1g runs only without alpha.
      if (f == kv1g && alpha) continue;  // bitmap documents carry no transparency
      SCOPED_TRACE(std::string(KvPixFormatName(f)) + (alpha ? " with alpha" : ""));
      const int w = 29, h = 7;
      TKvBitmap bmp;
      ASSERT_TRUE(bmp.AllocateImage(w, h, f));
      for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp.RowPtr(y);
        // Fills whole rows, including padding bytes past the last pixel.
        for (int b = 0; b < bmp.RowLength(); ++b) row[b] = kvtest::PatternByte(b, y, f);
      }
      if (f == kv1g) {
        // A 29-pixel row spans 4 bytes, and byte 3 holds columns 24 to 31; masking with 0xF8 keeps
        // columns 24 to 28 and clears the three bits past the width.
        for (int y = 0; y < h; ++y) bmp.RowPtr(y)[3] &= 0xF8;  // no bits beyond the width
      }
      if (f == kv8p)
        for (int i = 0; i < 256; ++i) bmp.SetPaletteEntry(i, KvRGB(uint8_t(i), uint8_t(i * 3), 7));
      if (alpha) {
        TKvBitmap* a = bmp.AlphaPlane();
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            a->SetByte(x, y, f == kv8p ? (x == 3 ? 0 : 255) : uint8_t(x * 8 + y));
        bmp.AlphaIsOpaque = false;
      }
      TKvIOParams params;
      const std::vector<uint8_t> file = Write(bmp, params);
      TKvBitmap back;
      TKvIOParams got;
      got.IsNativePixelFormat = true;
      std::string reason;
      ASSERT_TRUE(Read(file, back, got, &reason)) << reason;
      // Clear pixels may move to a free index, so only the other pixels are compared.
      if (f == kv8p && alpha) {
        // The clear pixels moved to the free index the file names; the others stay.
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            if (x != 3) {
              ASSERT_EQ(back.GetByte(x, y), bmp.GetByte(x, y));
            }
          }
      } else {
        EXPECT_TRUE(kvtest::SamePixels(bmp, back));
      }
      ASSERT_EQ(back.HasAlphaPlane(), alpha);
      if (alpha) {
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(back.ExistingAlphaPlane()->GetByte(x, y),
                      bmp.ExistingAlphaPlane()->GetByte(x, y));
      }
    }
  }
}

TEST(PsdRoundTrip, FourByteRgbKeepsItsColourAndAlpha) {
  TKvBitmap bmp;
  ASSERT_TRUE(bmp.AllocateImage(4, 2, kv32RGB));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = bmp.RowPtr(y) + 4 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 9;
      // The fourth byte of each pixel is written as alpha; column 3 gets 3 * 60 = 180.
      p[3] = uint8_t(x * 60);
    }
  TKvIOParams params;
  const std::vector<uint8_t> file = Write(bmp, params);
  TKvBitmap back;
  TKvIOParams got;
  ASSERT_TRUE(Read(file, back, got));
  ASSERT_EQ(back.PixelFormat(), kv24RGB);
  // Bytes 0 to 2 of pixel (3, 1), which are 3, 1 and 9, come back as its colour, and the read
  // gives kv24RGB because no native format is asked for.
  EXPECT_EQ(back.GetPixelRGB(3, 1), (TKvRGB{3, 1, 9}));
  ASSERT_TRUE(back.HasAlphaPlane());
  EXPECT_EQ(back.ExistingAlphaPlane()->GetByte(3, 0), 180);
}

TEST(PsdWrite, FloatPagesAreRefused) {
  TKvBitmap bmp;
  ASSERT_TRUE(bmp.AllocateImage(2, 2, kv32f));
  TKvIOParams params;
  bool aborting = false;
  std::string reason;
  const std::vector<uint8_t> out =
      kvtest::WriteBytes(WritePsd, bmp, params, &aborting, -1, &reason);
  // The writer aborts with the format's name in the reason and produces no bytes.
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "pixel format kv32f cannot be written");
  EXPECT_TRUE(out.empty());
}

// --- Corpus ------------------------------------------------------------------------------------

TEST(PsdCorpus, FilesBehaveAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("psd/")) {
    // Entries marked n/a are skipped; those marked must fail cleanly have to abort with a reason,
    // and only those marked loads are checked further.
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
    ReadPsd(*s, bmp, params, false, progress);
    if (e.Expected == "must fail cleanly") {
      EXPECT_TRUE(aborting);
      EXPECT_FALSE(reason.empty());
      continue;
    }
    if (e.Expected != "loads") continue;
    ASSERT_FALSE(aborting) << reason;
    EXPECT_FALSE(bmp.IsEmpty());
    if (e.ReferencePath.empty()) continue;
    std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    ASSERT_TRUE(ref.has_value());
    ++compared;
    // The loaded page, as RGBA, must report no differences from the reference image.
    EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(bmp), *ref, 1), 0);
  }
  // At least one entry must have a reference, so the test cannot pass without comparing anything.
  EXPECT_GT(compared, 0);
}

// --- ImageMagick as an oracle ----------------------------------------------------------------

TEST(PsdOracle, ImageMagickReadsWhatWeWrite) {
  if (!kvtest::HaveProgram("convert")) GTEST_SKIP() << "convert (ImageMagick) not installed";
  kvtest::TScratchDir dir;
  // Indexed documents are left out: this ImageMagick refuses every one ("improper image
  // header"), the corpus's too.
  for (TKvPixFormat f : {kv24RGB, kv8g, kv1g, kvRGB48}) {
    SCOPED_TRACE(KvPixFormatName(f));
    TKvBitmap bmp;
    Pattern(bmp, 23, 11);
    // Every format here starts as the same 24-bit pattern, so after the conversion each is
    // compared with what ImageMagick decodes.
    bmp.ChangePixelFormat(f);
    TKvIOParams params;
    const std::vector<uint8_t> file = Write(bmp, params);
    std::ofstream(dir.Path("w.psd"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // "[0]" selects the first image ImageMagick reads from the document, and -depth 8 makes the
    // PPM 8-bit, so a 48-bit page is compared at 8 bits per channel.
    ASSERT_TRUE(kvtest::RunProgram(
        {"convert", dir.Path("w.psd") + "[0]", "-depth", "8", "ppm:" + dir.Path("w.ppm")}));
    std::optional<kvtest::TRefImage> ref = kvtest::ReadPortableMap(dir.Path("w.ppm"));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(kvtest::CountRgbDifferences(kvtest::ToRgba(bmp), *ref, 1), 0);
  }
}

TEST(PsdOracle, WeReadWhatImageMagickWrites) {
  if (!kvtest::HaveProgram("convert")) GTEST_SKIP() << "convert (ImageMagick) not installed";
  kvtest::TScratchDir dir;
  TKvBitmap bmp;
  Pattern(bmp, 31, 17);
  kvtest::WritePpm(bmp, dir.Path("in.ppm"));
  // ImageMagick's RLE compression for this format is PackBits, so both compression paths of the
  // reader are checked.
  for (const char* compress : {"RLE", "None"}) {
    SCOPED_TRACE(compress);
    ASSERT_TRUE(kvtest::RunProgram(
        {"convert", dir.Path("in.ppm"), "-compress", compress, dir.Path("o.psd")}));
    TKvIO io;
    io.LoadFromFile(dir.Path("o.psd"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_TRUE(kvtest::SamePixels(bmp, *io.TargetImage()));
  }
}

TEST(PsdWrite, ShortWritesFail) {
  TKvBitmap bmp;
  Pattern(bmp, 40, 30);
  TKvIOParams params;
  // The output is cut off after each of these byte limits, and every cut must make the writer
  // abort with the device error reason.
  for (int64_t limit : {10, 100, 1000}) {
    SCOPED_TRACE(limit);
    bool aborting = false;
    std::string reason;
    kvtest::WriteBytes(WritePsd, bmp, params, &aborting, limit, &reason);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(reason, "write error: disk full or device error");
  }
}
