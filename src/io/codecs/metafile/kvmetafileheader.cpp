#include "io/codecs/metafile/kvmetafileheader.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvreasons.h"

namespace kvmetafile {

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr size_t kPlaceableBytes = 22;
constexpr size_t kWmfHeaderBytes = 18;
constexpr uint16_t kWmfHeaderWords = 9;
constexpr uint32_t kWmfMinRecordWords = 3;  // size and function
constexpr uint16_t kWmfEndFunction = 0x0000;
// A region record (CREATEREGION) carries at least a region's fixed fields: 11 words after the
// record's own 3. Writers that store an empty region in fewer are met by padding the record
// with zeros (an empty region), which libwmf then plays instead of refusing the whole file.
constexpr uint16_t kWmfCreateRegion = 0x06FF;
constexpr uint32_t kWmfRegionMinWords = 3 + 11;

constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmrEof = 14;
constexpr uint32_t kEmfSignature = 0x464D4520u;  // " EMF"
constexpr size_t kEmfMinHeaderBytes = 88;
constexpr size_t kEmfMinRecordBytes = 8;
constexpr int64_t kEmfFrameUnitsPerInch = 2540;  // the frame is in 0.01 mm

// The end record an EMF gets when it stops without one: no palette, its own size last.
constexpr uint32_t kEmfEofBytes = 20;

// The fixed part of the EMF records (bytes, type and size included) that every record of the type
// has, by type (1 to 97); 0 where a type has none beyond its type and size, or is not listed.
// A record shorter than its type's fixed part is a broken one.
constexpr uint16_t kEmfMinRecordBytesByType[] = {
    0,                           // 0: none
    88,                          // 1 HEADER
    28,  28,  28,  28,  28,      // 2-6 POLYBEZIER, POLYGON, POLYLINE, ...BEZIERTO, LINETO
    32,  32,                     // 7-8 POLYPOLYLINE, POLYPOLYGON
    16,  16,  16,  16,  16,      // 9-13 window/viewport extents and origins, brush origin
    20,                          // 14 EOF
    20,                          // 15 SETPIXELV
    12,                          // 16 SETMAPPERFLAGS
    12,  12,  12,  12,  12, 12,  // 17-22 SETMAPMODE ... SETTEXTALIGN
    0,                           // 23 SETCOLORADJUSTMENT
    12,  12,                     // 24-25 SETTEXTCOLOR, SETBKCOLOR
    16,                          // 26 OFFSETCLIPRGN
    16,                          // 27 MOVETOEX
    8,                           // 28 SETMETARGN
    24,  24,                     // 29-30 EXCLUDECLIPRECT, INTERSECTCLIPRECT
    24,  24,                     // 31-32 SCALEVIEWPORTEXTEX, SCALEWINDOWEXTEX
    8,   12,                     // 33-34 SAVEDC, RESTOREDC
    32,  36,                     // 35-36 SETWORLDTRANSFORM, MODIFYWORLDTRANSFORM
    12,                          // 37 SELECTOBJECT
    28,                          // 38 CREATEPEN
    24,                          // 39 CREATEBRUSHINDIRECT
    12,                          // 40 DELETEOBJECT
    28,                          // 41 ANGLEARC
    24,  24,                     // 42-43 ELLIPSE, RECTANGLE
    32,                          // 44 ROUNDRECT
    40,  40,  40,                // 45-47 ARC, CHORD, PIE
    12,                          // 48 SELECTPALETTE
    16,                          // 49 CREATEPALETTE
    20,                          // 50 SETPALETTEENTRIES
    16,                          // 51 RESIZEPALETTE
    8,                           // 52 REALIZEPALETTE
    24,                          // 53 EXTFLOODFILL
    16,                          // 54 LINETO
    40,                          // 55 ARCTO
    28,                          // 56 POLYDRAW
    12,                          // 57 SETARCDIRECTION
    12,                          // 58 SETMITERLIMIT
    8,   8,   8,                 // 59-61 BEGINPATH, ENDPATH, CLOSEFIGURE
    24,  24,  24,                // 62-64 FILLPATH, STROKEANDFILLPATH, STROKEPATH
    8,   8,                      // 65-66 FLATTENPATH, WIDENPATH
    12,                          // 67 SELECTCLIPPATH
    8,                           // 68 ABORTPATH
    0,                           // 69 (unused)
    12,                          // 70 GDICOMMENT
    32,  40,  28,  28,           // 71-74 FILLRGN, FRAMERGN, INVERTRGN, PAINTRGN
    16,                          // 75 EXTSELECTCLIPRGN
    100, 108, 128, 140,          // 76-79 BITBLT, STRETCHBLT, MASKBLT, PLGBLT
    76,  80,                     // 80-81 SETDIBITSTODEVICE, STRETCHDIBITS
    104,                         // 82 EXTCREATEFONTINDIRECTW
    60,  60,                     // 83-84 EXTTEXTOUTA, EXTTEXTOUTW (without clip rectangle)
    28,  28,  28,  28,  28,      // 85-89 the 16-bit POLY... records
    32,  32,                     // 90-91 POLYPOLYLINE16, POLYPOLYGON16
    28,                          // 92 POLYDRAW16
    32,  32,                     // 93-94 CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
    52,                          // 95 EXTCREATEPEN
    40,  40,                     // 96-97 POLYTEXTOUTA, POLYTEXTOUTW
};

// --- The fields inside an EMF record -------------------------------------------------------------
//
// Beyond its fixed part, a record points at data of its own: counts of points, characters and
// palette entries, offsets and sizes of bitmaps, regions and comments, and indices into the
// object table. A writer derives all of them from what it writes, so in a sound file every one
// lies within its record and every object index within the table the header announces. A
// field that does not is damage (a flipped bit, a cut), and the converter would read beyond the
// record or its table on the strength of it; the file is refused with the field named.

constexpr uint32_t kEmrSelectObject = 37, kEmrDeleteObject = 40, kEmrGdiComment = 70;
constexpr uint32_t kStockObjectBit = 0x80000000u;  // indices of stock objects: no table entry
constexpr uint32_t kEmfPlusKey = 0x2B464D45u;      // "EMF+" at the start of a comment's data
constexpr uint32_t kEmfPlusMinRecordBytes = 12;    // type, flags, size, data size
constexpr uint32_t kEtoPdy = 0x2000;               // text spacing: x and y per character
constexpr uint32_t kEtoNoRect = 0x100;             // text without clip rectangle
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;   // uncompressed DIBs
constexpr uint32_t kRegionHeaderBytes = 32, kRegionRectBytes = 16;
constexpr uint32_t kBitmapInfoMinBytes = 12;  // the smallest DIB header (the core one)

class TEmfRecordFields {
 public:
  TEmfRecordFields(std::span<const uint8_t> record, uint32_t handles)
      : r_(record), handles_(handles) {}

