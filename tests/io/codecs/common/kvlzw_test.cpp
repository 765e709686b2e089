// LZW in the TIFF and GIF flavours: code streams packed by hand (bit order, code widths, the
// string that is its own prefix), round trips through both flavours, damaged streams that must
// end cleanly inside the caller's buffers, and the library's slots built on them.
#include "io/codecs/common/kvlzw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/kvstream.h"

namespace {

using TBytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

struct TCode {
  int Value;
  int Width;
};

// Packs codes bit by bit: TIFF most significant bit first, GIF least significant bit first;
// the last byte padded with zero bits.
TBytes Pack(const std::vector<TCode>& codes, TKvLzwFlavour flavour) {
  TBytes out;
  int used = 8;
  for (const TCode& c : codes) {
    for (int i = 0; i < c.Width; ++i) {
      const int bit =
          flavour == TKvLzwFlavour::Tiff ? (c.Value >> (c.Width - 1 - i)) & 1 : (c.Value >> i) & 1;
      if (used == 8) {
        out.push_back(0);
        used = 0;
      }
      if (bit)
        out.back() |= flavour == TKvLzwFlavour::Tiff ? uint8_t(0x80 >> used) : uint8_t(1 << used);
      ++used;
    }
  }
  return out;
}

TBytes Text(const std::string& s) {
  return TBytes(s.begin(), s.end());
}

// Decodes in pieces of `piece` bytes into guarded buffers until the decoder stops or `limit`
// bytes came out.
struct TDecoded {
  TBytes Bytes;
  TKvLzwStatus Status;
};
TDecoded DecodeAll(TKvLzwFlavour flavour, const TBytes& coded, int codeSize = kKvTiffCodeSize,
                   size_t piece = 4096, size_t limit = 1 << 24, bool reverseBits = false) {
  TKvLzwDecoder decoder(flavour, coded, codeSize, reverseBits);
  TBytes all;
  TBytes buffer(piece + kGuardBytes);
  while (all.size() < limit) {
    std::fill(buffer.begin(), buffer.end(), kGuard);
    const size_t n = decoder.Decode(std::span<uint8_t>(buffer.data(), piece));
    for (size_t i = piece; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "overrun";
    EXPECT_LE(n, piece);
    all.insert(all.end(), buffer.begin(), buffer.begin() + long(n));
    if (n < piece) break;
  }
  EXPECT_NE(decoder.Status(), TKvLzwStatus::Running) << "stopped without an end";
  return {all, decoder.Status()};
}

TBytes EncodeAll(TKvLzwFlavour flavour, const TBytes& data, int codeSize = kKvTiffCodeSize,
                 size_t piece = 0) {
  TKvLzwEncoder encoder(flavour, codeSize);
  TBytes coded;
  if (piece == 0) piece = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += piece)
    encoder.Encode(std::span(data).subspan(at, std::min(piece, data.size() - at)), coded);
  encoder.Finish(coded);
  return coded;
}

// The width at which a decoder reads the code after `added` table entries were made since the
// last Clear (each code after the first adds one): TIFF switches one code early.
int WidthAfter(TKvLzwFlavour flavour, int added, int codeSize) {
  const int nextFree = (1 << codeSize) + 2 + added;
  const int early = flavour == TKvLzwFlavour::Tiff ? 1 : 0;
  int width = codeSize + 1;
  while (width < 12 && nextFree >= (1 << width) - early) ++width;
  return width;
}

// Clear, then `count` copies of literal `value` (each code after the first adds an entry),
// then `tail` codes, each at the width of its place.
std::vector<TCode> LiteralRun(TKvLzwFlavour flavour, int codeSize, int value, int count,
                              const std::vector<int>& tail) {
  const int clear = 1 << codeSize;
  std::vector<TCode> codes = {{clear, codeSize + 1}};
  for (int i = 0; i < count; ++i)
    codes.push_back({value, WidthAfter(flavour, std::max(0, i - 1), codeSize)});
  for (int code : tail) codes.push_back({code, WidthAfter(flavour, count - 1, codeSize)});
  return codes;
}

TEST(Lzw, HandPackedTiffStream) {
  // "ABABABA": A, B, AB (258), then ABA (260), the string that is its own prefix plus its first
  // byte, coded before the decoder has it. All codes 9 bits, most significant bit first.
  const TBytes coded =
      Pack({{256, 9}, {'A', 9}, {'B', 9}, {258, 9}, {260, 9}, {257, 9}}, TKvLzwFlavour::Tiff);
  EXPECT_EQ(EncodeAll(TKvLzwFlavour::Tiff, Text("ABABABA")), coded);
  const TDecoded d = DecodeAll(TKvLzwFlavour::Tiff, coded);
  EXPECT_EQ(d.Bytes, Text("ABABABA"));
  EXPECT_EQ(d.Status, TKvLzwStatus::Ended);
}

TEST(Lzw, HandPackedGifStream) {
  // Minimum code size 2: Clear 4, End 5, first free code 6, codes of 3 bits until the table
  // reaches 8 entries, then 4 bits; least significant bit first.
  const TBytes pixels = {0, 0, 0, 0, 1, 1, 1, 1};
  const TBytes coded =
      Pack({{4, 3}, {0, 3}, {6, 3}, {0, 3}, {1, 4}, {9, 4}, {1, 4}, {5, 4}}, TKvLzwFlavour::Gif);
  EXPECT_EQ(EncodeAll(TKvLzwFlavour::Gif, pixels, 2), coded);
  const TDecoded d = DecodeAll(TKvLzwFlavour::Gif, coded, 2);
  EXPECT_EQ(d.Bytes, pixels);
  EXPECT_EQ(d.Status, TKvLzwStatus::Ended);
}

TEST(Lzw, CodeWidthsGrowAtEachFlavoursPoint) {
  // Literal codes only, through all four widths; a decoder that switched width one code late
  // or early would read garbage from there on.
  for (TKvLzwFlavour flavour : {TKvLzwFlavour::Tiff, TKvLzwFlavour::Gif}) {
    SCOPED_TRACE(flavour == TKvLzwFlavour::Tiff ? "TIFF" : "GIF");
    const int count = 3000;
    const TBytes coded = Pack(LiteralRun(flavour, 8, 'x', count, {257}), flavour);
    const TDecoded d = DecodeAll(flavour, coded);
    EXPECT_EQ(d.Bytes, TBytes(count, 'x'));
    EXPECT_EQ(d.Status, TKvLzwStatus::Ended);
  }
}

TEST(Lzw, DamagedStreamsEndWithAStatus) {
  using F = TKvLzwFlavour;
  const int fill = 4096 - 258;  // entries a table takes after a Clear
  struct TCase {
    const char* Name;
    F Flavour;
    int CodeSize;
    TBytes Coded;
    TBytes Out;
    TKvLzwStatus Status;
  };
  const TCase cases[] = {
      {"TIFF no data", F::Tiff, 8, {}, {}, TKvLzwStatus::Ended},
      {"TIFF no End code", F::Tiff, 8, Pack({{256, 9}, {'A', 9}, {'B', 9}}, F::Tiff), Text("AB"),
       TKvLzwStatus::Ended},
      {"TIFF unknown code after Clear",
       F::Tiff,
       8,
       Pack({{256, 9}, {300, 9}}, F::Tiff),
       {},
       TKvLzwStatus::Corrupt},
      // A code beyond the next free one is taken as the string being defined, but nothing can
      // be built on it.
      {"TIFF code beyond the table", F::Tiff, 8,
       Pack({{256, 9}, {'A', 9}, {300, 9}, {'B', 9}}, F::Tiff), Text("AAA"), TKvLzwStatus::Corrupt},
      {"TIFF code beyond the table, then End", F::Tiff, 8,
       Pack({{256, 9}, {'A', 9}, {300, 9}, {257, 9}}, F::Tiff), Text("AAA"), TKvLzwStatus::Ended},
      {"TIFF table overflow", F::Tiff, 8, Pack(LiteralRun(F::Tiff, 8, 'A', fill + 2, {}), F::Tiff),
       TBytes(fill + 1, 'A'), TKvLzwStatus::Corrupt},
      {"TIFF Clear on a full table", F::Tiff, 8,
       [&] {
         std::vector<TCode> codes = LiteralRun(F::Tiff, 8, 'A', fill + 1, {256});
         codes.insert(codes.end(), {{'B', 9}, {257, 9}});
         return Pack(codes, F::Tiff);
       }(),
       [&] {
         TBytes b(fill + 1, 'A');
         b.push_back('B');
         return b;
       }(),
       TKvLzwStatus::Ended},
      {"GIF code size 1",
       F::Gif,
       1,
       Pack({{2, 2}, {0, 2}, {1, 2}, {3, 3}}, F::Gif),
       {0, 1},
       TKvLzwStatus::Ended},
      {"GIF code size 0", F::Gif, 0, Pack({{1, 1}}, F::Gif), {}, TKvLzwStatus::Corrupt},
      // Code size 11: Clear 2048, 12-bit codes from the start, a table full after 2046 entries.
      {"GIF code size 11",
       F::Gif,
       11,
       Pack({{2048, 12}, {65, 12}, {300, 12}, {2050, 12}, {2049, 12}}, F::Gif),
       {65, 0, 65, 0},
       TKvLzwStatus::Ended},
      {"GIF code size 12", F::Gif, 12, Pack({{4096, 13}}, F::Gif), {}, TKvLzwStatus::Corrupt},
      {"GIF code beyond the next free one",
       F::Gif,
       2,
       Pack({{4, 3}, {0, 3}, {7, 3}}, F::Gif),
       {0},
       TKvLzwStatus::Corrupt},
      {"GIF code without a string after Clear",
       F::Gif,
       2,
       Pack({{4, 3}, {7, 3}, {1, 3}, {5, 3}}, F::Gif),
       {0, 1},
       TKvLzwStatus::Ended},
      {"GIF repeated Clears",
       F::Gif,
       2,
       Pack({{4, 3}, {4, 3}, {4, 3}, {2, 3}, {5, 3}}, F::Gif),
       {2},
       TKvLzwStatus::Ended},
      {"GIF End after Clear at the end",
       F::Gif,
       2,
       Pack({{4, 3}, {5, 3}}, F::Gif),
       {},
       TKvLzwStatus::Ended},
      {"GIF End after Clear before more data",
       F::Gif,
       2,
       Pack({{4, 3}, {5, 3}, {0, 3}, {0, 3}, {0, 3}}, F::Gif),
       {},
       TKvLzwStatus::Corrupt},
      // A full table takes its own codes until a deferred Clear, adding nothing.
      {"GIF data code on a full table", F::Gif, 8,
       Pack(LiteralRun(F::Gif, 8, 'A', fill + 3, {}), F::Gif), TBytes(fill + 3, 'A'),
       TKvLzwStatus::Ended},
      {"GIF deferred Clear", F::Gif, 8,
       [&] {
         std::vector<TCode> codes = LiteralRun(F::Gif, 8, 'A', fill + 2, {256});
         codes.insert(codes.end(), {{'B', 9}, {'C', 9}, {258, 9}, {257, 9}});
         return Pack(codes, F::Gif);
       }(),
       [&] {
         TBytes b(fill + 2, 'A');
         for (char c : std::string("BCBC")) b.push_back(uint8_t(c));
         return b;
       }(),
       TKvLzwStatus::Ended},
      {"GIF End on a full table", F::Gif, 8,
       Pack(LiteralRun(F::Gif, 8, 'A', fill + 1, {257}), F::Gif), TBytes(fill + 1, 'A'),
       TKvLzwStatus::Ended},
      // Literals of a 9-bit code size above 255 name no pixel value: index 0.
      {"GIF 9-bit literal",
       F::Gif,
       9,
       Pack({{512, 10}, {300, 10}, {7, 10}, {513, 10}}, F::Gif),
       {0, 7},
       TKvLzwStatus::Ended},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDecoded d = DecodeAll(c.Flavour, c.Coded, c.CodeSize);
    EXPECT_EQ(d.Bytes, c.Out);
    EXPECT_EQ(d.Status, c.Status);
    TKvLzwDecoder skipping(c.Flavour, c.Coded, c.CodeSize);
    EXPECT_EQ(skipping.Finish(), c.Status) << "skipping to the end";
  }
}

TEST(Lzw, RoundTripsInBothFlavours) {
  std::mt19937 random(5);
  auto randomBytes = [&](size_t n, unsigned values) {
    TBytes b(n);
    for (uint8_t& v : b) v = uint8_t(random() % values);
    return b;
  };
  struct TInput {
    const char* Name;
    TBytes Data;
  };
  TBytes ramps;
  for (int i = 0; i < 20000; ++i) ramps.push_back(uint8_t((i * i) >> 5));
  const TInput inputs[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"one value", TBytes(10000, 0x3C)},
      // Varied enough to fill the table several times: the encoder clears and the decoder
      // follows.
      {"random bytes", randomBytes(100000, 256)},
      {"few values", randomBytes(60000, 3)},
      {"ramps", ramps},
  };
  for (const TInput& in : inputs) {
    SCOPED_TRACE(in.Name);
    // TIFF, coded in one piece and in rows of 37 bytes, decoded in rows of 1 and 977 bytes.
    const TBytes tiff = EncodeAll(TKvLzwFlavour::Tiff, in.Data);
    EXPECT_EQ(EncodeAll(TKvLzwFlavour::Tiff, in.Data, 8, 37), tiff);
    for (size_t piece : {size_t(1), size_t(977)}) {
      if (piece == 1 && in.Data.size() > 20000) continue;
      const TDecoded d = DecodeAll(TKvLzwFlavour::Tiff, tiff, 8, piece);
      EXPECT_EQ(d.Bytes, in.Data);
      EXPECT_EQ(d.Status, TKvLzwStatus::Ended);
    }
    // GIF at every code size its writer uses; values beyond the size are taken modulo it.
    for (int size = 2; size <= 8; ++size) {
      TBytes masked = in.Data;
      for (uint8_t& v : masked) v = uint8_t(v & ((1 << size) - 1));
      const TDecoded d =
          DecodeAll(TKvLzwFlavour::Gif, EncodeAll(TKvLzwFlavour::Gif, in.Data, size), size, 501);
      EXPECT_EQ(d.Bytes, masked) << "code size " << size;
      EXPECT_EQ(d.Status, TKvLzwStatus::Ended);
    }
  }
}

