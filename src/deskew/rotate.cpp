// Rotation of the processor's image.
//
// Method: the turned picture is mapped back pixel by pixel. For every destination pixel the
// source position is found by the inverse turn about the two centres and rounded to the nearest
// pixel (halves to even); a position outside the source keeps the fill colour. Two doubles per
// destination column (the column's share of the inverse turn) are tabled once, so a pixel costs
// two subtractions, two roundings and one copy. Whole multiples of 90 degrees are exact
// re-arrangements instead. Destination rows are independent, so large pictures are split into
// stripes of rows over a few threads; each pixel is computed exactly as it would be on one.
//
// RotateAndCrop turns the page and then cuts it, centred, to the upright rectangle whose turned
// outline fills the picture as it was: the smallest size i x j (within one pixel) found by a
// search upwards in i, then j.
#include "deskew/rotate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "deskew/kvproc.h"
#include "image/kvlimits.h"
#include "image/kvrows.h"

namespace {

// pi as the turn formulas take it (extended precision).
constexpr long double kPi = 3.1415926535897932385L;

// Rows a worker takes at a time: big enough to keep the shared counter quiet, small enough to
// share a page's rows evenly between the threads.
constexpr int kStripeRows = 16;
// Destination pixels from which the turn is worth a second thread.
constexpr int64_t kParallelMinPixels = 1 << 18;
// Most threads used for one turn.
constexpr unsigned kMaxRotateThreads = 4;

// Tolerance (in pixels) of the approximate pre-selection in the inner-size search: far above the
// rounding error of the exact terms (about 1e-12 for page sizes), far below one pixel.
constexpr long double kSearchSlack = 1e-6L;

double ThetaOf(double angle) {
  return double(static_cast<long double>(angle) * kPi / 180.0L);
}

// The integer nearest to v, a half going to the even neighbour.
inline int Near(double v) {
#if defined(__SSE2__)
  // cvtsd2si rounds by the current mode, which is round-to-nearest-even; out of range gives
  // INT_MIN, which every bounds check rejects.
  return _mm_cvtsd_si32(_mm_set_sd(v));
#else
  const double r = std::nearbyint(v);
  return (r > -2147483648.0 && r < 2147483647.0) ? int(r) : INT32_MIN;
#endif
}

// Whole multiple of 90 degrees (no fraction and Trunc(angle) mod 90 = 0).
bool IsQuarterMultiple(double angle) {
  if (angle != std::trunc(angle) || std::fabs(angle) > 9.0e15) return false;
  return int64_t(angle) % 90 == 0;
}

inline bool BitAt(const uint8_t* row, int x) {
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Writes the rows of `dest` through `fillRow(y, rowPointer)`. Rows of an in-memory destination
// are shared out in stripes over several threads; `rowDone` is called on this thread for every
// row, in order, once the row and all rows above it are written.
template <class FillRow>
void ForEachRow(TKvBitmap& dest, const FillRow& fillRow,
                const std::function<void(int row, int rows)>& rowDone) {
  const int rows = dest.Height();
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(hardware, kMaxRotateThreads);
  const bool parallel = dest.Location() == kvInMemory && threads > 1 &&
                        int64_t(dest.Width()) * rows >= kParallelMinPixels;
  // Every byte of a row is written: nothing to read in.
  if (!parallel) {
    const TKvRowWriter out(dest, kvAccessWrite);
    for (int y = 0; y < rows; ++y) {
      fillRow(y, out.Row(y));
      if (rowDone) rowDone(y, rows);
    }
    return;
  }
  const TKvRowWriter out(dest, kvAccessWrite, TKvRowFetch::Fixed);
  const int stripes = (rows + kStripeRows - 1) / kStripeRows;
  std::atomic<int> next{0};
  std::vector<std::atomic<bool>> done(static_cast<size_t>(stripes));
  for (auto& d : done) d.store(false, std::memory_order_relaxed);
  auto work = [&]() -> bool {
    const int s = next.fetch_add(1, std::memory_order_relaxed);
    if (s >= stripes) return false;
    const int end = std::min(rows, (s + 1) * kStripeRows);
    for (int y = s * kStripeRows; y < end; ++y) fillRow(y, out.Row(y));
    done[size_t(s)].store(true, std::memory_order_release);
    return true;
  };
  int reported = 0;  // stripes whose rows have been reported
  auto report = [&](bool wait) {
    while (reported < stripes) {
      if (!done[size_t(reported)].load(std::memory_order_acquire)) {
        if (!wait) return;
        std::this_thread::yield();
        continue;
      }
      const int end = std::min(rows, (reported + 1) * kStripeRows);
      if (rowDone)
        for (int y = reported * kStripeRows; y < end; ++y) rowDone(y, rows);
      ++reported;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t)
      workers.emplace_back([&]() {
        while (work()) {
        }
      });
    while (work()) report(false);
    report(true);
  }
}

// One pixel's bytes of the fill value in `format` (FillWith's own conversion of the value).
std::vector<uint8_t> FillPattern(TKvPixFormat format, double fillValue) {
  TKvBitmap one(1, 1, format);
  std::vector<uint8_t> pattern(size_t(std::max(1, KvBitsOf(format) / 8)), 0xFF);
  if (one.IsEmpty()) return pattern;
  std::memset(one.RowPtr(0), 0xFF, size_t(one.RowLength()));  // bytes FillWith leaves alone
  one.FillWith(fillValue);
  std::memcpy(pattern.data(), one.RowPtr(0), pattern.size());
  return pattern;
}

// The columns [lo, hi) of a destination row whose source pixel lies inside the source; `inside(x)`
// tells it for one column. The source column and row are each monotone along a destination row
// (a rounding of a linear function of x), so the columns inside form one run: the ends are found
// by walking in from both sides, and the run between them needs no bounds test.
template <class Inside>
void InsideRun(int count, const Inside& inside, int& lo, int& hi) {
  lo = 0;
  while (lo < count && !inside(lo)) ++lo;
  hi = count;
  while (hi > lo && !inside(hi - 1)) --hi;
}

// Nearest-pixel turn of a byte-addressed format, BPP bytes a pixel (0: any, given at run time).
template <int BPP>
void TurnRowBytes(const uint8_t* const* src, int sw, int sh, int bpp, const double* colX,
                  const double* colY, double a, double b, const uint8_t* fill, int dw,
                  uint8_t* out) {
  const int n = BPP > 0 ? BPP : bpp;
  auto sxOf = [&](int x) { return Near(colX[x] - a); };
  auto syOf = [&](int x) { return Near(colY[x] + b); };
  int lo, hi;
  InsideRun(
      dw,
      [&](int x) { return unsigned(sxOf(x)) < unsigned(sw) && unsigned(syOf(x)) < unsigned(sh); },
      lo, hi);
  for (int x = 0; x < lo; ++x) std::memcpy(out + size_t(x) * n, fill, size_t(n));
  for (int x = lo; x < hi; ++x)
    std::memcpy(out + size_t(x) * n, src[syOf(x)] + size_t(sxOf(x)) * n, size_t(n));
  for (int x = hi; x < dw; ++x) std::memcpy(out + size_t(x) * n, fill, size_t(n));
}

// Appends bits to a row, most significant first, a whole byte at a time.
class TBitAppender {
 public:
  explicit TBitAppender(uint8_t* out) : out_(out) {}
  // The low `count` bits of `bits` (count <= kMaxRunBits).
  void Put(uint64_t bits, int count) {
    acc_ = (acc_ << count) | bits;
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = uint8_t(acc_ >> pending_);
    }
    acc_ &= (uint64_t(1) << pending_) - 1;
  }
  // The last bits, left-aligned in their byte.
  void Close() {
    if (pending_ > 0) *out_ = uint8_t(acc_ << (8 - pending_));
  }

 private:
  uint8_t* out_;
  uint64_t acc_ = 0;
  int pending_ = 0;
};

// The runs of TurnRowBitsByRuns need the column terms to grow by less than one pixel a column
// beyond any rounding of them (about 1e-13 for page sizes): a cosine of at most 1 - 1e-9, that
// is, turns of more than about 0.003 degrees. Smaller turns go pixel by pixel.
constexpr double kMaxRunCos = 1.0 - 1e-9;

// Most bits moved at once: any 57 bits lie within one 64-bit window from their first byte.
constexpr int kMaxRunBits = 57;

// `count` (<= kMaxRunBits) bits of a row from bit `at` on, right-aligned; `rowBytes` bytes of the
// row may be read.
inline uint64_t TakeBits(const uint8_t* row, int rowBytes, int at, int count) {
  const int first = at >> 3;
  uint64_t window = 0;
  if (first + 8 <= rowBytes) {
    std::memcpy(&window, row + first, 8);
    if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
  } else {
    for (int i = 0; i < 8; ++i)
      window = (window << 8) | (first + i < rowBytes ? row[first + i] : 0u);
  }
  return (window << (at & 7)) >> (64 - count);
}

// The nearest-pixel turn of a kv1g row by runs: along a destination row the source row sy and
// the offset sx - x stay the same over runs of pixels (dozens at a small angle), and each run is
// one block of source bits. With 0 < cos < 1 the source column steps by 0 or 1 a pixel, so
// sx - x never grows, and sy is monotone: the pixels where both still hold their first values
// form an unbroken run, whose end is found by galloping and halving. Every pixel gets exactly
// the source bit of TurnRowBits. `lo` .. `hi` is the run of pixels inside the source.
void TurnRowBitsByRuns(const uint8_t* const* src, int sw, const double* colX, const double* colY,
                       double a, double b, bool fillWhite, int lo, int hi, int dw, uint8_t* out) {
  auto sxOf = [&](int x) { return Near(colX[x] - a); };
  auto syOf = [&](int x) { return Near(colY[x] + b); };
  const int rowBytes = (sw + 7) / 8;
  const uint64_t fill = fillWhite ? ~uint64_t(0) : 0;
  TBitAppender bits(out);
  auto putFill = [&](int count) {
    for (; count > 0; count -= kMaxRunBits) {
      const int n = std::min(count, kMaxRunBits);
      bits.Put(fill >> (64 - n), n);
    }
  };
  putFill(lo);
  for (int x = lo; x < hi;) {
    const int sy = syOf(x), shift = sxOf(x) - x;
    auto same = [&](int t) { return syOf(t) == sy && sxOf(t) - t == shift; };
    // Gallop from x until a pixel is out of the run (or hi is reached), then halve between the
    // last pixel in it and the first out of it; `out` == hi when the run reaches hi.
    int in = x, out = hi;
    for (int step = 1;; step *= 2) {
      const int probe = x + step;
      if (probe >= hi) {
        if (same(hi - 1))
          in = hi - 1;
        else
          out = hi - 1;
        break;
      }
      if (!same(probe)) {
        out = probe;
        break;
      }
      in = probe;
    }
    while (out - in > 1) {
      const int mid = in + (out - in) / 2;
      if (same(mid))
        in = mid;
      else
        out = mid;
    }
    const int end = out;
    const uint8_t* row = src[sy];
    for (int t = x; t < end; t += kMaxRunBits) {
      const int n = std::min(end - t, kMaxRunBits);
      bits.Put(TakeBits(row, rowBytes, t + shift, n), n);
    }
    x = end;
  }
  putFill(dw - hi);
  bits.Close();
}

// The source bits of the eight destination pixels x .. x + 7, all inside the source, as one byte
// (the first pixel in the most significant bit).
inline uint8_t GatherEightBits(const uint8_t* const* src, const double* colX, const double* colY,
                               double a, double b, int x) {
  int sx[8], sy[8];
#if defined(__SSE2__)
  // Two positions a conversion, rounded by the same mode as Near.
  const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
  for (int i = 0; i < 8; i += 2) {
    const __m128i ix = _mm_cvtpd_epi32(_mm_sub_pd(_mm_loadu_pd(colX + x + i), va));
    const __m128i iy = _mm_cvtpd_epi32(_mm_add_pd(_mm_loadu_pd(colY + x + i), vb));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sx + i), ix);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sy + i), iy);
  }
