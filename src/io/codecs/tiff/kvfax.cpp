#include "io/codecs/tiff/kvfax.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "io/codecs/common/kvbyteorder.h"
#include "io/kvstream.h"

// Both coders work on rows as lists of changing elements: the positions where the colour
// changes, the first to black (pixel 0 counts as a change when it is black), then alternately
// to white and to black. The two-dimensional modes are defined on exactly these positions, the
// one-dimensional runs are their differences, and the lists are short for scanned text, so the
// pixels are touched only by byte-wise scans (encoding) and byte fills (decoding).

namespace {

// ---- The code tables of ITU-T T.4 -------------------------------------------------------------

struct TCode {
  uint16_t Bits;
  uint8_t Length;
};

constexpr TCode C(std::string_view text) {
  uint16_t bits = 0;
  for (char c : text) bits = uint16_t((bits << 1) | (c == '1' ? 1 : 0));
  return {bits, uint8_t(text.size())};
}

constexpr std::array<TCode, 64> kWhiteTerminating = {
    C("00110101"), C("000111"),   C("0111"),     C("1000"),     C("1011"),     C("1100"),
    C("1110"),     C("1111"),     C("10011"),    C("10100"),    C("00111"),    C("01000"),
    C("001000"),   C("000011"),   C("110100"),   C("110101"),   C("101010"),   C("101011"),
    C("0100111"),  C("0001100"),  C("0001000"),  C("0010111"),  C("0000011"),  C("0000100"),
    C("0101000"),  C("0101011"),  C("0010011"),  C("0100100"),  C("0011000"),  C("00000010"),
    C("00000011"), C("00011010"), C("00011011"), C("00010010"), C("00010011"), C("00010100"),
    C("00010101"), C("00010110"), C("00010111"), C("00101000"), C("00101001"), C("00101010"),
    C("00101011"), C("00101100"), C("00101101"), C("00000100"), C("00000101"), C("00001010"),
    C("00001011"), C("01010010"), C("01010011"), C("01010100"), C("01010101"), C("00100100"),
    C("00100101"), C("01011000"), C("01011001"), C("01011010"), C("01011011"), C("01001010"),
    C("01001011"), C("00110010"), C("00110011"), C("00110100"),
};

// Make-up codes of 64, 128, ..., 1728.
constexpr std::array<TCode, 27> kWhiteMakeUp = {
    C("11011"),     C("10010"),     C("010111"),    C("0110111"),   C("00110110"),  C("00110111"),
    C("01100100"),  C("01100101"),  C("01101000"),  C("01100111"),  C("011001100"), C("011001101"),
    C("011010010"), C("011010011"), C("011010100"), C("011010101"), C("011010110"), C("011010111"),
    C("011011000"), C("011011001"), C("011011010"), C("011011011"), C("010011000"), C("010011001"),
    C("010011010"), C("011000"),    C("010011011"),
};

constexpr std::array<TCode, 64> kBlackTerminating = {
    C("0000110111"),   C("010"),          C("11"),           C("10"),           C("011"),
    C("0011"),         C("0010"),         C("00011"),        C("000101"),       C("000100"),
    C("0000100"),      C("0000101"),      C("0000111"),      C("00000100"),     C("00000111"),
    C("000011000"),    C("0000010111"),   C("0000011000"),   C("0000001000"),   C("00001100111"),
    C("00001101000"),  C("00001101100"),  C("00000110111"),  C("00000101000"),  C("00000010111"),
    C("00000011000"),  C("000011001010"), C("000011001011"), C("000011001100"), C("000011001101"),
    C("000001101000"), C("000001101001"), C("000001101010"), C("000001101011"), C("000011010010"),
    C("000011010011"), C("000011010100"), C("000011010101"), C("000011010110"), C("000011010111"),
    C("000001101100"), C("000001101101"), C("000011011010"), C("000011011011"), C("000001010100"),
    C("000001010101"), C("000001010110"), C("000001010111"), C("000001100100"), C("000001100101"),
    C("000001010010"), C("000001010011"), C("000000100100"), C("000000110111"), C("000000111000"),
    C("000000100111"), C("000000101000"), C("000001011000"), C("000001011001"), C("000000101011"),
    C("000000101100"), C("000001011010"), C("000001100110"), C("000001100111"),
};

constexpr std::array<TCode, 27> kBlackMakeUp = {
    C("0000001111"),    C("000011001000"),  C("000011001001"),  C("000001011011"),
    C("000000110011"),  C("000000110100"),  C("000000110101"),  C("0000001101100"),
    C("0000001101101"), C("0000001001010"), C("0000001001011"), C("0000001001100"),
    C("0000001001101"), C("0000001110010"), C("0000001110011"), C("0000001110100"),
    C("0000001110101"), C("0000001110110"), C("0000001110111"), C("0000001010010"),
    C("0000001010011"), C("0000001010100"), C("0000001010101"), C("0000001011010"),
    C("0000001011011"), C("0000001100100"), C("0000001100101"),
};

// Make-up codes of 1792, 1856, ..., 2560, the same for both colours.
constexpr std::array<TCode, 13> kExtendedMakeUp = {
    C("00000001000"),  C("00000001100"),  C("00000001101"),  C("000000010010"), C("000000010011"),
    C("000000010100"), C("000000010101"), C("000000010110"), C("000000010111"), C("000000011100"),
    C("000000011101"), C("000000011110"), C("000000011111"),
};

constexpr int kMakeUpStep = 64;
constexpr int kLastMakeUp = 1728;
constexpr int kFirstExtendedMakeUp = 1792;
constexpr int kLastExtendedMakeUp = 2560;

constexpr TCode kEol = C("000000000001");
// An EOL is eleven or more zero bits and a one: fill bits may stand before it.
constexpr int kEolZeros = 11;
constexpr TCode kPass = C("0001");
constexpr TCode kHorizontal = C("001");
// Vertical modes by a1 - b1 + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
constexpr std::array<TCode, 7> kVertical = {C("0000010"), C("000010"), C("010"),    C("1"),
                                            C("011"),     C("000011"), C("0000011")};
constexpr int kMaxVerticalOffset = 3;
// Extension codes that enter uncompressed mode: 0000001 111 among the 2D modes, 00000000 1 111
// among the 1D runs. The three bits after the prefix name the extension; 111 is uncompressed.
constexpr int kExtension2DZeros = 6;
constexpr int kExtension1DZeros = 8;
constexpr uint32_t kUncompressedValue = 7;

enum TColour : int { kWhite = 0, kBlack = 1 };

constexpr std::array<uint8_t, 256> MakeReverseTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = KvReverseBits(uint8_t(i));
  return t;
}
constexpr std::array<uint8_t, 256> kReversed = MakeReverseTable();

