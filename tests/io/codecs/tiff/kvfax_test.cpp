// The CCITT fax coders: bit-exact round trips of every scheme and fill order, the code tables
// against libtiff's tools in both directions, the T.4 details (make-up runs, EOLs with fill
// bits, tag bits, uncompressed mode, end-of-block), and damaged data that must stay inside the
// row and inside the strip.
#include "io/codecs/tiff/kvfax.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/codecs/common/kvbyteorder.h"
#include "io/kvstream.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;
using TPage = std::vector<TBytes>;  // rows, set bits black (the encoders' convention)

size_t RowBytes(int32_t width) {
  return size_t(width + 7) / 8;
}

void SetBlack(TBytes& row, int32_t x) {
  row[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
}

void SetBlackRun(TBytes& row, int32_t from, int32_t to) {
  for (int32_t x = from; x < to; ++x) SetBlack(row, x);
}

enum class TPattern { kText, kWhite, kBlack, kAlternating, kNoise };

// Text-like pages: lines of glyph-sized black strokes and blobs with white between the lines;
// the other patterns are the extremes of run coding.
TPage MakePage(TPattern pattern, int32_t width, int32_t height, uint32_t seed = 7) {
  std::mt19937 random(seed);
  TPage page(size_t(height), TBytes(RowBytes(width), 0));
  constexpr int kLinePitch = 24, kLineInk = 14, kMaxGlyph = 11, kMaxGap = 7;
  for (int32_t y = 0; y < height; ++y) {
    TBytes& row = page[size_t(y)];
    switch (pattern) {
      case TPattern::kWhite:
        break;
      case TPattern::kBlack:
        SetBlackRun(row, 0, width);
        break;
      case TPattern::kAlternating:
        for (int32_t x = y & 1; x < width; x += 2) SetBlack(row, x);
        break;
      case TPattern::kNoise:
        for (int32_t x = 0; x < width; ++x)
          if (random() & 1) SetBlack(row, x);
        break;
      case TPattern::kText: {
        if (y % kLinePitch >= kLineInk) break;
        std::mt19937 line(seed + uint32_t(y / kLinePitch) * 977 + uint32_t(y % 3));
        for (int32_t x = int32_t(line() % kMaxGap); x < width;) {
          const int32_t glyph = 1 + int32_t(line() % kMaxGlyph);
          if (line() % 3 != 0) SetBlackRun(row, x, std::min(width, x + glyph));
          x += glyph + 1 + int32_t(line() % kMaxGap);
        }
        break;
      }
    }
  }
  return page;
}

// What the decoder gives for a row of the page: the bits inverted (set = white), bits past the
// width white.
TBytes AsDecoded(const TBytes& black, int32_t width) {
  TBytes row(black.size());
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(~black[i]);
  if (width % 8) row.back() |= uint8_t(0xFF >> (width % 8));
  return row;
}

struct TScheme {
  const char* Name;
  TKvFaxScheme Scheme;
  bool TwoD;
  const char* TiffcpCodec;
  int Compression;
  int T4Options;
};

const TScheme kSchemes[] = {
    {"MH", TKvFaxScheme::kModifiedHuffman, false, nullptr, 2, 0},
    {"G3-1D", TKvFaxScheme::kGroup3, false, "g3:1d", 3, 0},
    {"G3-2D", TKvFaxScheme::kGroup3, true, "g3:2d", 3, 1},
    {"G4", TKvFaxScheme::kGroup4, false, "g4", 4, 0},
};

// Codes `page` in strips of `rowsPerStrip` rows; returns each strip's bytes.
std::vector<TBytes> EncodeStrips(const TScheme& s, const TPage& page, int32_t width, int fillOrder,
                                 size_t rowsPerStrip) {
  std::vector<TBytes> strips;
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, fillOrder, width);
  TKvMemoryStream out;
  for (size_t y = 0; y < page.size(); ++y) {
    bool ok = false;
    switch (s.Scheme) {
      case TKvFaxScheme::kModifiedHuffman:
        ok = KvEncodeMHRow(state, page[y], width, out);
        break;
      case TKvFaxScheme::kGroup3:
        ok = s.TwoD ? KvEncodeG3Row2D(state, page[y], width, out)
                    : KvEncodeG3Row(state, page[y], width, out);
        break;
      case TKvFaxScheme::kGroup4:
        ok = KvEncodeG4Row(state, page[y], width, out);
        break;
    }
    EXPECT_TRUE(ok);
    if ((y + 1) % rowsPerStrip == 0 || y + 1 == page.size()) {
      EXPECT_TRUE(KvFaxFlushStrip(state, s.Scheme, s.TwoD, out));
      strips.push_back(out.TakeBytes());
      out = TKvMemoryStream();
    }
  }
  return strips;
}

