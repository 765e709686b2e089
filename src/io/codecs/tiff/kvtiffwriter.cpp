// The TIFF writer: normalises the save parameters, prepares the page (bilevel copy, quantized
// gray or palette, inverted fax bits), writes the strips through the row compressors
// (kvtiffencode.h), the tag data and one directory, and links it into the page chain.
#include "io/codecs/tiff/kvtiffwriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "image/kvconvert.h"
#include "image/kvquantize.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvtwocolour.h"
#include "io/codecs/common/kvwritecopy.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/tiff/kvtiffencode.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace kvtiffw {

// ---- Tag writer ----------------------------------------------------------------------------

bool TTagWriter::Put(const void* data, size_t count) {
  if (count == 0) return true;
  if (s_.WriteExact(data, count)) return true;
  progress_.Fail(kvreason::kWriteError);
  return false;
}

uint32_t TTagWriter::Offset() const {
  return uint32_t(s_.Position() - origin_);
}

void TTagWriter::PadToEven() {
  if ((Offset() & 1) != 0) {
    const uint8_t zero = 0;
    Put(&zero, 1);
  }
}

uint32_t TTagWriter::Place(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes.size(); ++i) v |= uint32_t(bytes[i]) << (8 * i);
    return v;
  }
  PadToEven();
  const uint32_t at = Offset();
  Put(bytes.data(), bytes.size());
  return at;
}

void TTagWriter::Entry(const TEntry& e) {
  for (TEntry& old : entries_) {
    if (old.Tag == e.Tag) {
      old = e;
      return;
    }
  }
  entries_.push_back(e);
}

bool TTagWriter::Has(uint16_t tag) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [tag](const TEntry& e) { return e.Tag == tag; });
}

void TTagWriter::Bytes(uint16_t tag, uint16_t type, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  Entry({tag, type, uint32_t(bytes.size()), Place(bytes)});
}

void TTagWriter::Short(uint16_t tag, uint16_t value) {
  Entry({tag, kShort, 1, value});
}

void TTagWriter::Shorts(uint16_t tag, std::span<const uint16_t> values) {
  std::vector<uint8_t> bytes;
  for (uint16_t v : values) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  }
  Entry({tag, kShort, uint32_t(values.size()), Place(bytes)});
}

void TTagWriter::Long(uint16_t tag, uint32_t value) {
  Entry({tag, kLong, 1, value});
}

void TTagWriter::Longs(uint16_t tag, std::span<const uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values)
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
  Entry({tag, kLong, uint32_t(values.size()), Place(bytes)});
}

void TTagWriter::Rationals(uint16_t tag, std::span<const std::pair<uint32_t, uint32_t>> values,
                           uint16_t type) {
  std::vector<uint8_t> bytes;
  for (const auto& [num, den] : values) {
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(num >> (8 * k)));
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(den >> (8 * k)));
  }
  Entry({tag, type, uint32_t(values.size()), Place(bytes)});
}

void TTagWriter::Ascii(uint16_t tag, const std::string& text) {
  if (text.empty()) return;
  // The terminating zero belongs to the value, also for texts stored inline.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  Bytes(tag, kAscii, bytes);
}

