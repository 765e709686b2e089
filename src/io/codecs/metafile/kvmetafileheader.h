// Checking a metafile before any engine sees it, and its own size.
//
// A Windows metafile (WMF) is an optional 22-byte placeable header (key 9AC6CDD7h, the drawing's
// box in metafile units and the units per inch), an 18-byte header (type 1 or 2, header size 9
// words, version, file size in words, object count, largest record in words, 0) and records of
// a 32-bit size in 16-bit words and a 16-bit function, up to the end record (size 3, function 0).
// An enhanced metafile (EMF) is a chain of records of a 32-bit type and a 32-bit size in bytes
// (a multiple of 4, at least 8), the first one the header (type 1, at least 88 bytes, " EMF" at
// offset 40, the bounds in device pixels at 8 and the frame in 0.01 mm at 24), the last the end
// record (type 14).
//
// The check walks every record: one that is shorter than its own fields or runs past the end of
// the file fails the file with a reason. The engines then get a copy whose header tells the
// truth about it: the file and largest-record sizes, the record count, and an end record where
// the file stopped without one after its last whole record, a WMF region record padded to a
// region's fixed fields, and an EMF's default window and viewport extents stated after its
// header. What follows the end record is dropped.
//
// Own size: a placeable WMF has its box and units per inch, an EMF its frame in 0.01 mm; both
// give a size in pixels at one fixed resolution (rounded to the nearest pixel, halves up). A
// WMF without placeable header has no size of its own; the engine measures its records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvmetafile {

enum class TKvMetafileKind { Wmf, Emf };

struct TKvMetafileCheck {
  bool Ok = false;
  TKvMetafileKind Kind = TKvMetafileKind::Wmf;
  // The records as the engines get them (see above).
  std::vector<uint8_t> Data;
  // Whether the file records its size (a placeable WMF, an EMF); Width and Height are then that
  // size in pixels at the resolution asked for, 0 when the file records an empty box.
  bool HasOwnSize = false;
  int64_t Width = 0, Height = 0;
  // The part of the drawing the picture shows, as the file records it: for a placeable WMF its
  // box in metafile units, for an EMF its frame in device pixels, counted from the top left of
  // the drawing's bounds (the converter's SVG coordinates). HasFrame is false when the file
  // records none that can be used (no placeable header; an EMF without device size).
  bool HasFrame = false;
  double FrameLeft = 0, FrameTop = 0, FrameRight = 0, FrameBottom = 0;
  int32_t UnitsPerInch = 0;  // of a placeable WMF's box
  std::string Reason;        // why the file is refused
};

// Checks `file` and measures it at `dpi` dots per inch (> 0).
TKvMetafileCheck CheckMetafile(std::span<const uint8_t> file, int32_t dpi);

// Pixels at `dpi` for `extent` units of which `unitsPerInch` make an inch, rounded to the
// nearest (halves up); the extent's sign is dropped. 0 when `unitsPerInch` is not positive.
int64_t UnitsToPixels(int64_t extent, int64_t unitsPerInch, int32_t dpi);

}  // namespace kvmetafile