  // What is wrong with the record's own fields; empty when nothing is.
  std::string Fault(uint32_t type) const;

 private:
  uint32_t U32(size_t at) const { return at + 4 <= r_.size() ? KvLoadLe32(&r_[at]) : 0; }
  uint16_t U16(size_t at) const { return at + 2 <= r_.size() ? KvLoadLe16(&r_[at]) : 0; }
  // Whether `bytes` bytes from `offset` lie within the record (64-bit: no wrap).
  bool Inside(uint64_t offset, uint64_t bytes) const {
    return offset <= r_.size() && bytes <= r_.size() - offset;
  }
  // `count` items of `itemBytes` after `fixed` bytes.
  bool Fits(uint64_t fixed, uint64_t count, uint64_t itemBytes) const {
    return Inside(fixed, count * itemBytes);
  }
  bool TableIndex(uint32_t index) const { return index >= 1 && index < handles_; }
  std::string Poly(uint32_t pointBytes, uint32_t extraBytesPerPoint = 0) const;
  std::string PolyPoly(uint32_t pointBytes) const;
  std::string Text(uint32_t charBytes) const;
  std::string Bitmap(size_t offBmiAt, const char* what) const;
  std::string Region(size_t sizeAt, size_t dataAt) const;
  std::string Comment() const;
  std::string Handle(size_t at, bool stockAllowed) const;

