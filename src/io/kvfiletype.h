// The format identifiers.
#pragma once

#include <cstdint>

// Format identifiers. The numbers are fixed: they are stored in Params.FileType and used as
// switch keys. 21 is set by one camera-raw variant reader only; 22 and 23 are not assigned.
enum TKvFileType : int32_t {
  kvftUnknown = 0,
  kvftTIFF = 1,
  kvftGIF = 2,
  kvftJPEG = 3,
  kvftPCX = 4,
  kvftBMP = 5,
  kvftICO = 6,
  kvftCUR = 7,
  kvftPNG = 8,
  kvftWMF = 9,
  kvftEMF = 10,
  kvftTGA = 11,
  kvftPXM = 12,
  kvftJP2 = 13,
  kvftJ2K = 14,
  kvftAVI = 15,
  kvftWBMP = 16,
  kvftPS = 17,
  kvftPDF = 18,
  kvftDCX = 19,
  kvftRAW = 20,
  kvftPSD = 24,
  kvftKVO = 25,
  kvftLYR = 26,
  kvftALL = 27,
  kvftDICOM = 28,
};
