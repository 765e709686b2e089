// The Targa codec: colour-mapped, true-colour and gray images, raw and run-length encoded, any
// origin, with the version 2 footer and extension area (author, job, date, key colour, aspect
// ratio, gamma).
#pragma once

class TKvBitmap;
class TKvStream;
struct TKvCodec;
struct TKvIOParams;
struct TKvProgressRec;

// Reads a Targa file; an alpha channel with any value below 255 becomes the alpha plane. Bad
// input sets *progress.Aborting with the reason.
void ReadTga(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress);

// Writes a top-down Targa file with extension area and footer: depth 1, 4, 8, 24 or 32 (32 when
// the image has a transparent alpha plane) as Params.Tga and the file layout ask.
void WriteTga(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// The content test: a plausible header, and not a PNM file. The position is restored.
bool IsTga(TKvStream& stream);

// The format table's entry.
TKvCodec KvTgaCodec();
