// PackBits: packets decoded exactly, damaged data stopping cleanly inside the caller's buffers,
// the encoder's packet choice and round trips.
#include "io/codecs/common/kvpackbits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/codecs/common/kvbyteorder.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Guard bytes after the output span: a decoder that writes past `out` changes them.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

struct TDecoded {
  TBytes Bytes;
  TKvPackBitsResult Result;
};

TDecoded Decode(const TBytes& in, size_t outSize, bool reverseBits = false) {
  TBytes buffer(outSize + kGuardBytes, kGuard);
  const TKvPackBitsResult r =
      KvPackBitsDecode(in, std::span<uint8_t>(buffer.data(), outSize), reverseBits);
  for (size_t i = outSize; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], kGuard) << "written past the output at " << i;
  EXPECT_LE(r.Produced, outSize);
  EXPECT_LE(r.Consumed, in.size());
  buffer.resize(r.Produced);
  return {buffer, r};
}

TBytes Text(const std::string& s) {
  return TBytes(s.begin(), s.end());
}

TBytes Encode(const TBytes& in) {
  TBytes out;
  KvPackBitsEncode(in, out);
  return out;
}

TEST(PackBitsDecode, PacketsOfEveryKind) {
  struct TCase {
    const char* Name;
    TBytes In, Out;
  };
  const TCase cases[] = {
      {"literal", {0x02, 'A', 'B', 'C'}, Text("ABC")},
      {"repeat", {0xFD, 'A'}, Text("AAAA")},
      {"longest repeat", {0x81, 'A'}, TBytes(128, 'A')},
      {"no-op skipped", {0x80, 0x00, 'A'}, Text("A")},
      // A mixed sequence of all three kinds.
      {"mixed",
       {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA},
       {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00,
        0x2A, 0x22, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDecoded d = Decode(c.In, c.Out.size());
    EXPECT_EQ(d.Bytes, c.Out);
    EXPECT_EQ(d.Result.Consumed, c.In.size());
  }
}

TEST(PackBitsDecode, DamagedOrShortDataStopsInsideTheBuffers) {
  struct TCase {
    const char* Name;
    TBytes In;
    size_t OutSize;
    TBytes Out;
    size_t Consumed;
  };
  const TCase cases[] = {
      {"empty input", {}, 4, {}, 0},
      {"empty output", {0x02, 'A', 'B', 'C'}, 0, {}, 0},
      {"literal cut short", {0x05, 'A', 'B'}, 6, Text("AB"), 3},
      {"repeat without its byte", {0xFD}, 4, {}, 1},
      {"only no-ops", {0x80, 0x80, 0x80}, 4, {}, 3},
      // A packet reaching past the output is consumed whole, its surplus dropped.
      {"repeat past the output", {0xFD, 'A', 0x00, 'B'}, 2, Text("AA"), 2},
      {"literal past the output", {0x03, 'A', 'B', 'C', 'D', 0xFF, 'E'}, 2, Text("AB"), 5},
      // Output filled exactly: the next packet is left for the next row.
      {"row boundary", {0x01, 'A', 'B', 0xFF, 'C'}, 2, Text("AB"), 3},
      {"too little for the row", {0xFF, 'A', 0x00, 'B'}, 10, Text("AAB"), 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDecoded d = Decode(c.In, c.OutSize);
    EXPECT_EQ(d.Bytes, c.Out);
    EXPECT_EQ(d.Result.Consumed, c.Consumed);
  }
}

TEST(PackBitsDecode, RowsOfAStripFollowOneAnother) {
  // Two rows of 3 bytes: the first packet overruns row 1 by one byte, which is dropped.
  const TBytes strip = {0xFC, 'A', 0x02, 'B', 'C', 'D'};
  const TDecoded row1 = Decode(strip, 3);
  EXPECT_EQ(row1.Bytes, Text("AAA"));
  const TDecoded row2 = Decode(TBytes(strip.begin() + long(row1.Result.Consumed), strip.end()), 3);
  EXPECT_EQ(row2.Bytes, Text("BCD"));
}

TEST(PackBitsDecode, ReversedBitOrderAppliesToEveryByte) {
  // Control bytes and data alike: 0x02 reads as 0x40 unless reversed.
  const TBytes plain = {0x02, 0x01, 0x02, 0x03, 0xFE, 0xF0};
  TBytes reversed;
  for (uint8_t b : plain) reversed.push_back(KvReverseBits(b));
  EXPECT_EQ(Decode(reversed, 6, true).Bytes, (TBytes{0x01, 0x02, 0x03, 0xF0, 0xF0, 0xF0}));
  EXPECT_EQ(KvReverseBits(0x01), 0x80);
  EXPECT_EQ(KvReverseBits(0x03), 0xC0);
  EXPECT_EQ(KvReverseBits(0xA5), 0xA5);
  EXPECT_EQ(KvReverseBits(0x12), 0x48);
}

TEST(PackBitsEncode, RunsOfFourOrMoreRepeatShorterOnesStayLiteral) {
  struct TCase {
    const char* Name;
    TBytes In, Coded;
  };
  TBytes run129(129, 'A');
  TBytes distinct129;
  for (int i = 0; i < 129; ++i) distinct129.push_back(uint8_t(i));
  // A full literal packet of 128 bytes, then one of 1.
  TBytes literal129 = {0x7F};
  for (int i = 0; i < 128; ++i) literal129.push_back(uint8_t(i));
  literal129.push_back(0x00);
  literal129.push_back(128);
  const TCase cases[] = {
      {"empty", {}, {}},
      {"one byte", Text("A"), {0x00, 'A'}},
      {"run of 3", Text("AAA"), {0x02, 'A', 'A', 'A'}},
      {"run of 4", Text("AAAA"), {0xFD, 'A'}},
      {"run inside literals", Text("ABBBBC"), {0x00, 'A', 0xFD, 'B', 0x00, 'C'}},
      {"runs of 2 and 3 join the literal", Text("AABBBC"), {0x05, 'A', 'A', 'B', 'B', 'B', 'C'}},
      {"run of 129", run129, {0x81, 'A', 0x00, 'A'}},
      {"literal of 129", distinct129, literal129},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Encode(c.In), c.Coded);
  }
}

TEST(PackBits, RoundTripsWithinTheWorstCaseSize) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t size = random() % 3000;
    // Few distinct values make runs of every length; many make long literals.
    const unsigned values = 1 + random() % (trial % 2 ? 3 : 256);
    TBytes data(size);
    for (uint8_t& b : data) b = uint8_t(random() % values);
    const TBytes coded = Encode(data);
    ASSERT_LE(coded.size(), KvPackBitsMaxEncodedSize(size));
    const TDecoded d = Decode(coded, size);
    ASSERT_EQ(d.Bytes, data) << "trial " << trial;
    ASSERT_EQ(d.Result.Consumed, coded.size());
  }
}

TEST(PackBitsDecode, RandomDataNeverOverrunsTheBuffers) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 2000; ++trial) {
    TBytes in(random() % 64);
    for (uint8_t& b : in) b = uint8_t(random());
    Decode(in, random() % 200, trial % 2 == 1);
  }
}

}  // namespace