TEST(Lzw, LongStringsArriveAcrossSmallBuffers) {
  // Runs make strings thousands of bytes long; buffers of 3 bytes take them in pieces.
  TBytes data(200000, 7);
  data[100000] = 8;
  const TDecoded d = DecodeAll(TKvLzwFlavour::Tiff, EncodeAll(TKvLzwFlavour::Tiff, data), 8, 3);
  EXPECT_EQ(d.Bytes, data);
}

// A code stream that builds strings almost as long as the table has entries from a few
// kilobytes, and what it decodes to. After Clear and a literal, each code either names the entry
// being made (the previous string plus its own first byte: the string grows by that byte) or,
// when `varied`, a new literal (making the entry: the string so far plus that literal) is
// followed by the code of that entry, so the long string grows by a different byte each time.
struct TLongStrings {
  TBytes Coded;
  TBytes Plain;
  size_t Longest = 0;
};
TLongStrings LongStrings(TKvLzwFlavour flavour, bool varied) {
  // The last code both flavours' tables take without clearing.
  constexpr int kLastCode = 4093;
  std::vector<TCode> codes = {{256, 9}, {'a', 9}};
  TBytes plain = {'a'}, longest = {'a'};
  int added = 0;  // entries made so far, each by a code after the first
  auto put = [&](int code) { codes.push_back({code, WidthAfter(flavour, added++, 8)}); };
  for (uint8_t next = 'b'; 258 + added < kLastCode; next = next == 'z' ? 'a' : next + 1) {
    if (varied) {
      put(next);
      plain.push_back(next);
      longest.push_back(next);
      put(258 + added - 1);
    } else {
      longest.push_back(longest.front());
      put(258 + added);
    }
    plain.insert(plain.end(), longest.begin(), longest.end());
  }
  codes.push_back({257, WidthAfter(flavour, added, 8)});
  return {Pack(codes, flavour), plain, longest.size()};
}

