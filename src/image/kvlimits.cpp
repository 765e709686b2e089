// Page size limits and the readers' size gate.
#include "image/kvlimits.h"

#include <cmath>
#include <mutex>

#include "image/kvbitmap.h"

namespace {

// The two limits change together: a reader must never see the pixels of one setting with the
// bytes of another, so they are read and written as one pair under a lock.
std::mutex gLimitsMutex;
TKvPageLimits gLimits;

std::string Geometry(int64_t width, int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

TKvSizeCheck Refused(std::string reason) {
  return TKvSizeCheck{false, std::move(reason)};
}

bool SidesValid(int64_t width, int64_t height) {
  return width >= 1 && height >= 1;
}

}  // namespace

TKvPageLimits KvPageLimits() {
  const std::lock_guard<std::mutex> lock(gLimitsMutex);
  return gLimits;
}

void KvSetPageLimits(const TKvPageLimits& limits) {
  const std::lock_guard<std::mutex> lock(gLimitsMutex);
  gLimits = limits;
}

TKvPageLimitsOverride::TKvPageLimitsOverride(const TKvPageLimits& limits) : saved_(KvPageLimits()) {
  KvSetPageLimits(limits);
}

TKvPageLimitsOverride::~TKvPageLimitsOverride() {
  KvSetPageLimits(saved_);
}

TKvSizeCheck KvCheckPageLimits(int64_t width, int64_t height, int bitsPerPixel,
                               int rowAlignmentBits) {
  if (!SidesValid(width, height))
    return Refused("invalid image size (" + Geometry(width, height) + ")");
  if (bitsPerPixel < 1)
    return Refused("invalid pixel depth (" + std::to_string(bitsPerPixel) + " bits per pixel)");
  if (rowAlignmentBits < 8 || rowAlignmentBits % 8 != 0)
    return Refused("invalid row alignment (" + std::to_string(rowAlignmentBits) + " bits)");
  const auto tooLarge = [&] {
    return Refused("image too large (" + Geometry(width, height) + ")");
  };
  // Sides beyond an int cannot be addressed at all; below that every product here fits in 64
  // bits (2^31 * 2^31 bits of a row, 2^31-byte rows times 2^31 rows).
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (width > kMaxSide || height > kMaxSide) return tooLarge();
  const int64_t rowBytes = KvRowLength(width, bitsPerPixel, rowAlignmentBits);
  if (rowBytes > kKvMaxRowBytes) return tooLarge();
  const TKvPageLimits limits = KvPageLimits();
  if (width * height > limits.MaxPixels || rowBytes * height > limits.MaxBytes) return tooLarge();
  return {};
}

int64_t KvDecodedBytes(int64_t width, int64_t height, int bitsPerPixel) {
  if (!SidesValid(width, height) || bitsPerPixel < 1) return 0;
  // In long double (64-bit mantissa): exact for every page that can be held, and no product of
  // int64 sides overflows on the way to the saturation.
  const long double rowBytes = std::floor((static_cast<long double>(width) * bitsPerPixel + 7) / 8);
  const long double bytes = rowBytes * static_cast<long double>(height);
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max());
  return bytes >= kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bytes);
}

TKvSizeCheck KvCheckPageSize(int64_t width, int64_t height, int bitsPerPixel,
                             int64_t availableBytes, double maxExpansion) {
  TKvSizeCheck check = KvCheckPageLimits(width, height, bitsPerPixel);
  if (!check) return check;
  // Compared in long double: the product of the bytes there are and the factor may pass int64.
  const long double available = availableBytes > 0 ? static_cast<long double>(availableBytes) : 0;
  const long double factor = maxExpansion > 0 ? static_cast<long double>(maxExpansion) : 0;
  if (static_cast<long double>(KvDecodedBytes(width, height, bitsPerPixel)) > available * factor)
    return Refused("image data too short for " + Geometry(width, height));
  return check;
}

TKvSizeCheck KvCheckPageSizeBound(int64_t width, int64_t height, int bitsPerPixel,
                                  int64_t maxDecodedBytes) {
  TKvSizeCheck check = KvCheckPageLimits(width, height, bitsPerPixel);
  if (!check) return check;
  if (KvDecodedBytes(width, height, bitsPerPixel) > maxDecodedBytes)
    return Refused("image data too short for " + Geometry(width, height));
  return check;
}