// ---- Decoding tables ----------------------------------------------------------------------------

// The longest run code (black make-up codes) is 13 bits: one table lookup over the next 13 bits
// finds any run code. Windows that start with eleven zeros are EOLs (or fill before one) and are
// told apart before the lookup.
constexpr int kRunTableBits = 13;

enum class TRunKind : uint8_t { kInvalid, kTerminating, kMakeUp, kIgnored, kExtension };

struct TRunEntry {
  uint16_t Run = 0;
  uint8_t Length = 0;
  TRunKind Kind = TRunKind::kInvalid;
};

using TRunTable = std::array<TRunEntry, size_t(1) << kRunTableBits>;

template <size_t N>
constexpr void PutCodes(TRunTable& table, const std::array<TCode, N>& codes, int firstRun, int step,
                        TRunKind kind) {
  for (size_t i = 0; i < N; ++i) {
    const TCode code = codes[i];
    const int shift = kRunTableBits - code.Length;
    const TRunEntry entry{uint16_t(firstRun + int(i) * step), code.Length, kind};
    for (int x = code.Bits << shift; x < (code.Bits + 1) << shift; ++x) table[size_t(x)] = entry;
  }
}

constexpr TRunTable MakeRunTable(TColour colour) {
  TRunTable table{};
  PutCodes(table, colour == kWhite ? kWhiteTerminating : kBlackTerminating, 0, 1,
           TRunKind::kTerminating);
  PutCodes(table, colour == kWhite ? kWhiteMakeUp : kBlackMakeUp, kMakeUpStep, kMakeUpStep,
           TRunKind::kMakeUp);
  PutCodes(table, kExtendedMakeUp, kFirstExtendedMakeUp, kMakeUpStep, TRunKind::kMakeUp);
  // Eight zeros and a one: the 1D extension prefix; nine or ten zeros and a one are passed over.
  PutCodes(table, std::array<TCode, 1>{C("000000001")}, 0, 0, TRunKind::kExtension);
  PutCodes(table, std::array<TCode, 2>{C("0000000001"), C("00000000001")}, 0, 0,
           TRunKind::kIgnored);
  return table;
}

constexpr TRunTable kWhiteRuns = MakeRunTable(kWhite);
constexpr TRunTable kBlackRuns = MakeRunTable(kBlack);