TEST(Lzw, LongStringsCostTheSameInOneByteRows) {
  // Each string is expanded once: read a byte at a time, a table of strings up to ~3,800 bytes
  // (7 MB from a 6 KB stream) takes as long as read whole. A decoder that walked a string again
  // for every piece of it would take ~10^10 steps here, not ~10^7.
  for (TKvLzwFlavour flavour : {TKvLzwFlavour::Tiff, TKvLzwFlavour::Gif})
    for (bool varied : {false, true}) {
      SCOPED_TRACE(testing::Message() << (flavour == TKvLzwFlavour::Tiff ? "TIFF" : "GIF")
                                      << (varied ? ", varied" : ", one value"));
      const TLongStrings s = LongStrings(flavour, varied);
      EXPECT_LT(s.Coded.size(), 6144u);
      EXPECT_GT(s.Longest, varied ? 1900u : 3800u);

      TKvLzwDecoder whole(flavour, s.Coded);
      TBytes once(s.Plain.size() + 1);
      once.resize(whole.Decode(once));
      EXPECT_EQ(whole.Status(), TKvLzwStatus::Ended);
      ASSERT_EQ(once, s.Plain);

      TKvLzwDecoder bytewise(flavour, s.Coded);
      TBytes pieces;
      pieces.reserve(once.size());
      uint8_t byte = 0;
      while (bytewise.Decode(std::span(&byte, 1)) == 1) pieces.push_back(byte);
      EXPECT_EQ(bytewise.Status(), TKvLzwStatus::Ended);
      EXPECT_TRUE(pieces == once) << "bytewise decode differs from the one-call decode";
    }
}

