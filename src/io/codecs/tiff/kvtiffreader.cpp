// The TIFF reader: directories, tags, and one page decoded strip by strip or tile by tile.
#include "io/codecs/tiff/kvtiffreader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/kvbitmap.h"
#include "image/kvconvert.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/tiff/kvtiffdecode.h"
#include "io/codecs/tiff/kvtiffparams.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace kvtiff {

// --- Tag access ---------------------------------------------------------------------------------

int TypeSize(uint16_t type) {
  static constexpr int kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kSizes[type] : 0;
}

namespace {

// Strips decoded on several threads go in batches of about this many bytes of rows (4 MiB: a
// fraction of a page, so the batch's rows stay beside the page instead of doubling it).
constexpr int64_t kParallelBatchBytes = int64_t(4) << 20;
// Most threads decoding strips at once.
constexpr unsigned kMaxDecodeThreads = 4;
constexpr size_t kEntryBytes = 12;
constexpr uint16_t kLittleEndianMark = 0x4949;  // "II"
constexpr uint16_t kBigEndianMark = 0x4D4D;     // "MM"

bool IsIntegerType(uint16_t type) {
  return type == kByte || type == kShort || type == kLong || type == kSByte || type == kSShort ||
         type == kSLong;
}

}  // namespace

uint16_t TDirectory::Load16(const uint8_t* p) const {
  return le_ ? KvLoadLe16(p) : KvLoadBe16(p);
}
uint32_t TDirectory::Load32(const uint8_t* p) const {
  return le_ ? KvLoadLe32(p) : KvLoadBe32(p);
}

bool TDirectory::ReadAt(int64_t position, void* out, size_t count) const {
  if (position < 0 || position > s_->Size() || int64_t(count) > s_->Size() - position) return false;
  return s_->Seek(position) && s_->ReadExact(out, count);
}

bool TDirectory::Load(uint32_t offset) {
  entries_.clear();
  uint8_t countBytes[2];
  const int64_t at = origin_ + offset;
  if (!ReadAt(at, countBytes, 2)) return false;
  const uint16_t count = Load16(countBytes);
  std::vector<uint8_t> raw(size_t(count) * kEntryBytes);
  if (!ReadAt(at + 2, raw.data(), raw.size())) return false;
  entries_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + i * kEntryBytes;
    TEntry& e = entries_[i];
    e.Tag = Load16(p);
    e.Type = Load16(p + 2);
    e.Count = Load32(p + 4);
    std::memcpy(e.Field.data(), p + 8, 4);
  }
  return true;
}

const TEntry* TDirectory::Find(uint16_t tag) const {
  for (const TEntry& e : entries_)
    if (e.Tag == tag) return &e;
  return nullptr;
}

uint32_t TDirectory::Field32(const TEntry& e) const {
  return Load32(e.Field.data());
}

int64_t TDirectory::ValuePosition(const TEntry& e) const {
  const int size = TypeSize(e.Type);
  if (size == 0 || uint64_t(e.Count) * uint64_t(size) <= 4) return -1;
  return origin_ + int64_t(Field32(e));
}

namespace {

// One integer value of `type` at `p`, in the file's byte order.
int64_t IntegerAt(const uint8_t* p, uint16_t type, bool le) {
  switch (type) {
    case kByte:
      return p[0];
    case kSByte:
      return int8_t(p[0]);
    case kShort:
      return le ? KvLoadLe16(p) : KvLoadBe16(p);
    case kSShort:
      return int16_t(le ? KvLoadLe16(p) : KvLoadBe16(p));
    case kLong:
      return le ? KvLoadLe32(p) : KvLoadBe32(p);
    case kSLong:
      return int32_t(le ? KvLoadLe32(p) : KvLoadBe32(p));
    default:
      return 0;
  }
}

}  // namespace

int64_t TDirectory::Number(uint16_t tag, int64_t def) const {
  const TEntry* e = Find(tag);
  if (e == nullptr || e->Count == 0 || !IsIntegerType(e->Type)) return def;
  return NumberAt(tag, 0);
}

int64_t TDirectory::NumberAt(uint16_t tag, uint32_t i) const {
  const TEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || i >= e->Count) return 0;
  const int size = TypeSize(e->Type);
  if (uint64_t(e->Count) * uint64_t(size) <= 4)
    return IntegerAt(e->Field.data() + i * size, e->Type, le_);
  uint8_t v[4];
  if (!ReadAt(ValuePosition(*e) + int64_t(i) * size, v, size_t(size))) return 0;
  return IntegerAt(v, e->Type, le_);
}

std::optional<std::vector<uint32_t>> TDirectory::Array(uint16_t tag, uint32_t maxCount) const {
  const TEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || e->Count == 0 || e->Count > maxCount)
    return std::nullopt;
  const size_t size = size_t(TypeSize(e->Type));
  const uint64_t bytes = uint64_t(e->Count) * size;
  std::vector<uint8_t> raw(bytes <= 4 ? 4 : 0);
  const uint8_t* p = e->Field.data();
  if (bytes > 4) {
    if (bytes > uint64_t(s_->Size())) return std::nullopt;
    raw.resize(size_t(bytes));
    if (!ReadAt(ValuePosition(*e), raw.data(), raw.size())) return std::nullopt;
    p = raw.data();
  }
  std::vector<uint32_t> out(e->Count);
  for (uint32_t i = 0; i < e->Count; ++i) out[i] = uint32_t(IntegerAt(p + i * size, e->Type, le_));
  return out;
}

double TDirectory::RationalAt(uint16_t tag, uint32_t i) const {
  const TEntry* e = Find(tag);
  if (e == nullptr || i >= e->Count) return 0;
  if (IsIntegerType(e->Type)) return double(NumberAt(tag, i));
  uint8_t v[8];
  if (e->Type == kRational || e->Type == kSRational) {
    if (!ReadAt(ValuePosition(*e) + int64_t(i) * 8, v, 8)) return 0;
    const uint32_t n = Load32(v), d = Load32(v + 4);
    if (e->Type == kSRational)
      return double(int32_t(n)) / (int32_t(d) == 0 ? 1.0 : double(int32_t(d)));
    return double(n) / (d == 0 ? 1.0 : double(d));
  }
  if (e->Type == kFloat || e->Type == kDouble) {
    const int size = TypeSize(e->Type);
    const uint8_t* p = e->Field.data();
    if (uint64_t(e->Count) * size > 4) {
      if (!ReadAt(ValuePosition(*e) + int64_t(i) * size, v, size_t(size))) return 0;
      p = v;
    } else {
      p += i * size;
    }
    if (size == 4) {
      const uint32_t bits = Load32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return std::isfinite(f) ? double(f) : 0.0;
    }
    const uint64_t bits = le_ ? (uint64_t(KvLoadLe32(p + 4)) << 32) | KvLoadLe32(p)
                              : (uint64_t(KvLoadBe32(p)) << 32) | KvLoadBe32(p + 4);
    double d;
    std::memcpy(&d, &bits, 8);
    return std::isfinite(d) ? d : 0.0;
  }
  return 0;
}

std::vector<uint8_t> TDirectory::Raw(uint16_t tag, uint32_t maxBytes) const {
  const TEntry* e = Find(tag);
  if (e == nullptr) return {};
  const uint64_t bytes = uint64_t(e->Count) * uint64_t(std::max(TypeSize(e->Type), 1));
  if (bytes == 0 || bytes > maxBytes) return {};
  if (bytes <= 4) return {e->Field.begin(), e->Field.begin() + bytes};
  if (bytes > uint64_t(s_->Size())) return {};
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  if (!ReadAt(origin_ + int64_t(Field32(*e)), out.data(), out.size())) return {};
  return out;
}

std::string TDirectory::Text(uint16_t tag) const {
  std::vector<uint8_t> raw = Raw(tag, kMaxTextBytes);
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  return {raw.begin(), raw.end()};
}

std::string TDirectory::InlineText(uint16_t tag) const {
  const TEntry* e = Find(tag);
  if (e == nullptr) return {};
  if (e->Count >= 1 && e->Count <= 4 && TypeSize(e->Type) == 1)
    return {e->Field.begin(), e->Field.begin() + e->Count};
  return Text(tag);
}