// Every 2D mode code but the extensions and EOL is at most 7 bits long.
constexpr int kModeTableBits = 7;

enum class TMode : uint8_t { kEscape, kPass, kHorizontal, kVertical };

struct TModeEntry {
  TMode Mode = TMode::kEscape;
  int8_t Offset = 0;
  uint8_t Length = 0;
};

using TModeTable = std::array<TModeEntry, size_t(1) << kModeTableBits>;

constexpr void PutMode(TModeTable& table, TCode code, TMode mode, int offset) {
  const int shift = kModeTableBits - code.Length;
  for (int x = code.Bits << shift; x < (code.Bits + 1) << shift; ++x)
    table[size_t(x)] = {mode, int8_t(offset), code.Length};
}

constexpr TModeTable MakeModeTable() {
  TModeTable table{};
  PutMode(table, kPass, TMode::kPass, 0);
  PutMode(table, kHorizontal, TMode::kHorizontal, 0);
  for (int i = 0; i < int(kVertical.size()); ++i)
    PutMode(table, kVertical[size_t(i)], TMode::kVertical, i - kMaxVerticalOffset);
  return table;
}

constexpr TModeTable kModes = MakeModeTable();

// ---- Reading bits -------------------------------------------------------------------------------

// Reads the strip's bits in the order of its fill order through a 64-bit window. Past the
// strip's last byte it sees zero bits and never touches memory; Left() tells the decoders where
// the data end.
class TBitReader {
 public:
  TBitReader(std::span<const uint8_t> data, int fillOrder, int64_t position)
      : data_(data), reverse_(fillOrder == 2), total_(int64_t(data.size()) * 8) {
    Seek(position);
  }

  int64_t Position() const { return position_; }
  int64_t Left() const { return total_ - position_; }

  // The next 32 bits, the first of them in the most significant place.
  uint32_t Peek() {
    if (bits_ < 32) Fill();
    return uint32_t(window_ >> 32);
  }

  // Passes over up to 32 bits.
  void Skip(int count) {
    if (bits_ < count) Fill();
    window_ <<= count;
    bits_ -= count;
    position_ += count;
  }

  void Advance(int64_t count) {
    if (count <= 32) {
      Skip(int(count));
    } else {
      Seek(position_ + count);
    }
  }

  void Seek(int64_t position) {
    position = std::clamp<int64_t>(position, 0, total_);
    next_ = size_t(position >> 3);
    window_ = 0;
    bits_ = 0;
    position_ = position & ~int64_t(7);
    Skip(int(position & 7));
  }

  void SeekEnd() { Seek(total_); }

 private:
  void Fill() {
    while (bits_ <= 56) {
      uint8_t byte = next_ < data_.size() ? data_[next_] : 0;
      if (reverse_) byte = kReversed[byte];
      window_ |= uint64_t(byte) << (56 - bits_);
      bits_ += 8;
      ++next_;
    }
  }

  std::span<const uint8_t> data_;
  bool reverse_;
  int64_t total_;
  int64_t position_ = 0;
  size_t next_ = 0;
  uint64_t window_ = 0;
  int bits_ = 0;
};

// When an EOL (eleven or more zeros and a one) starts at the reader's position: true with its
// length in bits, the reader unmoved. When the zeros run to the end of the data the reader is
// moved there (so that no later row scans them again) and the answer is false.
bool EolAhead(TBitReader& reader, int64_t& length) {
  if (reader.Left() < kEol.Length || (reader.Peek() >> (32 - kEolZeros)) != 0) return false;
  TBitReader probe = reader;
  int64_t zeros = 0;
  for (;;) {
    const uint32_t window = probe.Peek();
    if (window == 0) {
      if (probe.Left() <= 32) {
        reader.SeekEnd();
        return false;
      }
      probe.Skip(32);
      zeros += 32;
      continue;
    }
    zeros += std::countl_zero(window);  // the one bit is real data: past the end is all zeros
    length = zeros + 1;
    return true;
  }
}

// Moves the reader to the next EOL, or to the end of the data.
void SkipToEol(TBitReader& reader) {
  int64_t length = 0;
  while (reader.Left() > 0) {
    const uint32_t window = reader.Peek();
    if ((window >> (32 - kEolZeros)) == 0) {
      if (EolAhead(reader, length) || reader.Left() <= 0) return;
    }
    reader.Skip(
        std::min<int>(std::countl_zero(window) + 1, int(std::min<int64_t>(reader.Left(), 32))));
  }
}

// ---- Building a decoded row ---------------------------------------------------------------------

