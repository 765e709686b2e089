// Fine skew measurement by projection profiles (see finemeasure.h for the method).
//
// Pictures: the page becomes a bit picture stored column by column (64 rows a word), so that a
// vertical shear is one row offset per column and the dark pixels of a column are found a word
// at a time. Two levels are made by OR of square blocks: the fine picture (about kFineWidth
// pixels across) and a coarse one (a quarter of that). OR keeps thin strokes of a reduced page,
// which averaging would fade. Marks cut by the picture's edges and lone speckles are cleared
// from the fine picture first.
//
// Search: the coarse picture is swept over the whole range with whole-row offsets, columns that
// move alike taken together as runs. Its best few peaks and the hint are refined on the fine
// picture (see Refine): a grid around each, then steps halved down to a few thousandths of a
// degree, and a parabola through the best score and its two neighbours gives the last digits.
// On the fine picture each strip's offset is shared among three rows by a quadratic B-spline of
// its fraction, so the score changes smoothly with the angle and its peak can be placed between
// steps, while every offset blurs the profile alike.
#include "deskew/finemeasure.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "image/kvrows.h"

namespace {

// Width in pixels the fine picture is reduced towards: a 300 dpi page's inner part (about
// 2000 pixels) is halved, a 150 dpi one kept; wide enough that a hundredth of a degree moves
// the ends of a line by a fifth of a pixel.
constexpr int kFineWidth = 1100;
// The coarse picture: the fine one reduced by this factor.
constexpr int kCoarseFactor = 4;
// Angle step of the coarse sweep (degrees): a text line's peak is about x-height / width
// radians wide (half a degree and more), so a fifth of a degree cannot step over it.
constexpr double kCoarseStep = 0.2;
// Sweep peaks refined on the fine picture, besides the hint.
constexpr int kCandidates = 3;
// Columns per strip of the fine picture: with the strips sheared to the candidate first, the
// rest of the shear (a few tenths of a degree) moves a strip's columns apart by about a tenth
// of a pixel.
constexpr int kFineStripWidth = 16;
// The grid around a candidate on the fine picture (degrees): reach and step. A line's peak is
// half a degree wide and more, so the step cannot pass over it.
constexpr double kNearReach = 0.3, kNearStep = 0.1;
// Times the near grid may move after its peak (each move reaches kNearReach further).
constexpr int kMaxNearMoves = 3;
// Steps are halved down to this (degrees); the parabola through the last three scores places
// the peak well within it.
constexpr double kFinestStep = 0.003;
// The whole width's climb from the halves' peak (degrees): its step and reach, and the share of
// the halves' best score an angle must keep to be taken. Short lines give the halves a broad
// peak that the whole width places better; two columns whose baselines do not meet line up at
// an angle the halves rank far lower, because each column's own lines are then slanted.
constexpr double kWholeStep = 0.01, kWholeReach = 0.2;
constexpr double kHalvesShare = 0.98;
// Two angles closer than this (degrees) are one shear.
constexpr double kSameAngle = 1e-9;
// Room (degrees) beyond the half-range that a refined angle may search: the near grid's moves
// and the whole width's climb.
constexpr double kSearchSlack = kNearReach * (kMaxNearMoves + 1) + kWholeReach;
// A sweep peak is refined only when its score reaches this share of the best one's.
constexpr double kCandidateShare = 0.5;
// Widest half-range searched (degrees): beyond it a page is more turned than skewed.
constexpr double kMaxHalfRange = 45;
// Two gray classes closer than this (levels, 0..255) are one: a blank page or a flat photo.
constexpr double kMinInkContrast = 40;
// The threshold's histogram takes every this many rows of the region: a page has thousands of
// rows, and a few hundred rows give the same split of ink and paper.
constexpr int kHistogramRowStep = 8;
// Most threads used for one measurement.
constexpr unsigned kMaxThreads = 4;

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) {
  return degrees * kPi / 180.0;
}

// A bit picture stored column by column: bit (y & 63) of word Bits[x * Words + y / 64] is the
// pixel (x, y); a set bit is dark.
struct TBitPicture {
  int Width = 0, Height = 0, Words = 0;
  std::vector<uint64_t> Bits;
  int64_t Dark = 0;

  void Allocate(int width, int height) {
    Width = width;
    Height = height;
    Words = (height + 63) / 64;
    Bits.assign(size_t(width) * size_t(Words), 0);
  }
  const uint64_t* Column(int x) const { return Bits.data() + size_t(x) * size_t(Words); }
  uint64_t* Column(int x) { return Bits.data() + size_t(x) * size_t(Words); }
  void CountDark() {
    Dark = 0;
    for (uint64_t w : Bits) Dark += std::popcount(w);
  }
};

unsigned ThreadCount(unsigned asked) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(asked == 0 ? hardware : asked, 1u, kMaxThreads);
}