uint32_t TTagWriter::WriteDirectory(uint32_t nextLink) {
  PadToEven();
  const uint32_t at = Offset();
  std::sort(entries_.begin(), entries_.end(),
            [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
  std::vector<uint8_t> bytes;
  bytes.reserve(2 + entries_.size() * 12 + 4);
  auto put16 = [&](uint32_t v) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(uint32_t(entries_.size()));
  for (const TEntry& e : entries_) {
    put16(e.Tag);
    put16(e.Type);
    put32(e.Count);
    put32(e.Value);
  }
  put32(nextLink);
  Put(bytes.data(), bytes.size());
  entries_.clear();
  return at;
}

}  // namespace kvtiffw

namespace {

using namespace kvtiffw;

using namespace kvtiff::tags;

// Rows of bitmap bytes a strip holds: readers need no page-sized buffer for strips of this size.
constexpr int64_t kStripBytes = 524288;
// ExtraSamples value of straight (unassociated) alpha: the rows hold R, G, B and an alpha that
// is not premultiplied into them.
constexpr uint16_t kUnassociatedAlpha = 2;
// Resolution unit inch.
constexpr uint16_t kUnitInch = 2;

enum class TKind : uint8_t { kGray, kPalette, kRgb, kCmyk, kLab };

// What is written for the page and how.
struct TPagePlan {
  const TKvBitmap* Page = nullptr;  // the rows written (the caller's bitmap or Copy)
  TKvBitmap Copy;
  TKind Kind = TKind::kRgb;
  int Bits = 8;              // bits per sample
  int Samples = 3;           // samples per pixel, alpha included
  bool Alpha = false;        // R, G, B, A rows
  uint32_t Compression = 1;  // the tag value
  int32_t T4Options = 0;
  bool Fax = false;
  int Predictor = 1;
  int FillOrder = 1;
  bool GrayFromPalette = false;  // kv8p page of a gray palette: the entries' gray values
  bool GrayFromRgb = false;      // kv24RGB page of gray pixels: their levels
  std::unique_ptr<TKvQuantizer> Quantizer;
  std::array<TKvRGB, 256> Colors{};
  int ColorCount = 0;    // entries of the ColorMap (palette pages)
  bool JpegRgb = false;  // JPEG (7) data in RGB rather than YCbCr
};

int GrayRoundedEach(TKvRGB c) {
  // Each weighted channel rounded on its own (halves to even, as every rounding here).
  return int(std::nearbyint(c.Red * 21 / 100.0)) + int(std::nearbyint(c.Green * 71 / 100.0)) +
         int(std::nearbyint(c.Blue * 8 / 100.0));
}

bool MakeCopy(const TKvBitmap& image, TKvPixFormat format, TPagePlan& plan,
              TKvProgressRec& progress) {
  if (KvCopyAs(image, format, plan.Copy)) {
    plan.Page = &plan.Copy;
    return true;
  }
  progress.Fail(kvreason::NoMemory(image.Width(), image.Height(), plan.Copy.AllocationError()));
  return false;
}

// Steps 1 and 2: the page becomes bilevel, or gray / palette through a quantizer, as the
// parameters ask.
bool PreparePixels(TKvBitmap& bitmap, TKvIOParams& params, TPagePlan& plan,
                   TKvProgressRec& progress) {
  TKvTiffParams& tiff = params.Tiff;
  plan.Page = &bitmap;
  const bool bilevel = params.BitsPerSample == 1 && params.SamplesPerPixel == 1;
  if (!bilevel && bitmap.PixelFormat() == kv1g) {
    if (!MakeCopy(bitmap, kv24RGB, plan, progress)) return false;
  } else if (bilevel && bitmap.PixelFormat() != kv1g) {
    if (auto two = KvFindTwoColours(bitmap, GrayRoundedEach)) {
      if (!KvTwoColourCopy(bitmap, *two, plan.Copy)) {
        progress.Fail(
            kvreason::NoMemory(bitmap.Width(), bitmap.Height(), plan.Copy.AllocationError()));
        return false;
      }
      plan.Page = &plan.Copy;
    } else if (!MakeCopy(bitmap, kv1g, plan, progress)) {
      return false;
    }
  }
  const TKvPixFormat format = plan.Page->PixelFormat();
  const int bits = params.BitsPerSample;
  if (params.SamplesPerPixel == 1 && ((bits >= 2 && bits <= 8) || bits == 16) && format != kv1g) {
    if (tiff.Compression != tcLZW && tiff.Compression != tcPackBits && tiff.Compression != tcZIP &&
        tiff.Compression != tcDeflate)
      tiff.Compression = tcNone;
    if (format == kv8g || format == kv16g) {
      tiff.Photometric = tpBlackIsZero;
    } else if (format == kv8p && TKvQuantizer::SourceIsGray(*plan.Page)) {
      // The palette's gray values are the pixels; its indices are not.
      plan.GrayFromPalette = true;
      tiff.Photometric = tpBlackIsZero;
      if (bits == 16) params.BitsPerSample = 8;
    } else if (format == kv8p) {
      tiff.Photometric = tpRGBPalette;
      if (bits == 16) params.BitsPerSample = 8;
      // The whole palette: the depth is raised to 8 bits where it does not fit (SetDepth).
      plan.ColorCount = std::min(plan.Page->PaletteLength(), 256);
      for (int i = 0; i < plan.ColorCount; ++i)
        plan.Colors[size_t(i)] = plan.Page->GetPaletteEntry(i);
    } else if (format == kv24RGB && TKvQuantizer::SourceIsGray(*plan.Page)) {
      // A gray colour page: its gray levels are what the quantizer's gray ramp would index
      // (level >> (8 - bits)), taken straight from the red channel.
      plan.GrayFromRgb = true;
      tiff.Photometric = tpBlackIsZero;
    } else {
      if (format != kv24RGB && !MakeCopy(*plan.Page, kv24RGB, plan, progress)) return false;
      const int colors = std::min(1 << std::min(bits, 8), 256);
      plan.Quantizer = std::make_unique<TKvQuantizer>(*plan.Page, colors, std::span(plan.Colors));
      plan.ColorCount = colors;
      if (plan.Quantizer->IsGray()) {
        tiff.Photometric = tpBlackIsZero;
      } else {
        tiff.Photometric = tpRGBPalette;
        if (bits == 16) params.BitsPerSample = 8;
      }
    }
  }
  return true;
}

// Steps 3 and 4: the parameters normalised, in this order, and the kind of page.
void Normalise(TKvIOParams& params, TPagePlan& plan) {
  TPagePlan& out = plan;
  TKvTiffParams& tiff = params.Tiff;
  const TKvPixFormat format = plan.Page->PixelFormat();
  if (tiff.Photometric == tpRGBPalette && params.SamplesPerPixel > 1) tiff.Photometric = tpRGB;
  if (format == kvRGB48) {
    params.SamplesPerPixel = 3;
    params.BitsPerSample = 16;
    tiff.Photometric = tpRGB;
  }
  if (params.BitsPerSample > 8 && params.SamplesPerPixel != 1) {
    params.SamplesPerPixel = 3;
    params.BitsPerSample = 8;
    tiff.Photometric = tpRGB;
  }
  if ((tiff.Photometric == tpWhiteIsZero || tiff.Photometric == tpBlackIsZero) &&
      params.BitsPerSample == 8 && params.SamplesPerPixel == 3)
    tiff.Photometric = tpRGB;
  if (tiff.Photometric == tpRGB && params.SamplesPerPixel == 1 && params.BitsPerSample == 1)
    tiff.Photometric = tpBlackIsZero;
  if (tiff.Photometric == tpYCbCr && tiff.Compression != tcJPEG) tiff.Photometric = tpRGB;
  if (tiff.Photometric == tpRGB && params.SamplesPerPixel > 3) params.SamplesPerPixel = 3;
  if (format == kvRGB48) {
    params.SamplesPerPixel = 3;
    params.BitsPerSample = 16;
    tiff.Photometric = tpRGB;
  }
  if (format == kvCMYK) {
    params.SamplesPerPixel = 4;
    params.BitsPerSample = 8;
    tiff.Photometric = tpCMYK;
  }
  switch (tiff.Photometric) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
      out.Kind = TKind::kGray;
      break;
    case tpRGBPalette:
      out.Kind = TKind::kPalette;
      break;
    case tpCMYK:
      out.Kind = TKind::kCmyk;
      params.SamplesPerPixel = 4;
      break;
    case tpCIELab:
      out.Kind = TKind::kLab;
      break;
    default:
      out.Kind = TKind::kRgb;
  }
  // A kv24RGB page asked for one sample without a quantizer (no depth for it) is written as RGB.
  if (format == kv24RGB && (out.Kind == TKind::kGray || out.Kind == TKind::kPalette) &&
      plan.Quantizer == nullptr && !plan.GrayFromRgb)
    out.Kind = TKind::kRgb;
}

// Step 5 and 6: the compression and its options.
void ChooseCompression(TKvIOParams& params, TPagePlan& plan, bool oldJpegAllowed) {
  TKvTiffParams& tiff = params.Tiff;
  const bool bilevel = plan.Page->PixelFormat() == kv1g;
  plan.Predictor = 1;
  plan.FillOrder = tiff.FillOrder == 2 ? 2 : 1;
  switch (tiff.Compression) {
    case tcCCITT1D:
      plan.Compression = 2;
      break;
    case tcG3Fax1D:
      plan.Compression = 3;
      break;
    case tcG3Fax2D:
      plan.Compression = 3;
      plan.T4Options = 1;
      break;
    case tcG4Fax:
      plan.Compression = 4;
      break;
    case tcLZW:
      if (tiff.EffectiveLzwEncoder() != nullptr) {
        plan.Compression = 5;
        plan.Predictor = 2;
      } else {
        tiff.Compression = tcNone;
      }
      break;
    case tcOldJPEG:
      // Old-style JPEG stays for the EXIF thumbnail, where it is the rule; a TIFF page gets
      // the JPEG compression readers take (libtiff refuses to copy old-style pages).
      if (oldJpegAllowed) {
        plan.Compression = 6;
      } else {
        plan.Compression = 7;
        tiff.Compression = tcJPEG;
      }
      break;
    case tcJPEG:
      plan.Compression = 7;
      break;
    case tcPackBits:
      plan.Compression = 32773;
      break;
    case tcZIP:
    case tcDeflate:
      // Deflate is written as Compression 8, the code readers know best: libtiff calls 32946 its
      // legacy identifier and warns when it copies one.
      plan.Compression = 8;
      break;
    default:
      plan.Compression = 1;
  }
  plan.Fax = plan.Compression >= 2 && plan.Compression <= 4;
  if (plan.Fax && !bilevel) {
    plan.Compression = 1;
    plan.Fax = false;
    plan.T4Options = 0;
    tiff.Compression = tcNone;
  }
  // JPEG data are 8-bit colour: a bilevel page, and a page of another kind, are written
  // uncompressed rather than as a JPEG that no reader takes for them.
  if ((plan.Compression == 6 || plan.Compression == 7) &&
      (bilevel || plan.Kind != TKind::kRgb || plan.Alpha)) {
    plan.Compression = 1;
    tiff.Compression = tcNone;
  }
  if (plan.Compression == 7) {
    plan.JpegRgb = tiff.JpegColorSpace == 0 || tiff.JpegColorSpace == 4;
    tiff.Photometric = plan.JpegRgb ? tpRGB : tpYCbCr;
  }
  const bool rgb8 = plan.Kind == TKind::kRgb && params.BitsPerSample == 8 &&
                    params.SamplesPerPixel == 3 && !plan.Page->HasAlphaPlane() && !bilevel;
  if (plan.Predictor == 2 && !rgb8) plan.Predictor = 1;
}

// The bitmap's alpha plane is written when it says something, for RGB pages of compressions that
// take a fourth sample.
bool WritesAlpha(const TKvBitmap& page, const TKvBitmap& caller, const TPagePlan& plan,
                 const TKvIOParams& params) {
  const TKvBitmap* alpha = caller.ExistingAlphaPlane();
  if (alpha == nullptr || caller.AlphaIsOpaque || alpha->IsEmpty()) return false;
  if (alpha->Width() != page.Width() || alpha->Height() != page.Height()) return false;
  return page.PixelFormat() == kv24RGB && plan.Kind == TKind::kRgb && params.SamplesPerPixel == 3 &&
         (plan.Compression == 1 || plan.Compression == 5 || plan.Compression == 32773);
}

// Packs samples of `bits` bits (below 8), most significant bit first.
void PackSamples(const uint8_t* samples, int count, int bits, uint8_t* out) {
  const size_t bytes = (size_t(count) * size_t(bits) + 7) / 8;
  std::memset(out, 0, bytes);
  size_t bit = 0;
  const uint8_t mask = uint8_t((1u << bits) - 1);
  for (int i = 0; i < count; ++i, bit += size_t(bits)) {
    const uint32_t v = samples[i] & mask;
    const size_t byte = bit >> 3;
    const int shift = 16 - int(bit & 7) - bits;
    const uint32_t placed = v << shift;
    out[byte] |= uint8_t(placed >> 8);
    if (((placed & 0xFF) != 0)) out[byte + 1] |= uint8_t(placed);
  }
}

// Bytes of one written row.
size_t RowBytesOf(const TPagePlan& plan, int width) {
  return (size_t(width) * size_t(plan.Samples) * size_t(plan.Bits) + 7) / 8;
}

// Produces the file's bytes of row y (before the predictor).
class TRowMaker {
 public:
  TRowMaker(const TPagePlan& plan, const TKvBitmap* alpha, const TKvIOParams& params)
      : plan_(plan), alpha_(alpha), params_(params) {
    const int w = plan.Page->Width();
    row_.resize(RowBytesOf(plan, w) + 8);
    work_.resize(size_t(w) * 8 + 8);
  }
  std::span<const uint8_t> Row(int y) {
    const TKvBitmap& page = *plan_.Page;
    const int w = page.Width();
    const uint8_t* src = page.RowPtr(y);
    const size_t n = RowBytesOf(plan_, w);
    uint8_t* out = row_.data();
    switch (page.PixelFormat()) {
      case kv1g:
        std::memcpy(out, src, n);
        break;
      case kv8g:
        Gray8(src, w, out);
        break;
      case kv16g:
        if (plan_.Bits == 16) {
          std::memcpy(out, src, size_t(w) * 2);
        } else {
          for (int x = 0; x < w; ++x) work_[size_t(x)] = src[2 * x + 1];
          Gray8(work_.data(), w, out);
        }
        break;
      case kv8p:
        if (plan_.GrayFromPalette) {
          for (int x = 0; x < w; ++x) work_[size_t(x)] = page.GetPaletteEntry(src[x]).Red;
          Gray8(work_.data(), w, out);
        } else {
          Indices(src, w, out);
        }
        break;
      case kvCMYK:
        for (size_t i = 0; i < size_t(w) * 4; ++i) out[i] = uint8_t(~src[i]);
        break;
      case kvRGB48:
        std::memcpy(out, src, size_t(w) * 6);
        break;
      default:
        Rgb24(src, y, w, out);
    }
    return {out, n};
  }

 private:
  // Gray samples of 8 bits into the written depth: the high bits below 8, index x 257 for 16.
  void Gray8(const uint8_t* gray, int w, uint8_t* out) {
    if (plan_.Bits == 8) {
      std::memcpy(out, gray, size_t(w));
    } else if (plan_.Bits == 16) {
      for (int x = 0; x < w; ++x) out[2 * x] = out[2 * x + 1] = gray[x];
    } else {
      for (int x = 0; x < w; ++x)
        work_[size_t(w) + size_t(x)] = uint8_t(gray[x] >> (8 - plan_.Bits));
      PackSamples(&work_[size_t(w)], w, plan_.Bits, out);
    }
  }
  // Palette indices into the written depth.
  void Indices(const uint8_t* index, int w, uint8_t* out) {
    if (plan_.Bits >= 8)
      std::memcpy(out, index, size_t(w));
    else
      PackSamples(index, w, plan_.Bits, out);
  }
  void Rgb24(const uint8_t* src, int y, int w, uint8_t* out) {
    const TKvRGB* px = reinterpret_cast<const TKvRGB*>(src);
    switch (plan_.Kind) {
      case TKind::kCmyk:
        ConvertRow(src, rkBGR, out, &params_, w, rkCMYK);
        for (size_t i = 0; i < size_t(w) * 4; ++i) out[i] = uint8_t(~out[i]);
        return;
      case TKind::kLab:
        ConvertRow(src, rkBGR, out, &params_, w, rkLab);
        return;
      case TKind::kGray:
        if (plan_.GrayFromRgb) {
          for (int x = 0; x < w; ++x) work_[size_t(x)] = px[x].Red;
          Gray8(work_.data(), w, out);
          return;
        }
        [[fallthrough]];
      case TKind::kPalette: {
        plan_.Quantizer->IndexRow(px, w, work_.data());
        if (plan_.Bits == 16) {
          for (int x = 0; x < w; ++x) {
            const uint32_t v = uint32_t(work_[size_t(x)]) * 257;
            out[2 * x] = uint8_t(v);
            out[2 * x + 1] = uint8_t(v >> 8);
          }
        } else {
          Indices(work_.data(), w, out);
        }
        return;
      }
      default:
        break;
    }
    if (plan_.Alpha) {
      const uint8_t* a = alpha_->RowPtr(y);
      for (int x = 0; x < w; ++x) {
        out[4 * x] = px[x].Red;
        out[4 * x + 1] = px[x].Green;
        out[4 * x + 2] = px[x].Blue;
        out[4 * x + 3] = a[x];
      }
      return;
    }
    for (int x = 0; x < w; ++x) {
      out[3 * x] = px[x].Red;
      out[3 * x + 1] = px[x].Green;
      out[3 * x + 2] = px[x].Blue;
    }
  }

  const TPagePlan& plan_;
  const TKvBitmap* alpha_;
  const TKvIOParams& params_;
  std::vector<uint8_t> row_, work_;
};

// Horizontal differencing of 8-bit RGB rows (Predictor 2), right to left so that every pixel
// takes its left neighbour before that one is changed.
void Difference(std::span<uint8_t> row, int samples) {
  for (size_t i = row.size(); i-- > size_t(samples);)
    row[i] = uint8_t(row[i] - row[i - size_t(samples)]);
}

// Strips are coded on several threads only when that pays (a page of several strips, coded by a
// compression that takes real work: fax, LZW, Deflate, PackBits) and is safe: the rows are made
// without state carried from row to row (no quantizer), from bitmaps held in memory, by the
// built-in LZW coder.
constexpr unsigned kMaxStripThreads = 4;

void WriteStripsInOrder(TTagWriter& tags, TPagePlan& plan, const TKvBitmap* alpha,
                        TKvIOParams& params, const TStripSpec& spec, int32_t rowsPerStrip,
                        std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts,
                        TKvProgressRec& progress);

bool StripsInParallel(const TPagePlan& plan, const TKvBitmap* alpha, const TStripSpec& spec, int h,
                      int32_t rowsPerStrip) {
  const bool coded = (spec.Compression >= 2 && spec.Compression <= 5) || spec.Compression == 8 ||
                     spec.Compression == 32773;
  if (!coded || h <= rowsPerStrip || std::thread::hardware_concurrency() < 2) return false;
  if (spec.Compression == 5 && spec.Lzw != KvTiffLzwEncodeRow) return false;
  if (plan.Quantizer || plan.Page->Location() != kvInMemory) return false;
  return alpha == nullptr || alpha->Location() == kvInMemory;
}

// Rows y0 .. y1 - 1 as one strip into `out`; false on a failed write.
bool CodeStrip(TKvStream& out, const TStripSpec& spec, TRowMaker& maker, const TPagePlan& plan,
               int y0, int y1, std::vector<uint8_t>& differenced) {
  TStripEncoder strip(out, spec);
  for (int y = y0; y < y1; ++y) {
    std::span<const uint8_t> row = maker.Row(y);
    if (plan.Predictor == 2) {
      differenced.assign(row.begin(), row.end());
      Difference(differenced, plan.Samples);
      row = differenced;
    }
    if (!strip.Row(row)) return false;
  }
  return strip.Finish();
}

// The strips coded on several threads into memory, then written in order: the same bytes as
// WriteStripsInOrder, as every strip is a code stream of its own.
void WriteStripsInParallel(TTagWriter& tags, TPagePlan& plan, const TKvBitmap* alpha,
                           TKvIOParams& params, const TStripSpec& spec, int32_t rowsPerStrip,
                           std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts,
                           TKvProgressRec& progress) {
  const int h = plan.Page->Height();
  const int strips = (h + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<std::vector<uint8_t>> coded(static_cast<size_t>(strips));
  std::vector<uint8_t> codedOk(static_cast<size_t>(strips), 0);
  std::atomic<int> next{0};
  auto work = [&] {
    TRowMaker maker(plan, alpha, params);
    std::vector<uint8_t> differenced;
    for (int k = next.fetch_add(1); k < strips; k = next.fetch_add(1)) {
      TKvMemoryStream memory;
      const int y0 = k * rowsPerStrip, y1 = std::min(h, y0 + rowsPerStrip);
      codedOk[size_t(k)] = CodeStrip(memory, spec, maker, plan, y0, y1, differenced) ? 1 : 0;
      coded[size_t(k)] = memory.TakeBytes();
    }
  };
  {
    const unsigned threads =
        std::min({std::thread::hardware_concurrency(), kMaxStripThreads, unsigned(strips)});
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }  // joined here
  TKvStream& s = tags.Stream();
  for (int k = 0; k < strips && !progress.IsAborting(); ++k) {
    const int64_t stripStart = s.Position();
    const std::vector<uint8_t>& bytes = coded[size_t(k)];
    if (!codedOk[size_t(k)] || (!bytes.empty() && !s.WriteExact(bytes.data(), bytes.size()))) {
      progress.Fail(kvreason::kWriteError);
      break;
    }
    offsets.push_back(uint32_t(stripStart - tags.Origin()));
    counts.push_back(uint32_t(s.Position() - stripStart));
    const int rows = std::min(h, (k + 1) * rowsPerStrip) - k * rowsPerStrip;
    for (int r = 0; r < rows; ++r) {
      ++progress.Val;
      progress.ReportChanged();
    }
  }
}

// The strips of the page (steps 11's strip writer) and their tags.
void WriteStrips(TTagWriter& tags, TPagePlan& plan, const TKvBitmap* alpha, TKvIOParams& params,
                 TKvProgressRec& progress) {
  const TKvBitmap& page = *plan.Page;
  const int w = page.Width(), h = page.Height();
  int32_t rowsPerStrip = h;
  if (plan.Compression != 8) {
    // A gray page held narrow is laid out as its colour expansion would be (GrayHeldNarrow).
    const bool narrowGray = params.Tiff.GrayHeldNarrow && page.PixelFormat() == kv8g;
    const int64_t rowBytes = narrowGray ? KvRowLength(w, 24) : page.RowLength();
    const int64_t n = std::max<int64_t>(int64_t(h) * rowBytes / kStripBytes, 1);
    rowsPerStrip = int32_t(h / n);
    // Rows longer than a strip's bytes: one strip holds the page.
    if (rowsPerStrip < 1) rowsPerStrip = h;
  }
  TStripSpec spec;
  spec.Compression = plan.Compression;
  spec.FillOrder = plan.FillOrder;
  spec.T4Options = plan.T4Options;
  spec.Width = w;
  spec.ZipLevel = params.Tiff.ZipLevel;
  spec.Lzw = params.Tiff.EffectiveLzwEncoder();

  std::vector<uint32_t> offsets, counts;
  progress.Begin(h);
  if (StripsInParallel(plan, alpha, spec, h, rowsPerStrip)) {
    WriteStripsInParallel(tags, plan, alpha, params, spec, rowsPerStrip, offsets, counts, progress);
  } else {
    WriteStripsInOrder(tags, plan, alpha, params, spec, rowsPerStrip, offsets, counts, progress);
  }
  if (progress.IsAborting()) return;
  tags.Long(kRowsPerStrip, uint32_t(rowsPerStrip));
  if (offsets.size() == 1) {
    tags.Long(kStripOffsets, offsets[0]);
    tags.Long(kStripByteCounts, counts[0]);
  } else {
    tags.Longs(kStripOffsets, offsets);
    tags.Longs(kStripByteCounts, counts);
  }
}

// The strips one after the other, each row coded as it is made.
void WriteStripsInOrder(TTagWriter& tags, TPagePlan& plan, const TKvBitmap* alpha,
                        TKvIOParams& params, const TStripSpec& spec, int32_t rowsPerStrip,
                        std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts,
                        TKvProgressRec& progress) {
  const int h = plan.Page->Height();
  TRowMaker maker(plan, alpha, params);
  std::vector<uint8_t> differenced;
  TKvStream& s = tags.Stream();
  std::unique_ptr<TStripEncoder> strip;
  int64_t stripStart = 0;
  for (int y = 0; y < h && !progress.IsAborting(); ++y) {
    if (strip == nullptr) {
      stripStart = s.Position();
      strip = std::make_unique<TStripEncoder>(s, spec);
    }
    std::span<const uint8_t> row = maker.Row(y);
    if (plan.Predictor == 2) {
      differenced.assign(row.begin(), row.end());
      Difference(differenced, plan.Samples);
      row = differenced;
    }
    if (!strip->Row(row)) {
      progress.Fail(kvreason::kWriteError);
      break;
    }
    if ((y + 1) % rowsPerStrip == 0 || y == h - 1) {
      if (!strip->Finish()) {
        progress.Fail(kvreason::kWriteError);
        break;
      }
      strip.reset();
      offsets.push_back(uint32_t(stripStart - tags.Origin()));
      counts.push_back(uint32_t(s.Position() - stripStart));
    }
    ++progress.Val;
    progress.ReportChanged();
  }
}

// The parameters the JPEG codec encodes a page with: quality and colour space of Params.Tiff,
// none of a JPEG file's own segments.
TKvIOParams JpegParamsFor(const TKvIOParams& params, bool rgb) {
  TKvIOParams jp;
  jp.Jpeg.Quality = params.Tiff.JpegQuality;
  jp.Jpeg.ColorSpace = rgb ? 0 : 2;
  jp.Jpeg.Sampling = 1;  // 2 x 2, the YCbCrSubSampling written beside it
  jp.SetDpiX(params.DpiX());
  jp.SetDpiY(params.DpiY());
  return jp;
}

// Compression 7: the page as one strip of JPEG data.
void WriteJpegStrip(TTagWriter& tags, TPagePlan& plan, TKvIOParams& params,
                    TKvProgressRec& progress) {
  TKvStream& s = tags.Stream();
  const int64_t start = s.Position();
  TKvIOParams jp = JpegParamsFor(params, plan.JpegRgb);
  TKvBitmap& page = const_cast<TKvBitmap&>(*plan.Page);
  WriteJpeg(s, page, jp, progress);
  if (progress.IsAborting()) return;
  tags.Long(kRowsPerStrip, uint32_t(page.Height()));
  tags.Long(kStripOffsets, uint32_t(start - tags.Origin()));
  tags.Long(kStripByteCounts, uint32_t(s.Position() - start));
  if (!plan.JpegRgb) {
    const uint16_t sub[2] = {2, 2};
    tags.Shorts(kYCbCrSubSampling, sub);
  }
}

// Compression 6: a JPEG interchange stream, its scan as the strip.
void WriteOldJpeg(TTagWriter& tags, TPagePlan& plan, TKvIOParams& params,
                  TKvProgressRec& progress) {
  TKvMemoryStream encoded;
  TKvIOParams jp = JpegParamsFor(params, false);
  TKvBitmap& page = const_cast<TKvBitmap&>(*plan.Page);
  WriteJpeg(encoded, page, jp, progress);
  if (progress.IsAborting()) return;
  const std::vector<uint8_t>& bytes = encoded.Bytes();
  size_t scan = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
      scan = i;
      break;
    }
  }
  tags.PadToEven();
  const uint32_t at = tags.Offset();
  if (!tags.Put(bytes.data(), bytes.size())) return;
  tags.Long(kJpegInterchangeFormat, at);
  tags.Long(kJpegInterchangeFormatLength, uint32_t(bytes.size()));
  tags.Long(kRowsPerStrip, uint32_t(page.Height()));
  tags.Long(kStripOffsets, at + uint32_t(scan));
  tags.Long(kStripByteCounts, uint32_t(bytes.size() - scan));
  tags.Short(kJpegProc, 1);
  const uint16_t sub[2] = {2, 2};
  tags.Shorts(kYCbCrSubSampling, sub);
}

