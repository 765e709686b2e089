// The format table: one row per file format with its codec entry, the fixed save list, and the
// per-format parameter groups.
//
// This is the one place that names the formats and codecs. A new format adds, here, its
// parameter group to TKvFormatGroups (with, for a multi-page format, its page index and count
// in SetGroupImageIndex / SetGroupImageCount, and its metadata in ClearGroupMetadata), its codec
// entry to its row, and any library-wide slot it fills to KvInstallCodecSlots(); its reader and
// writer live in their own folder under io/codecs/ and are built by one kv_codec() line in
// io/CMakeLists.txt. Nothing else knows the list: KvInitLibrary() (io/kvlibrary.h) fills the
// table from these rows and installs the slots, once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/codecs/bmp/kvbmp.h"
#include "io/codecs/bmp/kvbmpparams.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/gif/kvgif.h"
#include "io/codecs/gif/kvgifparams.h"
#include "io/codecs/ico/kvico.h"
#include "io/codecs/ico/kvicoparams.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/jpeg/kvjpegparams.h"
#include "io/codecs/metafile/kvmetafile.h"
#include "io/codecs/pcx/kvpcx.h"
#include "io/codecs/pcx/kvpcxparams.h"
#include "io/codecs/png/kvpng.h"
#include "io/codecs/png/kvpngparams.h"
#include "io/codecs/pnm/kvpnm.h"
#include "io/codecs/pnm/kvpnmparams.h"
#include "io/codecs/psd/kvpsd.h"
#include "io/codecs/psd/kvpsdparams.h"
#include "io/codecs/tga/kvtga.h"
#include "io/codecs/tga/kvtgaparams.h"
#include "io/codecs/tiff/kvexifparams.h"
#include "io/codecs/tiff/kvtiff.h"
#include "io/codecs/tiff/kvtiffparams.h"
#include "io/codecs/tiff/kvtiffwriter.h"
#include "io/kvcodec.h"
#include "io/kvfiletype.h"

// The per-format parameter groups of TKvIOParams (Params.Pxm, Params.Bmp, ...).
struct TKvFormatGroups {
  TKvPxmParams Pxm;
  TKvBmpParams Bmp;
  TKvJpegParams Jpeg;
  TKvPngParams Png;
  TKvTgaParams Tga;
  TKvIcoParams Ico;
  TKvCurParams Cur;
  TKvPsdParams Psd;
  TKvGifParams Gif;
  TKvPcxParams Pcx;
  TKvDcxParams Dcx;
  TKvTiffParams Tiff;
  TKvExifParams Exif;

  // Clears what the groups keep of a file's metadata; every load starts with it.
  void ClearGroupMetadata() {
    Jpeg.Markers.clear();
    Gif.Comments.clear();
    Tiff.ClearDescriptiveTags();
    Exif.Clear();
  }
  // Pass the page index to load and the page count a load found to the groups that keep their
  // own (TKvIOParams::SetImageIndex / SetImageCount call them).
  void SetGroupImageIndex(int32_t index) {
    Tiff.ImageIndex = index;
    Ico.ImageIndex = index;
    Cur.ImageIndex = index;
    Gif.ImageIndex = index;
    Dcx.ImageIndex = index;
  }
  void SetGroupImageCount(int32_t count) {
    Tiff.ImageCount = count;
    Gif.ImageCount = count;
    Dcx.ImageCount = count;
  }
};

// One row of the format table.
struct TKvFileFormatInfo {
  TKvFileType FileType = kvftUnknown;
  std::string Description;
  std::string Extensions;  // upper-case, without dots, separated by ";"
  bool Internal = true;    // true for the built-in formats
  // Whether the format is readable / writable at all; a built-in format may allow both and still
  // lack a codec in this build (its Codec entries are then empty and the I/O component refuses
  // it); a format from outside brings its own entries.
  bool CanRead = false;
  bool CanWrite = false;
  TKvCodec Codec;
};

namespace kvformats {

constexpr bool kRead = true, kNoRead = false, kWrite = true, kNoWrite = false;

// A row whose format has no codec in this build.
inline TKvFileFormatInfo Row(TKvFileType type, const char* description, const char* extensions,
                             bool canRead, bool canWrite) {
  TKvFileFormatInfo info;
  info.FileType = type;
  info.Description = description;
  info.Extensions = extensions;
  info.CanRead = canRead;
  info.CanWrite = canWrite;
  info.Codec.FileType = type;
  return info;
}

// A row with its codec.
inline TKvFileFormatInfo Row(TKvFileType type, const char* description, const char* extensions,
                             bool canRead, bool canWrite, TKvCodec codec) {
  TKvFileFormatInfo info = Row(type, description, extensions, canRead, canWrite);
  codec.FileType = type;
  info.Codec = codec;
  return info;
}

}  // namespace kvformats

