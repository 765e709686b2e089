// The icon and cursor codec.
//
// Layout of a file: a 6-byte header (reserved 0, type 1 icon / 2 cursor, entry count), 16-byte
// directory entries (width and height bytes, 0 meaning 256; colour count; reserved; planes and
// bit count, which a cursor uses for its hotspot; data size; data offset), and per entry either
// a PNG file or a device-independent bitmap without file header: a 40-byte (or longer) info
// header whose height counts the colour rows and the mask rows, the palette for up to 8 bits, the
// colour rows and the 1-bit mask rows (set = transparent), bottom-up. Little-endian numbers.
//
// Reading: 1 bit -> kv1g (a transparent pixel shows the background, an inverting one its
// opposite); 4, 8, 16, 24 and 32 bits -> kv24RGB; PNG entries through the PNG reader. The mask
// (or the alpha bytes of 32-bit images) becomes the alpha plane unless it is all opaque. Every
// offset and size of the directory is checked against the file, and the page passes the size
// gate before it is allocated.
//
// Writing: one image per size of Params.Ico.Sizes, resampled from the page, at 1, 4, 8 (palette
// entry 0 black and reserved for transparency), 24 or 32 bits, each with its mask; the directory
// is written last.
#include "io/codecs/ico/kvico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "deskew/resample.h"
#include "image/kvquantize.h"
#include "io/codecs/bmp/kvbmp.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvdpi.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/common/kvtwocolour.h"
#include "io/codecs/common/kvwritecopy.h"
#include "io/codecs/png/kvpng.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"

namespace {

constexpr int kFileHeaderSize = 6;
constexpr int kEntrySize = 16;
constexpr int kInfoHeaderSize = 40;
constexpr uint16_t kTypeIcon = 1, kTypeCursor = 2;
// A width or height byte of 0 in the directory means this many pixels.
constexpr int kFullSide = 256;
// Info header sizes above this bound say the header is no bitmap header at all.
constexpr int kLongestInfoHeader = 1024;
// Headers whose sides reach this bound are not believed over the directory.
constexpr int kBelievableHeaderSide = 2048;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The probe reads at least the header and one entry and a byte.
constexpr int kProbeMinimum = 23;

int64_t ColourRowBytes(int64_t width, int bits) {
  return ((width * bits + 31) / 32) * 4;
}
int64_t MaskRowBytes(int64_t width) {
  return ((width + 31) / 32) * 4;
}

// Bits a pixel for a colour count (2 -> 1, 16 -> 4, 256 -> 8).
int BitsOfColourCount(int count) {
  int bits = 0;
  while (bits < 8 && (1 << bits) < count) ++bits;
  return bits;
}

int SideOf(uint8_t byte) {
  return byte == 0 ? kFullSide : byte;
}

struct TEntry {
  int Width = 0, Height = 0, ColourCount = 0;
  uint16_t Planes = 0, BitCount = 0;
  uint32_t Size = 0, Offset = 0;
};

TEntry ParseEntry(const uint8_t* e) {
  TEntry entry;
  entry.Width = SideOf(e[0]);
  entry.Height = SideOf(e[1]);
  entry.ColourCount = e[2];
  entry.Planes = KvLoadLe16(e + 4);
  entry.BitCount = KvLoadLe16(e + 6);
  entry.Size = KvLoadLe32(e + 8);
  entry.Offset = KvLoadLe32(e + 12);
  return entry;
}

class TIconReader {
 public:
  TIconReader(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress,
              bool cursor)
      : s_(s), bmp_(bmp), params_(params), progress_(progress), cursor_(cursor) {}

