// The platform bitmap stand-in: bottom-up, 32-bit aligned scan lines in one vector.
#include "image/vclbitmap.h"

#include <algorithm>
#include <cstring>

#include "image/kvbitmap.h"

namespace {

// Gives the bits each stored pixel takes: pf15bit is held in 16 bits and pfDevice as 24, and a
// value the switch does not list also falls back to 24.
int BitsOf(TVclPixelFormat f) {
  switch (f) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf32bit:
      return 32;
    case pfDevice:
    case pf24bit:
      return 24;
  }
  return 24;
}

// Only the paletted formats get a palette: black then white for 1 bit, and gray ramps for 4 and 8
// bits; every other format gets an empty one.
std::vector<TVclPaletteEntry> DefaultPalette(TVclPixelFormat f) {
  std::vector<TVclPaletteEntry> pal;
  if (f == pf1bit) {
    pal = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  } else if (f == pf4bit) {
    // Steps of 17 make the 4-bit ramp run from 0 to 255 (15 * 17).
    for (int i = 0; i < 16; ++i)
      pal.push_back({uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 0});
  } else if (f == pf8bit) {
    for (int i = 0; i < 256; ++i) pal.push_back({uint8_t(i), uint8_t(i), uint8_t(i), 0});
  }
  return pal;
}

// Picks the entry with the least squared RGB distance, and the first of equal ones. Gray 130
// against the 4-bit ramp scores 363 at 119 and 108 at 136, so index 8 wins. An empty palette gives
// 0.
int NearestEntry(const std::vector<TVclPaletteEntry>& pal, TKvRGB c) {
  int best = 0;
  long bestDist = -1;
  for (size_t i = 0; i < pal.size(); ++i) {
    const long dr = long(pal[i].Red) - c.Red, dg = long(pal[i].Green) - c.Green,
               db = long(pal[i].Blue) - c.Blue;
    const long d = dr * dr + dg * dg + db * db;
    if (bestDist < 0 || d < bestDist) {
      bestDist = d;
      best = int(i);
    }
  }
  return best;
}

void StorePixel(TVclBitmap& bmp, int x, int y, TKvRGB c) {
  uint8_t* row = bmp.ScanLine(y);
  switch (bmp.PixelFormat()) {
    case pf1bit: {
      const int idx = NearestEntry(bmp.Palette(), c);
      // Pixels fill a byte from its high bit: x = 10 sets bit 0x20 of byte 1.
      const uint8_t mask = uint8_t(0x80 >> (x & 7));
      if (idx)
        row[x >> 3] |= mask;
      else
        row[x >> 3] &= uint8_t(~mask);
      break;
    }
    case pf4bit: {
      const int idx = NearestEntry(bmp.Palette(), c);
      uint8_t& b = row[x >> 1];
      // Even x goes in the high nibble and odd x in the low one, and the other half of the byte is
      // kept.
      b = (x & 1) ? uint8_t((b & 0xF0) | idx) : uint8_t((b & 0x0F) | (idx << 4));
      break;
    }
    case pf8bit:
      row[x] = uint8_t(NearestEntry(bmp.Palette(), c));
      break;
    case pf15bit: {
      // 5-5-5 packing drops the low 3 bits of each channel and is stored low byte first: red 200
      // becomes 25 << 10.
      const uint16_t v = uint16_t(((c.Red >> 3) << 10) | ((c.Green >> 3) << 5) | (c.Blue >> 3));
      row[2 * x] = uint8_t(v);
      row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    case pf16bit: {
      // 5-6-5 keeps one more bit of green than of red and blue.
      const uint16_t v = uint16_t(((c.Red >> 3) << 11) | ((c.Green >> 2) << 5) | (c.Blue >> 3));
      row[2 * x] = uint8_t(v);
      row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    case pf32bit:
      row[4 * x] = c.Blue;
      row[4 * x + 1] = c.Green;
      row[4 * x + 2] = c.Red;
      // The fourth byte of a 32-bit pixel is always written as 0.
      row[4 * x + 3] = 0;
      break;
    case pfDevice:
    case pf24bit:
      row[3 * x] = c.Blue;
      row[3 * x + 1] = c.Green;
      row[3 * x + 2] = c.Red;
      break;
  }
}

}  // namespace

TVclBitmap::TVclBitmap(int width, int height, TVclPixelFormat format) {
  Reallocate(width, height, format, nullptr);
}

int TVclBitmap::BitsPerPixel() const {
  return BitsOf(format_);
}

int TVclBitmap::RowLength() const {
  // The length comes from KvRowLength at its default alignment, and covers the padding as well as
  // the pixels.
  return int(KvRowLength(width_, BitsOf(format_)));  // at most kKvMaxRowBytes (Reallocate)
}

uint8_t* TVclBitmap::ScanLine(int y) {
  // Rows are stored bottom-up, so with height 3 row y = 0 starts 2 * RowLength bytes into the
  // vector.
  return bits_.data() + size_t(RowLength()) * size_t(height_ - 1 - y);
}

const uint8_t* TVclBitmap::ScanLine(int y) const {
  return bits_.data() + size_t(RowLength()) * size_t(height_ - 1 - y);
}

void TVclBitmap::SetSize(int w, int h) {
  if (w == width_ && h == height_) return;
  // The old pixels are moved into a scratch bitmap, with its own copy of the palette, so
  // Reallocate can copy or convert them into the new storage.
  TVclBitmap old;
  std::swap(old.bits_, bits_);
  old.width_ = width_;
  old.height_ = height_;
  old.format_ = format_;
  old.palette_ = palette_;
  Reallocate(w, h, format_, &old);
}

void TVclBitmap::SetPixelFormat(TVclPixelFormat f) {
  if (f == format_) return;
  TVclBitmap old;
  std::swap(old.bits_, bits_);
  old.width_ = width_;
  old.height_ = height_;
  old.format_ = format_;
  old.palette_ = palette_;
  // The palette is reset first, so a paletted target maps the old colours onto the default palette
  // rather than onto the old one.
  palette_ = DefaultPalette(f);
  format_ = f;
  Reallocate(width_, height_, f, &old);
}

void TVclBitmap::Reallocate(int w, int h, TVclPixelFormat f, const TVclBitmap* keep) {
  // Negative sizes become 0, and the new storage starts zero-filled.
  width_ = std::max(w, 0);
  height_ = std::max(h, 0);
  // Rows it cannot address (their length is an int) leave the bitmap empty, as the buffer's own
  // allocation refuses them.
  if (KvRowLength(width_, BitsOf(f)) > kKvMaxRowBytes) width_ = height_ = 0;
  // A palette survives a change of format only when old pixels are kept, the target is paletted
  // and the palette is not empty.
  if (format_ != f || palette_.empty()) {
    if (keep == nullptr || BitsOf(f) > 8 || palette_.empty()) palette_ = DefaultPalette(f);
  }
  format_ = f;
  bits_.assign(size_t(RowLength()) * size_t(height_), 0);
  if (keep == nullptr) return;
  const int cw = std::min(width_, keep->width_), ch = std::min(height_, keep->height_);
  // For the same format whole rows are copied up to the shorter row length. Otherwise each pixel
  // of the overlap is decoded and encoded again, and paletted targets get their nearest entry.
  if (keep->format_ == format_) {
    const size_t bytes = std::min(RowLength(), keep->RowLength());
    for (int y = 0; y < ch; ++y) std::memcpy(ScanLine(y), keep->ScanLine(y), bytes);
    return;
  }
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) StorePixel(*this, x, y, keep->PixelRGB(x, y));
}

