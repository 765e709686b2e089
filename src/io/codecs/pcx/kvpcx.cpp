// The PCX and DCX codecs.
//
// A PCX image is a 128-byte little-endian header (manufacturer 10, version, encoding, bits per
// pixel and plane, the window Xmin..Xmax x Ymin..Ymax, resolution, a 16-colour palette, planes,
// bytes per line and plane) followed by the scan lines, each plane of a row in turn, and for 8
// bits in one plane a 256-colour palette (the byte 12, then 768 bytes) at the end. Lines are
// stored raw or run-length encoded; runs may cross from one line into the next.
//
// Reading: 1 bit in 1 plane -> kv1g (a set bit is white); every other layout -> kv24RGB: 2, 4
// or 8 bits in one plane and 1 bit in 2 to 4 planes index a palette (the header's 16 colours,
// or the 256-colour palette for 8 bits, a gray ramp when the file has none), 8 bits in 3 planes
// are red, green and blue lines. Lines whose bytes per line hold fewer pixels than the width
// leave the rest of the row at index 0; no line is read past its bytes.
//
// A DCX file is the magic 987654321, a table of page offsets ended by 0 (at most 1024 entries)
// and the pages, each a complete PCX image.
#include "io/codecs/pcx/kvpcx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

constexpr int kHeaderSize = 128;
constexpr uint8_t kManufacturer = 10;
constexpr int kHeaderPaletteOffset = 16;
constexpr int kHeaderColours = 16;
// The 256-colour palette at the end of an 8-bit image: a marker byte, then 768 bytes.
constexpr uint8_t kVgaPaletteMarker = 12;
constexpr int kVgaColours = 256;
constexpr int kVgaPaletteBytes = 3 * kVgaColours;
// Run-length bytes: a byte of 192 or more is a run count (its low 6 bits) for the next byte.
constexpr uint8_t kRunFlag = 0xC0;
constexpr int kMaxRun = 63;
// Two bytes of run-length data give at most 63 bytes.
constexpr double kRleMaxExpansion = kMaxRun / 2.0;
constexpr int64_t kMaxPcxSize = 0xFFFF;  // window coordinates are 16-bit numbers

constexpr std::string_view kNotPcx = "not a PCX file";
constexpr std::string_view kNotDcx = "not a DCX file";

// DCX: the magic, and a table of at most 1024 offsets of which the last must be the 0 that ends
// it, so 1023 pages.
constexpr uint32_t kDcxMagic = 987654321;
constexpr int kDcxTableEntries = 1024;
constexpr int kDcxMaxPages = kDcxTableEntries - 1;

int64_t EvenUp(int64_t n) {
  return (n + 1) & ~int64_t(1);
}

// The decoder of the scan lines, over the image's data in memory: raw bytes, or run-length
// bytes with runs that carry on from one line into the next. Bytes beyond the data are 0.
class TLineSource {
 public:
  TLineSource(std::span<const uint8_t> data, bool rle) : data_(data), rle_(rle) {}

  void Line(uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (runLeft_ > 0) {
        const size_t take = std::min<size_t>(runLeft_, n - i);
        std::memset(out + i, runByte_, take);
        runLeft_ -= int(take);
        i += take;
        continue;
      }
      if (pos_ >= data_.size()) {
        std::memset(out + i, 0, n - i);
        return;
      }
      const uint8_t b = data_[pos_++];
      if (!rle_ || b < kRunFlag) {
        out[i++] = b;
        continue;
      }
      runLeft_ = b & kMaxRun;
      runByte_ = pos_ < data_.size() ? data_[pos_++] : 0;
    }
  }

 private:
  std::span<const uint8_t> data_;
  bool rle_;
  size_t pos_ = 0;
  int runLeft_ = 0;
  uint8_t runByte_ = 0;
};

class TPcxReader {
 public:
  TPcxReader(TKvStream& stream, TKvBitmap& bitmap, TKvProgressRec& progress, TKvIOParams& params)
      : s_(stream), bmp_(bitmap), progress_(progress), params_(params) {}

  void Run(bool paramsOnly, int64_t dataSize) {
    const int64_t available = std::max<int64_t>(0, s_.Remaining());
    dataSize_ = dataSize > 0 ? std::min(dataSize, available) : available;
    start_ = s_.Position();
    if (!ReadHeader()) return;
    if (paramsOnly) {
      if (bits_ == 8 && planes_ == 1) PreviewVgaPalette();
      return;
    }
    if (!ReadData()) return;
    Decode();
  }

