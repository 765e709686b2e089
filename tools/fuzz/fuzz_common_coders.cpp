// libFuzzer target for the coders the codecs share (io/codecs/common/): PackBits and both LZW
// flavours, directly and through the library's LZW slots.
//
// The first input byte picks the options (bit order, GIF code size, piece size); the rest is the
// coded data. Every decoder must stay inside its buffers and end; whatever it gives must come
// back unchanged through the matching encoder and decoder.
//
// Built with KV_FUZZ_REPLAY and fuzz_replay_main.cpp it is kv-fuzz-replay-common, which runs
// tools/fuzz/corpus/common/ as the test fuzz_replay_common (fuzz_replay.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "io/codecs/common/kvlzw.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/common/kvpackbits.h"
#include "io/kvlibrary.h"
#include "io/kvstream.h"

#ifdef KV_FUZZ_REPLAY
#include <string>

#include "fuzz_replay.h"
#endif

namespace {

using TBytes = std::vector<uint8_t>;

// Decoded output a single input may ask for: LZW strings expand up to 4096 times, so a cap
// keeps each run fast; the rest of a stream is still walked by Finish().
constexpr size_t kMaxDecoded = size_t(1) << 20;
// Largest GIF image the slot decoder is asked to fill.
constexpr int kMaxGifSide = 256;

void Check(bool ok) {
  if (!ok) std::abort();
}

void PackBits(std::span<const uint8_t> data, size_t outSize, bool reverse) {
  TBytes out(outSize);
  const TKvPackBitsResult r = KvPackBitsDecode(data, out, reverse);
  Check(r.Produced <= out.size() && r.Consumed <= data.size());
  out.resize(r.Produced);
  TBytes coded;
  KvPackBitsEncode(out, coded);
  Check(coded.size() <= KvPackBitsMaxEncodedSize(out.size()));
  TBytes again(out.size());
  const TKvPackBitsResult back = KvPackBitsDecode(coded, again);
  Check(back.Produced == out.size() && back.Consumed == coded.size() && again == out);
}

TBytes LzwDecode(TKvLzwFlavour flavour, std::span<const uint8_t> data, int codeSize, bool reverse,
                 size_t piece) {
  TKvLzwDecoder decoder(flavour, data, codeSize, reverse);
  TBytes all, buffer(piece);
  while (all.size() < kMaxDecoded) {
    const size_t n = decoder.Decode(buffer);
    Check(n <= piece);
    all.insert(all.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
    if (n < piece) {
      Check(decoder.Status() != TKvLzwStatus::Running);
      break;
    }
  }
  decoder.Finish();
  Check(decoder.Status() != TKvLzwStatus::Running);
  return all;
}

void LzwRoundTrip(TKvLzwFlavour flavour, const TBytes& plain, int codeSize) {
  TKvLzwEncoder encoder(flavour, codeSize);
  TBytes coded;
  encoder.Encode(plain, coded);
  encoder.Finish(coded);
  TKvLzwDecoder decoder(flavour, coded, codeSize);
  TBytes back(plain.size() + 1);
  Check(decoder.Decode(back) == plain.size());
  Check(decoder.Status() == TKvLzwStatus::Ended);
  back.pop_back();
  Check(back == plain);
}

void Lzw(std::span<const uint8_t> data, uint8_t options) {
  const bool reverse = options & 1;
  const int codeSize = kKvGifMinCodeSize + (options >> 1) % 8;
  const size_t piece = 1 + (options >> 4) * 97;
  const TBytes tiff = LzwDecode(TKvLzwFlavour::Tiff, data, kKvTiffCodeSize, reverse, piece);
  LzwRoundTrip(TKvLzwFlavour::Tiff, tiff, kKvTiffCodeSize);
  const TBytes gif = LzwDecode(TKvLzwFlavour::Gif, data, codeSize, false, piece);
  // Literals of a 9-bit code size give index 0 beyond 255, which 8 bits code again.
  LzwRoundTrip(TKvLzwFlavour::Gif, gif, std::min(codeSize, kKvTiffCodeSize));
}

void Slots(std::span<const uint8_t> data, uint8_t options) {
  // TIFF rows: a strip of rows of a width taken from the options.
  const size_t rowBytes = 1 + options % 61;
  std::unique_ptr<TKvLzwStripState> state;
  TBytes row(rowBytes);
  for (int r = 0; r < 64 && gKvTiffLzwDecoder(data, row, state, 1 + (options >> 7)); ++r) {
  }
  gKvTiffLzwDecoder(data, {}, state, 1);
  Check(state == nullptr);
  // A GIF image whose data start at the input.
  const int width = 1 + options % kMaxGifSide, height = 1 + (options * 7) % kMaxGifSide;
  TBytes pixels(size_t(width) * size_t(height));
  TKvMemoryStream stream(data.data(), data.size());
  if (!gKvGifLzwDecoder(stream, height, width, pixels, options & 2)) Check(stream.Position() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KvInitLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = input[0];
  const std::span<const uint8_t> data(input + 1, size - 1);
  PackBits(data, size_t(options) * 13, options & 1);
  Lzw(data, options);
  Slots(data, options);
  return 0;
}

#ifdef KV_FUZZ_REPLAY

std::string KvFuzzReplayNote() {
  return {};
}

#endif  // KV_FUZZ_REPLAY