// Collects the runs of one row as changing elements, clipped to the row: a run never reaches
// past the width, whatever the data say.
struct TRowRuns {
  std::vector<int32_t>& Changes;
  int32_t Width;
  int32_t X = 0;

  void Run(int colour, int64_t length) {
    if (length <= 0 || X >= Width) return;
    if (int(Changes.size() & 1) != colour) Changes.push_back(X);
    X = int32_t(std::min<int64_t>(Width, X + length));
  }
  // An EOL or the data's end in the middle of a row: a black run in progress goes to the end.
  void Finish(int colour) {
    if (colour == kBlack) Run(kBlack, Width - X);
  }
};

void ClearBits(uint8_t* row, int32_t from, int32_t to) {
  if (from >= to) return;
  const int32_t first = from >> 3, last = (to - 1) >> 3;
  const uint8_t head = uint8_t(0xFF >> (from & 7));
  const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
  if (first == last) {
    row[first] &= uint8_t(~(head & tail));
    return;
  }
  row[first] &= uint8_t(~head);
  std::memset(row + first + 1, 0, size_t(last - first - 1));
  row[last] &= uint8_t(~tail);
}

// White row (set bits) with the black runs of `changes` cleared; bits past the width stay set.
void RenderRow(const std::vector<int32_t>& changes, int32_t width, uint8_t* row) {
  std::memset(row, 0xFF, size_t((width + 7) / 8));
  for (size_t i = 0; i < changes.size(); i += 2)
    ClearBits(row, changes[i], i + 1 < changes.size() ? changes[i + 1] : width);
}

// First position from `x` whose pixel differs from `same` (0x00 or 0xFF, the byte of a run of
// the current colour), or `width`. Whole words of the run are passed over at once.
int32_t NextChange(const uint8_t* row, int32_t x, int32_t width, uint8_t same) {
  const int32_t bytes = (width + 7) >> 3;
  int32_t i = x >> 3;
  uint8_t v = uint8_t((row[i] ^ same) & (0xFF >> (x & 7)));
  if (v == 0) {
    ++i;
    const uint64_t sameWord = same ? ~uint64_t(0) : 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t word;
      std::memcpy(&word, row + i, sizeof word);
      if (word != sameWord) break;
    }
    while (i < bytes && row[i] == same) ++i;
    if (i >= bytes) return width;
    v = uint8_t(row[i] ^ same);
  }
  return int32_t(std::min<int64_t>(width, int64_t(i) * 8 + std::countl_zero(v)));
}

constexpr int kSentinels = 3;

// The changing elements of a row whose set bits mean `setColour`, closed by three sentinels of
// the width (so that b1, b2 and a2 always exist).
void FindChanges(const uint8_t* row, int32_t width, TColour setColour,
                 std::vector<int32_t>& changes) {
  changes.clear();
  const uint8_t white = setColour == kWhite ? 0xFF : 0x00;
  int colour = kWhite;
  for (int32_t x = 0; x < width;) {
    x = NextChange(row, x, width, colour == kWhite ? white : uint8_t(~white));
    if (x >= width) break;
    changes.push_back(x);
    colour ^= 1;
  }
  changes.insert(changes.end(), kSentinels, width);
}

// Finds b1 for a0 and the colour of the run at a0: the first changing element of the reference
// row right of a0 whose colour is the opposite (entries at even indexes are changes to black).
// `index` moves mostly forward from call to call, so a row costs linear time.
void FindB1(const std::vector<int32_t>& reference, int32_t width, int64_t a0, int colour,
            size_t& index) {
  if (int(index & 1) != colour) index = index > 0 ? index - 1 : 1;
  while (index >= 2 && reference[index - 2] > a0) index -= 2;
  while (reference[index] <= a0 && reference[index] < width) index += 2;
}

// ---- Decoders -----------------------------------------------------------------------------------

enum class TRead { kTerminating, kMakeUp, kIgnored, kUncompressed, kEol, kInvalid, kEnd };

