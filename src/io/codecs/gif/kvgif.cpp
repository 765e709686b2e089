// The GIF codec.
//
// Layout of a file: the signature ("GIF87a" or "GIF89a"), the logical screen descriptor (screen
// size, a packed byte with the global colour table's presence and size, the background index and
// the aspect byte), the global colour table, then blocks: extensions ("!", a label and data
// sub-blocks), images ("," a 9-byte descriptor, an optional local colour table and the LZW data
// in sub-blocks) and the trailer ";". Numbers are 16-bit little-endian; colours are red, green,
// blue triples, held here as TKvRGB.
//
// Reading: 1-bit images whose table is exactly black, white load as kv1g; others as kv24RGB, or
// as kv8p when the caller asks for the file's own pixel format. A transparent index gives an alpha
// mask. Indexes outside the colour table read as 0, so a background or transparent index
// outside it names no colour and is ignored.
#include "io/codecs/gif/kvgif.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "image/kvlimits.h"
#include "image/kvquantize.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/common/kvtwocolour.h"
#include "io/codecs/common/kvwritecopy.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"

namespace {

constexpr int kScreenDescriptorSize = 13;  // signature and logical screen descriptor
constexpr int kImageDescriptorSize = 9;    // after the ","
constexpr uint8_t kExtensionIntroducer = '!';
constexpr uint8_t kImageSeparator = ',';
constexpr uint8_t kTrailer = ';';
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kTablePresent = 0x80;
constexpr uint8_t kTableSizeBits = 0x07;
constexpr uint8_t kInterlacedBit = 0x40;
// A sub-block holds at most 255 bytes after its length byte.
constexpr size_t kMaxSubBlock = 255;
// File sizes are 16-bit numbers.
constexpr int64_t kMaxGifSize = 0xFFFF;
// Pixels one byte of LZW data can give at the most: a 12-bit code (1.5 bytes) names a string of
// up to 4095 pixels, and with deferred Clear codes a full table may repeat its longest string
// for ever. 4095 / 1.5 = 2730.
constexpr double kLzwMaxPixelsPerByte = 2730.0;
// Progress points of a read or write.
constexpr int kProgressDescriptor = 30;
constexpr int kProgressPixels = 70;
constexpr int kProgressDone = 100;

constexpr std::string_view kNotGif = "not a GIF file";

void Report(TKvProgressRec& progress, int percent) {
  if (progress.Handler) progress.Handler(progress.Sender, percent);
}

// The gray by which the two-colour rule ranks colours in this writer: each weighted channel
// rounded on its own (halves to even).
int ChannelRoundedGray(TKvRGB c) {
  auto part = [](int value, int weight) { return int(std::nearbyint(value * weight / 100.0)); };
  return part(c.Red, 21) + part(c.Green, 71) + part(c.Blue, 8);
}

// Skips data sub-blocks up to the terminator (or the end of the stream).
void SkipSubBlocks(TKvStream& s) {
  uint8_t length = 0;
  while (s.ReadByte(length) && length != 0)
    if (!s.Skip(std::min<int64_t>(length, s.Remaining()))) return;
}

// The bytes of data sub-blocks up to the terminator, joined.
std::string ReadSubBlockText(TKvStream& s) {
  std::string text;
  uint8_t length = 0;
  char block[kMaxSubBlock];
  while (s.ReadByte(length) && length != 0) {
    const size_t got = s.Read(block, length);
    text.append(block, got);
    if (got < length) break;
  }
  return text;
}

class TGifReader {
 public:
  TGifReader(TKvStream& stream, TKvBitmap& bitmap, TKvProgressRec& progress, TKvIOParams& params)
      : s_(stream), bmp_(bitmap), progress_(progress), params_(params) {}

