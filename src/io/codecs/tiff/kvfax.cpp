#include "io/codecs/tiff/kvfax.h"

#include "io/kvstream.h"

void KvFaxBeginStrip(TKvFaxDecodeState& state, std::span<const uint8_t> strip, int fillOrder,
                     int32_t width) {
  state.Strip = strip;
  state.FillOrder = fillOrder;
  state.BitPosition = 0;
  state.Reference.assign(size_t(width > 0 ? (width + 7) / 8 : 0), 0xFF);
}

bool KvFaxDecodeRow(TKvFaxDecodeState&, TKvFaxScheme, bool, bool, int32_t, std::span<uint8_t>) {
  return false;
}

void KvFaxBeginEncode(TKvFaxEncodeState& state, int fillOrder, int32_t width) {
  state = TKvFaxEncodeState{};
  state.FillOrder = fillOrder;
  state.Reference.assign(size_t(width > 0 ? (width + 7) / 8 : 0), 0);
}

bool KvEncodeMHRow(TKvFaxEncodeState&, std::span<const uint8_t>, int32_t, TKvStream&) {
  return false;
}
bool KvEncodeG3Row(TKvFaxEncodeState&, std::span<const uint8_t>, int32_t, TKvStream&) {
  return false;
}
bool KvEncodeG3Row2D(TKvFaxEncodeState&, std::span<const uint8_t>, int32_t, TKvStream&) {
  return false;
}
bool KvEncodeG4Row(TKvFaxEncodeState&, std::span<const uint8_t>, int32_t, TKvStream&) {
  return false;
}
bool KvFaxFlushStrip(TKvFaxEncodeState&, TKvFaxScheme, bool, TKvStream&) {
  return false;
}