// Runs body(i, worker) for i in 0 .. count-1 on up to `threads` threads; `worker` (0 ..
// threads-1) lets each thread keep scratch space of its own.
void ParallelFor(int count, unsigned threads, const std::function<void(int, unsigned)>& body) {
  threads = std::min<unsigned>(threads, unsigned(std::max(1, count)));
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) body(i, 0);
    return;
  }
  std::atomic<int> next{0};
  auto work = [&](unsigned worker) {
    for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, worker);
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
}

// ---- Gray and threshold ----

inline uint8_t GrayOf(int red, int green, int blue) {
  return uint8_t((red * 21 + green * 71 + blue * 8) / 100);
}

// Gray of one row of a kv8g, kv8p, kv24RGB or kv32RGB picture.
void GrayRow(const uint8_t* row, TKvPixFormat format, const std::array<uint8_t, 256>& paletteGray,
             int width, uint8_t* out) {
  switch (format) {
    case kv8g:
      std::copy(row, row + width, out);
      break;
    case kv8p:
      for (int x = 0; x < width; ++x) out[x] = paletteGray[row[x]];
      break;
    case kv24RGB:
      for (int x = 0; x < width; ++x, row += 3) out[x] = GrayOf(row[2], row[1], row[0]);
      break;
    default:  // kv32RGB
      for (int x = 0; x < width; ++x, row += 4) out[x] = GrayOf(row[2], row[1], row[0]);
      break;
  }
}

// Otsu's threshold of a gray histogram: the level t that best splits it into the classes
// below t and from t on (largest between-class variance). `contrast` gets the distance of the
// two class means.
int OtsuThreshold(const std::array<int64_t, 256>& histogram, double& contrast) {
  int64_t total = 0;
  double sum = 0;
  for (int v = 0; v < 256; ++v) {
    total += histogram[size_t(v)];
    sum += double(v) * double(histogram[size_t(v)]);
  }
  contrast = 0;
  if (total == 0) return 0;
  int64_t below = 0;
  double sumBelow = 0, bestVariance = -1;
  int best = 0;
  for (int t = 1; t < 256; ++t) {
    below += histogram[size_t(t - 1)];
    sumBelow += double(t - 1) * double(histogram[size_t(t - 1)]);
    const int64_t above = total - below;
    if (below == 0 || above == 0) continue;
    const double meanBelow = sumBelow / double(below);
    const double meanAbove = (sum - sumBelow) / double(above);
    const double variance =
        double(below) * double(above) * (meanAbove - meanBelow) * (meanAbove - meanBelow);
    if (variance > bestVariance) {
      bestVariance = variance;
      best = t;
      contrast = meanAbove - meanBelow;
    }
  }
  return best;
}

// ---- Building the pictures ----

// Rows of reduced pictures are built in bands of whole words, so threads never share a word.
constexpr int kBandRows = 64;

// Where the measured part of the page lies, and how it is read.
struct TSource {
  const uint8_t* const* Rows = nullptr;  // page rows, all valid together
  int X0 = 0, Y0 = 0, Width = 0, Height = 0;
  TKvPixFormat Format = kv1g;
  std::array<uint8_t, 256> PaletteGray{};
  int Threshold = 128;
  bool InkIsLight = false;
};

// The rows y0 .. y1 - 1 of the fine picture of a gray or colour page. The page rows of a
// picture row are first merged pixel by pixel, keeping the inkiest value (the darkest, or the
// lightest when ink is light); a block is ink when its inkiest pixel is.
void BuildGrayBand(const TSource& src, int factor, int y0, int y1, std::vector<uint8_t>& gray,
                   std::vector<uint8_t>& inkiest, TBitPicture& pic) {
  const int bytes = KvBitsOf(src.Format) / 8;
  const int width = src.Width;
  uint8_t* merged = inkiest.data();
  for (int y = y0; y < y1; ++y) {
    std::fill(merged, merged + width, src.InkIsLight ? uint8_t(0) : uint8_t(255));
    for (int sy = y * factor; sy < std::min(src.Height, (y + 1) * factor); ++sy) {
      const uint8_t* row = src.Rows[src.Y0 + sy] + size_t(src.X0) * size_t(bytes);
      const uint8_t* g = row;
      if (src.Format != kv8g) {
        GrayRow(row, src.Format, src.PaletteGray, width, gray.data());
        g = gray.data();
      }
      if (src.InkIsLight)
        for (int x = 0; x < width; ++x) merged[x] = std::max(merged[x], g[x]);
      else
        for (int x = 0; x < width; ++x) merged[x] = std::min(merged[x], g[x]);
    }
    const uint64_t bit = uint64_t(1) << (y & 63);
    const int word = y >> 6;
    for (int bx = 0, sx = 0; bx < pic.Width; ++bx) {
      const int end = std::min(width, sx + factor);
      bool ink = false;
      if (src.InkIsLight)
        for (; sx < end; ++sx) ink |= merged[sx] >= src.Threshold;
      else
        for (; sx < end; ++sx) ink |= merged[sx] < src.Threshold;
      if (ink) pic.Column(bx)[word] |= bit;
    }
  }
}