std::u16string TDirectory::WideText(uint16_t tag) const {
  const std::vector<uint8_t> raw = Raw(tag, kMaxTextBytes);
  std::u16string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back(char16_t(KvLoadLe16(&raw[i])));
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// --- The chain ----------------------------------------------------------------------------------

TWalk WalkChain(TDirectory& dir, uint32_t firstOffset, int32_t wanted) {
  TWalk walk;
  TKvStream& s = dir.Stream();
  const int64_t size = s.Size();
  std::set<uint32_t> visited;
  uint32_t offset = firstOffset;
  const int64_t origin = dir.Origin();
  auto load16 = [&](const uint8_t* p) {
    return dir.LittleEndian() ? KvLoadLe16(p) : KvLoadBe16(p);
  };
  auto load32 = [&](const uint8_t* p) {
    return dir.LittleEndian() ? KvLoadLe32(p) : KvLoadBe32(p);
  };
  while (offset != 0) {
    // A link back to any directory already walked would loop for ever: the chain ends there.
    if (!visited.insert(offset).second) break;
    const int64_t at = origin + offset;
    uint8_t countBytes[2];
    if (at + 2 > size || !s.Seek(at) || !s.ReadExact(countBytes, 2)) break;
    const uint16_t count = load16(countBytes);
    if (count == 0) break;
    const int64_t linkAt = at + 2 + int64_t(count) * int64_t(kEntryBytes);
    if (linkAt > size) break;  // the entries are cut off: no page
    if (walk.PageCount == wanted) walk.Found = dir.Load(offset);
    ++walk.PageCount;
    uint8_t link[4];
    if (linkAt + 4 > size || !s.Seek(linkAt) || !s.ReadExact(link, 4)) break;
    const uint32_t next = load32(link);
    if (next < 8 || origin + int64_t(next) >= size) break;
    offset = next;
  }
  return walk;
}

// --- Content tests ------------------------------------------------------------------------------

namespace {

// The header at the stream's position: byte order and first directory offset.
struct THeader {
  bool Ok = false;
  bool LittleEndian = true;
  uint32_t FirstIfd = 0;
};

THeader ReadHeader(TKvStream& s) {
  THeader h;
  uint8_t b[8];
  if (!s.ReadExact(b, 8)) return h;
  const uint16_t mark = KvLoadLe16(b);
  if (mark != kLittleEndianMark && mark != kBigEndianMark) return h;
  h.LittleEndian = mark == kLittleEndianMark;
  h.FirstIfd = h.LittleEndian ? KvLoadLe32(b + 4) : KvLoadBe32(b + 4);
  h.Ok = true;
  return h;
}

// Restores a stream's position when it goes out of scope.
class TKeepPosition {
 public:
  explicit TKeepPosition(TKvStream& s) : s_(s), at_(s.Position()) {}
  ~TKeepPosition() { s_.Seek(at_); }

 private:
  TKvStream& s_;
  int64_t at_;
};

}  // namespace

bool IsTiff(TKvStream& stream) {
  TKeepPosition keep(stream);
  const int64_t start = stream.Position();
  if (stream.Size() - start <= 8) return false;
  const THeader h = ReadHeader(stream);
  if (!h.Ok || h.FirstIfd == 0 || int64_t(h.FirstIfd) >= stream.Size() - start) return false;
  TDirectory dir(stream, h.LittleEndian, start);
  return dir.Load(h.FirstIfd) && dir.Has(kImageWidth) && dir.Has(kImageLength);
}

bool IsRawTiff(TKvStream& stream) {
  TKeepPosition keep(stream);
  const int64_t start = stream.Position();
  const THeader h = ReadHeader(stream);
  if (!h.Ok) return false;
  TDirectory dir(stream, h.LittleEndian, start);
  if (!dir.Load(h.FirstIfd)) return false;
  constexpr uint16_t kRawPhotometricCfa = 32803, kRawPhotometricLinear = 34892;
  constexpr uint16_t kExifCfaTag = 37398;
  constexpr int64_t kRawPreviewSide = 200;  // raw files lead with a small preview page
  const TEntry* dng = dir.Find(kDngVersion);
  if (dng != nullptr && dng->Type == kByte && dng->Count == 4) return true;
  const TEntry* p = dir.Find(kPhotometric);
  if (p != nullptr && p->Type == kShort && p->Count == 1) {
    const int64_t v = dir.Number(kPhotometric, 0);
    if (v == kRawPhotometricCfa || v == kRawPhotometricLinear) return true;
  }
  return dir.Has(kSubIFDs) && dir.Has(kExifCfaTag) &&
         dir.Number(kImageWidth, 0) < kRawPreviewSide &&
         dir.Number(kImageLength, 0) < kRawPreviewSide;
}

// --- Reading a page -----------------------------------------------------------------------------

namespace {

// The largest side of a page in thumbnail mode (pixels).
constexpr int32_t kThumbnailSide = 400;
// Array tags hold at most one value for every 2 bytes of the file (SHORT values); a bound that
// also keeps them from allocating more than the file could fill.
constexpr uint32_t kMaxArrayCount = 1u << 26;
// At most this many extra samples are told apart (ExtraSamples).
constexpr int kMaxExtraSamples = 10;
// The most samples a pixel may have: planar pages keep one codec state per plane.
constexpr int32_t kMaxSamples = 16;
// The largest expansion of one byte of coded data, by compression: PackBits repeats a byte 128
// times from 2 bytes; an LZW code of at least 9 bits gives at most a 4096-byte string; Deflate
// at most 1032 bytes a byte (zlib's documented bound); JPEG gives no useful bound (a flat page
// costs a few bits a block), so it is only kept from claiming more than 2^24 pixels a byte.
constexpr double kPackBitsExpansion = 64;
constexpr double kLzwExpansion = 4096;
constexpr double kDeflateExpansion = 1032;
constexpr double kJpegPixelsPerByte = double(int64_t(1) << 24);
// Gray values of 16-bit samples written by one scanner driver use the lower 12 bits only.
constexpr char kTwelveBitSoftware[] = "Look@Molli v1.1";
constexpr double kCmPerInch = 2.54;
constexpr int32_t kResolutionUnitCm = 3;

// ExtraSamples values.
constexpr int32_t kAssociatedAlpha = 1, kUnassociatedAlpha = 2;

// Old-style JPEG tags that hold the tables outside the data, and the YCbCr code range.
constexpr uint16_t kJpegRestartInterval = 515, kJpegQTables = 519, kJpegDCTables = 520,
                   kJpegACTables = 521, kReferenceBlackWhite = 532;
// A Huffman table: 16 code counts, then at most 256 symbols (one per byte value).
constexpr size_t kHuffmanCounts = 16, kMaxHuffmanSymbols = 256;
// A frame header holds sides of 16 bits.
constexpr int32_t kMaxJpegSide = 65535;
// The most rows an MCU spans (pixels): 8 x the largest vertical sampling factor, 4.
constexpr int64_t kTallestMcu = 32;

// ReferenceBlackWhite: the codes of black and white for Y, and of zero and full chroma for Cb
// and Cr (TIFF 6.0 section 20). Codes are stretched to the full range and converted to RGB
// with the JFIF coefficients in one step, clamped only at the end, so that codes below black
// still pull a bright chroma down; the full range (the tag's absence) leaves codes as they are.
class TYCbCrRange {
 public:
  // From the six values of the tag (degenerate pairs keep the full range).
  void Set(const std::array<double, 6>& rbw) {
    constexpr double kFullY = 255, kFullChroma = 127;
    for (size_t c = 0; c < 3; ++c) {
      const double black = rbw[2 * c], white = rbw[2 * c + 1];
      if (!std::isfinite(black) || !std::isfinite(white) || white - black < 1) continue;
      scale_[c] = (c == 0 ? kFullY : kFullChroma) / (white - black);
      black_[c] = black;
    }
  }

  // Pixels of Y, Cb, Cr bytes to B, G, R bytes.
  void ToBgr(const uint8_t* ycc, uint8_t* bgr, int32_t pixels) const {
    for (int32_t x = 0; x < pixels; ++x, ycc += 3, bgr += 3) {
      const double y = (ycc[0] - black_[0]) * scale_[0];
      const double cb = (ycc[1] - black_[1]) * scale_[1];
      const double cr = (ycc[2] - black_[2]) * scale_[2];
      bgr[0] = Clamp(y + 1.772 * cb);
      bgr[1] = Clamp(y - 0.344136 * cb - 0.714136 * cr);
      bgr[2] = Clamp(y + 1.402 * cr);
    }
  }

 private:
  static uint8_t Clamp(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return uint8_t(std::nearbyint(v));
  }
  std::array<double, 3> scale_{1, 1, 1};
  std::array<double, 3> black_{0, 128, 128};  // the codes of black and of zero chroma
};

// How the samples of a row become the pixels of the bitmap.
enum class TLayout {
  kBilevel,    // 1-bit, 1 sample: packed bits into kv1g
  kGray,       // 1 sample of up to 8 bits (scaled to 8)
  kGrayAlpha,  // gray + alpha, 8 bits
  kGray16,     // 1 sample of 9 to 16 bits (scaled to 16)
  kRGB,        // 3 or more samples of 8 bits
  kRGB16,      // 3 or more samples of 16 bits
  kPalette,    // colour-map index of up to 8 bits (optionally + alpha), or of 16 bits
  kCMYK,       // 3 (CMY) or more samples of 8 bits
  kCMYK16,     // 3 or more samples of 16 bits
  kLab,        // CIELab, 3 samples of 8 bits
  kYCbCr,      // YCbCr, 3 samples of 8 bits, subsampled by 1, 2 or 4 each way
  kJpeg,       // decoded by the JPEG codec per strip or tile
};

class TPageReader {
 public:
  TPageReader(TKvStream& s, TKvBitmap& bmp, TKvProgressRec& progress, TKvIOParams& params)
      : s_(s), bmp_(bmp), progress_(progress), params_(params) {}

  void Run(int32_t& pageCount, bool thumbnailLimit, bool ignoreAlpha, bool originAtPosition,
           bool paramsOnly) {
    thumbnail_ = thumbnailLimit;
    ignoreAlpha_ = ignoreAlpha;
    const int64_t origin = originAtPosition ? s_.Position() : 0;
    size_ = s_.Size();
    if (!s_.Seek(origin)) return Fail("not a TIFF file");
    const THeader h = ReadHeader(s_);
    if (!h.Ok) return Fail("not a TIFF file");
    if (h.FirstIfd == 0) return Fail("no image directory");
    v_.LittleEndian = h.LittleEndian;
    v_.Origin = origin;
    dir_ = std::make_unique<TDirectory>(s_, h.LittleEndian, origin);
    const int32_t wanted = std::max(params_.Tiff.ImageIndex, 0);
    const TWalk walk = WalkChain(*dir_, h.FirstIfd, wanted);
    pageCount = walk.PageCount;
    params_.SetImageCount(walk.PageCount);
    if (walk.PageCount == 0) return Fail("no image directory");
    if (!walk.Found)
      return Fail("no page " + std::to_string(wanted + 1) + " (the file has " +
                  std::to_string(walk.PageCount) + ")");
    if (params_.Tiff.SubIfdIndex >= 0) {
      const int64_t sub = dir_->NumberAt(kSubIFDs, uint32_t(params_.Tiff.SubIfdIndex));
      if (sub > 0 && !dir_->Load(uint32_t(sub))) return Fail("sub-image directory cannot be read");
    }
    if (!ReadTags()) return;
    FillParams();
    ReadExifFields(*dir_, params_);
    // The tags are all a caller asking for parameters wants: an EXIF block's first directory
    // describes no pixels at all.
    if (progress_.IsAborting() || paramsOnly) return;
    if ((v_.Width == 0 || v_.Height == 0) && !(thumbnail_ && HasOldJpegStream()))
      return Fail(KvInvalidSizeReason(v_.Width, v_.Height));
    if (v_.Compression == kvtiffcomp::kLzw && v_.LzwDecoder == nullptr)
      return Fail("LZW: no decoder installed");
    if (thumbnail_ && (v_.Width > kThumbnailSide || v_.Height > kThumbnailSide))
      return Fail("thumbnail larger than " + std::to_string(kThumbnailSide) + " pixels");
    if (IsOldJpeg()) {
      ReadOldJpeg();
    } else {
      if (v_.Width == 0 || v_.Height == 0) return Fail(KvInvalidSizeReason(v_.Width, v_.Height));
      if (!ChooseLayout() || !Allocate()) return;
      Decode();
      FinishAlpha();
    }
    if (!progress_.IsAborting() && params_.Tiff.ApplyOrientation && !bmp_.IsEmpty())
      KvApplyExifOrientation(bmp_, v_.Orientation);
  }

 private:
  void Fail(std::string_view reason) { progress_.Fail(reason); }
  bool FailFalse(std::string_view reason) {
    progress_.Fail(reason);
    return false;
  }

  // --- Tags ---

  bool ReadTags() {
    TDirectory& d = *dir_;
    v_.TileWidth = int32_t(std::clamp<int64_t>(d.Number(kTileWidth, -1), -1, INT32_MAX));
    v_.TileLength = int32_t(std::clamp<int64_t>(d.Number(kTileLength, -1), -1, INT32_MAX));
    const int64_t width = d.Number(kImageWidth, 0), height = d.Number(kImageLength, 0);
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX)
      return FailFalse(KvInvalidSizeReason(width, height));
    v_.Width = int32_t(width);
    v_.Height = int32_t(height);
    singleTile_ = params_.Tiff.SingleTile >= 0 && v_.TileWidth > 0 && v_.TileLength > 0;
    if (singleTile_) {
      v_.Width = v_.TileWidth;
      v_.Height = v_.TileLength;
    }
    const int64_t samples = d.Number(kSamplesPerPixel, 1);
    if (samples < 1 || samples > kMaxSamples)
      return FailFalse("unsupported number of samples " + std::to_string(samples));
    v_.SamplesPerPixel = int32_t(samples);
    int64_t bits = 1;
    if (const TEntry* e = d.Find(kBitsPerSample); e != nullptr && e->Count > 0) {
      bits = d.NumberAt(kBitsPerSample, 0);
      const uint32_t n = std::min<uint32_t>(e->Count, uint32_t(v_.SamplesPerPixel));
      for (uint32_t i = 1; i < n; ++i)
        if (d.NumberAt(kBitsPerSample, i) != bits)
          return FailFalse("samples of different bit depths");
    }
    if (bits < 1 || bits > 32) return FailFalse(kvreason::UnsupportedBitDepth(bits));
    v_.BitsPerSample = int32_t(bits);
    const int64_t rps = d.Number(kRowsPerStrip, v_.Height);
    // Rows per strip beyond the height (or the "one strip" value 2^32 - 1, or 0) mean one strip.
    v_.RowsPerStrip = (rps <= 0 || rps > v_.Height) ? v_.Height : int32_t(rps);
    v_.Photometric = uint16_t(d.Number(kPhotometric, 2));
    v_.PlanarConfig = uint16_t(d.Number(kPlanarConfig, 1));
    v_.Orientation = uint16_t(d.Number(kOrientation, 1));
    v_.Compression = uint16_t(d.Number(kCompression, 1));
    v_.Predictor = int32_t(d.Number(kPredictor, 1));
    v_.SampleFormat = int32_t(d.Number(kSampleFormat, 1));
    v_.ResolutionUnit = int32_t(d.Number(kResolutionUnit, 2));
    v_.XResolution = d.Rational(kXResolution);
    v_.YResolution = d.Rational(kYResolution);
    v_.T4Options = int32_t(d.Number(kT4Options, 0));
    v_.T6Options = int32_t(d.Number(kT6Options, 0));
    v_.FillOrder = int32_t(d.Number(kFillOrder, 1));
    v_.XPosition = d.Rational(kXPosition);
    v_.YPosition = d.Rational(kYPosition);
    v_.Software = d.Text(kSoftware);
    v_.JpegProc = int32_t(d.Number(kJpegProc, 0));
    v_.JpegIfOffset = uint32_t(std::max<int64_t>(d.Number(kJpegInterchangeFormat, 0), 0));
    v_.JpegIfLength = uint32_t(std::max<int64_t>(d.Number(kJpegInterchangeFormatLength, 0), 0));
    v_.ExtraSampleFirst = int32_t(d.Number(kExtraSamples, 0));
    if (const TEntry* e = d.Find(kExtraSamples)) {
      v_.ExtraSampleCount = int32_t(std::min<uint32_t>(e->Count, kMaxExtraSamples));
      for (int i = 0; i < v_.ExtraSampleCount; ++i)
        v_.ExtraSampleTypes[size_t(i)] = int32_t(d.NumberAt(kExtraSamples, uint32_t(i)));
    }
    if (d.Has(kYCbCrSubSampling)) {
      v_.YCbCrSubsamplingH = int32_t(d.NumberAt(kYCbCrSubSampling, 0));
      v_.YCbCrSubsamplingV = int32_t(d.NumberAt(kYCbCrSubSampling, 1));
      if (v_.YCbCrSubsamplingH == 0) v_.YCbCrSubsamplingH = 2;
      if (v_.YCbCrSubsamplingV == 0) v_.YCbCrSubsamplingV = 2;
    }
    if (const TEntry* e = d.Find(kReferenceBlackWhite); e != nullptr && e->Count >= 6) {
      std::array<double, 6> rbw{};
      for (uint32_t i = 0; i < 6; ++i) rbw[i] = d.RationalAt(kReferenceBlackWhite, i);
      ycbcrRange_.Set(rbw);
    }
    if (auto a = d.Array(kStripOffsets, kMaxArrayCount)) v_.StripOffsets = std::move(*a);
    if (auto a = d.Array(kStripByteCounts, kMaxArrayCount)) {
      v_.StripByteCounts = std::move(*a);
      v_.HasStripByteCounts = true;
    }
    if (auto a = d.Array(kTileOffsets, kMaxArrayCount)) v_.TileOffsets = std::move(*a);
    if (auto a = d.Array(kTileByteCounts, kMaxArrayCount)) {
      v_.TileByteCounts = std::move(*a);
      v_.HasTileByteCounts = true;
    }
    v_.JpegTables = d.Raw(kJpegTables, uint32_t(std::min<int64_t>(size_, INT32_MAX)));
    // A bilevel page that claims RGB under a bilevel compression is a white-is-zero page.
    if (v_.SamplesPerPixel == 1 && v_.BitsPerSample == 1 && v_.Compression >= 1 &&
        v_.Compression <= 4 && v_.Photometric == tpRGB)
      v_.Photometric = tpWhiteIsZero;
    if (!ReadColorMap()) return false;
    v_.LzwDecoder = params_.Tiff.EffectiveLzwDecoder();
    return true;
  }

  bool ReadColorMap() {
    if (!dir_->Has(kColorMap)) return true;
    if (v_.BitsPerSample > 16) return true;  // no page of that depth takes one
    const uint32_t entries = 1u << v_.BitsPerSample;
    const std::optional<std::vector<uint32_t>> values =
        dir_->Array(kColorMap, std::min<uint32_t>(3 * entries, kMaxArrayCount));
    // A map shorter than 3 x 2^bits, or whose values lie past the end of the file, is no map.
    if (!values || values->size() < size_t(3) * entries) return true;
    const uint32_t largest = *std::max_element(values->begin(), values->end());
    // 16-bit components as the standard has them; maps of 8-bit values exist too.
    const int shift = largest < 256 ? 0 : 8;
    v_.ColorMap.resize(entries);
    for (uint32_t i = 0; i < entries; ++i)
      v_.ColorMap[i] =
          KvRGB(uint8_t((*values)[i] >> shift), uint8_t((*values)[entries + i] >> shift),
                uint8_t((*values)[2 * entries + i] >> shift));
    return true;
  }

  void FillParams() {
    TDirectory& d = *dir_;
    TKvIOParams& p = params_;
    p.BitsPerSample = v_.BitsPerSample;
    p.SamplesPerPixel = v_.SamplesPerPixel;
    p.Width = v_.Width;
    p.Height = v_.Height;
    p.StoredWidth = v_.Width;
    p.StoredHeight = v_.Height;
    TKvTiffParams& t = p.Tiff;
    t.LittleEndian = v_.LittleEndian;
    t.Orientation = v_.Orientation;
    p.Exif.Orientation = v_.Orientation;
    t.Compression = KvTiffCompressionFromTag(v_.Compression, uint32_t(v_.T4Options));
    TKvTiffPhotometric photometric;
    if (KvTiffPhotometricFromTag(v_.Photometric, photometric)) t.Photometric = photometric;
    t.PlanarConfig = v_.PlanarConfig;
    t.FillOrder = v_.FillOrder;
    t.DocumentName = d.Text(kDocumentName);
    t.ImageDescription = d.Text(kImageDescription);
    t.PageName = d.Text(kPageName);
    if (d.Has(kPageNumber)) {
      t.PageNumber = int32_t(d.NumberAt(kPageNumber, 0));
      t.PageCount = int32_t(d.NumberAt(kPageNumber, 1));
    } else {
      t.PageNumber = -1;
      t.PageCount = -1;
    }
    t.Make = d.Text(kMake);
    t.Model = d.Text(kModel);
    t.Software = v_.Software;
    t.DateTime = d.Text(kDateTime);
    t.Artist = d.Text(kArtist);
    if (v_.ColorMap.empty()) {
      p.FreeColorMap();
    } else {
      p.SetColorMap(v_.ColorMap);
    }
    const double f = v_.ResolutionUnit == kResolutionUnitCm ? kCmPerInch : 1.0;
    p.SetDpiX(TruncToInt(v_.XResolution * f));
    p.SetDpiY(TruncToInt(v_.YResolution * f));
    p.Exif.XResolution = v_.XResolution * f;
    p.Exif.YResolution = v_.YResolution * f;
    t.XPos = TruncToInt(v_.XPosition * f);
    t.YPos = TruncToInt(v_.YPosition * f);
    ReadSideData();
  }

  static int32_t TruncToInt(double v) {
    if (!(v > INT32_MIN && v < INT32_MAX)) return 0;
    return int32_t(v);
  }

  void ReadSideData() {
    TDirectory& d = *dir_;
    params_.IPTC.clear();
    if (d.Has(kIptc)) ParseIptc(d.Raw(kIptc));
    params_.XmpText.clear();
    if (const TEntry* e = d.Find(kXmp);
        e != nullptr && (e->Type == kByte || e->Type == kUndefined)) {
      const std::vector<uint8_t> xmp = d.Raw(kXmp);
      params_.XmpText.assign(xmp.begin(), xmp.end());
    }
    if (d.Has(kIccProfile)) params_.InputICC.Data = d.Raw(kIccProfile);
  }

  // IPTC records: 0x1C, record, data set, 16-bit big-endian length, data.
  void ParseIptc(const std::vector<uint8_t>& raw) {
    constexpr uint8_t kIptcTag = 0x1C;
    size_t p = 0;
    while (p + 5 <= raw.size() && raw[p] == kIptcTag) {
      const size_t length = KvLoadBe16(&raw[p + 3]);
      if (length > 0x7FFF || p + 5 + length > raw.size()) break;  // extended lengths are not used
      TKvIPTCInfo info;
      info.Record = raw[p + 1];
      info.DataSet = raw[p + 2];
      info.Data.assign(raw.begin() + std::ptrdiff_t(p + 5),
                       raw.begin() + std::ptrdiff_t(p + 5 + length));
      params_.IPTC.push_back(std::move(info));
      p += 5 + length;
    }
  }

  // --- Layout and destination ---

  bool IsOldJpeg() const {
    return (v_.Compression == kvtiffcomp::kOldJpeg ||
            (v_.JpegIfOffset != 0 && v_.Compression != kvtiffcomp::kLzw &&
             v_.Compression != kvtiffcomp::kJpeg)) &&
           v_.JpegProc < 2;
  }
  bool HasOldJpegStream() const { return v_.JpegIfOffset != 0 && IsOldJpeg(); }

  bool Tiled() const { return v_.TileWidth > 0 || v_.TileLength > 0; }

  bool ChooseLayout() {
    const int32_t S = v_.SamplesPerPixel, B = v_.BitsPerSample;
    const uint16_t P = v_.Photometric;
    const bool native = params_.IsNativePixelFormat;
    params_.Tiff.GrayHeldNarrow = false;
    const bool fax =
        v_.Compression >= kvtiffcomp::kCcittRle && v_.Compression <= kvtiffcomp::kCcittFax4;
    if (v_.Compression != kvtiffcomp::kJpeg && !IsRowCompression(v_.Compression))
      return FailFalse("unsupported compression " + std::to_string(v_.Compression));
    if (fax && (S != 1 || B != 1))
      return FailFalse("CCITT compression on a page of more than 1 bit");
    if (v_.SampleFormat == 3) return FailFalse("unsupported floating-point samples");
    if (v_.Predictor != 1 && v_.Predictor != 2)
      return FailFalse("unsupported predictor " + std::to_string(v_.Predictor));
    if (v_.PlanarConfig != 1 && v_.PlanarConfig != 2)
      return FailFalse("unsupported planar configuration " + std::to_string(v_.PlanarConfig));
    if (B > 16) return FailFalse(kvreason::UnsupportedBitDepth(B));
    format_ = kv24RGB;
    if (v_.Compression == kvtiffcomp::kJpeg) {
      if (v_.PlanarConfig != 1) return FailFalse("unsupported planar JPEG page");
      layout_ = TLayout::kJpeg;
      if (native && S == 1 && B == 8 && P <= 1) format_ = kv8g;
      return true;
    }
    if (P == tpRGBPalette) {
      if (v_.ColorMap.empty()) return FailFalse("palette page without a colour map");
      if (!(S == 1 || (S == 2 && B == 8))) return Unsupported();
      layout_ = TLayout::kPalette;
      if (native && S == 1 && B == 8) format_ = kv8p;
      return true;
    }
    if (B == 1 && S == 1 && P <= 1) {
      layout_ = TLayout::kBilevel;
      format_ = kv1g;
      return true;
    }
    switch (P) {
      case tpWhiteIsZero:
      case tpBlackIsZero:
        if (S == 1 && B <= 8) {
          layout_ = TLayout::kGray;
          if (native) {
            format_ = kv8g;
          } else if (params_.IsNativeGray && B == 8) {
            format_ = kv8g;
            params_.Tiff.GrayHeldNarrow = true;
          }
        } else if (S == 1) {
          layout_ = TLayout::kGray16;
          if (native) format_ = kv16g;
        } else if (S >= 2 && B <= 8) {
          layout_ = TLayout::kGrayAlpha;
        } else {
          return Unsupported();
        }
        return true;
      case tpRGB:
        if (S < 3) return Unsupported();
        layout_ = B <= 8 ? TLayout::kRGB : TLayout::kRGB16;
        if (native && B > 8 && S == 3) format_ = kvRGB48;
        return true;
      case tpCMYK:
        if (S < 3) return Unsupported();
        layout_ = B <= 8 ? TLayout::kCMYK : TLayout::kCMYK16;
        if (native) format_ = kvCMYK;
        return true;
      case 8:  // CIELab
        if (S != 3 || B != 8) return Unsupported();
        layout_ = TLayout::kLab;
        return true;
      case tpYCbCr: {
        auto valid = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
        if (S != 3 || B != 8 || !valid(v_.YCbCrSubsamplingH) || !valid(v_.YCbCrSubsamplingV) ||
            v_.PlanarConfig != 1)
          return Unsupported();
        layout_ = TLayout::kYCbCr;
        blockRows_ = v_.YCbCrSubsamplingV;
        return true;
      }
      default:
        return Unsupported();
    }
  }

  bool Unsupported() {
    return FailFalse("unsupported layout (photometric " + std::to_string(v_.Photometric) + ", " +
                     std::to_string(v_.SamplesPerPixel) + " samples of " +
                     std::to_string(v_.BitsPerSample) + " bits)");
  }

  // Bytes of one decoded row of `pixels` pixels of `samples` samples (64-bit). Subsampled
  // YCbCr rows hold blockRows_ rows of the page: blocks of h x v Y values, then Cb and Cr.
  int64_t RowBytes(int64_t pixels, int64_t samples) const {
    if (layout_ == TLayout::kYCbCr) {
      const int64_t h = v_.YCbCrSubsamplingH;
      return (pixels + h - 1) / h * (h * blockRows_ + 2);
    }
    return (pixels * samples * v_.BitsPerSample + 7) / 8;
  }

  // The strips or tiles of the page, as the file lists them.
  struct TUnits {
    const std::vector<uint32_t>* Offsets = nullptr;
    const std::vector<uint32_t>* Counts = nullptr;
    bool HasCounts = false;
    int32_t UnitWidth = 0, UnitRows = 0;
    int64_t Across = 1, Down = 1, Planes = 1;
  };

  bool PlanUnits() {
    TUnits& u = units_;
    u.Planes = v_.PlanarConfig == 2 ? v_.SamplesPerPixel : 1;
    if (Tiled()) {
      if (v_.TileWidth <= 0 || v_.TileLength <= 0) return FailFalse("invalid tile size");
      if (!v_.TileOffsets.empty()) {
        u.Offsets = &v_.TileOffsets;
        u.Counts = &v_.TileByteCounts;
        u.HasCounts = v_.HasTileByteCounts;
      } else {
        u.Offsets = &v_.StripOffsets;
        u.Counts = &v_.StripByteCounts;
        u.HasCounts = v_.HasStripByteCounts;
      }
      u.UnitWidth = v_.TileWidth;
      u.UnitRows = v_.TileLength;
      if (singleTile_) {
        u.Across = u.Down = 1;
      } else {
        u.Across = (int64_t(v_.Width) + v_.TileWidth - 1) / v_.TileWidth;
        u.Down = (int64_t(v_.Height) + v_.TileLength - 1) / v_.TileLength;
      }
    } else {
      u.Offsets = &v_.StripOffsets;
      u.Counts = &v_.StripByteCounts;
      u.HasCounts = v_.HasStripByteCounts;
      u.UnitWidth = v_.Width;
      u.UnitRows = v_.RowsPerStrip;
      u.Down = (int64_t(v_.Height) + v_.RowsPerStrip - 1) / v_.RowsPerStrip;
    }
    if (u.Offsets->empty()) return FailFalse("no strip or tile offsets");
    const int64_t rowBytes = RowBytes(u.UnitWidth, u.Planes > 1 ? 1 : v_.SamplesPerPixel);
    if (rowBytes > INT32_MAX || int64_t(u.UnitRows) * rowBytes > (int64_t(1) << 40))
      return FailFalse("strip or tile too large");
    return true;
  }

  // Offset and byte count of unit `i` within the stream (the count cut to what the stream
  // holds); false when the unit is not listed or starts past the end.
  bool UnitExtent(int64_t i, int64_t expected, int64_t& at, int64_t& bytes, bool& cut) const {
    cut = false;
    const std::vector<uint32_t>& offsets = *units_.Offsets;
    // An offset of 0 (the header) lists no data: writers put it for planes they leave out.
    if (i < 0 || i >= int64_t(offsets.size()) || offsets[size_t(i)] == 0) return false;
    at = v_.Origin + offsets[size_t(i)];
    if (at >= size_) {
      cut = true;
      return false;
    }
    const std::vector<uint32_t>& counts = *units_.Counts;
    bytes = i < int64_t(counts.size()) ? int64_t(counts[size_t(i)]) : 0;
    if (bytes > size_ - at) cut = true;
    if (v_.Compression == kvtiffcomp::kNone) bytes = std::max(bytes, expected);
    if (bytes == 0 || bytes > size_ - at) bytes = size_ - at;
    return true;
  }

  // Rows of the page the listed data can fill at the most.
  int64_t RowsInData() const {
    int64_t total = 0;
    const int64_t n = int64_t(units_.Offsets->size());
    for (int64_t i = 0; i < n; ++i) {
      int64_t at = 0, bytes = 0;
      bool cut = false;
      if (UnitExtent(i, 0, at, bytes, cut)) total = std::min<int64_t>(total + bytes, INT64_MAX / 2);
    }
    // Bytes of one page row as stored (a block row of subsampled YCbCr holds several).
    const int64_t storedRow =
        std::max<int64_t>(RowBytes(v_.Width, v_.SamplesPerPixel) / blockRows_, 1);
    switch (v_.Compression) {
      case kvtiffcomp::kNone:
        return kvgate::RowsInData(total, 1, storedRow);
      case kvtiffcomp::kCcittRle:
        return total;  // every row takes at least a byte
      case kvtiffcomp::kCcittFax3:
      case kvtiffcomp::kCcittFax4:
        return kvgate::RowsInData(total, 8, 1);  // a bit a row
      case kvtiffcomp::kPackBits:
        return kvgate::RowsInData(total, kPackBitsExpansion, storedRow);
      case kvtiffcomp::kLzw:
        return kvgate::RowsInData(total, kLzwExpansion, storedRow);
      case kvtiffcomp::kDeflate:
      case kvtiffcomp::kAdobeDeflate:
        return kvgate::RowsInData(total, kDeflateExpansion, storedRow);
      default:
        return kvgate::RowsInData(total, kJpegPixelsPerByte, std::max<int64_t>(v_.Width, 1));
    }
  }

  bool NeedsAlpha() const {
    if (ignoreAlpha_) return false;
    const int32_t S = v_.SamplesPerPixel;
    switch (layout_) {
      case TLayout::kGrayAlpha:
        return true;
      case TLayout::kPalette:
        return S == 2;
      case TLayout::kRGB:
      case TLayout::kRGB16:
        return S >= 4 && AlphaSample() >= 0;
      default:
        return false;
    }
  }

  // Which sample of an RGB pixel holds alpha, or -1: the first extra sample marked as alpha;
  // a fourth sample without ExtraSamples counts as alpha too.
  int AlphaSample() const {
    if (v_.ExtraSampleCount == 0) return v_.SamplesPerPixel == 4 ? 3 : -1;
    for (int i = 0; i < v_.ExtraSampleCount && 3 + i < v_.SamplesPerPixel; ++i) {
      const int32_t t = v_.ExtraSampleTypes[size_t(i)];
      if (t == kAssociatedAlpha || t == kUnassociatedAlpha) return 3 + i;
    }
    // A fourth sample of unspecified meaning is taken as alpha.
    return v_.SamplesPerPixel == 4 ? 3 : -1;
  }

  bool Allocate() {
    if (!PlanUnits()) return false;
    if (!kvgate::PassSizeGate(progress_, v_.Width, v_.Height, format_, RowsInData())) return false;
    if (!bmp_.AllocateImage(v_.Width, v_.Height, format_))
      return FailFalse(kvreason::NoMemory(v_.Width, v_.Height, bmp_.AllocationError()));
    if (format_ == kv8p) {
      bmp_.SetPaletteLength(256);
      for (int i = 0; i < 256; ++i)
        bmp_.SetPaletteEntry(i, i < int(v_.ColorMap.size()) ? v_.ColorMap[size_t(i)] : TKvRGB{});
      bmp_.PaletteUsed = int(std::min<size_t>(v_.ColorMap.size(), 256));
    }
    if (NeedsAlpha()) {
      alpha_ = bmp_.TryAlphaPlane();
      if (alpha_ == nullptr)
        return FailFalse(kvreason::NoMemory(v_.Width, v_.Height, bmp_.AllocationError()));
      for (int y = 0; y < v_.Height; ++y) std::memset(alpha_->RowPtr(y), 255, size_t(v_.Width));
      alphaSample_ = layout_ == TLayout::kRGB || layout_ == TLayout::kRGB16 ? AlphaSample() : 1;
      associated_ = (layout_ == TLayout::kRGB || layout_ == TLayout::kRGB16) &&
                    v_.ExtraSampleCount > alphaSample_ - 3 &&
                    v_.ExtraSampleTypes[size_t(alphaSample_ - 3)] == kAssociatedAlpha;
    }
    return true;
  }

  void FinishAlpha() {
    if (alpha_ == nullptr) return;
    alpha_->RecheckOpaque();
    bmp_.AlphaIsOpaque = alpha_->AlphaIsOpaque;
  }

  // --- Decoding ---

  void Decode() {
    progress_.Begin(v_.Height);
    const TUnits& u = units_;
    const int64_t unitsPerPlane = u.Across * u.Down;
    const int32_t planeSamples = u.Planes > 1 ? 1 : v_.SamplesPerPixel;
    TUnitSpec spec;
    spec.Compression = v_.Compression;
    spec.FillOrder = v_.FillOrder == 2 ? 2 : 1;
    spec.T4Options = v_.Compression == kvtiffcomp::kCcittFax4 ? v_.T6Options : v_.T4Options;
    spec.Width = u.UnitWidth;
    spec.RowBytes = size_t(RowBytes(u.UnitWidth, planeSamples));
    spec.Lzw = v_.LzwDecoder;
    std::vector<TRowDecoder> decoders(size_t(u.Planes));
    std::vector<std::vector<uint8_t>> data(size_t(u.Planes));
    std::vector<std::vector<uint8_t>> planeRows(size_t(u.Planes),
                                                std::vector<uint8_t>(spec.RowBytes));
    const int64_t firstUnit = singleTile_ ? params_.Tiff.SingleTile : 0;
    const int64_t firstDown = StripsInParallel(spec) ? DecodeStripsInParallel(spec, planeRows) : 0;
    for (int64_t down = firstDown; down < u.Down && !progress_.IsAborting(); ++down) {
      const int64_t y0 = down * u.UnitRows;
      const int32_t rows = int32_t(std::min<int64_t>(u.UnitRows, v_.Height - y0));
      for (int64_t across = 0; across < u.Across && !progress_.IsAborting(); ++across) {
        const int64_t x0 = across * u.UnitWidth;
        const int32_t pixels = int32_t(std::min<int64_t>(u.UnitWidth, v_.Width - x0));
        spec.Rows = (rows + blockRows_ - 1) / blockRows_;
        bool present = true, truncated = false;
        std::vector<bool> planeListed(size_t(u.Planes), true);
        for (int64_t g = 0; g < u.Planes; ++g) {
          const int64_t index = firstUnit + g * unitsPerPlane + down * u.Across + across;
          int64_t at = 0, bytes = 0;
          bool cut = false;
          const bool listed = UnitExtent(index, int64_t(spec.RowBytes) * spec.Rows, at, bytes, cut);
          truncated |= cut;
          if (!listed) {
            // A plane of extra samples left out reads as full (opaque) samples; without its
            // first plane the unit is not there at all.
            planeListed[size_t(g)] = false;
            if (g == 0 || cut) present = false;
            if (g == 0 || cut) break;
            std::fill(planeRows[size_t(g)].begin(), planeRows[size_t(g)].end(), uint8_t(0xFF));
            continue;
          }
          if (!ReadBytes(at, bytes, data[size_t(g)])) return;
        }
        // A unit whose data lie (in part) past the end of the file: what is there is decoded,
        // and the read fails as truncated.
        auto failTruncated = [&] { Fail(kvreason::TruncatedAtRow(y0 + 1, v_.Height)); };
        if (!present) {
          if (truncated) return failTruncated();
          continue;  // a unit the file does not list leaves its rows unwritten
        }
        if (layout_ == TLayout::kJpeg) {
          DecodeJpegTile(data[0], int32_t(x0), int32_t(y0), pixels, rows);
          continue;
        }
        for (int64_t g = 0; g < u.Planes; ++g)
          if (planeListed[size_t(g)]) decoders[size_t(g)].Begin(spec, data[size_t(g)]);
        for (int32_t r = 0; r < spec.Rows && !progress_.IsAborting(); ++r) {
          for (int64_t g = 0; g < u.Planes; ++g) {
            if (!planeListed[size_t(g)]) continue;
            std::string reason;
            const TRowResult res = decoders[size_t(g)].Next(planeRows[size_t(g)], reason);
            if (res == TRowResult::kError) return Fail(reason);
            // Data that end before the unit's rows do are a truncated file: the rows already
            // read stay, and the read fails rather than report a page it could not fill.
            if (res == TRowResult::kEnd)
              return Fail(kvreason::TruncatedAtRow(y0 + int64_t(r) * blockRows_ + 1, v_.Height));
          }
          for (int32_t line = 0; line < blockRows_; ++line) {
            const int32_t y = int32_t(y0) + r * blockRows_ + line;
            if (y >= y0 + rows) break;
            ConvertRowInto(planeRows, u.UnitWidth, y, int32_t(x0), pixels, line);
            if (across == 0) {
              ++progress_.Val;
              progress_.ReportChanged();
            }
          }
        }
        for (TRowDecoder& d : decoders) d.End();
        if (truncated && !progress_.IsAborting()) return failTruncated();
      }
    }
  }

  // Whether the strips of the page may be decoded on several threads: one plane of strips (no
  // tiles, no JPEG, no subsampled rows), more than one strip, coders without shared state (the
  // built-in LZW coder, not one of the caller's own), and rows held in memory.
  bool StripsInParallel(const TUnitSpec& spec) const {
    const TUnits& u = units_;
    if (u.Planes != 1 || u.Across != 1 || u.Down < 2 || Tiled() || singleTile_) return false;
    if (layout_ == TLayout::kJpeg || blockRows_ != 1 || std::thread::hardware_concurrency() < 2)
      return false;
    if (v_.Compression == kvtiffcomp::kLzw && spec.Lzw != KvTiffLzwDecodeRow) return false;
    return bmp_.Location() == kvInMemory && (alpha_ == nullptr || alpha_->Location() == kvInMemory);
  }

  // The strips in batches: each batch's coded bytes are read in order, decoded on several
  // threads into rows of their own, then converted into the page in order, as the loop of
  // Decode would. A batch with a strip that is not listed, lies past the end of the file or
  // does not decode whole is left to that loop (which then skips or fails as it always does):
  // returns the first strip not done.
  int64_t DecodeStripsInParallel(const TUnitSpec& pageSpec,
                                 std::vector<std::vector<uint8_t>>& planeRows) {
    const TUnits& u = units_;
    const size_t rowBytes = pageSpec.RowBytes;
    const int64_t stripBytes = std::max<int64_t>(int64_t(rowBytes) * u.UnitRows, 1);
    const int64_t batch = std::max<int64_t>(2, kParallelBatchBytes / stripBytes);
    const unsigned threads = std::min(std::thread::hardware_concurrency(), kMaxDecodeThreads);
    for (int64_t d0 = 0; d0 < u.Down; d0 += batch) {
      if (progress_.IsAborting()) return d0;
      const int64_t d1 = std::min(u.Down, d0 + batch);
      const size_t count = size_t(d1 - d0);
      std::vector<std::vector<uint8_t>> coded(count), rows(count);
      std::vector<TUnitSpec> specs(count, pageSpec);
      for (size_t k = 0; k < count; ++k) {
        const int64_t y0 = (d0 + int64_t(k)) * u.UnitRows;
        specs[k].Rows = int32_t(std::min<int64_t>(u.UnitRows, v_.Height - y0));
        int64_t at = 0, bytes = 0;
        bool cut = false;
        if (!UnitExtent(d0 + int64_t(k), int64_t(rowBytes) * specs[k].Rows, at, bytes, cut) || cut)
          return d0;
        coded[k].resize(size_t(bytes));
        if (!s_.Seek(at) || !s_.ReadExact(coded[k].data(), coded[k].size())) return d0;
        rows[k].resize(rowBytes * size_t(specs[k].Rows));
      }
      std::vector<uint8_t> whole(count, 0);
      std::atomic<size_t> next{0};
      auto work = [&] {
        TRowDecoder decoder;
        std::string reason;
        for (size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
          decoder.Begin(specs[k], coded[k]);
          bool ok = true;
          for (int32_t r = 0; r < specs[k].Rows && ok; ++r)
            ok = decoder.Next(std::span(rows[k]).subspan(size_t(r) * rowBytes, rowBytes), reason) ==
                 TRowResult::kRow;
          decoder.End();
          whole[k] = ok ? 1 : 0;
        }
      };
      {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) helpers.emplace_back(work);
        work();
      }  // joined here
      if (std::find(whole.begin(), whole.end(), uint8_t(0)) != whole.end()) return d0;
      const int32_t pixels = int32_t(std::min<int64_t>(u.UnitWidth, v_.Width));
      for (size_t k = 0; k < count; ++k) {
        const int32_t y0 = int32_t((d0 + int64_t(k)) * u.UnitRows);
        for (int32_t r = 0; r < specs[k].Rows; ++r) {
          std::memcpy(planeRows[0].data(), rows[k].data() + size_t(r) * rowBytes, rowBytes);
          ConvertRowInto(planeRows, u.UnitWidth, y0 + r, 0, pixels, 0);
          ++progress_.Val;
          progress_.ReportChanged();
        }
      }
    }
    return u.Down;
  }

  bool ReadBytes(int64_t at, int64_t bytes, std::vector<uint8_t>& out) {
    out.resize(size_t(bytes));
    if (!s_.Seek(at) || !s_.ReadExact(out.data(), out.size())) {
      Fail(kvreason::Truncated("strip data"));
      return false;
    }
    return true;
  }

  void DecodeJpegTile(const std::vector<uint8_t>& data, int32_t x0, int32_t y0, int32_t pixels,
                      int32_t rows) {
    TKvBitmap tile;
    std::string reason;
    if (!DecodeJpegUnit(data, v_.JpegTables, v_.Photometric == tpRGB, tile, reason))
      return Fail(reason);
    const int32_t w = std::min(pixels, tile.Width());
    const int32_t h = std::min(rows, tile.Height());
    for (int32_t r = 0; r < h; ++r) {
      const uint8_t* src = tile.RowPtr(r);
      uint8_t* dst = bmp_.RowPtr(y0 + r);
      if (format_ == kv8g) {
        for (int32_t x = 0; x < w; ++x) dst[x0 + x] = src[3 * x + 1];
      } else {
        std::memcpy(dst + size_t(x0) * 3, src, size_t(w) * 3);
      }
      if (x0 == 0) {
        ++progress_.Val;
        progress_.ReportChanged();
      }
    }
  }

  // --- Row conversion ---

  // Samples of one row of `width` pixels, interleaved, unpacked to 8 or 16 bits, the predictor
  // undone.
  void Assemble(const std::vector<std::vector<uint8_t>>& planes, int32_t width) {
    const int32_t S = v_.SamplesPerPixel, B = v_.BitsPerSample;
    const size_t n = size_t(width) * size_t(S);
    const bool wide = B > 8;
    if (wide) {
      s16_.resize(n);
    } else {
      s8_.resize(n);
    }
    const size_t planesCount = planes.size();
    const int32_t perPlane = planesCount > 1 ? 1 : S;
    const bool predict = v_.Predictor == 2 && (v_.Compression == kvtiffcomp::kLzw ||
                                               v_.Compression == kvtiffcomp::kDeflate ||
                                               v_.Compression == kvtiffcomp::kAdobeDeflate);
    for (size_t g = 0; g < planesCount; ++g) {
      const uint8_t* src = planes[g].data();
      const size_t count = size_t(width) * size_t(perPlane);
      const size_t stride = planesCount > 1 ? size_t(S) : 1;
      const size_t first = planesCount > 1 ? g : 0;
      if (B == 8) {
        for (size_t i = 0; i < count; ++i) s8_[first + i * stride] = src[i];
      } else if (B == 16) {
        for (size_t i = 0; i < count; ++i)
          s16_[first + i * stride] =
              v_.LittleEndian ? KvLoadLe16(src + 2 * i) : KvLoadBe16(src + 2 * i);
      } else {
        // Samples of other depths, most significant bit first.
        uint64_t bit = 0;
        for (size_t i = 0; i < count; ++i, bit += uint64_t(B)) {
          uint32_t v = 0;
          for (int32_t k = 0; k < B; ++k) {
            const uint64_t b = bit + uint64_t(k);
            v = (v << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1u);
          }
          if (wide) {
            s16_[first + i * stride] = uint16_t(v);
          } else {
            s8_[first + i * stride] = uint8_t(v);
          }
        }
      }
    }
    if (predict) {
      const uint32_t mask = B >= 16 ? 0xFFFFu : (1u << B) - 1u;
      for (size_t i = size_t(S); i < n; ++i) {
        if (wide) {
          s16_[i] = uint16_t((s16_[i] + s16_[i - size_t(S)]) & mask);
        } else {
          s8_[i] = uint8_t((s8_[i] + s8_[i - size_t(S)]) & mask);
        }
      }
    }
    // Samples of other depths than 8 and 16 are stretched to the full range of 8 or 16 bits;
    // colour-map indices stay as they are.
    if (B != 8 && B != 16 && layout_ != TLayout::kPalette) {
      const uint32_t top = (1u << B) - 1u;
      if (wide) {
        for (uint16_t& v : s16_) v = uint16_t(uint32_t(v) * 65535u / top);
      } else {
        for (uint8_t& v : s8_) v = uint8_t(uint32_t(v) * 255u / top);
      }
    }
  }

  // A colour component of associated alpha back to its straight value, rounded; components
  // above their alpha (not possible in sound data) are clamped to full.
  static uint8_t Unpremultiply(uint32_t c, uint32_t a) {
    return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
  }
  static uint16_t Unpremultiply16(uint32_t c, uint32_t a) {
    return uint16_t(std::min<uint64_t>(65535, (uint64_t(c) * 65535 + a / 2) / a));
  }

  uint8_t Gray8(uint8_t g) const { return v_.Photometric == tpWhiteIsZero ? uint8_t(255 - g) : g; }
  uint16_t Gray16(uint16_t g) const {
    return v_.Photometric == tpWhiteIsZero ? uint16_t(65535 - g) : g;
  }

  // The 8-bit value of a 16-bit gray sample.
  uint8_t High8(uint16_t g) const {
    const bool twelveBit =
        v_.Software.compare(0, sizeof kTwelveBitSoftware - 1, kTwelveBitSoftware) == 0;
    return uint8_t(g >> (twelveBit ? 4 : 8));
  }

  void ConvertRowInto(const std::vector<std::vector<uint8_t>>& planes, int32_t unitWidth, int32_t y,
                      int32_t x0, int32_t pixels, int32_t line) {
    uint8_t* dst = bmp_.RowPtr(y);
    uint8_t* alpha = alpha_ != nullptr ? alpha_->RowPtr(y) + x0 : nullptr;
    if (layout_ == TLayout::kBilevel) return ConvertBilevel(planes[0].data(), dst, x0, pixels);
    if (layout_ == TLayout::kYCbCr)
      return ConvertYCbCr(planes[0].data(), dst + size_t(x0) * 3, pixels, line);
    Assemble(planes, unitWidth);
    const int32_t S = v_.SamplesPerPixel;
    const int bpp = KvBitsOf(format_) / 8;
    uint8_t* out = dst + size_t(x0) * size_t(bpp);
    switch (layout_) {
      case TLayout::kGray:
        for (int32_t x = 0; x < pixels; ++x) {
          const uint8_t g = Gray8(s8_[size_t(x)]);
          if (format_ == kv8g) {
            out[x] = g;
          } else {
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
          }
        }
        break;
      case TLayout::kGrayAlpha:
        for (int32_t x = 0; x < pixels; ++x) {
          const uint8_t g = Gray8(s8_[size_t(x) * size_t(S)]);
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
          if (alpha != nullptr) alpha[x] = s8_[size_t(x) * size_t(S) + 1];
        }
        break;
      case TLayout::kGray16:
        for (int32_t x = 0; x < pixels; ++x) {
          const uint16_t g = Gray16(s16_[size_t(x)]);
          if (format_ == kv16g) {
            KvStoreLe16(out + 2 * x, g);
          } else {
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = High8(g);
          }
        }
        break;
      case TLayout::kRGB:
        for (int32_t x = 0; x < pixels; ++x) {
          const uint8_t* p = &s8_[size_t(x) * size_t(S)];
          uint8_t r = p[0], g = p[1], b = p[2];
          if (alpha != nullptr) {
            const uint8_t a = p[alphaSample_];
            alpha[x] = a;
            if (associated_ && a != 0 && a != 255) {
              r = Unpremultiply(r, a);
              g = Unpremultiply(g, a);
              b = Unpremultiply(b, a);
            }
          }
          out[3 * x] = b;
          out[3 * x + 1] = g;
          out[3 * x + 2] = r;
        }
        break;
      case TLayout::kRGB16:
        for (int32_t x = 0; x < pixels; ++x) {
          const uint16_t* p = &s16_[size_t(x) * size_t(S)];
          uint16_t c[3] = {p[0], p[1], p[2]};
          if (alpha != nullptr) {
            const uint16_t a = p[alphaSample_];
            alpha[x] = uint8_t(a >> 8);
            if (associated_ && a != 0 && a != 65535)
              for (uint16_t& v : c) v = Unpremultiply16(v, a);
          }
          if (format_ == kvRGB48) {
            for (int k = 0; k < 3; ++k) KvStoreLe16(out + 6 * x + 2 * k, c[k]);
          } else {
            out[3 * x] = uint8_t(c[2] >> 8);
            out[3 * x + 1] = uint8_t(c[1] >> 8);
            out[3 * x + 2] = uint8_t(c[0] >> 8);
          }
        }
        break;
      case TLayout::kPalette: {
        const bool wide = v_.BitsPerSample > 8;
        for (int32_t x = 0; x < pixels; ++x) {
          const size_t i = size_t(x) * size_t(S);
          const uint32_t index = wide ? s16_[i] : s8_[i];
          if (format_ == kv8p) {
            out[x] = uint8_t(index);
          } else {
            const TKvRGB c = index < v_.ColorMap.size() ? v_.ColorMap[index] : TKvRGB{};
            std::memcpy(out + 3 * x, &c, 3);
          }
          if (alpha != nullptr && S == 2) alpha[x] = s8_[i + 1];
        }
        break;
      }
      case TLayout::kCMYK:
      case TLayout::kCMYK16: {
        const bool wide = layout_ == TLayout::kCMYK16;
        cmyk_.resize(size_t(pixels) * 4);
        for (int32_t x = 0; x < pixels; ++x) {
          const size_t i = size_t(x) * size_t(S);
          for (int c = 0; c < 4; ++c) {
            const uint32_t ink =
                c < S ? (wide ? uint32_t(s16_[i + size_t(c)] >> 8) : s8_[i + size_t(c)]) : 0;
            cmyk_[size_t(x) * 4 + size_t(c)] = uint8_t(255 - ink);
          }
        }
        if (format_ == kvCMYK) {
          std::memcpy(out, cmyk_.data(), cmyk_.size());
        } else {
          ConvertRow(cmyk_.data(), rkCMYK, out, &params_, pixels, rkBGR);
        }
        break;
      }
      case TLayout::kLab:
        ConvertRow(s8_.data(), rkLab, out, &params_, pixels, rkBGR);
        break;
      default:
        break;
    }
  }

  void ConvertBilevel(const uint8_t* src, uint8_t* dst, int32_t x0, int32_t pixels) {
    // Fax decoders deliver set bits for white; other data have set bits for black under
    // WhiteIsZero and for white under BlackIsZero.
    const bool fax =
        v_.Compression >= kvtiffcomp::kCcittRle && v_.Compression <= kvtiffcomp::kCcittFax4;
    const bool invert = fax ? v_.Photometric == tpBlackIsZero : v_.Photometric == tpWhiteIsZero;
    if ((x0 & 7) == 0) {
      const size_t bytes = size_t(pixels + 7) / 8;
      uint8_t* out = dst + x0 / 8;
      const int tail = pixels & 7;
      for (size_t i = 0; i < bytes; ++i) {
        uint8_t b = invert ? uint8_t(~src[i]) : src[i];
        if (i + 1 == bytes && tail != 0) {
          // The last byte keeps the bits of the pixels beyond this tile's part of the row.
          const uint8_t mask = uint8_t(0xFF << (8 - tail));
          b = uint8_t((b & mask) | (out[i] & ~mask));
        }
        out[i] = b;
      }
      return;
    }
    for (int32_t x = 0; x < pixels; ++x) {
      bool white = (src[x >> 3] >> (7 - (x & 7))) & 1;
      if (invert) white = !white;
      const int32_t dx = x0 + x;
      if (white) {
        dst[dx >> 3] = uint8_t(dst[dx >> 3] | (0x80 >> (dx & 7)));
      } else {
        dst[dx >> 3] = uint8_t(dst[dx >> 3] & ~(0x80 >> (dx & 7)));
      }
    }
  }

  // Line `line` of a row of YCbCr blocks: each block holds h x v Y values, line by line, then
  // Cb and Cr.
  void ConvertYCbCr(const uint8_t* src, uint8_t* out, int32_t pixels, int32_t line) {
    const int32_t h = v_.YCbCrSubsamplingH, n = h * blockRows_;
    ycc_.resize(size_t(pixels) * 3);
    for (int32_t x = 0; x < pixels; ++x) {
      const uint8_t* block = src + size_t(x / h) * size_t(n + 2);
      ycc_[size_t(x) * 3] = block[line * h + x % h];
      ycc_[size_t(x) * 3 + 1] = block[n];
      ycc_[size_t(x) * 3 + 2] = block[n + 1];
    }
    ycbcrRange_.ToBgr(ycc_.data(), out, pixels);
  }

  // --- Old-style JPEG ---

  void ReadOldJpeg() {
    if (v_.JpegIfOffset != 0) return ReadOldJpegInterchange();
    if (dir_->Has(kJpegQTables)) return ReadOldJpegUnits();
    if (v_.StripOffsets.empty() || !v_.HasStripByteCounts)
      return Fail("old-style JPEG without data");
    ReadOldJpegStrips();
  }

  // The interchange stream at JPEGInterchangeFormat, decoded whole into the page.
  void ReadOldJpegInterchange() {
    // Some writers put the interchange offset a few bytes off; the first strip then holds the
    // stream.
    std::vector<uint8_t> data;
    size_t length = 0;
    for (const uint32_t offset :
         {v_.JpegIfOffset, v_.StripOffsets.empty() ? 0u : v_.StripOffsets[0]}) {
      const int64_t at = v_.Origin + offset;
      if (offset == 0 || at >= size_) continue;
      if (!ReadBytes(at, size_ - at, data)) return;
      length = JpegStreamLength(data);
      if (length > 0) break;
    }
    if (length == 0) return Fail("old-style JPEG: no JPEG stream");
    data.resize(length);
    if (v_.Width > 0 && v_.Height > 0 &&
        !kvgate::PassSizeGate(progress_, v_.Width, v_.Height, kv24RGB,
                              kvgate::RowsInData(int64_t(length), kJpegPixelsPerByte, v_.Width)))
      return;
    int lines = 0;
    std::string reason;
    if (!DecodeJpegStream(data, -1, bmp_, lines, reason)) return Fail(reason);
    if (v_.Width == 0 || v_.Height == 0) {
      params_.Width = params_.StoredWidth = bmp_.Width();
      params_.Height = params_.StoredHeight = bmp_.Height();
    }
  }

  // Strips of abbreviated JPEG data: the tables and the frame header of strip 0 lead every
  // later strip.
  void ReadOldJpegStrips() {
    if (!kvgate::PassSizeGate(progress_, v_.Width, v_.Height, kv24RGB,
                              kvgate::RowsInData(size_, kJpegPixelsPerByte, v_.Width)))
      return;
    if (!bmp_.AllocateImage(v_.Width, v_.Height, kv24RGB))
      return Fail(kvreason::NoMemory(v_.Width, v_.Height, bmp_.AllocationError()));
    units_.Offsets = &v_.StripOffsets;
    units_.Counts = &v_.StripByteCounts;
    std::vector<uint8_t> first;
    const int64_t strips = (int64_t(v_.Height) + v_.RowsPerStrip - 1) / v_.RowsPerStrip;
    progress_.Begin(strips);
    for (int64_t i = 0; i < strips && !progress_.IsAborting(); ++i) {
      int64_t at = 0, bytes = 0;
      bool cut = false;
      if (!UnitExtent(i, 0, at, bytes, cut)) break;
      std::vector<uint8_t> data;
      if (!ReadBytes(at, bytes, data)) return;
      if (i == 0) {
        first = data;
      } else if (first.size() >= 6 && data.size() >= 2 && !(data[0] == 0xFF && data[1] == 0xD8)) {
        // The first marker segment of strip 0 (its start of image and the segment behind it).
        const size_t lead = std::min(first.size(), size_t(2 + 2 + KvLoadBe16(&first[4])));
        data.insert(data.begin(), first.begin(), first.begin() + std::ptrdiff_t(lead));
      }
      TKvBitmap strip;
      int lines = 0;
      std::string reason;
      const bool ok = DecodeJpegStream(data, v_.RowsPerStrip, strip, lines, reason);
      if (!ok && lines <= v_.RowsPerStrip / 2) return Fail(reason);
      const int64_t y0 = i * v_.RowsPerStrip;
      const int32_t rows = int32_t(std::min<int64_t>(
          {int64_t(strip.Height()), int64_t(lines), v_.RowsPerStrip, v_.Height - y0}));
      const size_t w = size_t(std::min(strip.Width(), v_.Width)) * 3;
      for (int32_t r = 0; r < rows; ++r)
        std::memcpy(bmp_.RowPtr(int32_t(y0) + r), strip.RowPtr(r), w);
      ++progress_.Val;
      progress_.ReportChanged();
    }
  }

  // The tables of the tags, one set per component; false (with the reason given) when one is
  // missing, lies past the end of the file or cannot be a table.
  bool ReadOldJpegTables(TOldJpegTables& tables) {
    const TDirectory& d = *dir_;
    const int32_t n = v_.SamplesPerPixel;
    if (n != 1 && n != 3) return FailFalse("old-style JPEG: unsupported number of components");
    for (uint16_t tag : {kJpegQTables, kJpegDCTables, kJpegACTables}) {
      const TEntry* e = d.Find(tag);
      if (e == nullptr || e->Count < uint32_t(n))
        return FailFalse("old-style JPEG: tables missing");
    }
    tables.Components.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
      TOldJpegTables::TComponent& c = tables.Components[size_t(i)];
      if (!ReadBytesAt(d.NumberAt(kJpegQTables, uint32_t(i)), c.Quant.data(), c.Quant.size()) ||
          !ReadHuffmanTable(d.NumberAt(kJpegDCTables, uint32_t(i)), c.Dc) ||
          !ReadHuffmanTable(d.NumberAt(kJpegACTables, uint32_t(i)), c.Ac))
        return FailFalse("old-style JPEG: corrupt tables");
    }
    if (n == 3 && v_.Photometric == tpYCbCr) {
      auto valid = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
      if (!valid(v_.YCbCrSubsamplingH) || !valid(v_.YCbCrSubsamplingV))
        return FailFalse("old-style JPEG: unsupported subsampling");
      tables.Components[0].Sampling = uint8_t(v_.YCbCrSubsamplingH << 4 | v_.YCbCrSubsamplingV);
    }
    tables.RestartInterval =
        uint16_t(std::clamp<int64_t>(d.Number(kJpegRestartInterval, 0), 0, UINT16_MAX));
    return true;
  }

  bool ReadBytesAt(int64_t offset, uint8_t* out, size_t count) {
    const int64_t at = v_.Origin + offset;
    return offset > 0 && at < size_ && int64_t(count) <= size_ - at && s_.Seek(at) &&
           s_.ReadExact(out, count);
  }

  // 16 code counts and the symbols they count.
  bool ReadHuffmanTable(int64_t offset, std::vector<uint8_t>& table) {
    table.resize(kHuffmanCounts);
    if (!ReadBytesAt(offset, table.data(), kHuffmanCounts)) return false;
    size_t symbols = 0;
    for (uint8_t count : table) symbols += count;
    if (symbols == 0 || symbols > kMaxHuffmanSymbols) return false;
    table.resize(kHuffmanCounts + symbols);
    return ReadBytesAt(offset + int64_t(kHuffmanCounts), table.data() + kHuffmanCounts, symbols);
  }

  // Strips or tiles of entropy-coded data whose tables stand in the tags: each unit becomes an
  // interchange stream of its own and is decoded by the JPEG codec. YCbCr comes out as stored
  // and is converted here, within the code range ReferenceBlackWhite gives.
  void ReadOldJpegUnits() {
    TOldJpegTables tables;
    if (!ReadOldJpegTables(tables) || !PlanUnits()) return;
    const TUnits& u = units_;
    if (u.UnitWidth > kMaxJpegSide || u.UnitRows > kMaxJpegSide)
      return Fail("old-style JPEG: strip or tile larger than a JPEG frame");
    if (!kvgate::PassSizeGate(progress_, v_.Width, v_.Height, kv24RGB,
                              kvgate::RowsInData(size_, kJpegPixelsPerByte, v_.Width)))
      return;
    if (!bmp_.AllocateImage(v_.Width, v_.Height, kv24RGB))
      return Fail(kvreason::NoMemory(v_.Width, v_.Height, bmp_.AllocationError()));
    const bool ycbcr = v_.SamplesPerPixel == 3 && v_.Photometric == tpYCbCr;
    const int64_t firstUnit = singleTile_ ? params_.Tiff.SingleTile : 0;
    progress_.Begin(u.Across * u.Down);
    for (int64_t down = 0; down < u.Down && !progress_.IsAborting(); ++down) {
      const int64_t y0 = down * u.UnitRows;
      for (int64_t across = 0; across < u.Across && !progress_.IsAborting(); ++across) {
        const int64_t x0 = across * u.UnitWidth;
        int64_t at = 0, bytes = 0;
        bool cut = false;
        if (!UnitExtent(firstUnit + down * u.Across + across, 0, at, bytes, cut)) {
          if (cut) return Fail(kvreason::TruncatedAtRow(y0 + 1, v_.Height));
          continue;  // a unit the file does not list leaves its pixels unwritten
        }
        std::vector<uint8_t> scan;
        if (!ReadBytes(at, bytes, scan)) return;
        // Rows of a tile below the page are not decoded: the frame ends at the first whole
        // MCU row past the page's last row (MCUs are coded top down, so the rows above are
        // unaffected).
        const int64_t rows = std::min<int64_t>(
            u.UnitRows, (v_.Height - y0 + kTallestMcu - 1) / kTallestMcu * kTallestMcu);
        const std::vector<uint8_t> stream =
            BuildOldJpegStream(tables, uint16_t(u.UnitWidth), uint16_t(rows), scan);
        TKvBitmap unit;
        std::string reason;
        const bool ok = ycbcr ? DecodeJpegComponents(stream, unit, reason)
                              : DecodeJpegUnit(stream, {}, v_.Photometric == tpRGB, unit, reason);
        if (!ok) return Fail(reason);
        PutOldJpegUnit(unit, ycbcr, int32_t(x0), int32_t(y0));
        if (cut) return Fail(kvreason::TruncatedAtRow(y0 + 1, v_.Height));
        ++progress_.Val;
        progress_.ReportChanged();
      }
    }
  }

  // The part of a decoded unit that lies on the page, at column x0 and row y0.
  void PutOldJpegUnit(TKvBitmap& unit, bool ycbcr, int32_t x0, int32_t y0) {
    const int32_t w = std::min(unit.Width(), v_.Width - x0);
    const int32_t h = std::min(unit.Height(), v_.Height - y0);
    for (int32_t r = 0; r < h; ++r) {
      uint8_t* dst = bmp_.RowPtr(y0 + r) + size_t(x0) * 3;
      const uint8_t* src = unit.RowPtr(r);
      if (ycbcr) {
        ycbcrRange_.ToBgr(src, dst, w);
      } else {
        std::memcpy(dst, src, size_t(w) * 3);
      }
    }
  }

  TKvStream& s_;
  TKvBitmap& bmp_;
  TKvProgressRec& progress_;
  TKvIOParams& params_;
  std::unique_ptr<TDirectory> dir_;
  TTIFFVars v_;
  TUnits units_;
  int64_t size_ = 0;
  bool thumbnail_ = false, ignoreAlpha_ = false, singleTile_ = false;
  TLayout layout_ = TLayout::kRGB;
  int32_t blockRows_ = 1;  // page rows in one decoded row (subsampled YCbCr)
  TKvPixFormat format_ = kv24RGB;
  TKvBitmap* alpha_ = nullptr;
  int alphaSample_ = -1;
  bool associated_ = false;
  TYCbCrRange ycbcrRange_;
  std::vector<uint8_t> s8_, cmyk_, ycc_;
  std::vector<uint16_t> s16_;
};

}  // namespace

void ReadTiff(TKvStream& stream, TKvBitmap& bitmap, int32_t& pageCount, bool thumbnailLimit,
              bool ignoreAlpha, bool originAtPosition, bool paramsOnly, TKvProgressRec& progress,
              TKvIOParams& params) {
  pageCount = 0;
  TPageReader(stream, bitmap, progress, params)
      .Run(pageCount, thumbnailLimit, ignoreAlpha, originAtPosition, paramsOnly);
}

}  // namespace kvtiff