 private:
  bool Fail(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  bool ReadHeader() {
    uint8_t h[kHeaderSize];
    const size_t got = s_.Read(h, size_t(std::min<int64_t>(kHeaderSize, dataSize_)));
    if (got < 1 || h[0] != kManufacturer) return Fail(kNotPcx);
    if (got < sizeof h) return Fail(kvreason::Truncated("header incomplete"));
    encoding_ = h[2];
    bits_ = h[3];
    planes_ = h[65];
    bytesPerLine_ = KvLoadLe16(h + 66);
    if (encoding_ > 1) return Fail("unsupported PCX encoding " + std::to_string(encoding_));
    // Lines without bytes hold no pixel (lines shorter than the width are read as far as they
    // go).
    if (bytesPerLine_ == 0) return Fail("invalid PCX header (0 bytes per line)");
    if (!KnownLayout()) {
      if (bits_ == 0 || bits_ > 8) return Fail(kvreason::UnsupportedBitDepth(bits_));
      return Fail("unsupported PCX layout (" + std::to_string(planes_) + " planes of " +
                  std::to_string(bits_) + " bits)");
    }
    width_ = int64_t(KvLoadLe16(h + 8)) - KvLoadLe16(h + 4) + 1;
    height_ = int64_t(KvLoadLe16(h + 10)) - KvLoadLe16(h + 6) + 1;
    const int dpiX = KvLoadLe16(h + 12), dpiY = KvLoadLe16(h + 14);
    params_.SetDpiX(dpiX == 0 || dpiY == 0 ? kKvDefaultDpi : dpiX);
    params_.SetDpiY(dpiX == 0 || dpiY == 0 ? kKvDefaultDpi : dpiY);
    for (int i = 0; i < kHeaderColours; ++i) {
      const uint8_t* e = h + kHeaderPaletteOffset + 3 * i;
      headerPalette_[size_t(i)] = KvRGB(e[0], e[1], e[2]);
    }
    params_.Pcx.Version = h[1];
    params_.Pcx.Compression = encoding_;
    params_.BitsPerSample = bits_;
    params_.SamplesPerPixel = planes_;
    params_.Width = params_.StoredWidth = int32_t(std::max<int64_t>(width_, 0));
    params_.Height = params_.StoredHeight = int32_t(std::max<int64_t>(height_, 0));
    SetColourMap();
    if (width_ < 1 || height_ < 1) return Fail(KvInvalidSizeReason(width_, height_));
    return true;
  }

  // 1, 2, 4 or 8 bits in one plane, 1 bit in 2 to 4 planes, 8 bits in 3 planes.
  bool KnownLayout() const {
    if (planes_ == 1) return bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8;
    if (bits_ == 1) return planes_ >= 2 && planes_ <= 4;
    return bits_ == 8 && planes_ == 3;
  }

  bool Indexed() const { return planes_ != 3 || bits_ != 8; }
  int IndexBits() const { return bits_ * (bits_ == 1 ? planes_ : 1); }

  void SetColourMap() {
    if (bits_ == 8 && planes_ == 1) return;  // the palette at the end, once the data are read
    if (!Indexed()) {
      params_.FreeColorMap();
      return;
    }
    const int count = 1 << IndexBits();
    palette_.assign(headerPalette_.begin(), headerPalette_.begin() + count);
    params_.SetColorMap(palette_);
    if (bits_ == 1 && planes_ > 1) {
      params_.BitsPerSample = IndexBits();
      params_.SamplesPerPixel = 1;
    }
  }

  // The image's data (after the header) into memory, once the page has passed the size gate.
  bool ReadData() {
    // Bytes of a stored row the width needs (at least): the gate counts rows of these.
    const int64_t neededLine = (width_ * bits_ + 7) / 8;
    const int64_t storedRow = std::max<int64_t>(neededLine, bytesPerLine_) * planes_;
    const int64_t dataBytes = dataSize_ - kHeaderSize;
    const int64_t rows =
        kvgate::RowsInData(dataBytes, encoding_ == 1 ? kRleMaxExpansion : 1.0, storedRow);
    const TKvPixFormat format = bits_ == 1 && planes_ == 1 ? kv1g : kv24RGB;
    if (!kvgate::PassSizeGate(progress_, width_, height_, format, rows)) return false;
    data_.resize(size_t(std::max<int64_t>(dataBytes, 0)));
    if (!s_.ReadExact(data_.data(), data_.size()))
      return Fail(kvreason::Truncated("image data incomplete"));
    size_t linesEnd = 0;
    if (!CheckLinesPresent(linesEnd)) return false;
    if (bits_ == 8 && planes_ == 1 && !ReadVgaPalette(linesEnd)) return false;
    if (!bmp_.AllocateImage(int(width_), int(height_), format))
      return Fail(kvreason::NoMemory(width_, height_, bmp_.AllocationError()));
    return true;
  }

  // Whether the data hold every line (run-length data: runs are counted, not expanded), and
  // where the lines end. A file cut short fails here, before the page is allocated: no line
  // is made up.
  bool CheckLinesPresent(size_t& end) {
    const int64_t lineBytes = int64_t(bytesPerLine_) * planes_;
    const int64_t needed = lineBytes * height_;
    int64_t got = 0;
    size_t pos = 0;
    const size_t n = data_.size();
    if (encoding_ == 0) {
      got = std::min<int64_t>(needed, int64_t(n));
      pos = size_t(got);
    } else {
      while (got < needed && pos < n) {
        const uint8_t b = data_[pos++];
        if (b < kRunFlag) {
          ++got;
        } else if (pos < n) {
          got += b & kMaxRun;
          ++pos;
        } else {
          break;  // a run without its byte
        }
      }
    }
    end = pos;
    if (got < needed) return Fail(kvreason::TruncatedAtRow(got / lineBytes + 1, height_));
    return true;
  }

  // The 256-colour palette: the marker byte 12 and 768 bytes at the end of the data. Without
  // them the indexes read as grays, unless the data end right behind the lines or a marker
  // there starts a palette cut short: that is a file cut short.
  bool ReadVgaPalette(size_t linesEnd) {
    const size_t n = data_.size();
    const bool present = n >= linesEnd + kVgaPaletteBytes + 1 &&
                         data_[n - kVgaPaletteBytes - 1] == kVgaPaletteMarker;
    if (!present && (linesEnd == n || data_[linesEnd] == kVgaPaletteMarker))
      return Fail(kvreason::Truncated("256-colour palette incomplete"));
    SetVgaPalette(present ? data_.data() + n - kVgaPaletteBytes : nullptr);
    return true;
  }

  // A preview takes the palette from the end of the data when it is there.
  void PreviewVgaPalette() {
    uint8_t tail[kVgaPaletteBytes + 1];
    const int64_t at = start_ + dataSize_ - int64_t(sizeof tail);
    const bool present = dataSize_ >= kHeaderSize + int64_t(sizeof tail) && s_.Seek(at) &&
                         s_.ReadExact(tail, sizeof tail) && tail[0] == kVgaPaletteMarker;
    SetVgaPalette(present ? tail + 1 : nullptr);
  }

  // `raw`: 768 bytes of red, green, blue; null gives a gray ramp.
  void SetVgaPalette(const uint8_t* raw) {
    palette_.resize(kVgaColours);
    for (int i = 0; i < kVgaColours; ++i) {
      const uint8_t* e = raw != nullptr ? raw + 3 * i : nullptr;
      palette_[size_t(i)] =
          e != nullptr ? KvRGB(e[0], e[1], e[2]) : KvRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    params_.SetColorMap(palette_);
  }

  void Decode() {
    TLineSource source(data_, encoding_ == 1);
    const size_t lineBytes = bytesPerLine_;
    std::vector<uint8_t> lines(lineBytes * size_t(planes_));
    // Pixels a line holds: the rest of the row reads as index 0.
    const int64_t linePixels = std::min<int64_t>(width_, int64_t(lineBytes) * 8 / bits_);
    progress_.Begin(height_);
    for (int y = 0; y < height_; ++y) {
      progress_.Val = y;
      progress_.ReportChanged();
      if (progress_.IsAborting()) return;
      for (int p = 0; p < planes_; ++p)
        source.Line(lines.data() + size_t(p) * lineBytes, lineBytes);
      uint8_t* row = bmp_.RowPtr(y);
      if (bits_ == 1 && planes_ == 1) {
        const size_t rowBytes = size_t((width_ + 7) / 8);
        std::memset(row, 0, rowBytes);
        std::memcpy(row, lines.data(), std::min(rowBytes, lineBytes));
        continue;
      }
      TKvRGB* out = reinterpret_cast<TKvRGB*>(row);
      for (int64_t x = 0; x < width_; ++x) {
        if (x >= linePixels) {
          out[x] = Indexed() ? palette_[0] : TKvRGB{};
          continue;
        }
        out[x] = Indexed() ? palette_[size_t(IndexAt(lines.data(), lineBytes, x))]
                           : KvRGB(lines[size_t(x)], lines[lineBytes + size_t(x)],
                                   lines[2 * lineBytes + size_t(x)]);
      }
    }
  }

  // The palette index of pixel x: packed pixels of one plane (most significant first), or one
  // bit from each plane, plane 0 the lowest.
  int IndexAt(const uint8_t* lines, size_t lineBytes, int64_t x) const {
    if (planes_ == 1) {
      const int64_t bit = x * bits_;
      const int shift = 8 - bits_ - int(bit & 7);
      return (lines[size_t(bit >> 3)] >> shift) & ((1 << bits_) - 1);
    }
    int index = 0;
    for (int p = 0; p < planes_; ++p)
      index |= ((lines[size_t(p) * lineBytes + size_t(x >> 3)] >> (7 - (x & 7))) & 1) << p;
    return index;
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvProgressRec& progress_;
  TKvIOParams& params_;
  int64_t dataSize_ = 0, start_ = 0, width_ = 0, height_ = 0;
  int encoding_ = 0, bits_ = 0, planes_ = 0;
  size_t bytesPerLine_ = 0;
  std::array<TKvRGB, kHeaderColours> headerPalette_{};
  std::vector<TKvRGB> palette_;
  std::vector<uint8_t> data_;
};

// --- Writer -----------------------------------------------------------------------------------

// Appends the run-length encoding of one line: runs of up to 63 equal bytes; a run longer than
// one, or a single byte of 192 or more, as 192 + count and the byte; other bytes as they are.
void EncodeLine(std::span<const uint8_t> line, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < line.size()) {
    size_t run = 1;
    while (i + run < line.size() && run < size_t(kMaxRun) && line[i + run] == line[i]) ++run;
    if (run > 1 || line[i] >= kRunFlag) {
      out.push_back(uint8_t(kRunFlag + run));
      out.push_back(line[i]);
    } else {
      out.push_back(line[i]);
    }
    i += run;
  }
}

class TPcxWriter {
 public:
  TPcxWriter(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress)
      : s_(stream), bmp_(bitmap), params_(params), progress_(progress) {}

  void Run() {
    if (bmp_.IsEmpty()) return progress_.Fail(kvreason::kEmptyImage);
    width_ = bmp_.Width();
    height_ = bmp_.Height();
    if (width_ > kMaxPcxSize || height_ > kMaxPcxSize)
      return progress_.Fail("image too large for PCX (" + KvPixelsText(width_, height_) + ")");
    const int total = params_.BitsPerSample == 1
                          ? 1
                          : params_.BitsPerSample * std::max(1, params_.SamplesPerPixel);
    // Depths between the four written ones take the next one up.
    bits_ = total <= 1 ? 1 : total <= 4 ? 4 : total <= 8 ? 8 : 24;
    rle_ = params_.Pcx.Compression != 0;
    planes_ = bits_ == 24 ? 3 : 1;
    const int64_t needed = bits_ == 1 ? (width_ + 7) / 8 : bits_ == 4 ? (width_ + 1) / 2 : width_;
    // Every line is padded to the even count the header states.
    bytesPerLine_ = size_t(EvenUp(needed));
    if (!(bits_ == 1 ? PrepareBilevel() : bits_ == 24 ? PrepareRgb() : PrepareIndexed())) return;
    WriteHeader();
    WriteRows();
    if (bits_ == 8 && !progress_.IsAborting()) {
      std::vector<uint8_t> trailer = {kVgaPaletteMarker};
      for (const TKvRGB& c : palette_) trailer.insert(trailer.end(), {c.Red, c.Green, c.Blue});
      Put(trailer.data(), trailer.size());
    }
  }

 private:
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting() && !s_.WriteExact(data, n)) progress_.Fail(kvreason::kWriteError);
  }
  bool CopyFailed(const TKvBitmap& copy) {
    progress_.Fail(kvreason::NoMemory(width_, height_, copy.AllocationError()));
    return false;
  }

