// Varied synthetic scans: layout on an upright ink raster, then a reference rotation, border,
// speckles and blur on the scan raster, then the pixel format.
#include "variedpage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Each glyph is a cell of 5 columns by 7 rows of square dots; one dot is `dot` pixels wide, so a
// glyph plus its spacing advances 6 dots and a line of text takes 12 dots of height.
constexpr int kGlyphCols = 5, kGlyphRows = 7;
constexpr int kGlyphCount = 40;
constexpr int kAdvanceDots = 6;     // glyph plus one dot of spacing
constexpr int kWordGapDots = 3;     // extra space between words
constexpr int kLinePitchDots = 12;  // baseline to baseline
// Dot size (pixels at 300 dpi) of body text: seven dots make a 10-point line's height.
constexpr double kBodyDot300 = 4.0;
constexpr double kPi = 3.14159265358979323846;

using TGlyph = std::array<uint8_t, kGlyphRows>;  // bit c of row r: a dot at column c
using TFont = std::array<TGlyph, kGlyphCount>;

// Builds the 40 glyphs from the shared generator, so the font, and every draw after it, follows
// from the page seed.
TFont MakeFont(std::mt19937& rng) {
  TFont font{};
  std::uniform_int_distribution<int> pick(0, 99);
  for (TGlyph& g : font) {
    g.fill(0);
    // The stem starts at row 0 for about a third of the glyphs and at row 2 for the rest; it runs
    // down to the cell's last row either way.
    const int top = pick(rng) < 33 ? 0 : 2;  // a third have ascenders
    const int bottom = pick(rng) < 12 ? kGlyphRows + 0 : kGlyphRows - 1;
    // The stem sits in column 0, 2 or 4.
    const int stem = pick(rng) % 3 * 2;
    for (int r = top; r < std::min(bottom + 1, kGlyphRows); ++r)
      g[size_t(r)] |= uint8_t(1u << stem);
    for (int bar : {2, 4, 6}) {
      if (pick(rng) < 55) {
        // A bar runs from column 0..2 rightwards and is clipped to the cell; for example from = 1
        // and a draw of 3 give to = 5, so it covers columns 1 to 4.
        const int from = pick(rng) % 3, to = from + 1 + pick(rng) % (kGlyphCols - from);
        for (int c = from; c < std::min(to + 1, kGlyphCols); ++c)
          g[size_t(bar)] |= uint8_t(1u << c);
      }
    }
    if (pick(rng) < 50) {
      // The second stem stands apart from the first: stem 0 gives column 4, 2 gives 0, and 4 gives
      // 2; it fills rows 3 to 6.
      const int other = (stem + 4) % 6;
      for (int r = 3; r < kGlyphRows; ++r) g[size_t(r)] |= uint8_t(1u << other);
    }
  }
  return font;
}

// Ink amounts 0 (paper) .. 1 (ink), one float a pixel.
class TPlane {
 public:
  // A plane starts all paper (0) and has w*h cells in row order.
  TPlane(int w, int h) : w_(w), h_(h), v_(size_t(w) * size_t(h), 0.0f) {}
  int Width() const { return w_; }
  int Height() const { return h_; }
  float& At(int x, int y) { return v_[size_t(y) * size_t(w_) + size_t(x)]; }
  float Get(int x, int y) const {
    // Reads outside the plane are paper, so sampling past an edge fades to paper instead of
    // failing.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
    return v_[size_t(y) * size_t(w_) + size_t(x)];
  }
  // Fills the half-open box [x0,x1) x [y0,y1), clipped to the plane, keeping the darker of old and
  // new ink so overlapping strokes never lighten.
  void Box(int x0, int y0, int x1, int y1, float ink) {
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) At(x, y) = std::max(At(x, y), ink);
  }
  // Bilinear sample with pixel centres at +0.5: u = 3.5 gives fu = 3, x0 = 3, ax = 0, which is
  // exactly pixel 3; u = 4.0 mixes pixels 3 and 4 half and half.
  double Sample(double u, double v) const {
    const double fu = u - 0.5, fv = v - 0.5;
    const int x0 = int(std::floor(fu)), y0 = int(std::floor(fv));
    const double ax = fu - x0, ay = fv - y0;
    return (1 - ay) * ((1 - ax) * Get(x0, y0) + ax * Get(x0 + 1, y0)) +
           ay * ((1 - ax) * Get(x0, y0 + 1) + ax * Get(x0 + 1, y0 + 1));
  }

 private:
  int w_, h_;
  std::vector<float> v_;
};