// The rows y0 .. y1 - 1 of the fine picture of a bilevel page. The page rows of a picture row
// are OR-ed a byte at a time (a clear bit is black), and only the black pixels found are marked.
// `blockOf[i]` is the picture column of the region's pixel column i (a table: no division per
// pixel).
void BuildBitsBand(const TSource& src, int factor, const std::vector<int>& blockOf, int y0, int y1,
                   std::vector<uint8_t>& ink, TBitPicture& pic) {
  const int firstByte = src.X0 >> 3, lastByte = (src.X0 + src.Width - 1) >> 3;
  const int bytes = lastByte - firstByte + 1;
  // The region's edge bits within its first and last bytes (MSB first).
  const uint8_t firstMask = uint8_t(0xFFu >> (src.X0 & 7));
  const uint8_t lastMask = uint8_t(0xFFu << (7 - ((src.X0 + src.Width - 1) & 7)));
  for (int y = y0; y < y1; ++y) {
    std::fill(ink.begin(), ink.begin() + bytes, uint8_t(0));
    for (int sy = y * factor; sy < std::min(src.Height, (y + 1) * factor); ++sy) {
      const uint8_t* row = src.Rows[src.Y0 + sy] + firstByte;
      for (int i = 0; i < bytes; ++i) ink[size_t(i)] |= uint8_t(~row[i]);
    }
    ink[0] &= firstMask;
    ink[size_t(bytes - 1)] &= lastMask;
    const uint64_t bit = uint64_t(1) << (y & 63);
    const int word = y >> 6;
    for (int i = 0; i < bytes; ++i) {
      const int byteStart = (firstByte + i) << 3;
      for (unsigned bits = ink[size_t(i)]; bits != 0;) {
        const int sx = byteStart + 7 - (31 - std::countl_zero(bits));
        const int bx = blockOf[size_t(sx - src.X0)];
        pic.Column(bx)[word] |= bit;
        // The rest of this block's pixels in the byte are marked already.
        const int covered = src.X0 + (bx + 1) * factor - byteStart;
        bits = covered >= 8 ? 0 : bits & (0xFFu >> covered);
      }
    }
  }
}

// The fine picture: pixel (x, y) is dark when any page pixel of its factor x factor block is ink.
TBitPicture BuildPicture(const TSource& src, int factor, unsigned threads) {
  TBitPicture pic;
  pic.Allocate((src.Width + factor - 1) / factor, (src.Height + factor - 1) / factor);
  const int bands = (pic.Height + kBandRows - 1) / kBandRows;
  if (src.Format == kv1g) {
    std::vector<std::vector<uint8_t>> inkBytes(threads,
                                               std::vector<uint8_t>(size_t(src.Width / 8 + 2)));
    std::vector<int> blockOf(size_t(src.Width));
    for (int i = 0; i < src.Width; ++i) blockOf[size_t(i)] = i / factor;
    ParallelFor(bands, threads, [&](int band, unsigned worker) {
      const int y0 = band * kBandRows, y1 = std::min(pic.Height, y0 + kBandRows);
      BuildBitsBand(src, factor, blockOf, y0, y1, inkBytes[worker], pic);
    });
    return pic;
  }
  std::vector<std::vector<uint8_t>> grayRows(threads, std::vector<uint8_t>(size_t(src.Width)));
  std::vector<std::vector<uint8_t>> merged(threads, std::vector<uint8_t>(size_t(src.Width)));
  ParallelFor(bands, threads, [&](int band, unsigned worker) {
    const int y0 = band * kBandRows, y1 = std::min(pic.Height, y0 + kBandRows);
    BuildGrayBand(src, factor, y0, y1, grayRows[worker], merged[worker], pic);
  });
  return pic;
}

// Clears the dark runs that start at the picture's top or bottom edge where that side is a
// border: a scanner's black band, the dark beyond a page's edge. Left level, their straight
// edges would peak the score at 0 degrees. A side is a border when most of its columns start
// dark (a photo or text that merely touches the edge starts dark on few), and a run goes on over
// light gaps of up to kEdgeGap pixels (speckles in a border). Runs are cleared column by column
// only: what is left then ends raggedly, column by column, never along a row. The left and right
// sides are left alone: a band there adds the same to every row and no edge along one.
constexpr int kEdgeGap = 3;
constexpr double kBorderShare = 0.6;

bool Dark(const TBitPicture& pic, int x, int y) {
  return ((pic.Column(x)[y >> 6] >> (y & 63)) & 1) != 0;
}
void SetDark(TBitPicture& pic, int x, int y, bool dark) {
  const uint64_t bit = uint64_t(1) << (y & 63);
  uint64_t& word = pic.Column(x)[y >> 6];
  word = dark ? word | bit : word & ~bit;
}