  void Run(bool previewOnly) {
    start_ = s_.Position();
    fileSize_ = s_.Size() - start_;
    uint8_t h[kFileHeaderSize];
    if (!s_.ReadExact(h, sizeof h)) return (void)Fail(kvreason::Truncated("header incomplete"));
    if (!cursor_ && h[0] == 'B' && h[1] == 'M') {
      // A plain bitmap under an icon's name.
      s_.Seek(start_);
      ReadBmpFile(s_, bmp_, params_, previewOnly, progress_);
      return;
    }
    const uint16_t type = KvLoadLe16(h + 2);
    if (KvLoadLe16(h) != 0 || (type != kTypeIcon && type != kTypeCursor))
      return (void)Fail(cursor_ ? "not a cursor file" : "not an icon file");
    const int count = KvLoadLe16(h + 4);
    if (count == 0) return (void)Fail("the file holds no images");
    if (!ReadDirectory(count)) return;
    const int index = cursor_ ? params_.Cur.ImageIndex : params_.Ico.ImageIndex;
    if (index < 0 || index >= count)
      return (void)Fail("image index " + std::to_string(index) + " out of range (" +
                        std::to_string(count) + " images)");
    entry_ = ParseEntry(directory_.data() + size_t(index) * kEntrySize);
    if (cursor_) {
      params_.Cur.HotSpotX = entry_.Planes;
      params_.Cur.HotSpotY = entry_.BitCount;
    }
    if (!LocateData()) return;
    if (IsPng()) return ReadPngEntry(previewOnly);
    if (!ReadInfoHeader() || !ReadPalette() || previewOnly) return;
    if (!Allocate()) return;
    DecodeRows();
    AttachMask();
  }

 private:
  bool Fail(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  bool ReadDirectory(int count) {
    directory_.resize(size_t(count) * kEntrySize);
    if (int64_t(directory_.size()) > s_.Remaining() ||
        !s_.ReadExact(directory_.data(), directory_.size()))
      return Fail(
          kvreason::Truncated("directory of " + std::to_string(count) + " entries incomplete"));
    if (cursor_) return true;
    TKvIcoParams& ico = params_.Ico;
    ico.Sizes.fill({});
    ico.BitCounts.fill(0);
    for (int i = 0; i < std::min(count, kKvIcoMaxSizes); ++i) {
      const TEntry e = ParseEntry(directory_.data() + size_t(i) * kEntrySize);
      ico.Sizes[size_t(i)] = {e.Width, e.Height};
      ico.BitCounts[size_t(i)] = e.BitCount != 0      ? e.BitCount
                                 : e.ColourCount != 0 ? BitsOfColourCount(e.ColourCount)
                                                      : 24;
    }
    return true;
  }

  // The entry's bytes: from its offset for its declared size, within the file. A size too
  // small to hold even an info header is no size (some writers leave it 0 or put other numbers
  // there) and takes the rest of the file; a size that holds a header but not the rows is a
  // damaged entry.
  bool LocateData() {
    const int64_t offset = entry_.Offset;
    if (offset < kFileHeaderSize || offset >= fileSize_)
      return Fail("image data offset " + std::to_string(offset) + " beyond the end of the file");
    dataEnd_ = entry_.Size < kInfoHeaderSize ? fileSize_
                                             : std::min<int64_t>(fileSize_, offset + entry_.Size);
    return s_.Seek(start_ + offset) || Fail(kvreason::Truncated("image data missing"));
  }

  int64_t DataLeft() const { return dataEnd_ - (s_.Position() - start_); }

  bool IsPng() {
    uint8_t sig[sizeof kPngSignature] = {};
    const int64_t at = s_.Position();
    const bool png = DataLeft() >= int64_t(sizeof sig) && s_.ReadExact(sig, sizeof sig) &&
                     std::memcmp(sig, kPngSignature, sizeof sig) == 0;
    s_.Seek(at);
    return png;
  }

  // A PNG entry is a whole PNG file; the PNG reader takes it from a stream of its own bytes.
  void ReadPngEntry(bool previewOnly) {
    std::vector<uint8_t> bytes(static_cast<size_t>(DataLeft()));
    if (!s_.ReadExact(bytes.data(), bytes.size()))
      return (void)Fail(kvreason::Truncated("PNG image incomplete"));
    TKvMemoryStream png(bytes.data(), bytes.size());
    ReadPng(png, bmp_, params_, previewOnly, progress_);
  }

  bool ReadInfoHeader() {
    uint8_t h[kInfoHeaderSize];
    if (DataLeft() < kInfoHeaderSize || !s_.ReadExact(h, sizeof h))
      return Fail(kvreason::Truncated("bitmap header incomplete"));
    const uint32_t headerSize = KvLoadLe32(h);
    if (headerSize < kInfoHeaderSize || headerSize > kLongestInfoHeader)
      return Fail("invalid info header size " + std::to_string(headerSize));
    if (!s_.Skip(int64_t(headerSize) - kInfoHeaderSize) || DataLeft() < 0)
      return Fail(kvreason::Truncated("bitmap header incomplete"));
    const int32_t headerWidth = int32_t(KvLoadLe32(h + 4));
    const int32_t headerHeight = int32_t(KvLoadLe32(h + 8)) / 2;
    const uint16_t headerBits = KvLoadLe16(h + 14);
    const uint32_t compression = KvLoadLe32(h + 16);
    colorsUsed_ = KvLoadLe32(h + 32);
    const int32_t dpiX = KvRoundedDpiFromPixelsPerMetre(int32_t(KvLoadLe32(h + 24)));
    const int32_t dpiY = KvRoundedDpiFromPixelsPerMetre(int32_t(KvLoadLe32(h + 28)));
    params_.SetDpiX(dpiX < 1 ? kKvDefaultDpi : dpiX);
    params_.SetDpiY(dpiY < 1 ? kKvDefaultDpi : dpiY);

    const int fromCount = entry_.ColourCount != 0 ? BitsOfColourCount(entry_.ColourCount) : 0;
    bits_ = headerBits != 0                      ? headerBits
            : (!cursor_ && entry_.BitCount != 0) ? entry_.BitCount
                                                 : fromCount;
    if (bits_ == 0) return Fail("no usable bit count");
    if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 16 && bits_ != 24 && bits_ != 32)
      return Fail(kvreason::UnsupportedBitDepth(bits_));
    if (compression != 0) return Fail("unsupported compression " + std::to_string(compression));
    params_.BitsPerSample = bits_ <= 8 ? bits_ : 8;
    params_.SamplesPerPixel = cursor_ || bits_ <= 8 ? 1 : bits_ == 32 ? 4 : 3;

    // The directory gives the size; a believable header that says otherwise wins (the rows
    // follow the header).
    width_ = entry_.Width;
    height_ = entry_.Height;
    if ((headerWidth != width_ || headerHeight != height_) && headerWidth > 0 && headerHeight > 0 &&
        headerWidth < kBelievableHeaderSide && headerHeight < kBelievableHeaderSide) {
      width_ = headerWidth;
      height_ = headerHeight;
    }
    params_.Width = params_.StoredWidth = width_;
    params_.Height = params_.StoredHeight = height_;
    return true;
  }

