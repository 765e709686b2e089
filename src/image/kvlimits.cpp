// Page size limits and the size reasons.
#include "image/kvlimits.h"

#include <mutex>

#include "image/kvbitmap.h"

namespace {

// The two limits change together: a reader must never see the pixels of one setting with the
// bytes of another, so they are read and written as one pair under a lock.
std::mutex gLimitsMutex;
TKvPageLimits gLimits;

TKvSizeCheck Refused(std::string reason) {
  return TKvSizeCheck{false, std::move(reason)};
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
  if (width < 1 || height < 1) return Refused(KvInvalidSizeReason(width, height));
  if (bitsPerPixel < 1)
    return Refused("invalid pixel depth (" + std::to_string(bitsPerPixel) + " bits per pixel)");
  if (rowAlignmentBits < 8 || rowAlignmentBits % 8 != 0)
    return Refused("invalid row alignment (" + std::to_string(rowAlignmentBits) + " bits)");
  const auto tooLarge = [&] { return Refused(KvTooLargeReason(width, height)); };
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

std::string KvPixelsText(int64_t width, int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::string KvInvalidSizeReason(int64_t width, int64_t height) {
  return "invalid image size (" + KvPixelsText(width, height) + ")";
}

std::string KvTooLargeReason(int64_t width, int64_t height) {
  return "image too large (" + KvPixelsText(width, height) + ")";
}

std::string KvDataTooShortReason(int64_t width, int64_t height) {
  return "image data too short for " + KvPixelsText(width, height);
}

std::string KvNoMemoryReason(int64_t width, int64_t height) {
  return "not enough memory for " + KvPixelsText(width, height);
}