  std::span<const uint8_t> r_;
  uint32_t handles_;
};

std::string TEmfRecordFields::Poly(uint32_t pointBytes, uint32_t extraBytesPerPoint) const {
  const uint32_t count = U32(24);
  if (!Fits(28, count, uint64_t(pointBytes) + extraBytesPerPoint))
    return std::to_string(count) + " points beyond the record";
  return {};
}

std::string TEmfRecordFields::PolyPoly(uint32_t pointBytes) const {
  const uint32_t polys = U32(24), points = U32(28);
  if (!Fits(32, polys, 4) || !Fits(32 + uint64_t(polys) * 4, points, pointBytes))
    return std::to_string(polys) + " figures of " + std::to_string(points) +
           " points beyond the record";
  uint64_t sum = 0;
  for (uint32_t i = 0; i < polys; ++i) sum += U32(32 + size_t(i) * 4);
  if (sum > points)
    return "figures of " + std::to_string(sum) + " points, " + std::to_string(points) + " given";
  return {};
}

std::string TEmfRecordFields::Text(uint32_t charBytes) const {
  // The text block starts at 36: reference point, character count at 44, string offset at 48,
  // options at 52, the clip rectangle (absent with ETO_NO_RECT), then the spacing offset.
  const uint32_t chars = U32(44), offString = U32(48), options = U32(52);
  const uint32_t offDx = U32((options & kEtoNoRect) != 0 ? 56 : 72);
  if (chars == 0) return {};
  if (!Fits(offString, chars, charBytes))
    return std::to_string(chars) + " characters beyond the record";
  const uint32_t spacingBytes = (options & kEtoPdy) != 0 ? 8 : 4;
  if (offDx != 0 && !Fits(offDx, chars, spacingBytes)) return "character spacing beyond the record";
  return {};
}

// A DIB given by offset and size of its header (at offBmiAt, offBmiAt + 4) and of its bits (the
// next two fields): both within the record, the header whole, uncompressed rows all there.
std::string TEmfRecordFields::Bitmap(size_t offBmiAt, const char* what) const {
  const uint32_t offBmi = U32(offBmiAt), cbBmi = U32(offBmiAt + 4);
  const uint32_t offBits = U32(offBmiAt + 8), cbBits = U32(offBmiAt + 12);
  const std::string name = what;
  if (cbBmi == 0) return {};  // no bitmap (a pattern or colour fill)
  if (!Inside(offBmi, cbBmi) || !Inside(offBits, cbBits)) return name + " beyond the record";
  const uint32_t headerBytes = U32(offBmi);
  if (cbBmi < kBitmapInfoMinBytes || headerBytes < kBitmapInfoMinBytes || headerBytes > cbBmi)
    return name + " header of " + std::to_string(headerBytes) + " bytes";
  if (headerBytes == kBitmapInfoMinBytes) return {};  // the core header: 16-bit sizes, no RLE
  const auto width = int32_t(U32(offBmi + 4)), height = int32_t(U32(offBmi + 8));
  const uint16_t bits = U16(offBmi + 14);
  const uint32_t compression = U32(offBmi + 16);
  if (width < 0) return name + " of negative width";
  if (compression != kBiRgb && compression != kBiBitfields) return {};
  const uint64_t stride = (uint64_t(uint32_t(width)) * bits + 31) / 32 * 4;
  const uint64_t rows = uint64_t(std::llabs(int64_t(height)));
  if (rows != 0 && stride > cbBits / rows)  // stride * rows > cbBits, without overflow
    return name + " of " + std::to_string(width) + " x " + std::to_string(rows) + " pixels in " +
           std::to_string(cbBits) + " bytes";
  return {};
}

// Region data of the size at `sizeAt`, starting at `dataAt`: a 32-byte header whose rectangle
// count fits the data.
std::string TEmfRecordFields::Region(size_t sizeAt, size_t dataAt) const {
  const uint32_t bytes = U32(sizeAt);
  if (!Inside(dataAt, bytes)) return "region beyond the record";
  if (bytes == 0) return {};
  const uint32_t rects = U32(dataAt + 8);
  if (bytes < kRegionHeaderBytes || uint64_t(rects) * kRegionRectBytes > bytes - kRegionHeaderBytes)
    return "region of " + std::to_string(rects) + " rectangles in " + std::to_string(bytes) +
           " bytes";
  return {};
}

// A comment's data lies within the record; EMF+ records inside it are walked like EMF ones.
std::string TEmfRecordFields::Comment() const {
  const uint32_t bytes = U32(8);
  if (!Inside(12, bytes)) return "comment of " + std::to_string(bytes) + " bytes beyond the record";
  if (bytes < 4 || U32(12) != kEmfPlusKey) return {};
  size_t pos = 16;
  const size_t end = 12 + size_t(bytes);
  while (end - pos >= kEmfPlusMinRecordBytes) {
    const uint32_t size = U32(pos + 4), dataSize = U32(pos + 8);
    // (Sizes that are no multiple of 4 occur in sound files: a font's or a string's record.)
    if (size < kEmfPlusMinRecordBytes || size > end - pos ||
        dataSize > size - kEmfPlusMinRecordBytes)
      return "EMF+ record of " + std::to_string(size) + " bytes (" + std::to_string(dataSize) +
             " of data) in a comment of " + std::to_string(bytes);
    pos += size;
  }
  return {};
}

std::string TEmfRecordFields::Handle(size_t at, bool stockAllowed) const {
  const uint32_t index = U32(at);
  if (stockAllowed && (index & kStockObjectBit) != 0) return {};
  if (TableIndex(index)) return {};
  return "object " + std::to_string(index) + " outside the table of " + std::to_string(handles_);
}

std::string TEmfRecordFields::Fault(uint32_t type) const {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:  // POLYBEZIER ... POLYLINETO
      return Poly(8);
    case 85:
    case 86:
    case 87:
    case 88:
    case 89:  // the same with 16-bit points
      return Poly(4);
    case 56:  // POLYDRAW: a point and a type byte each
      return Poly(8, 1);
    case 92:  // POLYDRAW16
      return Poly(4, 1);
    case 7:
    case 8:  // POLYPOLYLINE, POLYPOLYGON
      return PolyPoly(8);
    case 90:
    case 91:
      return PolyPoly(4);
    case 83:  // EXTTEXTOUTA
      return Text(1);
    case 84:  // EXTTEXTOUTW
      return Text(2);
    case 38:
    case 39:
    case 82:  // CREATEPEN, CREATEBRUSHINDIRECT, EXTCREATEFONTINDIRECTW
      return Handle(8, false);
    case 49: {  // CREATEPALETTE: version, entry count at 14, entries
      if (std::string f = Handle(8, false); !f.empty()) return f;
      return Fits(16, U16(14), 4) ? std::string() : "palette entries beyond the record";
    }
    case 50:  // SETPALETTEENTRIES: entry count at 16, entries
      return Fits(20, U32(16), 4) ? std::string() : "palette entries beyond the record";
    case kEmrSelectObject:
    case kEmrDeleteObject:
      return Handle(8, true);  // (deleting a stock object does nothing)
    case 93:
    case 94: {  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
      if (std::string f = Handle(8, false); !f.empty()) return f;
      return Bitmap(16, "pattern bitmap");
    }
    case 95: {  // EXTCREATEPEN: the pen's style entries at 52, their count at 48
      if (std::string f = Handle(8, false); !f.empty()) return f;
      if (!Fits(52, U32(48), 4)) return "pen style entries beyond the record";
      return Bitmap(12, "pen bitmap");
    }
    case 76:
    case 77:  // BITBLT, STRETCHBLT
      return Bitmap(84, "bitmap");
    case 78: {  // MASKBLT
      if (std::string f = Bitmap(84, "bitmap"); !f.empty()) return f;
      return Bitmap(112, "mask");
    }
    case 79: {  // PLGBLT
      if (std::string f = Bitmap(96, "bitmap"); !f.empty()) return f;
      return Bitmap(124, "mask");
    }
    case 80:
    case 81:  // SETDIBITSTODEVICE, STRETCHDIBITS
      return Bitmap(48, "bitmap");
    case 71:
    case 72:  // FILLRGN, FRAMERGN: region size at 24, brush at 28
      if (std::string f = Handle(28, true); !f.empty()) return f;
      return Region(24, type == 71 ? 32 : 40);
    case 73:
    case 74:  // INVERTRGN, PAINTRGN
      return Region(24, 28);
    case 75:  // EXTSELECTCLIPRGN: region size at 8, data at 16 (none: the default clip)
      return Region(8, 16);
    case kEmrGdiComment:
      return Comment();
    case kEmrEof:  // palette entries at their offset
      return U32(8) == 0 || Fits(U32(12), U32(8), 4) ? std::string()
                                                     : "palette entries beyond the record";
    default:
      return {};
  }
}