  // The palette of up to 8 bits: the header's colours used when it names fewer than the depth
  // allows, else one entry per index. Deeper images have none.
  bool ReadPalette() {
    params_.FreeColorMap();
    if (bits_ > 8) return true;
    const uint32_t full = 1u << bits_;
    const uint32_t count = colorsUsed_ != 0 && colorsUsed_ < full ? colorsUsed_ : full;
    std::vector<uint8_t> raw(size_t(count) * 4);
    if (DataLeft() < int64_t(raw.size()) || !s_.ReadExact(raw.data(), raw.size()))
      return Fail(
          kvreason::Truncated("palette of " + std::to_string(count) + " colours incomplete"));
    std::vector<TKvRGB> map(count);
    for (size_t i = 0; i < count; ++i) map[i] = TKvRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
    params_.SetColorMap(std::move(map));
    return true;
  }

  bool Allocate() {
    const TKvPixFormat format = bits_ == 1 ? kv1g : kv24RGB;
    const int64_t colourRow = ColourRowBytes(width_, bits_);
    if (!kvgate::PassSizeGate(progress_, width_, height_, format,
                              kvgate::RowsInData(DataLeft(), 1.0, colourRow)))
      return false;
    if (!bmp_.AllocateImage(width_, height_, format))
      return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    mask_.Allocate(width_, height_, 8);
    mask_.Fill(255);
    return true;
  }

