// The row compressors of the TIFF writer: each strip's rows go in one by one and come out as the
// strip's coded bytes on the stream; Finish ends the strip (the coder's end code, pending bits,
// the zlib stream's end).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/tiff/kvfax.h"

class TKvStream;

namespace kvtiffw {

struct TStripSpec {
  uint32_t Compression = 1;  // the Compression tag: 1, 2, 3, 4, 5, 8 or 32773
  int FillOrder = 1;         // bit order of the CCITT codes
  int32_t T4Options = 0;     // Compression 3: bit 0 set for 2D rows
  int32_t Width = 0;         // pixels a row (the CCITT coders)
  int ZipLevel = 1;          // 0 fastest, 1 the zlib default, 2 best
  TKvTiffLzwEncoder Lzw = nullptr;
};

// One strip's coder. Rows of a bilevel fax page arrive with set bits black.
class TStripEncoder {
 public:
  TStripEncoder(TKvStream& out, const TStripSpec& spec);
  ~TStripEncoder();
  TStripEncoder(const TStripEncoder&) = delete;
  TStripEncoder& operator=(const TStripEncoder&) = delete;

  // Codes one row; false on a short write or a coder error.
  bool Row(std::span<const uint8_t> row);
  // Ends the strip; false on a short write or a coder error.
  bool Finish();

 private:
  struct TZip;
  bool Flush(const uint8_t* data, size_t count);

  TKvStream& out_;
  TStripSpec spec_;
  std::unique_ptr<TKvLzwStripState> lzw_;
  TKvFaxEncodeState fax_;
  std::unique_ptr<TZip> zip_;
  std::vector<uint8_t> packed_;
};

}  // namespace kvtiffw
