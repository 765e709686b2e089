// Row views: the access mode a pass needs, rows taken up front or on demand, pinned temp-file rows.
#include "image/kvrows.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A const buffer gives const rows only, and no writable view.
static_assert(std::is_same_v<decltype(std::declval<const TKvRowReader&>().Row(0)), const uint8_t*>);
static_assert(std::is_same_v<decltype(std::declval<const TKvRowWriter&>().Row(0)), uint8_t*>);
static_assert(!std::is_constructible_v<TKvRowWriter, const TKvBitmap&, uint8_t>);
static_assert(!std::is_constructible_v<TKvRowWriter, const TKvBitmap&, uint8_t, TKvRowFetch>);

namespace {

constexpr int kWidth = 13, kHeight = 6;

uint8_t Value(int x, int y) {
  return uint8_t(16 * y + x + 1);
}

// A kv8g page of kWidth x kHeight with pixel (x, y) = Value(x, y), in memory or in a temporary
// file (where only the row asked for last stays paged in).
void Patterned(TKvBitmap& page, bool inFile) {
  if (inFile) page.OwnFileThreshold = 0;
  ASSERT_TRUE(page.AllocateImage(kWidth, kHeight, kv8g));
  ASSERT_EQ(page.Location(), inFile ? kvTempFile : kvInMemory);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) page.SetByte(x, y, Value(x, y));
}

struct TViewCase {
  bool inFile;
  TKvRowFetch fetch;
  bool rowsFixed;  // addresses taken up front
};

const TViewCase kViewCases[] = {
    {false, TKvRowFetch::OnDemand, false}, {false, TKvRowFetch::Fixed, true},
    {false, TKvRowFetch::Pinned, true},    {true, TKvRowFetch::OnDemand, false},
    {true, TKvRowFetch::Fixed, false},     {true, TKvRowFetch::Pinned, true},
};

std::string Describe(const TViewCase& c) {
  const char* fetch = c.fetch == TKvRowFetch::OnDemand ? "on demand"
                      : c.fetch == TKvRowFetch::Fixed  ? "fixed"
                                                       : "pinned";
  return std::string(c.inFile ? "temp file, " : "memory, ") + fetch;
}

// Rows taken up front must all stay valid together: they are all taken before any is used, from
// the table when the view has one.
template <class View, class Use>
void ForEveryRow(const View& rows, Use&& use) {
  if (!rows.RowsFixed()) {
    EXPECT_EQ(rows.FixedRows(), nullptr);
    for (int y = 0; y < kHeight; ++y) use(y, rows.Row(y));
    return;
  }
  const auto table = rows.FixedRows();
  ASSERT_NE(table, nullptr);
  std::vector<decltype(rows.Row(0))> all;
  for (int y = 0; y < kHeight; ++y) {
    all.push_back(rows.Row(y));
    EXPECT_EQ(table[y], all.back()) << y;
  }
  for (int y = 0; y < kHeight; ++y) use(y, table[y]);
}

}  // namespace

// A reader reads the pixels even of a buffer left write-only (whose rows would come in
// zero-filled), writes nothing back, and leaves the buffer's own mode as it was.
TEST(RowViews, ReaderSeesEveryRowOfAConstBuffer) {
  for (const TViewCase& c : kViewCases) {
    SCOPED_TRACE(Describe(c));
    TKvBitmap page;
    Patterned(page, c.inFile);
    page.SetAccessMode(kvAccessWrite);
    const TKvBitmap& source = page;
    {
      const TKvRowReader rows(source, c.fetch);
      EXPECT_EQ(rows.RowsFixed(), c.rowsFixed);
      ForEveryRow(rows, [](int y, const uint8_t* row) {
        for (int x = 0; x < kWidth; ++x) ASSERT_EQ(row[x], Value(x, y)) << x << "," << y;
      });
    }
    EXPECT_EQ(page.AccessMode(), kvAccessWrite);
    page.SetAccessMode(kvAccessReadWrite);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) ASSERT_EQ(page.GetByte(x, y), Value(x, y)) << x << "," << y;
  }
}

// What a writer writes reaches the buffer (temp-file rows written back, pinned ones when the
// view ends) even when the buffer's own mode is read-only. kvAccessWrite hands rows out without
// reading them in; kvAccessReadWrite keeps the bytes the pass does not write.
TEST(RowViews, WriterRowsReachTheBufferUnderTheWritersMode) {
  for (const uint8_t mode : {kvAccessWrite, kvAccessReadWrite}) {
    for (const TViewCase& c : kViewCases) {
      SCOPED_TRACE(Describe(c) + (mode == kvAccessWrite ? ", write-only" : ", read-write"));
      TKvBitmap page;
      Patterned(page, c.inFile);
      page.SetAccessMode(kvAccessRead);
      {
        const TKvRowWriter rows(page, mode, c.fetch);
        EXPECT_EQ(rows.RowsFixed(), c.rowsFixed);
        ForEveryRow(rows, [&](int y, uint8_t* row) {
          if (mode == kvAccessWrite)
            for (int x = 0; x < kWidth; ++x) row[x] = uint8_t(200 + y);
          else
            row[0] = uint8_t(200 + y);
        });
      }
      EXPECT_EQ(page.AccessMode(), kvAccessRead);
      page.SetAccessMode(kvAccessReadWrite);
      for (int y = 0; y < kHeight; ++y) {
        ASSERT_EQ(page.GetByte(0, y), 200 + y) << y;
        for (int x = 1; x < kWidth; ++x)
          ASSERT_EQ(page.GetByte(x, y), mode == kvAccessWrite ? 200 + y : Value(x, y))
              << x << "," << y;
      }
    }
  }
}
