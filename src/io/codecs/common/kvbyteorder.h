// Loads and stores of 16- and 32-bit numbers at a byte address, in either byte order, and the
// bit order within a byte.
//
// File formats fix their byte order (BMP, GIF, PCX, TGA, ICO little-endian; PNG, PSD, JPEG
// segments big-endian; TIFF either, by its header), so the codecs never read numbers through a
// cast of the host's layout. The callers check that the bytes exist; these functions only
// assemble them. All of them are constexpr so that tables of header offsets can be checked at
// compile time.
#pragma once

#include <cstdint>

constexpr uint16_t KvLoadLe16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}

constexpr uint32_t KvLoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint16_t KvLoadBe16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}

constexpr uint32_t KvLoadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A big-endian number of 0 to 4 bytes (length fields whose width the data itself gives).
constexpr uint32_t KvLoadBeN(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

constexpr void KvStoreLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

constexpr void KvStoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr void KvStoreBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

constexpr void KvStoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The byte with its bit order reversed (0x01 <-> 0x80, 0x03 <-> 0xC0): TIFF data of FillOrder 2
// fill each byte from its least significant bit.
constexpr uint8_t KvReverseBits(uint8_t b) {
  b = uint8_t((b >> 4) | (b << 4));
  b = uint8_t(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
  return uint8_t(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
}
