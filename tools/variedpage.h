// Varied synthetic scans for measuring skew detectors: pages of pseudo-text in several sizes,
// in one or two columns, with tables, with a large photo-like block, sparse title pages, short
// notes, photo-only and blank pages; optionally with a thick black scanner border, speckle noise
// and blur. The upright page is drawn as an ink raster and sampled through a reference rotation
// (bilinear, about the page centre), so that its text lines descend to the right by the given
// angle, the sign the skew measurement reports. Everything follows from the seed.
#pragma once

#include <cstdint>
#include <string>

#include "image/kvbitmap.h"

enum class TKvPageKind : uint8_t {
  Text,       // a heading and paragraphs in one column
  Columns,    // two columns of smaller text
  Table,      // a ruled table with short entries, and text above it
  PhotoText,  // a large photo-like block with text above and below
  Title,      // a sparse title page: two large lines and one small one
  Note,       // a short note: three short lines near the top
  PhotoOnly,  // a scanned photo filling the page, no text
  Blank,      // paper only
};

struct TKvVariedPage {
  int Width = 800;
  int Height = 1000;
  TKvPixFormat Format = kv8g;  // kv1g, kv8g or kv24RGB
  double SkewDegrees = 0;      // positive: text lines descend to the right
  uint32_t Seed = 1;
  TKvPageKind Kind = TKvPageKind::Text;
  int Dpi = 300;             // scales the glyph sizes (10-point text at this resolution)
  int BorderPixels = 0;      // black band along the scan's edges (not turned with the page)
  double NoiseFraction = 0;  // share of pixels that get a random dark or light speckle
  int BlurRadius = 0;        // box blur radius in pixels, applied twice (gray and colour)
};

// Allocates `out` and draws the page. Returns false when the bitmap cannot be allocated or the
// format is not one of kv1g, kv8g, kv24RGB.
bool KvDrawVariedPage(const TKvVariedPage& page, TKvBitmap& out);

// A page of a deterministic, varied set: kind, size (A4, A5 or Letter), resolution (150 to 400
// dpi), format, skew within +-maxSkew degrees, border, noise and blur all follow from `index`.
// `scale` shrinks the page (1 = full size) for quick runs.
TKvVariedPage KvVariedSetPage(int index, double maxSkew, double scale = 1.0);
// A short description of a page ("text a4 300dpi gray border noise").
std::string KvDescribeVariedPage(const TKvVariedPage& page);