// Decodes `rows` rows of one strip; each row gets a buffer of exactly its size, so that the
// sanitizers see any write past it.
TPage DecodeStrip(const TScheme& s, const TBytes& strip, int32_t width, int fillOrder, size_t rows,
                  std::vector<bool>* results = nullptr) {
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, fillOrder, width);
  TPage out;
  for (size_t y = 0; y < rows; ++y) {
    TBytes row(RowBytes(width), 0x5A);
    const int64_t before = state.BitPosition;
    const bool ok = KvFaxDecodeRow(state, s.Scheme, s.TwoD, s.TwoD, width, row);
    EXPECT_GE(state.BitPosition, before);
    EXPECT_LE(state.BitPosition, int64_t(strip.size()) * 8);
    if (results) results->push_back(ok);
    out.push_back(std::move(row));
  }
  return out;
}

void ExpectSamePage(const TPage& decoded, const TPage& source, int32_t width,
                    const std::string& what) {
  ASSERT_EQ(decoded.size(), source.size()) << what;
  for (size_t y = 0; y < source.size(); ++y)
    ASSERT_EQ(decoded[y], AsDecoded(source[y], width)) << what << ", row " << y;
}

// ---- Round trips ----------------------------------------------------------------------------

TEST(KvFaxRoundTrip, EverySchemeFillOrderWidthAndPatternComesBackBitExact) {
  const int32_t widths[] = {1, 7, 8, 9, 1728, 2481};
  const TPattern patterns[] = {TPattern::kText, TPattern::kWhite, TPattern::kBlack,
                               TPattern::kAlternating, TPattern::kNoise};
  constexpr int32_t kRows = 30;
  constexpr size_t kRowsPerStrip = 13;  // several strips: each starts on a white reference
  for (const TScheme& s : kSchemes) {
    for (int fillOrder : {1, 2}) {
      for (int32_t width : widths) {
        for (TPattern pattern : patterns) {
          const std::string what = std::string(s.Name) + " fill order " +
                                   std::to_string(fillOrder) + " width " + std::to_string(width) +
                                   " pattern " + std::to_string(int(pattern));
          const TPage page = MakePage(pattern, width, kRows);
          const std::vector<TBytes> strips = EncodeStrips(s, page, width, fillOrder, kRowsPerStrip);
          TPage decoded;
          for (size_t i = 0; i < strips.size(); ++i) {
            const size_t rows = std::min(kRowsPerStrip, page.size() - i * kRowsPerStrip);
            std::vector<bool> results;
            TPage part = DecodeStrip(s, strips[i], width, fillOrder, rows, &results);
            for (bool ok : results) EXPECT_TRUE(ok) << what;
            decoded.insert(decoded.end(), part.begin(), part.end());
          }
          ExpectSamePage(decoded, page, width, what);
        }
      }
    }
  }
}

TEST(KvFaxRoundTrip, FillOrderTwoIsTheBitReversalOfFillOrderOne) {
  const TPage page = MakePage(TPattern::kText, 300, 40);
  for (const TScheme& s : kSchemes) {
    const TBytes msb = EncodeStrips(s, page, 300, 1, 100)[0];
    TBytes lsb = EncodeStrips(s, page, 300, 2, 100)[0];
    for (uint8_t& b : lsb) b = KvReverseBits(b);
    EXPECT_EQ(lsb, msb) << s.Name;
  }
}

// ---- Codes written ----------------------------------------------------------------------------

// Bits written as text ("0011 0101"), spaces ignored, padded with zero bits to a byte.
TBytes BitsToBytes(const std::string& text) {
  TBytes out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

TBytes EncodeOneRow(const TScheme& s, const TBytes& row, int32_t width, bool flush) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, width);
  TKvMemoryStream out;
  bool ok = false;
  if (s.Scheme == TKvFaxScheme::kModifiedHuffman) ok = KvEncodeMHRow(state, row, width, out);
  if (s.Scheme == TKvFaxScheme::kGroup3 && !s.TwoD) ok = KvEncodeG3Row(state, row, width, out);
  if (s.Scheme == TKvFaxScheme::kGroup3 && s.TwoD) ok = KvEncodeG3Row2D(state, row, width, out);
  if (s.Scheme == TKvFaxScheme::kGroup4) ok = KvEncodeG4Row(state, row, width, out);
  EXPECT_TRUE(ok);
  if (flush) {
    EXPECT_TRUE(KvFaxFlushStrip(state, s.Scheme, s.TwoD, out));
  }
  return out.TakeBytes();
}