void ClearEdgeRuns(TBitPicture& pic) {
  const int w = pic.Width, h = pic.Height;
  // Clears the run of column x from its edge row on, stepping by `dy`.
  auto clearRun = [&](int x, int y, int dy) {
    for (int gap = 0; y >= 0 && y < h; y += dy) {
      if (Dark(pic, x, y)) {
        gap = 0;
        SetDark(pic, x, y, false);
      } else if (++gap > kEdgeGap) {
        break;
      }
    }
  };
  auto isBorder = [&](int y) {
    int dark = 0;
    for (int x = 0; x < w; ++x) dark += Dark(pic, x, y) ? 1 : 0;
    return dark >= kBorderShare * w;
  };
  const bool top = isBorder(0), bottom = isBorder(h - 1);
  for (int x = 0; x < w; ++x) {
    if (top) clearRun(x, 0, 1);
    if (bottom) clearRun(x, h - 1, -1);
  }
}

// Depth (share of the picture's height) of the bands along the top and bottom edges in which
// marks cut by the edge are cleared: about a heading's height on a page.
constexpr double kCutBandShare = 0.02;

// Clears the marks cut by the picture's top or bottom edge that lie wholly within the edge's
// band: the rest of glyphs whose line the measured region cuts, whose level cut edges would
// pull the score towards 0 degrees. A mark reaching out of the band (a photo, a table, a column
// rule) is kept whole: clearing its part would leave a level edge of its own.
void ClearCutMarks(TBitPicture& pic) {
  const int w = pic.Width, h = pic.Height;
  const int band = std::max(1, int(std::lround(kCutBandShare * h)));
  std::vector<std::pair<int, int>> stack, mark;
  for (const bool atTop : {true, false}) {
    auto inBand = [&](int y) { return atTop ? y < band : y >= h - band; };
    const int edgeRow = atTop ? 0 : h - 1;
    std::vector<uint8_t> kept(size_t(w), 0);  // edge pixels of marks put back: not seeds again
    for (int sx = 0; sx < w; ++sx) {
      if (kept[size_t(sx)] || !Dark(pic, sx, edgeRow)) continue;
      // The mark through (sx, edgeRow), cleared as it is found; put back if it leaves the band.
      bool leaves = false;
      mark.clear();
      stack.assign(1, {sx, edgeRow});
      SetDark(pic, sx, edgeRow, false);
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        mark.emplace_back(x, y);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h || !Dark(pic, nx, ny)) continue;
            if (!inBand(ny)) {
              leaves = true;
              continue;
            }
            SetDark(pic, nx, ny, false);
            stack.emplace_back(nx, ny);
          }
      }
      if (leaves) {
        for (const auto& [x, y] : mark) {
          SetDark(pic, x, y, true);
          if (y == edgeRow) kept[size_t(x)] = 1;
        }
      }
    }
  }
}

// Clears the dark pixels none of whose eight neighbours is dark: the speckles of a scan's noise,
// which the OR reductions would otherwise spread into a grey fog that drowns a short note's
// lines. Strokes of text are never one pixel alone.
void ClearSpeckles(TBitPicture& pic) {
  const int words = pic.Words;
  if (pic.Width == 0 || words == 0) return;
  const std::vector<uint64_t> none(size_t(words), 0);
  std::vector<uint64_t> kept(pic.Bits.size());
  for (int x = 0; x < pic.Width; ++x) {
    const uint64_t* left = x > 0 ? pic.Column(x - 1) : none.data();
    const uint64_t* right = x + 1 < pic.Width ? pic.Column(x + 1) : none.data();
    const uint64_t* centre = pic.Column(x);
    uint64_t* out = kept.data() + size_t(x) * size_t(words);
    for (int w = 0; w < words; ++w) {
      auto band = [&](int i) { return i < 0 || i >= words ? 0 : left[i] | centre[i] | right[i]; };
      const uint64_t around = band(w);
      // Bit y of `above` is pixel y - 1 of the three columns, of `below` pixel y + 1.
      const uint64_t above = (around << 1) | (band(w - 1) >> 63);
      const uint64_t below = (around >> 1) | (band(w + 1) << 63);
      out[w] = centre[w] & (left[w] | right[w] | above | below);
    }
  }
  pic.Bits = std::move(kept);
}

// `pic` reduced by OR of factor x factor blocks.
TBitPicture ReduceOr(const TBitPicture& pic, int factor) {
  TBitPicture out;
  out.Allocate((pic.Width + factor - 1) / factor, (pic.Height + factor - 1) / factor);
  for (int x = 0; x < pic.Width; ++x) {
    const uint64_t* in = pic.Column(x);
    uint64_t* dest = out.Column(x / factor);
    for (int w = 0; w < pic.Words; ++w) {
      for (uint64_t bits = in[w]; bits != 0; bits &= bits - 1) {
        const int ry = ((w << 6) + std::countr_zero(bits)) / factor;
        dest[ry >> 6] |= uint64_t(1) << (ry & 63);
      }
    }
  }
  out.CountDark();
  return out;
}

struct TPeak {
  double Angle = 0;
  double Score = 0;
};

std::vector<double> Grid(double centre, double reach, double step) {
  std::vector<double> angles;
  const int n = int(std::lround(reach / step));
  for (int i = -n; i <= n; ++i) angles.push_back(centre + i * step);
  return angles;
}

