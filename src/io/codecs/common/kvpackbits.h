// PackBits, the byte-oriented run-length coding of TIFF (compression 32773) and of PSD
// channel data.
//
// A packet starts with a signed control byte n: 0 to 127 are followed by n + 1 literal bytes,
// -127 to -1 by one byte repeated 1 - n times; -128 is a no-op and is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct TKvPackBitsResult {
  size_t Consumed = 0;  // bytes of the coded input used
  size_t Produced = 0;  // bytes written to the output
};

// Decodes packets until `out` is full or `in` is used up, never reading or writing beyond
// either. A packet that reaches past the end of `out` is consumed whole and its surplus dropped
// (rows of a strip stay aligned on packets); a packet cut short by the end of `in` gives the
// literal bytes it holds. Produced below out.size() means the data ran out. With `reverseBits`
// every input byte is taken with its bit order reversed (TIFF FillOrder 2).
TKvPackBitsResult KvPackBitsDecode(std::span<const uint8_t> in, std::span<uint8_t> out,
                                   bool reverseBits = false);

// Appends the coding of `in` to `out`: runs of 4 to 128 equal bytes as repeat packets, all
// other bytes (runs of 2 or 3 included) as literal packets of at most 128 bytes.
void KvPackBitsEncode(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// The longest coding of `count` bytes: one control byte for every 128 literal bytes.
constexpr size_t KvPackBitsMaxEncodedSize(size_t count) {
  return count + (count + 127) / 128;
}
