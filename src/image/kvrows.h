// Row views: access to the rows of a TKvBitmap for the length of one pass over them.
//
// A buffer kept in a temporary file pages its rows in one at a time under its access mode: a row
// is read in only with kvAccessRead and written back only with kvAccessWrite. A pass therefore
// reads its source read-only, so that paging the source's rows writes nothing back, and writes
// a destination whose rows it fills completely write-only, so that nothing is read in for it.
// A view sets the mode its pass needs for its lifetime and restores the old one when it ends (a
// row paged in under the view's mode is paged anew under the old one on its next use); rows of
// other storage kinds do not depend on the mode. While a view lives, RowPtr of the buffer itself
// hands out the same rows.
//
// TKvRowReader gives read-only rows of a const buffer, TKvRowWriter writable rows of a mutable
// one. How they hand out rows (TKvRowFetch):
//   OnDemand  each Row(y) asks the buffer; a temp-file row stays valid only until the next row
//             of that buffer is asked for.
//   Fixed     where the storage keeps its rows in place (anything but a temporary file) the
//             addresses of all rows are taken once up front; temp-file rows still come on
//             demand.
//   Pinned    the addresses of all rows are taken up front; temp-file rows are pinned (each in
//             a buffer of its own) until the view ends, so all of them stay valid together.
// RowsFixed() tells whether the addresses were taken up front: such rows stay valid together and
// may be used from any thread; rows on demand only from the thread that asks for them. A loop
// that picks a row for every pixel takes the table itself (FixedRows), saving the test in Row.
#pragma once

#include <cstdint>
#include <vector>

#include "image/kvbitmap.h"

enum class TKvRowFetch { OnDemand, Fixed, Pinned };

// What both views share: the access mode held, and the row addresses when taken up front.
class TKvRowAccess {
 public:
  TKvRowAccess(const TKvRowAccess&) = delete;
  TKvRowAccess& operator=(const TKvRowAccess&) = delete;

  bool RowsFixed() const { return fixed_ != nullptr; }

 protected:
  TKvRowAccess(const TKvBitmap& bitmap, uint8_t mode, TKvRowFetch fetch);
  ~TKvRowAccess();
  uint8_t* Address(int y) const { return fixed_ != nullptr ? fixed_[y] : bitmap_.RowAddress(y); }
  uint8_t* const* Fixed() const { return fixed_; }

 private:
  const TKvBitmap& bitmap_;
  uint8_t oldMode_;
  bool pinned_ = false;
  std::vector<uint8_t*> rows_;
  uint8_t* const* fixed_ = nullptr;  // rows_.data() once the addresses are taken
};

// Read-only rows: nothing paged in through the view is ever written back.
class TKvRowReader : public TKvRowAccess {
 public:
  explicit TKvRowReader(const TKvBitmap& bitmap, TKvRowFetch fetch = TKvRowFetch::OnDemand)
      : TKvRowAccess(bitmap, kvAccessRead, fetch) {}
  const uint8_t* Row(int y) const { return Address(y); }
  // Row y is FixedRows()[y]; nullptr unless RowsFixed().
  const uint8_t* const* FixedRows() const { return Fixed(); }
};

// Writable rows. `mode` is kvAccessWrite when the pass writes every byte of each row it asks for
// (temp-file rows then come in zero-filled, not read), kvAccessReadWrite when it keeps some.
class TKvRowWriter : public TKvRowAccess {
 public:
  TKvRowWriter(TKvBitmap& bitmap, uint8_t mode, TKvRowFetch fetch = TKvRowFetch::OnDemand)
      : TKvRowAccess(bitmap, mode, fetch) {}
  uint8_t* Row(int y) const { return Address(y); }
  // Row y is FixedRows()[y]; nullptr unless RowsFixed().
  uint8_t* const* FixedRows() const { return Fixed(); }
};