#else
  for (int i = 0; i < 8; ++i) {
    sx[i] = Near(colX[x + i] - a);
    sy[i] = Near(colY[x + i] + b);
  }
#endif
  unsigned acc = 0;
  for (int i = 0; i < 8; ++i)
    acc = (acc << 1) | ((src[sy[i]][sx[i] >> 3] >> (7 - (sx[i] & 7))) & 1u);
  return uint8_t(acc);
}

void TurnRowBits(const uint8_t* const* src, int sw, int sh, const double* colX, const double* colY,
                 double a, double b, bool fillWhite, bool runs, int dw, uint8_t* out) {
  auto bitOf = [&](int x) -> unsigned {
    const int sx = Near(colX[x] - a);
    const int sy = Near(colY[x] + b);
    if (unsigned(sx) < unsigned(sw) && unsigned(sy) < unsigned(sh)) return BitAt(src[sy], sx);
    return fillWhite ? 1u : 0u;
  };
  int lo, hi;
  InsideRun(
      dw,
      [&](int x) {
        return unsigned(Near(colX[x] - a)) < unsigned(sw) &&
               unsigned(Near(colY[x] + b)) < unsigned(sh);
      },
      lo, hi);
  if (runs) {
    TurnRowBitsByRuns(src, sw, colX, colY, a, b, fillWhite, lo, hi, dw, out);
    return;
  }
  // Whole bytes inside the run are gathered without bounds tests; the bytes at its ends and
  // outside it pixel by pixel.
  const int fastFrom = (lo + 7) / 8, fastTo = hi / 8;
  const int fullBytes = dw / 8;
  for (int k = 0; k < fullBytes; ++k) {
    if (k >= fastFrom && k < fastTo) {
      out[k] = GatherEightBits(src, colX, colY, a, b, 8 * k);
      continue;
    }
    unsigned acc = 0;
    for (int x = 8 * k; x < 8 * k + 8; ++x) acc = (acc << 1) | bitOf(x);
    out[k] = uint8_t(acc);
  }
  if (dw & 7) {
    unsigned acc = 0;
    for (int x = 8 * fullBytes; x < dw; ++x) acc = (acc << 1) | bitOf(x);
    out[fullBytes] = uint8_t(acc << (8 - (dw & 7)));
  }
}