// Draws text, tables and photo blocks onto a plane with the page's generator, so the order of the
// calls decides every later random draw.
class TLayout {
 public:
  TLayout(TPlane& plane, std::mt19937& rng, double bodyDot)
      : plane_(plane), rng_(rng), font_(MakeFont(rng)), bodyDot_(bodyDot) {}

  // Dot size in pixels for text `scale` times the body size, never below 1; at 300 dpi (bodyDot 4)
  // scale 0.75 gives 3.
  int Dot(double scale) const { return std::max(1, int(std::lround(bodyDot_ * scale))); }
  int Pitch(int dot) const { return kLinePitchDots * dot; }

  // One line of words from x0 to at most x1, glyph tops at `top`.
  void Line(int x0, int x1, int top, int dot) {
    std::uniform_int_distribution<int> wordLen(1, 9), glyph(0, kGlyphCount - 1);
    int x = x0;
    for (;;) {
      // Only whole words are drawn: the first word that would pass x1 ends the line. With dot 4, a
      // 5-glyph word needs 5*6*4 = 120 pixels.
      const int n = wordLen(rng_);
      if (x + n * kAdvanceDots * dot > x1) break;
      for (int k = 0; k < n; ++k) {
        const TGlyph& g = font_[size_t(glyph(rng_))];
        for (int r = 0; r < kGlyphRows; ++r)
          for (int c = 0; c < kGlyphCols; ++c)
            if ((g[size_t(r)] >> c) & 1)
              plane_.Box(x + c * dot, top + r * dot, x + (c + 1) * dot, top + (r + 1) * dot, 1);
        x += kAdvanceDots * dot;
      }
      x += kWordGapDots * dot;
    }
  }
  // Paragraphs from `top` down to `bottom`; returns where they end.
  int Paragraphs(int x0, int x1, int top, int bottom, int dot) {
    // Each paragraph has 3 to 8 lines, and its last line stops at 25 % to 85 % of the width, as a
    // paragraph's last line does.
    std::uniform_int_distribution<int> lines(3, 8), shortEnd(25, 85);
    int y = top;
    while (y + Pitch(dot) <= bottom) {
      const int n = lines(rng_);
      // A line is drawn only when its whole pitch fits above `bottom`, so a paragraph can be cut
      // short at the bottom.
      for (int l = 0; l < n && y + Pitch(dot) <= bottom; ++l) {
        Line(x0, l == n - 1 ? x0 + (x1 - x0) * shortEnd(rng_) / 100 : x1, y, dot);
        y += Pitch(dot);
      }
      // Half a line of space between paragraphs; the returned y includes it.
      y += Pitch(dot) / 2;
    }
    return y;
  }
  void Table(int x0, int x1, int top, int rows, int cols, int dot) {
    // A row is one line pitch plus two dots, and rules are half a dot thick but at least one
    // pixel.
    const int rowHeight = Pitch(dot) + 2 * dot, rule = std::max(1, dot / 2);
    const int bottom = top + rows * rowHeight;
    for (int r = 0; r <= rows; ++r)
      plane_.Box(x0, top + r * rowHeight, x1, top + r * rowHeight + rule, 1);
    for (int c = 0; c <= cols; ++c) {
      const int x = x0 + (x1 - x0) * c / cols;
      // Vertical rules reach `bottom + rule`, so they also cover the last horizontal rule's
      // thickness.
      plane_.Box(x, top, x + rule, bottom + rule, 1);
    }
    std::uniform_int_distribution<int> fill(30, 90);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        // Cell text is inset two dots from each rule, fills 30 % to 90 % of the cell width, and
        // its glyph tops sit three dots below the row's top rule.
        const int cx0 = x0 + (x1 - x0) * c / cols + 2 * dot;
        const int cx1 = x0 + (x1 - x0) * (c + 1) / cols - 2 * dot;
        Line(cx0, cx0 + (cx1 - cx0) * fill(rng_) / 100, top + r * rowHeight + 3 * dot, dot);
      }
  }
  // A photo-like block: soft round shapes of many sizes on mid gray, with fine grain; gray
  // levels 0.1 .. 0.95. Round shapes have no direction, as a photo's content has none overall.
  void Photo(int x0, int y0, int x1, int y1) {
    std::uniform_real_distribution<double> u(0, 1);
    struct TBlob {
      double X, Y, R, Ink;
    };
    std::vector<TBlob> blobs;
    // Blob radii are 2 % to 17 % of the block's shorter side; the side is at least 1 so a radius
    // is never zero.
    const double size = std::max(1, std::min(x1 - x0, y1 - y0));
    for (int i = 0; i < 60; ++i)
      blobs.push_back({x0 + u(rng_) * (x1 - x0), y0 + u(rng_) * (y1 - y0),
                       size * (0.02 + 0.15 * u(rng_)), u(rng_) - 0.5});
    std::normal_distribution<double> grain(0, 0.05);
    for (int y = std::max(0, y0); y < std::min(plane_.Height(), y1); ++y)
      for (int x = std::max(0, x0); x < std::min(plane_.Width(), x1); ++x) {
        double v = 0.5;
        for (const TBlob& b : blobs) {
          const double d2 = ((x - b.X) * (x - b.X) + (y - b.Y) * (y - b.Y)) / (b.R * b.R);
          // A Gaussian falloff, cut off at two radii (d2 < 4) to skip far blobs.
          if (d2 < 4) v += b.Ink * std::exp(-d2);
        }
        v += grain(rng_);
        // Photo pixels overwrite what is there instead of taking the darker value as Box does.
        plane_.At(x, y) = float(std::clamp(v, 0.1, 0.95));
      }
  }

 private:
  TPlane& plane_;
  std::mt19937& rng_;
  TFont font_;
  double bodyDot_;
};