// The best of a grid, moved to the top of the parabola through it and its two neighbours when
// both exist and the three bend downwards.
TPeak BestOfGrid(const std::vector<double>& angles, const std::vector<double>& scores,
                 bool interpolate) {
  size_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;
  TPeak peak{angles[best], scores[best]};
  if (interpolate && best > 0 && best + 1 < scores.size()) {
    const double left = scores[best - 1], mid = scores[best], right = scores[best + 1];
    const double bend = left - 2 * mid + right;
    if (bend < 0) {
      const double step = angles[best + 1] - angles[best];
      const double offset = 0.5 * (left - right) / bend;  // in steps, within -0.5 .. 0.5
      peak.Angle += std::clamp(offset, -0.5, 0.5) * step;
    }
  }
  return peak;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
  return values[mid];
}

// The coarse sweep's peaks: local maxima, best first, at most kCandidates.
std::vector<TPeak> SweepPeaks(const std::vector<double>& angles,
                              const std::vector<double>& scores) {
  std::vector<TPeak> peaks;
  for (size_t i = 0; i < scores.size(); ++i) {
    const bool left = i == 0 || scores[i] >= scores[i - 1];
    const bool right = i + 1 == scores.size() || scores[i] > scores[i + 1];
    if (left && right) peaks.push_back({angles[i], scores[i]});
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const TPeak& a, const TPeak& b) { return a.Score > b.Score; });
  if (peaks.size() > size_t(kCandidates)) peaks.resize(size_t(kCandidates));
  return peaks;
}

// The fine picture of the measured part, or an empty one when it has no ink to measure.
TBitPicture FinePicture(const TKvBitmap& page, const TKvFineRegion& region, unsigned threads) {
  TSource src;
  src.X0 = region.X;
  src.Y0 = region.Y;
  src.Width = region.Width;
  src.Height = region.Height;
  src.Format = page.PixelFormat();
  const int factor = std::max(1, int(std::lround(double(src.Width) / kFineWidth)));
  const TKvRowReader reader(page, TKvRowFetch::Pinned);
  src.Rows = reader.FixedRows();
  if (src.Format != kv1g) {
    if (src.Format == kv8p)
      for (int i = 0; i < 256; ++i) {
        const TKvRGB c = page.GetPaletteEntry(i);
        src.PaletteGray[size_t(i)] = GrayOf(c.Red, c.Green, c.Blue);
      }
    // Every kHistogramRowStep-th row is plenty for the histogram.
    std::array<int64_t, 256> histogram{};
    std::vector<uint8_t> gray(static_cast<size_t>(src.Width));
    const int bytes = KvBitsOf(src.Format) / 8;
    for (int y = 0; y < src.Height; y += kHistogramRowStep) {
      GrayRow(src.Rows[src.Y0 + y] + size_t(src.X0) * size_t(bytes), src.Format, src.PaletteGray,
              src.Width, gray.data());
      for (uint8_t g : gray) ++histogram[g];
    }
    double contrast = 0;
    src.Threshold = OtsuThreshold(histogram, contrast);
    if (contrast < kMinInkContrast) return {};
    int64_t below = 0, total = 0;
    for (int v = 0; v < 256; ++v) {
      total += histogram[size_t(v)];
      if (v < src.Threshold) below += histogram[size_t(v)];
    }
    // The score does not change when ink and paper swap (every profile difference only changes
    // sign), so the smaller class is taken as ink: fewer pixels to count.
    src.InkIsLight = 2 * below > total;
  }
  TBitPicture pic = BuildPicture(src, factor, threads);
  ClearEdgeRuns(pic);
  ClearCutMarks(pic);
  ClearSpeckles(pic);
  pic.CountDark();
  return pic;
}

// ---- The criterion ----

// Columns below which a row counts as not reached (the running sums' rounding).
constexpr double kMinReach = 0.5;

// The criterion of a sheared picture's profile: the sum of squared differences of adjacent row
// shares. A sheared picture no longer fills whole rows near its top and bottom, so the raw row
// counts would step at its edges by an amount that depends on the angle alone (largest at 0
// degrees for anything spread evenly: speckles, a photo). Each row's count is therefore taken as
// a share of the columns that reach that row, and each difference is weighted by the columns
// both rows have: rows that all columns reach score as before, and an even spread scores alike at
// every angle. `steps[r]` is the change in the number of columns reaching row r from row r - 1.
template <class TCount>
double SquaredDifferences(const TCount* profile, const float* steps, size_t length) {
  double sum = 0, reached = 0, previousShare = 0, previousReach = 0, inverse = 0;
  for (size_t r = 0; r < length; ++r) {
    if (steps[r] != 0) {  // most rows are reached by as many columns as the row before
      reached += double(steps[r]);
      inverse = reached > kMinReach ? 1 / reached : 0;
    }
    const double share = double(profile[r]) * inverse;
    const double both = std::min(reached, previousReach);
    if (both > kMinReach) sum += both * (share - previousShare) * (share - previousShare);
    previousShare = share;
    previousReach = reached;
  }
  return sum;
}

