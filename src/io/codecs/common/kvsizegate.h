// The size gate as a reader meets it, right before it allocates a page.
//
// Every reader knows, once it has read a header, how many of the page's rows the data that exist
// can fill at the most: uncompressed data hold whole stored rows and no more; compressed data
// expand by at most their compression's worst case, so their bytes times that factor, divided
// by the bytes of a stored row, bound the rows. The gate then judges the page at its own depth,
// the depth of the buffer that will hold it: within the process-wide limits (image/kvlimits.h),
// and no more rows than the data can fill. A refusal fails the read with the gate's reason
// ("image too large (W x H pixels)", "image data too short for W x H pixels").
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "image/kvbitmap.h"
#include "image/kvlimits.h"
#include "io/kvcodec.h"

namespace kvgate {

// Rows of `storedRowBytes` bytes that `dataBytes` bytes of data can fill when one byte of data
// gives at most `maxExpansion` bytes (1 for uncompressed data). Saturates at the int64 maximum.
inline int64_t RowsInData(int64_t dataBytes, double maxExpansion, int64_t storedRowBytes) {
  if (dataBytes <= 0 || maxExpansion <= 0) return 0;
  if (storedRowBytes <= 0) return std::numeric_limits<int64_t>::max();
  // In long double: the product of the bytes and the factor may pass int64.
  const long double rows = std::floor(static_cast<long double>(dataBytes) * maxExpansion /
                                      static_cast<long double>(storedRowBytes));
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max());
  return rows >= kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(rows);
}

// Whether a page of width x height pixels in `format` may be allocated when the data can fill
// `rowsInData` of its rows: within the page limits (KvCheckPageLimits at the format's depth),
// and no more rows than the data fill. Fails the read (progress.Fail with the gate's reason)
// when not.
inline bool PassSizeGate(TKvProgressRec& progress, int64_t width, int64_t height,
                         TKvPixFormat format, int64_t rowsInData) {
  const TKvSizeCheck check = KvCheckPageLimits(width, height, KvBitsOf(format));
  if (!check) {
    progress.Fail(check.Reason);
    return false;
  }
  if (rowsInData < height) {
    progress.Fail(KvDataTooShortReason(width, height));
    return false;
  }
  return true;
}

}  // namespace kvgate