TEST(Lzw, FillOrderTwoReversesEveryByte) {
  const TBytes data = Text("fill order two: each byte's bits reversed");
  TBytes coded = EncodeAll(TKvLzwFlavour::Tiff, data);
  for (uint8_t& b : coded) b = KvReverseBits(b);
  EXPECT_EQ(DecodeAll(TKvLzwFlavour::Tiff, coded, 8, 4096, 1 << 24, true).Bytes, data);
  EXPECT_NE(DecodeAll(TKvLzwFlavour::Tiff, coded).Bytes, data);
}

TEST(Lzw, RandomDataNeverOverrunsTheBuffers) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 3000; ++trial) {
    TBytes coded(random() % 200);
    for (uint8_t& b : coded) b = uint8_t(random());
    const TKvLzwFlavour flavour = trial % 2 ? TKvLzwFlavour::Gif : TKvLzwFlavour::Tiff;
    const int size = 2 + int(random() % 8);
    DecodeAll(flavour, coded, size, 1 + random() % 300, 100000, trial % 3 == 0);
  }
}

// --- The library's slots ----------------------------------------------------------------------

TEST(LzwSlots, TheLibraryInstallsTheBuiltInCoders) {
  EXPECT_EQ(gKvTiffLzwDecoder, &KvTiffLzwDecodeRow);
  EXPECT_EQ(gKvTiffLzwEncoder, &KvTiffLzwEncodeRow);
  EXPECT_EQ(gKvGifLzwDecoder, &KvGifLzwDecode);
  EXPECT_EQ(gKvGifLzwEncoder, &KvGifLzwEncode);
}

