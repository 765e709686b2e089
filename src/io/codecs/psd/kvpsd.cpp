// The Photoshop document codec.
//
// Layout of a file: a 26-byte header ("8BPS", version 1, channels, height, width, depth, colour
// mode), then three sections each behind its 32-bit length (colour mode data: the 768-byte
// palette of indexed documents; image resources: "8BIM" blocks; layer and mask information),
// then the composite image: a compression word (0 raw, 1 PackBits) and every channel's rows in
// turn, PackBits rows behind a table of their byte counts. All numbers are big-endian.
//
// Reading: the composite. Bitmap mode -> kv1g (a set bit in the file is black); gray and
// duotone -> kv8g / kv16g; indexed -> kv8p; RGB -> kv24RGB / kvRGB48; CMYK -> kvCMYK; Lab ->
// kvCIELab; 32-bit float samples are taken to 8 bits. The channel after the colour channels is
// the alpha plane; an indexed document's transparency index gives one too, and so does the
// transparency of a document's only layer. Unless the caller keeps the file's pixel format,
// everything but kv1g ends as kv24RGB. Every section length, row count table and channel is
// checked against the bytes that exist before the page is allocated.
//
// Writing: the page as the only layer (its alpha plane as the layer's transparency) and as the
// composite, every channel PackBits-compressed; the resources for resolution, IPTC, colour
// profile, thumbnail, XMP and, for an indexed page with a transparent colour, the transparency
// index. Lengths are filled in once known, so the stream must seek back.
#include "io/codecs/psd/kvpsd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvpackbits.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"

namespace {

constexpr int kHeaderSize = 26;
constexpr int kMaxChannels = 56;
constexpr int kPaletteBytes = 768;
constexpr int kDefaultDpi = 96;
// PackBits turns 2 bytes into at most 128.
constexpr double kPackBitsMaxExpansion = 64.0;
// Resolution values are 16.16 fixed-point numbers.
constexpr double kFixedOne = 65536.0;
// Resource IDs.
enum : uint16_t {
  kResResolution = 1005,
  kResIptc = 1028,
  kResThumbnail = 1036,
  kResIcc = 1039,
  kResTransparency = 1047,
  kResXmp = 1060,
  kResExif = 1058,
};
// The thumbnail resource's header before its JPEG data.
constexpr int kThumbnailHeader = 28;
// Colour modes.
enum : int {
  kModeBitmap = 0,
  kModeGray = 1,
  kModeIndexed = 2,
  kModeRgb = 3,
  kModeCmyk = 4,
  kModeMultichannel = 7,
  kModeDuotone = 8,
  kModeLab = 9,
};
constexpr int16_t kTransparencyChannel = -1;
constexpr std::string_view kNoSeek = "write error: the stream cannot seek back to the lengths";

// --- Reader -----------------------------------------------------------------------------------

// Where the transparency channel of a document's only layer lies.
struct TLayerAlpha {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  int64_t DataAt = 0;  // the channel's compression word
  int64_t Length = 0;  // with the compression word
};

class TPsdReader {
 public:
  TPsdReader(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress)
      : s_(s), bmp_(bmp), params_(params), progress_(progress) {}

  void Run(bool previewOnly) {
    start_ = s_.Position();
    // A preview needs the header and the resources (the resolution) only.
    if (!ReadHeader() || !ReadColourModeData() || !ReadResources() || previewOnly ||
        !ReadLayerSection())
      return;
    if (thumbnailAsImage_) return ReadThumbnailImage();
    if (!CheckDecodable() || !ReadComposite()) return;
    if (layerAlpha_) ApplyLayerAlpha(*layerAlpha_);
    FinishFormat();
  }

