// libFuzzer target for the CCITT fax decoders of the TIFF codec (io/codecs/tiff/kvfax.h).
//
// Input: one options byte (bits 0-1 the scheme: modified Huffman, Group 3 1D, Group 3 2D,
// Group 4; bit 2 EOL mode for Group 4; bit 3 fill order 2), two bytes of width (little-endian,
// taken modulo kMaxWidth, plus 1), then the strip's coded bytes. Every row is decoded into a
// buffer of exactly its size, so that the sanitizers see a write past it; the bit position must
// never go back nor past the strip. Whatever the rows hold must then come back unchanged
// through the matching encoder and decoder.
//
// Built with KV_FUZZ_REPLAY and fuzz_replay_main.cpp it is kv-fuzz-replay-fax, which runs
// tools/fuzz/corpus/fax/ as the test fuzz_replay_fax (fuzz_replay.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "io/codecs/tiff/kvfax.h"
#include "io/kvstream.h"

#ifdef KV_FUZZ_REPLAY
#include <string>

#include "fuzz_replay.h"
#endif

namespace {

using TBytes = std::vector<uint8_t>;

// Widths up to a wide A3 page at 300 dpi, and enough rows for the 2D coding to build on
// earlier rows while each input stays fast.
constexpr int32_t kMaxWidth = 5000;
constexpr int kMaxRows = 64;
constexpr size_t kHeaderBytes = 3;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct TOptions {
  TKvFaxScheme Scheme;
  bool TwoD;
  bool EolMode;
  int FillOrder;
};

std::vector<TBytes> DecodeRows(const TOptions& o, std::span<const uint8_t> strip, int32_t width,
                               int rows) {
  TKvFaxDecodeState state;
  KvFaxBeginStrip(state, strip, o.FillOrder, width);
  std::vector<TBytes> out;
  const size_t rowBytes = size_t(width + 7) / 8;
  for (int y = 0; y < rows; ++y) {
    TBytes row(rowBytes);
    const int64_t before = state.BitPosition;
    KvFaxDecodeRow(state, o.Scheme, o.TwoD, o.EolMode, width, row);
    Check(state.BitPosition >= before && state.BitPosition <= int64_t(strip.size()) * 8);
    // Bits past the width are white.
    if (width % 8) Check((row.back() | uint8_t(0xFF << (8 - width % 8))) == 0xFF);
    out.push_back(std::move(row));
  }
  return out;
}

TBytes Encode(const TOptions& o, const std::vector<TBytes>& rows, int32_t width) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, o.FillOrder, width);
  TKvMemoryStream out;
  for (const TBytes& white : rows) {
    TBytes black(white.size());
    for (size_t i = 0; i < white.size(); ++i) black[i] = uint8_t(~white[i]);
    bool ok = false;
    switch (o.Scheme) {
      case TKvFaxScheme::kModifiedHuffman:
        ok = KvEncodeMHRow(state, black, width, out);
        break;
      case TKvFaxScheme::kGroup3:
        ok = o.TwoD ? KvEncodeG3Row2D(state, black, width, out)
                    : KvEncodeG3Row(state, black, width, out);
        break;
      case TKvFaxScheme::kGroup4:
        ok = KvEncodeG4Row(state, black, width, out);
        break;
    }
    Check(ok);
  }
  Check(KvFaxFlushStrip(state, o.Scheme, o.TwoD, out));
  return out.TakeBytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = input[0];
  constexpr TKvFaxScheme kSchemes[] = {TKvFaxScheme::kModifiedHuffman, TKvFaxScheme::kGroup3,
                                       TKvFaxScheme::kGroup3, TKvFaxScheme::kGroup4};
  const TOptions o{kSchemes[flags & 3], (flags & 3) == 2, (flags & 4) != 0, (flags & 8) ? 2 : 1};
  const int32_t width = 1 + int32_t((input[1] | (input[2] << 8)) % kMaxWidth);
  const std::span<const uint8_t> strip(input + kHeaderBytes, size - kHeaderBytes);
  const int rows = 1 + int((flags >> 4) * 5) % kMaxRows;
  const std::vector<TBytes> decoded = DecodeRows(o, strip, width, rows);
  const TBytes coded = Encode(o, decoded, width);
  Check(DecodeRows(o, coded, width, rows) == decoded);
  return 0;
}

#ifdef KV_FUZZ_REPLAY

std::string KvFuzzReplayNote() {
  return {};
}

#endif  // KV_FUZZ_REPLAY
