// The Targa codec.
//
// Layout of a file: an 18-byte header (ID length, colour-map type, image type, colour-map first
// entry, length and entry size, origin, width, height, pixel depth, descriptor), the ID, the
// colour map, the pixels; a version 2 file ends with a 26-byte footer ("TRUEVISION-XFILE.")
// that points at a 495-byte extension area. All numbers are little-endian.
//
// Reading: depth 1 -> kv1g; every other depth -> kv24RGB (8 through the palette, 16 as 5-5-5,
// or gray and alpha in a gray image, 24 and 32 as blue, green, red and alpha). Run-length
// packets may run on from one row into the next. Rows come bottom-up unless descriptor bit 5
// says top-down; bit 4 mirrors every row. The palette holds 256 entries: a colour map reaching
// beyond them is clipped, never written past. Every size the header gives is checked against
// the limits and the bytes there are before a pixel is allocated.
//
// Writing: top-down files, depth 1 (gray type), 4 and 8 (colour-mapped through the quantizer, or
// gray), 24 and 32 (with the alpha plane), run-length encoded when asked at depths 8 and 24,
// then the extension area and the footer.
#include "io/codecs/tga/kvtga.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "image/kvquantize.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/common/kvtwocolour.h"
#include "io/codecs/common/kvwritecopy.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"

