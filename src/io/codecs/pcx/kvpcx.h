// The PCX codec (PaintBrush images of 1, 2, 4 and 8 bits in one plane, 1 bit in four planes and
// 8 bits in three) and the DCX codec (a table of up to 1023 page offsets in front of complete
// PCX images).
#pragma once

#include <cstdint>

class TKvBitmap;
class TKvStream;
struct TKvCodec;
struct TKvIOParams;
struct TKvProgressRec;

// Reads the PCX image at the stream's position, which occupies `dataSize` bytes (the rest of
// the file for a PCX file, the page for a DCX page).
void ReadPcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool paramsOnly,
             TKvProgressRec& progress, int64_t dataSize);
// Writes a PCX image: 1 bit (Params.BitsPerSample 1), else 4, 8 or 24 bits by BitsPerSample x
// SamplesPerPixel; RLE unless Params.Pcx.Compression is 0.
void WritePcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// True when the stream starts with the DCX magic and every page offset lies inside it; the
// position is left where it was.
bool IsDcx(TKvStream& stream);
// Reads page Params.Dcx.ImageIndex (clamped to the pages there are, and set back through
// Params.SetImageIndex); Params.ImageCount becomes the page count.
void ReadDcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool paramsOnly,
             TKvProgressRec& progress);
// Writes a one-page DCX file, or with Params.InsertPage, inserts the page into the DCX file the
// stream holds (readable and writable, positioned anywhere) at Params.Dcx.ImageIndex, appending
// it when the index is beyond the last page; the page table is rewritten and the file is never
// shorter than before.
void WriteDcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// The format table's entries.
void ReadPcxFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                 TKvProgressRec& progress);
bool ProbePcx(TKvStream& stream);
TKvCodec KvPcxCodec();
TKvCodec KvDcxCodec();