bool TVclBitmap::PaletteIsGrayRamp() const {
  // The ramp test needs exactly 256 entries with entry i equal to i in all three channels; the
  // fourth field is ignored.
  if (palette_.size() != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const TVclPaletteEntry& e = palette_[size_t(i)];
    if (e.Red != i || e.Green != i || e.Blue != i) return false;
  }
  return true;
}

bool TVclBitmap::IsMonochrome() const {
  if (format_ != pf1bit || palette_.size() != 2) return false;
  auto isBlack = [](const TVclPaletteEntry& e) {
    return e.Red == 0 && e.Green == 0 && e.Blue == 0;
  };
  auto isWhite = [](const TVclPaletteEntry& e) {
    return e.Red == 255 && e.Green == 255 && e.Blue == 255;
  };
  // Black and white may come in either order.
  return (isBlack(palette_[0]) && isWhite(palette_[1])) ||
         (isWhite(palette_[0]) && isBlack(palette_[1]));
}

TKvRGB TVclBitmap::PixelRGB(int x, int y) const {
  const uint8_t* row = ScanLine(y);
  auto fromPalette = [this](int idx) {
    // An index past the palette reads as a default TKvRGB.
    if (idx < 0 || size_t(idx) >= palette_.size()) return TKvRGB{};
    const TVclPaletteEntry& e = palette_[size_t(idx)];
    return KvRGB(e.Red, e.Green, e.Blue);
  };
  switch (format_) {
    case pf1bit:
      return fromPalette((row[x >> 3] >> (7 - (x & 7))) & 1);
    case pf4bit:
      return fromPalette((x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4));
    case pf8bit:
      return fromPalette(row[x]);
    case pf15bit: {
      const int v = row[2 * x] | (row[2 * x + 1] << 8);
      // Shifting a 5-bit channel left by 3 gives at most 248, not 255.
      return KvRGB(uint8_t(((v >> 10) & 31) << 3), uint8_t(((v >> 5) & 31) << 3),
                   uint8_t((v & 31) << 3));
    }
    case pf16bit: {
      const int v = row[2 * x] | (row[2 * x + 1] << 8);
      return KvRGB(uint8_t(((v >> 11) & 31) << 3), uint8_t(((v >> 5) & 63) << 2),
                   uint8_t((v & 31) << 3));
    }
    case pf32bit:
      return TKvRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    case pfDevice:
    case pf24bit:
      return TKvRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
  }
  return {};
}
