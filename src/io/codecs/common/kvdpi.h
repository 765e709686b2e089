// Resolution units: dots per inch (the library's unit) against the pixels per metre of BMP and
// PNG headers and the dots per centimetre of JPEG densities.
//
// The conversions are exact double expressions; how a codec turns the result into an integer is
// part of its file format's established behaviour, so the two rules in use are named here
// rather than folded in:
//  - rounded: nearest, halves to even (BMP, PNG);
//  - truncated: towards zero (JPEG densities).
// One direction has two textbook spellings (dpi / 2.54 * 100 and dpi * 100 / 2.54); for every
// int32 resolution both round to the same integer, so one expression serves all writers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

inline constexpr double kKvCmPerInch = 2.54;
inline constexpr double kKvCmPerMetre = 100.0;

constexpr double KvDpiFromPixelsPerMetre(double pixelsPerMetre) {
  return pixelsPerMetre / kKvCmPerMetre * kKvCmPerInch;
}

constexpr double KvPixelsPerMetreFromDpi(double dpi) {
  return dpi * kKvCmPerMetre / kKvCmPerInch;
}

constexpr double KvDpiFromPixelsPerCm(double pixelsPerCm) {
  return pixelsPerCm * kKvCmPerInch;
}

// Nearest integer, halves to even (the default rounding mode), limited to the int32 range; NaN
// gives the lowest value.
inline int32_t KvRoundToInt32(double v) {
  const double r = std::nearbyint(v);
  if (!(r > double(std::numeric_limits<int32_t>::min())))
    return std::numeric_limits<int32_t>::min();
  if (r > double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(r);
}

// The BMP and PNG readers' rule: 2835 pixels per metre read as 72 dpi, 11811 as 300.
inline int32_t KvRoundedDpiFromPixelsPerMetre(double pixelsPerMetre) {
  return KvRoundToInt32(KvDpiFromPixelsPerMetre(pixelsPerMetre));
}

// The BMP writer's rule: 300 dpi is written as 11811 pixels per metre.
inline int32_t KvRoundedPixelsPerMetreFromDpi(double dpi) {
  return KvRoundToInt32(KvPixelsPerMetreFromDpi(dpi));
}

// The JPEG reader's rule for densities in dots per centimetre: the fraction is dropped, so 118
// dots per cm read as 299 dpi. The caller keeps the value within the int32 range.
inline int32_t KvTruncatedDpiFromPixelsPerCm(double pixelsPerCm) {
  return int32_t(KvDpiFromPixelsPerCm(pixelsPerCm));
}
