// The decompression layer under the TIFF reader: none, CCITT (kvfax.h), LZW (through the
// decoder slot), PackBits, Deflate (zlib) row by row, and the JPEG paths strip by strip.
#include "io/codecs/tiff/kvtiffdecode.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/kvbitmap.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvpackbits.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/tiff/kvtiffparams.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace kvtiff {

namespace {

bool IsFax(uint32_t compression) {
  return compression == kvtiffcomp::kCcittRle || compression == kvtiffcomp::kCcittFax3 ||
         compression == kvtiffcomp::kCcittFax4;
}

// T4Options bit 0: two-dimensional coding; T6Options / T4Options bit 2 ask for EOL fill bits.
constexpr int32_t kT4TwoDimensional = 1;
constexpr int32_t kT4FillBits = 4;

// zlib's avail_in / avail_out are 32-bit; the strips are fed in pieces of at most this.
constexpr size_t kZlibPiece = size_t(1) << 30;

// Early LZW writers packed the codes least significant bit first, with the code width growing
// at the power of two (the GIF way): such a strip starts with Clear (256) as the bytes 00 01,
// where a standard strip starts with 80.
bool IsOldStyleLzw(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[0] == 0x00 && (data[1] & 0x01) != 0;
}

}  // namespace

bool IsRowCompression(uint32_t compression) {
  switch (compression) {
    case kvtiffcomp::kNone:
    case kvtiffcomp::kCcittRle:
    case kvtiffcomp::kCcittFax3:
    case kvtiffcomp::kCcittFax4:
    case kvtiffcomp::kLzw:
    case kvtiffcomp::kDeflate:
    case kvtiffcomp::kAdobeDeflate:
    case kvtiffcomp::kPackBits:
      return true;
    default:
      return false;
  }
}

TRowDecoder::~TRowDecoder() {
  End();
}

void TRowDecoder::Begin(const TUnitSpec& spec, std::span<const uint8_t> data) {
  End();
  spec_ = spec;
  data_ = data;
  cursor_ = 0;
  row_ = 0;
  inflated_.clear();
  inflatedDone_ = false;
  if (IsFax(spec.Compression)) KvFaxBeginStrip(fax_, data, spec.FillOrder, spec.Width);
}

void TRowDecoder::End() {
  if (lzw_ != nullptr) {
    // An empty row releases the decoder's state through the slot that made it.
    if (spec_.Lzw != nullptr) spec_.Lzw(data_, {}, lzw_, spec_.FillOrder);
    lzw_.reset();
  }
  oldLzw_.reset();
  inflated_.clear();
  inflated_.shrink_to_fit();
}

TRowResult TRowDecoder::Next(std::span<uint8_t> row, std::string& reason) {
  if (row_ >= spec_.Rows) return TRowResult::kEnd;
  TRowResult result = TRowResult::kRow;
  switch (spec_.Compression) {
    case kvtiffcomp::kNone: {
      const size_t left = data_.size() - std::min(cursor_, data_.size());
      if (left == 0) return TRowResult::kEnd;
      const size_t n = std::min(left, row.size());
      std::memcpy(row.data(), data_.data() + cursor_, n);
      if (n < row.size()) std::memset(row.data() + n, 0, row.size() - n);
      cursor_ += n;
      if (spec_.FillOrder == 2)
        for (uint8_t& b : row) b = KvReverseBits(b);
      break;
    }
    case kvtiffcomp::kCcittRle:
    case kvtiffcomp::kCcittFax3:
    case kvtiffcomp::kCcittFax4:
      result = NextFax(row);
      break;
    case kvtiffcomp::kLzw:
      if (row_ == 0 && IsOldStyleLzw(data_))
        oldLzw_ = std::make_unique<TKvLzwDecoder>(TKvLzwFlavour::Gif, data_, kKvTiffCodeSize,
                                                  spec_.FillOrder == 2);
      if (oldLzw_ != nullptr) {
        if (oldLzw_->Decode(row) == row.size()) break;
        if (oldLzw_->Status() != TKvLzwStatus::Corrupt) return TRowResult::kEnd;
        reason = "LZW: corrupt code stream";
        return TRowResult::kError;
      }
      if (spec_.Lzw == nullptr || !spec_.Lzw(data_, row, lzw_, spec_.FillOrder)) {
        reason = "LZW: corrupt code stream";
        return TRowResult::kError;
      }
      break;
    case kvtiffcomp::kDeflate:
    case kvtiffcomp::kAdobeDeflate:
      result = NextDeflate(row, reason);
      break;
    case kvtiffcomp::kPackBits: {
      if (cursor_ >= data_.size()) return TRowResult::kEnd;
      std::memset(row.data(), 0, row.size());
      const TKvPackBitsResult r =
          KvPackBitsDecode(data_.subspan(cursor_), row, spec_.FillOrder == 2);
      cursor_ += r.Consumed;
      break;
    }
    default:
      reason = "unsupported compression";
      return TRowResult::kError;
  }
  if (result == TRowResult::kRow) ++row_;
  return result;
}