 private:
  bool Fail(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  // A section's 32-bit length, which must fit in the file.
  bool SectionLength(const char* what, int64_t& length) {
    uint32_t n;
    if (!s_.ReadU32BE(n)) return Fail(kvreason::Truncated(std::string(what) + " missing"));
    if (int64_t(n) > s_.Remaining())
      return Fail(kvreason::Truncated(std::string(what) + " of " + std::to_string(n) +
                                      " bytes incomplete"));
    length = n;
    return true;
  }

  bool ReadHeader() {
    uint8_t h[kHeaderSize];
    if (!s_.ReadExact(h, sizeof h)) return Fail(kvreason::Truncated("header incomplete"));
    if (std::memcmp(h, "8BPS", 4) != 0) return Fail("not a Photoshop document");
    const uint16_t version = KvLoadBe16(h + 4);
    if (version != 1) return Fail("unsupported version " + std::to_string(version));
    channels_ = KvLoadBe16(h + 12);
    const uint32_t height = KvLoadBe32(h + 14), width = KvLoadBe32(h + 18);
    depth_ = KvLoadBe16(h + 22);
    mode_ = KvLoadBe16(h + 24);
    if (channels_ < 1 || channels_ > kMaxChannels)
      return Fail("invalid channel count " + std::to_string(channels_));
    if (depth_ < 1 || depth_ > 32) return Fail(kvreason::UnsupportedBitDepth(depth_));
    if (mode_ >= 10) return Fail("unsupported colour mode " + std::to_string(mode_));
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
      return Fail(KvInvalidSizeReason(width, height));
    width_ = int32_t(width);
    height_ = int32_t(height);
    params_.Width = params_.StoredWidth = width_;
    params_.Height = params_.StoredHeight = height_;
    params_.BitsPerSample = depth_;
    params_.SamplesPerPixel = channels_;
    params_.SetDpiX(kDefaultDpi);
    params_.SetDpiY(kDefaultDpi);
    params_.Psd.TransparentIndex = -1;
    params_.Psd.Thumbnail.clear();
    params_.Psd.Exif.clear();
    params_.FreeColorMap();
    return true;
  }

  bool ReadColourModeData() {
    int64_t length;
    if (!SectionLength("colour mode data", length)) return false;
    if (length == kPaletteBytes) {
      std::array<uint8_t, kPaletteBytes> raw;
      if (!s_.ReadExact(raw.data(), raw.size()))
        return Fail(kvreason::Truncated("palette incomplete"));
      std::vector<TKvRGB> map(256);
      for (int i = 0; i < 256; ++i)
        map[size_t(i)] = KvRGB(raw[size_t(i)], raw[size_t(256 + i)], raw[size_t(512 + i)]);
      params_.SetColorMap(std::move(map));
      return true;
    }
    return s_.Skip(length) || Fail(kvreason::Truncated("colour mode data incomplete"));
  }

  bool ReadResources() {
    int64_t length;
    if (!SectionLength("image resources", length)) return false;
    const int64_t begin = s_.Position(), end = begin + length;
    std::vector<uint8_t> data;
    while (s_.Position() < end) {
      if ((s_.Position() - begin) & 1) s_.Skip(1);
      uint8_t head[6];
      if (end - s_.Position() < int64_t(sizeof head) + 1 || !s_.ReadExact(head, sizeof head) ||
          std::memcmp(head, "8BIM", 4) != 0)
        break;
      const uint16_t id = KvLoadBe16(head + 4);
      uint8_t nameLength = 0;
      s_.ReadByte(nameLength);
      const int nameField = (nameLength + 2) & ~1;  // length byte and name, padded to even
      uint32_t size;
      if (!s_.Skip(nameField - 1) || !s_.ReadU32BE(size) || size == 0 ||
          int64_t(size) > end - s_.Position())
        break;
      data.resize(size);
      if (!s_.ReadExact(data.data(), data.size())) break;
      HandleResource(id, data);
      if (size & 1) s_.Skip(1);
    }
    return s_.Seek(end) || Fail(kvreason::Truncated("image resources incomplete"));
  }

  void HandleResource(uint16_t id, const std::vector<uint8_t>& data) {
    switch (id) {
      case kResResolution:
        if (data.size() >= 12) {
          params_.SetDpiX(int32_t(KvLoadBe32(data.data()) / kFixedOne));
          params_.SetDpiY(int32_t(KvLoadBe32(data.data() + 8) / kFixedOne));
        }
        break;
      case kResIptc:
        ReadIptc(data);
        break;
      case kResThumbnail:
        // Kept as it is and written back; decoding it into an EXIF thumbnail awaits the EXIF
        // parameter group. Asked to prefer the thumbnail, the reader gives it as the page.
        params_.Psd.Thumbnail = data;
        thumbnailAsImage_ = params_.Jpeg.PreferExifThumbnail && data.size() > kThumbnailHeader;
        break;
      case kResIcc:
        params_.InputICC.Data = data;
        break;
      case kResTransparency:
        if (data.size() >= 2) params_.Psd.TransparentIndex = KvLoadBe16(data.data());
        break;
      case kResXmp:
        params_.XmpText.assign(data.begin(), data.end());
        break;
      case kResExif:
        // Kept as it is and written back. Once a codec provides an EXIF reader (the TIFF
        // codec's directory walker, as the JPEG reader's slot gKvJpegExifReader takes it), this
        // is where it reads these bytes into the EXIF parameters.
        params_.Psd.Exif = data;
        break;
      default:
        break;
    }
  }

  // IPTC records: 0x1C, record, data set, 16-bit length, data.
  void ReadIptc(const std::vector<uint8_t>& d) {
    size_t i = 0;
    while (i + 5 <= d.size() && d[i] == 0x1C) {
      const size_t n = KvLoadBe16(d.data() + i + 3);
      if ((n & 0x8000) != 0 || i + 5 + n > d.size()) break;  // extended lengths are not kept
      TKvIPTCInfo info;
      info.Record = d[i + 1];
      info.DataSet = d[i + 2];
      info.Data.assign(d.begin() + std::ptrdiff_t(i + 5), d.begin() + std::ptrdiff_t(i + 5 + n));
      params_.IPTC.push_back(std::move(info));
      i += 5 + n;
    }
  }

  // The layer section: only a document of one layer is looked into, for its transparency; the
  // composite stands for the layers of any other.
  bool ReadLayerSection() {
    int64_t length;
    if (!SectionLength("layer and mask information", length)) return false;
    const int64_t end = s_.Position() + length;
    uint32_t infoLength;
    uint16_t rawCount;
    if (length >= 6 && s_.ReadU32BE(infoLength) && infoLength >= 2 &&
        int64_t(infoLength) <= length - 4 && s_.ReadU16BE(rawCount) &&
        std::abs(int16_t(rawCount)) == 1)
      FindLayerAlpha(s_.Position() - 2 + int64_t(infoLength));
    return s_.Seek(end) || Fail(kvreason::Truncated("layer and mask information incomplete"));
  }

  void FindLayerAlpha(int64_t infoEnd) {
    uint8_t r[18];
    if (!s_.ReadExact(r, sizeof r)) return;
    TLayerAlpha la;
    la.Top = int32_t(KvLoadBe32(r));
    la.Left = int32_t(KvLoadBe32(r + 4));
    la.Bottom = int32_t(KvLoadBe32(r + 8));
    la.Right = int32_t(KvLoadBe32(r + 12));
    const int count = KvLoadBe16(r + 16);
    if (count > kMaxChannels) return;
    int64_t before = 0, alphaLength = -1;
    for (int c = 0; c < count; ++c) {
      uint8_t e[6];
      if (!s_.ReadExact(e, sizeof e)) return;
      const int16_t id = int16_t(KvLoadBe16(e));
      const int64_t n = KvLoadBe32(e + 2);
      if (id == kTransparencyChannel && alphaLength < 0) {
        alphaLength = n;
      } else if (alphaLength < 0) {
        before += n;
      }
    }
    uint8_t blend[12];
    uint32_t extra;
    if (alphaLength < 2 || !s_.ReadExact(blend, sizeof blend) ||
        std::memcmp(blend, "8BIM", 4) != 0 || !s_.ReadU32BE(extra) || !s_.Skip(extra))
      return;
    la.DataAt = s_.Position() + before;
    la.Length = alphaLength;
    if (la.DataAt + la.Length > infoEnd) return;
    layerAlpha_ = la;
  }

  // Channels that make the picture, and whether one more is its alpha.
  int ColourChannels() const {
    switch (mode_) {
      case kModeRgb:
      case kModeLab:
        return 3;
      case kModeCmyk:
        return 4;
      default:
        return 1;
    }
  }

  bool CheckDecodable() {
    const bool known = mode_ == kModeBitmap ? depth_ == 1
                       : (mode_ == kModeGray || mode_ == kModeDuotone || mode_ == kModeRgb ||
                          mode_ == kModeCmyk || mode_ == kModeLab)
                           ? (depth_ == 8 || depth_ == 16 || depth_ == 32)
                       : mode_ == kModeIndexed ? depth_ == 8
                                               : false;
    if (!known)
      return Fail("unsupported colour mode " + std::to_string(mode_) + " at " +
                  std::to_string(depth_) + " bits");
    if (channels_ < ColourChannels())
      return Fail("too few channels (" + std::to_string(channels_) + ") for colour mode " +
                  std::to_string(mode_));
    if (mode_ == kModeIndexed && params_.ColorMapCount != 256)
      return Fail("indexed document without palette");
    return true;
  }

  TKvPixFormat TargetFormat() const {
    switch (mode_) {
      case kModeBitmap:
        return kv1g;
      case kModeIndexed:
        return kv8p;
      case kModeRgb:
        return depth_ == 16 ? kvRGB48 : kv24RGB;
      case kModeCmyk:
        return kvCMYK;
      case kModeLab:
        return kvCIELab;
      default:
        return depth_ == 16 ? kv16g : kv8g;
    }
  }

  int64_t RowBytes(int64_t width) const { return (width * depth_ + 7) / 8; }

  bool ReadComposite() {
    uint16_t compression;
    if (!s_.ReadU16BE(compression)) return Fail(kvreason::Truncated("image data missing"));
    if (compression > 1) return Fail("unsupported compression " + std::to_string(compression));
    rle_ = compression == 1;
    // The colour channels and the alpha after them; further channels are not read.
    const bool withAlpha = channels_ > ColourChannels() && mode_ != kModeBitmap;
    read_ = ColourChannels() + (withAlpha ? 1 : 0);
    const int64_t rowBytes = RowBytes(width_);
    if (rle_) {
      const int64_t tableBytes = int64_t(channels_) * height_ * 2;
      if (tableBytes > s_.Remaining())
        return Fail(kvreason::Truncated("row byte counts incomplete"));
      counts_.resize(size_t(tableBytes / 2));
      std::vector<uint8_t> raw(static_cast<size_t>(tableBytes));
      if (!s_.ReadExact(raw.data(), raw.size()))
        return Fail(kvreason::Truncated("row byte counts incomplete"));
      int64_t total = 0;
      for (size_t i = 0; i < counts_.size(); ++i) {
        counts_[i] = KvLoadBe16(raw.data() + 2 * i);
        if (int64_t(i) < int64_t(read_) * height_) total += counts_[i];
      }
      if (total > s_.Remaining()) return Fail(kvreason::Truncated("compressed rows incomplete"));
    }
    const int64_t rows =
        kvgate::RowsInData(s_.Remaining(), rle_ ? kPackBitsMaxExpansion : 1.0, rowBytes * read_);
    if (!kvgate::PassSizeGate(progress_, width_, height_, TargetFormat(), rows)) return false;
    if (!bmp_.AllocateImage(width_, height_, TargetFormat()))
      return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    if (mode_ == kModeIndexed) {
      for (int i = 0; i < 256; ++i) bmp_.SetPaletteEntry(i, params_.ColorMap[size_t(i)]);
      bmp_.PaletteUsed = 256;
    }
    if (withAlpha || (mode_ == kModeIndexed && params_.Psd.TransparentIndex >= 0)) {
      alpha_ = bmp_.TryAlphaPlane();
      if (alpha_ == nullptr)
        return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
      alpha_->AlphaIsOpaque = false;
    }
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes)), coded;
    progress_.Begin(int64_t(read_) * height_);
    for (int c = 0; c < read_; ++c) {
      for (int y = 0; y < height_; ++y) {
        if (progress_.IsAborting()) return false;
        progress_.ReportChanged();
        ++progress_.Val;
        if (!ReadRow(size_t(c) * size_t(height_) + size_t(y), row, coded))
          return Fail(
              kvreason::TruncatedAtRow(int64_t(c) * height_ + y + 1, int64_t(read_) * height_));
        StoreRow(c, y, row.data());
      }
    }
    if (mode_ == kModeIndexed && params_.Psd.TransparentIndex >= 0 && !withAlpha) {
      for (int y = 0; y < height_; ++y) {
        const uint8_t* p = bmp_.RowPtr(y);
        uint8_t* a = alpha_->RowPtr(y);
        for (int x = 0; x < width_; ++x) a[x] = p[x] == params_.Psd.TransparentIndex ? 0 : 255;
      }
    }
    return true;
  }

