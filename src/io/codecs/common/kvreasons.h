// The reasons a codec gives when it gives up (TKvProgressRec::Fail).
//
// A reason is one line, starts in lower case (a library's own message keeps its spelling behind
// the library's name) and leaves the file name out: the caller puts it in front, as in
// "scan.png: cannot be read: truncated file (row 13 of 40 missing)". The texts several codecs
// share are written here once, so that the same fault reads the same in every format; the
// reasons about a page's size ("invalid image size (W x H pixels)", ...) are those of
// image/kvlimits.h, which the buffer and the size gate give too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "image/kvlimits.h"

namespace kvreason {

// A write the stream took only in part.
inline constexpr std::string_view kWriteError = "write error: disk full or device error";
// A writer handed an image without pixels.
inline constexpr std::string_view kEmptyImage = "the image is empty";

inline std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

// "truncated file (<what>)": the data end before <what> is complete.
inline std::string Truncated(std::string_view what) {
  return Join({"truncated file (", what, ")"});
}

// The data end before row `row` (counted from 1, in file order) of `rows`.
inline std::string TruncatedAtRow(int64_t row, int64_t rows) {
  return Truncated(Join({"row ", std::to_string(row), " of ", std::to_string(rows), " missing"}));
}

inline std::string UnsupportedBitDepth(int64_t bits) {
  return "unsupported bit depth " + std::to_string(bits);
}

// An allocation that failed: the buffer's own reason when it gave one.
inline std::string NoMemory(int64_t width, int64_t height, std::string_view bufferReason = {}) {
  if (!bufferReason.empty()) return std::string(bufferReason);
  return KvNoMemoryReason(width, height);
}

// A library's message behind its name, on one line: "JPEG: Premature end of JPEG file".
inline std::string LibraryMessage(std::string_view library, std::string_view message) {
  std::string s = Join({library, ": "});
  bool blank = false;
  for (char c : message) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      blank = true;
      continue;
    }
    if (blank && s.back() != ' ') s += ' ';
    blank = false;
    s += c;
  }
  if (s.size() == library.size() + 2) s += "unknown error";
  return s;
}

}  // namespace kvreason
