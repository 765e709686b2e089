#include "io/kvlibrary.h"

#include "io/codecs/common/kvlzwslots.h"
#include "io/kvformattable.h"

void KvInitLibrary() {
  KvFillFormatTable();
  // The library-wide codec slots. The JPEG reader's EXIF parser (gKvJpegExifReader) is set here
  // once that codec exists; until then it stays empty and the JPEG reader does without it.
  gKvTiffLzwDecoder = KvTiffLzwDecodeRow;
  gKvTiffLzwEncoder = KvTiffLzwEncodeRow;
  gKvGifLzwDecoder = KvGifLzwDecode;
  gKvGifLzwEncoder = KvGifLzwEncode;
}
