// The Windows bitmap parameter group (Params.Bmp).
#pragma once

#include <cstdint>

struct TKvBmpParams {
  // Info header: 0 another length (read only; written as 40 bytes), 1 40 bytes, 2 the 12-byte
  // core header, 3 64 bytes.
  uint8_t HeaderKind = 1;
  // 1 = run-length encoded (read: compression 1 or 2 found; write: RLE8/RLE4 for 8/4 bits).
  uint8_t Rle = 0;
  // Read: take the fourth byte of 32-bit pixels as alpha; write: store the alpha plane there.
  bool KeepAlpha = false;
};
