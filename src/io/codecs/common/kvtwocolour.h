// The two-colour rule of the 1-bit writers.
//
// Asked for 1 bit, a writer keeps an image that holds exactly two colours exact: the image
// becomes a 1-bit copy whose clear bits are the darker colour and whose set bits the lighter
// one, and the file's palette names the two (darker first). What becomes of an image of one
// colour or of more than two is the writer's own choice: the BMP writer converts it to kv1g the
// ordinary way, the PNG writer keeps a single colour exact as well (KvFindFewColours names it).
//
// Which colour counts as darker is a ranking the formats do not all share, so it is passed in:
// the BMP and PNG writers rank by KvRoundedGray, while the TIFF and GIF writers to come round
// each weighted channel on its own.
#pragma once

#include <cstdint>
#include <optional>

#include "image/kvbitmap.h"

// A gray level to rank colours by; the lower one is the darker colour.
using TKvGrayOf = int (*)(TKvRGB colour);

// Round((red * 21 + green * 71 + blue * 8) / 100), halves to even.
int KvRoundedGray(TKvRGB colour);

// The two colours of a two-colour image: Dark gives the clear bits (palette entry 0), Light the
// set bits (entry 1).
struct TKvTwoColours {
  TKvRGB Dark{};
  TKvRGB Light{};
};

// The colour of pixel x of a row: kv1g black or white, kv8g gray, kv8p through the image's
// palette, kv16g by its high byte; any other format is read as kv24RGB.
inline TKvRGB KvRowPixelColour(const uint8_t* row, int x, TKvPixFormat format,
                               const TKvBitmap& image) {
  switch (format) {
    case kv1g:
      return (row[x >> 3] & (0x80 >> (x & 7))) ? KvRGB(255, 255, 255) : TKvRGB{};
    case kv8g:
      return KvRGB(row[x], row[x], row[x]);
    case kv8p:
      return image.GetPaletteEntry(row[x]);
    case kv16g: {
      const uint8_t hi = row[2 * x + 1];
      return KvRGB(hi, hi, hi);
    }
    default:
      return reinterpret_cast<const TKvRGB*>(row)[x];
  }
}

// The colours of an image that holds one or two: Count says which, and Colours holds them darker
// first (one colour is both Dark and Light).
struct TKvFewColours {
  int Count = 0;
  TKvTwoColours Colours;
};

// Searches the image in row order, top to bottom, and stops at a third colour. Returns the
// colours of an image of one or two colours; nothing for an empty image or more than two.
std::optional<TKvFewColours> KvFindFewColours(const TKvBitmap& image,
                                              TKvGrayOf grayOf = KvRoundedGray);

// Searches the image in row order, top to bottom, and stops at a third colour. Returns the two
// colours of an image that holds exactly two, darker first (of two equally gray colours the
// first met); nothing for an empty image, one colour or more than two.
std::optional<TKvTwoColours> KvFindTwoColours(const TKvBitmap& image,
                                              TKvGrayOf grayOf = KvRoundedGray);

// Row y of a two-colour image as 1-bit pixels, most significant bit first: set where the pixel
// is not the Dark colour. Writes (width + 7) / 8 bytes, the unused bits of the last one clear.
void KvTwoColourRow(const TKvBitmap& image, int y, const TKvTwoColours& colours, uint8_t* bits);

// The kv1g copy of a two-colour image made of KvTwoColourRow rows (row padding clear); false
// when the copy cannot be allocated.
bool KvTwoColourCopy(const TKvBitmap& image, const TKvTwoColours& colours, TKvBitmap& out);
