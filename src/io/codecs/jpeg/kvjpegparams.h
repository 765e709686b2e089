// The JPEG parameter group (Params.Jpeg) and the segments it keeps.
#pragma once

#include <cstdint>
#include <vector>

// One kept segment: its marker code (0xE0..0xEF for APP0..APP15, 0xFE for COM) and its data
// without marker and length.
struct TKvMarker {
  uint8_t Code = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const TKvMarker&, const TKvMarker&) = default;
};
using TKvMarkerList = std::vector<TKvMarker>;

// The JPEG parameter group (Params.Jpeg).
struct TKvJpegParams {
  int32_t Quality = 80;         // write quality 1..100 (the library's quality scaling)
  uint8_t DctMethod = 0;        // 0 accurate integer, 1 fast integer, 2 floating point
  bool FancyUpsampling = true;  // on read, chroma smoothed between samples; false: repeated
  uint8_t Sampling = 1;         // luminance sampling on YCbCr write: 0 2x1, 1 2x2, 2 1x1
  bool Optimize = false;        // optimised Huffman tables on write
  int32_t Smoothing = 0;        // the library's smoothing factor on write, 0..100
  bool Progressive = false;     // write progressive; set on read from the file
  int32_t SourceQuality =
      0;                   // the quality the last file read was most likely written with; 0 unknown
  uint8_t Scale = 1;       // read scaling: 0 automatic, 1 full, 2 1/2, 3 1/4, 4 1/8
  int32_t ScaleUsed = 1;   // denominator used by the last read (1, 2, 4 or 8)
  uint8_t ColorSpace = 2;  // 0 RGB, 1 gray, 2 YCbCr, 3 CMYK, 4 YCCK (read from file, used on write)
  bool ApplyExifOrientation = false;  // on read, turn the image as the EXIF orientation says
  bool PreferExifThumbnail = false;   // on read, deliver the EXIF thumbnail when there is one
  TKvMarkerList Markers;              // APPn and COM segments kept on read, written back on write
  int32_t WarningTotal = 0;           // warnings the library reported during the last read
  int32_t WarningCode = 0;            // code of the last of them
};
