// libFuzzer target for the TIFF LZW decoder as the TIFF reader calls it: the library's decoder
// slot (gKvTiffLzwDecoder), row by row over one strip, in either fill order.
//
// Input: one options byte (bit 0 fill order 2, the rest the row length), then the strip. Rows
// are decoded into a buffer of exactly their size until the slot reports the stream corrupt or
// the row budget is spent; the state must be released by the empty call. The rows the slot gave
// must come back unchanged through the encoder slot and the decoder slot.
//
// Built with KV_FUZZ_REPLAY and fuzz_replay_main.cpp it is kv-fuzz-replay-tifflzw, which runs
// tools/fuzz/corpus/tifflzw/ as the test fuzz_replay_tifflzw (fuzz_replay.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "io/codecs/common/kvlzwslots.h"
#include "io/kvlibrary.h"
#include "io/kvstream.h"

#ifdef KV_FUZZ_REPLAY
#include <string>

#include "fuzz_replay.h"
#endif

namespace {

using TBytes = std::vector<uint8_t>;

// Decoded bytes one input may ask for: codes of 9 to 12 bits expand to strings of up to 4096
// bytes, but rows past the end of the stream hold only zeros, so the budget follows the strip's
// size (kExpansion bytes a strip byte) up to a cap that keeps each run fast.
constexpr size_t kMaxDecoded = size_t(1) << 18;
constexpr size_t kExpansion = 16;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The rows the slot gives, one after the other, before it fails or the budget ends; `complete`
// tells which.
TBytes DecodeRows(std::span<const uint8_t> strip, size_t rowBytes, int fillOrder, size_t maxRows,
                  bool& complete) {
  std::unique_ptr<TKvLzwStripState> state;
  TBytes rows, row(rowBytes);
  complete = true;
  for (size_t r = 0; r < maxRows; ++r) {
    if (!gKvTiffLzwDecoder(strip, row, state, fillOrder)) {
      complete = false;
      break;
    }
    rows.insert(rows.end(), row.begin(), row.end());
  }
  gKvTiffLzwDecoder(strip, {}, state, fillOrder);
  Check(state == nullptr);
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KvInitLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const int fillOrder = (input[0] & 1) ? 2 : 1;
  const size_t rowBytes = 1 + size_t(input[0] >> 1) * 7;
  const std::span<const uint8_t> strip(input + 1, size - 1);
  const size_t budget = std::min(kMaxDecoded, strip.size() * kExpansion);
  bool complete = false;
  const TBytes rows = DecodeRows(strip, rowBytes, fillOrder, 1 + budget / rowBytes, complete);
  const size_t rowCount = rows.size() / rowBytes;

  // The encoder writes fill order 1; what it codes decodes again to the same rows.
  TKvMemoryStream coded;
  std::unique_ptr<TKvLzwStripState> state;
  const std::span<const uint8_t> all(rows);
  for (size_t r = 0; r < rowCount; ++r)
    Check(gKvTiffLzwEncoder(all.subspan(r * rowBytes, rowBytes), coded, state));
  Check(gKvTiffLzwEncoder({}, coded, state));
  Check(state == nullptr);
  bool again = false;
  const TBytes back = DecodeRows(coded.Bytes(), rowBytes, 1, rowCount, again);
  Check(again && back == rows);
  return 0;
}

#ifdef KV_FUZZ_REPLAY

std::string KvFuzzReplayNote() {
  return {};
}

#endif  // KV_FUZZ_REPLAY