  // 1 bit: kv1g as it is; exactly two colours as a 1-bit copy, darker colour black, the two
  // remembered in header entries 0 and 1; anything else through the kv1g conversion.
  bool PrepareBilevel() {
    palette_ = {KvRGB(0, 0, 0), KvRGB(255, 255, 255)};
    if (bmp_.PixelFormat() == kv1g) {
      source_ = &bmp_;
      return true;
    }
    TKvBitmap rgb;
    if (!KvCopyAs(bmp_, kv24RGB, rgb)) return CopyFailed(rgb);
    if (const auto two = KvFindTwoColours(rgb)) {
      palette_ = {two->Dark, two->Light};
      if (!KvTwoColourCopy(rgb, *two, copy_)) return CopyFailed(copy_);
    } else if (!KvCopyAs(rgb, kv1g, copy_)) {
      return CopyFailed(copy_);
    }
    source_ = &copy_;
    return true;
  }

  bool PrepareRgb() {
    if (bmp_.PixelFormat() == kv24RGB) {
      source_ = &bmp_;
      return true;
    }
    if (!KvCopyAs(bmp_, kv24RGB, copy_)) return CopyFailed(copy_);
    source_ = &copy_;
    return true;
  }

  // 4 and 8 bits: a kv8p image keeps its indexes; others are indexed by the quantizer.
  bool PrepareIndexed() {
    const int colours = 1 << bits_;
    palette_.assign(size_t(colours), TKvRGB{});
    indexed_ = bmp_.PixelFormat() == kv8p;
    if (indexed_) {
      source_ = &bmp_;
    } else if (!PrepareRgb()) {
      return false;
    }
    quantizer_ = std::make_unique<TKvQuantizer>(*source_, colours, std::span<TKvRGB>(palette_));
    return true;
  }