TRowResult TRowDecoder::NextFax(std::span<uint8_t> row) {
  // Modified Huffman rows start on a byte: once the cursor has passed the data the strip ends.
  if (spec_.Compression == kvtiffcomp::kCcittRle && fax_.BitPosition >= int64_t(data_.size()) * 8)
    return TRowResult::kEnd;
  TKvFaxScheme scheme = TKvFaxScheme::kGroup4;
  bool twoD = true, eol = false;
  if (spec_.Compression == kvtiffcomp::kCcittRle) {
    scheme = TKvFaxScheme::kModifiedHuffman;
    twoD = false;
  } else if (spec_.Compression == kvtiffcomp::kCcittFax3) {
    scheme = TKvFaxScheme::kGroup3;
    twoD = (spec_.T4Options & kT4TwoDimensional) != 0;
    eol = twoD;
  } else {
    eol = (spec_.T4Options & kT4FillBits) != 0;
  }
  // A row of which no code could be read: the data are corrupt or used up before the page is.
  if (!KvFaxDecodeRow(fax_, scheme, twoD, eol, spec_.Width, row)) return TRowResult::kEnd;
  return TRowResult::kRow;
}

TRowResult TRowDecoder::NextDeflate(std::span<uint8_t> row, std::string& reason) {
  if (!inflatedDone_) {
    inflatedDone_ = true;
    // The strip inflates to its rows and no further: whatever the data would give beyond the
    // rows the page needs is never produced.
    const size_t expected = spec_.RowBytes * size_t(spec_.Rows);
    inflated_.resize(expected);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
      reason = "Deflate: cannot start zlib";
      return TRowResult::kError;
    }
    size_t in = 0, out = 0;
    int rc = Z_OK;
    while (out < expected) {
      z.next_in = const_cast<Bytef*>(data_.data() + in);
      z.avail_in = uInt(std::min(data_.size() - in, kZlibPiece));
      z.next_out = inflated_.data() + out;
      z.avail_out = uInt(std::min(expected - out, kZlibPiece));
      const size_t inBefore = z.avail_in, outBefore = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      in += inBefore - z.avail_in;
      out += outBefore - z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      if (inBefore == z.avail_in && outBefore == z.avail_out) break;  // no progress: data end
    }
    const std::string message = z.msg != nullptr ? z.msg : "corrupt data";
    inflateEnd(&z);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      reason = kvreason::LibraryMessage("Deflate", message);
      inflated_.clear();
      return TRowResult::kError;
    }
    inflated_.resize(out);
  }
  const size_t at = size_t(row_) * spec_.RowBytes;
  if (at >= inflated_.size()) return TRowResult::kEnd;
  const size_t n = std::min(spec_.RowBytes, inflated_.size() - at);
  std::memcpy(row.data(), inflated_.data() + at, n);
  if (n < row.size()) std::memset(row.data() + n, 0, row.size() - n);
  return TRowResult::kRow;
}

// --- JPEG ---------------------------------------------------------------------------------------

namespace {

// How the JPEG reader is run on one strip or tile.
struct TJpegRun {
  std::span<const uint8_t> Tables;  // an abbreviated stream of tables read first (may be empty)
  bool Rgb = false;                 // the components are R, G, B: no YCbCr conversion
  bool StoredOrder = false;         // with Rgb: leave the components in stored order
  bool FancyUpsampling = true;
  int LineLimit = -1;
};

// Runs the JPEG reader on `data` with a parameter record of its own, so that nothing it sets
// reaches the page's parameters.
bool RunJpeg(std::span<const uint8_t> data, const TJpegRun& run, TKvBitmap& out, int& lines,
             std::string& reason) {
  TKvMemoryStream stream(data.data(), data.size());
  std::unique_ptr<TKvMemoryStream> tableStream;
  if (!run.Tables.empty())
    tableStream = std::make_unique<TKvMemoryStream>(run.Tables.data(), run.Tables.size());
  TKvIOParams scratch;
  scratch.IsNativePixelFormat = false;
  scratch.Jpeg.FancyUpsampling = run.FancyUpsampling;
  bool aborting = false;
  std::string why;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &why;
  lines = ReadJpeg(stream, tableStream.get(), out, false, run.LineLimit, false, false, false, false,
                   run.Rgb, false, progress, scratch);
  if (aborting || out.IsEmpty() || out.PixelFormat() != kv24RGB) {
    reason = why.empty() ? std::string("JPEG: corrupt data") : why;
    if (reason.rfind("JPEG", 0) != 0) reason = "JPEG: " + reason;
    return false;
  }
  // Told that the components are R, G, B, the library hands them over as stored when it took
  // them for YCbCr: put them in the bitmap's B, G, R order (or back in stored order from the
  // B, G, R order the library gives true RGB data).
  const bool swap = run.StoredOrder ? scratch.Jpeg.ColorSpace != 2 : scratch.Jpeg.ColorSpace == 2;
  if (run.Rgb && swap) {
    for (int y = 0; y < out.Height(); ++y) {
      uint8_t* p = out.RowPtr(y);
      for (int x = 0; x < out.Width(); ++x, p += 3) std::swap(p[0], p[2]);
    }
  }
  return true;
}

void PutMarker(std::vector<uint8_t>& out, uint8_t marker) {
  out.push_back(0xFF);
  out.push_back(marker);
}

// A marker segment: marker, 16-bit big-endian length (counting itself), body.
void PutSegment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& body) {
  PutMarker(out, marker);
  const size_t length = body.size() + 2;
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
}

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSof0 = 0xC0, kDht = 0xC4, kSos = 0xDA, kDqt = 0xDB,
                  kDri = 0xDD;