// Bilinear weights are fixed point with this many fraction bits: 1/256 of a pixel is far below
// what an 8-bit sample can show.
constexpr int kWeightBits = 8;
constexpr int kWeightOne = 1 << kWeightBits;

// Source positions of the smooth turn step along a destination row in fixed point with this many
// fraction bits: over the widest row the sum drifts by far less than 1/256 of a pixel.
constexpr int kStepBits = 32;

// The blend of the four source pixels around one position, channel c.
inline uint8_t Blend(const uint8_t* p00, const uint8_t* p01, const uint8_t* p10, const uint8_t* p11,
                     int c, int wx, int wy) {
  const int top = p00[c] * (kWeightOne - wx) + p01[c] * wx;
  const int bottom = p10[c] * (kWeightOne - wx) + p11[c] * wx;
  return uint8_t((top * (kWeightOne - wy) + bottom * wy + (1 << (2 * kWeightBits - 1))) >>
                 (2 * kWeightBits));
}

// Smooth turn of a format of N bytes a pixel, 8 bits a channel: each destination pixel blends the
// four source pixels around its source position by their distances. A neighbour outside the
// source counts as the fill colour, so the page's edges blend into the uncovered corners. The
// source position of the row's pixel x is (p0 + x * step) in fixed point (kStepBits fraction
// bits), p0 and step given per axis.
template <int N>
void TurnRowBilinear(const uint8_t* const* src, int sw, int sh, int64_t px0, int64_t py0,
                     int64_t dx, int64_t dy, const uint8_t* fill, int dw, uint8_t* out) {
  constexpr int kDrop = kStepBits - kWeightBits;
  constexpr int64_t kWeightMask = kWeightOne - 1;
  auto x0Of = [&](int x) { return int((px0 + x * dx) >> kStepBits); };  // floor
  auto y0Of = [&](int x) { return int((py0 + x * dy) >> kStepBits); };
  // The run whose four neighbours all lie inside the source.
  int lo, hi;
  InsideRun(
      dw,
      [&](int x) {
        return unsigned(x0Of(x)) < unsigned(sw - 1) && unsigned(y0Of(x)) < unsigned(sh - 1);
      },
      lo, hi);
  auto edgePixel = [&](int x) {
    uint8_t* o = out + size_t(x) * N;
    const int64_t px = px0 + x * dx, py = py0 + x * dy;
    const int x0 = int(px >> kStepBits), y0 = int(py >> kStepBits);
    if (x0 < -1 || y0 < -1 || x0 >= sw || y0 >= sh) {
      std::memcpy(o, fill, size_t(N));
      return;
    }
    const int wx = int((px >> kDrop) & kWeightMask), wy = int((py >> kDrop) & kWeightMask);
    auto at = [&](int xx, int yy) -> const uint8_t* {
      return (unsigned(xx) < unsigned(sw) && unsigned(yy) < unsigned(sh)) ? src[yy] + size_t(xx) * N
                                                                          : fill;
    };
    const uint8_t *p00 = at(x0, y0), *p01 = at(x0 + 1, y0), *p10 = at(x0, y0 + 1),
                  *p11 = at(x0 + 1, y0 + 1);
    for (int c = 0; c < N; ++c) o[c] = Blend(p00, p01, p10, p11, c, wx, wy);
  };
  for (int x = 0; x < lo; ++x) edgePixel(x);
  int64_t px = px0 + lo * dx, py = py0 + lo * dy;
  uint8_t* o = out + size_t(lo) * N;
  for (int x = lo; x < hi; ++x, o += N, px += dx, py += dy) {
    const int x0 = int(px >> kStepBits), y0 = int(py >> kStepBits);
    const int wx = int((px >> kDrop) & kWeightMask), wy = int((py >> kDrop) & kWeightMask);
    const uint8_t* p00 = src[y0] + size_t(x0) * N;
    const uint8_t* p10 = src[y0 + 1] + size_t(x0) * N;
    for (int c = 0; c < N; ++c) o[c] = Blend(p00, p00 + N, p10, p10 + N, c, wx, wy);
  }
  for (int x = hi; x < dw; ++x) edgePixel(x);
}