// Step 9 without EXIF: the descriptive tags and the resolution.
void WriteDescriptiveTags(TTagWriter& tags, const TKvIOParams& params) {
  const TKvTiffParams& tiff = params.Tiff;
  tags.Ascii(kImageDescription, tiff.ImageDescription);
  tags.Ascii(kMake, tiff.Make);
  tags.Ascii(kModel, tiff.Model);
  tags.Ascii(kSoftware, tiff.Software);
  tags.Ascii(kDateTime, tiff.DateTime);
  tags.Ascii(kArtist, tiff.Artist);
  tags.Rational(kXResolution, uint32_t(std::max(params.DpiX(), 1)), 1);
  tags.Rational(kYResolution, uint32_t(std::max(params.DpiY(), 1)), 1);
  tags.Short(kResolutionUnit, kUnitInch);
}

// The IPTC records as the bytes of their data sets (0x1C, record, data set, 16-bit length).
std::vector<uint8_t> IptcBytes(const TKvIPTCInfoList& records) {
  std::vector<uint8_t> out;
  for (const TKvIPTCInfo& r : records) {
    if (r.Data.size() > 0x7FFF) continue;
    out.push_back(0x1C);
    out.push_back(r.Record);
    out.push_back(r.DataSet);
    out.push_back(uint8_t(r.Data.size() >> 8));
    out.push_back(uint8_t(r.Data.size()));
    out.insert(out.end(), r.Data.begin(), r.Data.end());
  }
  return out;
}