TEST(KvFaxEncode, RunsBeyond2560UseTheLongestMakeUpCodeFirst) {
  // 5000 white: make-up 2560, make-up 2432, terminating 8.
  EXPECT_EQ(EncodeOneRow(kSchemes[0], TBytes(625, 0), 5000, false),
            BitsToBytes("000000011111 000000011101 10011"));
}

TEST(KvFaxEncode, ARowStartingBlackBeginsWithAWhiteRunOfZero) {
  // White 0, black 1, white 7.
  EXPECT_EQ(EncodeOneRow(kSchemes[0], TBytes{0x80}, 8, false), BitsToBytes("00110101 010 1111"));
}

TEST(KvFaxEncode, Group3OneDimensionalRowsEachFollowAnEol) {
  // Every row starts with EOL, so that readers that look for it find the row (an EOL-less G3
  // 1D strip is read as garbage); the strip ends with one more.
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, 8);
  TKvMemoryStream out;
  const TBytes white{0x00};
  ASSERT_TRUE(KvEncodeG3Row(state, white, 8, out));
  ASSERT_TRUE(KvEncodeG3Row(state, white, 8, out));
  ASSERT_TRUE(KvFaxFlushStrip(state, TKvFaxScheme::kGroup3, false, out));
  EXPECT_EQ(out.Bytes(), BitsToBytes("000000000001 10011 000000000001 10011 000000000001"));
}

TEST(KvFaxEncode, Group3TwoDimensionalTagsTheFirstRowOneAndTheRestTwoDimensional) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, 8);
  TKvMemoryStream out;
  const TBytes row{0x38};  // white 2, black 3, white 3
  ASSERT_TRUE(KvEncodeG3Row2D(state, row, 8, out));
  ASSERT_TRUE(KvEncodeG3Row2D(state, row, 8, out));
  ASSERT_TRUE(KvFaxFlushStrip(state, TKvFaxScheme::kGroup3, true, out));
  EXPECT_EQ(out.Bytes(), BitsToBytes("000000000001 1 0111 10 1000"  // 1D: white 2, black 3, white 3
                                     "000000000001 0 1 1 1"         // 2D: V0 three times
                                     "000000000001"));
}

TEST(KvFaxEncode, Group4EndsTheBlockWithTwoEolsAndAStripRestartsOnWhite) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, 8);
  TKvMemoryStream out;
  const TBytes row{0x38};
  ASSERT_TRUE(KvEncodeG4Row(state, row, 8, out));
  ASSERT_TRUE(KvFaxFlushStrip(state, TKvFaxScheme::kGroup4, false, out));
  const TBytes first = out.TakeBytes();
  out = TKvMemoryStream();
  ASSERT_TRUE(KvEncodeG4Row(state, row, 8, out));
  ASSERT_TRUE(KvFaxFlushStrip(state, TKvFaxScheme::kGroup4, false, out));
  // White reference: a1 = 2 is not within 3 of b1 = 8, so horizontal (white 2, black 3); then
  // a1 = 8 against b1 = 8: V0.
  const TBytes expected = BitsToBytes("001 0111 10 1 000000000001 000000000001");
  EXPECT_EQ(first, expected);
  EXPECT_EQ(out.Bytes(), expected);
}

TEST(KvFaxEncode, ShortWritesAndShortRowsFail) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, 64);
  TKvMemoryStream out;
  out.WriteLimit = 2;
  const TBytes row = MakePage(TPattern::kNoise, 64, 1)[0];
  EXPECT_FALSE(KvEncodeG4Row(state, row, 64, out));
  TKvMemoryStream fine;
  EXPECT_FALSE(KvEncodeG4Row(state, TBytes(7, 0), 64, fine));  // 64 pixels need 8 bytes
}

// ---- Decoding what T.4 allows ------------------------------------------------------------------

TBytes DecodeOne(TKvFaxDecodeState& state, const TScheme& s, int32_t width, bool* ok = nullptr) {
  TBytes row(RowBytes(width), 0);
  const bool result = KvFaxDecodeRow(state, s.Scheme, s.TwoD, s.TwoD, width, row);
  if (ok) *ok = result;
  return row;
}