  TKvRGB PaletteColour(int index) const {
    return index < params_.ColorMapCount ? params_.ColorMap[size_t(index)] : TKvRGB{};
  }

  void DecodeRows() {
    const size_t colourRow = size_t(ColourRowBytes(width_, bits_));
    std::vector<uint8_t> colour(colourRow * size_t(height_));
    if (!s_.ReadExact(colour.data(), colour.size()))
      return (void)Fail(kvreason::Truncated("colour rows incomplete"));
    // In a 32-bit image the alpha bytes rule, unless every one is 0.
    bool alphaBytes = false;
    if (bits_ == 32)
      for (size_t i = 3; i < colour.size() && !alphaBytes; i += 4) alphaBytes = colour[i] != 0;
    // The mask rows: an entry that ends with its colour rows hides nothing, but one that ends
    // inside its mask has lost what it hides (unless the alpha bytes rule).
    const size_t maskRow = size_t(MaskRowBytes(width_));
    std::vector<uint8_t> mask;
    const int64_t left = DataLeft();
    if (left >= int64_t(maskRow) * height_) {
      mask.resize(maskRow * size_t(height_));
      if (!s_.ReadExact(mask.data(), mask.size()))
        return (void)Fail(kvreason::Truncated("mask rows incomplete"));
    } else if (left > 0 && !alphaBytes) {
      return (void)Fail(kvreason::Truncated("mask rows incomplete"));
    }
    auto masked = [&](int k, int x) {
      return !mask.empty() && (mask[size_t(k) * maskRow + size_t(x >> 3)] & (0x80 >> (x & 7))) != 0;
    };
    const TKvRGB background = cursor_ ? params_.Cur.Background : params_.Ico.Background;
    const bool whiteBackground = background == KvRGB(255, 255, 255);
    const bool invertBits = bits_ == 1 && params_.ColorMapCount >= 2 &&
                            KvGray(params_.ColorMap[0]) > KvGray(params_.ColorMap[1]);
    progress_.Begin(height_);
    for (int k = 0; k < height_; ++k) {
      if (progress_.IsAborting()) return;
      progress_.ReportChanged();
      ++progress_.Val;
      const int y = height_ - 1 - k;
      const uint8_t* src = colour.data() + size_t(k) * colourRow;
      uint8_t* row = bmp_.RowPtr(y);
      uint8_t* alpha = mask_.Row(y);
      if (bits_ == 1) {
        for (int x = 0; x < width_; ++x) {
          bool bit = ((src[x >> 3] & (0x80 >> (x & 7))) != 0) != invertBits;
          if (masked(k, x)) {
            alpha[x] = 0;
            bit = bit != whiteBackground;
          }
          FillBits(row, x, x, bit);
        }
        continue;
      }
      for (int x = 0; x < width_; ++x) {
        TKvRGB c;
        uint8_t a = masked(k, x) ? 0 : 255;
        switch (bits_) {
          case 4:
            c = PaletteColour((x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4));
            break;
          case 8:
            c = PaletteColour(src[x]);
            break;
          case 16: {
            const uint16_t v = KvLoadLe16(src + 2 * x);
            c = TKvRGB{uint8_t((v & 0x1F) << 3), uint8_t(((v >> 5) & 0x1F) << 3),
                       uint8_t(((v >> 10) & 0x1F) << 3)};
            break;
          }
          case 24:
            c = TKvRGB{src[3 * x], src[3 * x + 1], src[3 * x + 2]};
            break;
          default:
            c = TKvRGB{src[4 * x], src[4 * x + 1], src[4 * x + 2]};
            if (alphaBytes) a = src[4 * x + 3];
            break;
        }
        if (a == 0 && bits_ <= 8) c = background;
        std::memcpy(row + 3 * size_t(x), &c, 3);
        alpha[x] = a;
      }
    }
  }