// A strip of `rows` rows of `rowBytes` bytes, coded row by row through the encoder slot.
TBytes TiffStrip(const TBytes& image, size_t rowBytes) {
  TKvMemoryStream out;
  std::unique_ptr<TKvLzwStripState> state;
  for (size_t at = 0; at < image.size(); at += rowBytes)
    EXPECT_TRUE(gKvTiffLzwEncoder(std::span(image).subspan(at, rowBytes), out, state));
  EXPECT_TRUE(gKvTiffLzwEncoder({}, out, state));
  EXPECT_EQ(state, nullptr) << "the end of the strip releases the state";
  return out.Bytes();
}

TEST(LzwSlots, TiffRowsRoundTripInBothFillOrders) {
  const size_t rowBytes = 13, rows = 40;
  TBytes image(rowBytes * rows);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i % 7 == 0 ? i : 0xFF);
  const TBytes strip = TiffStrip(image, rowBytes);
  EXPECT_EQ(strip, EncodeAll(TKvLzwFlavour::Tiff, image)) << "rows continue one code stream";
  TBytes reversed = strip;
  for (uint8_t& b : reversed) b = KvReverseBits(b);
  for (int fillOrder : {1, 2}) {
    SCOPED_TRACE(fillOrder);
    const TBytes& data = fillOrder == 2 ? reversed : strip;
    std::unique_ptr<TKvLzwStripState> state;
    TBytes row(rowBytes);
    for (size_t r = 0; r < rows; ++r) {
      ASSERT_TRUE(gKvTiffLzwDecoder(data, row, state, fillOrder));
      EXPECT_EQ(row, TBytes(image.begin() + long(r * rowBytes),
                            image.begin() + long((r + 1) * rowBytes)));
    }
    // Past the strip's data: a row of zeros, not an error.
    ASSERT_TRUE(gKvTiffLzwDecoder(data, row, state, fillOrder));
    EXPECT_EQ(row, TBytes(rowBytes, 0));
    EXPECT_TRUE(gKvTiffLzwDecoder(data, {}, state, fillOrder));
    EXPECT_EQ(state, nullptr);
  }
}