namespace {

constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes
constexpr int kSignatureSize = 18;
constexpr int kPaletteSize = 256;
// The longest ID the one-byte length field can give.
constexpr int kMaxIdLength = 255;
// Author and job names: 40 characters and a zero byte.
constexpr int kNameField = 41;
// Extension area offsets.
constexpr int kExtAuthor = 2, kExtDate = 367, kExtJob = 379, kExtKeyColour = 470, kExtAspect = 474,
              kExtGamma = 478;
// The aspect ratio and gamma are written as a fraction over this denominator.
constexpr int kRatioDenominator = 10000;
// Reading goes through a buffer of this many bytes.
constexpr size_t kReadBuffer = 8192;
// A run-length packet gives at most 128 pixels from 1 + (bytes of one pixel) bytes, so one byte
// of data gives at most 128 / 2 = 64 bytes of pixels at one byte a pixel; 128 bounds every depth.
constexpr double kRleMaxExpansion = 128.0;
constexpr int kMaxPacket = 128;

enum : uint8_t { kTypeMapped = 1, kTypeTrue = 2, kTypeGray = 3, kRleFlag = 8 };
enum : uint8_t { kDescRightToLeft = 0x10, kDescTopDown = 0x20, kDescAlphaBits = 0x0F };

bool KnownType(int type) {
  const int base = type & ~kRleFlag;
  return base >= kTypeMapped && base <= kTypeGray && (type & 0xF0) == 0;
}

bool KnownDepth(int depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

// 5-5-5 (red in bits 10-14), each channel widened by 8.
TKvRGB From555(uint16_t v) {
  return TKvRGB{uint8_t((v & 0x1F) * 8), uint8_t(((v >> 5) & 0x1F) * 8),
                uint8_t(((v >> 10) & 0x1F) * 8)};
}

// Reads through a buffer; never past the stream's end.
class TBufferedReader {
 public:
  explicit TBufferedReader(TKvStream& s) : s_(s), buf_(kReadBuffer) {}
  bool Read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (at_ == end_ && !Refill()) return false;
      const size_t take = std::min(n, end_ - at_);
      std::memcpy(out, buf_.data() + at_, take);
      at_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Refill() {
    at_ = 0;
    end_ = s_.Read(buf_.data(), buf_.size());
    return end_ > 0;
  }
  TKvStream& s_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, end_ = 0;
};

// The pixels of the file in file order, packets carried over row ends.
class TPixelSource {
 public:
  TPixelSource(TKvStream& s, bool rle, int pixelBytes)
      : in_(s), rle_(rle), bytes_(size_t(pixelBytes)) {}
  // The next `count` pixels into `out`; false when the data end first.
  bool Next(uint8_t* out, int count) {
    if (!rle_) return in_.Read(out, size_t(count) * bytes_);
    while (count > 0) {
      if (left_ == 0) {
        uint8_t head;
        if (!in_.Read(&head, 1)) return false;
        left_ = (head & 0x7F) + 1;
        repeat_ = (head & 0x80) != 0;
        if (repeat_ && !in_.Read(value_.data(), bytes_)) return false;
      }
      const int n = std::min(count, left_);
      if (repeat_) {
        for (int i = 0; i < n; ++i) std::memcpy(out + size_t(i) * bytes_, value_.data(), bytes_);
      } else if (!in_.Read(out, size_t(n) * bytes_)) {
        return false;
      }
      out += size_t(n) * bytes_;
      count -= n;
      left_ -= n;
    }
    return true;
  }

 private:
  TBufferedReader in_;
  bool rle_;
  size_t bytes_;
  int left_ = 0;
  bool repeat_ = false;
  std::array<uint8_t, 4> value_{};
};

std::string TextField(const uint8_t* p, size_t n) {
  const size_t len = size_t(std::find(p, p + n, 0) - p);
  return std::string(reinterpret_cast<const char*>(p), len);
}

class TTgaReader {
 public:
  TTgaReader(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress)
      : s_(s), bmp_(bmp), params_(params), progress_(progress) {}

  void Run(bool previewOnly) {
    start_ = s_.Position();
    ReadExtensionArea();
    if (!s_.Seek(start_) || !ReadHeader() || !ReadId() || !ReadPalette()) return;
    SetParams();
    if (previewOnly || !CheckDecodable() || !Allocate()) return;
    DecodeRows();
    FinishAlpha();
  }

 private:
  bool Fail(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  // Version 2 fields; the defaults when the file has no footer.
  void ReadExtensionArea() {
    TKvTgaParams& t = params_.Tga;
    t.AuthorName.clear();
    t.JobName.clear();
    t.DateTime = TKvTgaDateTime::Today();
    t.KeyColor = TKvRGB{};
    t.AspectRatio = 1.0;
    t.Gamma = 2.2;
    const int64_t size = s_.Size() - start_;
    if (size < kHeaderSize + kFooterSize) return;
    uint8_t footer[kFooterSize];
    if (!s_.Seek(start_ + size - kFooterSize) || !s_.ReadExact(footer, sizeof footer)) return;
    if (std::memcmp(footer + 8, kSignature, kSignatureSize) != 0) return;
    const uint32_t offset = KvLoadLe32(footer);
    // The area lies between the header and the footer; a short area (some writers leave off
    // the last bytes) reads as zero beyond its end.
    if (offset < kHeaderSize || int64_t(offset) + kExtGamma + 4 > size - kFooterSize) return;
    std::array<uint8_t, kExtensionSize> ext{};
    const size_t take = size_t(std::min<int64_t>(kExtensionSize, size - kFooterSize - offset));
    if (!s_.Seek(start_ + offset) || !s_.ReadExact(ext.data(), take)) return;
    t.AuthorName = TextField(ext.data() + kExtAuthor, kNameField);
    t.JobName = TextField(ext.data() + kExtJob, kNameField);
    TKvTgaDateTime d;
    d.Month = KvLoadLe16(ext.data() + kExtDate);
    d.Day = KvLoadLe16(ext.data() + kExtDate + 2);
    d.Year = KvLoadLe16(ext.data() + kExtDate + 4);
    d.Hour = KvLoadLe16(ext.data() + kExtDate + 6);
    d.Minute = KvLoadLe16(ext.data() + kExtDate + 8);
    d.Second = KvLoadLe16(ext.data() + kExtDate + 10);
    if (d.Year >= 1 && d.Year <= 2499 && d.Month >= 1 && d.Month <= 12 && d.Day >= 1 &&
        d.Day <= 31 && d.Hour < 24 && d.Minute < 60 && d.Second < 60)
      t.DateTime = d;
    t.KeyColor = KvRGB(ext[kExtKeyColour + 1], ext[kExtKeyColour + 2], ext[kExtKeyColour + 3]);
    const uint16_t an = KvLoadLe16(ext.data() + kExtAspect);
    const uint16_t ad = KvLoadLe16(ext.data() + kExtAspect + 2);
    if (an != 0 && ad != 0) t.AspectRatio = double(an) / double(ad);
    const uint16_t gn = KvLoadLe16(ext.data() + kExtGamma);
    const uint16_t gd = KvLoadLe16(ext.data() + kExtGamma + 2);
    if (gn != 0 && gd != 0) t.Gamma = double(gn) / double(gd);
  }

  bool ReadHeader() {
    uint8_t h[kHeaderSize];
    if (!s_.ReadExact(h, sizeof h)) return Fail(kvreason::Truncated("header incomplete"));
    idLength_ = h[0];
    mapType_ = h[1];
    type_ = h[2];
    mapFirst_ = KvLoadLe16(h + 3);
    mapLength_ = KvLoadLe16(h + 5);
    mapEntryBits_ = h[7];
    params_.Tga.XOrigin = KvLoadLe16(h + 8);
    params_.Tga.YOrigin = KvLoadLe16(h + 10);
    width_ = KvLoadLe16(h + 12);
    height_ = KvLoadLe16(h + 14);
    depth_ = h[16];
    descriptor_ = h[17];
    if (!KnownType(type_)) return Fail("unsupported image type " + std::to_string(type_));
    if (!KnownDepth(depth_)) return Fail(kvreason::UnsupportedBitDepth(depth_));
    if (mapType_ > 1) return Fail("unsupported colour map type " + std::to_string(mapType_));
    rle_ = (type_ & kRleFlag) != 0;
    gray_ = (type_ & ~kRleFlag) == kTypeGray;
    params_.Width = params_.StoredWidth = width_;
    params_.Height = params_.StoredHeight = height_;
    if (width_ == 0 || height_ == 0) return Fail(KvInvalidSizeReason(width_, height_));
    return true;
  }

  bool ReadId() {
    std::vector<uint8_t> id(idLength_);
    if (!s_.ReadExact(id.data(), id.size()))
      return Fail(kvreason::Truncated("image ID incomplete"));
    params_.Tga.ImageId = TextField(id.data(), id.size());
    return true;
  }

  // The 256-entry palette: the 3-3-2 colour cube, overwritten by the colour map where it has
  // entries; map entries beyond the palette are read past, not stored.
  bool ReadPalette() {
    int n = 0;
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 4; ++l)
          palette_[size_t(n++)] =
              KvRGB(uint8_t(j * 32 + 28), uint8_t(k * 32 + 28), uint8_t(l * 64 + 60));
    paletteAlpha_.fill(255);
    paletteHasAlpha_ = false;
    params_.FreeColorMap();
    if (mapType_ == 1) {
      if (mapEntryBits_ != 15 && mapEntryBits_ != 16 && mapEntryBits_ != 24 && mapEntryBits_ != 32)
        return Fail("unsupported colour map entry size " + std::to_string(mapEntryBits_));
      const int entryBytes = (mapEntryBits_ + 7) / 8;
      const int64_t bytes = int64_t(mapLength_) * entryBytes;
      if (bytes > s_.Remaining())
        return Fail(kvreason::Truncated("colour map of " + std::to_string(mapLength_) +
                                        " entries incomplete"));
      std::vector<uint8_t> raw(static_cast<size_t>(bytes));
      if (!s_.ReadExact(raw.data(), raw.size()))
        return Fail(kvreason::Truncated("colour map incomplete"));
      for (int i = 0; i < mapLength_; ++i) {
        const int index = mapFirst_ + i;
        if (index >= kPaletteSize) break;  // clipped: the palette has 256 entries
        const uint8_t* e = raw.data() + size_t(i) * size_t(entryBytes);
        if (entryBytes == 2) {
          palette_[size_t(index)] = From555(KvLoadLe16(e));
        } else {
          palette_[size_t(index)] = TKvRGB{e[0], e[1], e[2]};
          if (entryBytes == 4) paletteAlpha_[size_t(index)] = e[3];
        }
      }
      paletteHasAlpha_ = entryBytes == 4;
      const int mapped = std::min(kPaletteSize, mapFirst_ + mapLength_);
      params_.SetColorMap(std::vector<TKvRGB>(palette_.begin(), palette_.begin() + mapped));
      params_.Tga.GrayLevel = false;
    } else if (depth_ == 8) {
      for (int i = 0; i < kPaletteSize; ++i)
        palette_[size_t(i)] = KvRGB(uint8_t(i), uint8_t(i), uint8_t(i));
      params_.Tga.GrayLevel = true;
    } else if (depth_ == 1) {
      palette_[0] = KvRGB(0, 0, 0);
      palette_[1] = KvRGB(255, 255, 255);
    }
    return true;
  }

  void SetParams() {
    params_.Tga.Compressed = rle_;
    struct TLayout {
      int Depth, Bps, Spp;
    };
    static constexpr TLayout kLayouts[] = {{1, 1, 1},  {4, 4, 1},  {8, 8, 1},
                                           {16, 5, 3}, {24, 8, 3}, {32, 8, 4}};
    for (const TLayout& l : kLayouts) {
      if (l.Depth == depth_) {
        params_.BitsPerSample = l.Bps;
        params_.SamplesPerPixel = l.Spp;
      }
    }
    if (gray_ && depth_ == 16) {  // gray and alpha
      params_.BitsPerSample = 8;
      params_.SamplesPerPixel = 2;
    }
    params_.SetDpiX(kKvDefaultDpi);
    params_.SetDpiY(kKvDefaultDpi);
  }

  // Run-length packets hold whole pixels, which 1- and 4-bit data do not have.
  bool CheckDecodable() {
    if (rle_ && depth_ < 8)
      return Fail("run-length encoded " + std::to_string(depth_) + "-bit data unsupported");
    return true;
  }

  int64_t StoredRowBytes() const { return (int64_t(width_) * depth_ + 7) / 8; }

  bool Allocate() {
    const TKvPixFormat format = depth_ == 1 ? kv1g : kv24RGB;
    const int64_t data = s_.Remaining();
    const int64_t rows = kvgate::RowsInData(data, rle_ ? kRleMaxExpansion : 1.0, StoredRowBytes());
    if (!kvgate::PassSizeGate(progress_, width_, height_, format, rows)) return false;
    if (!bmp_.AllocateImage(width_, height_, format))
      return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    hasAlpha_ = depth_ == 32 || (gray_ && depth_ == 16) || (depth_ == 8 && paletteHasAlpha_);
    if (hasAlpha_) {
      alpha_ = bmp_.TryAlphaPlane();
      if (alpha_ == nullptr)
        return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
      alpha_->AlphaIsOpaque = false;
    }
    return true;
  }

  void DecodeRows() {
    const bool topDown = (descriptor_ & kDescTopDown) != 0;
    const bool mirror = (descriptor_ & kDescRightToLeft) != 0;
    const int pixelBytes = std::max(1, depth_ / 8);
    TPixelSource source(s_, rle_, pixelBytes);
    const size_t rowBytes =
        depth_ < 8 ? size_t(StoredRowBytes()) : size_t(width_) * size_t(pixelBytes);
    std::vector<uint8_t> line(rowBytes);
    std::vector<uint8_t> alphaRow(size_t(width_), 255);
    progress_.Begin(height_);
    for (int i = 0; i < height_; ++i) {
      if (progress_.IsAborting()) return;
      progress_.ReportChanged();
      ++progress_.Val;
      const bool ok =
          depth_ < 8 ? source.Next(line.data(), int(rowBytes)) : source.Next(line.data(), width_);
      if (!ok) {
        Fail(kvreason::TruncatedAtRow(i + 1, height_));
        return;
      }
      const int y = topDown ? i : height_ - 1 - i;
      uint8_t* row = bmp_.RowPtr(y);
      if (depth_ == 1) {
        std::memcpy(row, line.data(), rowBytes);
        if (mirror) MirrorBits(row);
        continue;
      }
      for (int x = 0; x < width_; ++x) {
        const int dx = mirror ? width_ - 1 - x : x;
        uint8_t a = 255;
        const TKvRGB c = PixelAt(line.data(), x, a);
        std::memcpy(row + 3 * size_t(dx), &c, 3);
        alphaRow[size_t(dx)] = a;
      }
      if (alpha_ != nullptr) {
        std::memcpy(alpha_->RowPtr(y), alphaRow.data(), alphaRow.size());
        for (uint8_t a : alphaRow) {
          allOpaque_ = allOpaque_ && a == 255;
          allClear_ = allClear_ && a == 0;
        }
      }
    }
  }

  TKvRGB PixelAt(const uint8_t* line, int x, uint8_t& alpha) const {
    switch (depth_) {
      case 4: {
        const uint8_t v = line[x >> 1];
        return palette_[(x & 1) ? (v & 0x0F) : (v >> 4)];
      }
      case 8:
        if (paletteHasAlpha_) alpha = paletteAlpha_[line[x]];
        return palette_[line[x]];
      case 16: {
        const uint8_t* p = line + 2 * size_t(x);
        if (gray_) {
          alpha = p[1];
          return KvRGB(p[0], p[0], p[0]);
        }
        return From555(KvLoadLe16(p));
      }
      case 24: {
        const uint8_t* p = line + 3 * size_t(x);
        return TKvRGB{p[0], p[1], p[2]};
      }
      default: {
        const uint8_t* p = line + 4 * size_t(x);
        alpha = p[3];
        return TKvRGB{p[0], p[1], p[2]};
      }
    }
  }

  void MirrorBits(uint8_t* row) const {
    std::vector<bool> bits(static_cast<size_t>(width_));
    for (int x = 0; x < width_; ++x) bits[size_t(x)] = (row[x >> 3] & (0x80 >> (x & 7))) != 0;
    for (int x = 0; x < width_; ++x) {
      const uint8_t bit = uint8_t(0x80 >> (x & 7));
      if (bits[size_t(width_ - 1 - x)])
        row[x >> 3] |= bit;
      else
        row[x >> 3] &= uint8_t(~bit);
    }
  }

  // An alpha plane that is all 255 says nothing; nor does one all 0 in a file whose descriptor
  // declares no alpha bits (such files leave the fourth byte unused).
  void FinishAlpha() {
    if (alpha_ == nullptr || progress_.IsAborting()) return;
    const bool declaresNoAlpha = (descriptor_ & kDescAlphaBits) == 0 && !paletteHasAlpha_;
    if (allOpaque_ || (allClear_ && declaresNoAlpha)) {
      bmp_.DropAlphaPlane(false, 0);
      return;
    }
    bmp_.AlphaIsOpaque = false;
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int64_t start_ = 0;
  int idLength_ = 0, mapType_ = 0, type_ = 0, mapFirst_ = 0, mapLength_ = 0, mapEntryBits_ = 0;
  int width_ = 0, height_ = 0, depth_ = 0, descriptor_ = 0;
  bool rle_ = false, gray_ = false;
  std::array<TKvRGB, kPaletteSize> palette_{};
  std::array<uint8_t, kPaletteSize> paletteAlpha_{};
  bool paletteHasAlpha_ = false;
  bool hasAlpha_ = false, allOpaque_ = true, allClear_ = true;
  TKvBitmap* alpha_ = nullptr;
};

// --- Writer -----------------------------------------------------------------------------------

// Appends one row of pixels (`bytes` each) run-length encoded: runs of 2 to 128 equal pixels as
// repeat packets, everything else in literal packets of up to 128 that end before a run.
void EncodeRow(const uint8_t* px, int count, size_t bytes, std::vector<uint8_t>& out) {
  auto same = [&](int a, int b) { return std::memcmp(px + a * bytes, px + b * bytes, bytes) == 0; };
  int i = 0;
  while (i < count) {
    int run = 1;
    while (i + run < count && run < kMaxPacket && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), px + size_t(i) * bytes, px + size_t(i + 1) * bytes);
      i += run;
      continue;
    }
    int lit = 1;
    while (i + lit < count && lit < kMaxPacket &&
           !(i + lit + 1 < count && same(i + lit, i + lit + 1)))
      ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), px + size_t(i) * bytes, px + size_t(i + lit) * bytes);
    i += lit;
  }
}

