// Row views of a TKvBitmap.
#include "image/kvrows.h"

TKvRowAccess::TKvRowAccess(const TKvBitmap& bitmap, uint8_t mode, TKvRowFetch fetch)
    : bitmap_(bitmap), oldMode_(bitmap.AccessMode()) {
  bitmap_.SwitchAccessMode(mode);
  const bool paged = bitmap_.Location() == kvTempFile;
  if (fetch == TKvRowFetch::OnDemand || (fetch == TKvRowFetch::Fixed && paged)) return;
  pinned_ = paged;
  const int rows = bitmap_.Height();
  rows_.resize(size_t(rows));
  for (int y = 0; y < rows; ++y)
    rows_[size_t(y)] = pinned_ ? bitmap_.PinRowAddress(y) : bitmap_.RowAddress(y);
  if (rows > 0) fixed_ = rows_.data();
}

TKvRowAccess::~TKvRowAccess() {
  // Unpinned under the view's own mode: a reader's rows are dropped, a writer's written back.
  if (pinned_)
    for (int y = int(rows_.size()) - 1; y >= 0; --y) bitmap_.UnpinRowAddress(y);
  bitmap_.SwitchAccessMode(oldMode_);
}