TEST(LzwSlots, ACorruptTiffStripGivesNoRow) {
  const TBytes strip =
      Pack({{256, 9}, {'A', 9}, {'B', 9}, {256, 9}, {300, 9}}, TKvLzwFlavour::Tiff);
  std::unique_ptr<TKvLzwStripState> state;
  TBytes row(2);
  EXPECT_TRUE(gKvTiffLzwDecoder(strip, row, state, 1));
  EXPECT_EQ(row, Text("AB"));
  EXPECT_FALSE(gKvTiffLzwDecoder(strip, row, state, 1));
}

TEST(LzwSlots, TiffShortWriteFails) {
  TKvMemoryStream out;
  out.WriteLimit = 10;
  std::unique_ptr<TKvLzwStripState> state;
  TBytes row(1000);
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 37);
  EXPECT_FALSE(gKvTiffLzwEncoder(row, out, state));
}

// GIF image data: minimum code size byte, sub-blocks, terminator.
TBytes GifData(const TBytes& pixels, int width, int height, int bits, bool interlaced) {
  TKvMemoryStream out;
  EXPECT_TRUE(gKvGifLzwEncoder(out, height, width, bits, pixels, interlaced));
  return out.Bytes();
}

TEST(LzwSlots, GifImagesRoundTripWithWellFormedSubBlocks) {
  for (int bits = 1; bits <= 8; ++bits)
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, interlaced " << interlaced);
      const int width = 61, height = 43;
      TBytes pixels(size_t(width * height));
      for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(((i / 5) * 7 + i / 400) % (1u << bits));
      TBytes data = GifData(pixels, width, height, bits, interlaced);
      ASSERT_GE(data.size(), 3u);
      EXPECT_EQ(data[0], std::max(bits, 2));
      // Sub-blocks of at most 254 bytes, ended by the terminator.
      size_t at = 1;
      while (at < data.size() && data[at] != 0) {
        EXPECT_LE(data[at], 254);
        at += size_t(data[at]) + 1;
      }
      EXPECT_EQ(at, data.size() - 1);
      data.push_back(';');  // what follows the image stays unread
      TKvMemoryStream in(data.data(), data.size());
      TBytes decoded(pixels.size(), 0xEE);
      ASSERT_TRUE(gKvGifLzwDecoder(in, height, width, decoded, interlaced));
      EXPECT_EQ(decoded, pixels);
      EXPECT_EQ(in.Position(), int64_t(data.size()) - 1);
    }
}