TEST(KvFaxDecode, ModifiedHuffmanRowsStartOnTheNextByte) {
  // Row 1 ends after 5 bits (white 8); row 2 starts at byte 1: white 2, black 3, white 3.
  const TBytes strip = BitsToBytes("10011 000 0111 10 1000");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 8);
  EXPECT_EQ(DecodeOne(state, kSchemes[0], 8), TBytes{0xFF});
  EXPECT_EQ(state.BitPosition, 8);
  EXPECT_EQ(DecodeOne(state, kSchemes[0], 8), TBytes{0xC7});
  bool ok = true;
  EXPECT_EQ(DecodeOne(state, kSchemes[0], 8, &ok), TBytes{0xFF});
  EXPECT_FALSE(ok);  // past the strip: no code at all
}

TEST(KvFaxDecode, Group3RowsReadTheSameWithOrWithoutEolsAndFillBits) {
  const std::string a = "0111 10 1000", b = "10011", eol = "000000000001";
  const std::string strips[] = {
      a + b,
      eol + a + eol + b,
      "000" + eol + a + "0000000" + eol + b + eol + eol + eol,
  };
  for (const std::string& bits : strips) {
    const TBytes strip = BitsToBytes(bits);
    TKvFaxDecodeState state;
    KvFaxBeginStrip(state, strip, 1, 8);
    EXPECT_EQ(DecodeOne(state, kSchemes[1], 8), TBytes{0xC7}) << bits;
    EXPECT_EQ(DecodeOne(state, kSchemes[1], 8), TBytes{0xFF}) << bits;
  }
}

TEST(KvFaxDecode, Group3TwoDimensionalFollowsTheTagBitOfEachRow) {
  const std::string eol = "000000000001";
  // 1D row (tag 1), then 2D rows (tag 0): V0 V0 V0 repeats it, then VR1 VR1 V0 shifts it.
  const TBytes strip = BitsToBytes(eol + "1 0111 10 1000" + eol + "0 111" + eol + "0 011 011 1");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 8);
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xC7});
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xC7});
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xE3});
}

TEST(KvFaxDecode, UncompressedModeGivesItsPixelsInBothDecoders) {
  // Enter, "1" black, "01" white black, "000001" five white, exit with no white and tag 0;
  // then the rest of the row, 8 white pixels.
  const std::string pixels = "1 01 000001 0000001 0";
  const struct {
    TScheme Scheme;
    std::string Bits;
  } cases[] = {
      {kSchemes[3], "0000001111" + pixels + "1"},       // G4: 2D extension, then V0
      {kSchemes[1], "000000001111" + pixels + "10011"}  // G3 1D: 1D extension, then white 8
  };
  for (const auto& c : cases) {
    const TBytes strip = BitsToBytes(c.Bits);
    TKvFaxDecodeState state;
    KvFaxBeginStrip(state, strip, 1, 16);
    EXPECT_EQ(DecodeOne(state, c.Scheme, 16), (TBytes{0x5F, 0xFF})) << c.Scheme.Name;
  }
}

TEST(KvFaxDecode, AReferenceRowGivenByHandIsCodedAgainst) {
  // No KvFaxBeginStrip: the reference is the Reference row the caller set (set bits white).
  const TBytes strip = BitsToBytes("111");
  TKvFaxDecodeState state;
  state.Strip = strip;
  state.Reference = {0xC7};
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 8), TBytes{0xC7});
}

TEST(KvFaxDecode, Group4EndOfBlockLeavesTheRestOfTheStripWhite) {
  const TBytes strip = BitsToBytes("001 0111 10 1 000000000001 000000000001 001 0111 10 1");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 8);
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 8), TBytes{0xC7});
  bool ok = true;
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 8, &ok), TBytes{0xFF});
  EXPECT_FALSE(ok);
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 8, &ok), TBytes{0xFF});
  EXPECT_FALSE(ok);
}

// ---- Damaged data ------------------------------------------------------------------------------

TEST(KvFaxDamaged, TwoDimensionalCodesPointingPastTheRowAreClippedToIt) {
  // Width 10 in rows of 2 bytes (exactly, for the sanitizers).
  // Row 1: H white 3 black 2, then VR3 from b1 = 10 (a1 = 13): white to the end.
  // Row 2 against row 1: VR3 from b1 = 3 (a1 = 6), then VR3 from b1 = 10: black to the end.
  // Row 3: VL3 from b1 = 6 (a1 = 3), then H black 3 x 2560 + 0 and white 5: black to the end.
  // Row 4: pass to b2 = 10 (the row's end).
  const TBytes strip = BitsToBytes(
      "001 1000 11 0000011"
      "0000011 0000011"
      "0000010 001 000000011111 000000011111 000000011111 0000110111 1100"
      "0001");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 10);
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 10), (TBytes{0xE7, 0xFF}));
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 10), (TBytes{0xFC, 0x3F}));
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 10), (TBytes{0xE0, 0x3F}));
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 10), (TBytes{0xFF, 0xFF}));
}

