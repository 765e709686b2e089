// Skew measurement of one page.
//
// The vote counts dark pixels, and its cost grows with their number, so the page is first made
// into a small, thin black-and-white picture: a large page is reduced to the asked width
// (fast linear filter for colour, and for black and white when outlines are wanted; nearest
// pixel when a black-and-white page votes with its own pixels), and a colour page (or a
// black-and-white one when asked) is turned into an edge map, so that the voting pixels are
// the outlines of the characters. The table, by pixel format F, resampling and edgeDetect:
//   kv24RGB  no   either  edge map of the page (the flag is not consulted)
//   kv1g     no   true    bits expanded to kv24RGB, then edge map
//   kv1g     no   false   the page itself
//   kv24RGB  yes  true    fast linear reduction, then edge map
//   kv24RGB  yes  false   fast linear reduction, then the mean-colour threshold to kv1g
//   kv1g     yes  true    fast linear reduction from bits to kv24RGB gray, then edge map
//   kv1g     yes  false   nearest-pixel reduction, staying kv1g
// A reduced colour page without edge detection is thresholded because the vote only takes
// kv1g: voting on the colour picture would refuse every such page and never turn it.
// A page narrower than the resample width is enlarged to it only while the vote image stays
// small (see VoteImageMayGrow); a thin strip would otherwise grow with the square of the width
// ratio, and is measured at its own size instead, as if the resample width were its width.
// Everything made here is freed on return; the page itself is only read. A picture that cannot
// be allocated (each passes the page limits) ends the measurement with the allocation's reason,
// which MeasureSkewDetailed hands on, so that a page is never taken for level because its vote
// image was refused.
#include "deskew/measureskew.h"

#include <climits>
#include <memory>
#include <new>
#include <string>

#include "deskew/edgemap.h"
#include "deskew/resample.h"
#include "deskew/skewvote.h"
#include "image/kvconvert.h"
#include "image/kvlimits.h"

