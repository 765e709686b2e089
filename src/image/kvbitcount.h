// Counting set bits without a library call. The build targets the baseline x86-64 instruction
// set (no popcnt), where std::popcount becomes a call into libgcc for every word; these inline
// forms cost a few instructions instead and give the same counts everywhere.
#pragma once

#include <cstdint>

// Set bits of a 64-bit word: the classic parallel sums of bit pairs, nibbles and bytes, then a
// multiply that adds the eight byte counts into the top byte.
constexpr int KvBitCount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int((v * 0x0101010101010101ull) >> 56);
}

// Set bits of a byte (or of the low byte of `v`).
constexpr int KvBitCount8(unsigned v) {
  v &= 0xFFu;
  v = v - ((v >> 1) & 0x55u);
  v = (v & 0x33u) + ((v >> 2) & 0x33u);
  return int((v + (v >> 4)) & 0x0Fu);
}