// The header's description (UTF-16, count at 60, offset at 64) lies within the header record.
std::string HeaderFault(std::span<const uint8_t> header) {
  const uint32_t chars = KvLoadLe32(&header[60]), offset = KvLoadLe32(&header[64]);
  if (chars == 0) return {};
  if (uint64_t(offset) < kEmfMinHeaderBytes ||
      uint64_t(offset) + uint64_t(chars) * 2 > header.size())
    return "description of " + std::to_string(chars) + " characters at " + std::to_string(offset) +
           " beyond the header";
  return {};
}

// The converter starts with window and viewport extents of 0 where a player starts with 1 x 1,
// so a drawing that sets an anisotropic mapping and a window extent but leaves the viewport
// extent at its default is scaled to nothing. The engines' copy therefore states both defaults
// right after the header: for a player these records change nothing (in the initial mapping
// mode, text, extents are fixed at 1 x 1 and setting them is ignored).
constexpr uint32_t kEmrSetWindowExtEx = 9, kEmrSetViewportExtEx = 11;
constexpr uint32_t kDefaultExtentRecords = 2;

void AppendDefaultExtents(std::vector<uint8_t>& data) {
  for (uint32_t type : {kEmrSetWindowExtEx, kEmrSetViewportExtEx}) {
    uint8_t record[16];
    KvStoreLe32(record, type);
    KvStoreLe32(record + 4, sizeof record);
    KvStoreLe32(record + 8, 1);
    KvStoreLe32(record + 12, 1);
    data.insert(data.end(), record, record + sizeof record);
  }
}

