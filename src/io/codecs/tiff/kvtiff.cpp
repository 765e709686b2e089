/*
 * Connects the TIFF reader and writer to the format table: a read entry that forwards to
 * kvtiff::ReadTiff, a content probe, and one codec record naming both sides.
 */
#include "io/codecs/tiff/kvtiff.h"

#include "io/codecs/tiff/kvtiffreader.h"
#include "io/codecs/tiff/kvtiffwriter.h"
#include "io/kvioparams.h"

void ReadTiffFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                  TKvProgressRec& progress) {
  int32_t pages = 0;
  kvtiff::ReadTiff(stream, bitmap, pages, false, false, false, previewOnly, progress, params);
}

bool ProbeTiff(TKvStream& stream) {
  return kvtiff::IsTiff(stream);
}

// Builds a fresh record on each call; its write side and WriterKeeps come from the TIFF writer's
// functions.
TKvCodec KvTiffCodec() {
  TKvCodec codec;
  codec.FileType = kvftTIFF;
  codec.Read = ReadTiffFile;
  codec.Probe = ProbeTiff;
  codec.Write = KvTiffWriteFile;
  codec.WriterKeeps = KvTiffWriterKeeps();
  codec.InsertsPages = true;
  return codec;
}
