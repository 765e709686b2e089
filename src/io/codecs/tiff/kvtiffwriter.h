// The TIFF writer: one page a call, always little-endian, strips of about 512 KB, into a new
// file or (insert mode) into the page chain of an existing one; and the EXIF block of JPEG files,
// which is the same structure without pixels.
//
// The writer works on a page image (the caller's bitmap or a converted copy it owns) and changes
// the caller's parameters so that after a save Params.Tiff describes what was written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/codecs/tiff/kvtifftags.h"

class TKvBitmap;
class TKvStream;
struct TKvIOParams;
struct TKvProgressRec;
struct TKvExifParams;

// Writes one page at the stream's position. `bitmap` null writes only the descriptive tags (the
// EXIF block of a JPEG file). Insert mode puts the page into the TIFF structure that starts at
// the stream's position, at page params.Tiff.ImageIndex (after the last page when that is beyond
// the count); the stream must then be readable. Returns the pages the structure has afterwards
// (1 for a new file); failures go through progress.Fail.
int32_t WriteTiff(TKvStream& stream, bool insertMode, TKvBitmap* bitmap, TKvProgressRec& progress,
                  TKvIOParams& params);

// The format table's writer entry: WriteTiff with insert mode from params.InsertPage.
void KvTiffWriteFile(TKvStream& stream, TKvBitmap& image, TKvIOParams& params,
                     TKvProgressRec& progress);

// The pixel formats the writer takes as they are (it converts the others itself).
uint32_t KvTiffWriterKeeps();

// The EXIF block of a JPEG file: "Exif", two zero bytes, then a little-endian TIFF structure with
// the EXIF and GPS fields of params.Exif and, when there is one, the thumbnail as a second page
// (old-style JPEG). Empty when the structure could not be built.
std::vector<uint8_t> BuildExifBlock(const TKvIOParams& params);
// The JPEG writer's slot (gKvJpegExifWriter): BuildExifBlock for an image of width x height, its
// PixelXDimension and PixelYDimension (when the source had them) set to that size.
std::vector<uint8_t> KvJpegExifBlock(const TKvIOParams& params, int width, int height);

namespace kvtiffw {

using namespace kvtiff::types;

// One directory entry; Value holds the value itself (up to 4 bytes, left-aligned) or the offset
// of the value's bytes.
struct TEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint32_t Value = 0;
};

// Collects the entries of one directory. Values longer than 4 bytes are written at once at the
// stream's position (padded to an even offset first); offsets count from `origin`. A short write
// fails the progress record.
class TTagWriter {
 public:
  TTagWriter(TKvStream& stream, int64_t origin, TKvProgressRec& progress)
      : s_(stream), origin_(origin), progress_(progress) {}

  void Short(uint16_t tag, uint16_t value);
  void Shorts(uint16_t tag, std::span<const uint16_t> values);
  void Long(uint16_t tag, uint32_t value);
  void Longs(uint16_t tag, std::span<const uint32_t> values);
  // RATIONAL values as numerator, denominator pairs.
  void Rationals(uint16_t tag, std::span<const std::pair<uint32_t, uint32_t>> values,
                 uint16_t type = kRational);
  void Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    const std::pair<uint32_t, uint32_t> v{numerator, denominator};
    Rationals(tag, {&v, 1});
  }
  // ASCII with its terminating zero (the count includes it); an empty text is not written.
  void Ascii(uint16_t tag, const std::string& text);
  // Raw bytes of any type whose unit is one byte (BYTE, UNDEFINED, ASCII as stored).
  void Bytes(uint16_t tag, uint16_t type, std::span<const uint8_t> bytes);
  // An entry whose value the caller has placed (an offset, or a value patched later).
  void Entry(const TEntry& e);

  // Writes one zero byte when the position is odd.
  void PadToEven();
  // The current position relative to the origin.
  uint32_t Offset() const;
  bool Has(uint16_t tag) const;
  std::vector<TEntry>& Entries() { return entries_; }
  // Writes the directory (count, entries sorted by tag, `nextLink`) at the current position,
  // padded to even first; returns its offset.
  uint32_t WriteDirectory(uint32_t nextLink);
  TKvStream& Stream() { return s_; }
  TKvProgressRec& Progress() { return progress_; }
  int64_t Origin() const { return origin_; }
  // Writes bytes, failing the progress record on a short write.
  bool Put(const void* data, size_t count);

 private:
  // The value field for `bytes` of value: inline when up to 4, else written out.
  uint32_t Place(std::span<const uint8_t> bytes);

  TKvStream& s_;
  int64_t origin_;
  TKvProgressRec& progress_;
  std::vector<TEntry> entries_;
};

// The EXIF writer's part of a page: the main-directory fields of params.Exif into `tags`, then
// the EXIF and GPS sub-directories written out and linked from `tags`. Only the fields the
// source had are written.
void WriteExifDirectories(TTagWriter& tags, const TKvIOParams& params);

// The rational the EXIF writer puts down for `value`: denominator 1,000,000, divided by 10 while
// value x denominator exceeds 2,147,483,640; numerator rounded to nearest, halves to even.
// Negative values keep their sign in the numerator's two's complement (SRATIONAL).
std::pair<uint32_t, uint32_t> ExifRational(double value);

}  // namespace kvtiffw