  void WriteHeader() {
    uint8_t h[kHeaderSize] = {};
    h[0] = kManufacturer;
    h[1] = params_.Pcx.Version;
    h[2] = rle_ ? 1 : 0;
    h[3] = uint8_t(bits_ == 24 ? 8 : bits_);
    KvStoreLe16(h + 8, uint16_t(width_ - 1));
    KvStoreLe16(h + 10, uint16_t(height_ - 1));
    KvStoreLe16(h + 12, uint16_t(std::clamp(params_.DpiX(), 0, 0xFFFF)));
    KvStoreLe16(h + 14, uint16_t(std::clamp(params_.DpiY(), 0, 0xFFFF)));
    if (bits_ <= 4) {
      for (size_t i = 0; i < palette_.size() && i < size_t(kHeaderColours); ++i) {
        uint8_t* e = h + kHeaderPaletteOffset + 3 * i;
        e[0] = palette_[i].Red;
        e[1] = palette_[i].Green;
        e[2] = palette_[i].Blue;
      }
    }
    h[65] = uint8_t(planes_);
    KvStoreLe16(h + 66, uint16_t(bytesPerLine_));
    KvStoreLe16(h + 68, bits_ == 24 ? 0 : 1);
    Put(h, sizeof h);
  }

  // The plane lines of row y, each bytesPerLine_ long, padding zero.
  void FillLines(int y, std::vector<uint8_t>& lines) {
    std::fill(lines.begin(), lines.end(), 0);
    const uint8_t* row = source_->RowPtr(y);
    switch (bits_) {
      case 1:
        std::memcpy(lines.data(), row, size_t((width_ + 7) / 8));
        if (width_ % 8 != 0) lines[size_t(width_ / 8)] &= uint8_t(0xFF00 >> (width_ % 8));
        break;
      case 24:
        for (int x = 0; x < width_; ++x) {
          const TKvRGB c = reinterpret_cast<const TKvRGB*>(row)[x];
          lines[size_t(x)] = c.Red;
          lines[bytesPerLine_ + size_t(x)] = c.Green;
          lines[2 * bytesPerLine_ + size_t(x)] = c.Blue;
        }
        break;
      default: {
        std::vector<uint8_t>& idx = indexes_;
        idx.resize(size_t(width_));
        if (indexed_) {
          for (int x = 0; x < width_; ++x)
            idx[size_t(x)] = uint8_t(std::min(int(row[x]), (1 << bits_) - 1));
        } else {
          quantizer_->IndexRow(reinterpret_cast<const TKvRGB*>(row), width_, idx.data());
        }
        for (int x = 0; x < width_; ++x) {
          if (bits_ == 8)
            lines[size_t(x)] = idx[size_t(x)];
          else
            lines[size_t(x) / 2] |= uint8_t((idx[size_t(x)] & 0x0F) << ((x & 1) ? 0 : 4));
        }
        break;
      }
    }
  }

