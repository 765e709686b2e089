// The copy a writer makes of an image whose rows it cannot take as they are.
#pragma once

#include "image/kvbitmap.h"

// Makes `copy` a copy of `image` converted to `format` through the ordinary conversion (the
// image's dither rule included); the caller's image keeps its own format. The copy has no alpha
// plane: writers take transparency from the image itself. False when the copy or its conversion
// cannot be allocated (a failed conversion leaves the old format, whose rows the writer must not
// take for the new one); copy.AllocationError() then tells why, for kvreason::NoMemory. `copy`
// may be `image` itself, which is then converted in place.
inline bool KvCopyAs(const TKvBitmap& image, TKvPixFormat format, TKvBitmap& copy) {
  copy.CopyFrom(image);
  copy.DropAlphaPlane(false, 0);
  copy.ChangePixelFormat(format);
  return !copy.IsEmpty() && copy.PixelFormat() == format;
}