// Area of the box (left, top, right, bottom); 0 for an empty one.
double BoxArea(double left, double top, double right, double bottom) {
  return std::max(0.0, right - left) * std::max(0.0, bottom - top);
}

// The frame names the part of the drawing the picture shows; the bounds are where the records
// drew, as the writer's device measured them (0, 0, width, height here). In sound files the two
// agree up to a margin; some writers record a frame of the right size at the wrong place (it
// starts where the drawing ends), and the picture would show next to nothing of the drawing.
// When the frame and the bounds hardly overlap, the picture is the bounds: the size stays the
// frame's, and the drawing is shown whole, as the converter itself places it.
// At least this agreement (common area over covered area, 0 to 1) keeps the frame: sound files
// agree from about 0.4 (a frame with a wide margin) up to 1; a misplaced frame near 0.
constexpr double kMinFrameAgreement = 0.25;

void UseBoundsWhenTheFrameMissesThem(TKvMetafileCheck& c, double boundsWidth, double boundsHeight) {
  if (boundsWidth <= 0 || boundsHeight <= 0) return;  // no bounds to go by
  const double left = std::min(c.FrameLeft, c.FrameRight),
               right = std::max(c.FrameLeft, c.FrameRight);
  const double top = std::min(c.FrameTop, c.FrameBottom),
               bottom = std::max(c.FrameTop, c.FrameBottom);
  const double common = BoxArea(std::max(left, 0.0), std::max(top, 0.0),
                                std::min(right, boundsWidth), std::min(bottom, boundsHeight));
  const double covered = BoxArea(left, top, right, bottom) + boundsWidth * boundsHeight - common;
  if (covered > 0 && common / covered >= kMinFrameAgreement) return;
  c.FrameLeft = 0;
  c.FrameTop = 0;
  c.FrameRight = boundsWidth;
  c.FrameBottom = boundsHeight;
}