// Step 12: the tags that follow the pixels.
void WriteTrailingTags(TTagWriter& tags, const TPagePlan& plan, const TKvIOParams& params) {
  const TKvTiffParams& tiff = params.Tiff;
  tags.Short(kSamplesPerPixel, uint16_t(plan.Samples));
  if (plan.Alpha) tags.Short(kExtraSamples, kUnassociatedAlpha);
  if (plan.Predictor == 2) tags.Short(kPredictor, 2);
  tags.Ascii(kPageName, tiff.PageName);
  // Positions in whole units, as numerator and denominator 10000.
  auto position = [&](uint16_t tag, int32_t units) {
    constexpr int64_t kScale = 10000;
    if (units <= 0) return;
    if (int64_t(units) * kScale <= int64_t(UINT32_MAX))
      tags.Rational(tag, uint32_t(units * kScale), uint32_t(kScale));
    else
      tags.Rational(tag, uint32_t(units), 1);
  };
  position(kXPosition, tiff.XPos);
  position(kYPosition, tiff.YPos);
  if (plan.Compression == 3) tags.Long(kT4Options, uint32_t(plan.T4Options));
  if (plan.Compression == 4) tags.Long(kT6Options, 0);
  tags.Long(kNewSubfileType, 0);
  if (tiff.PageNumber >= 0 || tiff.PageCount >= 0) {
    const uint16_t pn[2] = {uint16_t(std::max(tiff.PageNumber, 0)),
                            uint16_t(std::max(tiff.PageCount, 0))};
    tags.Shorts(kPageNumber, pn);
  }
  if (!params.IPTC.empty()) {
    // Stored as LONGs: the data sets padded to a multiple of 4 bytes.
    std::vector<uint8_t> iptc = IptcBytes(params.IPTC);
    iptc.resize((iptc.size() + 3) / 4 * 4, 0);
    if (iptc.size() == 4) {
      tags.Entry({kIptc, kLong, 1,
                  uint32_t(iptc[0]) | uint32_t(iptc[1]) << 8 | uint32_t(iptc[2]) << 16 |
                      uint32_t(iptc[3]) << 24});
    } else if (!iptc.empty()) {
      tags.PadToEven();
      const uint32_t at = tags.Offset();
      if (tags.Put(iptc.data(), iptc.size()))
        tags.Entry({kIptc, kLong, uint32_t(iptc.size() / 4), at});
    }
  }
  if (!params.XmpText.empty()) {
    tags.Bytes(
        kXmp, kByte,
        std::span(reinterpret_cast<const uint8_t*>(params.XmpText.data()), params.XmpText.size()));
  }
  if (!params.InputICC.IsEmpty()) tags.Bytes(kIccProfile, kUndefined, params.InputICC.Data);
  if (plan.Kind == TKind::kPalette && plan.Page->PixelFormat() != kv1g) {
    const int n = std::min(1 << std::min(plan.Bits, 8), 256);
    std::vector<uint16_t> map(size_t(n) * 3, 0);
    for (int i = 0; i < n && i < plan.ColorCount; ++i) {
      map[size_t(i)] = uint16_t(plan.Colors[size_t(i)].Red * 257);
      map[size_t(n + i)] = uint16_t(plan.Colors[size_t(i)].Green * 257);
      map[size_t(2 * n + i)] = uint16_t(plan.Colors[size_t(i)].Blue * 257);
    }
    tags.Shorts(kColorMap, map);
  }
}

