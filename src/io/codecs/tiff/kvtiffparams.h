// The TIFF parameter group (Params.Tiff) and the two TIFF enumerations that the reader and the
// writer share.
#pragma once

#include <cstdint>
#include <string>

#include "io/codecs/common/kvlzwslots.h"

// Compression of a page, as read and as to be written (the Compression tag in brackets: read /
// written). The save dialog lists "UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX",
// "LZW", "JPEG", "PACKBITS", "ZIP".
enum TKvTiffCompression : uint8_t {
  tcNone = 0,      // 1 / 1
  tcCCITT1D = 1,   // 2 / 2 (modified Huffman)
  tcG3Fax1D = 2,   // 3 with T4Options bit 0 clear / 3, T4Options 0
  tcG3Fax2D = 3,   // 3 with T4Options bit 0 set / 3, T4Options 1
  tcG4Fax = 4,     // 4 / 4
  tcLZW = 5,       // 5 / 5
  tcOldJPEG = 6,   // 6 / 6
  tcJPEG = 7,      // 7 / 7
  tcPackBits = 8,  // 32773 / 32773
  tcZIP = 9,       // 32946 / 32946
  tcDeflate = 10,  // 8 / 32946
  tcUnknown = 11,  // any other value / 1
};

// Photometric interpretation of a page (dialog texts "WHITEISZERO/Gray", "BLACKISZERO/Gray",
// "RGB", "RGBPALETTE", "TRANSPMASK", "CMYK", "YCBCR", "CIELAB"). The tag value equals the
// enumeration value except for tpCIELab (tag value 8).
enum TKvTiffPhotometric : uint8_t {
  tpWhiteIsZero = 0,
  tpBlackIsZero = 1,
  tpRGB = 2,
  tpRGBPalette = 3,
  tpTransparencyMask = 4,
  tpCMYK = 5,
  tpYCbCr = 6,
  tpCIELab = 7,
};

// Compression tag values.
namespace kvtiffcomp {
constexpr uint32_t kNone = 1, kCcittRle = 2, kCcittFax3 = 3, kCcittFax4 = 4, kLzw = 5, kOldJpeg = 6,
                   kJpeg = 7, kDeflate = 8, kPackBits = 32773, kAdobeDeflate = 32946;
}

// The enumeration value of a Compression tag (T4Options bit 0 tells G3 1D from 2D).
constexpr TKvTiffCompression KvTiffCompressionFromTag(uint32_t tag, uint32_t t4Options) {
  switch (tag) {
    case kvtiffcomp::kNone:
      return tcNone;
    case kvtiffcomp::kCcittRle:
      return tcCCITT1D;
    case kvtiffcomp::kCcittFax3:
      return (t4Options & 1) != 0 ? tcG3Fax2D : tcG3Fax1D;
    case kvtiffcomp::kCcittFax4:
      return tcG4Fax;
    case kvtiffcomp::kLzw:
      return tcLZW;
    case kvtiffcomp::kOldJpeg:
      return tcOldJPEG;
    case kvtiffcomp::kJpeg:
      return tcJPEG;
    case kvtiffcomp::kPackBits:
      return tcPackBits;
    case kvtiffcomp::kAdobeDeflate:
      return tcZIP;
    case kvtiffcomp::kDeflate:
      return tcDeflate;
    default:
      return tcUnknown;
  }
}

// The Compression tag a writer puts down for an enumeration value.
constexpr uint32_t KvTiffCompressionTag(TKvTiffCompression c) {
  switch (c) {
    case tcCCITT1D:
      return kvtiffcomp::kCcittRle;
    case tcG3Fax1D:
    case tcG3Fax2D:
      return kvtiffcomp::kCcittFax3;
    case tcG4Fax:
      return kvtiffcomp::kCcittFax4;
    case tcLZW:
      return kvtiffcomp::kLzw;
    case tcOldJPEG:
      return kvtiffcomp::kOldJpeg;
    case tcJPEG:
      return kvtiffcomp::kJpeg;
    case tcPackBits:
      return kvtiffcomp::kPackBits;
    case tcZIP:
    case tcDeflate:
      return kvtiffcomp::kAdobeDeflate;
    default:
      return kvtiffcomp::kNone;
  }
}

