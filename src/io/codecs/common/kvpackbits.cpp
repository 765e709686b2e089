/*
 * Decodes and encodes PackBits packets. Decoding reads control bytes in turn and clips each
 * literal or run to what both spans still hold. Encoding measures the run of equal bytes at each
 * position. A run of at least kMinRepeatRun bytes becomes a repeat packet; shorter runs join a
 * pending literal that starts at literalStart, which FlushLiteral writes out before each repeat,
 * at 128 bytes and at the end.
 */
#include "io/codecs/common/kvpackbits.h"

#include <algorithm>
#include <cstring>

#include "io/codecs/common/kvbyteorder.h"

namespace {

// Longest literal packet and longest run a packet codes.
constexpr size_t kMaxPacket = 128;
// Runs shorter than this stay in literal packets: a repeat packet of 2 or 3 bytes saves nothing
// over extending a literal and splits the literal around it.
constexpr size_t kMinRepeatRun = 4;
// The decoder skips this control byte; the encoder never writes it, since its longest run of 128
// codes as 1 - 128 = -127.
constexpr int kNoOp = -128;

void FlushLiteral(std::span<const uint8_t> literal, std::vector<uint8_t>& out) {
  if (literal.empty()) return;
  // A literal's control byte is its length minus one, so 1 to 128 bytes code as 0 to 127.
  out.push_back(uint8_t(literal.size() - 1));
  out.insert(out.end(), literal.begin(), literal.end());
}

}  // namespace

TKvPackBitsResult KvPackBitsDecode(std::span<const uint8_t> in, std::span<uint8_t> out,
                                   bool reverseBits) {
  auto at = [&](size_t i) { return reverseBits ? KvReverseBits(in[i]) : in[i]; };
  size_t src = 0, dst = 0;
  while (dst < out.size() && src < in.size()) {
    const int n = int8_t(at(src++));
    if (n == kNoOp) continue;
    if (n >= 0) {
      const size_t count = size_t(n) + 1;
      // Example: n = 5 asks for 6 bytes; with 4 input bytes left and 2 output bytes free, src
      // moves 4 and dst 2, so the surplus is consumed and dropped.
      const size_t available = std::min(count, in.size() - src);
      const size_t stored = std::min(available, out.size() - dst);
      for (size_t i = 0; i < stored; ++i) out[dst + i] = at(src + i);
      src += available;
      dst += stored;
    } else {
      // A repeat control byte that ends the input has no value byte, so decoding stops with only
      // the control byte consumed.
      if (src >= in.size()) break;
      const uint8_t value = at(src++);
      // n = -3 repeats the value 1 - (-3) = 4 times.
      const size_t stored = std::min(size_t(1 - n), out.size() - dst);
      std::memset(out.data() + dst, value, stored);
      dst += stored;
    }
  }
  return {src, dst};
}

void KvPackBitsEncode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t literalStart = 0, pos = 0;
  while (pos < in.size()) {
    size_t run = 1;
    while (run < kMaxPacket && pos + run < in.size() && in[pos + run] == in[pos]) ++run;
    if (run >= kMinRepeatRun) {
      FlushLiteral(in.subspan(literalStart, pos - literalStart), out);
      // A run of 4 gives the control byte 1 - 4 = -3, stored as 0xFD.
      out.push_back(uint8_t(1 - int(run)));
      out.push_back(in[pos]);
      pos += run;
      literalStart = pos;
    } else {
      // A pending literal already holds 128 bytes, so it is written out and this byte starts a new
      // one.
      if (pos - literalStart == kMaxPacket) {
        FlushLiteral(in.subspan(literalStart, kMaxPacket), out);
        literalStart = pos;
      }
      ++pos;
    }
  }
  FlushLiteral(in.subspan(literalStart, pos - literalStart), out);
}