// Step 10: the size, sample and compression tags.
void WriteLayoutTags(TTagWriter& tags, const TPagePlan& plan, const TKvIOParams& params) {
  const TKvBitmap& page = *plan.Page;
  tags.Long(kImageWidth, uint32_t(page.Width()));
  tags.Long(kImageLength, uint32_t(page.Height()));
  std::vector<uint16_t> bits(size_t(plan.Samples), uint16_t(plan.Bits));
  tags.Shorts(kBitsPerSample, bits);
  tags.Short(kCompression, uint16_t(plan.Compression));
  uint16_t photometric;
  if (page.PixelFormat() == kv1g) {
    photometric = plan.Fax ? 0 : 1;
  } else {
    switch (plan.Kind) {
      case TKind::kGray:
        photometric = 1;
        break;
      case TKind::kPalette:
        photometric = 3;
        break;
      case TKind::kCmyk:
        photometric = 5;
        break;
      case TKind::kLab:
        photometric = 8;
        break;
      default:
        photometric = (plan.Compression == 7 && !plan.JpegRgb) || plan.Compression == 6 ? 6 : 2;
    }
  }
  tags.Short(kPhotometric, photometric);
  tags.Ascii(kDocumentName, params.Tiff.DocumentName);
  tags.Short(kPlanarConfig, 1);
  if (plan.Fax) {
    tags.Short(kFillOrder, uint16_t(plan.FillOrder));
    tags.Short(kCleanFaxData, 0);
  }
}

