// The decompression layer under the TIFF reader: one strip or tile at a time, one row per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/codecs/common/kvlzw.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/tiff/kvfax.h"

class TKvBitmap;
class TKvStream;
struct TKvProgressRec;

namespace kvtiff {

// What the decoder of one strip or tile needs to know.
struct TUnitSpec {
  uint32_t Compression = 1;  // the Compression tag
  int FillOrder = 1;
  int32_t T4Options = 0;
  int32_t Width = 0;    // pixels a row
  int32_t Rows = 0;     // rows of the unit that belong to the page
  size_t RowBytes = 0;  // bytes of a decoded row
  TKvTiffLzwDecoder Lzw = nullptr;
};

// The result of one row.
enum class TRowResult {
  kRow,    // the row is decoded
  kEnd,    // the unit's data end before this row: it is not written, and no later row is
  kError,  // corrupt data; the reason is set
};

// Whether the layer decodes a Compression tag row by row (1, 2, 3, 4, 5, 8, 32773, 32946).
bool IsRowCompression(uint32_t compression);

// Decodes the rows of one strip or tile in order.
class TRowDecoder {
 public:
  TRowDecoder() = default;
  ~TRowDecoder();
  TRowDecoder(const TRowDecoder&) = delete;
  TRowDecoder& operator=(const TRowDecoder&) = delete;

  // Starts a unit whose coded bytes are `data` (kept alive by the caller until End).
  void Begin(const TUnitSpec& spec, std::span<const uint8_t> data);
  // Next row into `row` (spec.RowBytes bytes).
  TRowResult Next(std::span<uint8_t> row, std::string& reason);
  // Releases the codec states of the unit.
  void End();

 private:
  TRowResult NextFax(std::span<uint8_t> row);
  TRowResult NextDeflate(std::span<uint8_t> row, std::string& reason);

  TUnitSpec spec_;
  std::span<const uint8_t> data_;
  size_t cursor_ = 0;  // byte cursor (none, PackBits)
  int32_t row_ = 0;
  TKvFaxDecodeState fax_;
  std::unique_ptr<TKvLzwStripState> lzw_;
  std::unique_ptr<TKvLzwDecoder> oldLzw_;  // codes least significant bit first (early writers)
  std::vector<uint8_t> inflated_;
  bool inflatedDone_ = false;
};

// Decodes one JPEG-compressed strip or tile (Compression 7) into `out` (kv24RGB, B, G, R, the
// size the JPEG data give). `tables` is the page's JPEGTables (may be empty); `rgb` says the
// components are R, G, B (Photometric 2) rather than YCbCr. False with `reason` on failure.
bool DecodeJpegUnit(std::span<const uint8_t> data, std::span<const uint8_t> tables, bool rgb,
                    TKvBitmap& out, std::string& reason);

// Decodes a whole JPEG interchange stream (old-style JPEG, an EXIF thumbnail) into `out`
// (kv24RGB). `lineLimit` < 0 reads every line; `linesRead` receives the lines decoded.
bool DecodeJpegStream(std::span<const uint8_t> data, int lineLimit, TKvBitmap& out, int& linesRead,
                      std::string& reason);

// The tables of an old-style JPEG page that its tags hold instead of its data (JPEGQTables,
// JPEGDCTables, JPEGACTables, JPEGRestartInterval): one set per component.
struct TOldJpegTables {
  struct TComponent {
    std::array<uint8_t, 64> Quant{};  // 8-bit quantisation values in zig-zag order
    std::vector<uint8_t> Dc, Ac;      // Huffman tables: 16 code counts, then the symbols
    uint8_t Sampling = 0x11;          // horizontal factor << 4 | vertical factor
  };
  std::vector<TComponent> Components;
  uint16_t RestartInterval = 0;  // MCUs between restart markers, 0 for none
};

// The interchange stream of one strip or tile of `width` x `height` pixels whose bytes `scan`
// are only the entropy-coded data: start of image, the tables, a baseline frame header, the scan
// header, `scan`, end of image. Component i uses tables number i.
std::vector<uint8_t> BuildOldJpegStream(const TOldJpegTables& tables, uint16_t width,
                                        uint16_t height, std::span<const uint8_t> scan);

// Decodes a JPEG stream without colour conversion and with chroma samples repeated rather than
// smoothed: `out` (kv24RGB) holds the components in stored order, component 0 in byte 0 of a
// pixel. One-component streams fill all three bytes with it.
bool DecodeJpegComponents(std::span<const uint8_t> data, TKvBitmap& out, std::string& reason);

// Length of the JPEG stream at the start of `data`, found by walking its markers to the end of
// image (or the end of the data); 0 when `data` does not start a JPEG stream.
size_t JpegStreamLength(std::span<const uint8_t> data);

}  // namespace kvtiff