constexpr uint8_t kDcClass = 0x00, kAcClass = 0x10;

}  // namespace

bool DecodeJpegUnit(std::span<const uint8_t> data, std::span<const uint8_t> tables, bool rgb,
                    TKvBitmap& out, std::string& reason) {
  int lines = 0;
  TJpegRun run;
  run.Tables = tables;
  run.Rgb = rgb;
  return RunJpeg(data, run, out, lines, reason);
}

bool DecodeJpegStream(std::span<const uint8_t> data, int lineLimit, TKvBitmap& out, int& linesRead,
                      std::string& reason) {
  TJpegRun run;
  run.LineLimit = lineLimit;
  return RunJpeg(data, run, out, linesRead, reason);
}

bool DecodeJpegComponents(std::span<const uint8_t> data, TKvBitmap& out, std::string& reason) {
  int lines = 0;
  TJpegRun run;
  run.Rgb = true;
  run.StoredOrder = true;
  run.FancyUpsampling = false;
  return RunJpeg(data, run, out, lines, reason);
}

std::vector<uint8_t> BuildOldJpegStream(const TOldJpegTables& tables, uint16_t width,
                                        uint16_t height, std::span<const uint8_t> scan) {
  std::vector<uint8_t> out;
  out.reserve(scan.size() + 1024);
  PutMarker(out, kSoi);
  const size_t n = tables.Components.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> body{uint8_t(i)};  // 8-bit values, table i
    body.insert(body.end(), tables.Components[i].Quant.begin(), tables.Components[i].Quant.end());
    PutSegment(out, kDqt, body);
  }
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> body{uint8_t(kDcClass | i)};
    body.insert(body.end(), tables.Components[i].Dc.begin(), tables.Components[i].Dc.end());
    body.push_back(uint8_t(kAcClass | i));
    body.insert(body.end(), tables.Components[i].Ac.begin(), tables.Components[i].Ac.end());
    PutSegment(out, kDht, body);
  }
  if (tables.RestartInterval != 0)
    PutSegment(out, kDri,
               {uint8_t(tables.RestartInterval >> 8), uint8_t(tables.RestartInterval & 0xFF)});
  std::vector<uint8_t> frame{8,
                             uint8_t(height >> 8),
                             uint8_t(height & 0xFF),
                             uint8_t(width >> 8),
                             uint8_t(width & 0xFF),
                             uint8_t(n)};
  std::vector<uint8_t> header{uint8_t(n)};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t id = uint8_t(i + 1);
    frame.insert(frame.end(), {id, tables.Components[i].Sampling, uint8_t(i)});
    header.insert(header.end(), {id, uint8_t(i << 4 | i)});
  }
  constexpr uint8_t kFirstCoefficient = 0, kLastCoefficient = 63, kNoApproximation = 0;
  header.insert(header.end(), {kFirstCoefficient, kLastCoefficient, kNoApproximation});
  PutSegment(out, kSof0, frame);
  PutSegment(out, kSos, header);
  out.insert(out.end(), scan.begin(), scan.end());
  if (!(scan.size() >= 2 && scan[scan.size() - 2] == 0xFF && scan.back() == kEoi))
    PutMarker(out, kEoi);
  return out;
}

size_t JpegStreamLength(std::span<const uint8_t> data) {
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  size_t p = 2;
  while (p + 4 <= data.size()) {
    if (data[p] != 0xFF) return data.size();
    const uint8_t marker = data[p + 1];
    if (marker == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    if (marker == 0xD9) return p + 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      p += 2;
      continue;
    }
    const size_t length = KvLoadBe16(&data[p + 2]);
    p += 2 + length;
    if (marker == 0xDA) {
      // Entropy-coded data: up to the next marker that is neither a stuffed zero nor a restart.
      while (p + 1 < data.size()) {
        if (data[p] == 0xFF && data[p + 1] != 0 && !(data[p + 1] >= 0xD0 && data[p + 1] <= 0xD7))
          break;
        ++p;
      }
    }
  }
  return data.size();
}

}  // namespace kvtiff
