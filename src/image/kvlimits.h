// Size limits of one decoded page, and the texts of the reasons about a page's size.
//
// A reader learns a page's width, height and depth from a header of a few bytes, and a body of a
// few kilobytes can claim any size there. Two questions keep such a file from taking the process
// down before a single pixel is decoded:
//   - is the page within what this process handles at all: addressable rows, and the
//     process-wide limits on pixels and bytes below (KvCheckPageLimits; TKvBitmap::AllocateImage
//     applies it to every allocation as well, so no reader can forget it);
//   - can the bytes that exist decode to that many pixels: the largest expansion the format's
//     compression allows, times the bytes of data there are. Only the reader knows its
//     compression, so it asks this one itself, after the first (the codecs' size gate).
// Every check answers with success or a one-line reason (lower-case start, no file name: the
// caller puts the file name in front).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

// Most pixels of one page unless a caller sets otherwise: 2^30 (1,073,741,824). The largest real
// scans, A0 at 600 dpi (about 20,000 x 28,000 = 560 million pixels), fit almost twice over, and a
// pixel count below 2^31 keeps every width * height product of the processing steps in an int.
constexpr int64_t kKvDefaultMaxPagePixels = int64_t(1) << 30;
// Most bytes of one decoded page (rows padded as the buffer stores them) unless a caller sets
// otherwise: 4 GiB. An A0 page at 600 dpi takes 3.4 GB in the widest format (48-bit colour) and
// 1.7 GB in 24-bit colour. Pages larger than memory live in a temporary file, so this bounds the
// disk a page may take as much as the memory.
constexpr int64_t kKvDefaultMaxPageBytes = int64_t(1) << 32;
// Longest row, in bytes, a buffer can address: offsets within a row are int.
constexpr int64_t kKvMaxRowBytes = std::numeric_limits<int32_t>::max();

// The process-wide limits on one page. A value of 0 or below refuses every page.
struct TKvPageLimits {
  int64_t MaxPixels = kKvDefaultMaxPagePixels;
  int64_t MaxBytes = kKvDefaultMaxPageBytes;
};

// The limits in force (the defaults until a caller sets others). Both values come from the
// same setting, also while another thread sets new limits.
TKvPageLimits KvPageLimits();
// Replaces the limits for the whole process (a program's settings, the fuzz targets); both
// values change at once.
void KvSetPageLimits(const TKvPageLimits& limits);

// Sets the limits for its lifetime and restores the ones in force before (tests, fuzz targets).
class TKvPageLimitsOverride {
 public:
  explicit TKvPageLimitsOverride(const TKvPageLimits& limits);
  ~TKvPageLimitsOverride();
  TKvPageLimitsOverride(const TKvPageLimitsOverride&) = delete;
  TKvPageLimitsOverride& operator=(const TKvPageLimitsOverride&) = delete;

 private:
  TKvPageLimits saved_;
};

// The outcome of a size check: success, or why not in one line.
struct TKvSizeCheck {
  bool Ok = true;
  std::string Reason;  // empty on success
  explicit operator bool() const { return Ok; }
};

// Whether a page of width x height pixels of bitsPerPixel bits can be held: both sides at least
// 1, bitsPerPixel at least 1, a row (padded to rowAlignmentBits, a positive multiple of 8) of at
// most kKvMaxRowBytes, and pixels and bytes within KvPageLimits(). Reasons:
// "invalid image size (W x H pixels)", "invalid pixel depth (B bits per pixel)",
// "invalid row alignment (A bits)", "image too large (W x H pixels)".
TKvSizeCheck KvCheckPageLimits(int64_t width, int64_t height, int bitsPerPixel,
                               int rowAlignmentBits = 32);

// The texts of the reasons about a page's size, written once for the buffer, the size checks
// and the codecs: "W x H pixels" and the reasons built on it.
std::string KvPixelsText(int64_t width, int64_t height);
// "invalid image size (W x H pixels)": a side below 1.
std::string KvInvalidSizeReason(int64_t width, int64_t height);
// "image too large (W x H pixels)": beyond what this process handles.
std::string KvTooLargeReason(int64_t width, int64_t height);
// "image data too short for W x H pixels": more pixels than the data can fill.
std::string KvDataTooShortReason(int64_t width, int64_t height);
// "not enough memory for W x H pixels": the storage for the page could not be had.
std::string KvNoMemoryReason(int64_t width, int64_t height);