  bool ReadRow(size_t index, std::vector<uint8_t>& row, std::vector<uint8_t>& coded) {
    if (!rle_) return s_.ReadExact(row.data(), row.size());
    coded.resize(counts_[index]);
    if (!s_.ReadExact(coded.data(), coded.size())) return false;
    const TKvPackBitsResult r = KvPackBitsDecode(coded, row);
    // Packets that end early leave the rest of the row black (or clear).
    std::fill(row.begin() + std::ptrdiff_t(r.Produced), row.end(), 0);
    return true;
  }

  // A sample of the row as 8 bits: 16-bit samples by their high byte, 32-bit floats scaled
  // from 0..1.
  uint8_t Byte(const uint8_t* row, int x) const {
    if (depth_ == 8) return row[x];
    if (depth_ == 16) return row[2 * x];
    uint32_t bits = KvLoadBe32(row + 4 * x);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!(f > 0)) return 0;
    return f >= 1 ? 255 : uint8_t(std::lround(f * 255));
  }

  void StoreRow(int c, int y, const uint8_t* src) {
    if (c == ColourChannels()) {
      uint8_t* a = alpha_->RowPtr(y);
      for (int x = 0; x < width_; ++x) a[x] = Byte(src, x);
      return;
    }
    uint8_t* row = bmp_.RowPtr(y);
    switch (bmp_.PixelFormat()) {
      case kv1g:
        for (int i = 0; i < (width_ + 7) / 8; ++i) row[i] = uint8_t(~src[i]);
        return;
      case kv16g:
        for (int x = 0; x < width_; ++x) KvStoreLe16(row + 2 * x, KvLoadBe16(src + 2 * x));
        return;
      case kvRGB48: {
        auto* p = reinterpret_cast<TKvRGB48*>(row);
        for (int x = 0; x < width_; ++x) {
          const uint16_t v = KvLoadBe16(src + 2 * x);
          if (c == 0) p[x].Red = v;
          if (c == 1) p[x].Green = v;
          if (c == 2) p[x].Blue = v;
        }
        return;
      }
      case kv24RGB:
        for (int x = 0; x < width_; ++x) row[3 * x + 2 - c] = Byte(src, x);
        return;
      case kvCMYK:
        for (int x = 0; x < width_; ++x) row[4 * x + c] = Byte(src, x);
        return;
      case kvCIELab:
        for (int x = 0; x < width_; ++x)
          row[3 * x + c] = uint8_t(Byte(src, x) - (c == 0 ? 0 : 128));
        return;
      default:  // kv8g, kv8p
        for (int x = 0; x < width_; ++x) row[x] = Byte(src, x);
        return;
    }
  }

  // The transparency of a document's only layer becomes the page's alpha plane, at the layer's
  // place; outside the layer the page is transparent. A channel that cannot be read leaves the
  // page as it is.
  void ApplyLayerAlpha(const TLayerAlpha& la) {
    if (alpha_ != nullptr || depth_ == 1 || progress_.IsAborting()) return;
    const int64_t w = int64_t(la.Right) - la.Left, h = int64_t(la.Bottom) - la.Top;
    if (w <= 0 || h <= 0 || !KvCheckPageLimits(w, h, 8) || !s_.Seek(la.DataAt)) return;
    uint16_t compression;
    if (!s_.ReadU16BE(compression) || compression > 1) return;
    const int64_t rowBytes = RowBytes(w);
    const int64_t dataBytes = la.Length - 2;
    std::vector<uint16_t> counts;
    if (compression == 1) {
      if (h * 2 > dataBytes) return;
      counts.resize(size_t(h));
      for (auto& n : counts)
        if (!s_.ReadU16BE(n)) return;
    }
    const int64_t rows =
        kvgate::RowsInData(dataBytes, compression == 1 ? kPackBitsMaxExpansion : 1.0, rowBytes);
    if (rows < h) return;
    TKvBitmap* plane = bmp_.TryAlphaPlane();
    if (plane == nullptr) return;
    plane->FillWith(0);
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes)), coded;
    for (int64_t ly = 0; ly < h; ++ly) {
      bool ok;
      if (compression == 1) {
        coded.resize(counts[size_t(ly)]);
        ok = s_.ReadExact(coded.data(), coded.size());
        const TKvPackBitsResult r = KvPackBitsDecode(coded, row);
        std::fill(row.begin() + std::ptrdiff_t(r.Produced), row.end(), 0);
      } else {
        ok = s_.ReadExact(row.data(), row.size());
      }
      if (!ok) {
        bmp_.DropAlphaPlane(false, 0);
        return;
      }
      const int64_t y = la.Top + ly;
      if (y < 0 || y >= height_) continue;
      uint8_t* a = plane->RowPtr(int(y));
      for (int64_t lx = 0; lx < w; ++lx) {
        const int64_t x = la.Left + lx;
        if (x >= 0 && x < width_) a[x] = Byte(row.data(), int(lx));
      }
    }
    plane->RecheckOpaque();
    bmp_.AlphaIsOpaque = plane->AlphaIsOpaque;
    if (bmp_.AlphaIsOpaque) bmp_.DropAlphaPlane(false, 0);
  }

  void FinishFormat() {
    if (alpha_ != nullptr) {
      alpha_->RecheckOpaque();
      bmp_.AlphaIsOpaque = alpha_->AlphaIsOpaque;
      if (bmp_.AlphaIsOpaque) bmp_.DropAlphaPlane(false, 0);
    }
    // The colour profile is kept in the parameters; the conversion is the ordinary one.
    if (!params_.IsNativePixelFormat && bmp_.PixelFormat() != kv1g) {
      bmp_.ChangePixelFormat(kv24RGB);
      if (bmp_.PixelFormat() != kv24RGB)
        Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    }
  }

  void ReadThumbnailImage() {
    const std::vector<uint8_t> thumb = params_.Psd.Thumbnail;
    TKvMemoryStream jpeg(thumb.data() + kThumbnailHeader, thumb.size() - kThumbnailHeader);
    const TKvCodec codec = KvJpegCodec();
    codec.Read(jpeg, bmp_, params_, false, progress_);
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int64_t start_ = 0;
  int channels_ = 0, depth_ = 0, mode_ = 0, read_ = 0;
  int32_t width_ = 0, height_ = 0;
  bool rle_ = false, thumbnailAsImage_ = false;
  std::vector<uint16_t> counts_;
  std::optional<TLayerAlpha> layerAlpha_;
  TKvBitmap* alpha_ = nullptr;
};

