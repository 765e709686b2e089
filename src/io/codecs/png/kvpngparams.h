// The PNG parameter group (Params.Png).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/kvtypes.h"

struct TKvPngParams {
  bool Interlaced = false;  // read: the file is interlaced; write: Adam7
  uint8_t Filter = 0;       // write: row filter, 0 none, 1 sub, 2 Paeth
  int32_t Compression = 5;  // write: zlib compression level
  TKvRGB Background{};      // bKGD colour; colour of the transparent palette entry on write
  std::vector<std::string> TextKeys;    // keywords of the text chunks, in file order
  std::vector<std::string> TextValues;  // their texts, same order
};