// Scores shears of a bit picture by whole-row offsets, column by column: each column x moves by
// -(x - centre) * tan(angle) rows, rounded. Neighbouring columns that move alike form a run,
// whose row counts are the difference of two running column sums; a shear by t costs about
// (1 + t * width) * height additions instead of width * height.
class TRunScorer {
 public:
  TRunScorer(const TBitPicture& pic, double maxTangent, unsigned workers)
      : width_(pic.Width), height_(pic.Height), centre_((pic.Width - 1) / 2.0) {
    margin_ = int(std::ceil(maxTangent * (centre_ + 1))) + 2;
    // Column x of the running sums holds the dark pixels of columns 0 .. x - 1, row by row.
    // The picture is at most a few thousand pixels wide, so 16 bits hold every count.
    sums_.assign(size_t(width_ + 1) * size_t(height_), 0);
    for (int x = 0; x < width_; ++x) {
      const uint16_t* before = Sums(x);
      uint16_t* after = sums_.data() + size_t(x + 1) * size_t(height_);
      std::copy(before, before + height_, after);
      const uint64_t* column = pic.Column(x);
      for (int w = 0; w < pic.Words; ++w)
        for (uint64_t bits = column[w]; bits != 0; bits &= bits - 1)
          ++after[(w << 6) + std::countr_zero(bits)];
    }
    const size_t length = size_t(height_ + 2 * margin_ + 2);
    profiles_.assign(workers, std::vector<uint16_t>(length));
    steps_.assign(workers, std::vector<float>(length));
  }

  double Score(double degrees, unsigned worker) {
    std::vector<uint16_t>& profile = profiles_[worker];
    std::vector<float>& steps = steps_[worker];
    std::fill(profile.begin(), profile.end(), uint16_t(0));
    std::fill(steps.begin(), steps.end(), 0.0f);
    const double t = std::tan(Radians(degrees));
    auto offset = [&](int x) { return margin_ + int(std::lround(-(x - centre_) * t)); };
    int runStart = 0, runOffset = offset(0);
    for (int x = 1; x <= width_; ++x) {
      const int next = x < width_ ? offset(x) : runOffset - 1;
      if (next == runOffset) continue;
      const uint16_t* from = Sums(runStart);
      const uint16_t* to = Sums(x);
      uint16_t* rows = profile.data() + runOffset;
      for (int r = 0; r < height_; ++r) rows[r] = uint16_t(rows[r] + (to[r] - from[r]));
      steps[size_t(runOffset)] += float(x - runStart);
      steps[size_t(runOffset + height_)] -= float(x - runStart);
      runStart = x;
      runOffset = next;
    }
    return SquaredDifferences(profile.data(), steps.data(), profile.size());
  }

 private:
  const uint16_t* Sums(int x) const { return sums_.data() + size_t(x) * size_t(height_); }

  int width_ = 0, height_ = 0, margin_ = 0;
  double centre_ = 0;
  std::vector<uint16_t> sums_;
  std::vector<std::vector<uint16_t>> profiles_;
  std::vector<std::vector<float>> steps_;
};

// The dark pixels of a picture counted per row in vertical strips of `stripWidth` columns.
// Within a strip each column is first moved by its own share of a shear by `preShear` (the
// tangent of an angle near the one to be scored), so that a strip can then be moved as one
// column for every angle near it: the rest of the shear changes little across a strip.
struct TStrips {
  int Count = 0, Rows = 0, Pad = 0;  // Pad: rows of room above and below each strip's counts
  std::vector<float> Counts;         // strip s, row r: Counts[s * (Rows + 2 Pad) + Pad + r]
  std::vector<double> Centres;       // each strip's centre column, from the picture's centre
  std::vector<float> Widths;         // each strip's columns

  const float* Strip(int s) const { return Counts.data() + size_t(s) * size_t(Rows + 2 * Pad); }
};

TStrips BuildStrips(const TBitPicture& pic, int stripWidth, double preShear) {
  TStrips st;
  st.Count = (pic.Width + stripWidth - 1) / stripWidth;
  st.Rows = pic.Height;
  st.Pad = int(std::ceil(std::fabs(preShear) * stripWidth / 2.0)) + 1;
  st.Counts.assign(size_t(st.Count) * size_t(st.Rows + 2 * st.Pad), 0.0f);
  const double centre = (pic.Width - 1) / 2.0;
  for (int s = 0; s < st.Count; ++s) {
    const int x0 = s * stripWidth, x1 = std::min(pic.Width, x0 + stripWidth);
    const double stripCentre = (x0 + x1 - 1) / 2.0;
    st.Centres.push_back(stripCentre - centre);
    st.Widths.push_back(float(x1 - x0));
    float* counts = st.Counts.data() + size_t(s) * size_t(st.Rows + 2 * st.Pad) + st.Pad;
    for (int x = x0; x < x1; ++x) {
      const int shift = int(std::lround(-(x - stripCentre) * preShear));
      const uint64_t* column = pic.Column(x);
      for (int w = 0; w < pic.Words; ++w)
        for (uint64_t bits = column[w]; bits != 0; bits &= bits - 1)
          counts[(w << 6) + std::countr_zero(bits) + shift] += 1.0f;
    }
  }
  return st;
}