// Source pixel (sx, sy) into destination position dx of a row, for a quarter-turn re-arrangement.
inline void CopyPixel(const uint8_t* srcRow, int sx, uint8_t* out, int dx, bool bits, int bpp) {
  if (bits) {
    const uint8_t mask = uint8_t(0x80 >> (dx & 7));
    if (BitAt(srcRow, sx))
      out[dx >> 3] |= mask;
    else
      out[dx >> 3] &= uint8_t(~mask);
  } else {
    std::memcpy(out + size_t(dx) * bpp, srcRow + size_t(sx) * bpp, size_t(bpp));
  }
}

bool QuarterTurn(const TKvBitmap& source, int remainder,
                 const std::function<void(int row, int rows)>& rowDone, TKvBitmap& dest) {
  const int sw = source.Width(), sh = source.Height();
  const bool sideways =
      remainder == 90 || remainder == -270 || remainder == 270 || remainder == -90;
  const TKvPixFormat format = source.PixelFormat();
  if (!dest.AllocateImage(sideways ? sh : sw, sideways ? sw : sh, format)) return false;
  source.CopyPaletteTo(dest);
  const bool bits = format == kv1g;
  const int bpp = source.BitCount() / 8;
  const int rowLength = dest.RowLength();
  const int dw = dest.Width();
  // Every source row at once, for the whole turn (the source is not empty).
  const TKvRowReader pinned(source, TKvRowFetch::Pinned);
  const uint8_t* const* src = pinned.FixedRows();
  auto fillRow = [&](int dy, uint8_t* out) {
    std::memset(out, 0, size_t(rowLength));  // kv1g starts black and receives the set bits
    if (remainder == 90 || remainder == -270) {
      // Counter-clockwise: source (x, y) goes to (y, W-1-x).
      const int sx = sw - 1 - dy;
      for (int dx = 0; dx < dw; ++dx) CopyPixel(src[dx], sx, out, dx, bits, bpp);
    } else if (remainder == 270 || remainder == -90) {
      // Clockwise: source (x, y) goes to (H-1-y, x).
      const int sx = dy;
      for (int dx = 0; dx < dw; ++dx) CopyPixel(src[sh - 1 - dx], sx, out, dx, bits, bpp);
    } else if (remainder == 180 || remainder == -180) {
      const uint8_t* in = src[sh - 1 - dy];
      for (int dx = 0; dx < dw; ++dx) CopyPixel(in, sw - 1 - dx, out, dx, bits, bpp);
    } else {
      std::memcpy(out, src[dy], size_t(std::min(rowLength, source.RowLength())));
    }
  };
  ForEachRow(dest, fillRow, rowDone);
  return true;
}

}  // namespace