// Reads one run code of `colour`. Consumes it, except an EOL (its length in `eolLength`) and an
// invalid pattern, which the caller handles.
TRead ReadRunCode(TBitReader& reader, int colour, int& run, int64_t& eolLength) {
  if (reader.Left() <= 0) return TRead::kEnd;
  const uint32_t window = reader.Peek();
  if ((window >> (32 - kEolZeros)) == 0)
    return EolAhead(reader, eolLength) ? TRead::kEol : TRead::kEnd;
  const TRunEntry& entry =
      (colour == kWhite ? kWhiteRuns : kBlackRuns)[window >> (32 - kRunTableBits)];
  if (entry.Kind == TRunKind::kInvalid) return TRead::kInvalid;
  if (entry.Length > reader.Left()) return TRead::kEnd;
  if (entry.Kind == TRunKind::kExtension) {
    const uint32_t value = (window >> (32 - kExtension1DZeros - 4)) & 7;
    if (value == kUncompressedValue && reader.Left() >= kExtension1DZeros + 4) {
      reader.Skip(kExtension1DZeros + 4);
      return TRead::kUncompressed;
    }
  }
  reader.Skip(entry.Length);
  run = entry.Run;
  switch (entry.Kind) {
    case TRunKind::kTerminating:
      return TRead::kTerminating;
    case TRunKind::kMakeUp:
      return TRead::kMakeUp;
    default:
      return TRead::kIgnored;
  }
}

// Uncompressed mode (T.4 annex): code words of up to four zeros and a one give that many white
// pixels and a black one, five zeros and a one five white pixels; six to ten zeros, a one and a
// tag bit leave the mode after zeros - 6 white pixels, the tag giving the colour of the next
// run. Returns that colour (white when the data end or an EOL interrupts; the caller's loop
// then meets either).
int DecodeUncompressed(TBitReader& reader, TRowRuns& runs) {
  constexpr int kLiteralZeros = 4, kWhiteFive = 5, kExitZeros = 6, kLongestZeros = 10;
  while (reader.Left() > 0) {
    const uint32_t window = reader.Peek();
    const int zeros = std::countl_zero(window);
    if (zeros > kLongestZeros || zeros + 1 > reader.Left()) return kWhite;
    reader.Skip(zeros + 1);
    if (zeros <= kLiteralZeros) {
      runs.Run(kWhite, zeros);
      runs.Run(kBlack, 1);
    } else if (zeros == kWhiteFive) {
      runs.Run(kWhite, kWhiteFive);
    } else {
      runs.Run(kWhite, zeros - kExitZeros);
      if (reader.Left() < 1) return kWhite;
      const int tag = int(reader.Peek() >> 31);
      reader.Skip(1);
      return tag;
    }
  }
  return kWhite;
}

enum class TRowEnd { kComplete, kEol, kDataEnd, kCorrupt };

// One-dimensional row: runs alternating from white, each a sequence of make-up codes closed by
// a terminating code. Patterns that are no code are passed over one bit at a time. An EOL at
// the start of the row is skipped; elsewhere it ends the row and stays for the next one.
TRowEnd Decode1D(TBitReader& reader, TRowRuns& runs, bool& anyCode) {
  int colour = kWhite;
  bool makeUp = false, started = false;
  while (runs.X < runs.Width || makeUp) {
    int run = 0;
    int64_t eolLength = 0;
    switch (ReadRunCode(reader, colour, run, eolLength)) {
      case TRead::kTerminating:
        runs.Run(colour, run);
        colour ^= 1;
        makeUp = false;
        started = anyCode = true;
        break;
      case TRead::kMakeUp:
        runs.Run(colour, run);
        makeUp = started = anyCode = true;
        break;
      case TRead::kIgnored:
        break;
      case TRead::kInvalid:
        reader.Skip(1);
        break;
      case TRead::kUncompressed:
        colour = DecodeUncompressed(reader, runs);
        makeUp = false;
        started = anyCode = true;
        break;
      case TRead::kEol:
        if (!started) {
          reader.Advance(eolLength);
          break;
        }
        runs.Finish(colour);
        return TRowEnd::kEol;
      case TRead::kEnd:
        runs.Finish(colour);
        return TRowEnd::kDataEnd;
    }
  }
  return TRowEnd::kComplete;
}

// Largest run a horizontal mode takes in (make-up codes may repeat without end in bad data).
constexpr int64_t kMaxRunSum = int64_t(1) << 40;

bool ReadHorizontalRun(TBitReader& reader, int colour, int64_t& total) {
  total = 0;
  for (;;) {
    int run = 0;
    int64_t eolLength = 0;
    const TRead kind = ReadRunCode(reader, colour, run, eolLength);
    if (kind == TRead::kTerminating) {
      total += run;
      return true;
    }
    if (kind != TRead::kMakeUp) return false;
    total = std::min(total + run, kMaxRunSum);
  }
}