// The samples and depth written for the page, from its format and kind.
void SetDepth(TPagePlan& plan, const TKvIOParams& params) {
  const TKvPixFormat format = plan.Page->PixelFormat();
  switch (format) {
    case kv1g:
      plan.Bits = 1;
      plan.Samples = 1;
      return;
    case kv8g:
    case kv16g:
    case kv8p:
      plan.Samples = 1;
      plan.Bits = params.BitsPerSample;
      if (plan.Bits != 16 && (plan.Bits < 1 || plan.Bits > 8)) plan.Bits = 8;
      if (plan.Bits == 16 && format != kv16g) plan.Bits = 8;
      if (format == kv8p && !plan.GrayFromPalette && plan.Bits < 8 &&
          plan.Page->PaletteLength() > (1 << plan.Bits))
        plan.Bits = 8;
      return;
    case kvCMYK:
      plan.Samples = 4;
      plan.Bits = 8;
      return;
    case kvRGB48:
      plan.Samples = 3;
      plan.Bits = 16;
      return;
    default:
      break;
  }
  switch (plan.Kind) {
    case TKind::kGray:
    case TKind::kPalette:
      plan.Samples = 1;
      plan.Bits = params.BitsPerSample;
      return;
    case TKind::kCmyk:
      plan.Samples = 4;
      plan.Bits = 8;
      return;
    default:
      plan.Samples = plan.Alpha ? 4 : 3;
      plan.Bits = 8;
  }
}

