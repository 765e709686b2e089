// The GIF codec: reading (tables, transparency, interlace, composition of animations, damaged
// and oversized files), writing (depths, transparency, comments, version), round trips, the
// corpus and the netpbm oracles.
#include "io/codecs/gif/kvgif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/kvlimits.h"
#include "io/codec_helpers.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/corpus.h"
#include "io/kvcodec.h"
#include "io/kvio.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"
#include "io/oracle.h"

namespace {

using TBytes = std::vector<uint8_t>;

const TKvRGB kBlack = KvRGB(0, 0, 0), kWhite = KvRGB(255, 255, 255), kRed = KvRGB(255, 0, 0),
             kGreen = KvRGB(0, 200, 0), kBlue = KvRGB(0, 0, 255);

// Writes little-endian, as every 16-bit GIF field is: 300 becomes 0x2C, 0x01.
void Put16(TBytes& b, int v) {
  b.push_back(uint8_t(v & 0xFF));
  b.push_back(uint8_t(v >> 8));
}

// Gives the smallest table depth of at least 1 bit that holds `colours` entries: 2 colours give 1
// bit, 3 or 4 give 2, and 5 give 3. Zero colours also give 1.
int BitsFor(size_t colours) {
  int bits = 1;
  while ((size_t(1) << bits) < colours) ++bits;
  return bits;
}

// The table is taken by value and padded with default colours to 2^bits entries, the count
// announced by the packed size field in front of it. A 3-colour table at 2 bits gets one padding
// entry.
void PutTable(TBytes& b, std::vector<TKvRGB> table, int bits) {
  table.resize(size_t(1) << bits);
  for (const TKvRGB& c : table) b.insert(b.end(), {c.Red, c.Green, c.Blue});
}

// A GIF file assembled block by block; the image data come from the library's LZW encoder.
struct TGifBuilder {
  // Public so that tests can write fields the builder has no method for, as the deferred-Clear
  // test does.
  TBytes B;
  // Writes the 13-byte header: version, screen size, a packed byte carrying the global-table flag
  // 0x80 and depth minus one, the background index and a zero aspect byte, then the padded global
  // table. An empty table leaves the packed byte 0 and writes no table.
  TGifBuilder(int screenW, int screenH, const std::vector<TKvRGB>& global, uint8_t background,
              const char* version = "GIF89a") {
    B.assign(version, version + 6);
    Put16(B, screenW);
    Put16(B, screenH);
    const int bits = global.empty() ? 1 : BitsFor(global.size());
    B.push_back(global.empty() ? 0 : uint8_t(0x80 | (bits - 1)));
    B.push_back(background);
    B.push_back(0);
    if (!global.empty()) PutTable(B, global, bits);
  }
  // Writes a graphic control extension. Disposal sits from bit 2 and the transparency flag in bit
  // 0, so disposal 2 with transparency gives 0x09; then come the little-endian delay, the
  // transparent index and the closing zero.
  TGifBuilder& Gce(int disposal, bool transparent, uint8_t index, int delay = 0) {
    B.insert(B.end(), {0x21, 0xF9, 4, uint8_t((disposal << 2) | (transparent ? 1 : 0))});
    Put16(B, delay);
    B.insert(B.end(), {index, 0});
    return *this;
  }
  // Writes an image descriptor whose packed byte holds 0x40 for interlacing and 0x80 plus depth
  // minus one for a local table, then the optional local table, then whatever KvGifLzwEncode
  // writes for the pixels, appended unchanged. A failing encode is flagged by EXPECT_TRUE, but its
  // output is still appended.
  TGifBuilder& Image(int left, int top, int w, int h, const TBytes& pixels, int bits,
                     bool interlaced = false, const std::vector<TKvRGB>& local = {}) {
    B.push_back(',');
    Put16(B, left);
    Put16(B, top);
    Put16(B, w);
    Put16(B, h);
    const int localBits = local.empty() ? 0 : BitsFor(local.size());
    B.push_back(uint8_t((interlaced ? 0x40 : 0) | (local.empty() ? 0 : 0x80 | (localBits - 1))));
    if (!local.empty()) PutTable(B, local, localBits);
    TKvMemoryStream s;
    EXPECT_TRUE(KvGifLzwEncode(s, h, w, bits, pixels, interlaced));
    const TBytes data = s.TakeBytes();
    B.insert(B.end(), data.begin(), data.end());
    return *this;
  }
  TGifBuilder& Raw(const TBytes& bytes) {
    B.insert(B.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Appends the trailer and returns a copy, so calling it twice gives a second trailer.
  TBytes Done() {
    B.push_back(';');
    return B;
  }
};

// Returns true when the read succeeds; the damaged-file tests expect `reason` to carry the failure
// text when it does not.
bool Read(const TBytes& file, TKvBitmap& image, TKvIOParams& params,
          std::string* reason = nullptr) {
  return !kvtest::ReadBytes(ReadGifFile, file, image, params, false, reason);
}

TBytes Write(TKvBitmap& image, TKvIOParams& params, bool* aborting = nullptr) {
  return kvtest::WriteBytes(WriteGif, image, params, aborting);
}

// An RGB image of w x h whose pixel (x, y) is colours[f(x, y) % colours.size()].
void Fill(TKvBitmap& image, int w, int h, const std::vector<TKvRGB>& colours, int salt = 0) {
  // PatternByte picks each pixel's colour and `salt` varies that pattern, so at most
  // colours.size() distinct colours appear.
  ASSERT_TRUE(image.AllocateImage(w, h, kv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.SetRGB(x, y, colours[kvtest::PatternByte(x, y, salt) % colours.size()]);
}

// Green is 255 - i, so the n colours stay distinct for n up to 256 even though red (i * 7) wraps
// in uint8_t.
std::vector<TKvRGB> Ramp(int n) {
  std::vector<TKvRGB> c;
  for (int i = 0; i < n; ++i) c.push_back(KvRGB(uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3)));
  return c;
}

// Same colour at every pixel (any pixel format).
int64_t ColourDifferences(const TKvBitmap& a, const TKvBitmap& b) {
  // Returns -1 for a size mismatch, so a comparison with 0 fails. Going through GetPixelRGB lets a
  // palette or 1-bit image be compared with an RGB one.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int64_t n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (!(a.GetPixelRGB(x, y) == b.GetPixelRGB(x, y))) ++n;
  return n;
}

}  // namespace

// --- Reading ------------------------------------------------------------------------------------

TEST(GifRead, BlackWhiteTableGivesOneBitOtherTablesColour) {
  const TBytes pixels = {0, 1, 1, 0, 1, 0, 0, 1, 1};  // 9 x 1: the ninth column must stay
  // Only a table of black then white yields kv1g; the same two colours in the other order come
  // back as kv24RGB, though both report 1 bit per sample and a 2-entry map.
  for (const bool blackFirst : {true, false}) {
    SCOPED_TRACE(blackFirst);
    const std::vector<TKvRGB> table =
        blackFirst ? std::vector{kBlack, kWhite} : std::vector{kWhite, kBlack};
    const TBytes file = TGifBuilder(9, 1, table, 0).Image(0, 0, 9, 1, pixels, 1).Done();
    TKvBitmap image;
    TKvIOParams params;
    ASSERT_TRUE(Read(file, image, params));
    EXPECT_EQ(image.PixelFormat(), blackFirst ? kv1g : kv24RGB);
    EXPECT_EQ(params.BitsPerSample, 1);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    EXPECT_EQ(params.ColorMapCount, 2);
    EXPECT_EQ(params.ImageCount(), 1);
    // GIF stores no resolution, and the reader reports 300 dpi.
    EXPECT_EQ(params.DpiX(), 300);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(image.GetPixelRGB(x, 0), table[pixels[size_t(x)]]) << x;
  }
}

// The native flag selects kv8p, whose bytes must equal the file's indexes, over kv24RGB. ColorMap
// reports the local table whenever one is present, not the global one.
TEST(GifRead, ColourAndNativeIndexesAndLocalTable) {
  const std::vector<TKvRGB> global = {kBlack, kRed, kGreen, kBlue};
  const std::vector<TKvRGB> local = {kBlue, kGreen, kRed, kWhite};
  const TBytes pixels = {0, 1, 2, 3, 3, 2, 1, 0};
  for (const bool useLocal : {false, true}) {
    for (const bool native : {false, true}) {
      SCOPED_TRACE(std::to_string(useLocal) + "/" + std::to_string(native));
      TGifBuilder b(4, 2, global, 0);
      b.Image(0, 0, 4, 2, pixels, 2, false, useLocal ? local : std::vector<TKvRGB>{});
      TKvBitmap image;
      TKvIOParams params;
      params.IsNativePixelFormat = native;
      ASSERT_TRUE(Read(b.Done(), image, params));
      EXPECT_EQ(image.PixelFormat(), native ? kv8p : kv24RGB);
      const std::vector<TKvRGB>& table = useLocal ? local : global;
      EXPECT_EQ(params.ColorMap, table);
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(image.GetPixelRGB(i % 4, i / 4), table[pixels[size_t(i)]]);
        if (native) {
          EXPECT_EQ(image.GetByte(i % 4, i / 4), pixels[size_t(i)]);
        }
      }
    }
  }
}

TEST(GifRead, InterlacedRowsComeBackInPlace) {
  // Eleven rows reach all four interlace passes, with the last group cut short. Rows that differ
  // in y % 4 differ in colour, so any misplaced row shows unless it lands a multiple of four rows
  // away.
  const int w = 3, h = 11;
  TBytes pixels(size_t(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[size_t(y * w + x)] = uint8_t(y % 4);
  const std::vector<TKvRGB> table = {kBlack, kRed, kGreen, kBlue};
  const TBytes file = TGifBuilder(w, h, table, 0).Image(0, 0, w, h, pixels, 2, true).Done();
  TKvBitmap image;
  TKvIOParams params;
  ASSERT_TRUE(Read(file, image, params));
  EXPECT_TRUE(params.Gif.Interlaced);
  for (int y = 0; y < h; ++y) EXPECT_EQ(image.GetPixelRGB(1, y), table[size_t(y % 4)]) << y;
}

TEST(GifRead, TransparencyGivesAnAlphaPlaneOnlyWhenUsed) {
  const std::vector<TKvRGB> table = {kBlack, kRed, kGreen, kBlue};
  struct TCase {
    const char* Name;
    uint8_t Index;
    bool Flag;
    bool Plane;
  };
  // Transparent is reported whenever the flag is set and the index lies within the 4-entry table,
  // but an alpha plane appears only if some pixel uses that index.
  const TCase cases[] = {
      {"used index", 2, true, true},
      {"unused index", 3, true, false},
      {"flag off", 2, false, false},
      {"index outside the table", 9, true, false},
  };
  // Row 1 is all index 2 (green). With that index transparent, (0, 1) and (1, 1) get alpha 0, and
  // the red pixel at (0, 0) keeps 255.
  const TBytes pixels = {0, 1, 2, 2};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A two-entry-deep table (4 colours) for "outside": index 9 names nothing.
    const TBytes file =
        TGifBuilder(2, 2, table, 0).Gce(1, c.Flag, c.Index).Image(0, 0, 2, 2, pixels, 2).Done();
    TKvBitmap image;
    TKvIOParams params;
    ASSERT_TRUE(Read(file, image, params));
    EXPECT_EQ(image.HasAlphaPlane(), c.Plane);
    EXPECT_EQ(params.Gif.Transparent, c.Flag && c.Index < 4);
    EXPECT_EQ(params.Gif.DisposalMethod, 1);
    if (c.Plane) {
      const TKvBitmap* a = image.ExistingAlphaPlane();
      EXPECT_EQ(a->GetByte(0, 0), 255);
      EXPECT_EQ(a->GetByte(0, 1), 0);
      EXPECT_EQ(a->GetByte(1, 1), 0);
      EXPECT_EQ(params.Gif.TransparentColor, kGreen);
    }
  }
}

TEST(GifRead, BackgroundAndPixelIndexesOutsideTheTableAreIgnored) {
  // 2-colour table, but the LZW data (code size 2) carry indexes 2 and 3, and the background
  // index is 7.
  const TBytes file = TGifBuilder(4, 1, {kRed, kBlue}, 7).Image(0, 0, 4, 1, {0, 1, 2, 3}, 2).Done();
  TKvBitmap image;
  TKvIOParams params;
  params.Gif.BackgroundColor = kGreen;  // from an earlier load
  ASSERT_TRUE(Read(file, image, params));
  // A background index beyond the table resets the colour to black instead of keeping the earlier
  // one. Pixel indexes 2 and 3, beyond the 2-entry table, read as entry 0's red.
  EXPECT_EQ(params.Gif.BackgroundColor, kBlack);
  EXPECT_EQ(image.GetPixelRGB(1, 0), kBlue);
  EXPECT_EQ(image.GetPixelRGB(2, 0), kRed);
  EXPECT_EQ(image.GetPixelRGB(3, 0), kRed);
}

// Each non-empty extension here gives one string with its sub-blocks joined. The stale list is
// replaced, not added to, and a comment after the image is still collected.
TEST(GifRead, CommentsOfEveryExtensionJoinedPerExtension) {
  TGifBuilder b(1, 1, {kBlack, kWhite}, 0);
  b.Raw({0x21, 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0});  // one comment in two sub-blocks
  b.Raw({0x21, 0xFE, 0});                                 // no sub-block: no comment
  b.Raw({0x21, 0xFE, 3, 'x', 0, 'y', 0});                 // ends at its zero byte
  b.Image(0, 0, 1, 1, {1}, 1);
  b.Raw({0x21, 0xFE, 4, 'l', 'a', 's', 't', 0});  // after the image
  TKvBitmap image;
  TKvIOParams params;
  params.Gif.Comments = {"stale"};
  ASSERT_TRUE(Read(b.Done(), image, params));
  EXPECT_EQ(params.Gif.Comments, (std::vector<std::string>{"abcde", "x", "last"}));
}

// Asking for image 5 of 3 reads no pixels and sets no failure, yet the count of 3 still comes back
// through `count`, ImageCount and Gif.ImageCount. ReadGif is called directly so that `count` can
// be seen.
TEST(GifRead, ImageIndexBeyondTheImagesReadsNothingButCounts) {
  TGifBuilder b(2, 1, {kBlack, kWhite}, 0);
  for (int i = 0; i < 3; ++i) b.Image(0, 0, 2, 1, {uint8_t(i & 1), 1}, 1);
  const TBytes file = b.Done();
  TKvMemoryStream s(file.data(), file.size());
  TKvBitmap image;
  TKvIOParams params;
  params.SetImageIndex(5);
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  int32_t count = 0;
  ReadGif(s, image, count, false, nullptr, false, progress, params);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(params.ImageCount(), 3);
  EXPECT_EQ(params.Gif.ImageCount, 3);
  EXPECT_TRUE(image.IsEmpty());
}

// Two frames on a 4 x 1 screen: red at (0, 0) with a given disposal, then green at (2, 0). The
// background is white.
TBytes TwoFrames(int firstDisposal) {
  // Background index 3 is white in the 4-entry table, and the second frame's disposal is 1 in
  // every case.
  return TGifBuilder(4, 1, {kBlack, kRed, kGreen, kWhite}, 3)
      .Gce(firstDisposal, false, 0)
      .Image(0, 0, 2, 1, {1, 1}, 2)
      .Gce(1, false, 0)
      .Image(2, 0, 2, 1, {2, 2}, 2)
      .Done();
}

TEST(GifRead, LaterImagesAreComposedOverTheEarlierOnes) {
  struct TCase {
    const char* Name;
    int Disposal;
    int Index;
    TKvRGB Pixels[4];
    uint8_t Alpha[4];
  };
  // Image 0 alone covers only x 0 and 1, and the rest shows the background with alpha 0. Image 1
  // lays green over x 2 and 3: a first-frame disposal of 1 keeps its red, while disposal 2 first
  // clears it to the transparent background. Every case reports the whole screen, at Left 0 and
  // with disposal 2.
  const TCase cases[] = {
      {"first image on the screen", 2, 0, {kRed, kRed, kWhite, kWhite}, {255, 255, 0, 0}},
      {"kept under the second", 1, 1, {kRed, kRed, kGreen, kGreen}, {255, 255, 255, 255}},
      {"cleared to the background", 2, 1, {kWhite, kWhite, kGreen, kGreen}, {0, 0, 255, 255}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap image;
    TKvIOParams params;
    params.SetImageIndex(c.Index);
    ASSERT_TRUE(Read(TwoFrames(c.Disposal), image, params));
    ASSERT_EQ(image.Width(), 4);
    ASSERT_EQ(image.Height(), 1);
    EXPECT_EQ(params.ImageCount(), 2);
    EXPECT_EQ(params.Gif.ImageIndex, c.Index);
    EXPECT_EQ(params.Gif.DisposalMethod, 2);
    EXPECT_EQ(params.Gif.Left, 0);
    const TKvBitmap* a = image.ExistingAlphaPlane();
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(image.GetPixelRGB(x, 0), c.Pixels[x]) << x;
      // A missing alpha plane counts as fully opaque.
      EXPECT_EQ(a != nullptr ? a->GetByte(x, 0) : 255, c.Alpha[x]) << x;
    }
  }
}

// A code stream that fills the table and goes on with codes of the full table before its
// Clear (a deferred Clear): code size 8, literals only, 12-bit codes once the table is full.
TEST(GifRead, DeferredClearCodesAreValid) {
  // nextFree starts at 258, after Clear (256) and End (257). The first literal adds no entry, and
  // each later one adds one until 4096. Width grows when nextFree reaches 1 << width, so 512 gives
  // 10 bits, up to 12. The table is full after literal 3838 (counting from 0), so the last 1161
  // literals go in as 12-bit codes with no entry added.
  const int count = 5000;
  std::vector<std::pair<int, int>> codes = {{256, 9}};
  int nextFree = 258, width = 9;
  for (int i = 0; i < count; ++i) {
    codes.push_back({i % 200, width});
    if (i > 0 && nextFree < 4096) {
      ++nextFree;
      if (nextFree == (1 << width) && width < 12) ++width;
    }
  }
  // Clear goes out at the full 12 bits. Literal 7 follows at 9 bits because Clear resets the
  // width, and since that literal adds no entry, End stays at 9 bits too.
  codes.push_back({256, width});
  codes.push_back({7, 9});
  codes.push_back({257, 9});
  TBytes packed;
  // Codes are packed least significant bit first. At most 7 bits wait between codes, so with
  // 12-bit codes `bits` never holds more than 19.
  uint32_t bits = 0;
  int have = 0;
  for (const auto& [code, w] : codes) {
    bits |= uint32_t(code) << have;
    have += w;
    while (have >= 8) {
      packed.push_back(uint8_t(bits));
      bits >>= 8;
      have -= 8;
    }
  }
  if (have > 0) packed.push_back(uint8_t(bits));
  std::vector<TKvRGB> table;
  for (int i = 0; i < 256; ++i) table.push_back(KvRGB(uint8_t(i), 0, 0));
  // The 5001 pixels are the 5000 literals before Clear plus the 7 after it.
  TGifBuilder b(count + 1, 1, table, 0);
  // The descriptor is written by hand: position 0, 0, size 5001 x 1, packed byte 0 and minimum
  // code size 8, then the packed codes in sub-blocks of at most 255 bytes and a closing zero.
  b.Raw({','});
  Put16(b.B, 0);
  Put16(b.B, 0);
  Put16(b.B, count + 1);
  Put16(b.B, 1);
  b.Raw({0, 8});
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    b.B.push_back(uint8_t(n));
    b.B.insert(b.B.end(), packed.begin() + std::ptrdiff_t(at),
               packed.begin() + std::ptrdiff_t(at + n));
  }
  b.Raw({0});
  TKvBitmap image;
  TKvIOParams params;
  std::string reason;
  ASSERT_TRUE(Read(b.Done(), image, params, &reason)) << reason;
  // Table entry i is (i, 0, 0) and literal i is i % 200, so red shows the code each pixel came
  // from, including pixels decoded after the table filled.
  for (int x : {0, 199, 4095, 4999}) EXPECT_EQ(image.GetPixelRGB(x, 0).Red, x % 200) << x;
  EXPECT_EQ(image.GetPixelRGB(count, 0).Red, 7);
}

TEST(GifRead, DamagedFilesFailWithAReason) {
  const TBytes good =
      TGifBuilder(2, 2, {kBlack, kWhite}, 0).Image(0, 0, 2, 2, {0, 1, 1, 0}, 1).Done();
  struct TCase {
    const char* Name;
    TBytes File;
    std::string Reason;
  };
  // The 13 header bytes, the 6-byte two-entry table and the 10-byte descriptor put the minimum
  // code size at offset 29.
  TBytes badCodeSize = good;
  badCodeSize[13 + 6 + 10] = 12;  // minimum code size byte after the descriptor
  // Holds only the header and its table, 19 bytes, with no block after them.
  TBytes headerOnly(good.begin(), good.begin() + 13 + 6);
  // Cutting at 10 stops inside the 13-byte header, and cutting at 16 stops inside the table that
  // ends at 19. Dropping 3 bytes removes the trailer, the closing zero and one byte of image data.
  const TCase cases[] = {
      {"not a GIF", kvtest::Bytes("GIX89a........."), "not a GIF file"},
      {"short header", TBytes(good.begin(), good.begin() + 10),
       "truncated file (header incomplete)"},
      {"short colour table", TBytes(good.begin(), good.begin() + 16),
       "truncated file (colour table incomplete)"},
      {"nothing after the header", headerOnly, "truncated file (no block after the header)"},
      {"trailer only",
       [&] {
         TBytes b = headerOnly;
         b.push_back(';');
         return b;
       }(),
       "no image in the file"},
      {"bad minimum code size", badCodeSize, "corrupt LZW data"},
      {"image data cut short", TBytes(good.begin(), good.end() - 3),
       "truncated file (image data incomplete)"},
      {"zero width", TGifBuilder(2, 2, {kBlack, kWhite}, 0).Image(0, 0, 0, 2, {}, 1).Done(),
       "invalid image size (0 x 2 pixels)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap image;
    TKvIOParams params;
    std::string reason;
    EXPECT_FALSE(Read(c.File, image, params, &reason));
    EXPECT_EQ(reason, c.Reason);
  }
}

TEST(GifRead, SizesBeyondTheLimitsOrTheDataAreRefusedBeforeAllocation) {
  // Builds a header with a two-entry table and a w x h descriptor whose data are a single 2-byte
  // sub-block.
  auto declare = [](int w, int h) {
    TBytes b = TGifBuilder(w, h, {kBlack, kWhite}, 0).B;
    b.push_back(',');
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, w);
    Put16(b, h);
    b.insert(b.end(), {0, 2, 2, 0x4C, 0x01, 0, ';'});
    return b;
  };
  // 4000 x 4000 is 16000000 pixels, under 1 << 24 = 16777216, so that file is refused by the data
  // check and not by the limits.
  TKvPageLimitsOverride limits({int64_t(1) << 24, int64_t(1) << 26});
  // 65535 x 65535 in 64 bits is 4.29 G pixels: beyond the page limits.
  kvtest::ExpectRefusedBeforeAllocation(
      ReadGifFile,
      {"beyond the limits", declare(65535, 65535), KvTooLargeReason(65535, 65535), 65535},
      "big.gif");
  // 4000 x 4000 passes the limits, but 5 bytes of LZW data cannot give 16 M pixels.
  kvtest::ExpectRefusedBeforeAllocation(
      ReadGifFile, {"beyond the data", declare(4000, 4000), KvDataTooShortReason(4000, 4000), 4000},
      "short.gif");
}

// --- Writing ------------------------------------------------------------------------------------

TEST(GifWrite, LayoutOfTheFile) {
  TKvBitmap image;
  Fill(image, 5, 3, {kRed, kGreen, kBlue});
  TKvIOParams params;
  params.BitsPerSample = 2;
  params.Gif.Version = "GIF87a";  // as loaded: the extensions written make it 89a
  params.Gif.Delay = 0x1234;
  params.Gif.Comments = {"hi"};
  // Starts true, so the check after the write passes only if the writer clears it.
  bool aborting = true;
  const TBytes f = Write(image, params, &aborting);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
  EXPECT_EQ(kvtest::Le16At(f, 6), 5);
  EXPECT_EQ(kvtest::Le16At(f, 8), 3);
  // 0x80 marks the global table, plus 1 in both the colour-resolution and the table-size fields (2
  // bits minus one), giving 0x11.
  EXPECT_EQ(f[10], 0x80 + 1 * 17);
  // Global table of 4 entries, then the graphic control extension: disposal 2, no transparency.
  const size_t gce = 13 + 12;
  // The delay 0x1234 goes out little-endian. The transparent-index byte is copied from the file
  // itself, so any value passes.
  EXPECT_EQ(TBytes(f.begin() + gce, f.begin() + gce + 8),
            (TBytes{0x21, 0xF9, 4, 2 << 2, 0x34, 0x12, f[gce + 6], 0}));
  EXPECT_EQ(f[gce + 8], ',');
  // Offset 9 of the 10-byte descriptor is its packed byte.
  EXPECT_EQ(f[gce + 8 + 9], 0);  // no local table, not interlaced
  EXPECT_EQ(TBytes(f.end() - 7, f.end()), (TBytes{0x21, 0xFE, 2, 'h', 'i', 0, ';'}));
  // The version actually written is stored back into the parameters.
  EXPECT_EQ(params.Gif.Version, "GIF89a");
}

TEST(GifWrite, ThePositionOfTheLoadStaysOnTheScreen) {
  TKvBitmap image;
  Fill(image, 5, 3, {kRed, kBlue});
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.Gif.Left = 4;
  params.Gif.Top = 2;
  const TBytes f = Write(image, params);
  // The screen grows to hold the image at its loaded position: 4 + 5 = 9 wide and 2 + 3 = 5 high.
  EXPECT_EQ(kvtest::Le16At(f, 6), 9);
  EXPECT_EQ(kvtest::Le16At(f, 8), 5);
  // Adds the 13-byte header, the 6-byte two-entry table and the 8-byte graphic control extension.
  const size_t descriptor = 13 + 6 + 8;
  ASSERT_EQ(f[descriptor], ',');
  EXPECT_EQ(kvtest::Le16At(f, descriptor + 1), 4);
  EXPECT_EQ(kvtest::Le16At(f, descriptor + 3), 2);
}

TEST(GifWrite, CommentsAreSplitIntoSubBlocksAndEmptyOnesLeftOut) {
  TKvBitmap image;
  Fill(image, 2, 2, {kBlack, kWhite});
  TKvIOParams params;
  params.BitsPerSample = 1;
  const std::string longText(600, 'c');
  params.Gif.Comments = {"", longText, "", "end"};
  const TBytes f = Write(image, params);
  // One comment extension a comment, the last blocks before the trailer.
  const size_t tail = (3 + (1 + 255) * 2 + (1 + 90)) + (3 + (1 + 3)) + 1;
  ASSERT_GT(f.size(), tail);
  const size_t at = f.size() - tail;
  EXPECT_EQ(TBytes(f.begin() + std::ptrdiff_t(at), f.begin() + std::ptrdiff_t(at + 3)),
            (TBytes{0x21, 0xFE, 255}));
  // Checks the length bytes of the second and third sub-blocks, then the zero that closes the
  // extension.
  EXPECT_EQ(f[at + 2 + 256], 255);
  EXPECT_EQ(f[at + 2 + 512], 90);
  EXPECT_EQ(f[at + 2 + 512 + 91], 0);
  EXPECT_EQ(TBytes(f.end() - 8, f.end()), (TBytes{0x21, 0xFE, 3, 'e', 'n', 'd', 0, ';'}));
  // And they read back as written, the empty ones gone.
  TKvBitmap back;
  TKvIOParams read;
  ASSERT_TRUE(Read(f, back, read));
  EXPECT_EQ(read.Gif.Comments, (std::vector<std::string>{longText, "end"}));
  // No comment at all: an empty comment extension.
  params.Gif.Comments.clear();
  const TBytes plain = Write(image, params);
  EXPECT_EQ(TBytes(plain.end() - 4, plain.end()), (TBytes{0x21, 0xFE, 0, ';'}));
}

// Writes 40 colours at 8 bits, with alpha 0 in column 0, 200 in column 1 and 255 elsewhere.
TEST(GifWrite, AlphaPlaneBecomesTheLastIndex) {
  TKvBitmap image;
  Fill(image, 6, 4, Ramp(40));
  TKvBitmap* alpha = image.AlphaPlane();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) alpha->SetByte(x, y, x == 0 ? 0 : x == 1 ? 200 : 255);
  TKvIOParams params;
  params.BitsPerSample = 8;
  bool aborting = true;
  const TBytes f = Write(image, params, &aborting);
  ASSERT_FALSE(aborting);
  // The 256-entry table takes 768 bytes, so the control extension starts at 781. Its transparency
  // flag is set and its index is 255, the last entry.
  const size_t gce = 13 + 768;
  EXPECT_EQ(f[gce + 3] & 1, 1);
  EXPECT_EQ(f[gce + 6], 255);
  TKvBitmap back;
  TKvIOParams read;
  ASSERT_TRUE(Read(f, back, read));
  const TKvBitmap* a = back.ExistingAlphaPlane();
  ASSERT_NE(a, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // Partial alpha 200 reads back as fully transparent, like 0, and the opaque pixels keep
      // their colours.
      EXPECT_EQ(a->GetByte(x, y), x <= 1 ? 0 : 255);
      if (x > 1) {
        EXPECT_EQ(back.GetPixelRGB(x, y), image.GetPixelRGB(x, y));
      }
    }
}

TEST(GifWrite, FailuresSetAborting) {
  TKvBitmap image;
  Fill(image, 20, 20, Ramp(16));
  TKvIOParams params;
  bool aborting = false;
  std::string reason;
  // With 100 passed, WriteBytes is expected to make the write fail with the disk-full reason.
  kvtest::WriteBytes(WriteGif, image, params, &aborting, 100, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "write error: disk full or device error");
  // The encoder is a global shared by every test, so it is put back straight after the call.
  const TKvGifLzwEncoder saved = gKvGifLzwEncoder;
  gKvGifLzwEncoder = nullptr;
  kvtest::WriteBytes(WriteGif, image, params, &aborting, -1, &reason);
  gKvGifLzwEncoder = saved;
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "no GIF LZW encoder");
  // An empty image must also fail.
  TKvBitmap empty;
  kvtest::WriteBytes(WriteGif, empty, params, &aborting, -1, &reason);
  EXPECT_TRUE(aborting);
}

