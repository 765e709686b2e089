// The library-wide LZW codec slots of the TIFF and GIF codecs.
//
// The LZW coders are replaceable: each slot is a plain function pointer that KvInitLibrary()
// sets once (KvInstallCodecSlots() in io/kvformats.h), before any thread starts, to the built-in
// coders below; afterwards the slots are only read. A codec whose slot is empty does without LZW (a
// TIFF writer falls back to no compression, a GIF load or save fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class TKvStream;

// What a TIFF LZW coder keeps between the rows of one strip or tile. The slot creates it on the
// strip's first row; it lives until the strip ends.
class TKvLzwStripState {
 public:
  virtual ~TKvLzwStripState() = default;
};

// TIFF decoder slot: the next row of an LZW strip into `row` (its full length). The first call
// of a strip (empty `state`) starts decoding `strip`, which must stay the same and alive for
// every row of it; later calls go on where the previous row ended. Bytes the strip's data do
// not reach are set to 0. An empty `row` releases the state. False when the strip's code stream
// is corrupt.
using TKvTiffLzwDecoder = bool (*)(std::span<const uint8_t> strip, std::span<uint8_t> row,
                                   std::unique_ptr<TKvLzwStripState>& state, int fillOrder);

// TIFF encoder slot: codes one row of a strip and writes the finished code bytes to `out`. The
// first call (empty `state`) starts the code stream; an empty `row` ends it (End code, the last
// byte padded) and releases the state. Rows are coded as they are (no fill-order reversal, no
// predictor). False on a short write.
using TKvTiffLzwEncoder = bool (*)(std::span<const uint8_t> row, TKvStream& out,
                                   std::unique_ptr<TKvLzwStripState>& state);

// GIF decoder slot: the image data at the stream's position (minimum code size byte, data
// sub-blocks, terminator) into `pixels` (width * height indexes, rows in the four interlace
// passes when `interlaced`). Pixels no code reaches are 0. True with the stream after the
// terminator; false, with the stream put back where it was, for a minimum code size outside
// 1..11 or a corrupt code stream.
using TKvGifLzwDecoder = bool (*)(TKvStream& stream, int height, int width,
                                  std::span<uint8_t> pixels, bool interlaced);

// GIF encoder slot: writes the minimum code size (bitsPerPixel, at least 2), the data
// sub-blocks and the terminator for `pixels` (width * height indexes below 2^bitsPerPixel, taken
// in interlace pass order when `interlaced`). False on a short write or bad arguments.
using TKvGifLzwEncoder = bool (*)(TKvStream& stream, int height, int width, int bitsPerPixel,
                                  std::span<const uint8_t> pixels, bool interlaced);

inline TKvTiffLzwDecoder gKvTiffLzwDecoder = nullptr;
inline TKvTiffLzwEncoder gKvTiffLzwEncoder = nullptr;
inline TKvGifLzwDecoder gKvGifLzwDecoder = nullptr;
inline TKvGifLzwEncoder gKvGifLzwEncoder = nullptr;

// The built-in coders (on io/codecs/common/kvlzw.h).
bool KvTiffLzwDecodeRow(std::span<const uint8_t> strip, std::span<uint8_t> row,
                        std::unique_ptr<TKvLzwStripState>& state, int fillOrder);
bool KvTiffLzwEncodeRow(std::span<const uint8_t> row, TKvStream& out,
                        std::unique_ptr<TKvLzwStripState>& state);
bool KvGifLzwDecode(TKvStream& stream, int height, int width, std::span<uint8_t> pixels,
                    bool interlaced);
bool KvGifLzwEncode(TKvStream& stream, int height, int width, int bitsPerPixel,
                    std::span<const uint8_t> pixels, bool interlaced);