void DrawLayout(const TKvVariedPage& spec, TPlane& ink, std::mt19937& rng) {
  const int w = ink.Width(), h = ink.Height();
  // The body dot scales with resolution: 150 dpi gives 4*150/300 = 2 pixels.
  TLayout lay(ink, rng, kBodyDot300 * spec.Dpi / 300.0);
  std::uniform_real_distribution<double> u(0, 1);
  // Side margins are 8 % to 13 % of the width, the top margin 6 % to 10 % of the height, and the
  // bottom margin 7 %.
  const int left = int(w * (0.08 + 0.05 * u(rng))), right = w - int(w * (0.08 + 0.05 * u(rng)));
  const int top = int(h * (0.06 + 0.04 * u(rng))), bottom = h - int(h * 0.07);
  const int body = lay.Dot(0.8 + 0.5 * u(rng)), heading = lay.Dot(1.8 + 0.6 * u(rng));
  switch (spec.Kind) {
    case TKvPageKind::Text: {
      lay.Line(left, left + (right - left) * 2 / 3, top, heading);
      lay.Paragraphs(left, right, top + lay.Pitch(heading), bottom, body);
      break;
    }
    case TKvPageKind::Columns: {
      const int small = lay.Dot(0.75), mid = (left + right) / 2, gap = (right - left) / 20;
      lay.Line(left, right, top, heading);
      const int y = top + lay.Pitch(heading);
      lay.Paragraphs(left, mid - gap, y, bottom, small);
      // The right column starts a third of a line lower, so the two columns' lines do not share
      // baselines.
      lay.Paragraphs(mid + gap, right, y + lay.Pitch(small) / 3, bottom, small);
      break;
    }
    case TKvPageKind::Table: {
      int y = lay.Paragraphs(left, right, top, top + (bottom - top) / 4, body);
      const int small = lay.Dot(0.75);
      // Two thirds of the table rows that would fit below the text, at least 2; the table has 3 to
      // 5 columns.
      const int rows = std::max(2, (bottom - y) / (lay.Pitch(small) + 2 * small) * 2 / 3);
      lay.Table(left, right, y + lay.Pitch(body), rows, 3 + int(u(rng) * 3), small);
      break;
    }
    case TKvPageKind::PhotoText: {
      const int y = lay.Paragraphs(left, right, top, top + (bottom - top) / 5, body);
      // The photo takes 55 % of the text area's height below the opening text and is inset a
      // twelfth of the width on each side.
      const int photoBottom = y + (bottom - top) * 55 / 100;
      lay.Photo(left + (right - left) / 12, y + lay.Pitch(body) / 2, right - (right - left) / 12,
                photoBottom);
      lay.Paragraphs(left, right, photoBottom + lay.Pitch(body), bottom, body);
      break;
    }
    case TKvPageKind::Title: {
      const int big = lay.Dot(2.5 + u(rng)), y = top + (bottom - top) / 4;
      lay.Line(left + (right - left) / 6, right - (right - left) / 6, y, big);
      lay.Line(left + (right - left) / 4, right - (right - left) / 4, y + lay.Pitch(big), big);
      lay.Line(left + (right - left) / 3, right - (right - left) / 3, y + lay.Pitch(big) * 3, body);
      break;
    }
    case TKvPageKind::Note: {
      int y = top;
      for (int l = 0; l < 3; ++l, y += lay.Pitch(body))
        lay.Line(left, left + int((right - left) * (0.3 + 0.3 * u(rng))), y, body);
      break;
    }
    case TKvPageKind::PhotoOnly:  // a scanned photo, edge to edge
      lay.Photo(0, 0, w, h);
      break;
    case TKvPageKind::Blank:
      break;
  }
}

