// The TIFF codec of the format table: reader, content probe, and the EXIF block reader that the
// JPEG codec uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/codecs/jpeg/kvjpeg.h"
#include "io/kvcodec.h"

struct TKvIOParams;

// The file loader's entry: page Params.Tiff.ImageIndex, page count into ImageCount.
void ReadTiffFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                  TKvProgressRec& progress);

// Whether the stream holds a TIFF file (a header and a first directory with a size); the stream
// position is restored.
bool ProbeTiff(TKvStream& stream);

// The data of a JPEG file's APP1 "Exif" segment ("Exif", two zero bytes, a TIFF structure) into
// Params.Exif: the tags of its first directory, and the thumbnail of its second. False when the
// block is not EXIF or cannot be read (the group then stays as it was). The JPEG codec's slot
// gKvJpegExifReader.
bool ReadExifBlock(const uint8_t* data, size_t size, TKvIOParams& params, TKvExifSummary& summary);

// The format table's entry. The writer side is filled in by the TIFF writer.
TKvCodec KvTiffCodec();