// --- Writer -----------------------------------------------------------------------------------

struct TLayout {
  int Mode = 0, Depth = 8, Channels = 1;
};

std::optional<TLayout> LayoutOf(TKvPixFormat f) {
  switch (f) {
    case kv1g:
      return TLayout{kModeBitmap, 1, 1};
    case kv8p:
      return TLayout{kModeIndexed, 8, 1};
    case kv8g:
      return TLayout{kModeGray, 8, 1};
    case kv16g:
      return TLayout{kModeGray, 16, 1};
    case kv24RGB:
    case kv32RGB:
      return TLayout{kModeRgb, 8, 3};
    case kvCMYK:
      return TLayout{kModeCmyk, 8, 4};
    case kvRGB48:
      return TLayout{kModeRgb, 16, 3};
    case kvCIELab:
      return TLayout{kModeLab, 8, 3};
    default:
      return std::nullopt;
  }
}

class TPsdWriter {
 public:
  TPsdWriter(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress)
      : s_(s), bmp_(bmp), params_(params), progress_(progress) {}

  void Run() {
    if (bmp_.IsEmpty()) return progress_.Fail(kvreason::kEmptyImage);
    const std::optional<TLayout> layout = LayoutOf(bmp_.PixelFormat());
    if (!layout)
      return progress_.Fail(std::string("pixel format ") + KvPixFormatName(bmp_.PixelFormat()) +
                            " cannot be written");
    layout_ = *layout;
    width_ = bmp_.Width();
    height_ = bmp_.Height();
    start_ = s_.Position();
    ChooseAlpha();
    WriteHeader();
    WriteColourModeData();
    WriteResources();
    WriteLayers();
    WriteComposite();
  }