  void WriteRows() {
    std::vector<uint8_t> lines(bytesPerLine_ * size_t(planes_));
    std::vector<uint8_t> coded;
    progress_.Begin(height_);
    for (int y = 0; y < height_; ++y) {
      if (progress_.IsAborting()) return;
      progress_.Val = y;
      progress_.ReportChanged();
      FillLines(y, lines);
      if (!rle_) {
        Put(lines.data(), lines.size());
        continue;
      }
      coded.clear();
      for (int p = 0; p < planes_; ++p)
        EncodeLine(
            std::span<const uint8_t>(lines).subspan(size_t(p) * bytesPerLine_, bytesPerLine_),
            coded);
      Put(coded.data(), coded.size());
    }
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvIOParams& params_;
  TKvProgressRec& progress_;
  int width_ = 0, height_ = 0, bits_ = 8, planes_ = 1;
  size_t bytesPerLine_ = 0;
  bool rle_ = true, indexed_ = false;
  const TKvBitmap* source_ = nullptr;
  TKvBitmap copy_;
  std::vector<TKvRGB> palette_;
  std::vector<uint8_t> indexes_;
  std::unique_ptr<TKvQuantizer> quantizer_;
};

// --- DCX ----------------------------------------------------------------------------------------

// The page table of a DCX file: offsets in table order, and each page's size (to the next larger
// offset, or to the end of the file).
struct TDcxTable {
  std::vector<uint32_t> Offsets;
  std::vector<int64_t> Sizes;
};

// Reads the table; false when the stream is not a DCX file (no magic, or an offset outside it).
bool ReadDcxTable(TKvStream& s, TDcxTable& table) {
  const int64_t start = s.Position(), size = s.Size();
  uint32_t magic = 0;
  if (!s.ReadU32LE(magic) || magic != kDcxMagic) return false;
  for (int i = 0; i < kDcxTableEntries; ++i) {
    uint32_t offset = 0;
    if (!s.ReadU32LE(offset) || offset == 0) break;
    if (int64_t(offset) >= size - start) return false;
    table.Offsets.push_back(offset);
  }
  if (table.Offsets.size() > size_t(kDcxMaxPages)) table.Offsets.resize(size_t(kDcxMaxPages));
  std::vector<uint32_t> sorted = table.Offsets;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t offset : table.Offsets) {
    const auto next = std::upper_bound(sorted.begin(), sorted.end(), offset);
    table.Sizes.push_back((next == sorted.end() ? size - start : int64_t(*next)) - offset);
  }
  return true;
}

