/*
 * Finds whether a bitmap holds one or two colours and turns a two-colour image into 1-bit rows.
 * KvFindFewColours reads each pixel through KvRowPixelColour and orders what it found by the gray
 * function it is given. KvFindTwoColours keeps only the two-colour answer. KvTwoColourRow, and
 * KvTwoColourCopy through it, then set a bit for each pixel that is not the Dark colour.
 */
#include "io/codecs/common/kvtwocolour.h"

#include <cmath>
#include <cstring>

int KvRoundedGray(TKvRGB colour) {
  // Example: pure green (0, 255, 0) gives 18105 / 100.0 = 181.05, which rounds to 181.
  return int(std::nearbyint((colour.Red * 21 + colour.Green * 71 + colour.Blue * 8) / 100.0));
}

std::optional<TKvFewColours> KvFindFewColours(const TKvBitmap& image, TKvGrayOf grayOf) {
  const int width = image.Width(), height = image.Height();
  const TKvPixFormat format = image.PixelFormat();
  TKvRGB first{}, second{};
  int found = 0;
  // Setting found to 3 breaks only the inner loop; this condition then ends the row loop.
  for (int y = 0; y < height && found <= 2; ++y) {
    const uint8_t* row = image.RowPtr(y);
    for (int x = 0; x < width; ++x) {
      const TKvRGB c = KvRowPixelColour(row, x, format, image);
      if (found == 0) {
        first = c;
        found = 1;
      } else if (!(c == first)) {
        if (found == 1) {
          second = c;
          found = 2;
        } else if (!(c == second)) {
          found = 3;
          break;
        }
      }
    }
  }
  if (found == 0 || found > 2) return std::nullopt;
  if (found == 1) return TKvFewColours{1, {first, first}};
  // A strictly lower gray swaps the pair, so of two equally gray colours the first met stays Dark.
  if (grayOf(second) < grayOf(first)) return TKvFewColours{2, {second, first}};
  return TKvFewColours{2, {first, second}};
}

std::optional<TKvTwoColours> KvFindTwoColours(const TKvBitmap& image, TKvGrayOf grayOf) {
  const std::optional<TKvFewColours> few = KvFindFewColours(image, grayOf);
  if (!few || few->Count != 2) return std::nullopt;
  return few->Colours;
}

void KvTwoColourRow(const TKvBitmap& image, int y, const TKvTwoColours& colours, uint8_t* bits) {
  const int width = image.Width();
  const TKvPixFormat format = image.PixelFormat();
  const uint8_t* row = image.RowPtr(y);
  // The row's bytes are cleared first so each pixel only has to OR its bit in; a pixel of neither
  // colour also becomes a set bit.
  std::memset(bits, 0, (size_t(width) + 7) / 8);
  for (int x = 0; x < width; ++x)
    if (!(KvRowPixelColour(row, x, format, image) == colours.Dark))
      bits[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
}

bool KvTwoColourCopy(const TKvBitmap& image, const TKvTwoColours& colours, TKvBitmap& out) {
  if (!out.AllocateImage(image.Width(), image.Height(), kv1g)) return false;
  const size_t used = (size_t(image.Width()) + 7) / 8;
  const size_t rowLength = size_t(out.RowLength());
  for (int y = 0; y < image.Height(); ++y) {
    uint8_t* row = out.RowPtr(y);
    KvTwoColourRow(image, y, colours, row);
    // The bytes after the pixel bytes, up to the row length, are cleared too.
    std::memset(row + used, 0, rowLength - used);
  }
  return true;
}