  int32_t Run(bool ignoreTransparency, std::unique_ptr<TKvMask>* alphaOut, bool paramsOnly) {
    ignoreTransparency_ = ignoreTransparency;
    alphaOut_ = alphaOut;
    paramsOnly_ = paramsOnly;
    Report(progress_, 0);
    if (!ReadScreen()) return 0;
    if (s_.Remaining() <= 0) {
      Fail(kvreason::Truncated("no block after the header"));
      return 0;
    }
    const int32_t wanted = params_.Gif.ImageIndex;
    int32_t found = 0;
    while (!progress_.IsAborting()) {
      uint8_t block = kTrailer;
      if (!s_.ReadByte(block) || block == kTrailer) break;
      if (block == kExtensionIntroducer) {
        ReadExtension(found == wanted);
      } else if (block == kImageSeparator) {
        if (!ReadImage(found == wanted)) break;
        ++found;
      }
      // Any other byte is passed over.
    }
    params_.SetImageCount(found);
    if (!progress_.IsAborting()) Report(progress_, kProgressDone);
    return found;
  }

 private:
  struct TTable {
    std::vector<TKvRGB> Colours;
    int Bits = 0;  // the size field + 1; 0 when there is no table
  };

  bool Fail(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  bool ReadTable(uint8_t packed, TTable& table) {
    if ((packed & kTablePresent) == 0) return true;
    table.Bits = (packed & kTableSizeBits) + 1;
    const size_t count = size_t(1) << table.Bits;
    std::vector<uint8_t> raw(count * 3);
    if (!s_.ReadExact(raw.data(), raw.size()))
      return Fail(kvreason::Truncated("colour table incomplete"));
    table.Colours.resize(count);
    for (size_t i = 0; i < count; ++i)
      table.Colours[i] = KvRGB(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
    return true;
  }

  bool ReadScreen() {
    uint8_t h[kScreenDescriptorSize];
    const size_t got = s_.Read(h, sizeof h);
    if (got < 3 || std::memcmp(h, "GIF", 3) != 0) return Fail(kNotGif);
    if (got < sizeof h) return Fail(kvreason::Truncated("header incomplete"));
    TKvGifParams& g = params_.Gif;
    g.Version.assign(reinterpret_cast<const char*>(h), 6);
    g.ScreenWidth = KvLoadLe16(h + 6);
    g.ScreenHeight = KvLoadLe16(h + 8);
    g.AspectRatio = h[12];
    g.Comments.clear();
    params_.SetDpiX(kKvDefaultDpi);
    params_.SetDpiY(kKvDefaultDpi);
    params_.SamplesPerPixel = 1;
    if (!ReadTable(h[10], global_)) return false;
    const uint8_t background = h[11];
    // An index outside the table names no colour.
    g.BackgroundColor =
        background < global_.Colours.size() ? global_.Colours[background] : TKvRGB{};
    return true;
  }

  void ReadExtension(bool forWantedImage) {
    uint8_t label = 0;
    if (!s_.ReadByte(label)) return;
    if (label == kGraphicControlLabel && forWantedImage) {
      uint8_t size = 0, body[4] = {};
      if (!s_.ReadByte(size) || !s_.ReadExact(body, sizeof body)) return;
      gceFlags_ = body[0];
      delay_ = KvLoadLe16(body + 1);
      transparentIndex_ = body[3];
      // Whatever the block size said, the rest up to the terminator is skipped.
      SkipSubBlocks(s_);
      return;
    }
    if (label == kCommentLabel) {
      // The sub-blocks of one extension are one comment (a writer splits a long text over
      // several); it ends at its first zero byte.
      std::string text = ReadSubBlockText(s_);
      text.resize(std::strlen(text.c_str()));
      if (!text.empty()) params_.Gif.Comments.push_back(std::move(text));
      return;
    }
    SkipSubBlocks(s_);
  }

  // One image; false when the blocks cannot go on (a descriptor or table cut short).
  bool ReadImage(bool wanted) {
    uint8_t d[kImageDescriptorSize];
    if (!s_.ReadExact(d, sizeof d)) {
      if (wanted) Fail(kvreason::Truncated("image descriptor incomplete"));
      return false;
    }
    TTable local;
    if (!ReadTable(d[8], local)) return false;
    if (!wanted) {
      uint8_t codeSize = 0;
      s_.ReadByte(codeSize);
      SkipSubBlocks(s_);
      return true;
    }
    Report(progress_, kProgressDescriptor);
    if (progress_.IsAborting()) return false;
    const TTable& table = local.Bits > 0 ? local : global_;
    std::vector<TKvRGB> map = table.Colours;
    int bits = table.Bits;
    if (bits == 0) {
      // No table at all: the indexes read as grays.
      bits = 8;
      map.resize(256);
      for (int i = 0; i < 256; ++i) map[size_t(i)] = KvRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    TKvGifParams& g = params_.Gif;
    const int width = KvLoadLe16(d + 4), height = KvLoadLe16(d + 6);
    g.Left = KvLoadLe16(d);
    g.Top = KvLoadLe16(d + 2);
    params_.Width = params_.StoredWidth = width;
    params_.Height = params_.StoredHeight = height;
    g.Delay = delay_;
    // A transparent index outside the table is no pixel's index: it is ignored.
    g.Transparent = (gceFlags_ & 1) != 0 && transparentIndex_ < map.size();
    g.TransparentColor = g.Transparent ? map[transparentIndex_] : TKvRGB{};
    g.Interlaced = (d[8] & kInterlacedBit) != 0;
    g.DisposalMethod = (gceFlags_ >> 2) & 7;
    params_.BitsPerSample = bits;
    params_.SetColorMap(map);
    if (paramsOnly_) {
      uint8_t codeSize = 0;
      s_.ReadByte(codeSize);
      SkipSubBlocks(s_);
      return true;
    }
    return DecodePixels(width, height, g.Interlaced, map);
  }

  // Whether the image data (code size byte, sub-blocks) end with their terminator before the
  // end of the stream: data cut short would decode to made-up pixels. The position stays.
  bool DataComplete() {
    const int64_t start = s_.Position();
    bool complete = false;
    uint8_t length = 0;
    if (s_.Skip(1)) {
      while (s_.ReadByte(length)) {
        if (length == 0) {
          complete = true;
          break;
        }
        if (s_.Remaining() < length || !s_.Skip(length)) break;
      }
    }
    s_.Seek(start);
    return complete;
  }

  bool DecodePixels(int width, int height, bool interlaced, const std::vector<TKvRGB>& map) {
    const bool bilevel = map.size() == 2 && map[0] == KvRGB(0, 0, 0) &&
                         map[1] == KvRGB(255, 255, 255) && params_.BitsPerSample == 1;
    const bool native = !bilevel && params_.IsNativePixelFormat;
    const TKvPixFormat format = bilevel ? kv1g : (native ? kv8p : kv24RGB);
    const int64_t rows = kvgate::RowsInData(s_.Remaining(), kLzwMaxPixelsPerByte, width);
    // The index buffer (a byte a pixel) and the page both pass the gate.
    if (!kvgate::PassSizeGate(progress_, width, height, kv8p, rows) ||
        !kvgate::PassSizeGate(progress_, width, height, format, rows))
      return false;
    TKvGifLzwDecoder decode =
        params_.Gif.LzwDecoder != nullptr ? params_.Gif.LzwDecoder : gKvGifLzwDecoder;
    if (decode == nullptr) return Fail("no GIF LZW decoder");
    std::vector<uint8_t> pixels;
    try {
      pixels.resize(size_t(int64_t(width) * int64_t(height)));
    } catch (const std::bad_alloc&) {
      return Fail(kvreason::NoMemory(width, height));
    }
    const int64_t before = s_.Position();
    if (!DataComplete()) return Fail(kvreason::Truncated("image data incomplete"));
    if (!decode(s_, height, width, pixels, interlaced) || s_.Position() == before)
      return Fail("corrupt LZW data");
    Report(progress_, kProgressPixels);
    if (!bmp_.AllocateImage(width, height, format))
      return Fail(kvreason::NoMemory(width, height, bmp_.AllocationError()));
    const uint8_t last = uint8_t(map.size() - 1);
    for (uint8_t& p : pixels)
      if (p > last) p = 0;
    const bool transparent = params_.Gif.Transparent && !ignoreTransparency_;
    std::unique_ptr<TKvMask> alpha;
    bool anyTransparent = false;
    if (transparent) {
      alpha = std::make_unique<TKvMask>(width, height, 8);
      alpha->Fill(255);
    }
    if (native) {
      for (size_t i = 0; i < map.size(); ++i) bmp_.SetPaletteEntry(int(i), map[i]);
      bmp_.PaletteUsed = int(map.size());
    }
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = pixels.data() + size_t(y) * size_t(width);
      uint8_t* row = bmp_.RowPtr(y);
      switch (format) {
        case kv1g:
          std::memset(row, 0, size_t((width + 7) / 8));
          for (int x = 0; x < width; ++x)
            if (src[x] != 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case kv8p:
          std::memcpy(row, src, size_t(width));
          break;
        default:
          for (int x = 0; x < width; ++x) std::memcpy(row + 3 * size_t(x), &map[src[x]], 3);
          break;
      }
      if (alpha != nullptr) {
        uint8_t* a = alpha->Row(y);
        for (int x = 0; x < width; ++x) {
          if (src[x] == transparentIndex_) {
            a[x] = 0;
            anyTransparent = true;
          }
        }
      }
    }
    if (anyTransparent && alphaOut_ != nullptr) *alphaOut_ = std::move(alpha);
    return true;
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvProgressRec& progress_;
  TKvIOParams& params_;
  bool ignoreTransparency_ = false, paramsOnly_ = false;
  std::unique_ptr<TKvMask>* alphaOut_ = nullptr;
  TTable global_;
  uint8_t gceFlags_ = 0, transparentIndex_ = 0;
  int32_t delay_ = 0;
};

// --- Composition of an animation's images -------------------------------------------------------

// Installs `mask` as the bitmap's alpha plane.
bool InstallAlpha(TKvBitmap& bitmap, const TKvMask& mask, TKvProgressRec& progress) {
  TKvBitmap* plane = bitmap.TryAlphaPlane();
  if (plane == nullptr)
    return progress.Fail(
               kvreason::NoMemory(bitmap.Width(), bitmap.Height(), bitmap.AllocationError())),
           false;
  for (int y = 0; y < bitmap.Height(); ++y)
    std::memcpy(plane->RowPtr(y), mask.Row(y), size_t(bitmap.Width()));
  plane->RecheckOpaque();
  bitmap.AlphaIsOpaque = plane->AlphaIsOpaque;
  return true;
}

TColor AsColour(TKvRGB c) {
  return TColor(c.Red) | (TColor(c.Green) << 8) | (TColor(c.Blue) << 16);
}

// Composes image `wanted` over the images before it on a canvas of the logical screen's size:
// the previous image's rectangle is cleared to the background (alpha 0) when its disposal
// method is 2, then each image is drawn through its transparency.
class TGifComposer {
 public:
  TGifComposer(TKvStream& stream, TKvBitmap& bitmap, TKvProgressRec& progress, TKvIOParams& params)
      : s_(stream), bmp_(bitmap), progress_(progress), params_(params) {}

  void Run() {
    const int64_t start = s_.Position();
    const int32_t wanted = params_.Gif.ImageIndex;
    TKvBitmap canvas;
    TKvPixFormat imageFormat = kv24RGB;
    int previousDisposal = 0, prevX = 0, prevY = 0, prevW = 0, prevH = 0;
    int32_t count = 0;
    for (int32_t i = 0;; ++i) {
      if (!s_.Seek(start)) return progress_.Fail(kvreason::Truncated("cannot seek"));
      params_.Gif.ImageIndex = i;
      TKvBitmap image;
      std::unique_ptr<TKvMask> alpha;
      TKvProgressRec quiet = progress_;
      if (wanted >= 1) quiet.Handler = nullptr;
      count = TGifReader(s_, image, quiet, params_).Run(false, &alpha, false);
      if (progress_.IsAborting() || image.IsEmpty()) break;
      if (alpha != nullptr && !InstallAlpha(image, *alpha, progress_)) break;
      imageFormat = image.PixelFormat();
      if (count <= 1) {
        image.MoveContentTo(bmp_);
        break;
      }
      const TKvGifParams& g = params_.Gif;
      const int screenW = std::max(g.ScreenWidth, image.Width());
      const int screenH = std::max(g.ScreenHeight, image.Height());
      if (i > 0 && previousDisposal == 2 && !canvas.IsEmpty()) {
        canvas.FillRect(prevX, prevY, prevX + prevW - 1, prevY + prevH - 1,
                        double(AsColour(g.BackgroundColor)));
        if (TKvBitmap* a = canvas.TryAlphaPlane())
          a->FillRect(prevX, prevY, prevX + prevW - 1, prevY + prevH - 1, 0);
      }
      if (!PrepareCanvas(canvas, screenW, screenH)) break;
      Draw(image, canvas, g.Left, g.Top);
      previousDisposal = g.DisposalMethod;
      prevX = g.Left;
      prevY = g.Top;
      prevW = image.Width();
      prevH = image.Height();
      if (progress_.Handler && count > 0) progress_.Handler(progress_.Sender, i * 100 / count);
      if (i + 1 >= count || i >= wanted) {
        params_.Gif.DisposalMethod = 2;
        params_.Gif.Left = 0;
        params_.Gif.Top = 0;
        params_.Width = params_.StoredWidth = canvas.Width();
        params_.Height = params_.StoredHeight = canvas.Height();
        FinishCanvas(canvas, imageFormat);
        break;
      }
    }
    params_.Gif.ImageIndex = wanted;
  }

 private:
  // A canvas of the screen size, kv24RGB, filled with the background and alpha 0 when new;
  // enlarged to the screen when smaller. The screen size comes from the file, so the canvas
  // passes the size gate like a page: a byte of the file gives at most kLzwMaxPixelsPerByte
  // pixels.
  bool PrepareCanvas(TKvBitmap& canvas, int width, int height) {
    const TColor background = AsColour(params_.Gif.BackgroundColor);
    if (canvas.IsEmpty() || canvas.Width() < width || canvas.Height() < height) {
      const int w = std::max(width, canvas.Width()), h = std::max(height, canvas.Height());
      const int64_t rows = kvgate::RowsInData(s_.Size(), kLzwMaxPixelsPerByte, w);
      if (!kvgate::PassSizeGate(progress_, w, h, kv24RGB, rows)) return false;
    }
    if (canvas.IsEmpty()) {
      if (!canvas.AllocateImage(width, height, kv24RGB))
        return progress_.Fail(kvreason::NoMemory(width, height, canvas.AllocationError())), false;
      canvas.FillWith(double(background));
      TKvBitmap* a = canvas.TryAlphaPlane();
      if (a == nullptr)
        return progress_.Fail(kvreason::NoMemory(width, height, canvas.AllocationError())), false;
      a->FillWith(0);
      return true;
    }
    if (canvas.PixelFormat() != kv24RGB) canvas.ChangePixelFormat(kv24RGB);
    if (canvas.Width() < width || canvas.Height() < height)
      canvas.ResizeCanvas(std::max(width, canvas.Width()), std::max(height, canvas.Height()),
                          double(background), 255, 0, 0);
    return !canvas.IsEmpty();
  }

  // Draws `image` at (left, top) through its alpha plane (GIF transparency is all or nothing)
  // and keeps the larger alpha of the two on the canvas.
  static void Draw(const TKvBitmap& image, TKvBitmap& canvas, int left, int top) {
    const TKvBitmap* alpha = image.ExistingAlphaPlane();
    TKvBitmap* canvasAlpha = canvas.TryAlphaPlane();
    const int w = std::min(image.Width(), canvas.Width() - left);
    const int h = std::min(image.Height(), canvas.Height() - top);
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha != nullptr ? alpha->RowPtr(y) : nullptr;
      TKvRGB* dst = reinterpret_cast<TKvRGB*>(canvas.RowPtr(top + y)) + left;
      uint8_t* da = canvasAlpha != nullptr ? canvasAlpha->RowPtr(top + y) + left : nullptr;
      for (int x = 0; x < w; ++x) {
        const uint8_t av = a != nullptr ? a[x] : 255;
        if (av == 255) dst[x] = image.GetPixelRGB(x, y);
        if (da != nullptr) da[x] = std::max(da[x], av);
      }
    }
    if (canvasAlpha != nullptr) canvas.AlphaIsOpaque = false;
  }

  // The composed canvas becomes the loaded bitmap, in the image's own pixel format; an alpha
  // plane that hides nothing is dropped.
  void FinishCanvas(TKvBitmap& canvas, TKvPixFormat format) {
    if (TKvBitmap* a = canvas.TryAlphaPlane()) {
      a->RecheckOpaque();
      canvas.AlphaIsOpaque = a->AlphaIsOpaque;
      if (a->AlphaIsOpaque) canvas.DropAlphaPlane(false, 0);
    }
    if (format != kv24RGB) {
      std::unique_ptr<TKvBitmap> plane = canvas.DetachAlphaPlane();
      canvas.ChangePixelFormat(format);
      if (plane != nullptr) canvas.AttachAlphaPlane(std::move(plane));
    }
    canvas.MoveContentTo(bmp_);
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvProgressRec& progress_;
  TKvIOParams& params_;
};

// --- Writer -----------------------------------------------------------------------------------

class TGifWriter {
 public:
  TGifWriter(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress)
      : s_(stream), bmp_(bitmap), params_(params), progress_(progress) {}

  void Run() {
    Report(progress_, 0);
    if (bmp_.IsEmpty()) return progress_.Fail(kvreason::kEmptyImage);
    width_ = bmp_.Width();
    height_ = bmp_.Height();
    if (width_ > kMaxGifSize || height_ > kMaxGifSize)
      return progress_.Fail("image too large for GIF (" + KvPixelsText(width_, height_) + ")");
    bits_ = params_.BitsPerSample >= 1 && params_.BitsPerSample <= 8 ? params_.BitsPerSample : 8;
    colours_ = 1 << bits_;
    palette_.assign(size_t(colours_), TKvRGB{});
    indexes_.assign(size_t(width_) * size_t(height_), 0);
    if (!(bits_ == 1 ? IndexBilevel() : IndexColour())) return;
    Report(progress_, kProgressDescriptor);
    WriteHeader();
    WriteGraphicControl();
    WriteImage();
    WriteComments();
    Put(&kTrailer, 1);
    if (progress_.IsAborting()) return;
    params_.Gif.Version = "GIF89a";
    params_.SetColorMap(palette_);
    Report(progress_, kProgressDone);
  }

 private:
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting() && !s_.WriteExact(data, n)) progress_.Fail(kvreason::kWriteError);
  }
  void PutByte(uint8_t v) { Put(&v, 1); }
  void Put16(int32_t v) {
    uint8_t b[2];
    KvStoreLe16(b, uint16_t(std::clamp<int32_t>(v, 0, int32_t(kMaxGifSize))));
    Put(b, 2);
  }
  bool CopyFailed(const TKvBitmap& copy) {
    progress_.Fail(kvreason::NoMemory(width_, height_, copy.AllocationError()));
    return false;
  }

  // 1 bit: kv1g as it is (black, white); an image of exactly two colours keeps them (darker
  // first); anything else through the kv1g conversion.
  bool IndexBilevel() {
    palette_ = {KvRGB(0, 0, 0), KvRGB(255, 255, 255)};
    TKvBitmap copy;
    const TKvBitmap* bits = &bmp_;
    if (bmp_.PixelFormat() != kv1g) {
      TKvBitmap rgb;
      if (!KvCopyAs(bmp_, kv24RGB, rgb)) return CopyFailed(rgb);
      if (const auto two = KvFindTwoColours(rgb, ChannelRoundedGray)) {
        palette_ = {two->Dark, two->Light};
        if (!KvTwoColourCopy(rgb, *two, copy)) return CopyFailed(copy);
      } else if (!KvCopyAs(rgb, kv1g, copy)) {
        return CopyFailed(copy);
      }
      bits = &copy;
    }
    for (int y = 0; y < height_; ++y) {
      const uint8_t* row = bits->RowPtr(y);
      uint8_t* out = indexes_.data() + size_t(y) * size_t(width_);
      for (int x = 0; x < width_; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    backgroundIndex_ = Nearest(params_.Gif.BackgroundColor);
    transparentIndex_ = Nearest(params_.Gif.TransparentColor);
    transparent_ = params_.Gif.Transparent;
    return true;
  }

  // 2 to 8 bits: a kv8p image keeps its indexes and palette, others go through the quantizer;
  // with an alpha plane the last index is the transparent one.
  bool IndexColour() {
    const TKvBitmap* alpha = bmp_.ExistingAlphaPlane();
    if (alpha != nullptr && (alpha->Width() != width_ || alpha->Height() != height_))
      alpha = nullptr;
    const int imageColours = alpha != nullptr ? colours_ - 1 : colours_;
    const bool indexed = bmp_.PixelFormat() == kv8p;
    TKvBitmap rgbCopy;
    if (!indexed && bmp_.PixelFormat() != kv24RGB && !KvCopyAs(bmp_, kv24RGB, rgbCopy))
      return CopyFailed(rgbCopy);
    const TKvBitmap& src = indexed || bmp_.PixelFormat() == kv24RGB ? bmp_ : rgbCopy;
    TKvQuantizer quantizer(src, imageColours,
                           std::span<TKvRGB>(palette_.data(), size_t(imageColours)));
    for (int y = 0; y < height_; ++y) {
      const uint8_t* row = src.RowPtr(y);
      uint8_t* out = indexes_.data() + size_t(y) * size_t(width_);
      if (indexed) {
        for (int x = 0; x < width_; ++x) out[x] = uint8_t(std::min<int>(row[x], imageColours - 1));
      } else {
        quantizer.IndexRow(reinterpret_cast<const TKvRGB*>(row), width_, out);
      }
      if (alpha != nullptr) {
        const uint8_t* a = alpha->RowPtr(y);
        for (int x = 0; x < width_; ++x)
          if (a[x] != 255) out[x] = uint8_t(colours_ - 1);
      }
    }
    auto index = [&](TKvRGB c) {
      const int i = quantizer.ColorIndex(c);
      return i >= 0 && i < imageColours && palette_[size_t(i)] == c ? uint8_t(i) : Nearest(c);
    };
    backgroundIndex_ = index(params_.Gif.BackgroundColor);
    if (alpha != nullptr) {
      transparent_ = true;
      transparentIndex_ = uint8_t(colours_ - 1);
      params_.Gif.Transparent = true;
    } else {
      transparent_ = params_.Gif.Transparent;
      transparentIndex_ = index(params_.Gif.TransparentColor);
    }
    return true;
  }

  // The palette entry nearest to `c` (squared distance; the first of equals).
  uint8_t Nearest(TKvRGB c) const {
    int best = 0;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < palette_.size(); ++i) {
      const TKvRGB& p = palette_[i];
      const int dr = p.Red - c.Red, dg = p.Green - c.Green, db = p.Blue - c.Blue;
      const int64_t d = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
      if (d < bestDistance) {
        bestDistance = d;
        best = int(i);
      }
    }
    return uint8_t(best);
  }

  // The graphic control and comment extensions are always written, so the version is always
  // GIF89a, whatever the file loaded said.
  void WriteHeader() {
    const TKvGifParams& g = params_.Gif;
    screenWidth_ = std::min<int64_t>(kMaxGifSize, int64_t(std::max(0, g.Left)) + width_);
    screenHeight_ = std::min<int64_t>(kMaxGifSize, int64_t(std::max(0, g.Top)) + height_);
    Put("GIF89a", 6);
    Put16(int32_t(screenWidth_));
    Put16(int32_t(screenHeight_));
    PutByte(uint8_t(kTablePresent + (bits_ - 1) * 17));  // colour resolution and table size
    PutByte(backgroundIndex_);
    PutByte(0);
    std::vector<uint8_t> table;
    for (const TKvRGB& c : palette_) table.insert(table.end(), {c.Red, c.Green, c.Blue});
    Put(table.data(), table.size());
  }

  void WriteGraphicControl() {
    const TKvGifParams& g = params_.Gif;
    const uint8_t gce[] = {kExtensionIntroducer,
                           kGraphicControlLabel,
                           4,
                           uint8_t(((g.DisposalMethod & 7) << 2) | (transparent_ ? 1 : 0)),
                           uint8_t(g.Delay & 0xFF),
                           uint8_t((g.Delay >> 8) & 0xFF),
                           transparentIndex_,
                           0};
    Put(gce, sizeof gce);
  }

  void WriteImage() {
    const TKvGifParams& g = params_.Gif;
    PutByte(kImageSeparator);
    // The image stays on the screen: an offset that would push it off is dropped.
    Put16(g.Left + width_ <= screenWidth_ ? g.Left : 0);
    Put16(g.Top + height_ <= screenHeight_ ? g.Top : 0);
    Put16(width_);
    Put16(height_);
    PutByte(g.Interlaced ? kInterlacedBit : 0);
    Report(progress_, kProgressPixels);
    if (progress_.IsAborting()) return;
    TKvGifLzwEncoder encode = g.LzwEncoder != nullptr ? g.LzwEncoder : gKvGifLzwEncoder;
    if (encode == nullptr) return progress_.Fail("no GIF LZW encoder");
    if (!encode(s_, height_, width_, bits_, indexes_, g.Interlaced))
      progress_.Fail(kvreason::kWriteError);
  }

  // One comment extension a comment, in sub-blocks of up to 255 bytes; empty comments are left
  // out (an empty sub-block would be the terminator). Without any, one empty extension.
  void WriteComments() {
    bool written = false;
    for (const std::string& text : params_.Gif.Comments) {
      if (text.empty()) continue;
      PutByte(kExtensionIntroducer);
      PutByte(kCommentLabel);
      for (size_t at = 0; at < text.size(); at += kMaxSubBlock) {
        const size_t n = std::min(kMaxSubBlock, text.size() - at);
        PutByte(uint8_t(n));
        Put(text.data() + at, n);
      }
      PutByte(0);
      written = true;
    }
    if (!written) Put("\x21\xFE\x00", 3);
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int width_ = 0, height_ = 0, bits_ = 8, colours_ = 256;
  int64_t screenWidth_ = 0, screenHeight_ = 0;
  std::vector<TKvRGB> palette_;
  std::vector<uint8_t> indexes_;
  uint8_t backgroundIndex_ = 0, transparentIndex_ = 0;
  bool transparent_ = false;
};

}  // namespace

void ReadGif(TKvStream& stream, TKvBitmap& bitmap, int32_t& imageCount, bool ignoreTransparency,
             std::unique_ptr<TKvMask>* alphaOut, bool paramsOnly, TKvProgressRec& progress,
             TKvIOParams& params) {
  imageCount =
      TGifReader(stream, bitmap, progress, params).Run(ignoreTransparency, alphaOut, paramsOnly);
}

void WriteGif(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TGifWriter(stream, bitmap, params, progress).Run();
}

void ReadGifFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                 TKvProgressRec& progress) {
  if (previewOnly) {
    int32_t count = 0;
    ReadGif(stream, bitmap, count, false, nullptr, true, progress, params);
    return;
  }
  TGifComposer(stream, bitmap, progress, params).Run();
  if (!progress.IsAborting() && bitmap.IsEmpty()) {
    const int32_t count = params.Gif.ImageCount;
    progress.Fail(count == 0 ? std::string("no image in the file")
                             : "no image " + std::to_string(params.Gif.ImageIndex + 1) +
                                   " (the file holds " + std::to_string(count) + ")");
  }
}

bool ProbeGif(TKvStream& stream) {
  const int64_t start = stream.Position();
  char magic[3] = {};
  const bool ok = stream.ReadExact(magic, 3) && std::memcmp(magic, "GIF", 3) == 0;
  stream.Seek(start);
  return ok;
}

TKvCodec KvGifCodec() {
  TKvCodec codec;
  codec.FileType = kvftGIF;
  codec.Read = ReadGifFile;
  codec.Write = WriteGif;
  codec.Probe = ProbeGif;
  codec.WriterKeeps = kKvAllFormats;  // the writer indexes any format itself
  return codec;
}
