// The PCX and DCX parameter groups (Params.Pcx, Params.Dcx).
#pragma once

#include <cstdint>

struct TKvPcxParams {
  uint8_t Version = 5;      // header version byte, read and written
  uint8_t Compression = 1;  // 0 none, 1 RLE (the header's encoding byte)
};

struct TKvDcxParams {
  int32_t ImageIndex = 0;  // page to load; where an inserted page goes
  int32_t ImageCount = 0;  // pages the last load found
};