TKvMetafileCheck Refuse(std::string reason) {
  TKvMetafileCheck c;
  c.Reason = std::move(reason);
  return c;
}

TKvMetafileCheck CheckWmf(std::span<const uint8_t> file, int32_t dpi) {
  TKvMetafileCheck c;
  c.Kind = TKvMetafileKind::Wmf;
  size_t start = 0;
  if (file.size() >= 4 && KvLoadLe32(file.data()) == kPlaceableKey) {
    if (file.size() < kPlaceableBytes) return Refuse(kvreason::Truncated("placeable header"));
    const auto left = int16_t(KvLoadLe16(&file[6])), top = int16_t(KvLoadLe16(&file[8]));
    const auto right = int16_t(KvLoadLe16(&file[10])), bottom = int16_t(KvLoadLe16(&file[12]));
    const uint16_t inch = KvLoadLe16(&file[14]);
    if (inch == 0) return Refuse("invalid metafile header (0 units per inch)");
    c.HasOwnSize = true;
    c.HasFrame = right != left && bottom != top;
    c.FrameLeft = left;
    c.FrameTop = top;
    c.FrameRight = right;
    c.FrameBottom = bottom;
    c.UnitsPerInch = inch;
    c.Width = UnitsToPixels(int64_t(right) - left, inch, dpi);
    c.Height = UnitsToPixels(int64_t(bottom) - top, inch, dpi);
    start = kPlaceableBytes;
  }
  if (file.size() < start + kWmfHeaderBytes) return Refuse(kvreason::Truncated("metafile header"));
  const uint8_t* h = &file[start];
  const uint16_t type = KvLoadLe16(h), headerWords = KvLoadLe16(h + 2);
  if ((type != 1 && type != 2) || headerWords != kWmfHeaderWords)
    return Refuse("not a metafile (unknown header)");

  c.Data.assign(file.begin(), file.begin() + std::ptrdiff_t(start + kWmfHeaderBytes));
  size_t pos = start + kWmfHeaderBytes;
  uint32_t largest = kWmfMinRecordWords;
  bool ended = false;
  int64_t records = 0;
  while (pos < file.size()) {
    if (file.size() - pos < 6) break;  // padding too short for a record's own fields
    uint32_t words = KvLoadLe32(&file[pos]);
    const uint16_t function = KvLoadLe16(&file[pos + 4]);
    if (words < kWmfMinRecordWords)
      return Refuse("invalid metafile record " + std::to_string(records + 1) + " (size " +
                    std::to_string(words) + " words)");
    if (uint64_t(words) * 2 > file.size() - pos)
      return Refuse(kvreason::Truncated("record " + std::to_string(records + 1) + " cut off"));
    const size_t at = c.Data.size();
    c.Data.insert(c.Data.end(), file.begin() + std::ptrdiff_t(pos),
                  file.begin() + std::ptrdiff_t(pos + size_t(words) * 2));
    pos += size_t(words) * 2;
    if (function == kWmfCreateRegion && words < kWmfRegionMinWords) {
      c.Data.resize(at + size_t(kWmfRegionMinWords) * 2, 0);
      KvStoreLe32(&c.Data[at], kWmfRegionMinWords);
      words = kWmfRegionMinWords;
    }
    largest = std::max(largest, words);
    ++records;
    if (function == kWmfEndFunction) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    const uint8_t eof[6] = {3, 0, 0, 0, 0, 0};
    c.Data.insert(c.Data.end(), eof, eof + 6);
  }
  // The header's sizes as the copy has them.
  uint8_t* header = &c.Data[start];
  KvStoreLe32(header + 6, uint32_t((c.Data.size() - start) / 2));
  KvStoreLe32(header + 12, largest);
  c.Ok = true;
  return c;
}

