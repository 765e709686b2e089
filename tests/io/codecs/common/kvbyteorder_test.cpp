// Byte-order loads and stores: exact byte layouts in both orders, including bytes with the top
// bit set (where a shift of a promoted signed value would go wrong).
#include "io/codecs/common/kvbyteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

constexpr uint8_t kBytes[4] = {0x81, 0x02, 0xF3, 0xC4};

// Usable in constant expressions, so header tables can be checked at compile time.
static_assert(KvLoadLe16(kBytes) == 0x0281);
static_assert(KvLoadBe16(kBytes) == 0x8102);
static_assert(KvLoadLe32(kBytes) == 0xC4F30281u);
static_assert(KvLoadBe32(kBytes) == 0x8102F3C4u);
static_assert([] {
  uint8_t b[4] = {};
  KvStoreBe32(b, 0xDEADBEEFu);
  return KvLoadBe32(b) == 0xDEADBEEFu && b[0] == 0xDE;
}());

TEST(ByteOrder, LoadsReadTheFileOrderWhateverTheTopBits) {
  struct TCase {
    std::array<uint8_t, 4> Bytes;
    uint16_t Le16, Be16;
    uint32_t Le32, Be32;
  };
  const TCase cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0x0000, 0x0000, 0x00000000u, 0x00000000u},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {{0x12, 0x34, 0x56, 0x78}, 0x3412, 0x1234, 0x78563412u, 0x12345678u},
      {{0x00, 0x80, 0x00, 0x80}, 0x8000, 0x0080, 0x80008000u, 0x00800080u},
      {{0x80, 0x00, 0x00, 0x00}, 0x0080, 0x8000, 0x00000080u, 0x80000000u},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(KvLoadLe16(c.Bytes.data()), c.Le16);
    EXPECT_EQ(KvLoadBe16(c.Bytes.data()), c.Be16);
    EXPECT_EQ(KvLoadLe32(c.Bytes.data()), c.Le32);
    EXPECT_EQ(KvLoadBe32(c.Bytes.data()), c.Be32);
  }
}

TEST(ByteOrder, StoresWriteOnlyTheirOwnBytes) {
  // Guard bytes around the target catch a store of the wrong width.
  std::array<uint8_t, 6> b{};
  b.fill(0xAA);
  KvStoreLe16(b.data() + 1, 0x1234);
  EXPECT_EQ(b, (std::array<uint8_t, 6>{0xAA, 0x34, 0x12, 0xAA, 0xAA, 0xAA}));
  b.fill(0xAA);
  KvStoreBe16(b.data() + 1, 0x1234);
  EXPECT_EQ(b, (std::array<uint8_t, 6>{0xAA, 0x12, 0x34, 0xAA, 0xAA, 0xAA}));
  b.fill(0xAA);
  KvStoreLe32(b.data() + 1, 0x89ABCDEFu);
  EXPECT_EQ(b, (std::array<uint8_t, 6>{0xAA, 0xEF, 0xCD, 0xAB, 0x89, 0xAA}));
  b.fill(0xAA);
  KvStoreBe32(b.data() + 1, 0x89ABCDEFu);
  EXPECT_EQ(b, (std::array<uint8_t, 6>{0xAA, 0x89, 0xAB, 0xCD, 0xEF, 0xAA}));
}

TEST(ByteOrder, BigEndianOfAGivenWidth) {
  const uint8_t b[4] = {0x01, 0x82, 0x03, 0xF4};
  EXPECT_EQ(KvLoadBeN(b, 0), 0u);
  EXPECT_EQ(KvLoadBeN(b, 1), 0x01u);
  EXPECT_EQ(KvLoadBeN(b, 3), 0x018203u);
  EXPECT_EQ(KvLoadBeN(b, 4), KvLoadBe32(b));
}

}  // namespace
