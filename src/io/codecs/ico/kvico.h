// The icon and cursor codec: a directory of device-independent bitmaps (colour rows and a 1-bit
// mask) or PNG images, one of which is loaded; the writer stores several sizes and depths of
// the page. Cursors are read only.
#pragma once

class TKvBitmap;
class TKvStream;
struct TKvCodec;
struct TKvIOParams;
struct TKvProgressRec;

// Reads the entry Params.Ico.ImageIndex of an icon (a file starting with "BM" is read as a
// plain bitmap). The mask or the alpha bytes become the alpha plane.
void ReadIco(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress);
// Reads the entry Params.Cur.ImageIndex of a cursor, with its hotspot.
void ReadCur(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress);
// Writes one icon image per size of Params.Ico.Sizes (up to the first of width 0), each at the
// depth of Params.Ico.BitCounts.
void WriteIco(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// Directory tests (type 1 icons, type 2 cursors); the position is restored.
bool ProbeIco(TKvStream& stream);
bool ProbeCur(TKvStream& stream);

// The format table's entries.
TKvCodec KvIcoCodec();
TKvCodec KvCurCodec();