// Two-dimensional row against `reference` (T.4 section 4.2, T.6). Positions the codes give
// are clipped to the row. With `eolMode` (Group 3) an EOL ends the row and stays for the next
// one, and a bad code skips to the next EOL; without it (Group 4) an EOL is the end-of-block
// mark and ends the strip, and a bad code is passed over by twelve bits.
TRowEnd Decode2D(TBitReader& reader, TRowRuns& runs, const std::vector<int32_t>& reference,
                 bool eolMode, bool& anyCode) {
  constexpr int kBadCodeSkip = 12;
  const int32_t width = runs.Width;
  int64_t a0 = -1;
  int colour = kWhite;
  size_t b1 = 0;
  auto corrupt = [&] {
    if (eolMode) {
      runs.Finish(colour);
      SkipToEol(reader);
      return true;
    }
    reader.Advance(std::min<int64_t>(kBadCodeSkip, std::max<int64_t>(reader.Left(), 0)));
    return false;
  };
  while (a0 < width) {
    if (reader.Left() <= 0) {
      runs.Finish(colour);
      return TRowEnd::kDataEnd;
    }
    const uint32_t window = reader.Peek();
    const TModeEntry& mode = kModes[window >> (32 - kModeTableBits)];
    if (mode.Mode != TMode::kEscape) {
      if (mode.Length > reader.Left()) {
        reader.SeekEnd();
        runs.Finish(colour);
        return TRowEnd::kDataEnd;
      }
      reader.Skip(mode.Length);
      anyCode = true;
      if (mode.Mode == TMode::kHorizontal) {
        int64_t first = 0, second = 0;
        if (!ReadHorizontalRun(reader, colour, first) ||
            !ReadHorizontalRun(reader, colour ^ 1, second)) {
          if (corrupt()) return TRowEnd::kCorrupt;
          a0 = runs.X;
          continue;
        }
        runs.Run(colour, first);
        runs.Run(colour ^ 1, second);
      } else {
        FindB1(reference, width, a0, colour, b1);
        if (mode.Mode == TMode::kPass) {
          runs.Run(colour, int64_t(reference[b1 + 1]) - runs.X);
        } else {
          runs.Run(colour, int64_t(reference[b1]) + mode.Offset - runs.X);
          colour ^= 1;
        }
      }
      a0 = runs.X;
      continue;
    }
    const int zeros = std::countl_zero(window);
    if ((zeros == kExtension2DZeros || zeros == kExtension1DZeros) &&
        ((window >> (32 - zeros - 4)) & 7) == kUncompressedValue && reader.Left() >= zeros + 4) {
      reader.Skip(zeros + 4);
      anyCode = true;
      colour = DecodeUncompressed(reader, runs);
      a0 = runs.X;
      continue;
    }
    if (zeros >= kEolZeros) {
      int64_t eolLength = 0;
      if (!EolAhead(reader, eolLength) || !eolMode) {
        reader.SeekEnd();  // the data's end, or Group 4's end-of-block
        runs.Finish(colour);
        return TRowEnd::kDataEnd;
      }
      runs.Finish(colour);
      return TRowEnd::kEol;
    }
    if (corrupt()) return TRowEnd::kCorrupt;
    a0 = std::max<int64_t>(a0, runs.X);
  }
  return TRowEnd::kComplete;
}

int32_t RowBytes(int32_t width) {
  return int32_t((int64_t(width) + 7) / 8);
}

// Makes the decoder's reference changes fit `width`, from the Reference row when they were made
// for another width (or never).
void PrepareReference(TKvFaxDecodeState& state, int32_t width) {
  if (state.ReferenceWidth == width) return;
  const size_t bytes = size_t(RowBytes(width));
  if (state.Reference.size() < bytes) state.Reference.assign(bytes, 0xFF);
  FindChanges(state.Reference.data(), width, kWhite, state.ReferenceChanges);
  state.ReferenceWidth = width;
}

// ---- Encoders -----------------------------------------------------------------------------------

// Appends codes most significant bit first; whole bytes go to `out`, the rest stays pending.
class TBitWriter {
 public:
  TBitWriter(std::vector<uint8_t>& out, uint8_t pendingByte, uint32_t pendingBits)
      : out_(out), bits_(int(pendingBits & 7)) {
    window_ = uint64_t(pendingByte) >> (8 - bits_);
  }
  void Put(TCode code) { Put(code.Bits, code.Length); }
  void Put(uint32_t value, int length) {
    window_ = (window_ << length) | value;
    bits_ += length;
    while (bits_ >= 8) {
      bits_ -= 8;
      out_.push_back(uint8_t(window_ >> bits_));
    }
  }
  void PadToByte() {
    if (bits_ > 0) Put(0, 8 - bits_);
  }
  uint8_t PendingByte() const { return bits_ ? uint8_t(window_ << (8 - bits_)) : 0; }
  uint32_t PendingBits() const { return uint32_t(bits_); }