bool WriteAll(TKvStream& s, const std::vector<uint8_t>& bytes, TKvProgressRec& progress) {
  if (s.WriteExact(bytes.data(), bytes.size())) return true;
  progress.Fail(kvreason::kWriteError);
  return false;
}

}  // namespace

void ReadPcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool paramsOnly,
             TKvProgressRec& progress, int64_t dataSize) {
  TPcxReader(stream, bitmap, progress, params).Run(paramsOnly, dataSize);
}

void WritePcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TPcxWriter(stream, bitmap, params, progress).Run();
}

bool IsDcx(TKvStream& stream) {
  const int64_t start = stream.Position();
  TDcxTable table;
  const bool ok = ReadDcxTable(stream, table);
  stream.Seek(start);
  return ok;
}

void ReadDcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool paramsOnly,
             TKvProgressRec& progress) {
  const int64_t start = stream.Position();
  TDcxTable table;
  if (!ReadDcxTable(stream, table)) return progress.Fail(kNotDcx);
  const int32_t pages = int32_t(table.Offsets.size());
  params.SetImageCount(pages);
  if (pages == 0) return progress.Fail("no page in the DCX file");
  const int32_t index = std::clamp(params.Dcx.ImageIndex, 0, pages - 1);
  params.SetImageIndex(index);
  if (!stream.Seek(start + table.Offsets[size_t(index)]))
    return progress.Fail(kvreason::Truncated("page missing"));
  ReadPcx(stream, bitmap, params, paramsOnly, progress, table.Sizes[size_t(index)]);
}