  // The mask becomes the alpha plane unless it hides nothing.
  void AttachMask() {
    if (progress_.IsAborting()) return;
    bool opaque = true;
    for (int y = 0; y < height_ && opaque; ++y) {
      const uint8_t* m = mask_.Row(y);
      opaque = std::all_of(m, m + width_, [](uint8_t v) { return v == 255; });
    }
    if (opaque) return;
    TKvBitmap* plane = bmp_.TryAlphaPlane();
    if (plane == nullptr)
      return (void)Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    for (int y = 0; y < height_; ++y) std::memcpy(plane->RowPtr(y), mask_.Row(y), size_t(width_));
    plane->RecheckOpaque();
    bmp_.AlphaIsOpaque = plane->AlphaIsOpaque;
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  bool cursor_;
  int64_t start_ = 0, fileSize_ = 0, dataEnd_ = 0;
  std::vector<uint8_t> directory_;
  TEntry entry_;
  int bits_ = 0, width_ = 0, height_ = 0;
  uint32_t colorsUsed_ = 0;
  TKvMask mask_;
};

// --- Writer -----------------------------------------------------------------------------------

class TIconWriter {
 public:
  TIconWriter(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress)
      : s_(s), bmp_(bmp), params_(params), progress_(progress) {}

  void Run() {
    if (bmp_.IsEmpty()) return progress_.Fail(kvreason::kEmptyImage);
    int count = 0;
    while (count < kKvIcoMaxSizes && params_.Ico.Sizes[size_t(count)].Width > 0) ++count;
    if (count == 0) return progress_.Fail("no icon size to write");
    start_ = s_.Position();
    uint8_t header[kFileHeaderSize] = {};
    KvStoreLe16(header + 2, kTypeIcon);
    KvStoreLe16(header + 4, uint16_t(count));
    Put(header, sizeof header);
    std::vector<uint8_t> directory(size_t(count) * kEntrySize, 0);
    Put(directory.data(), directory.size());  // placeholder, written again at the end
    params_.FreeColorMap();
    if (bmp_.PixelFormat() != kv24RGB) params_.BitsPerSample = params_.SamplesPerPixel = 1;
    progress_.Begin(count);
    for (int i = 0; i < count; ++i) {
      if (progress_.IsAborting()) return;
      progress_.Report();
      ++progress_.Val;
      WriteImage(i, directory.data() + size_t(i) * kEntrySize);
    }
    if (progress_.IsAborting()) return;
    const int64_t end = s_.Position();
    if (!s_.Seek(start_ + kFileHeaderSize))
      return progress_.Fail("write error: the stream cannot seek back to the directory");
    Put(directory.data(), directory.size());
    s_.Seek(end);
  }

 private:
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting() && !s_.WriteExact(data, n)) progress_.Fail(kvreason::kWriteError);
  }

  bool CopyFailed(const TKvBitmap& copy, int w, int h) {
    progress_.Fail(kvreason::NoMemory(w, h, copy.AllocationError()));
    return false;
  }

  int DepthFor(int i) const {
    switch (params_.Ico.BitCounts[size_t(i)]) {
      case 1:
      case 4:
      case 8:
      case 32:
        return params_.Ico.BitCounts[size_t(i)];
      case 0:
        if (params_.SamplesPerPixel == 1)
          return params_.BitsPerSample == 1 ? 1 : params_.BitsPerSample == 4 ? 4 : 8;
        return params_.SamplesPerPixel == 4 ? 32 : 24;
      default:
        return 24;
    }
  }

  // The page at the entry's size: the page itself, or a resampled copy (nearest pixel for kv1g,
  // fast linear otherwise), alpha plane included.
  const TKvBitmap* Sized(int w, int h, TKvBitmap& copy) {
    if (bmp_.Width() == w && bmp_.Height() == h) return &bmp_;
    const bool bits = bmp_.PixelFormat() == kv1g;
    if (!copy.AllocateImage(w, h, bmp_.PixelFormat())) return CopyFailed(copy, w, h), nullptr;
    if (!ResampleImage(bmp_, copy, bits ? rfNone : rfFastLinear))
      return CopyFailed(copy, w, h), nullptr;
    return &copy;
  }