// A fraction over kRatioDenominator (Trunc(value * 10000) / 10000) that fits 16-bit fields:
// larger values give up decimal places.
void StoreRatio(uint8_t* p, double value) {
  double num = std::trunc(std::clamp(value, 0.0, 65535.0) * kRatioDenominator);
  double den = kRatioDenominator;
  while (num > 65535 && den > 1) {
    num = std::trunc(num / 10);
    den /= 10;
  }
  KvStoreLe16(p, uint16_t(num));
  KvStoreLe16(p + 2, uint16_t(den));
}

class TTgaWriter {
 public:
  TTgaWriter(TKvStream& s, TKvBitmap& bmp, TKvIOParams& params, TKvProgressRec& progress)
      : s_(s), bmp_(bmp), params_(params), progress_(progress) {}

  void Run() {
    if (bmp_.IsEmpty()) return progress_.Fail(kvreason::kEmptyImage);
    width_ = bmp_.Width();
    height_ = bmp_.Height();
    if (width_ > 0xFFFF || height_ > 0xFFFF)
      return progress_.Fail("image too large for the format (" + KvPixelsText(width_, height_) +
                            ")");
    start_ = s_.Position();
    ChooseDepth();
    if (!PrepareSource()) return;
    WriteHeader();
    WriteRows();
    WriteExtensionAndFooter();
  }

