// The TIFF reader: the image file directories of either byte order, the tag access the EXIF
// reader shares, and the reading of one page into a bitmap.
//
// The same container serves as the EXIF block of JPEG files, so the reader can take its offsets
// from the stream position at which it starts instead of position 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/tiff/kvtifftags.h"
#include "io/kvcodec.h"

class TKvStream;
class TKvBitmap;
struct TKvIOParams;

namespace kvtiff {

using namespace tags;

using namespace types;
// A field type's size in bytes; 0 for an unknown type.
int TypeSize(uint16_t type);

// The longest text Text() reads (bytes).
inline constexpr uint32_t kMaxTextBytes = 1048575;

// One directory entry with its value field as it stands in the file (4 bytes, file order).
struct TEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::array<uint8_t, 4> Field{};
};

// One directory being read: the main page, its EXIF sub-IFD or its GPS sub-IFD. Offsets count
// from `Origin`. Every read is checked against the stream's size; a value that cannot be had
// reads as the caller's default (or as nothing).
class TDirectory {
 public:
  TDirectory(TKvStream& stream, bool littleEndian, int64_t origin)
      : s_(&stream), le_(littleEndian), origin_(origin) {}

  // Reads the directory at `offset`: false when its count or entries lie beyond the stream.
  bool Load(uint32_t offset);
  const std::vector<TEntry>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }
  bool LittleEndian() const { return le_; }
  int64_t Origin() const { return origin_; }
  TKvStream& Stream() const { return *s_; }

  const TEntry* Find(uint16_t tag) const;
  bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
  // The first value of an integer tag (BYTE, SHORT, LONG and their signed twins), `def` when
  // absent or of another type.
  int64_t Number(uint16_t tag, int64_t def) const;
  // Value i of an integer tag, 0 when absent, of another type, out of range or past the stream.
  int64_t NumberAt(uint16_t tag, uint32_t i) const;
  // Every value of an integer tag; nothing when absent, of another type, with more than
  // `maxCount` values or with values past the end of the stream.
  std::optional<std::vector<uint32_t>> Array(uint16_t tag, uint32_t maxCount) const;
  // Value i of a RATIONAL / SRATIONAL tag (a zero denominator counts as 1); 0 when it cannot be
  // had. Integer tags give their value.
  double RationalAt(uint16_t tag, uint32_t i) const;
  double Rational(uint16_t tag) const { return RationalAt(tag, 0); }
  // ASCII text without its trailing zero bytes ("" when absent, or longer than kMaxTextBytes).
  std::string Text(uint16_t tag) const;
  // The value-field bytes of a short value (1 to 4 bytes) as text, zero bytes included; longer
  // values as Text.
  std::string InlineText(uint16_t tag) const;
  // UTF-16LE text of the Windows text tags (count bytes), a terminating zero unit dropped.
  std::u16string WideText(uint16_t tag) const;
  // The value's bytes as stored (at most kMaxTextBytes... or `maxBytes`).
  std::vector<uint8_t> Raw(uint16_t tag, uint32_t maxBytes = 1u << 24) const;
  // The stream position of a value longer than 4 bytes, or -1.
  int64_t ValuePosition(const TEntry& e) const;
  // The entry's value field as a 32-bit number in host order (offsets, LONG values).
  uint32_t Field32(const TEntry& e) const;

 private:
  uint16_t Load16(const uint8_t* p) const;
  uint32_t Load32(const uint8_t* p) const;
  bool ReadAt(int64_t position, void* out, size_t count) const;

  TKvStream* s_;
  bool le_;
  int64_t origin_;
  std::vector<TEntry> entries_;
};

// What a walk of the directory chain found.
struct TWalk {
  int32_t PageCount = 0;  // directories walked
  bool Found = false;     // the wanted page exists (its entries are in the directory)
};

// Walks the chain from `firstOffset`, loading page `wanted` into `dir`. The walk stops at a
// link of 0, a link that leaves the stream, and at any directory already visited (a loop).
TWalk WalkChain(TDirectory& dir, uint32_t firstOffset, int32_t wanted);

// The reader's working record of one page.
struct TTIFFVars {
  int32_t Width = 0, Height = 0, SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0;
  int32_t TileWidth = -1, TileLength = -1;
  uint16_t Photometric = 2, PlanarConfig = 1, Orientation = 1, Compression = 1;
  std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  bool HasStripByteCounts = false, HasTileByteCounts = false;
  std::vector<TKvRGB> ColorMap;  // B, G, R entries
  int32_t ResolutionUnit = 2;
  double XResolution = 0, YResolution = 0;
  int32_t Predictor = 1;
  int32_t SampleFormat = 1;
  std::vector<uint8_t> JpegTables;
  int32_t T4Options = 0, T6Options = 0, FillOrder = 1;
  double XPosition = 0, YPosition = 0;
  std::string Software;
  int32_t YCbCrSubsamplingH = 2, YCbCrSubsamplingV = 2;
  int32_t JpegProc = 0;
  uint32_t JpegIfOffset = 0, JpegIfLength = 0;
  TKvTiffLzwDecoder LzwDecoder = nullptr;
  bool LittleEndian = true;
  int32_t ExtraSampleFirst = 0, ExtraSampleCount = 0;
  std::array<int32_t, 10> ExtraSampleTypes{};
  int64_t Origin = 0;
};

// Reads page Params.Tiff.ImageIndex of the TIFF structure at the stream's position (offsets
// from that position when `originAtPosition`, else from 0) into `bitmap`, filling the
// parameters; `paramsOnly` stops after the tags. `thumbnailLimit` refuses pages above 400 x 400
// pixels; `ignoreAlpha` drops alpha samples. `pageCount` receives the pages of the chain.
// Failures go through progress.Fail; nothing is raised for bad input.
void ReadTiff(TKvStream& stream, TKvBitmap& bitmap, int32_t& pageCount, bool thumbnailLimit,
              bool ignoreAlpha, bool originAtPosition, bool paramsOnly, TKvProgressRec& progress,
              TKvIOParams& params);

// Content tests; both leave the stream position unchanged.
bool IsTiff(TKvStream& stream);
// A camera raw file in TIFF structure (DNG and the like).
bool IsRawTiff(TKvStream& stream);

// The EXIF and GPS fields of a page (kvexifread.cpp): the main directory's, and the sub-IFDs
// the main directory links to.
void ReadExifFields(const TDirectory& main, TKvIOParams& params);

}  // namespace kvtiff