  void WriteImage(int i, uint8_t* entry) {
    // Directory entries hold each side in a byte (0 for 256).
    const int w = std::clamp(params_.Ico.Sizes[size_t(i)].Width, 1, kFullSide);
    const int h = std::clamp(params_.Ico.Sizes[size_t(i)].Height, 1, kFullSide);
    const int bits = DepthFor(i);
    TKvBitmap sizedCopy;
    const TKvBitmap* sized = Sized(w, h, sizedCopy);
    if (sized == nullptr) return;
    const TKvBitmap* alpha = sized->ExistingAlphaPlane();
    if (alpha != nullptr && (alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;

    const int64_t colourRow = ColourRowBytes(w, bits);
    const int64_t maskRow = MaskRowBytes(w);
    std::vector<uint8_t> palette, colour(size_t(colourRow * h), 0), mask(size_t(maskRow * h), 0);
    if (!FillColour(*sized, alpha, bits, palette, colour, size_t(colourRow))) return;
    // The mask: set where the page is not fully opaque.
    if (alpha != nullptr)
      for (int y = 0; y < h; ++y) {
        const uint8_t* a = alpha->RowPtr(y);
        uint8_t* m = mask.data() + size_t(h - 1 - y) * size_t(maskRow);
        for (int x = 0; x < w; ++x)
          if (a[x] != 255) m[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }

    uint8_t info[kInfoHeaderSize] = {};
    KvStoreLe32(info, kInfoHeaderSize);
    KvStoreLe32(info + 4, uint32_t(w));
    KvStoreLe32(info + 8, uint32_t(h * 2));
    KvStoreLe16(info + 12, 1);
    KvStoreLe16(info + 14, uint16_t(bits));
    KvStoreLe32(info + 20, uint32_t(colour.size() + mask.size()));
    KvStoreLe32(info + 24, uint32_t(KvRoundedPixelsPerMetreFromDpi(params_.DpiX())));
    KvStoreLe32(info + 28, uint32_t(KvRoundedPixelsPerMetreFromDpi(params_.DpiY())));
    const int64_t offset = s_.Position() - start_;
    Put(info, sizeof info);
    Put(palette.data(), palette.size());
    Put(colour.data(), colour.size());
    Put(mask.data(), mask.size());
    const int64_t size = s_.Position() - start_ - offset;

    entry[0] = uint8_t(w == kFullSide ? 0 : w);
    entry[1] = uint8_t(h == kFullSide ? 0 : h);
    if (bits <= 8) {
      entry[2] = uint8_t(std::min(1 << bits, 255));
    } else {
      KvStoreLe16(entry + 4, 1);
      KvStoreLe16(entry + 6, uint16_t(bits));
    }
    KvStoreLe32(entry + 8, uint32_t(size));
    KvStoreLe32(entry + 12, uint32_t(offset));
  }

  // The palette (4-byte entries) and the colour rows, bottom-up.
  bool FillColour(const TKvBitmap& sized, const TKvBitmap* alpha, int bits,
                  std::vector<uint8_t>& palette, std::vector<uint8_t>& colour, size_t rowBytes) {
    const int w = sized.Width(), h = sized.Height();
    auto out = [&](int y) { return colour.data() + size_t(h - 1 - y) * rowBytes; };
    if (bits == 1) {
      TKvBitmap bitsCopy;
      const TKvBitmap* b = &sized;
      if (sized.PixelFormat() != kv1g) {
        const std::optional<TKvTwoColours> two = KvFindTwoColours(sized);
        const bool made =
            two ? KvTwoColourCopy(sized, *two, bitsCopy) : KvCopyAs(sized, kv1g, bitsCopy);
        if (!made) return CopyFailed(bitsCopy, w, h);
        b = &bitsCopy;
      }
      palette = {0, 0, 0, 0, 255, 255, 255, 0};
      for (int y = 0; y < h; ++y) std::memcpy(out(y), b->RowPtr(y), size_t((w + 7) / 8));
      return true;
    }
    TKvBitmap rgbCopy;
    const TKvBitmap* rgb = &sized;
    if (sized.PixelFormat() != kv24RGB) {
      if (!KvCopyAs(sized, kv24RGB, rgbCopy)) return CopyFailed(rgbCopy, w, h);
      rgb = &rgbCopy;
    }
    if (bits == 24 || bits == 32) {
      for (int y = 0; y < h; ++y) {
        const uint8_t* p = rgb->RowPtr(y);
        uint8_t* o = out(y);
        if (bits == 24) {
          std::memcpy(o, p, size_t(w) * 3);
          continue;
        }
        const uint8_t* a = alpha != nullptr ? alpha->RowPtr(y) : nullptr;
        for (int x = 0; x < w; ++x) {
          std::memcpy(o + 4 * x, p + 3 * x, 3);
          o[4 * x + 3] = a != nullptr ? a[x] : 255;
        }
      }
      return true;
    }
    // 4 and 8 bits: entry 0 black for transparent pixels, the quantizer's colours after it.
    const int entries = 1 << bits;
    std::vector<TKvRGB> colours(size_t(entries - 1), TKvRGB{});
    TKvQuantizer quantizer(*rgb, entries - 1, std::span<TKvRGB>(colours));
    std::vector<TKvRGB> map(colours);
    map.push_back(TKvRGB{});
    params_.SetColorMap(std::move(map));
    palette.assign(size_t(entries) * 4, 0);
    for (size_t i = 0; i < colours.size(); ++i) {
      palette[4 * (i + 1)] = colours[i].Blue;
      palette[4 * (i + 1) + 1] = colours[i].Green;
      palette[4 * (i + 1) + 2] = colours[i].Red;
    }
    std::vector<uint8_t> idx(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      quantizer.IndexRow(reinterpret_cast<const TKvRGB*>(rgb->RowPtr(y)), w, idx.data());
      const uint8_t* a = alpha != nullptr ? alpha->RowPtr(y) : nullptr;
      uint8_t* o = out(y);
      for (int x = 0; x < w; ++x) {
        const int v = a != nullptr && a[x] != 255 ? 0 : std::min(idx[size_t(x)] + 1, entries - 1);
        if (bits == 8)
          o[x] = uint8_t(v);
        else
          o[x >> 1] |= uint8_t((x & 1) ? v : v << 4);
      }
    }
    return true;
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int64_t start_ = 0;
};

bool ProbeDirectory(TKvStream& stream, uint16_t type) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size() - start;
  bool ok = false;
  uint8_t h[kFileHeaderSize];
  if (size >= kProbeMinimum && stream.ReadExact(h, sizeof h) && KvLoadLe16(h) == 0 &&
      KvLoadLe16(h + 2) == type && KvLoadLe16(h + 4) > 0) {
    const int count = KvLoadLe16(h + 4);
    ok = true;
    for (int i = 0; i < count && ok; ++i) {
      uint8_t e[kEntrySize];
      const int64_t entryEnd = kFileHeaderSize + int64_t(i + 1) * kEntrySize;
      ok = stream.ReadExact(e, sizeof e) && e[3] == 0 && KvLoadLe32(e + 8) != 0 &&
           int64_t(KvLoadLe32(e + 12)) >= entryEnd;
    }
  }
  stream.Seek(start);
  return ok;
}

}  // namespace

void ReadIco(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress) {
  TIconReader(stream, bitmap, params, progress, false).Run(previewOnly);
}

void ReadCur(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress) {
  TIconReader(stream, bitmap, params, progress, true).Run(previewOnly);
}

void WriteIco(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TIconWriter(stream, bitmap, params, progress).Run();
}

bool ProbeIco(TKvStream& stream) {
  return ProbeDirectory(stream, kTypeIcon);
}

bool ProbeCur(TKvStream& stream) {
  return ProbeDirectory(stream, kTypeCursor);
}

TKvCodec KvIcoCodec() {
  TKvCodec codec;
  codec.FileType = kvftICO;
  codec.Read = ReadIco;
  codec.Write = WriteIco;
  codec.Probe = ProbeIco;
  return codec;
}

TKvCodec KvCurCodec() {
  TKvCodec codec;
  codec.FileType = kvftCUR;
  codec.Read = ReadCur;
  codec.Probe = ProbeCur;
  return codec;
}