 private:
  std::vector<uint8_t>& out_;
  uint64_t window_ = 0;
  int bits_;
};

void PutRun(TBitWriter& writer, int colour, int64_t run) {
  const auto& terminating = colour == kWhite ? kWhiteTerminating : kBlackTerminating;
  const auto& makeUp = colour == kWhite ? kWhiteMakeUp : kBlackMakeUp;
  while (run >= kMakeUpStep) {
    const int64_t part = std::min<int64_t>(run, kLastExtendedMakeUp) / kMakeUpStep * kMakeUpStep;
    if (part <= kLastMakeUp) {
      writer.Put(makeUp[size_t(part / kMakeUpStep - 1)]);
    } else {
      writer.Put(kExtendedMakeUp[size_t((part - kFirstExtendedMakeUp) / kMakeUpStep)]);
    }
    run -= part;
  }
  writer.Put(terminating[size_t(run)]);
}

void Encode1D(TBitWriter& writer, const std::vector<int32_t>& changes, int32_t width) {
  int colour = kWhite;
  int32_t x = 0;
  for (size_t i = 0; i + kSentinels < changes.size(); ++i) {
    PutRun(writer, colour, changes[i] - x);
    x = changes[i];
    colour ^= 1;
  }
  PutRun(writer, colour, width - x);
}

// T.4 section 4.2.1.3: pass mode when b2 lies left of a1, vertical mode when a1 is within three
// pixels of b1, horizontal mode otherwise.
void Encode2D(TBitWriter& writer, const std::vector<int32_t>& row,
              const std::vector<int32_t>& reference, int32_t width) {
  int64_t a0 = -1;
  int colour = kWhite;
  size_t a1 = 0, b1 = 0;
  while (a0 < width) {
    while (row[a1] <= a0 && row[a1] < width) ++a1;
    FindB1(reference, width, a0, colour, b1);
    const int32_t b2 = reference[b1 + 1];
    const int64_t offset = int64_t(row[a1]) - reference[b1];
    if (b2 < row[a1]) {
      writer.Put(kPass);
      a0 = b2;
    } else if (offset >= -kMaxVerticalOffset && offset <= kMaxVerticalOffset) {
      writer.Put(kVertical[size_t(offset + kMaxVerticalOffset)]);
      a0 = row[a1];
      colour ^= 1;
    } else {
      writer.Put(kHorizontal);
      PutRun(writer, colour, row[a1] - std::max<int64_t>(a0, 0));
      PutRun(writer, colour ^ 1, row[a1 + 1] - row[a1]);
      a0 = row[a1 + 1];
    }
  }
}

enum class TRowCoding { kModifiedHuffman, kGroup3, kGroup3TwoD, kGroup4 };

void ResetReference(TKvFaxEncodeState& state, int32_t width) {
  state.Width = width;
  state.Reference.assign(size_t(std::max(RowBytes(width), 0)), 0);
  state.ReferenceChanges.assign(kSentinels, width);
}

// Writes the complete bytes of `coded` in the strip's fill order and keeps the rest pending.
bool WriteCoded(TKvFaxEncodeState& state, TBitWriter& writer, TKvStream& out) {
  state.PendingByte = writer.PendingByte();
  state.PendingBits = writer.PendingBits();
  if (state.FillOrder == 2)
    for (uint8_t& byte : state.Coded) byte = kReversed[byte];
  return state.Coded.empty() || out.WriteExact(state.Coded.data(), state.Coded.size());
}

bool EncodeRow(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
               TKvStream& out, TRowCoding coding) {
  if (width <= 0 || row.size() < size_t(RowBytes(width))) return false;
  if (state.Width != width || state.ReferenceChanges.size() < size_t(kSentinels))
    ResetReference(state, width);
  FindChanges(row.data(), width, kBlack, state.Changes);
  state.Coded.clear();
  TBitWriter writer(state.Coded, state.PendingByte, state.PendingBits);
  bool twoD = coding == TRowCoding::kGroup4;
  if (coding == TRowCoding::kGroup3 || coding == TRowCoding::kGroup3TwoD) writer.Put(kEol);
  if (coding == TRowCoding::kGroup3TwoD) {
    twoD = !state.FirstRowOfStrip;
    writer.Put(twoD ? 0 : 1, 1);  // the tag: 1 for a one-dimensional row
  }
  if (twoD) {
    Encode2D(writer, state.Changes, state.ReferenceChanges, width);
  } else {
    Encode1D(writer, state.Changes, width);
  }
  if (coding == TRowCoding::kModifiedHuffman) writer.PadToByte();
  state.FirstRowOfStrip = false;
  if (coding == TRowCoding::kGroup3TwoD || coding == TRowCoding::kGroup4) {
    state.ReferenceChanges.swap(state.Changes);
    std::copy_n(row.begin(), state.Reference.size(), state.Reference.begin());
  }
  return WriteCoded(state, writer, out);
}

}  // namespace

