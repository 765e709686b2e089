// The GIF parameter group (Params.Gif).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/kvtypes.h"
#include "io/codecs/common/kvlzwslots.h"

struct TKvGifParams {
  // The six signature bytes read. The writer always writes "GIF89a": it always writes the
  // graphic control and comment extensions, which a "GIF87a" file may not hold.
  std::string Version = "GIF89a";
  int32_t ImageIndex = 0;     // image to load
  int32_t ImageCount = 0;     // images the last read found
  int32_t Left = 0, Top = 0;  // image position on the logical screen (16 bits in the file)
  int32_t Delay = 0;          // delay time, 1/100 s (16 bits in the file)
  bool Transparent = false;   // the graphic control extension's transparency flag
  TKvRGB TransparentColor{};  // colour of the transparent index
  bool Interlaced = false;
  int32_t ScreenWidth = 0, ScreenHeight = 0;  // logical screen size (16 bits in the file)
  TKvRGB BackgroundColor{};                   // colour of the background index
  uint8_t AspectRatio = 0;                    // pixel aspect ratio byte
  std::vector<std::string> Comments;          // texts of the comment extensions
  int32_t DisposalMethod = 2;                 // 0..7, of the graphic control extension
  // The LZW coders of this record; an empty slot takes the library-wide one
  // (gKvGifLzwDecoder / gKvGifLzwEncoder), and with that empty too the load or save fails.
  TKvGifLzwDecoder LzwDecoder = nullptr;
  TKvGifLzwEncoder LzwEncoder = nullptr;
};