void KvRotatedSize(int width, int height, double angle, int& newWidth, int& newHeight) {
  const double theta = ThetaOf(angle);
  const double c = std::cos(theta), s = std::sin(theta);
  newWidth = Near(std::fabs(c * width) + std::fabs(s * height));
  newHeight = Near(std::fabs(s * width) + std::fabs(c * height));
}

bool KvRotateNearest(const TKvBitmap& source, double angle, double fillValue,
                     const std::function<void(int row, int rows)>& rowDone, TKvBitmap& dest) {
  return KvRotateSmooth(source, angle, fillValue, false, rowDone, dest);
}

bool KvRotatesSmoothly(TKvPixFormat format) {
  return format == kv8g || format == kv24RGB || format == kv32RGB;
}

namespace {

// The part of the turned canvas that a turn writes: columns Left .. Left + Width - 1 and rows
// Top .. Top + Height - 1 (the whole canvas, or the upright page cut from its middle).
struct TTurnWindow {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// The turn of `source` by a non-quarter `angle` onto a canvas of canvasWidth x canvasHeight,
// of which only `window` is made into `dest`: every pixel of it exactly as on the whole canvas.
bool TurnIntoWindow(const TKvBitmap& source, double angle, double fillValue, bool smooth,
                    const std::function<void(int row, int rows)>& rowDone, int canvasWidth,
                    int canvasHeight, const TTurnWindow& window, TKvBitmap& dest) {
  const int sw = source.Width(), sh = source.Height();
  const int dw = canvasWidth, dh = canvasHeight;
  const int ow = window.Width;
  const TKvPixFormat format = source.PixelFormat();
  if (!dest.AllocateImage(ow, window.Height, format)) return false;
  source.CopyPaletteTo(dest);
  dest.PaletteUsed = source.PaletteUsed;

  const double theta = ThetaOf(angle);
  const double cosT = std::cos(theta), sinT = std::sin(theta);
  const double scx = (sw - 1) / 2.0, scy = (sh - 1) / 2.0;
  const double dcx = (dw - 1) / 2.0, dcy = (dh - 1) / 2.0;
  // The column terms of the window's columns (canvas column window.Left + i at index i).
  std::vector<double> colX(static_cast<size_t>(ow)), colY(static_cast<size_t>(ow));
  for (int i = 0; i < ow; ++i) {
    const int x = window.Left + i;
    colX[size_t(i)] = (x - dcx) * cosT + scx;
    colY[size_t(i)] = (x - dcx) * sinT + scy;
  }
  // The smooth turn steps along a canvas row from its column 0 in fixed point.
  constexpr double kOne = double(int64_t(1) << kStepBits);
  // Positions beyond +-2^30 pixels are outside any source; clamping keeps the sums in range.
  constexpr double kFar = double(1 << 30);
  const double colX0 = (0 - dcx) * cosT + scx, colY0 = (0 - dcx) * sinT + scy;
  const int64_t stepX = int64_t(cosT * kOne), stepY = int64_t(sinT * kOne);
  auto fixedStart = [&](double v, int64_t step) {
    return int64_t(std::clamp(v, -kFar, kFar) * kOne) + int64_t(window.Left) * step;
  };

  const std::vector<uint8_t> fill = FillPattern(format, fillValue);
  const bool fillWhite = fillValue != 0;
  const int bpp = source.BitCount() / 8;
  const int rowLength = dest.RowLength();
  const int pixelBytes = format == kv1g ? (ow + 7) / 8 : ow * bpp;
  // Every source row at once, for the whole turn (the source is not empty).
  const TKvRowReader pinned(source, TKvRowFetch::Pinned);
  const uint8_t* const* src = pinned.FixedRows();
  const bool blend = smooth && KvRotatesSmoothly(format);
  // Bits move by runs where the source column steps by at most one a pixel (TurnRowBitsByRuns).
  const bool byRuns = format == kv1g && cosT > 0 && cosT < kMaxRunCos;
  auto fillRow = [&](int row, uint8_t* out) {
    const int y = window.Top + row;
    const double a = (y - dcy) * sinT;
    const double b = (y - dcy) * cosT;
    const double* cx = colX.data();
    const double* cy = colY.data();
    const uint8_t* f = fill.data();
    switch (format == kv1g ? -1 : blend ? -1 - bpp : bpp) {
      case -2:
        TurnRowBilinear<1>(src, sw, sh, fixedStart(colX0 - a, stepX), fixedStart(colY0 + b, stepY),
                           stepX, stepY, f, ow, out);
        break;
      case -4:
        TurnRowBilinear<3>(src, sw, sh, fixedStart(colX0 - a, stepX), fixedStart(colY0 + b, stepY),
                           stepX, stepY, f, ow, out);
        break;
      case -5:
        TurnRowBilinear<4>(src, sw, sh, fixedStart(colX0 - a, stepX), fixedStart(colY0 + b, stepY),
                           stepX, stepY, f, ow, out);
        break;
      case -1:
        TurnRowBits(src, sw, sh, cx, cy, a, b, fillWhite, byRuns, ow, out);
        break;
      case 1:
        TurnRowBytes<1>(src, sw, sh, 1, cx, cy, a, b, f, ow, out);
        break;
      case 3:
        TurnRowBytes<3>(src, sw, sh, 3, cx, cy, a, b, f, ow, out);
        break;
      case 4:
        TurnRowBytes<4>(src, sw, sh, 4, cx, cy, a, b, f, ow, out);
        break;
      default:
        TurnRowBytes<0>(src, sw, sh, bpp, cx, cy, a, b, f, ow, out);
        break;
    }
    if (rowLength > pixelBytes) std::memset(out + pixelBytes, 0, size_t(rowLength - pixelBytes));
  };
  ForEachRow(dest, fillRow, rowDone);
  return true;
}

}  // namespace

bool KvRotateSmooth(const TKvBitmap& source, double angle, double fillValue, bool smooth,
                    const std::function<void(int row, int rows)>& rowDone, TKvBitmap& dest) {
  if (source.IsEmpty()) return false;
  if (IsQuarterMultiple(angle))
    return QuarterTurn(source, int(int64_t(angle) % 360), rowDone, dest);
  int dw, dh;
  KvRotatedSize(source.Width(), source.Height(), angle, dw, dh);
  return TurnIntoWindow(source, angle, fillValue, smooth, rowDone, dw, dh, {0, 0, dw, dh}, dest);
}

bool KvRotateSmoothCut(const TKvBitmap& source, double angle, double fillValue, bool smooth,
                       int cutWidth, int cutHeight,
                       const std::function<void(int row, int rows)>& rowDone, TKvBitmap& dest) {
  if (source.IsEmpty() || IsQuarterMultiple(angle)) return false;
  int dw, dh;
  KvRotatedSize(source.Width(), source.Height(), angle, dw, dh);
  if (cutWidth < 1 || cutHeight < 1 || cutWidth > dw || cutHeight > dh) return false;
  // Centred as a canvas cut to the smaller size places it (the offset truncated).
  const TTurnWindow window{(dw - cutWidth) / 2, (dh - cutHeight) / 2, cutWidth, cutHeight};
  return TurnIntoWindow(source, angle, fillValue, smooth, rowDone, dw, dh, window, dest);
}

namespace {

// The j for which a + b * j can lie in [lo, hi] (with the search slack), clamped to 1 .. n;
// empty when jLow > jHigh.
void LinearRange(long double a, long double b, long double lo, long double hi, int64_t n,
                 int64_t& jLow, int64_t& jHigh) {
  if (std::fabs(b) * n <= kSearchSlack) {
    const bool inside = a >= lo - 2 * kSearchSlack && a <= hi + 2 * kSearchSlack;
    jLow = inside ? 1 : n + 1;
    jHigh = n;
    return;
  }
  long double j1 = (lo - kSearchSlack - a) / b, j2 = (hi + kSearchSlack - a) / b;
  if (j1 > j2) std::swap(j1, j2);
  const long double nl = (long double)n;
  jLow = int64_t(std::clamp<long double>(std::floor(j1) - 1, 1, nl + 1));
  jHigh = int64_t(std::clamp<long double>(std::ceil(j2) + 1, 0, nl));
}

// The test of the search for one pair, in extended precision as the search defines it.
bool PairFits(int64_t i, int64_t j, double c, double s, int width, int height) {
  const double r = double(i) / double(j);
  const long double li = (long double)i, lj = (long double)j;
  const long double m = std::trunc(li * c + (li / r) * s);
  const long double o = std::trunc(lj * c + (lj * r) * s);
  return m >= width - 1 && m <= width + 1 && o >= height - 1 && o <= height + 1;
}

}  // namespace

void KvInnerSize(int width, int height, double angle, int& innerWidth, int& innerHeight) {
  innerWidth = innerHeight = 0;
  const double t = std::fabs(ThetaOf(angle));
  const double c = std::cos(t), s = std::sin(t);
  const int64_t n = int64_t(std::sqrt(double(width) * width + double(height) * height));
  // Pairs are taken in the order i ascending, then j ascending. For a given i the two terms are
  // (almost exactly) linear in j: m ~ i c + j s and o ~ j c + i s, so only the few j where both
  // can fall within one pixel of the target need the exact test.
  for (int64_t i = 1; i <= n; ++i) {
    int64_t lowM, highM, lowO, highO;
    LinearRange((long double)i * c, s, width - 1, width + 2, n, lowM, highM);
    if (lowM > highM) continue;
    LinearRange((long double)i * s, c, height - 1, height + 2, n, lowO, highO);
    const int64_t low = std::max(lowM, lowO), high = std::min(highM, highO);
    for (int64_t j = low; j <= high; ++j)
      if (PairFits(i, j, c, s, width, height)) {
        innerWidth = int(i);
        innerHeight = int(j);
        return;
      }
  }
}

void KvTakeContent(TKvBitmap& image, TKvBitmap& from, bool takeAlpha) {
  if (from.IsEmpty()) return;
  if (image.Location() != kvInMemory || from.Location() != kvInMemory || image.IsAlphaPlane()) {
    if (takeAlpha)
      image.CopyFrom(from);
    else
      image.CopyPixelsFrom(from);
    from.FreeImage();
    return;
  }
  std::unique_ptr<TKvBitmap> alpha = takeAlpha ? from.DetachAlphaPlane() : image.DetachAlphaPlane();
  const uint8_t dither = takeAlpha ? from.DitherMode : image.DitherMode;
  const uint8_t allocator = image.AllocatorKind, access = image.AccessMode();
  const bool opaque = takeAlpha ? from.AlphaIsOpaque : image.AlphaIsOpaque;
  from.MoveContentTo(image);
  image.DitherMode = dither;
  image.AllocatorKind = allocator;
  image.SetAccessMode(access);
  image.AlphaIsOpaque = opaque;
  image.AttachAlphaPlane(std::move(alpha));
}

std::string KvAngleText(double angle) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", angle);
  std::string text = buffer;
  // The C library writes 1e-05 where the general notation of the captions writes 1E-5.
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  const int exponent = std::atoi(text.c_str() + e + 1);
  return text.substr(0, e) + "E" + std::to_string(exponent);
}