TEST(LzwSlots, GifInterlacedRowsComeInFourPasses) {
  // Stored rows carry their stored position; an interlaced read puts them in pass order.
  const int width = 3, height = 10;
  TBytes stored;
  for (int k = 0; k < height; ++k) stored.insert(stored.end(), width, uint8_t(k));
  const TBytes data = GifData(stored, width, height, 4, false);
  TKvMemoryStream in(data.data(), data.size());
  TBytes pixels(stored.size());
  ASSERT_TRUE(gKvGifLzwDecoder(in, height, width, pixels, true));
  const int passOrder[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};  // image row of each stored row
  for (int k = 0; k < height; ++k)
    EXPECT_EQ(pixels[size_t(passOrder[k] * width)], k) << "stored row " << k;
}

TEST(LzwSlots, GifFailuresPutTheStreamBack) {
  const int width = 4, height = 2;
  const TBytes good = GifData(TBytes(8, 1), width, height, 2, false);
  struct TCase {
    const char* Name;
    TBytes Data;
  };
  TBytes badSize = good;
  badSize[0] = 0;
  // Code size 2, one sub-block of the codes, terminator.
  auto image = [](const std::vector<TCode>& codes) {
    const TBytes packed = Pack(codes, TKvLzwFlavour::Gif);
    TBytes data = {2, uint8_t(packed.size())};
    data.insert(data.end(), packed.begin(), packed.end());
    data.push_back(0);
    return data;
  };
  const TCase cases[] = {
      {"code size 0", badSize},
      {"code size 12", {12, 1, 0xFF, 0}},
      {"code above the next free one", image({{4, 3}, {0, 3}, {7, 3}})},
      // Eight pixels of 0, then a code above the next free one: the image is complete, but the
      // data are damaged all the same.
      {"bad code after the last pixel", image({{4, 3}, {0, 3}, {6, 3}, {6, 3}, {7, 4}, {15, 4}})},
      {"nothing at all", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes data = {0x21, 0x22};  // bytes before the image data
    data.insert(data.end(), c.Data.begin(), c.Data.end());
    TKvMemoryStream in(data.data(), data.size());
    ASSERT_TRUE(in.Seek(2));
    TBytes pixels(8);
    EXPECT_FALSE(gKvGifLzwDecoder(in, height, width, pixels, false));
    EXPECT_EQ(in.Position(), 2);
  }
}

TEST(LzwSlots, GifDataEndingEarlyLeavesIndexZero) {
  const int width = 5, height = 4;
  const TBytes full = GifData(TBytes(20, 3), width, height, 2, false);
  // The minimum code size and the first two data bytes as a sub-block, then the stream ends.
  TBytes cut(full.begin(), full.begin() + 2);
  cut.push_back(full[2]);
  cut.push_back(full[3]);
  cut[1] = 2;
  TKvMemoryStream in(cut.data(), cut.size());
  TBytes pixels(20, 0xEE);
  ASSERT_TRUE(gKvGifLzwDecoder(in, height, width, pixels, false));
  EXPECT_EQ(pixels[0], 3);
  EXPECT_EQ(pixels.back(), 0);
  for (uint8_t p : pixels) EXPECT_TRUE(p == 3 || p == 0);
}

TEST(LzwSlots, GifArgumentsAndWritesAreChecked) {
  TBytes pixels(10, 1);
  TKvMemoryStream out;
  EXPECT_FALSE(gKvGifLzwEncoder(out, 4, 4, 2, pixels, false)) << "buffer smaller than 4 x 4";
  EXPECT_FALSE(gKvGifLzwEncoder(out, 2, 5, 9, pixels, false)) << "9 bits a pixel";
  EXPECT_EQ(out.Size(), 0);
  TKvMemoryStream in(pixels.data(), pixels.size());
  EXPECT_FALSE(gKvGifLzwDecoder(in, 4, 4, pixels, false));
  EXPECT_EQ(in.Position(), 0);

  TBytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 131 + (i >> 7));
  TKvMemoryStream limited;
  limited.WriteLimit = 500;
  EXPECT_FALSE(gKvGifLzwEncoder(limited, 100, 1000, 8, big, false));
}

}  // namespace