void WriteDcx(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress) {
  TDcxTable old;
  std::vector<uint8_t> oldFile;
  if (params.InsertPage && stream.Size() > 0) {
    if (!stream.Seek(0) || !ReadDcxTable(stream, old)) return progress.Fail(kNotDcx);
    oldFile.resize(size_t(stream.Size()));
    if (!stream.Seek(0) || !stream.ReadExact(oldFile.data(), oldFile.size()))
      return progress.Fail(kvreason::Truncated("DCX file unreadable"));
  }
  const int32_t oldPages = int32_t(old.Offsets.size());
  if (oldPages >= kDcxMaxPages)
    return progress.Fail("the DCX file holds " + std::to_string(kDcxMaxPages) +
                         " pages, no more can be added");
  TKvMemoryStream page;
  WritePcx(page, bitmap, params, progress);
  if (progress.IsAborting()) return;
  const std::vector<uint8_t>& pageBytes = page.Bytes();
  const int32_t insertAt = params.InsertPage ? std::clamp(params.Dcx.ImageIndex, 0, oldPages) : 0;

  // The pages in their new order, as (bytes, length) pieces.
  struct TPiece {
    const uint8_t* Data;
    size_t Size;
  };
  std::vector<TPiece> pieces;
  for (int32_t p = 0; p <= oldPages; ++p) {
    if (p == insertAt) pieces.push_back({pageBytes.data(), pageBytes.size()});
    if (p < oldPages)
      pieces.push_back({oldFile.data() + old.Offsets[size_t(p)], size_t(old.Sizes[size_t(p)])});
  }
  const size_t tableBytes = 4 + 4 * (pieces.size() + 1);
  size_t pagesBytes = 0;
  for (const TPiece& piece : pieces) pagesBytes += piece.Size;
  // The stream cannot be cut shorter: when the new file would be, zeros between the table and
  // the first page (which no page claims) make up the difference.
  const size_t gap =
      oldFile.size() > tableBytes + pagesBytes ? oldFile.size() - tableBytes - pagesBytes : 0;
  if (tableBytes + gap + pagesBytes > size_t(0xFFFFFFFFu))
    return progress.Fail("the DCX file would pass 4 GiB");
  std::vector<uint8_t> file(tableBytes + gap, 0);
  KvStoreLe32(file.data(), kDcxMagic);
  size_t at = file.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    KvStoreLe32(file.data() + 4 + 4 * i, uint32_t(at));
    at += pieces[i].Size;
  }
  file.reserve(at);
  for (const TPiece& piece : pieces) file.insert(file.end(), piece.Data, piece.Data + piece.Size);
  if (!stream.Seek(0)) return progress.Fail(kvreason::kWriteError);
  if (!WriteAll(stream, file, progress)) return;
  params.Dcx.ImageCount = int32_t(pieces.size());
}

void ReadPcxFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                 TKvProgressRec& progress) {
  ReadPcx(stream, bitmap, params, previewOnly, progress, stream.Size() - stream.Position());
}

bool ProbePcx(TKvStream& stream) {
  const int64_t start = stream.Position();
  uint8_t b = 0;
  const bool ok = stream.ReadByte(b) && b == kManufacturer;
  stream.Seek(start);
  return ok;
}

TKvCodec KvPcxCodec() {
  TKvCodec codec;
  codec.FileType = kvftPCX;
  codec.Read = ReadPcxFile;
  codec.Write = WritePcx;
  codec.Probe = ProbePcx;
  codec.WriterKeeps = kKvAllFormats;  // the writer converts copies itself
  return codec;
}

TKvCodec KvDcxCodec() {
  TKvCodec codec;
  codec.FileType = kvftDCX;
  codec.Read = ReadDcx;
  codec.Write = WriteDcx;
  codec.Probe = IsDcx;
  codec.WriterKeeps = kKvAllFormats;
  // A page is inserted into the file a stream holds (TKvIOParams::InsertPage), so the jobs keep
  // every page of a DCX file.
  codec.InsertsPages = true;
  return codec;
}