// ---------------------------------------------------------------------------------------------
// Operations of the processor

bool TKvProc::Rotate(double angle, bool antialias, uint8_t quality, int32_t background) {
  // With antialias, gray and colour pages are turned smoothly (bilinear); every other format,
  // kv1g and palettes among them, by nearest pixel.
  (void)quality;
  failureReason_.clear();
  if (!std::isfinite(angle)) return false;
  if (angle == 0) return true;
  if (!CheckPixelFormat({})) return false;
  TKvBitmap& image = *Image();
  if (image.IsEmpty()) return false;
  if (AutoUndo) SaveUndoCaptioned("Rotate " + KvAngleText(angle), kvuImage);
  const TColor color = background == -1 ? Background() : TColor(background);

  // Both pictures are turned before either replaces the image's own, so that a canvas that
  // cannot be had leaves the image whole.
  std::unique_ptr<TKvBitmap> turnedAlpha;
  if (image.HasAlphaPlane()) {
    turnedAlpha = std::make_unique<TKvBitmap>();
    if (!KvRotateNearest(*image.AlphaPlane(), angle, 0, nullptr, *turnedAlpha)) {
      failureReason_ = turnedAlpha->AllocationError();
      return false;
    }
    turnedAlpha->RecheckOpaque();
  }
  TKvBitmap turned;
  // Rows are reported only while pixels are mapped back one by one; a quarter turn is a plain
  // re-arrangement and reports nothing before FinishWork.
  std::function<void(int, int)> rowDone;
  if (OnProgress && !IsQuarterMultiple(angle))
    rowDone = [this](int y, int rows) { ReportProgress(int(y * (100.0 / rows))); };
  if (!KvRotateSmooth(image, angle, KvBackgroundFillValue(image.PixelFormat(), color), antialias,
                      rowDone, turned)) {
    failureReason_ = turned.AllocationError();
    return false;
  }
  KvTakeContent(image, turned, false);
  if (turnedAlpha) image.AttachAlphaPlane(std::move(turnedAlpha));
  ImageChanged();
  FinishWork();
  return true;
}