TEST(KvFaxDamaged, Group3TwoDimensionalRowsResynchroniseAtTheNextEol) {
  // Row 2 holds a pattern that is no mode code (seven zeros and a one) and junk; row 3 must
  // still decode from its EOL.
  const std::string eol = "000000000001";
  const TBytes strip = BitsToBytes(eol + "1 0111 10 1000" + eol + "0 011 00000001 1011 0110" + eol +
                                   "1 0111 10 1000");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 8);
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xC7});
  // VR1: white 0..3, then the black run in progress goes to the end.
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xE0});
  EXPECT_EQ(DecodeOne(state, kSchemes[2], 8), TBytes{0xC7});
}

TEST(KvFaxDamaged, VerticalModesLeftOfTheRowStartAreClippedToIt) {
  // VL3 against a white reference at width 2 (b1 = 2, a1 = -1): no white pixel, black from 0;
  // V0 from b1 = 2 ends the row black.
  const TBytes strip = BitsToBytes("0000010 1");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 2);
  EXPECT_EQ(DecodeOne(state, kSchemes[3], 2), TBytes{0x3F});
}

TEST(KvFaxDamaged, TruncatedStripsDecodeWhatTheyHoldAndStayInside) {
  const TPage page = MakePage(TPattern::kText, 200, 24);
  for (const TScheme& s : kSchemes) {
    for (int fillOrder : {1, 2}) {
      const TBytes strip = EncodeStrips(s, page, 200, fillOrder, 100)[0];
      for (size_t cut = 0; cut <= strip.size() / 2; cut += 1 + cut / 8) {
        const TBytes shorter(strip.begin(), strip.begin() + std::ptrdiff_t(cut));
        std::vector<bool> results;
        const TPage decoded = DecodeStrip(s, shorter, 200, fillOrder, page.size(), &results);
        // Rows past the data: white and reported as holding no code.
        EXPECT_FALSE(results.back()) << s.Name << " cut " << cut;
        EXPECT_EQ(decoded.back(), AsDecoded(TBytes(RowBytes(200), 0), 200));
      }
    }
  }
}

TEST(KvFaxDamaged, RandomBytesAndLongZeroRunsDecodeInsideTheRowAndEnd) {
  std::mt19937 random(12345);
  const int32_t widths[] = {1, 9, 100, 1728, 2481};
  for (const TScheme& s : kSchemes) {
    for (int k = 0; k < 60; ++k) {
      TBytes strip(1 + random() % 3000);
      for (uint8_t& b : strip) b = uint8_t(random());
      if (k % 5 == 0) std::fill(strip.begin(), strip.end(), 0);
      if (k % 5 == 1) std::fill(strip.begin(), strip.begin() + std::ptrdiff_t(strip.size() / 2), 0);
      const int32_t width = widths[size_t(k) % std::size(widths)];
      std::vector<bool> results;
      DecodeStrip(s, strip, width, 1 + k % 2, 40, &results);
    }
    // A long strip of zeros over many rows is scanned once, not once a row.
    const TBytes zeros(1 << 20, 0);
    DecodeStrip(s, zeros, 2481, 1, 3000);
  }
}

TEST(KvFaxDamaged, RowBuffersTooShortForTheWidthAreRefused) {
  const TBytes strip = BitsToBytes("1");
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, 1, 16);
  TBytes row(1, 0x11);
  EXPECT_FALSE(KvFaxDecodeRow(state, TKvFaxScheme::kGroup4, false, false, 16, row));
  EXPECT_EQ(row[0], 0x11);
  EXPECT_FALSE(KvFaxDecodeRow(state, TKvFaxScheme::kGroup4, false, false, 0, row));
}

