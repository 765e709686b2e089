// Windows metafiles (WMF) and enhanced metafiles (EMF): read by rendering them into a kv24RGB
// raster; there is no writer (a metafile is saved as JPEG by the save rules of the format table).
//
// The records are played by outside engines (io/codecs/metafile/kvmetafileengines.h); this
// reader checks the file (kvmetafileheader.h), sizes the drawing, paints the background, and
// derives transparency by drawing a second time onto a key colour.
//
// Size: a metafile's own size is its recorded box (placeable WMF header, EMF frame) in pixels at
// one fixed resolution, kKvMetafileDpi, which the load reports as the image's resolution: the
// output is the same on every machine, whatever the screen. A WMF without placeable header is
// measured by the engine over its records at that resolution. A caller may ask for another
// size (ImportMetafile); the larger side never exceeds kKvMetafileMaxSide.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/kvbitmap.h"
#include "io/codecs/metafile/kvmetafileheader.h"
#include "io/kvfiletype.h"

struct TKvCodec;
class TKvStream;
struct TKvIOParams;
struct TKvProgressRec;

// The resolution a metafile's own size is taken at and reported with (dots per inch): that of a
// standard desktop screen, at which the drawings were laid out and at which they keep the size
// their authors saw.
constexpr int32_t kKvMetafileDpi = 96;
// The larger side of a rendered metafile at the most (pixels).
constexpr int32_t kKvMetafileMaxSide = 8000;
// The colour of the transparency pass (red 3, green 2, blue 1): a pixel that still has it after
// the drawing was left empty by it.
constexpr TColor kKvMetafileKeyColour = 0x010203;
// The largest metafile file read (bytes): beyond what any drawing of kKvMetafileMaxSide needs,
// and a bound on what the engines are handed.
constexpr int64_t kKvMetafileMaxFileBytes = int64_t(64) << 20;

// A loaded metafile: its checked records, its kind and the size it is drawn at.
class TKvMetafile {
 public:
  // Checks and converts `file`; false, with a one-line `reason`, for a file that is no
  // metafile or that the engine refuses. The size is then the metafile's own.
  bool LoadFromBytes(std::span<const uint8_t> file, std::string& reason);
  bool Enhanced() const { return kind_ == kvmetafile::TKvMetafileKind::Emf; }
  TKvFileType FileType() const { return Enhanced() ? kvftEMF : kvftWMF; }
  // The size in pixels the drawing is rendered at; 0 when the metafile records none.
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  void SetWidth(int32_t width) { width_ = width; }
  void SetHeight(int32_t height) { height_ = height; }
  // Fills `target` (kv24RGB, allocated) with `background` and draws the metafile stretched
  // over it; false, with a reason, when the drawing cannot be made.
  bool Draw(TColor background, TKvBitmap& target, std::string& reason) const;

 private:
  kvmetafile::TKvMetafileKind kind_ = kvmetafile::TKvMetafileKind::Wmf;
  std::string svg_;           // an EMF's drawing as the converter gave it
  std::vector<uint8_t> wmf_;  // a WMF's checked records, drawn anew at each size
  int32_t unitsPerInch_ = 0;  // of a placeable WMF's box
  bool hasFrame_ = false;
  double frame_[4] = {};  // the part of the drawing the picture shows
  int32_t width_ = 0, height_ = 0;
};

// Renders `metafile` into `image`. width and height both >= 0: that size; only the width
// negative: the width from the height, keeping the metafile's aspect (integer arithmetic); only
// the height negative: the height from the width; both negative: the metafile's own size;
// either 0: nothing happens. The larger side is then limited to kKvMetafileMaxSide, the other
// scaled by the same ratio. The picture is drawn on `background`; with transparency, a second
// drawing on kKvMetafileKeyColour gives the alpha plane (0 where the key colour is left, 255
// elsewhere). Sets FileType, BitsPerSample 8, SamplesPerPixel 3, Width, Height, the stored size
// (the metafile's own), the resolution (kKvMetafileDpi at the own size, scaled with the
// rendered size) and frees the colour map. Failures go through progress.Fail.
void ImportMetafile(TKvMetafile& metafile, TKvBitmap& image, TKvIOParams& params, TColor background,
                    int32_t width, int32_t height, bool withTransparency, TKvProgressRec& progress);

// Reads a metafile from `stream` and renders it with ImportMetafile.
void LoadMetafile(TKvStream& stream, TKvBitmap& image, TKvIOParams& params, TColor background,
                  int32_t width, int32_t height, bool withTransparency, TKvProgressRec& progress);

// The format table's entry of both kinds: a reader that tells them apart by content and renders
// at the own size with transparency on the progress record's background; no writer.
TKvCodec KvMetafileCodec();
