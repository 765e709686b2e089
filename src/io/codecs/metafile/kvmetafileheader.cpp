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
    76,  76,                     // 83-84 EXTTEXTOUTA, EXTTEXTOUTW
    28,  28,  28,  28,  28,      // 85-89 the 16-bit POLY... records
    32,  32,                     // 90-91 POLYPOLYLINE16, POLYPOLYGON16
    28,                          // 92 POLYDRAW16
    32,  32,                     // 93-94 CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
    52,                          // 95 EXTCREATEPEN
    40,  40,                     // 96-97 POLYTEXTOUTA, POLYTEXTOUTW
};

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
  }
  c.Width = UnitsToPixels(int64_t(frameRight) - frameLeft, kEmfFrameUnitsPerInch, dpi);
  c.Height = UnitsToPixels(int64_t(frameBottom) - frameTop, kEmfFrameUnitsPerInch, dpi);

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
    c.Data.insert(c.Data.end(), file.begin() + std::ptrdiff_t(pos),
                  file.begin() + std::ptrdiff_t(pos + bytes));
    pos += bytes;
    ++records;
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
  KvStoreLe32(&c.Data[52], records);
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