// --- Round trips ----------------------------------------------------------------------------

TEST(GifRoundTrip, EveryDepthAndOptionReadsBackExactly) {
  struct TCase {
    const char* Name;
    TKvPixFormat Format;  // of the image written
    int Colours;          // distinct colours in it (kv24RGB / kv8p)
    int Bits;             // Params.BitsPerSample
    bool Interlaced;
    int Width, Height;
  };
  // Covers depths 1, 2, 4, 7 and 8 with interlacing on and off, plus a 1 x 1 image; 7 bits gives a
  // 128-entry table.
  const TCase cases[] = {
      {"kv1g at 1 bit", kv1g, 2, 1, false, 9, 7},
      {"kv1g interlaced", kv1g, 2, 1, true, 33, 19},
      {"two colours at 1 bit", kv24RGB, 2, 1, false, 13, 5},
      {"4 colours at 2 bits", kv24RGB, 4, 2, false, 17, 9},
      {"16 colours at 4 bits", kv24RGB, 16, 4, true, 31, 21},
      {"128 colours at 7 bits", kv24RGB, 128, 7, false, 40, 40},
      {"256 colours at 8 bits", kv24RGB, 256, 8, false, 64, 48},
      {"256 colours interlaced", kv24RGB, 256, 8, true, 64, 47},
      {"kv8p keeps its indexes", kv8p, 200, 8, false, 50, 30},
      {"one row, one column", kv24RGB, 3, 2, true, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap image;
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
    } else {
      // Two colours, neither of them black or white, written at 1 bit.
      Fill(image, c.Width, c.Height,
           c.Colours == 2 ? std::vector<TKvRGB>{KvRGB(200, 220, 240), KvRGB(10, 20, 90)}
                          : Ramp(c.Colours));
    }
    TKvIOParams params;
    params.BitsPerSample = c.Bits;
    params.Gif.Interlaced = c.Interlaced;
    params.Gif.Comments = {"round trip"};
    bool aborting = true;
    const TBytes f = Write(image, params, &aborting);
    ASSERT_FALSE(aborting);
    TKvBitmap back;
    TKvIOParams read;
    // Only the kv8p case reads natively, so `back` is kv8p and SamePixels can compare it directly
    // with the written image.
    read.IsNativePixelFormat = c.Format == kv8p;
    ASSERT_TRUE(Read(f, back, read));
    // Depth, interlacing and comments must come back as written.
    EXPECT_EQ(read.BitsPerSample, c.Bits);
    EXPECT_EQ(read.Gif.Interlaced, c.Interlaced);
    EXPECT_EQ(read.Gif.Comments, params.Gif.Comments);
    EXPECT_EQ(ColourDifferences(image, back), 0);
    if (c.Format == kv8p) {
      ASSERT_EQ(back.PixelFormat(), kv8p);
      EXPECT_TRUE(kvtest::SamePixels(image, back));
    }
  }
}