// The enumeration value of a Photometric tag; false for a value without one (the caller then
// leaves its field unchanged).
constexpr bool KvTiffPhotometricFromTag(uint32_t tag, TKvTiffPhotometric& out) {
  if (tag <= 6) {
    out = TKvTiffPhotometric(tag);
    return true;
  }
  if (tag == 8) {
    out = tpCIELab;
    return true;
  }
  return false;
}

constexpr uint32_t KvTiffPhotometricTag(TKvTiffPhotometric p) {
  return p == tpCIELab ? 8u : uint32_t(p);
}

// The TIFF parameter group (Params.Tiff): what the last read found, and how to write.
struct TKvTiffParams {
  TKvTiffCompression Compression = tcNone;  // read / to write
  TKvTiffPhotometric Photometric = tpRGB;   // read / to write
  int32_t PlanarConfig = 1;                 // read only (pages are always written chunky)
  int32_t ImageIndex = 0;         // page to read; on write, the insertion point in insert mode
  int32_t ImageCount = 0;         // pages found by the last read
  int32_t SubIfdIndex = -1;       // >= 0: read that SubIFDs entry of the page instead of the page
  int32_t SingleTile = -1;        // >= 0: read only that tile; width and height become the tile's
  int32_t Orientation = 1;        // Orientation tag read
  bool ApplyOrientation = false;  // after reading, turn the bitmap as Orientation says
  int32_t FillOrder = 1;          // read / written with the CCITT compressions
  int32_t XPos = 0, YPos = 0;     // XPosition / YPosition in whole units
  std::string DocumentName, ImageDescription, PageName;  // tags 269, 270, 285
  // The two values of tag 297; -1 when the source had no such tag (nothing is then written).
  int32_t PageNumber = -1, PageCount = -1;
  bool LittleEndian = true;    // byte order of the file read
  int32_t JpegQuality = 80;    // JPEG-compressed pages
  int32_t JpegColorSpace = 2;  // 0 RGB, 1 gray, 2 YCbCr, 3 CMYK, 4 YCbCrK (written as RGB)
  int32_t ZipLevel = 1;        // Deflate effort: 0 fastest, 1 normal, 2 best
  // Read: the page is one 8-bit gray sample held as kv8g through IsNativeGray instead of its
  // kv24RGB expansion. Written strips then hold as many rows as they would for that expansion,
  // so that the file written does not depend on how the page was held.
  bool GrayHeldNarrow = false;
  // LZW coders for this record; empty takes the library-wide slot (gKvTiffLzwDecoder /
  // gKvTiffLzwEncoder). With both empty LZW pages cannot be read and LZW saves fall back to no
  // compression.
  TKvTiffLzwDecoder LzwDecoder = nullptr;
  TKvTiffLzwEncoder LzwEncoder = nullptr;
  // The descriptive tags a scanner writes (271, 272, 305, 306, 315), carried from the page read
  // to the page written; empty when absent.
  std::string Make, Model, Software, DateTime, Artist;

  // The coder in force: this record's, else the library-wide one.
  TKvTiffLzwDecoder EffectiveLzwDecoder() const {
    return LzwDecoder != nullptr ? LzwDecoder : gKvTiffLzwDecoder;
  }
  TKvTiffLzwEncoder EffectiveLzwEncoder() const {
    return LzwEncoder != nullptr ? LzwEncoder : gKvTiffLzwEncoder;
  }
  // Forgets the descriptive text of the last file (every load starts with it).
  void ClearDescriptiveTags() {
    DocumentName.clear();
    ImageDescription.clear();
    PageName.clear();
    Make.clear();
    Model.clear();
    Software.clear();
    DateTime.clear();
    Artist.clear();
    PageNumber = -1;
    PageCount = -1;
  }
};