// Step 8: insert mode finds where the page goes. Returns false (Aborting) for a stream that is
// not a little-endian TIFF structure.
struct TInsertPoint {
  int64_t LinkPosition = 0;  // where the link to the new page goes
  uint32_t Next = 0;         // the page the new one links to
  int32_t Pages = 0;         // pages afterwards
};

bool FindInsertPoint(TKvStream& s, int64_t origin, int32_t index, TInsertPoint& out,
                     TKvProgressRec& progress) {
  uint16_t order = 0;
  if (!s.Seek(origin) || !s.ReadU16LE(order) || order != 0x4949) {
    progress.Fail("insert mode needs a little-endian TIFF file");
    return false;
  }
  std::unordered_set<uint32_t> visited;
  int64_t link = origin + 4;
  bool placed = false;
  int32_t i = 0;
  for (;; ++i) {
    uint32_t value = 0;
    if (!s.Seek(link) || !s.ReadU32LE(value)) {
      progress.Fail(kvreason::Truncated("page chain"));
      return false;
    }
    if (!placed && (i == index || (value == 0 && i < index))) {
      out.LinkPosition = link;
      out.Next = value;
      placed = true;
    }
    if (value == 0) break;
    // A chain that loops or leaves the file is not one to insert into.
    if (!visited.insert(value).second) {
      progress.Fail("the page chain loops");
      return false;
    }
    uint16_t count = 0;
    if (!s.Seek(origin + value) || !s.ReadU16LE(count) ||
        origin + int64_t(value) + 2 + int64_t(count) * 12 + 4 > s.Size()) {
      progress.Fail(kvreason::Truncated("page directory"));
      return false;
    }
    link = origin + int64_t(value) + 2 + int64_t(count) * 12;
  }
  if (!placed) {
    out.LinkPosition = link;
    out.Next = 0;
  }
  out.Pages = i + 1;
  return s.Seek(s.Size());
}

}  // namespace