namespace {

// Vote-image pixels an enlargement may always reach: 2^22 (4,194,304, e.g. 500 x 8,388). With
// the kv24RGB picture and the edge detector's planes (about 16 bytes a pixel together) that is
// some 64 MB, small beside any page worth measuring.
constexpr int64_t kEnlargedVoteAllowancePixels = int64_t(1) << 22;
// Beyond that allowance the vote image may have at most this many times the page's own pixels:
// the width at most doubled, so measuring never takes far more than the page itself.
constexpr int64_t kMaxVoteGrowth = 4;

using TOwnedBitmap = std::unique_ptr<TKvBitmap>;

std::string Geometry(int64_t width, int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// A new bitmap of the given size and format, or nullptr with `failure` saying why it cannot be
// had.
TOwnedBitmap NewBitmap(int width, int height, TKvPixFormat format, std::string& failure) {
  auto bitmap = std::make_unique<TKvBitmap>();
  if (!bitmap->AllocateImage(width, height, format)) {
    failure = bitmap->AllocationError();
    return nullptr;
  }
  return bitmap;
}

// A kv24RGB copy of a kv1g picture: (255, 255, 255) for a set bit, (0, 0, 0) for a clear one.
TOwnedBitmap ExpandBitsToRGB(const TKvBitmap& bits, std::string& failure) {
  const int width = bits.Width(), height = bits.Height();
  TOwnedBitmap colour = NewBitmap(width, height, kv24RGB, failure);
  if (!colour) return nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = bits.RowPtr(y);
    uint8_t* dest = colour->RowPtr(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t value = (source[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
      dest[3 * x] = dest[3 * x + 1] = dest[3 * x + 2] = value;
    }
  }
  return colour;
}

// A kv24RGB copy of a kv8g picture: (v, v, v) for the level v, as its colour expansion.
TOwnedBitmap ExpandGrayToRGB(const TKvBitmap& gray, std::string& failure) {
  if (gray.IsEmpty()) return nullptr;
  const int width = gray.Width(), height = gray.Height();
  TOwnedBitmap colour = NewBitmap(width, height, kv24RGB, failure);
  if (!colour) return nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = gray.RowPtr(y);
    uint8_t* dest = colour->RowPtr(y);
    for (int x = 0; x < width; ++x) dest[3 * x] = dest[3 * x + 1] = dest[3 * x + 2] = source[x];
  }
  return colour;
}

// The edge map with the parameters the measurement always uses, in place when `dest` is
// `source`. False when the detector refuses the picture (only a size beyond its work rasters
// can be refused here: the picture is kv24RGB and the parameters are fixed).
bool EdgeMap(const TKvBitmap& source, TKvBitmap& dest, std::string& failure) {
  if (ShenCastanEdgeMap(source, dest, kKvEdgeWindowSize, nullptr, kKvEdgeHysteresis,
                        kKvEdgeThinFactor, kKvEdgeSmoothing, kKvEdgeRatio))
    return true;
  failure = "image too large for the edge map (" + Geometry(source.Width(), source.Height()) + ")";
  return false;
}

// The edge map of `source` into a new bitmap.
TOwnedBitmap NewEdgeMap(const TKvBitmap& source, std::string& failure) {
  auto edges = std::make_unique<TKvBitmap>();
  if (!EdgeMap(source, *edges, failure)) return nullptr;
  return edges;
}

// Replaces `picture` by its own edge map.
TOwnedBitmap EdgeMapInPlace(TOwnedBitmap picture, std::string& failure) {
  if (!picture || !EdgeMap(*picture, *picture, failure)) return nullptr;
  return picture;
}

// The page reduced (or enlarged) to width x height in the format the measurement needs.
TOwnedBitmap Resampled(const TKvBitmap& page, int width, int height, bool edgeDetect,
                       std::string& failure) {
  if (page.PixelFormat() == kv24RGB) {
    TOwnedBitmap dest = NewBitmap(width, height, kv24RGB, failure);
    if (!dest || !ResampleFiltered(page, *dest, rfFastLinear, {}, nullptr, &failure))
      return nullptr;
    return dest;
  }
  if (page.PixelFormat() == kv8g) {
    // The filter works channel by channel: the gray reduction expanded is the reduction of the
    // expansion.
    TOwnedBitmap dest = NewBitmap(width, height, kv8g, failure);
    if (!dest || !ResampleFiltered(page, *dest, rfFastLinear, {}, nullptr, &failure))
      return nullptr;
    return ExpandGrayToRGB(*dest, failure);
  }
  if (edgeDetect) {
    TOwnedBitmap dest = NewBitmap(width, height, kv24RGB, failure);
    if (!dest || !ResampleBitsFiltered(page, *dest, rfFastLinear, {}, nullptr, &failure))
      return nullptr;
    return dest;
  }
  TOwnedBitmap dest = NewBitmap(width, height, kv1g, failure);
  if (!dest || !ResampleNearest(page, *dest)) return nullptr;  // same format: nothing to allocate
  return dest;
}

// Black and white at the gray of the picture's mean colour.
TOwnedBitmap Thresholded(TOwnedBitmap picture, std::string& failure) {
  if (!picture) return nullptr;
  auto bits = std::make_unique<TKvBitmap>();
  if (!ToBlackWhite(*picture, *bits, kvThresholdMean)) {
    failure = bits->AllocationError();
    return nullptr;
  }
  return bits;
}

// The vote image of a page that is not resampled: nullptr with `usePage` set when the page
// votes itself.
TOwnedBitmap FullSizeVoteImage(const TKvBitmap& page, bool edgeDetect, bool& usePage,
                               std::string& failure) {
  usePage = false;
  if (page.PixelFormat() == kv24RGB) return NewEdgeMap(page, failure);
  if (page.PixelFormat() == kv8g) return EdgeMapInPlace(ExpandGrayToRGB(page, failure), failure);
  if (!edgeDetect) {
    usePage = true;
    return nullptr;
  }
  return EdgeMapInPlace(ExpandBitsToRGB(page, failure), failure);
}

// Whether a page narrower than the resample width may be enlarged to width x height for the
// vote: the vote image must pass the page limits, and stay within the allowance or within
// kMaxVoteGrowth times the page's pixels.
bool VoteImageMayGrow(const TKvBitmap& page, int64_t width, int64_t height, bool edgeDetect) {
  const int voteBits = page.PixelFormat() == kv1g && !edgeDetect ? 1 : 24;
  if (!KvCheckPageLimits(width, height, voteBits)) return false;
  const int64_t pixels = width * height;
  const int64_t pagePixels = int64_t(page.Width()) * page.Height();
  return pixels <= kEnlargedVoteAllowancePixels || pixels <= kMaxVoteGrowth * pagePixels;
}

TOwnedBitmap ResampledVoteImage(const TKvBitmap& page, int width, int height, bool edgeDetect,
                                std::string& failure) {
  TOwnedBitmap reduced = Resampled(page, width, height, edgeDetect, failure);
  if (page.PixelFormat() != kv1g && !edgeDetect) return Thresholded(std::move(reduced), failure);
  if (!edgeDetect) return reduced;  // kv1g by nearest pixel
  return EdgeMapInPlace(std::move(reduced), failure);
}

// The vote on the vote image made from the page; Failure set when a picture cannot be made.
TKvSkewMeasurement MeasureOnVoteImage(const TKvBitmap& bitmap, int32_t resampleWidth,
                                      int32_t angleRange, double precision, bool edgeDetect,
                                      const TKvProgressEvent& onProgress, void* sender) {
  TKvSkewMeasurement result;
  const int width = bitmap.Width(), height = bitmap.Height();
  TOwnedBitmap made;
  const TKvBitmap* voteImage = nullptr;
  const int64_t resampledHeight = int64_t(resampleWidth) * height / width;
  // A reduction is never larger than the page; an enlargement only when VoteImageMayGrow.
  const bool resamples = resampleWidth >= 1 && resampleWidth != width &&
                         (resampleWidth < width ||
                          VoteImageMayGrow(bitmap, resampleWidth, resampledHeight, edgeDetect));
  if (resamples) {
    // A page so flat that its reduction has no row has no line to find.
    if (resampledHeight < 1 || resampledHeight > INT_MAX) return result;
    made =
        ResampledVoteImage(bitmap, resampleWidth, int(resampledHeight), edgeDetect, result.Failure);
    voteImage = made.get();
  } else {
    bool usePage = false;
    made = FullSizeVoteImage(bitmap, edgeDetect, usePage, result.Failure);
    voteImage = usePage ? &bitmap : made.get();
  }
  if (voteImage == nullptr) {
    // Every step that gives no picture says why; this keeps a failure from ever reading as a
    // level page.
    if (result.Failure.empty())
      result.Failure = "the vote image cannot be made (" + Geometry(width, height) + ")";
    return result;
  }
  result.Angle = SkewVote(*voteImage, angleRange, precision, onProgress, sender);
  return result;
}

}  // namespace

TKvSkewMeasurement MeasureSkewDetailed(const TKvBitmap& bitmap, int32_t resampleWidth,
                                       int32_t angleRange, double precision, bool edgeDetect,
                                       const TKvProgressEvent& onProgress, void* sender) {
  const TKvPixFormat format = bitmap.PixelFormat();
  if (bitmap.IsEmpty() || (format != kv1g && format != kv24RGB)) return {};
  try {
    return MeasureOnVoteImage(bitmap, resampleWidth, angleRange, precision, edgeDetect, onProgress,
                              sender);
  } catch (const std::bad_alloc&) {
    // The edge map's and the vote's work planes are not pages: they come from the heap and
    // may still find it exhausted.
    TKvSkewMeasurement refused;
    refused.Failure = "not enough memory to measure " + Geometry(bitmap.Width(), bitmap.Height());
    return refused;
  }
}

TKvSkewMeasurement MeasureSkewOfGray(const TKvBitmap& gray, int32_t resampleWidth,
                                     int32_t angleRange, double precision, bool edgeDetect,
                                     const TKvProgressEvent& onProgress, void* sender) {
  if (gray.IsEmpty() || gray.PixelFormat() != kv8g) return {};
  try {
    return MeasureOnVoteImage(gray, resampleWidth, angleRange, precision, edgeDetect, onProgress,
                              sender);
  } catch (const std::bad_alloc&) {
    TKvSkewMeasurement refused;
    refused.Failure = "not enough memory to measure " + Geometry(gray.Width(), gray.Height());
    return refused;
  }
}

double MeasureSkew(const TKvBitmap& bitmap, int32_t resampleWidth, int32_t angleRange,
                   double precision, bool edgeDetect, const TKvProgressEvent& onProgress,
                   void* sender) {
  return MeasureSkewDetailed(bitmap, resampleWidth, angleRange, precision, edgeDetect, onProgress,
                             sender)
      .Angle;
}