// Adds `weight` times `counts` into `profile`; the two never overlap.
void AddScaled(float* __restrict profile, const float* __restrict counts, int n, float weight) {
  for (int r = 0; r < n; ++r) profile[r] += weight * counts[r];
}

// The scores of one shear: the two halves of the picture scored apart and added, and the whole.
struct TPairScore {
  double Halves = 0, Whole = 0;
};

// Scores shears of a set of strips near the angle they were built for. Each strip moves by
// -(its centre) * tan(angle) rows; its fractional offset is shared among three rows by a
// quadratic B-spline, so the score changes smoothly with the angle: the spline's mean follows the
// offset while its spread stays the same for every offset (a two-row split would blur
// fractional offsets more than whole ones and pull the peak towards 0 degrees, where all
// offsets are whole). The left and right halves are summed into profiles of their own; the
// whole width's profile is their sum.
class TStripScorer {
 public:
  TStripScorer(const TStrips& strips, double maxTangent) : st_(strips), middle_(strips.Count / 2) {
    double reach = 0;
    for (double c : strips.Centres) reach = std::max(reach, std::fabs(c));
    margin_ = int(std::ceil(maxTangent * reach)) + 2;
    const size_t length = size_t(strips.Rows + 2 * strips.Pad + 2 * margin_ + 2);
    for (int k = 0; k < 3; ++k) {
      profiles_[k].assign(length, 0.0f);
      steps_[k].assign(length, 0.0f);
    }
  }

  TPairScore Score(double degrees) {
    for (int k = 0; k < 3; ++k) {
      std::fill(profiles_[k].begin(), profiles_[k].end(), 0.0f);
      std::fill(steps_[k].begin(), steps_[k].end(), 0.0f);
    }
    const double t = std::tan(Radians(degrees));
    const int n = st_.Rows + 2 * st_.Pad;
    for (int s = 0; s < st_.Count; ++s) {
      const int side = s < middle_ ? 0 : 1;
      float* profile = profiles_[side].data();
      float* steps = steps_[side].data();
      const double shift = margin_ - st_.Centres[size_t(s)] * t;
      const int base = int(std::lround(shift));
      const float f = float(shift - base);
      const float weights[3] = {0.5f * (0.5f - f) * (0.5f - f), 0.75f - f * f,
                                0.5f * (0.5f + f) * (0.5f + f)};
      const float width = st_.Widths[size_t(s)];
      for (int k = 0; k < 3; ++k) {
        AddScaled(profile + base - 1 + k, st_.Strip(s), n, weights[k]);
        steps[base - 1 + k] += width * weights[k];
        steps[base - 1 + k + n] -= width * weights[k];
      }
    }
    const size_t length = profiles_[0].size();
    for (size_t r = 0; r < length; ++r) {
      profiles_[2][r] = profiles_[0][r] + profiles_[1][r];
      steps_[2][r] = steps_[0][r] + steps_[1][r];
    }
    TPairScore score;
    for (int side = 0; side < 2; ++side)
      score.Halves += SquaredDifferences(profiles_[side].data(), steps_[side].data(), length);
    score.Whole = SquaredDifferences(profiles_[2].data(), steps_[2].data(), length);
    return score;
  }

 private:
  const TStrips& st_;
  int middle_ = 0, margin_ = 0;
  std::array<std::vector<float>, 3> profiles_, steps_;  // left, right, whole
};

// Refines a candidate angle on the fine picture, whose strips are sheared near the candidate
// first. The peak is found on the two halves of the page scored apart: columns of text whose
// baselines do not meet then cannot line up with each other at a wrong angle. A grid around the
// candidate, moved uphill while its best lies on its edge (a coarse sweep's peak can sit a
// little off), then steps halved down to kFinestStep find the halves' peak. The whole width
// places a peak most precisely: from the halves' peak it climbs the whole width's score, over
// the angles the halves still rank near their best (kHalvesShare) and within kWholeReach, and a
// parabola through the last three scores gives the last digits.
TPeak Refine(const TBitPicture& fine, double candidate, double maxTangent, double limit) {
  const TStrips strips = BuildStrips(fine, kFineStripWidth, std::tan(Radians(candidate)));
  TStripScorer scorer(strips, maxTangent);
  std::vector<std::pair<double, TPairScore>> seen;  // every shear is scored once
  auto score = [&](double angle) {
    angle = std::clamp(angle, -limit, limit);
    for (const auto& [a, s] : seen)
      if (std::fabs(a - angle) < kSameAngle) return s;
    seen.emplace_back(angle, scorer.Score(angle));
    return seen.back().second;
  };
  auto halves = [&](double a) { return score(a).Halves; };
  auto whole = [&](double a) { return score(a).Whole; };

  double best = candidate;
  for (int moves = 0; moves <= kMaxNearMoves; ++moves) {
    const std::vector<double> angles = Grid(best, kNearReach, kNearStep);
    size_t top = 0;
    for (size_t i = 1; i < angles.size(); ++i)
      if (halves(angles[i]) > halves(angles[top])) top = i;
    best = angles[top];
    if (top != 0 && top + 1 != angles.size()) break;
  }
  for (double step = kNearStep / 2; step >= kFinestStep; step /= 2) {
    const double centre = best;
    for (double a : {centre - step, centre + step})
      if (halves(a) > halves(best)) best = a;
  }
  const double halvesTop = halves(best);

  auto admitted = [&](double a) {
    return std::fabs(a - best) <= kWholeReach && halves(a) >= kHalvesShare * halvesTop;
  };
  double chosen = best;
  for (;;) {
    double next = chosen;
    for (double a : {chosen - kWholeStep, chosen + kWholeStep})
      if (admitted(a) && whole(a) > whole(next)) next = a;
    if (next == chosen) break;
    chosen = next;
  }
  double step = kWholeStep / 2;
  for (; step >= kFinestStep; step /= 2) {
    const double centre = chosen;
    for (double a : {centre - step, centre + step})
      if (admitted(a) && whole(a) > whole(chosen)) chosen = a;
  }
  step *= 2;
  // The top of the parabola through the best and its neighbours, when they bend downwards.
  const double left = whole(chosen - step), mid = whole(chosen), right = whole(chosen + step);
  const double bend = left - 2 * mid + right;
  if (bend < 0) chosen += std::clamp(0.5 * (left - right) / bend, -0.5, 0.5) * step;
  // The halves' score ranks the candidates: it is the one every candidate has.
  return {chosen, halvesTop};
}

}  // namespace

