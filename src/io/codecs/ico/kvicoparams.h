// The icon and cursor parameter groups (Params.Ico, Params.Cur).
#pragma once

#include <array>
#include <cstdint>

#include "image/kvtypes.h"

// Most directory entries the size table keeps and the writer stores.
inline constexpr int kKvIcoMaxSizes = 16;

struct TKvIcoSize {
  int32_t Width = 0, Height = 0;
  friend bool operator==(const TKvIcoSize&, const TKvIcoSize&) = default;
};

struct TKvIcoParams {
  int32_t ImageIndex = 0;  // which directory entry to load (set with TKvIOParams::SetImageIndex)
  // Read: the size of each directory entry; write: the images to store, up to the first entry
  // of width 0.
  std::array<TKvIcoSize, kKvIcoMaxSizes> Sizes{{{64, 64}}};
  // Read: the bit count of each entry; write: the depth of each stored image (1, 4, 8, 24, 32;
  // 0 takes it from SamplesPerPixel / BitsPerSample).
  std::array<int32_t, kKvIcoMaxSizes> BitCounts{{8}};
  // Colour given to transparent pixels of 4- and 8-bit images; decides the 1-bit rule.
  TKvRGB Background = KvRGB(255, 255, 255);
};

struct TKvCurParams {
  int32_t ImageIndex = 0;  // which cursor entry to load
  int32_t HotSpotX = 0, HotSpotY = 0;
  TKvRGB Background = KvRGB(255, 255, 255);
};