TKvMetafileCheck CheckEmf(std::span<const uint8_t> file, int32_t dpi) {
  TKvMetafileCheck c;
  c.Kind = TKvMetafileKind::Emf;
  if (file.size() < kEmfMinHeaderBytes) return Refuse(kvreason::Truncated("EMF header"));
  const uint32_t headerBytes = KvLoadLe32(&file[4]);
  if (headerBytes < kEmfMinHeaderBytes || headerBytes % 4 != 0 || headerBytes > file.size())
    return Refuse("invalid EMF header (size " + std::to_string(headerBytes) + " bytes)");
  const auto frameLeft = int32_t(KvLoadLe32(&file[24])), frameTop = int32_t(KvLoadLe32(&file[28]));
  const auto frameRight = int32_t(KvLoadLe32(&file[32]));
  const auto frameBottom = int32_t(KvLoadLe32(&file[36]));
  c.HasOwnSize = true;
  // The frame in device pixels: the reference device's size in pixels and millimetres give the
  // scale (a size of 0 or below gives none).
  const auto boundsLeft = int32_t(KvLoadLe32(&file[8])), boundsTop = int32_t(KvLoadLe32(&file[12]));
  const auto devicePixelsX = int32_t(KvLoadLe32(&file[72]));
  const auto devicePixelsY = int32_t(KvLoadLe32(&file[76]));
  const auto deviceMmX = int32_t(KvLoadLe32(&file[80])), deviceMmY = int32_t(KvLoadLe32(&file[84]));
  if (devicePixelsX > 0 && devicePixelsY > 0 && deviceMmX > 0 && deviceMmY > 0 &&
      frameRight != frameLeft && frameBottom != frameTop) {
    constexpr double kFrameUnitsPerMm = 100;
    const double sx = double(devicePixelsX) / (double(deviceMmX) * kFrameUnitsPerMm);
    const double sy = double(devicePixelsY) / (double(deviceMmY) * kFrameUnitsPerMm);
    c.HasFrame = true;
    c.FrameLeft = frameLeft * sx - boundsLeft;
    c.FrameTop = frameTop * sy - boundsTop;
    c.FrameRight = frameRight * sx - boundsLeft;
    c.FrameBottom = frameBottom * sy - boundsTop;
    const auto boundsRight = int32_t(KvLoadLe32(&file[16]));
    const auto boundsBottom = int32_t(KvLoadLe32(&file[20]));
    UseBoundsWhenTheFrameMissesThem(c, double(boundsRight) - boundsLeft,
                                    double(boundsBottom) - boundsTop);
  }
  c.Width = UnitsToPixels(int64_t(frameRight) - frameLeft, kEmfFrameUnitsPerInch, dpi);
  c.Height = UnitsToPixels(int64_t(frameBottom) - frameTop, kEmfFrameUnitsPerInch, dpi);

  // The object table's size: index 0 is the metafile itself, 1 to handles - 1 its objects.
  const uint32_t handles = KvLoadLe16(&file[56]);
  size_t pos = 0;
  uint32_t records = 0;
  bool ended = false;
  while (pos < file.size()) {
    if (file.size() - pos < kEmfMinRecordBytes) break;
    const uint32_t type = KvLoadLe32(&file[pos]), bytes = KvLoadLe32(&file[pos + 4]);
    if (bytes < kEmfMinRecordBytes || bytes % 4 != 0)
      return Refuse("invalid EMF record " + std::to_string(records + 1) + " (size " +
                    std::to_string(bytes) + " bytes)");
    if (bytes > file.size() - pos)
      return Refuse(kvreason::Truncated("record " + std::to_string(records + 1) + " cut off"));
    if (type < std::size(kEmfMinRecordBytesByType) && bytes < kEmfMinRecordBytesByType[type])
      return Refuse("invalid EMF record " + std::to_string(records + 1) + " (type " +
                    std::to_string(type) + ", " + std::to_string(bytes) +
                    " bytes, shorter than its fields)");
    if (records > 0 && type == kEmrHeader) return Refuse("invalid EMF (a second header record)");
    const std::span<const uint8_t> record = file.subspan(pos, bytes);
    const std::string fault =
        type == kEmrHeader ? HeaderFault(record) : TEmfRecordFields(record, handles).Fault(type);
    if (!fault.empty())
      return Refuse("invalid EMF record " + std::to_string(records + 1) + " (type " +
                    std::to_string(type) + ", " + fault + ")");
    c.Data.insert(c.Data.end(), file.begin() + std::ptrdiff_t(pos),
                  file.begin() + std::ptrdiff_t(pos + bytes));
    pos += bytes;
    ++records;
    if (records == 1) AppendDefaultExtents(c.Data);  // after the header
    if (type == kEmrEof) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    uint8_t eof[kEmfEofBytes] = {};
    KvStoreLe32(eof, kEmrEof);
    KvStoreLe32(eof + 4, kEmfEofBytes);
    KvStoreLe32(eof + 12, 16);  // offset of the (empty) palette
    KvStoreLe32(eof + 16, kEmfEofBytes);
    c.Data.insert(c.Data.end(), eof, eof + kEmfEofBytes);
    ++records;
  }
  // The header's byte and record counts as the copy has them.
  KvStoreLe32(&c.Data[48], uint32_t(c.Data.size()));
  KvStoreLe32(&c.Data[52], records + kDefaultExtentRecords);
  c.Ok = true;
  return c;
}

}  // namespace

int64_t UnitsToPixels(int64_t extent, int64_t unitsPerInch, int32_t dpi) {
  if (unitsPerInch <= 0 || dpi <= 0) return 0;
  const int64_t units = std::llabs(extent);
  return (units * dpi * 2 + unitsPerInch) / (unitsPerInch * 2);
}

TKvMetafileCheck CheckMetafile(std::span<const uint8_t> file, int32_t dpi) {
  if (file.size() >= 44 && KvLoadLe32(file.data()) == kEmrHeader &&
      KvLoadLe32(&file[40]) == kEmfSignature)
    return CheckEmf(file, dpi);
  if (file.size() >= 4 && KvLoadLe32(file.data()) == kPlaceableKey) return CheckWmf(file, dpi);
  if (file.size() >= 4 && (KvLoadLe16(file.data()) == 1 || KvLoadLe16(file.data()) == 2) &&
      KvLoadLe16(&file[2]) == kWmfHeaderWords)
    return CheckWmf(file, dpi);
  if (file.empty()) return Refuse("empty file");
  return Refuse("not a metafile (unknown header)");
}

}  // namespace kvmetafile