// The built-in rows, in lookup order: the first row listing an extension wins.
inline std::vector<TKvFileFormatInfo> KvBuiltinFormatRows() {
  using namespace kvformats;
  return {
      Row(kvftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", kRead, kWrite, KvTiffCodec()),
      Row(kvftGIF, "CompuServe Bitmap", "GIF", kRead, kWrite, KvGifCodec()),
      Row(kvftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", kRead, kWrite, KvJpegCodec()),
      Row(kvftPCX, "PaintBrush", "PCX", kRead, kWrite, KvPcxCodec()),
      Row(kvftBMP, "Windows Bitmap", "BMP;DIB;RLE", kRead, kWrite, KvBmpCodec()),
      Row(kvftICO, "Windows Icon", "ICO", kRead, kWrite, KvIcoCodec()),
      Row(kvftCUR, "Windows Cursor", "CUR", kRead, kNoWrite, KvCurCodec()),
      Row(kvftPNG, "Portable Network Graphics", "PNG", kRead, kWrite, KvPngCodec()),
      Row(kvftDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", kRead, kNoWrite),
      Row(kvftWMF, "Windows Metafile", "WMF", kRead, kNoWrite, KvMetafileCodec()),
      Row(kvftEMF, "Enhanced Windows Metafile", "EMF", kRead, kNoWrite, KvMetafileCodec()),
      Row(kvftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", kRead, kWrite, KvTgaCodec()),
      Row(kvftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", kRead, kWrite,
          KvPnmCodec()),
      Row(kvftWBMP, "Wireless Bitmap", "WBMP", kRead, kWrite),
      Row(kvftJP2, "JPEG2000", "JP2", kRead, kWrite),
      Row(kvftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", kRead, kWrite),
      Row(kvftPS, "PostScript Level 2", "PS;EPS", kNoRead, kWrite),
      Row(kvftPDF, "Adobe PDF", "PDF", kNoRead, kWrite),
      Row(kvftDCX, "Multipage PCX", "DCX", kRead, kWrite, KvDcxCodec()),
      Row(kvftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", kRead,
          kNoWrite),
      Row(kvftPSD, "Photoshop PSD", "PSD", kRead, kWrite, KvPsdCodec()),
      Row(kvftKVO, "Vectorial objects", "KVO", kRead, kWrite),
      Row(kvftLYR, "Layers", "LYR", kRead, kWrite),
      Row(kvftALL, "Layers and objects", "ALL", kRead, kWrite),
  };
}

// The library-wide codec slots (io/codecs/common/kvlzwslots.h), each set to its built-in
// coder. KvInitLibrary() calls it once, before anything runs; afterwards the slots are only read.
// The JPEG reader's EXIF slot (gKvJpegExifReader) takes the TIFF codec's EXIF block reader.
inline void KvInstallCodecSlots() {
  gKvTiffLzwDecoder = KvTiffLzwDecodeRow;
  gKvTiffLzwEncoder = KvTiffLzwEncodeRow;
  gKvGifLzwDecoder = KvGifLzwDecode;
  gKvGifLzwEncoder = KvGifLzwEncode;
  gKvJpegExifReader = ReadExifBlock;
  gKvJpegExifWriter = KvJpegExifBlock;
}

// The fixed save list: extensions and the format a save writes for them; the first entry that
// lists an extension wins, and it wins over the rows above.
struct TKvSaveEntry {
  const char* Extensions;  // ";"-separated, lower case, with dots
  TKvFileType FileType;
};
inline constexpr TKvSaveEntry kKvSaveList[] = {
    {".jpg;.jpeg;.jpe;.jif", kvftJPEG},
    {".jp2", kvftJP2},
    {".j2k;.jpc;.j2c", kvftJ2K},
    {".pcx", kvftPCX},
    {".dcx", kvftDCX},
    {".gif", kvftGIF},
    {".tif;.tiff;.fax;.g3f;.g3n", kvftTIFF},
    {".png", kvftPNG},
    {".bmp;.dib;.rle", kvftBMP},
    {".tga;.targa;.vda;.icb;.vst;.win", kvftTGA},
    {".pxm;.pbm;.pgm;.ppm", kvftPXM},
    {".ico", kvftICO},
    {".wbmp", kvftWBMP},
    {".ps;.eps", kvftPS},
    {".pdf", kvftPDF},
    {".psd", kvftPSD},
};