 private:
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting() && !s_.WriteExact(data, n)) progress_.Fail(kvreason::kWriteError);
  }

  void ChooseDepth() {
    TKvTgaParams& t = params_.Tga;
    const TKvBitmap* alpha = bmp_.ExistingAlphaPlane();
    alpha_ = alpha != nullptr && !bmp_.AlphaIsOpaque && alpha->Width() == width_ &&
                     alpha->Height() == height_
                 ? alpha
                 : nullptr;
    if (params_.SamplesPerPixel == 1) {
      depth_ = params_.BitsPerSample == 1 ? 1 : params_.BitsPerSample == 4 ? 4 : 8;
    } else {
      depth_ = alpha_ != nullptr ? 32 : 24;
    }
    gray_ = depth_ == 8 && t.GrayLevel;
    if (depth_ == 1 || depth_ == 4 || depth_ == 32) t.Compressed = false;
    rle_ = t.Compressed;
  }

  // The rows the chosen depth takes: kv1g bits, or kv24RGB colours (and the palette of 4 and 8).
  bool PrepareSource() {
    if (depth_ == 1) {
      if (bmp_.PixelFormat() == kv1g) {
        bits_ = &bmp_;
        return true;
      }
      const TKvBitmap* rgb = AsRgb();
      if (rgb == nullptr) return false;
      if (const std::optional<TKvTwoColours> two = KvFindTwoColours(*rgb)) {
        if (!KvTwoColourCopy(*rgb, *two, bitsCopy_)) return CopyFailed(bitsCopy_);
      } else if (!KvCopyAs(*rgb, kv1g, bitsCopy_)) {
        return CopyFailed(bitsCopy_);
      }
      bits_ = &bitsCopy_;
      return true;
    }
    rgb_ = AsRgb();
    if (rgb_ == nullptr) return false;
    if ((depth_ == 4 || depth_ == 8) && !gray_) {
      palette_.assign(size_t(1) << depth_, TKvRGB{});
      quantizer_ =
          std::make_unique<TKvQuantizer>(*rgb_, int(palette_.size()), std::span<TKvRGB>(palette_));
      params_.SetColorMap(palette_);
    }
    return true;
  }

  const TKvBitmap* AsRgb() {
    if (bmp_.PixelFormat() == kv24RGB) return &bmp_;
    if (!KvCopyAs(bmp_, kv24RGB, rgbCopy_)) {
      CopyFailed(rgbCopy_);
      return nullptr;
    }
    return &rgbCopy_;
  }

  bool CopyFailed(const TKvBitmap& copy) {
    progress_.Fail(kvreason::NoMemory(width_, height_, copy.AllocationError()));
    return false;
  }

  void WriteHeader() {
    const std::string& id = params_.Tga.ImageId;
    // The ID field holds at most 255 bytes: a shorter ID keeps its terminating zero, a longer
    // one is cut, so the length byte never wraps.
    const size_t idBytes = std::min<size_t>(id.size(), kMaxIdLength);
    const size_t idField = idBytes < size_t(kMaxIdLength) ? idBytes + 1 : idBytes;
    const bool mapped = !palette_.empty();
    uint8_t h[kHeaderSize] = {};
    h[0] = uint8_t(idField);
    h[1] = mapped ? 1 : 0;
    uint8_t type = depth_ == 1 || gray_ ? kTypeGray : mapped ? kTypeMapped : kTypeTrue;
    if (rle_) type |= kRleFlag;
    h[2] = type;
    if (mapped) {
      KvStoreLe16(h + 5, uint16_t(palette_.size()));
      h[7] = 24;
    }
    KvStoreLe16(h + 8, uint16_t(params_.Tga.XOrigin));
    KvStoreLe16(h + 10, uint16_t(params_.Tga.YOrigin));
    KvStoreLe16(h + 12, uint16_t(width_));
    KvStoreLe16(h + 14, uint16_t(height_));
    h[16] = uint8_t(depth_);
    h[17] = kDescTopDown | (depth_ == 32 ? 8 : 0);
    Put(h, sizeof h);
    std::vector<uint8_t> idData(idField, 0);
    std::memcpy(idData.data(), id.data(), idBytes);
    Put(idData.data(), idData.size());
    std::vector<uint8_t> map;
    for (const TKvRGB& c : palette_) map.insert(map.end(), {c.Blue, c.Green, c.Red});
    Put(map.data(), map.size());
  }

  void WriteRows() {
    const size_t pixelBytes = depth_ < 8 ? 1 : size_t(depth_ / 8);
    const size_t rowBytes =
        depth_ < 8 ? size_t((int64_t(width_) * depth_ + 7) / 8) : size_t(width_) * pixelBytes;
    std::vector<uint8_t> line(rowBytes), out;
    std::vector<uint8_t> idx(static_cast<size_t>(width_));
    progress_.Begin(height_);
    for (int y = 0; y < height_; ++y) {
      if (progress_.IsAborting()) return;
      progress_.Report();
      ++progress_.Val;
      FillRow(y, line.data(), idx.data());
      if (rle_) {
        out.clear();
        EncodeRow(line.data(), width_, pixelBytes, out);
        Put(out.data(), out.size());
      } else {
        Put(line.data(), line.size());
      }
    }
  }

  void FillRow(int y, uint8_t* line, uint8_t* idx) {
    if (depth_ == 1) {
      std::memcpy(line, bits_->RowPtr(y), size_t((width_ + 7) / 8));
      return;
    }
    const TKvRGB* px = reinterpret_cast<const TKvRGB*>(rgb_->RowPtr(y));
    switch (depth_) {
      case 4:
        quantizer_->IndexRow(px, width_, idx);
        std::memset(line, 0, size_t((width_ + 1) / 2));
        for (int x = 0; x < width_; ++x)
          line[x >> 1] |= uint8_t((x & 1) ? (idx[x] & 0x0F) : (idx[x] << 4));
        return;
      case 8:
        if (gray_) {
          for (int x = 0; x < width_; ++x) line[x] = uint8_t(KvGray(px[x]));
        } else {
          quantizer_->IndexRow(px, width_, line);
        }
        return;
      case 24:
        std::memcpy(line, px, size_t(width_) * 3);
        return;
      default: {
        const uint8_t* a = alpha_->RowPtr(y);
        for (int x = 0; x < width_; ++x) {
          line[4 * x] = px[x].Blue;
          line[4 * x + 1] = px[x].Green;
          line[4 * x + 2] = px[x].Red;
          line[4 * x + 3] = a[x];
        }
      }
    }
  }

  void WriteExtensionAndFooter() {
    if (progress_.IsAborting()) return;
    const TKvTgaParams& t = params_.Tga;
    const int64_t extAt = s_.Position() - start_;
    std::array<uint8_t, kExtensionSize> ext{};
    KvStoreLe16(ext.data(), kExtensionSize);
    auto name = [&](int at, const std::string& text) {
      std::memcpy(ext.data() + at, text.data(), std::min<size_t>(text.size(), kNameField - 1));
    };
    name(kExtAuthor, t.AuthorName);
    name(kExtJob, t.JobName);
    const int32_t date[6] = {t.DateTime.Month, t.DateTime.Day,    t.DateTime.Year,
                             t.DateTime.Hour,  t.DateTime.Minute, t.DateTime.Second};
    for (int i = 0; i < 6; ++i) KvStoreLe16(ext.data() + kExtDate + 2 * i, uint16_t(date[i]));
    ext[kExtKeyColour + 1] = t.KeyColor.Red;
    ext[kExtKeyColour + 2] = t.KeyColor.Green;
    ext[kExtKeyColour + 3] = t.KeyColor.Blue;
    StoreRatio(ext.data() + kExtAspect, t.AspectRatio);
    StoreRatio(ext.data() + kExtGamma, t.Gamma);
    Put(ext.data(), ext.size());
    uint8_t footer[kFooterSize] = {};
    KvStoreLe32(footer, uint32_t(extAt));
    std::memcpy(footer + 8, kSignature, kSignatureSize);
    Put(footer, sizeof footer);
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int64_t start_ = 0;
  int width_ = 0, height_ = 0, depth_ = 24;
  bool gray_ = false, rle_ = false;
  const TKvBitmap* alpha_ = nullptr;
  const TKvBitmap* bits_ = nullptr;
  const TKvBitmap* rgb_ = nullptr;
  TKvBitmap bitsCopy_, rgbCopy_;
  std::vector<TKvRGB> palette_;
  std::unique_ptr<TKvQuantizer> quantizer_;
};

}  // namespace

void ReadTga(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress) {
  TTgaReader(stream, bitmap, params, progress).Run(previewOnly);
}

void WriteTga(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TTgaWriter(stream, bitmap, params, progress).Run();
}

bool IsTga(TKvStream& stream) {
  const int64_t start = stream.Position();
  uint8_t h[kHeaderSize];
  const bool read = stream.ReadExact(h, sizeof h);
  stream.Seek(start);
  if (!read) return false;
  // A PNM file ("P2".."P6" and a blank, "#" or line feed) can pass the header test.
  if (h[0] == 'P' && h[1] >= '2' && h[1] <= '6' &&
      (h[2] == ' ' || h[2] == '#' || h[2] == '\n' || h[2] == '\r' || h[2] == '\t'))
    return false;
  return KnownType(h[2]) && KnownDepth(h[16]) && h[1] <= 1 && KvLoadLe16(h + 12) != 0 &&
         KvLoadLe16(h + 14) != 0;
}

TKvCodec KvTgaCodec() {
  TKvCodec codec;
  codec.FileType = kvftTGA;
  codec.Read = ReadTga;
  codec.Write = WriteTga;
  codec.Probe = IsTga;
  return codec;
}
