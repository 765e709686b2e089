#include "io/codecs/common/kvlzw.h"

#include <algorithm>
#include <array>

#include "io/codecs/common/kvbyteorder.h"

namespace {

// Codes are at most 12 bits wide, so the table holds at most 4096 strings.
constexpr int kMaxWidth = 12;
constexpr int kTableSize = 1 << kMaxWidth;
// The TIFF encoder clears its table instead of storing a code above this: the decoder, one
// entry behind, then never reaches the 12-bit limit. The GIF encoder fills the table to 4095.
constexpr int kTiffLastStoredCode = 4093;
constexpr int kGifLastStoredCode = kTableSize - 1;
// Open-addressed string table of the encoder: a prime about twice the 4096 codes, so that it is
// at most about 45 % full and a lookup costs one or two probes (at 5003 slots, 80 % full, the
// probe chains made the encoder the costliest step of saving an LZW page).
constexpr int kHashSize = 9001;
// The byte's shift in the first probe: (byte << 5) ^ prefix spreads over 0 .. 8191.
constexpr int kHashShift = 5;
constexpr int kNoKey = -1;

}  // namespace

// --- Decoder ------------------------------------------------------------------------------------

// A string is its prefix string's code plus one byte; its first byte and length are kept so
// that a string is written straight to its place without a stack. A string longer than the
// caller's buffer is expanded once into Carried, from which the calls after deliver the rest:
// walking it again from its end for every piece would cost its length squared over the piece
// size (about 10^10 steps for one full table read in 1-byte rows).
struct TKvLzwDecoder::TTable {
  std::array<uint16_t, kTableSize> Prefix;
  std::array<uint16_t, kTableSize> Length;
  std::array<uint8_t, kTableSize> Suffix;
  std::array<uint8_t, kTableSize> First;
  // Every entry adds one byte to an earlier string and literals have one byte, so no string is
  // longer than the table has entries.
  std::array<uint8_t, kTableSize> Carried;
};

TKvLzwDecoder::TKvLzwDecoder(TKvLzwFlavour flavour, std::span<const uint8_t> data, int minCodeSize,
                             bool reverseBits)
    : table_(std::make_unique<TTable>()),
      data_(data),
      flavour_(flavour),
      reverseBits_(reverseBits),
      minCodeSize_(flavour == TKvLzwFlavour::Tiff ? kKvTiffCodeSize : minCodeSize) {
  if (minCodeSize_ < kKvGifMinDecodeCodeSize || minCodeSize_ > kKvGifMaxCodeSize) {
    minCodeSize_ = kKvTiffCodeSize;
    status_ = TKvLzwStatus::Corrupt;
  }
  clear_ = 1 << minCodeSize_;
  end_ = clear_ + 1;
  // Literal strings. A GIF literal above 255 names no byte a pixel can hold; it reads as
  // index 0, as an index outside the colour table does.
  for (int c = 0; c < clear_; ++c) {
    const uint8_t byte = c < 256 ? uint8_t(c) : 0;
    table_->Prefix[size_t(c)] = 0;
    table_->Length[size_t(c)] = 1;
    table_->Suffix[size_t(c)] = byte;
    table_->First[size_t(c)] = byte;
  }
  Reset();
}

TKvLzwDecoder::~TKvLzwDecoder() = default;

void TKvLzwDecoder::Reset() {
  width_ = minCodeSize_ + 1;
  nextFree_ = clear_ + 2;
  previous_ = -1;
  full_ = false;
}

int TKvLzwDecoder::Corrupt() {
  status_ = TKvLzwStatus::Corrupt;
  return -1;
}

bool TKvLzwDecoder::ReadCode(int& code) {
  if (bitPos_ + uint64_t(width_) > uint64_t(data_.size()) * 8) return false;
  const bool msbFirst = flavour_ == TKvLzwFlavour::Tiff;
  uint32_t value = 0;
  int have = 0;
  while (have < width_) {
    uint8_t byte = data_[size_t(bitPos_ >> 3)];
    if (reverseBits_) byte = KvReverseBits(byte);
    const int offset = int(bitPos_ & 7);
    const int take = std::min(8 - offset, width_ - have);
    const uint32_t mask = (1u << take) - 1;
    if (msbFirst) {
      value = (value << take) | ((uint32_t(byte) >> (8 - offset - take)) & mask);
    } else {
      value |= ((uint32_t(byte) >> offset) & mask) << have;
    }
    have += take;
    bitPos_ += uint64_t(take);
  }
  code = int(value);
  return true;
}