TKvFineSkew KvMeasureSkewFine(const TKvBitmap& page, const TKvFineRegion& area, double halfRange,
                              double hint, unsigned threads) {
  TKvFineSkew result;
  if (page.IsEmpty() || !(halfRange > 0)) return result;
  // The region, clipped to the page; an empty region means the whole page.
  TKvFineRegion region = area;
  if (region.Width <= 0 || region.Height <= 0) region = {0, 0, page.Width(), page.Height()};
  const int x1 = std::min(page.Width(), region.X + region.Width);
  const int y1 = std::min(page.Height(), region.Y + region.Height);
  region.X = std::clamp(region.X, 0, page.Width());
  region.Y = std::clamp(region.Y, 0, page.Height());
  region.Width = x1 - region.X;
  region.Height = y1 - region.Y;
  if (region.Width <= 0 || region.Height <= 0) return result;
  halfRange = std::min(halfRange, kMaxHalfRange);
  threads = ThreadCount(threads);
  const TKvPixFormat format = page.PixelFormat();
  TBitPicture fine;
  if (format == kv1g || format == kv8g || format == kv8p || format == kv24RGB ||
      format == kv32RGB) {
    fine = FinePicture(page, region, threads);
  } else {
    TKvBitmap colour;
    colour.CopyFrom(page);
    colour.ChangePixelFormat(kv24RGB);
    if (colour.IsEmpty() || colour.PixelFormat() != kv24RGB) return result;
    fine = FinePicture(colour, region, threads);
  }
  if (fine.Dark == 0) return result;
  const double limit = halfRange + kSearchSlack;
  const double maxTangent = std::tan(Radians(limit + 1));

  // Coarse sweep over the whole range.
  const TBitPicture coarse = ReduceOr(fine, kCoarseFactor);
  TRunScorer coarseScorer(coarse, maxTangent, threads);
  const std::vector<double> sweep = Grid(0, halfRange, kCoarseStep);
  std::vector<double> sweepScores(sweep.size());
  ParallelFor(int(sweep.size()), threads, [&](int i, unsigned worker) {
    sweepScores[size_t(i)] = coarseScorer.Score(sweep[size_t(i)], worker);
  });
  const double floor = Median(sweepScores);
  const TPeak sweepBest = BestOfGrid(sweep, sweepScores, false);
  if (!(floor > 0)) return result;
  result.Confidence = sweepBest.Score / floor;

  // The best few peaks and the hint, each refined on the fine picture; the best score wins. A
  // peak or hint that an earlier one's near grid covers is not refined again.
  std::vector<double> candidates;
  auto covered = [&](double angle) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](double c) { return std::fabs(c - angle) <= kNearReach; });
  };
  for (const TPeak& p : SweepPeaks(sweep, sweepScores))
    if (p.Score >= kCandidateShare * sweepBest.Score && !covered(p.Angle))
      candidates.push_back(p.Angle);
  if (std::isfinite(hint) && std::fabs(hint) <= halfRange && !covered(hint))
    candidates.push_back(hint);
  std::vector<TPeak> refined(candidates.size());
  ParallelFor(int(candidates.size()), threads, [&](int i, unsigned) {
    refined[size_t(i)] = Refine(fine, candidates[size_t(i)], maxTangent, limit);
  });
  TPeak best = refined.front();
  for (const TPeak& p : refined)
    if (p.Score > best.Score) best = p;
  result.Angle = std::clamp(best.Angle, -halfRange, halfRange);
  return result;
}