void TKvProc::ImageResize(int32_t newWidth, int32_t newHeight, uint8_t horizontalPlace,
                          uint8_t verticalPlace, int32_t alpha) {
  if (!CheckPixelFormat({})) return;
  TKvBitmap& image = *Image();
  if (image.IsEmpty() || newWidth <= 0 || newHeight <= 0) return;
  if (image.Width() == newWidth && image.Height() == newHeight) return;
  if (AutoUndo)
    SaveUndoCaptioned("ImageResize " + std::to_string(newWidth) + "," + std::to_string(newHeight),
                      kvuImage);
  alpha = std::clamp(alpha, 0, 255);
  if (alpha < 255) image.AlphaPlane();
  image.ResizeCanvas(newWidth, newHeight, BackgroundFill(Background()), alpha, horizontalPlace,
                     verticalPlace);
  ImageChanged();
  FinishWork();
}

bool TKvProc::RotateAndCrop(double angle, bool smooth) {
  failureReason_.clear();
  if (!std::isfinite(angle) || !CheckPixelFormat({})) return false;
  if (Image()->IsEmpty()) return false;
  // The flag never outlives this call, whichever way it returns.
  struct TResetReuse {
    bool& Flag;
    ~TResetReuse() { Flag = false; }
  } resetReuse{reuseNewestCopy_};
  if (AutoUndo) {
    const uint64_t before = undoPushes_;
    SaveUndoCaptioned("RotateAndCrop", kvuImage);
    reuseNewestCopy_ = undoPushes_ != before;
  }
  if (IsQuarterMultiple(angle)) {
    // An exact re-arrangement loses nothing, so there is nothing to cut: the search would settle
    // one pixel short and drop the last row and column of a page that needs no turn.
    if (angle != 0) return Rotate(angle, smooth, 0, -1);
    FinishWork();
    return true;
  }
  const int width = Image()->Width(), height = Image()->Height();
  // A page that could not be turned is left whole: cut without the turn it would lose its
  // edges and still be skewed.
  if (!Rotate(angle, smooth, 0, -1)) return false;
  reuseNewestCopy_ = false;
  int innerWidth, innerHeight;
  KvInnerSize(width, height, angle, innerWidth, innerHeight);
  ImageResize(innerWidth, innerHeight, 1, 1, 255);
  return true;
}