// A separable box blur, horizontal then vertical, with edge pixels repeated past the border; two
// passes approximate a smoother, triangle-shaped kernel.
void BoxBlur(std::vector<float>& v, int w, int h, int r) {
  std::vector<float> tmp(v.size());
  const float k = 1.0f / float(2 * r + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float s = 0;
      for (int d = -r; d <= r; ++d) s += v[size_t(y) * w + size_t(std::clamp(x + d, 0, w - 1))];
      tmp[size_t(y) * w + x] = s * k;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float s = 0;
      for (int d = -r; d <= r; ++d) s += tmp[size_t(std::clamp(y + d, 0, h - 1)) * w + x];
      v[size_t(y) * w + x] = s * k;
    }
}

}  // namespace

bool KvDrawVariedPage(const TKvVariedPage& spec, TKvBitmap& out) {
  const TKvPixFormat f = spec.Format;
  if (f != kv1g && f != kv8g && f != kv24RGB) return false;
  if (!out.AllocateImage(spec.Width, spec.Height, f)) return false;
  const int w = spec.Width, h = spec.Height;
  std::mt19937 rng(spec.Seed);
  TPlane ink(w, h);
  DrawLayout(spec, ink, rng);

  // The reference rotation: scan pixel (x, y) shows the upright point (u, v), that is (x, y)
  // turned back by the skew about the centre.
  const double a = spec.SkewDegrees * kPi / 180.0;
  // A pixel right of centre on the centre row, with a positive angle, samples v = cy - dx*sin(a),
  // a point above it on the upright page; so an upright line appears lower towards the right.
  const double ca = std::cos(a), sa = std::sin(a), cx = w / 2.0, cy = h / 2.0;
  std::vector<float> scan(size_t(w) * size_t(h));
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      const double dx = px + 0.5 - cx, dy = py + 0.5 - cy;
      scan[size_t(py) * w + px] = float(ink.Sample(cx + dx * ca + dy * sa, cy - dx * sa + dy * ca));
    }
  // The border is set after the rotation, so it stays parallel to the scan's edges.
  const int b = spec.BorderPixels;
  if (b > 0)
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px)
        if (px < b || py < b || px >= w - b || py >= h - b) scan[size_t(py) * w + px] = 0.92f;
  // With fraction f, a draw below f/2 turns a pixel to full ink, and a draw between f/2 and f
  // turns it to paper; these draws continue the layout's generator.
  if (spec.NoiseFraction > 0) {
    std::uniform_real_distribution<double> u(0, 1);
    for (float& v : scan) {
      const double r = u(rng);
      if (r < spec.NoiseFraction / 2)
        v = 1.0f;
      else if (r < spec.NoiseFraction)
        v = 0.0f;
    }
  }
  // Blur is skipped for kv1g, whose output is only thresholded.
  if (spec.BlurRadius > 0 && f != kv1g) {
    BoxBlur(scan, w, h, spec.BlurRadius);
    BoxBlur(scan, w, h, spec.BlurRadius);
  }

  const TKvRGB paper = KvRGB(248, 244, 232), textInk = KvRGB(30, 36, 90);
  constexpr double kPaperGray = 245, kInkGray = 22;
  for (int py = 0; py < h; ++py) {
    uint8_t* row = out.RowPtr(py);
    // Bilevel rows are cleared first because pixels are only ever set, most significant bit first.
    if (f == kv1g) std::fill(row, row + out.RowLength(), 0);
    for (int px = 0; px < w; ++px) {
      const double t = scan[size_t(py) * w + px];
      if (f == kv24RGB) {
        auto mix = [t](uint8_t p, uint8_t q) { return uint8_t(std::lround(p + (q - p) * t)); };
        reinterpret_cast<TKvRGB*>(row)[px] =
            KvRGB(mix(paper.Red, textInk.Red), mix(paper.Green, textInk.Green),
                  mix(paper.Blue, textInk.Blue));
      } else if (f == kv8g) {
        row[px] = uint8_t(std::lround(kPaperGray + (kInkGray - kPaperGray) * t));
      } else if (t < 0.5) {
        // The bit is set for pixels with less than half ink.
        row[px >> 3] |= uint8_t(0x80u >> (px & 7));
      }
    }
  }
  return true;
}