// ---- libtiff's tools as the oracle
// ---------------------------------------------------------------

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a program from an argument vector; returns its exit status (-1 when it did not end
// normally) and what it wrote to standard error.
int RunProgram(const std::vector<std::string>& args, std::string& errors) {
  const fs::path errFile = fs::temp_directory_path() / ("kvfax-err-" + std::to_string(getpid()));
  const pid_t pid = fork();
  if (pid == 0) {
    const int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = open("/dev/null", O_WRONLY);
    if (e < 0 || n < 0 || dup2(e, 2) < 0 || dup2(n, 1) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(errFile);
  errors.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minimal little-endian TIFF of one bilevel page (WhiteIsZero: set bits black) in the given
// strips.
struct TTiffPage {
  int32_t Width = 0, Height = 0;
  int Compression = 1, FillOrder = 1, T4Options = 0;
  int RowsPerStrip = 0;
  std::vector<TBytes> Strips;
};

TBytes WriteTiff(const TTiffPage& p) {
  TBytes out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<uint32_t> offsets, counts;
  for (const TBytes& strip : p.Strips) {
    offsets.push_back(uint32_t(out.size()));
    counts.push_back(uint32_t(strip.size()));
    out.insert(out.end(), strip.begin(), strip.end());
    if (out.size() & 1) out.push_back(0);
  }
  auto put32 = [](TBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t arrays = uint32_t(out.size());
  for (uint32_t v : offsets) put32(out, v);
  for (uint32_t v : counts) put32(out, v);
  const uint32_t ifd = uint32_t(out.size());
  KvStoreLe32(out.data() + 4, ifd);
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  };
  const uint32_t n = uint32_t(p.Strips.size());
  std::vector<TEntry> entries = {
      {256, 4, 1, uint32_t(p.Width)},
      {257, 4, 1, uint32_t(p.Height)},
      {258, 3, 1, 1},
      {259, 3, 1, uint32_t(p.Compression)},
      {262, 3, 1, 0},
      {266, 3, 1, uint32_t(p.FillOrder)},
      {273, 4, n, n == 1 ? offsets[0] : arrays},
      {277, 3, 1, 1},
      {278, 4, 1, uint32_t(p.RowsPerStrip)},
      {279, 4, n, n == 1 ? counts[0] : arrays + 4 * n},
  };
  if (p.Compression == 3) entries.push_back({292, 4, 1, uint32_t(p.T4Options)});
  if (p.Compression == 4) entries.push_back({293, 4, 1, 0});
  out.push_back(uint8_t(entries.size()));
  out.push_back(0);
  for (const TEntry& e : entries) {
    out.push_back(uint8_t(e.Tag));
    out.push_back(uint8_t(e.Tag >> 8));
    out.push_back(uint8_t(e.Type));
    out.push_back(0);
    put32(out, e.Count);
    put32(out, e.Value);  // SHORT values sit in the low half: little-endian puts them first
  }
  put32(out, 0);
  return out;
}

// The first page of a TIFF file as the tools wrote it (either byte order): its tags and strips.
bool ReadTiff(const TBytes& f, TTiffPage& p) {
  if (f.size() < 8) return false;
  const bool le = f[0] == 'I';
  auto u16 = [&](size_t at) { return le ? KvLoadLe16(&f[at]) : KvLoadBe16(&f[at]); };
  auto u32 = [&](size_t at) { return le ? KvLoadLe32(&f[at]) : KvLoadBe32(&f[at]); };
  const size_t ifd = u32(4);
  if (ifd + 2 > f.size()) return false;
  std::vector<uint32_t> offsets, counts;
  const size_t entries = u16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (e + 12 > f.size()) return false;
    const uint16_t tag = u16(e), type = u16(e + 2);
    const uint32_t count = u32(e + 4);
    if (type != 3 && type != 4) continue;  // the tags needed here are SHORT or LONG
    const size_t size = type == 3 ? 2 : 4;
    const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
    if (at + count * size > f.size()) return false;
    std::vector<uint32_t> values;
    for (uint32_t k = 0; k < count; ++k)
      values.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
    if (values.empty()) continue;
    switch (tag) {
      case 256:
        p.Width = int32_t(values[0]);
        break;
      case 257:
        p.Height = int32_t(values[0]);
        break;
      case 259:
        p.Compression = int(values[0]);
        break;
      case 266:
        p.FillOrder = int(values[0]);
        break;
      case 278:
        p.RowsPerStrip = int(values[0]);
        break;
      case 292:
        p.T4Options = int(values[0]);
        break;
      case 273:
        offsets = values;
        break;
      case 279:
        counts = values;
        break;
      default:
        break;
    }
  }
  if (offsets.size() != counts.size() || offsets.empty()) return false;
  if (p.RowsPerStrip <= 0 || p.RowsPerStrip > p.Height) p.RowsPerStrip = p.Height;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (size_t(offsets[i]) + counts[i] > f.size()) return false;
    p.Strips.emplace_back(f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
  }
  return true;
}

TBytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const TBytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TBytes Concat(const TPage& page) {
  TBytes all;
  for (const TBytes& row : page) all.insert(all.end(), row.begin(), row.end());
  return all;
}

class KvFaxLibtiff : public ::testing::Test {
 protected:
  void SetUp() override {
    tiffcp_ = FindProgram("tiffcp");
    if (tiffcp_.empty()) GTEST_SKIP() << "tiffcp (Debian libtiff-tools) is not installed";
    dir_ = fs::temp_directory_path() / ("kvfax-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // libtiff codes the page, our decoder reads every strip of it.
  void CheckWeRead(const TPage& page, int32_t width, const std::string& codec, int fillOrder,
                   int rowsPerStrip) {
    const std::string what =
        codec + " fill order " + std::to_string(fillOrder) + " width " + std::to_string(width);
    TTiffPage plain{width, int32_t(page.size()), 1, 1, 0, int(page.size()), {Concat(page)}};
    WriteFile(dir_ / "plain.tif", WriteTiff(plain));
    std::string errors;
    ASSERT_EQ(RunProgram({tiffcp_, "-c", codec, "-f", fillOrder == 1 ? "msb2lsb" : "lsb2msb", "-r",
                          std::to_string(rowsPerStrip), (dir_ / "plain.tif").string(),
                          (dir_ / "fax.tif").string()},
                         errors),
              0)
        << errors;
    TTiffPage fax;
    ASSERT_TRUE(ReadTiff(ReadFile(dir_ / "fax.tif"), fax)) << what;
    ASSERT_EQ(fax.FillOrder, fillOrder) << what;
    const TScheme& s = fax.Compression == 4 ? kSchemes[3]
                       : fax.T4Options & 1  ? kSchemes[2]
                                            : kSchemes[1];
    TPage decoded;
    for (size_t i = 0; i < fax.Strips.size(); ++i) {
      const size_t rows = std::min(size_t(fax.RowsPerStrip), page.size() - i * fax.RowsPerStrip);
      const TPage part = DecodeStrip(s, fax.Strips[i], width, fillOrder, rows);
      decoded.insert(decoded.end(), part.begin(), part.end());
    }
    ExpectSamePage(decoded, page, width, what);
    // Group 4 coding has no choices: the same rows give the same strips, bit for bit.
    if (fax.Compression == 4) {
      EXPECT_EQ(EncodeStrips(s, page, width, fillOrder, size_t(fax.RowsPerStrip)), fax.Strips)
          << what;
    }
  }

  // Our encoder codes the page, libtiff reads it back without a word and with the same pixels.
  void CheckTheyRead(const TPage& page, int32_t width, const TScheme& s, int fillOrder,
                     size_t rowsPerStrip) {
    const std::string what = std::string(s.Name) + " fill order " + std::to_string(fillOrder) +
                             " width " + std::to_string(width);
    TTiffPage fax{width,
                  int32_t(page.size()),
                  s.Compression,
                  fillOrder,
                  s.T4Options,
                  int(rowsPerStrip),
                  EncodeStrips(s, page, width, fillOrder, rowsPerStrip)};
    WriteFile(dir_ / "ours.tif", WriteTiff(fax));
    std::string errors;
    ASSERT_EQ(RunProgram({tiffcp_, "-c", "none", "-f", "msb2lsb", (dir_ / "ours.tif").string(),
                          (dir_ / "back.tif").string()},
                         errors),
              0)
        << what << ": " << errors;
    EXPECT_EQ(errors, "") << what;
    ExpectPixels(dir_ / "back.tif", page, width, what);
  }

  // The uncompressed page a tool wrote (set bits black, fill order 1) holds `page`.
  // With `extraWhiteRows`, white rows may follow (a raw fax has no row count: the EOL that
  // closes a Group 3 strip starts one more, empty row for a reader that goes by EOLs alone).
  void ExpectPixels(const fs::path& file, const TPage& page, int32_t width, const std::string& what,
                    size_t extraWhiteRows = 0) {
    TTiffPage back;
    ASSERT_TRUE(ReadTiff(ReadFile(file), back)) << what;
    ASSERT_EQ(back.Compression, 1) << what;
    ASSERT_EQ(back.Width, width) << what;
    TBytes pixels;
    for (const TBytes& strip : back.Strips) pixels.insert(pixels.end(), strip.begin(), strip.end());
    ASSERT_GE(pixels.size(), page.size() * RowBytes(width)) << what;
    ASSERT_LE(pixels.size(), (page.size() + extraWhiteRows) * RowBytes(width)) << what;
    for (size_t i = page.size() * RowBytes(width); i < pixels.size(); ++i)
      ASSERT_EQ(pixels[i], 0) << what << ", byte " << i << " past the page";
    for (size_t y = 0; y < page.size(); ++y) {
      TBytes row(pixels.begin() + std::ptrdiff_t(y * RowBytes(width)),
                 pixels.begin() + std::ptrdiff_t((y + 1) * RowBytes(width)));
      TBytes expected = page[y];
      if (width % 8) {
        row.back() &= uint8_t(0xFF << (8 - width % 8));
        expected.back() &= uint8_t(0xFF << (8 - width % 8));
      }
      ASSERT_EQ(row, expected) << what << ", row " << y;
    }
  }

  // A strip of ours as a raw fax file: fax2tiff finds the rows by their EOLs.
  void CheckFax2TiffReads(const TPage& page, int32_t width, const TScheme& s, int fillOrder) {
    const std::string what = std::string(s.Name) + " fill order " + std::to_string(fillOrder);
    const std::string fax2tiff = FindProgram("fax2tiff");
    if (fax2tiff.empty()) GTEST_SKIP() << "fax2tiff (Debian libtiff-tools) is not installed";
    WriteFile(dir_ / "raw.fax", EncodeStrips(s, page, width, fillOrder, page.size())[0]);
    std::string errors;
    ASSERT_EQ(RunProgram({fax2tiff, "-3", s.TwoD ? "-2" : "-1", fillOrder == 1 ? "-M" : "-L", "-X",
                          std::to_string(width), "-c", "-o", (dir_ / "fax2tiff.tif").string(),
                          (dir_ / "raw.fax").string()},
                         errors),
              0)
        << what << ": " << errors;
    EXPECT_EQ(errors, "") << what;
    // fax2tiff writes a fax TIFF again; tiffcp gives its pixels.
    ASSERT_EQ(RunProgram({tiffcp_, "-c", "none", "-f", "msb2lsb", (dir_ / "fax2tiff.tif").string(),
                          (dir_ / "plain.tif").string()},
                         errors),
              0)
        << what << ": " << errors;
    ExpectPixels(dir_ / "plain.tif", page, width, what, 1);
  }

  std::string tiffcp_;
  fs::path dir_;
};

// Rows with a white run and a black run of every length 0..2600 (then white to the end): every
// terminating and make-up code of both colours, and the extended make-up codes.
TPage EveryRunLength(int32_t width) {
  constexpr int32_t kLongest = 2600;
  TPage page;
  for (int32_t r = 0; r <= kLongest; r += (r < 200 ? 1 : 7)) {
    TBytes row(RowBytes(width), 0);
    SetBlackRun(row, r, 2 * r);
    page.push_back(std::move(row));
  }
  return page;
}

TEST_F(KvFaxLibtiff, WeReadWhatLibtiffWrites) {
  const std::string codecs[] = {"g3:1d", "g3:2d", "g3:1d:fill", "g3:2d:fill", "g4"};
  const TPage text1728 = MakePage(TPattern::kText, 1728, 120, 3);
  const TPage text2481 = MakePage(TPattern::kText, 2481, 60, 5);
  const TPage noise = MakePage(TPattern::kNoise, 9, 20, 9);
  const TPage runs = EveryRunLength(5300);
  for (const std::string& codec : codecs) {
    for (int fillOrder : {1, 2}) {
      CheckWeRead(text1728, 1728, codec, fillOrder, 50);
      CheckWeRead(text2481, 2481, codec, fillOrder, 1000);
      CheckWeRead(noise, 9, codec, fillOrder, 7);
    }
    CheckWeRead(runs, 5300, codec, 1, 100000);
  }
}

TEST_F(KvFaxLibtiff, LibtiffReadsWhatWeWriteWithoutAWarning) {
  const TPage text1728 = MakePage(TPattern::kText, 1728, 120, 3);
  const TPage text2481 = MakePage(TPattern::kText, 2481, 60, 5);
  const TPage noise = MakePage(TPattern::kNoise, 9, 20, 9);
  const TPage runs = EveryRunLength(5300);
  for (const TScheme& s : kSchemes) {
    for (int fillOrder : {1, 2}) {
      CheckTheyRead(text1728, 1728, s, fillOrder, 50);
      CheckTheyRead(text2481, 2481, s, fillOrder, 1000);
      CheckTheyRead(noise, 9, s, fillOrder, 7);
    }
    CheckTheyRead(runs, 5300, s, 1, 100000);
  }
}

TEST_F(KvFaxLibtiff, Fax2TiffReadsOurGroup3StripsAsRawFaxes) {
  const TPage text = MakePage(TPattern::kText, 1728, 90, 11);
  for (int fillOrder : {1, 2}) {
    CheckFax2TiffReads(text, 1728, kSchemes[1], fillOrder);
    CheckFax2TiffReads(text, 1728, kSchemes[2], fillOrder);
  }
}

}  // namespace