bool TKvProc::TurnAndCut(double angle, bool smooth) {
  failureReason_.clear();
  if (!std::isfinite(angle) || !CheckPixelFormat({})) return false;
  TKvBitmap& image = *Image();
  if (image.IsEmpty()) return false;
  if (angle == 0) {
    FinishWork();
    return true;
  }
  if (IsQuarterMultiple(angle) || image.HasAlphaPlane()) return RotateAndCrop(angle, smooth);
  const int width = image.Width(), height = image.Height();
  int canvasWidth, canvasHeight, innerWidth, innerHeight;
  KvRotatedSize(width, height, angle, canvasWidth, canvasHeight);
  KvInnerSize(width, height, angle, innerWidth, innerHeight);
  // A canvas the page limits refuse refuses the turn, cut or not.
  if (!KvCheckPageLimits(canvasWidth, canvasHeight, image.BitCount()))
    return RotateAndCrop(angle, smooth);
  TKvBitmap turned;
  std::function<void(int, int)> rowDone;
  if (OnProgress) rowDone = [this](int y, int rows) { ReportProgress(int(y * (100.0 / rows))); };
  const double fill = KvBackgroundFillValue(image.PixelFormat(), Background());
  if (!KvRotateSmoothCut(image, angle, fill, smooth, innerWidth, innerHeight, rowDone, turned)) {
    if (!turned.AllocationError().empty()) {
      failureReason_ = turned.AllocationError();
      return false;
    }
    return RotateAndCrop(angle, smooth);  // no upright page inside the canvas: cut as it says
  }
  KvTakeContent(image, turned, false);
  ImageChanged();
  FinishWork();
  return true;
}
