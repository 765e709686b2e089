#include "io/codecs/common/kvlzwslots.h"

#include <algorithm>
#include <vector>

#include "io/codecs/common/kvlzw.h"
#include "io/kvstream.h"

namespace {

// TIFF FillOrder 2: the bits of each byte run from least to most significant.
constexpr int kFillOrderReversed = 2;
// GIF data sub-blocks: a length byte, then that many bytes; the writer keeps them at 254.
constexpr size_t kGifSubBlockBytes = 254;
// GIF indexes are bytes.
constexpr int kGifMaxBitsPerPixel = 8;

struct TTiffDecodeState : TKvLzwStripState {
  TTiffDecodeState(std::span<const uint8_t> strip, bool reverseBits)
      : Decoder(TKvLzwFlavour::Tiff, strip, kKvTiffCodeSize, reverseBits) {}
  TKvLzwDecoder Decoder;
};

struct TTiffEncodeState : TKvLzwStripState {
  TKvLzwEncoder Encoder{TKvLzwFlavour::Tiff};
  std::vector<uint8_t> Coded;
};

bool ValidImage(int height, int width, size_t pixels) {
  return height >= 0 && width >= 0 && uint64_t(height) * uint64_t(width) <= pixels;
}

// The rows of a GIF image in stored order: top to bottom, or the four interlace passes (every
// 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1).
template <class TVisit>
bool ForEachGifRow(int height, bool interlaced, TVisit visit) {
  if (!interlaced) {
    for (int y = 0; y < height; ++y)
      if (!visit(y)) return false;
    return true;
  }
  constexpr int kPassStart[4] = {0, 4, 2, 1};
  constexpr int kPassStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kPassStart[pass]; y < height; y += kPassStep[pass])
      if (!visit(y)) return false;
  return true;
}

// The data sub-blocks up to the terminator (or the end of the stream) as one buffer.
std::vector<uint8_t> ReadSubBlocks(TKvStream& stream) {
  std::vector<uint8_t> data;
  uint8_t length = 0;
  while (stream.ReadByte(length) && length != 0) {
    const size_t at = data.size();
    data.resize(at + length);
    const size_t got = stream.Read(data.data() + at, length);
    data.resize(at + got);
    if (got < length) break;
  }
  return data;
}

// Writes whole sub-blocks from the front of `coded` (all of it when `all`).
bool WriteSubBlocks(TKvStream& stream, std::vector<uint8_t>& coded, bool all) {
  size_t done = 0;
  while (coded.size() - done >= kGifSubBlockBytes || (all && done < coded.size())) {
    const size_t n = std::min(kGifSubBlockBytes, coded.size() - done);
    if (!stream.WriteByte(uint8_t(n)) || !stream.WriteExact(coded.data() + done, n)) return false;
    done += n;
  }
  coded.erase(coded.begin(), coded.begin() + std::ptrdiff_t(done));
  return true;
}

}  // namespace

bool KvTiffLzwDecodeRow(std::span<const uint8_t> strip, std::span<uint8_t> row,
                        std::unique_ptr<TKvLzwStripState>& state, int fillOrder) {
  if (row.empty()) {
    state.reset();
    return true;
  }
  auto* s = dynamic_cast<TTiffDecodeState*>(state.get());
  if (s == nullptr) {
    auto fresh = std::make_unique<TTiffDecodeState>(strip, fillOrder == kFillOrderReversed);
    s = fresh.get();
    state = std::move(fresh);
  }
  const size_t n = s->Decoder.Decode(row);
  if (s->Decoder.Status() == TKvLzwStatus::Corrupt) return false;
  std::fill(row.begin() + std::ptrdiff_t(n), row.end(), uint8_t(0));
  return true;
}

bool KvTiffLzwEncodeRow(std::span<const uint8_t> row, TKvStream& out,
                        std::unique_ptr<TKvLzwStripState>& state) {
  auto* s = dynamic_cast<TTiffEncodeState*>(state.get());
  if (s == nullptr) {
    auto fresh = std::make_unique<TTiffEncodeState>();
    s = fresh.get();
    state = std::move(fresh);
  }
  const bool last = row.empty();
  if (last)
    s->Encoder.Finish(s->Coded);
  else
    s->Encoder.Encode(row, s->Coded);
  const bool written = out.WriteExact(s->Coded.data(), s->Coded.size());
  s->Coded.clear();
  if (last) state.reset();
  return written;
}

bool KvGifLzwDecode(TKvStream& stream, int height, int width, std::span<uint8_t> pixels,
                    bool interlaced) {
  const int64_t start = stream.Position();
  auto fail = [&] {
    stream.Seek(start);
    return false;
  };
  if (!ValidImage(height, width, pixels.size())) return false;
  uint8_t codeSize = 0;
  if (!stream.ReadByte(codeSize) || codeSize < kKvGifMinDecodeCodeSize ||
      codeSize > kKvGifMaxCodeSize)
    return fail();
  const std::vector<uint8_t> data = ReadSubBlocks(stream);
  const size_t rowBytes = size_t(width);
  std::fill_n(pixels.begin(), rowBytes * size_t(height), uint8_t(0));
  if (data.empty()) return true;
  TKvLzwDecoder decoder(TKvLzwFlavour::Gif, data, codeSize);
  ForEachGifRow(height, interlaced, [&](int y) {
    return decoder.Decode(pixels.subspan(size_t(y) * rowBytes, rowBytes)) == rowBytes;
  });
  // Codes beyond the last row are dropped, but they must still make sense.
  if (decoder.Finish() == TKvLzwStatus::Corrupt) return fail();
  return true;
}

bool KvGifLzwEncode(TKvStream& stream, int height, int width, int bitsPerPixel,
                    std::span<const uint8_t> pixels, bool interlaced) {
  if (!ValidImage(height, width, pixels.size()) || bitsPerPixel < 1 ||
      bitsPerPixel > kGifMaxBitsPerPixel)
    return false;
  const int codeSize = std::max(bitsPerPixel, kKvGifMinCodeSize);
  if (!stream.WriteByte(uint8_t(codeSize))) return false;
  TKvLzwEncoder encoder(TKvLzwFlavour::Gif, codeSize);
  std::vector<uint8_t> coded;
  const size_t rowBytes = size_t(width);
  const bool rowsWritten = ForEachGifRow(height, interlaced, [&](int y) {
    encoder.Encode(pixels.subspan(size_t(y) * rowBytes, rowBytes), coded);
    return WriteSubBlocks(stream, coded, false);
  });
  if (!rowsWritten) return false;
  encoder.Finish(coded);
  return WriteSubBlocks(stream, coded, true) && stream.WriteByte(0);
}