bool TKvLzwDecoder::Known(int code) const {
  return code >= 0 && code < nextFree_ && code != clear_ && code != end_;
}

bool TKvLzwDecoder::AddEntry(int prefix, uint8_t byte) {
  if (nextFree_ >= kTableSize) return false;
  TTable& t = *table_;
  const size_t at = size_t(nextFree_);
  t.Prefix[at] = uint16_t(prefix);
  t.Suffix[at] = byte;
  t.First[at] = t.First[size_t(prefix)];
  t.Length[at] = uint16_t(t.Length[size_t(prefix)] + 1);
  ++nextFree_;
  if (flavour_ == TKvLzwFlavour::Tiff) {
    if (nextFree_ == (1 << width_) - 1 && width_ < kMaxWidth) ++width_;
  } else if (nextFree_ >= (1 << width_)) {  // ">=": with code size 1 it starts there
    if (width_ < kMaxWidth)
      ++width_;
    else
      full_ = true;
  }
  return true;
}

// TIFF: after Clear (and at the start) a literal begins the strings; a code at or above the
// next free code is the string being defined (previous + its own first byte), and the code read
// becomes the previous one even when it lay beyond, so that the next entry built on it fails.
int TKvLzwDecoder::StepTiff(int code) {
  if (code == clear_) {
    Reset();
    afterClear_ = true;
    return -1;
  }
  if (code == end_) {
    status_ = TKvLzwStatus::Ended;
    return -1;
  }
  if (afterClear_) {
    if (code >= nextFree_) return Corrupt();
    afterClear_ = false;
    previous_ = code;
    return code;
  }
  if (!Known(previous_)) return Corrupt();
  if (code < nextFree_) {
    if (!AddEntry(previous_, table_->First[size_t(code)])) return Corrupt();
    previous_ = code;
    return code;
  }
  if (!AddEntry(previous_, table_->First[size_t(previous_)])) return Corrupt();
  previous_ = code;
  return nextFree_ - 1;
}

// GIF: consecutive Clears are skipped; the code after a Clear is one pixel (a code with no
// string gives index 0), or End, which fails when data follow it. A code beyond the next free
// one is corrupt. A full table is not: an encoder may defer its Clear and go on sending codes
// of the table as it stands, which then adds nothing until the Clear comes.
int TKvLzwDecoder::StepGif(int code) {
  if (code == clear_) {
    Reset();
    afterClear_ = true;
    return -1;
  }
  if (code == end_) {
    status_ = TKvLzwStatus::Ended;
    if (afterClear_ && (bitPos_ + 7) / 8 < uint64_t(data_.size())) return Corrupt();
    return -1;
  }
  if (afterClear_) {
    afterClear_ = false;
    previous_ = code < nextFree_ ? code : 0;
    return previous_;
  }
  if (code > nextFree_) return Corrupt();
  if (full_) {
    previous_ = code;
    return code;
  }
  const uint8_t byte = table_->First[size_t(code < nextFree_ ? code : previous_)];
  if (!AddEntry(previous_, byte)) return Corrupt();
  previous_ = code;
  return code;
}

int TKvLzwDecoder::Step(int code) {
  return flavour_ == TKvLzwFlavour::Tiff ? StepTiff(code) : StepGif(code);
}

// Writes the whole string of `code` to `out`, from its last byte back through its prefixes.
void TKvLzwDecoder::Expand(int code, uint8_t* out) const {
  const TTable& t = *table_;
  size_t c = size_t(code);
  for (size_t i = t.Length[c]; i-- > 0;) {
    out[i] = t.Suffix[c];
    c = t.Prefix[c];
  }
}

// Delivers what fits of the carried rest of a string.
size_t TKvLzwDecoder::TakeCarried(std::span<uint8_t> out) {
  const size_t n = std::min(carriedEnd_ - carriedAt_, out.size());
  std::copy_n(table_->Carried.begin() + std::ptrdiff_t(carriedAt_), n, out.begin());
  carriedAt_ += n;
  return n;
}

size_t TKvLzwDecoder::Decode(std::span<uint8_t> out) {
  size_t written = TakeCarried(out);
  while (written < out.size() && status_ == TKvLzwStatus::Running) {
    int code = 0;
    if (!ReadCode(code)) {
      status_ = TKvLzwStatus::Ended;
      break;
    }
    const int string = Step(code);
    if (string < 0) continue;
    const size_t length = table_->Length[size_t(string)];
    if (length <= out.size() - written) {
      Expand(string, out.data() + written);
      written += length;
    } else {
      Expand(string, table_->Carried.data());
      carriedAt_ = 0;
      carriedEnd_ = length;
      written += TakeCarried(out.subspan(written));
    }
  }
  return written;
}