namespace {

int32_t WritePage(TKvStream& stream, bool insertMode, TKvBitmap* bitmap, TKvProgressRec& progress,
                  TKvIOParams& params, bool oldJpegAllowed) {
  const int64_t origin = stream.Position();
  TInsertPoint insert;
  int32_t pages = 1;
  if (insertMode) {
    if (!FindInsertPoint(stream, origin, params.Tiff.ImageIndex, insert, progress)) return 0;
    pages = insert.Pages;
    // Offsets are 32-bit: a file that has grown past them cannot take another page.
    if (stream.Position() - origin > int64_t(UINT32_MAX) / 2) {
      progress.Fail("the file is too large for another page");
      return 0;
    }
  } else {
    const uint8_t placeholder[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    if (!stream.WriteExact(placeholder, sizeof placeholder)) {
      progress.Fail(kvreason::kWriteError);
      return 0;
    }
  }
  TTagWriter tags(stream, origin, progress);
  TPagePlan plan;
  if (bitmap != nullptr) {
    if (bitmap->IsEmpty()) {
      progress.Fail(kvreason::kEmptyImage);
      return 0;
    }
    if (!PreparePixels(*bitmap, params, plan, progress)) return 0;
    Normalise(params, plan);
    ChooseCompression(params, plan, oldJpegAllowed);
    plan.Alpha = WritesAlpha(*plan.Page, *bitmap, plan, params);
    if (plan.Alpha) plan.Predictor = 1;
    SetDepth(plan, params);
    if (plan.Fax) {
      // Set bits mean black in the coded rows.
      if (plan.Page == bitmap && !MakeCopy(*bitmap, kv1g, plan, progress)) return 0;
      for (int y = 0; y < plan.Copy.Height(); ++y) {
        uint8_t* row = plan.Copy.RowPtr(y);
        for (int i = 0; i < plan.Copy.RowLength(); ++i) row[i] = uint8_t(~row[i]);
      }
    }
  }
  if (params.Exif.Present)
    WriteExifDirectories(tags, params);
  else
    WriteDescriptiveTags(tags, params);
  if (bitmap != nullptr && !progress.IsAborting()) {
    WriteLayoutTags(tags, plan, params);
    if (plan.Compression == 6)
      WriteOldJpeg(tags, plan, params, progress);
    else if (plan.Compression == 7)
      WriteJpegStrip(tags, plan, params, progress);
    else
      WriteStrips(tags, plan, plan.Alpha ? bitmap->ExistingAlphaPlane() : nullptr, params,
                  progress);
    if (!progress.IsAborting()) WriteTrailingTags(tags, plan, params);
  }
  if (progress.IsAborting()) return 0;
  const uint32_t directory = tags.WriteDirectory(insertMode ? insert.Next : 0);
  if (progress.IsAborting()) return 0;
  const int64_t end = stream.Position();
  bool linked;
  if (insertMode) {
    linked = stream.Seek(insert.LinkPosition) && stream.WriteU32LE(directory);
  } else {
    const uint8_t header[4] = {'I', 'I', 42, 0};
    linked = stream.Seek(origin) && stream.WriteExact(header, 4) && stream.WriteU32LE(directory);
  }
  if (!linked || !stream.Seek(end)) {
    progress.Fail(kvreason::kWriteError);
    return 0;
  }
  return pages;
}

}  // namespace

int32_t WriteTiff(TKvStream& stream, bool insertMode, TKvBitmap* bitmap, TKvProgressRec& progress,
                  TKvIOParams& params) {
  return WritePage(stream, insertMode, bitmap, progress, params, false);
}

void KvTiffWriteFile(TKvStream& stream, TKvBitmap& image, TKvIOParams& params,
                     TKvProgressRec& progress) {
  WriteTiff(stream, params.InsertPage, &image, progress, params);
}

std::vector<uint8_t> BuildExifBlock(const TKvIOParams& source) {
  TKvMemoryStream stream;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  TKvIOParams params = source;
  params.Exif.Present = true;
  WriteTiff(stream, false, nullptr, progress, params);
  if (aborting) return {};
  if (!source.Exif.Thumbnail.IsEmpty()) {
    TKvIOParams thumb;
    thumb.SetImageIndex(1);
    thumb.Tiff.Compression = tcOldJPEG;
    thumb.Tiff.Photometric = tpYCbCr;
    thumb.BitsPerSample = 8;
    thumb.SamplesPerPixel = 3;
    TKvBitmap copy;
    copy.CopyFrom(*source.Exif.Thumbnail.Get());
    if (copy.PixelFormat() != kv24RGB) copy.ChangePixelFormat(kv24RGB);
    bool thumbAborting = false;
    TKvProgressRec thumbProgress;
    thumbProgress.Aborting = &thumbAborting;
    if (!stream.Seek(0)) return {};
    WritePage(stream, true, &copy, thumbProgress, thumb, true);
    // A thumbnail that cannot be written leaves the block without it.
    if (thumbAborting) {
      stream = TKvMemoryStream();
      aborting = false;
      WriteTiff(stream, false, nullptr, progress, params);
      if (aborting) return {};
    }
  }
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  const std::vector<uint8_t>& bytes = stream.Bytes();
  block.insert(block.end(), bytes.begin(), bytes.end());
  return block;
}

uint32_t KvTiffWriterKeeps() {
  return KvFormatBit(kv1g) | KvFormatBit(kv8p) | KvFormatBit(kv8g) | KvFormatBit(kv16g) |
         KvFormatBit(kv24RGB) | KvFormatBit(kvCMYK) | KvFormatBit(kvRGB48);
}

std::vector<uint8_t> KvJpegExifBlock(const TKvIOParams& params, int width, int height) {
  TKvIOParams sized = params;
  sized.Exif.PixelXDimension = width;
  sized.Exif.PixelYDimension = height;
  return BuildExifBlock(sized);
}
