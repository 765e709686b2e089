// The readers' size gate: the rows the data that exist can fill, and the gate that judges a page
// by the limits and by those rows.
#include "io/codecs/common/kvsizegate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Serves both as the saturated answer of RowsInData and as the "no limit" figure given to
// TKvPageLimitsOverride below.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The gate's answer: "" when the page passes, else the reason the read fails with.
std::string Gate(int64_t width, int64_t height, TKvPixFormat format, int64_t rowsInData) {
  // Each call starts from a fresh flag and reason, so a refusal in one case cannot carry into the
  // next. The two checks tie the return value to the flag and to whether a reason was given, and
  // the cases then compare the reason itself.
  bool aborting = false;
  std::string reason;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &reason;
  const bool passed = kvgate::PassSizeGate(progress, width, height, format, rowsInData);
  EXPECT_EQ(passed, !aborting);
  EXPECT_EQ(passed, reason.empty()) << "a refusal gives a reason, a pass none";
  return reason;
}

// Describes one call of RowsInData and the rows it must give: the bytes present, the expansion
// factor they are multiplied by, and the bytes one stored row takes.
struct TRowsCase {
  const char* what;
  int64_t dataBytes;
  double maxExpansion;
  int64_t storedRowBytes;
  int64_t rows;
};

// In the expansion case, 20 bytes times 127.5 is 2550 bytes, exactly one row of 2550. A negative
// size or a factor of 0 gives no rows, a row of no bytes gives kInt64Max, and a product past int64
// also gives kInt64Max rather than wrapping.
const TRowsCase kRowsCases[] = {
    {"ten 1-bit pixels a row take 2 bytes: 6 bytes fill 3 rows", 6, 1.0, 2, 3},
    {"a byte short of the third row", 5, 1.0, 2, 2},
    {"ten 24-bit pixels a row take 30 bytes", 90, 1.0, 30, 3},
    {"three 12-bit pixels a row take 5 bytes", 10, 1.0, 5, 2},
    {"expansion multiplies the bytes", 20, 127.5, 2550, 1},
    {"no data at all", 0, 1000.0, 1, 0},
    {"negative sizes count as none", -5, 1000.0, 1, 0},
    {"a factor of 0 fills nothing", 1000, 0.0, 1, 0},
    {"rows of no bytes are filled without end", 1, 1.0, 0, kInt64Max},
    {"the product of bytes and factor saturates", kInt64Max, 1e300, 1, kInt64Max},
};

TEST(KvSizeGate, RowsInDataFromTheBytesThatExist) {
  for (const TRowsCase& c : kRowsCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kvgate::RowsInData(c.dataBytes, c.maxExpansion, c.storedRowBytes), c.rows);
  }
}

// Describes a page to judge: its size and format, the bytes present with their expansion factor,
// and the expected reason, "" for acceptance.
struct TGateCase {
  const char* what;
  int64_t width, height;
  TKvPixFormat format;
  int64_t available;  // bytes of data
  double maxExpansion;
  const char* reason;  // empty: accepted
};

// The rows are those RowsInData gives for rows packed to whole bytes.
const TGateCase kGateCases[] = {
    {"uncompressed, exactly enough", 100, 10, kv8g, 1000, 1.0, ""},
    {"uncompressed, one byte short", 100, 10, kv8g, 999, 1.0,
     "image data too short for 100 x 10 pixels"},
    {"1-bit rows round up to bytes", 9, 4, kv1g, 8, 1.0, ""},
    {"1-bit rows, one byte short", 9, 4, kv1g, 7, 1.0, "image data too short for 9 x 4 pixels"},
    {"run lengths reach the page", 2550, 1, kv8g, 20, 127.5, ""},
    {"run lengths fall short", 2551, 1, kv8g, 20, 127.5,
     "image data too short for 2551 x 1 pixels"},
    {"deflate's worst case", 20000, 28000, kv8g, 542636, 1032.0, ""},
    {"a tiny file cannot declare a huge page", 20000, 28000, kv8g, 542635, 1032.0,
     "image data too short for 20000 x 28000 pixels"},
    {"no data at all", 1, 1, kv1g, 0, 1000.0, "image data too short for 1 x 1 pixels"},
    {"negative sizes count as none", 1, 1, kv1g, -5, 1000.0,
     "image data too short for 1 x 1 pixels"},
    {"a factor of 0 accepts nothing", 1, 1, kv1g, 1000, 0.0,
     "image data too short for 1 x 1 pixels"},
    {"the limits answer first", 1431655766, 1, kv8g, 44000, 127.5,
     "image too large (1431655766 x 1 pixels)"},
    {"an invalid size answers first", 0, 5, kv8g, 0, 1.0, "invalid image size (0 x 5 pixels)"},
    {"a huge product of bytes and factor", 20000, 28000, kvRGB48, kInt64Max, 1e300, ""},
};

// The row size rounds bits up to whole bytes: 9 one-bit pixels need (9 + 7) / 8 = 2 bytes, so 4
// rows need 8, and 7 bytes fill only 3. In the deflate pair, 542636 × 1032 = 560000352 bytes give
// 28000 rows of 20000 bytes, while 542635 × 1032 = 559999320 leaves 27999. The limits and an
// invalid size are reported ahead of the data check, as the cases named for them show.
TEST(KvSizeGate, LimitsThenTheRowsTheDataFill) {
  for (const TGateCase& c : kGateCases) {
    SCOPED_TRACE(c.what);
    const int64_t rowBytes = (c.width * KvBitsOf(c.format) + 7) / 8;
    const int64_t rows = kvgate::RowsInData(c.available, c.maxExpansion, rowBytes);
    EXPECT_EQ(Gate(c.width, c.height, c.format, rows), c.reason);
  }
}

// With the first figure lowered to 4096, 64 × 64 = 4096 pixels pass, while 64 × 65 = 4160 and 65 ×
// 64 are refused in both an 8-bit and a 1-bit format. Passing kInt64Max rows keeps the data check
// from deciding.
TEST(KvSizeGate, LoweredLimitsApplyToTheGate) {
  TKvPageLimitsOverride limits({4096, kInt64Max});
  EXPECT_EQ(Gate(64, 64, kv8g, 64), "");
  EXPECT_EQ(Gate(64, 65, kv8g, kInt64Max), "image too large (64 x 65 pixels)");
  EXPECT_EQ(Gate(65, 64, kv1g, kInt64Max), "image too large (65 x 64 pixels)");
}

}  // namespace
