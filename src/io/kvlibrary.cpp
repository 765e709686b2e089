#include "io/kvlibrary.h"

#include "io/kvformattable.h"

void KvInitLibrary() {
  KvFillFormatTable();
  // The library-wide codec slots (the JPEG reader's EXIF parser, gKvJpegExifReader) are set here
  // once their codecs exist; until then they stay empty and the codecs do without them.
}