 private:
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting() && !s_.WriteExact(data, n)) progress_.Fail(kvreason::kWriteError);
  }
  void Put16(uint16_t v) {
    uint8_t b[2];
    KvStoreBe16(b, v);
    Put(b, 2);
  }
  void Put32(uint32_t v) {
    uint8_t b[4];
    KvStoreBe32(b, v);
    Put(b, 4);
  }
  // Writes `v` at `at` and comes back to where the stream was.
  void Patch32(int64_t at, uint32_t v) {
    if (progress_.IsAborting()) return;
    const int64_t here = s_.Position();
    if (!s_.Seek(at)) return progress_.Fail(kNoSeek);
    Put32(v);
    if (!s_.Seek(here)) progress_.Fail(kNoSeek);
  }

  // The alpha the layer carries: the alpha plane (the fourth byte of kv32RGB). An indexed page
  // marks one palette index transparent, and only when it really has transparent pixels: the
  // index those pixels alone use, or else an index no pixel uses, which they then take.
  void ChooseAlpha() {
    const TKvBitmap* plane = bmp_.ExistingAlphaPlane();
    if (plane != nullptr && (plane->Width() != width_ || plane->Height() != height_))
      plane = nullptr;
    hasAlpha_ = bmp_.PixelFormat() == kv32RGB || (plane != nullptr && !bmp_.AlphaIsOpaque);
    alphaPlane_ = plane;
    if (bmp_.PixelFormat() != kv8p || !hasAlpha_) return;
    std::array<bool, 256> opaqueUse{}, clearUse{};
    bool anyClear = false;
    for (int y = 0; y < height_; ++y) {
      const uint8_t* p = bmp_.RowPtr(y);
      const uint8_t* a = plane->RowPtr(y);
      for (int x = 0; x < width_; ++x) {
        if (a[x] == 0) {
          clearUse[p[x]] = true;
          anyClear = true;
        } else {
          opaqueUse[p[x]] = true;
        }
      }
    }
    if (!anyClear) return;
    int only = -1, clearKinds = 0;
    for (int i = 0; i < 256; ++i)
      if (clearUse[size_t(i)]) {
        ++clearKinds;
        only = i;
      }
    if (clearKinds == 1 && !opaqueUse[size_t(only)]) {
      transparentIndex_ = only;
      return;
    }
    for (int i = 255; i >= 0; --i)
      if (!opaqueUse[size_t(i)] && !clearUse[size_t(i)]) {
        transparentIndex_ = i;
        remapClear_ = true;
        return;
      }
  }

  void WriteHeader() {
    uint8_t h[kHeaderSize] = {'8', 'B', 'P', 'S', 0, 1};
    KvStoreBe16(h + 12, uint16_t(layout_.Channels));
    KvStoreBe32(h + 14, uint32_t(height_));
    KvStoreBe32(h + 18, uint32_t(width_));
    KvStoreBe16(h + 22, uint16_t(layout_.Depth));
    KvStoreBe16(h + 24, uint16_t(layout_.Mode));
    Put(h, sizeof h);
  }

  void WriteColourModeData() {
    if (layout_.Mode != kModeIndexed) return Put32(0);
    Put32(kPaletteBytes);
    std::array<uint8_t, kPaletteBytes> raw{};
    for (int i = 0; i < 256; ++i) {
      const TKvRGB c = bmp_.GetPaletteEntry(i);
      raw[size_t(i)] = c.Red;
      raw[size_t(256 + i)] = c.Green;
      raw[size_t(512 + i)] = c.Blue;
    }
    Put(raw.data(), raw.size());
  }

  void Resource(uint16_t id, std::span<const uint8_t> data) {
    Put("8BIM", 4);
    Put16(id);
    Put16(0);  // empty name, padded to even
    Put32(uint32_t(data.size()));
    Put(data.data(), data.size());
    if (data.size() & 1) Put("", 1);
  }

  void WriteResources() {
    const int64_t lengthAt = s_.Position();
    Put32(0);
    std::array<uint8_t, 16> res{};
    KvStoreBe32(res.data(), uint32_t(params_.DpiX()) << 16);
    KvStoreBe16(res.data() + 4, 1);
    KvStoreBe16(res.data() + 6, 1);
    KvStoreBe32(res.data() + 8, uint32_t(params_.DpiY()) << 16);
    KvStoreBe16(res.data() + 12, 1);
    KvStoreBe16(res.data() + 14, 1);
    Resource(kResResolution, res);
    if (transparentIndex_ >= 0) {
      uint8_t t[2];
      KvStoreBe16(t, uint16_t(transparentIndex_));
      Resource(kResTransparency, t);
    }
    if (!params_.IPTC.empty()) {
      std::vector<uint8_t> iptc;
      for (const TKvIPTCInfo& i : params_.IPTC) {
        if (i.Data.size() > 0x7FFF) continue;
        iptc.insert(iptc.end(), {0x1C, i.Record, i.DataSet, uint8_t(i.Data.size() >> 8),
                                 uint8_t(i.Data.size())});
        iptc.insert(iptc.end(), i.Data.begin(), i.Data.end());
      }
      Resource(kResIptc, iptc);
    }
    if (!params_.InputICC.IsEmpty()) Resource(kResIcc, params_.InputICC.Data);
    if (params_.Psd.Thumbnail.size() > kThumbnailHeader)
      Resource(kResThumbnail, params_.Psd.Thumbnail);
    if (!params_.Psd.Exif.empty()) Resource(kResExif, params_.Psd.Exif);
    if (!params_.XmpText.empty())
      Resource(kResXmp,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(params_.XmpText.data()),
                                        params_.XmpText.size()));
    Patch32(lengthAt, uint32_t(s_.Position() - lengthAt - 4));
  }

  // The bytes of channel c (-1 the alpha) of row y, as the file stores them.
  void ChannelRow(int c, int y, std::vector<uint8_t>& out) {
    const uint8_t* row = bmp_.RowPtr(y);
    const int w = width_;
    if (c < 0) {
      // At the document's depth: 16-bit documents take the byte twice.
      const bool wide = layout_.Depth == 16;
      out.resize(size_t(w) * (wide ? 2 : 1));
      for (int x = 0; x < w; ++x) {
        const uint8_t a =
            bmp_.PixelFormat() == kv32RGB ? row[4 * x + 3] : alphaPlane_->RowPtr(y)[x];
        if (wide)
          KvStoreBe16(out.data() + 2 * x, uint16_t(a * 257));
        else
          out[size_t(x)] = a;
      }
      return;
    }
    switch (bmp_.PixelFormat()) {
      case kv1g:
        out.resize(size_t((w + 7) / 8));
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(~row[i]);
        // Bits beyond the width stay clear (white) in the file.
        if (w % 8) out.back() &= uint8_t(0xFF << (8 - w % 8));
        return;
      case kv16g:
        out.resize(size_t(w) * 2);
        for (int x = 0; x < w; ++x) KvStoreBe16(out.data() + 2 * x, KvLoadLe16(row + 2 * x));
        return;
      case kvRGB48: {
        out.resize(size_t(w) * 2);
        const auto* p = reinterpret_cast<const TKvRGB48*>(row);
        for (int x = 0; x < w; ++x)
          KvStoreBe16(out.data() + 2 * x, c == 0 ? p[x].Red : c == 1 ? p[x].Green : p[x].Blue);
        return;
      }
      case kv24RGB:
      case kv32RGB: {
        const int step = bmp_.PixelFormat() == kv24RGB ? 3 : 4;
        out.resize(size_t(w));
        for (int x = 0; x < w; ++x) out[size_t(x)] = row[step * x + 2 - c];
        return;
      }
      case kvCMYK:
        out.resize(size_t(w));
        for (int x = 0; x < w; ++x) out[size_t(x)] = row[4 * x + c];
        return;
      case kvCIELab:
        out.resize(size_t(w));
        for (int x = 0; x < w; ++x) out[size_t(x)] = uint8_t(row[3 * x + c] + (c == 0 ? 0 : 128));
        return;
      default: {  // kv8g, kv8p
        out.assign(row, row + w);
        if (remapClear_) {
          const uint8_t* a = alphaPlane_->RowPtr(y);
          for (int x = 0; x < w; ++x)
            if (a[x] == 0) out[size_t(x)] = uint8_t(transparentIndex_);
        }
        return;
      }
    }
  }

  // One channel as PackBits rows behind their byte counts; returns the bytes written.
  int64_t WriteChannel(int c, bool countsFirst) {
    const int64_t begin = s_.Position();
    const int64_t tableAt = begin;
    std::vector<uint8_t> table(size_t(height_) * 2, 0), row, coded;
    if (countsFirst) Put(table.data(), table.size());
    for (int y = 0; y < height_ && !progress_.IsAborting(); ++y) {
      ChannelRow(c, y, row);
      coded.clear();
      KvPackBitsEncode(row, coded);
      KvStoreBe16(table.data() + 2 * y, uint16_t(coded.size()));
      Put(coded.data(), coded.size());
    }
    if (countsFirst && !progress_.IsAborting()) {
      const int64_t here = s_.Position();
      if (!s_.Seek(tableAt)) return progress_.Fail(kNoSeek), 0;
      Put(table.data(), table.size());
      if (!s_.Seek(here)) progress_.Fail(kNoSeek);
    }
    lastTable_ = std::move(table);
    return s_.Position() - begin;
  }

  // The page as the one layer of the document. Bitmap and indexed documents have no layers
  // (an indexed page keeps its transparency in the transparency index).
  void WriteLayers() {
    const int64_t sectionAt = s_.Position();
    Put32(0);
    if (layout_.Mode == kModeBitmap || layout_.Mode == kModeIndexed) return;
    const int64_t infoAt = s_.Position();
    Put32(0);
    Put16(1);
    std::vector<int> ids;
    if (hasAlpha_) ids.push_back(kTransparencyChannel);
    for (int c = 0; c < layout_.Channels; ++c) ids.push_back(c);
    Put32(0);
    Put32(0);
    Put32(uint32_t(height_));
    Put32(uint32_t(width_));
    Put16(uint16_t(ids.size()));
    std::vector<int64_t> lengthAt;
    for (int id : ids) {
      Put16(uint16_t(int16_t(id)));
      lengthAt.push_back(s_.Position());
      Put32(0);
    }
    Put("8BIMnorm", 8);
    const uint8_t opacity[4] = {255, 0, 0, 0};  // opacity, clipping, flags, filler
    Put(opacity, sizeof opacity);
    // Extra data: no mask, no blending ranges, the empty name padded with 1s to 4 bytes.
    const uint8_t extra[16] = {0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    Put(extra, sizeof extra);
    for (size_t i = 0; i < ids.size(); ++i) {
      Put16(1);
      Patch32(lengthAt[i], uint32_t(WriteChannel(ids[i], true) + 2));
    }
    // The layer info length is even.
    int64_t infoLength = s_.Position() - infoAt - 4;
    if (infoLength & 1) {
      Put("", 1);
      ++infoLength;
    }
    Patch32(infoAt, uint32_t(infoLength));
    Put32(0);  // global layer mask information
    Patch32(sectionAt, uint32_t(s_.Position() - sectionAt - 4));
  }

  void WriteComposite() {
    Put16(1);
    const int64_t tableAt = s_.Position();
    std::vector<uint8_t> table(size_t(layout_.Channels) * size_t(height_) * 2, 0);
    Put(table.data(), table.size());
    progress_.Begin(layout_.Channels);
    for (int c = 0; c < layout_.Channels; ++c) {
      if (progress_.IsAborting()) return;
      progress_.Report();
      ++progress_.Val;
      WriteChannel(c, false);
      std::memcpy(table.data() + size_t(c) * size_t(height_) * 2, lastTable_.data(),
                  lastTable_.size());
    }
    if (progress_.IsAborting()) return;
    const int64_t end = s_.Position();
    if (!s_.Seek(tableAt)) return progress_.Fail(kNoSeek);
    Put(table.data(), table.size());
    if (!s_.Seek(end)) progress_.Fail(kNoSeek);
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  TLayout layout_;
  int width_ = 0, height_ = 0;
  int64_t start_ = 0;
  bool hasAlpha_ = false, remapClear_ = false;
  int transparentIndex_ = -1;
  const TKvBitmap* alphaPlane_ = nullptr;
  std::vector<uint8_t> lastTable_;
};

}  // namespace

void ReadPsd(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress) {
  TPsdReader(stream, bitmap, params, progress).Run(previewOnly);
}

void WritePsd(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TPsdWriter(stream, bitmap, params, progress).Run();
}

bool IsPsd(TKvStream& stream) {
  const int64_t start = stream.Position();
  uint8_t h[kHeaderSize];
  const bool read = stream.ReadExact(h, sizeof h);
  stream.Seek(start);
  if (!read) return false;
  const int channels = KvLoadBe16(h + 12), depth = KvLoadBe16(h + 22);
  return std::memcmp(h, "8BPS", 4) == 0 && KvLoadBe16(h + 4) == 1 && channels >= 1 &&
         channels <= kMaxChannels && depth >= 1 && depth <= 32 && KvLoadBe16(h + 24) < 10;
}

TKvCodec KvPsdCodec() {
  TKvCodec codec;
  codec.FileType = kvftPSD;
  codec.Read = ReadPsd;
  codec.Write = WritePsd;
  codec.Probe = IsPsd;
  codec.WriterKeeps = kKvAllFormats;
  return codec;
}