// A file saved through TKvIO, loaded, and saved again with the loaded parameters must match byte
// for byte, so depth and interlacing survive the load.
TEST(GifRoundTrip, ThroughTheComponentWithTheParametersOfTheLoad) {
  kvtest::TScratchDir dir;
  TKvIO io;
  Fill(*io.TargetImage(), 30, 20, Ramp(16));
  io.Params.BitsPerSample = 4;
  io.Params.Gif.Interlaced = true;
  io.SaveToFile(dir.File("a.gif"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  TKvIO again;
  again.LoadFromFile(dir.File("a.gif"));
  ASSERT_FALSE(again.Aborting) << again.FailureReason();
  EXPECT_EQ(again.Params.FileType, kvftGIF);
  EXPECT_EQ(again.Params.BitsPerSample, 4);
  EXPECT_TRUE(again.Params.Gif.Interlaced);
  EXPECT_EQ(ColourDifferences(*io.TargetImage(), *again.TargetImage()), 0);
  again.SaveToFile(dir.File("b.gif"));
  ASSERT_FALSE(again.Aborting);
  std::ifstream a(dir.File("a.gif"), std::ios::binary), b(dir.File("b.gif"), std::ios::binary);
  EXPECT_EQ(TBytes(std::istreambuf_iterator<char>(a), {}),
            TBytes(std::istreambuf_iterator<char>(b), {}));
}

// --- Corpus and oracles ---------------------------------------------------------------------

TEST(GifCorpus, FilesBehaveAsTheManifestSays) {
  // The corpus is optional; without it the test is skipped, not failed.
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("gif/")) {
    SCOPED_TRACE(e.Path);
    // Entries marked "n/a" are skipped, "must fail cleanly" requires a failure with a reason, and
    // any mark other than "loads" is not checked further.
    if (e.Expected == "n/a") continue;
    std::unique_ptr<TKvFileStream> s = TKvFileStream::OpenRead(kvtest::CorpusPath(e.Path));
    TKvBitmap image;
    TKvIOParams params;
    bool aborting = false;
    std::string reason;
    TKvProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    ReadGifFile(*s, image, params, false, progress);
    if (e.Expected == "must fail cleanly") {
      EXPECT_TRUE(aborting);
      EXPECT_FALSE(reason.empty());
      continue;
    }
    if (e.Expected != "loads") continue;
    EXPECT_FALSE(aborting) << reason;
    EXPECT_FALSE(image.IsEmpty());
    if (aborting || e.ReferencePath.empty()) continue;
    const std::optional<kvtest::TRefImage> ref =
        kvtest::LoadReference(kvtest::CorpusPath(e.ReferencePath));
    ASSERT_TRUE(ref.has_value());
    ++compared;
    // References are other decoders' first frames on the screen; transparent pixels are not
    // compared, the rest within 1 % (the manifest's "fuzz 1%"). A file of one image loads at
    // the image's own size, which the reference shows where it lies on the screen.
    const kvtest::TRefImage ours = kvtest::ToRgba(image);
    // When the sizes match, every pixel must lie within 2 of the reference in each channel.
    if (ours.Width == ref->Width && ours.Height == ref->Height) {
      EXPECT_EQ(kvtest::CountRgbDifferences(ours, *ref, 2), 0);
      continue;
    }
    // A different size is accepted only for a single image. That image is compared at its Left,
    // Top offset within the reference, skipping pixels the reference leaves fully transparent and
    // any that fall outside it.
    ASSERT_EQ(params.ImageCount(), 1);
    int64_t differ = 0, seen = 0;
    for (int y = params.Gif.Top; y < std::min(ref->Height, params.Gif.Top + ours.Height); ++y) {
      for (int x = params.Gif.Left; x < std::min(ref->Width, params.Gif.Left + ours.Width); ++x) {
        const uint8_t* q = ref->Pixel(x, y);
        const uint8_t* p = ours.Pixel(x - params.Gif.Left, y - params.Gif.Top);
        ++seen;
        if (q[3] != 0 &&
            (std::abs(p[0] - q[0]) > 2 || std::abs(p[1] - q[1]) > 2 || std::abs(p[2] - q[2]) > 2))
          ++differ;
      }
    }
    // At least one pixel must overlap the reference; otherwise an image lying off the reference
    // would pass with nothing compared.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(differ, 0);
  }
  // Fails when no file in the corpus both loads and has a reference.
  EXPECT_GT(compared, 0);
}

namespace {

// Returns null when the load fails; the bitmap belongs to `io`, which must outlive the pointer.
TKvBitmap* LoadPpm(TKvIO& io, const std::string& path) {
  io.LoadFromFile(path);
  return io.Aborting ? nullptr : io.TargetImage();
}

}  // namespace

// Round-trips through the netpbm tools in both directions, and is skipped when either tool is
// missing.
TEST(GifOracle, NetpbmReadsOursAndWeReadNetpbms) {
  if (kvtest::FindTool("giftopnm").empty() || kvtest::FindTool("pamtogif").empty())
    GTEST_SKIP() << "netpbm (giftopnm, pamtogif) not installed";
  kvtest::TScratchDir dir;
  for (const bool interlaced : {false, true}) {
    for (const int bits : {1, 4, 8}) {
      SCOPED_TRACE(std::to_string(bits) + (interlaced ? " interlaced" : ""));
      TKvIO io;
      // Uses black and white at 1 bit, and otherwise as many ramp colours as the depth holds.
      Fill(*io.TargetImage(), 37, 23, bits == 1 ? std::vector{kBlack, kWhite} : Ramp(1 << bits));
      io.Params.BitsPerSample = bits;
      io.Params.Gif.Interlaced = interlaced;
      io.SaveToFile(dir.File("ours.gif"));
      ASSERT_FALSE(io.Aborting);
      // giftopnm turns our file into a PPM, which our reader loads and compares colour for colour.
      ASSERT_TRUE(kvtest::RunTool({"giftopnm"}, dir.File("ours.gif"), dir.File("theirs.ppm")));
      TKvIO ppm;
      TKvBitmap* theirs = LoadPpm(ppm, dir.File("theirs.ppm"));
      ASSERT_NE(theirs, nullptr);
      EXPECT_EQ(ColourDifferences(*io.TargetImage(), *theirs), 0);
    }
  }
  // The other way: a PPM of 200 colours through pamtogif (interlaced too).
  TKvIO src;
  // Salt 3 gives a pattern different from the one used in the first half.
  Fill(*src.TargetImage(), 41, 29, Ramp(200), 3);
  src.SaveToFile(dir.File("src.ppm"));
  ASSERT_FALSE(src.Aborting);
  for (const bool interlaced : {false, true}) {
    std::vector<std::string> argv = {"pamtogif"};
    if (interlaced) argv.push_back("-interlace");
    ASSERT_TRUE(kvtest::RunTool(argv, dir.File("src.ppm"), dir.File("theirs.gif")));
    TKvIO io;
    io.LoadFromFile(dir.File("theirs.gif"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    // The interlace flag we read must match whether -interlace was passed.
    EXPECT_EQ(io.Params.Gif.Interlaced, interlaced);
    EXPECT_EQ(ColourDifferences(*src.TargetImage(), *io.TargetImage()), 0);
  }
}