TKvVariedPage KvVariedSetPage(int index, double maxSkew, double scale) {
  // Choices come from a generator seeded by the index alone, so the same index always gives the
  // same page description.
  std::mt19937 rng(uint32_t(0x5eed0000u + uint32_t(index) * 7919u));
  std::uniform_real_distribution<double> u(0, 1);
  TKvVariedPage p;
  // Drawing uses a separate seed, so drawing a page never shifts the choices of the set.
  p.Seed = uint32_t(index) * 104729u + 17u;
  static constexpr TKvPageKind kKinds[] = {
      TKvPageKind::Text,  TKvPageKind::Columns, TKvPageKind::Table, TKvPageKind::PhotoText,
      TKvPageKind::Title, TKvPageKind::Text,    TKvPageKind::Note,  TKvPageKind::Columns,
  };
  // Kinds cycle over eight entries; Text and Columns come twice, and PhotoOnly and Blank never.
  p.Kind = kKinds[size_t(index) % std::size(kKinds)];
  static constexpr int kDpis[] = {150, 200, 300, 300, 400};
  p.Dpi = kDpis[size_t(rng() % std::size(kDpis))];
  // A4, A5 and Letter in inches.
  static constexpr double kSizes[][2] = {{8.27, 11.69}, {5.83, 8.27}, {8.5, 11.0}};
  const auto& size = kSizes[size_t(rng() % 3)];
  // Pixel size is inches times dpi times scale, at least 64: A4 at 300 dpi and scale 0.5 gives
  // 1241 x 1754.
  p.Width = std::max(64, int(std::lround(size[0] * p.Dpi * scale)));
  p.Height = std::max(64, int(std::lround(size[1] * p.Dpi * scale)));
  // The resolution is scaled too, so glyphs shrink with the page (150 dpi in that example).
  p.Dpi = std::max(50, int(std::lround(p.Dpi * scale)));
  static constexpr TKvPixFormat kFormats[] = {kv1g, kv8g, kv24RGB};
  p.Format = kFormats[size_t(rng() % 3)];
  // Skew is uniform within +-maxSkew and rounded to hundredths of a degree.
  p.SkewDegrees = std::round((u(rng) * 2 - 1) * maxSkew * 100) / 100;
  p.BorderPixels = u(rng) < 0.25 ? int(p.Width * 0.03) : 0;
  p.NoiseFraction = u(rng) < 0.3 ? 0.002 + 0.01 * u(rng) : 0;
  // The blur radius is 1 to 2 at 300 dpi and always 1 at 150 dpi.
  p.BlurRadius = u(rng) < 0.3 ? 1 + int(u(rng) * 2 * p.Dpi / 300) : 0;
  return p;
}

std::string KvDescribeVariedPage(const TKvVariedPage& p) {
  // Names are looked up by the kind's value, so their order must follow TKvPageKind.
  static constexpr const char* kNames[] = {"text",  "columns", "table", "photo+text",
                                           "title", "note",    "photo", "blank"};
  // Built by appending: GCC 12 warns falsely about "literal" + std::string at -O3.
  std::string s = kNames[size_t(p.Kind)];
  // The result reads like "text 1241x1754 150dpi gray border".
  s += ' ';
  s += std::to_string(p.Width);
  s += 'x';
  s += std::to_string(p.Height);
  s += ' ';
  s += std::to_string(p.Dpi);
  s += p.Format == kv1g ? "dpi bw" : p.Format == kv8g ? "dpi gray" : "dpi colour";
  if (p.BorderPixels > 0) s += " border";
  if (p.NoiseFraction > 0) s += " noise";
  if (p.BlurRadius > 0) s += " blur";
  return s;
}
