// PNG reading and writing on libpng.
//
// The reader asks the library for the transformations that bring every colour type and depth to
// kv1g, kv8g, kv16g, kv8p or kv24RGB rows (plus an alpha plane for alpha and tRNS); the writer
// picks gray, palette, RGB or RGB with alpha from SamplesPerPixel, BitsPerSample and the
// transparency mask. Library errors while reading set Aborting; while writing they raise
// EInvalidGraphic.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/codecs/png/kvpngparams.h"
#include "io/kverrors.h"

class TKvBitmap;
struct TKvCodec;
class TKvMask;
class TKvStream;
struct TKvIOParams;
struct TKvProgressRec;

// The format table's entry: reader, writer (which hands the image's alpha plane to WritePng as
// the transparency mask) and probe.
TKvCodec KvPngCodec();

// Reads 8 bytes, compares the first 4 with the PNG signature, steps back 8 bytes.
bool ProbePng(TKvStream& stream);

// Fills `bitmap` and `params`; format errors and short reads set *progress.Aborting.
void ReadPng(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress);

// Writes `bitmap`; `mask` (8-bit, may be null) carries the transparency of the alpha plane.
// Raises EInvalidGraphic("Error on creating PNG") when the library refuses; a short write sets
// *progress.Aborting.
void WritePng(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, const TKvMask* mask,
              TKvProgressRec& progress);