TKvLzwStatus TKvLzwDecoder::Finish() {
  carriedAt_ = carriedEnd_ = 0;
  while (status_ == TKvLzwStatus::Running) {
    int code = 0;
    if (!ReadCode(code)) {
      status_ = TKvLzwStatus::Ended;
      break;
    }
    Step(code);
  }
  return status_;
}

// --- Encoder ------------------------------------------------------------------------------------

struct TKvLzwEncoder::THash {
  std::array<int32_t, kHashSize> Key;  // byte * 4096 + prefix code, or kNoKey
  std::array<uint16_t, kHashSize> Code;
};

TKvLzwEncoder::TKvLzwEncoder(TKvLzwFlavour flavour, int minCodeSize)
    : hash_(std::make_unique<THash>()),
      flavour_(flavour),
      minCodeSize_(flavour == TKvLzwFlavour::Tiff
                       ? kKvTiffCodeSize
                       : std::clamp(minCodeSize, kKvGifMinCodeSize, kKvTiffCodeSize)),
      maxStoredCode_(flavour == TKvLzwFlavour::Tiff ? kTiffLastStoredCode : kGifLastStoredCode) {
  clear_ = 1 << minCodeSize_;
  end_ = clear_ + 1;
  ResetTable();
}

TKvLzwEncoder::~TKvLzwEncoder() = default;

void TKvLzwEncoder::ResetTable() {
  hash_->Key.fill(kNoKey);
  nextFree_ = clear_ + 2;
  width_ = minCodeSize_ + 1;
}

void TKvLzwEncoder::Put(int code, std::vector<uint8_t>& out) {
  if (flavour_ == TKvLzwFlavour::Tiff) {
    bits_ = (bits_ << width_) | uint32_t(code);
    bitCount_ += width_;
    while (bitCount_ >= 8) {
      bitCount_ -= 8;
      out.push_back(uint8_t(bits_ >> bitCount_));
    }
    bits_ &= (1u << bitCount_) - 1;
  } else {
    bits_ |= uint32_t(code) << bitCount_;
    bitCount_ += width_;
    while (bitCount_ >= 8) {
      out.push_back(uint8_t(bits_));
      bits_ >>= 8;
      bitCount_ -= 8;
    }
  }
}

// The decoder adds an entry for every code but the first after a Clear, one code behind the
// encoder; the width grows after the code at which the decoder's table reaches the limit.
void TKvLzwEncoder::GrowAfterCode() {
  const int limit = flavour_ == TKvLzwFlavour::Tiff ? (1 << width_) - 1 : (1 << width_);
  if (nextFree_ >= limit && width_ < kMaxWidth) ++width_;
}

void TKvLzwEncoder::Start(std::vector<uint8_t>& out) {
  if (started_) return;
  started_ = true;
  Put(clear_, out);
}

void TKvLzwEncoder::Encode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  Start(out);
  const int literalMask = clear_ - 1;
  THash& hash = *hash_;
  for (const uint8_t value : in) {
    const int c = value & literalMask;
    if (prefix_ < 0) {
      prefix_ = c;
      continue;
    }
    const int32_t key = (int32_t(c) << kMaxWidth) + prefix_;
    int slot = (c << kHashShift) ^ prefix_;
    const int step = slot == 0 ? 1 : kHashSize - slot;
    while (hash.Key[size_t(slot)] != kNoKey && hash.Key[size_t(slot)] != key) {
      slot -= step;
      if (slot < 0) slot += kHashSize;
    }
    if (hash.Key[size_t(slot)] == key) {
      prefix_ = hash.Code[size_t(slot)];
      continue;
    }
    Put(prefix_, out);
    GrowAfterCode();
    if (nextFree_ <= maxStoredCode_) {
      hash.Key[size_t(slot)] = key;
      hash.Code[size_t(slot)] = uint16_t(nextFree_++);
    } else {
      Put(clear_, out);
      ResetTable();
    }
    prefix_ = c;
  }
}

void TKvLzwEncoder::Finish(std::vector<uint8_t>& out) {
  Start(out);
  if (prefix_ >= 0) {
    Put(prefix_, out);
    GrowAfterCode();
    prefix_ = -1;
  }
  Put(end_, out);
  if (bitCount_ > 0) {
    const uint8_t last =
        flavour_ == TKvLzwFlavour::Tiff ? uint8_t(bits_ << (8 - bitCount_)) : uint8_t(bits_);
    out.push_back(last);
  }
  bits_ = 0;
  bitCount_ = 0;
}