void KvFaxBeginStrip(TKvFaxDecodeState& state, std::span<const uint8_t> strip, int fillOrder,
                     int32_t width) {
  state.Strip = strip;
  state.FillOrder = fillOrder;
  state.BitPosition = 0;
  state.Reference.assign(size_t(std::max(RowBytes(width), 0)), 0xFF);
  state.ReferenceChanges.assign(kSentinels, width);
  state.ReferenceWidth = width;
}

bool KvFaxDecodeRow(TKvFaxDecodeState& state, TKvFaxScheme scheme, bool twoDimensional,
                    bool eolMode, int32_t width, std::span<uint8_t> row) {
  if (width <= 0 || row.size() < size_t(RowBytes(width))) return false;
  PrepareReference(state, width);
  state.Changes.clear();
  TRowRuns runs{state.Changes, width};
  TBitReader reader(state.Strip, state.FillOrder, state.BitPosition);
  bool anyCode = false;
  if (scheme == TKvFaxScheme::kGroup3 && twoDimensional) eolMode = true;
  if (scheme == TKvFaxScheme::kModifiedHuffman ||
      (scheme == TKvFaxScheme::kGroup3 && !twoDimensional)) {
    Decode1D(reader, runs, anyCode);
  } else {
    bool oneD = false;
    if (eolMode) {
      int64_t eolLength = 0;
      bool sawEol = false;
      while (EolAhead(reader, eolLength)) {
        reader.Advance(eolLength);
        sawEol = true;
      }
      if (scheme == TKvFaxScheme::kGroup3 && sawEol && reader.Left() > 0) {
        oneD = (reader.Peek() >> 31) != 0;  // the tag bit
        reader.Skip(1);
      }
    }
    if (oneD) {
      Decode1D(reader, runs, anyCode);
    } else {
      Decode2D(reader, runs, state.ReferenceChanges, eolMode, anyCode);
    }
  }
  int64_t position = reader.Position();
  if (scheme == TKvFaxScheme::kModifiedHuffman) position = (position + 7) & ~int64_t(7);
  state.BitPosition = std::min<int64_t>(position, int64_t(state.Strip.size()) * 8);

  RenderRow(state.Changes, width, row.data());
  state.Reference.assign(row.begin(), row.begin() + RowBytes(width));
  state.Changes.insert(state.Changes.end(), kSentinels, width);
  state.ReferenceChanges.swap(state.Changes);
  return anyCode;
}

void KvFaxBeginEncode(TKvFaxEncodeState& state, int fillOrder, int32_t width) {
  state.FillOrder = fillOrder;
  state.PendingBits = 0;
  state.PendingByte = 0;
  state.FirstRowOfStrip = true;
  ResetReference(state, width);
}

bool KvEncodeMHRow(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out) {
  return EncodeRow(state, row, width, out, TRowCoding::kModifiedHuffman);
}

bool KvEncodeG3Row(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out) {
  return EncodeRow(state, row, width, out, TRowCoding::kGroup3);
}

bool KvEncodeG3Row2D(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                     TKvStream& out) {
  return EncodeRow(state, row, width, out, TRowCoding::kGroup3TwoD);
}

bool KvEncodeG4Row(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out) {
  return EncodeRow(state, row, width, out, TRowCoding::kGroup4);
}

bool KvFaxFlushStrip(TKvFaxEncodeState& state, TKvFaxScheme scheme, bool twoDimensional,
                     TKvStream& out) {
  state.Coded.clear();
  TBitWriter writer(state.Coded, state.PendingByte, state.PendingBits);
  // Group 3 closes the last row with an EOL, as T.4 has every row followed by one; Group 4
  // ends its block with two (EOFB).
  if (scheme == TKvFaxScheme::kGroup3) writer.Put(kEol);
  if (scheme == TKvFaxScheme::kGroup4) {
    writer.Put(kEol);
    writer.Put(kEol);
  }
  (void)twoDimensional;
  writer.PadToByte();
  const bool written = WriteCoded(state, writer, out);
  state.PendingBits = 0;
  state.PendingByte = 0;
  state.FirstRowOfStrip = true;
  ResetReference(state, state.Width);
  return written;
}
